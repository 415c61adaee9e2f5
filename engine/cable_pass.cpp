/*
 * Turns each captured loopback packet into two float channels, decides whether it is audible,
 * wraps the processing chain in a pre-gain ramp that makes up for the playing application's
 * volume, and writes the result interleaved into the ring. CablePass::packet drives the work:
 * sessionStep reads the probe's verdict and steps VolumeCompensation, the chain runs between the
 * two ramps, and every 0.1 s of audio statisticsBlock runs the CableLevelLogic steps and the hold
 * adoption, then publishes meters and a statistics record. reset must run before the first packet,
 * because it sets the links, builds the input meter and sizes the buffers. beginPass opens each
 * pass and housekeeping follows its packets. Values the window reads pass through the engine's
 * atomics, meterMutex and textMutex.
 */
#include "engine/cable_pass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <QMutexLocker>
#include <QString>

#include "dsp/dsp_engine.h"
#include "engine/adopt_level_stats.h"
#include "engine/adopt_tracker.h"
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"
#include "engine/cable_render.h"
#include "engine/engine_stats.h"
#include "platform/audio_codes.h"
#include "platform/audio_policy.h"
#include "platform/time.h"

namespace Sonvari {

std::optional<CableStreamFormat> cableStreamFormat(const WAVEFORMATEX& format)
{
    const std::optional<SampleKind> sample = sampleKindOf(format);
    if (!sample)
        return std::nullopt;
    CableStreamFormat f;
    f.rate = static_cast<std::int32_t>(format.nSamplesPerSec);
    // A format that reports zero channels is treated as one channel, so interleave strides and
    // buffer sizes are never zero.
    f.channels = std::max<std::int32_t>(format.nChannels, 1);
    f.sample = *sample;
    return f;
}

// The threshold is 0.0005 divided by the previous packet's linear pre-gain. With previousPreGainDb
// = 20 the factor is 10, so an RMS of 0.00005 already counts as audible.
bool readCapturePacket(const BYTE* data, std::uint32_t frames, DWORD flags, const CableStreamFormat& format,
                       float* left, float* right, float previousPreGainDb)
{
    // readStereo is skipped here: both buffers are zeroed and the packet counts as inaudible.
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return false;
    }
    readStereo(data, frames, format.channels, format.sample, left, right);
    // Returning before the mean keeps the RMS from dividing by zero.
    if (frames == 0)
        return false;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < frames; ++i)
        sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
    // Mean square over both channels together, so the divisor is twice the frame count.
    const double rms = std::sqrt(sum / (2.0 * frames));
    // A packet quietened by the application's own volume still counts as
    // audible when the compensation would bring it up.
    return rms >= 0.0005 / std::pow(10.0, static_cast<double>(previousPreGainDb) / 20.0);
}

float packetPeak(const float* left, const float* right, std::uint32_t frames)
{
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < frames; ++i)
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    return peak;
}

float limitPreGainByHeadroom(float preGainDb, float peak)
{
    // Example: preGainDb 6 (factor about 2.0) with peak 0.7 gives 1.4, which is over full scale.
    // The result is -20*log10(0.7), about 3.1 dB, bringing the peak back to 1.0. A peak above 1
    // clamps the result to 0. Zero or negative pre-gain is returned unchanged.
    if (preGainDb > 0.0f && peak > 0.0f && std::pow(10.0f, preGainDb / 20.0f) * peak > 1.0f)
        return std::max(-20.0f * std::log10(peak), 0.0f);
    return preGainDb;
}

void applyPreGainRamp(float* left, float* right, std::uint32_t frames, float fromDb, float toDb, bool divide)
{
    if (frames == 0)
        return;
    // The step runs linearly in dB and divides by frames - 1, so the last frame lands exactly on
    // toDb. Example: 0 to 6 dB over 4 frames gives 0, 2, 4 and 6 dB. A single frame uses fromDb.
    const float step = frames > 1 ? (toDb - fromDb) / static_cast<float>(frames - 1) : 0.0f;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float factor = std::pow(10.0f, (fromDb + static_cast<float>(i) * step) / 20.0f);
        // The divide branch recomputes the same factors, so the chain sits between two matching
        // ramps.
        if (divide) {
            left[i] /= factor;
            right[i] /= factor;
        } else {
            left[i] *= factor;
            right[i] *= factor;
        }
    }
}

bool blockHasNonFinite(const float* left, const float* right, std::uint32_t frames, float chainGainDb)
{
    // The chain gain is checked before the samples, so a non-finite gain flags the block even when
    // every sample is finite.
    if (!std::isfinite(chainGainDb))
        return true;
    for (std::uint32_t i = 0; i < frames; ++i)
        if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
            return true;
    return false;
}

// --- CableLevelLogic ----------------------------------------------------------

void CableLevelLogic::reset(bool fixed, bool relative, float engineTargetLufs)
{
    *this = CableLevelLogic{};
    fixedTarget = fixed;
    // The relative ceiling only takes effect in fixed-target mode.
    relativeCeiling = fixed && relative;
    // Fixed-target mode always starts at -18 LUFS; anchor mode starts from the engine's target.
    targetLufs = fixed ? kFixedTargetLufs : engineTargetLufs;
}

void CableLevelLogic::clearChainCeiling(DspEngine& chain)
{
    // kNoCeiling is positive, and ceilingState reads any non-negative ceiling as none.
    chain.ceilingLufs = kNoCeiling;
    chain.ceilingTimerMs = 0.0f;
    chain.ceilingEngaged = false;
}

void CableLevelLogic::clearTrackerIfStale(std::int64_t nowMs)
{
    // The tracker counts as holding something when it is established or has readings in its
    // window. It is wiped once its last reading is more than 20 s old.
    const bool holds = tracker.established || !tracker.window.empty();
    if (holds && nowMs - tracker.lastReadingMs > 20000)
        tracker = ReferenceLevelTracker{};
}

void CableLevelLogic::targetStep(DspEngine& chain, const CableBlockControls& c, float m, std::int64_t nowMs)
{
    if (fixedTarget) {
        // The tuning is written to the chain only when it changes. Because kUnsetTuning is -999,
        // the first block after reset or forgetCeilingAndTuning always applies it.
        if (c.modeDeadbandDb != appliedDeadbandDb || c.modeTimeScale != appliedTimeScale) {
            // A negative deadband becomes -1; otherwise it is capped at 4 dB. The time scale is
            // clamped to 0.3 to 3.
            chain.deadbandOverrideDb = c.modeDeadbandDb < 0.0f ? -1.0f : std::min(c.modeDeadbandDb, 4.0f);
            chain.timeScale = std::clamp(c.modeTimeScale, 0.3f, 3.0f);
            // setMode re-applies the chain's current mode after the overrides have been written.
            chain.setMode(chain.mode, false);
            appliedDeadbandDb = c.modeDeadbandDb;
            appliedTimeScale = c.modeTimeScale;
        }
        targetLufs = kFixedTargetLufs;
        cruiseOn = c.enabled;
        cruiseLufs = kFixedTargetLufs;
        return;
    }

    // Anchor mode: each block feeds the momentary level to the tracker before the staleness test.
    tracker.update(m, nowMs);
    clearTrackerIfStale(nowMs);
    if (tracker.established) {
        const float anchor = tracker.referenceLufs;
        // The goal is the anchor plus the mode offset, kept between -30 and -15 LUFS.
        const float goal = std::clamp(anchor + c.modeOffsetDb, -30.0f, -15.0f);
        const float distance = std::fabs(goal - targetLufs);
        // Until the goal is first reached the target walks 0.1 dB per block. After that it walks
        // an eighth of the distance, clamped to 0.1 to 0.4 dB. Example: a distance of 2 dB gives
        // 0.25 dB; 8 dB gives 0.4 dB.
        const float maxStep = anchorTracking ? std::clamp(distance * 0.125f, 0.1f, 0.4f) : 0.1f;
        if (distance <= maxStep) {
            targetLufs = goal;
            // Reached once: from now on the target follows the anchor faster.
            anchorTracking = true;
        } else {
            targetLufs += goal > targetLufs ? maxStep : -maxStep;
        }
        cruiseOn = true;
        cruiseLufs = targetLufs;

        // Settled means within 0.5 dB of the goal, with a reference that has stood for more than 2
        // s.
        const bool settled = std::fabs(goal - targetLufs) <= 0.5f && nowMs - tracker.referenceSetMs > 2000;
        if (c.regulationFull && settled) {
            // The counter rises 100 per block while momentary is more than 4 dB below the anchor
            // and falls 100 otherwise, within 0 to 4000. Boost starts at 1500, which is 15 quiet
            // blocks from zero. Example: anchor -20 and m -28 give 8 - 4 = 4 dB, clamped to 3.
            if (anchor - m > 4.0f)
                boostCounter = std::min(boostCounter + 100, 4000);
            else
                boostCounter = std::max(boostCounter - 100, 0);
            boostAllowanceDb = boostCounter >= 1500 ? std::clamp(anchor - m - 4.0f, 0.0f, 3.0f) : 0.0f;
        } else {
            boostCounter = 0;
            boostAllowanceDb = 0.0f;
        }
    } else {
        // Without an estimate the engine's target applies, cruise is off and any boost is dropped.
        targetLufs = c.targetLufs;
        cruiseOn = false;
        cruiseLufs = -100.0f;
        boostCounter = 0;
        boostAllowanceDb = 0.0f;
    }
    // Written every block in anchor mode. In fixed-target mode fixedBoostStep overwrites it later
    // in the same block.
    chain.config.maxBoostDb = std::clamp(boostAllowanceDb, 0.0f, 40.0f);
}

void CableLevelLogic::ceilingStep(DspEngine& chain, const CableBlockControls& c, float m, float s)
{
    // Without a relative ceiling the chain's ceiling is left as it is, and the reference line
    // stays at -18.
    if (!relativeCeiling) {
        referenceLineLufs = kFixedTargetLufs;
        return;
    }
    if (!c.enabled) {
        pairs = LevelPairHistory{};
        // A negative ceiling counts as set, so only a set ceiling is cleared.
        if (chain.ceilingLufs < 0.0f)
            clearChainCeiling(chain);
        suggestedCeiling = kNoCeiling;
        appliedCeiling = kNoCeiling;
        referenceLineLufs = kFixedTargetLufs;
        return;
    }
    pairs.push(m, s);
    // The argument is 4.0 for a deadband below 0.75 and 5.0 otherwise.
    const float raw = pairs.ceilingSuggestion(c.modeDeadbandDb < 0.75f ? 4.0f : 5.0f);
    // A deadband of 1.5 or more turns the ceiling off. A negative suggestion is rounded to the
    // nearest 0.5: -23.3 doubles to -46.6, rounds to -47 and becomes -23.5. A value from 0 up to
    // 1.5 means no ceiling and is taken as it is.
    if (c.modeDeadbandDb >= 1.5f)
        suggestedCeiling = kNoCeiling;
    else if (raw < 0.0f)
        suggestedCeiling = std::round(raw * 2.0f) / 2.0f;
    else if (raw < 1.5f)
        suggestedCeiling = raw;
    // 1.5 or more: the history has not settled; the previous suggestion stands.

    if (suggestedCeiling != appliedCeiling) {
        // The chain is written only when the suggestion changes. Only ceilings below -10 LUFS
        // reach it; a suggestion such as -8 clears it.
        if (suggestedCeiling < -10.0f)
            chain.ceilingLufs = suggestedCeiling;
        else
            clearChainCeiling(chain);
        appliedCeiling = suggestedCeiling;
    }
    referenceLineLufs = appliedCeiling < 0.0f ? appliedCeiling : kFixedTargetLufs;
}

void CableLevelLogic::fixedBoostStep(DspEngine& chain, const CableBlockControls& c, float m, bool silent)
{
    // In fixed-target mode, boost needs full regulation, no ceiling suggestion (a positive value)
    // and at least 150 short-term levels in the history.
    if (c.regulationFull && suggestedCeiling > 0.0f && pairs.shortTermLevels.size() >= 150) {
        // Quiet means not silent and more than 8 dB under -18, so momentary below -26 LUFS.
        const bool quiet = !silent && kFixedTargetLufs - m > 8.0f;
        if (quiet)
            boostCounter = std::min(boostCounter + 100, 4000);
        else
            boostCounter = std::max(boostCounter - 100, 0);
        // Boost needs a count of 2000, which is 20 quiet blocks from zero, and the current block
        // must be quiet too. Example: m = -30 gives 12 - 8 = 4 dB, within the 6 dB cap.
        boostAllowanceDb =
            boostCounter >= 2000 && quiet ? std::clamp(kFixedTargetLufs - m - 8.0f, 0.0f, 6.0f) : 0.0f;
    } else {
        boostCounter = 0;
        boostAllowanceDb = 0.0f;
    }
    chain.config.maxBoostDb = std::clamp(boostAllowanceDb, 0.0f, 40.0f);
}

void CableLevelLogic::forgetCeilingAndTuning(DspEngine& chain)
{
    clearChainCeiling(chain);
    suggestedCeiling = kNoCeiling;
    appliedCeiling = kNoCeiling;
    // Resetting the applied tuning makes the next fixed-mode targetStep write the deadband and
    // time scale again.
    appliedDeadbandDb = kUnsetTuning;
    appliedTimeScale = kUnsetTuning;
}

void CableLevelLogic::silenceStep(std::int64_t nowMs)
{
    const bool holds = tracker.established || !tracker.window.empty();
    // The same 20 s staleness test as clearTrackerIfStale, run from housekeeping while no audio
    // arrives.
    if (!holds || nowMs - tracker.lastReadingMs <= 20000)
        return;
    const bool hadEstimate = tracker.established;
    tracker = ReferenceLevelTracker{};
    if (hadEstimate) {
        cruiseOn = false;
        cruiseLufs = -100.0f;
        // Clearing anchorTracking makes the next approach to a goal start again at 0.1 dB per
        // block.
        anchorTracking = false;
    }
}

std::int32_t CableLevelLogic::ceilingState(const DspEngine& chain)
{
    if (chain.ceilingLufs >= 0.0f)
        return 0;
    return chain.ceilingEngaged ? 2 : 1;
}

float CableLevelLogic::anchorLufs() const
{
    return tracker.established ? tracker.referenceLufs : -100.0f;
}

// --- CableSilenceWatch ----------------------------------------------------------

bool CableSilenceWatch::pass(bool lastPacketAudible)
{
    if (lastPacketAudible) {
        silentPasses = 0;
        return false;
    }
    // The count stops at kSilentPasses + 1, so it cannot overflow. The result is true on every
    // silent pass after the hundredth.
    if (silentPasses <= kSilentPasses)
        ++silentPasses;
    return silentPasses > kSilentPasses;
}

// --- CablePass -------------------------------------------------------------------

namespace {

std::int64_t wallClockMs()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::int64_t v = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns ticks, so once kFileTimeUnixEpoch is subtracted, dividing by 10000
    // gives milliseconds.
    return (v - sv::host::kFileTimeUnixEpoch) / 10000;
}

CompensationInput compensationInputOf(const SessionState& s)
{
    return CompensationInput{s.valid, s.audibleCount, s.activeCount, s.consistent, s.volume, s.signature, s.minHoldDb};
}

float floorAt100(float v)
{
    return std::max(v, -100.0f);
}

}  // namespace

void CablePass::reset(const Links& links, const CableStreamFormat& f, const Flags& fl)
{
    // The links must be stored first, because the rest of reset reads the engine through them.
    links_ = links;
    format = f;
    flags = fl;
    AudioEngine& engine = *links_.engine;
    level.reset(flags.fixedTarget, flags.relativeCeiling, engine.targetLufs.load());
    silence.reset();
    const std::int32_t chainChannels = std::max(links_.chain->config.channels, 1);
    // The rate is floored at 1 so the meter is never built for rate zero.
    inputMeter = std::make_unique<LoudnessMeter>(std::max(format.rate, 1), chainChannels);
    stateInForce = SessionState{};
    changeCount = 0;
    enabled = engine.enabled.load();
    preGainDb = 0.0f;
    // The first ramp starts from the engine's current compensation instead of jumping from 0.
    previousPreGainDb = engine.volumeCompensation.compensationDb;
    ceilingOffsetDb = 0.0f;
    lastVolumePartDb = 0.0f;
    settleCounter = 0;
    framesSinceBlock = 0;
    // Starting the block clock now keeps housekeeping from counting adopt steps for time before
    // the session began.
    lastBlockTick = GetTickCount64();
    smoothedLevel = -100.0f;
    smoothedGain = 0.0f;
    adoptLevel = -100.0f;
    peakLeft = peakRight = 0.0f;
    lastPacketAudible = false;
    lastChainResetTick = 0;
    captureDiscontinuities = droppedFrames = nonFiniteBlocks = 0;
    leadSum = 0;
    leadCount = staleStates = tornReads = packetsWithoutTimestamp = 0;
    compensationPeakDb = 0.0f;
    stallMs = 0;
    // A typical packet (10 ms at the stream rate) is sized here, off the loop.
    ensureCapacity(static_cast<std::uint32_t>(std::max(format.rate / 50, 1)));
}

void CablePass::ensureCapacity(std::uint32_t frames)
{
    // The buffers only grow. A resize happens only for a packet longer than any seen before.
    if (frames <= capacity_)
        return;
    capacity_ = frames;
    left_.resize(frames);
    right_.resize(frames);
    // The interleave buffer holds every channel of the stream format, not only the two processed
    // ones.
    interleave_.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(std::max(format.channels, 1)));
}

CableBlockControls CablePass::controls() const
{
    const AudioEngine& e = *links_.engine;
    CableBlockControls c;
    // enabled is the copy taken in beginPass, so it stays the same for a whole pass.
    c.enabled = enabled;
    c.targetLufs = e.targetLufs.load(std::memory_order_relaxed);
    c.modeOffsetDb = e.modeOffsetDb.load(std::memory_order_relaxed);
    c.modeDeadbandDb = e.modeDeadbandDb.load(std::memory_order_relaxed);
    c.modeTimeScale = e.modeTimeScale.load(std::memory_order_relaxed);
    c.regulationFull = e.regulationFull.load(std::memory_order_relaxed);
    return c;
}

void CablePass::beginPass()
{
    // The chain receives the target from the last block's targetStep.
    links_.chain->config.targetLufs = level.targetLufs;
    enabled = links_.engine->enabled.load();
}

std::uint64_t CablePass::currentKey() const
{
    // Key 0 stands for "no valid session state".
    return stateInForce.valid ? stateInForce.foregroundKey : 0;
}

void CablePass::sessionStep(std::uint32_t n, DWORD packetFlags, std::uint64_t qpcPosition)
{
    VolumeCompensation& comp = links_.engine->volumeCompensation;
    const float seconds = static_cast<float>(n) / static_cast<float>(std::max(format.rate, 1));
    // Without single-session compensation, compensation steps on an empty state for every packet.
    if (!flags.singleSession || links_.probe == nullptr) {
        stateInForce = SessionState{};
        changeCount = 0;
        comp.step(stateInForce, seconds);
        return;
    }
    // Example: 480 frames at 48000 Hz spans 480 * 10000000 / 48000 = 100000 units, 10 ms in 100 ns
    // units.
    const bool timestamped = (packetFlags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0 && qpcPosition != 0;
    std::int64_t start = 0, end = 0;
    if (timestamped) {
        start = static_cast<std::int64_t>(qpcPosition);
        end = start + static_cast<std::int64_t>(n) * 10000000 / std::max(format.rate, 1);
    } else {
        ++packetsWithoutTimestamp;
    }
    const int read = links_.probe->readWindow(start, end, stateInForce, changes, 8);
    // A torn read is counted and treated as carrying no changes.
    if (read < 0) {
        ++tornReads;
        changeCount = 0;
    } else {
        changeCount = read;
    }
    const std::int64_t newest = links_.probe->lastPublishTime.load(std::memory_order_acquire);
    if (timestamped && newest != 0) {
        // The lead is how far the probe's newest publish lies past the packet's start.
        leadSum += newest - start;
        ++leadCount;
        // 3000000 units of 100 ns is 0.3 s behind the packet start.
        if (newest < start - 3000000) {
            // The probe fell behind: a verdict this old says nothing about the packet.
            stateInForce = SessionState{};
            changeCount = 0;
            ++staleStates;
            comp.step(stateInForce, seconds);
            return;
        }
    }
    const float stepped = comp.step(stateInForce, seconds);
    // Each change published inside the packet's window can only lower the compensation and its
    // volume part, so the strongest attenuation seen in the window wins.
    if (changeCount > 0) {
        float c = stepped;
        float volumePart = comp.volumePartDb;
        for (int i = 0; i < changeCount; ++i) {
            const CompensationInput in = compensationInputOf(changes[i]);
            c = std::min(c, compensationAttenuationDb(in));
            volumePart = std::min(volumePart, compensationVolumeAttenuationDb(in));
        }
        comp.compensationDb = c;
        comp.volumePartDb = volumePart;
    }
}

CablePass::Verdict CablePass::packet(const BYTE* data, std::uint32_t n, DWORD packetFlags, std::uint64_t qpcPosition)
{
    // A discontinuity is counted even on an empty packet, before the early return.
    if ((packetFlags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0)
        ++captureDiscontinuities;
    if (n == 0)
        return Verdict::Continue;
    AudioEngine& engine = *links_.engine;
    DspEngine& chain = *links_.chain;
    VolumeCompensation& comp = engine.volumeCompensation;
    ensureCapacity(n);
    float* left = left_.data();
    float* right = right_.data();
    float* buffers[2] = {left, right};
    const std::int32_t chainChannels = std::clamp(chain.config.channels, 1, 2);

    const bool audible = readCapturePacket(data, n, packetFlags, format, left, right, previousPreGainDb);
    lastPacketAudible = audible;
    // The input meter measures the captured signal before any pre-gain or chain processing.
    inputMeter->process(buffers, static_cast<std::int32_t>(n), chainChannels);

    // When disabled, the chain does not run and the packet passes through unchanged. Compensation
    // is stepped toward an empty state only while it or the status still shows something.
    if (!enabled) {
        engine.statusPreDb.store(0.0f, std::memory_order_relaxed);
        engine.statusHoldDb.store(0.0f, std::memory_order_relaxed);
        if (comp.compensationDb != 0.0f || engine.statusValid.load(std::memory_order_relaxed)) {
            comp.step(SessionState{}, 0.01f);
            engine.statusValid.store(false, std::memory_order_relaxed);
        }
        preGainDb = 0.0f;
        previousPreGainDb = 0.0f;
    } else {
        sessionStep(n, packetFlags, qpcPosition);
        engine.statusValid.store(stateInForce.valid, std::memory_order_relaxed);
        engine.statusAudible.store(stateInForce.audibleCount, std::memory_order_relaxed);
        engine.statusSessions.store(stateInForce.activeCount, std::memory_order_relaxed);
        engine.statusSame.store(stateInForce.consistent ? 1 : 0, std::memory_order_relaxed);
        engine.statusVolume.store(stateInForce.volume, std::memory_order_relaxed);
        engine.statusCompDb.store(comp.compensationDb, std::memory_order_relaxed);
        if (links_.probe != nullptr)
            engine.statusMirrors.store(links_.probe->mirrorEvents.load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);

        float p = comp.compensationDb;
        if (p > 0.0f) {
            // A positive compensation is limited by this packet's own peak, and the lower value is
            // stored back into the compensation.
            p = limitPreGainByHeadroom(p, packetPeak(left, right, n));
            if (comp.compensationDb > p)
                comp.compensationDb = p;
        }
        const float v = std::min(comp.compensationDb, comp.volumePartDb);
        // A volume-part change above 0.01 dB restarts the settle count at 30 blocks, which
        // adoptStatistics counts down before it calls a level stable.
        if (std::fabs(v - lastVolumePartDb) > 0.01f) {
            lastVolumePartDb = v;
            settleCounter = 30;
        }
        engine.statusHoldDb.store(comp.compensationDb - v, std::memory_order_relaxed);
        // Lowering the ramp start to p means a headroom cut takes effect at once instead of
        // ramping down from a clipping value.
        previousPreGainDb = std::min(previousPreGainDb, p);
        ceilingOffsetDb = flags.scaleInvariant ? std::min(p, previousPreGainDb) : 0.0f;
        chain.setCeilingOffset(ceilingOffsetDb);

        // The chain measures the content as if the application played at full
        // volume; dividing afterwards keeps the application's volume audible.
        const bool ramp = p != 0.0f || previousPreGainDb != 0.0f;
        // Multiply, process and divide use the same from/to pair, so the divide undoes exactly the
        // gain the multiply added.
        if (ramp)
            applyPreGainRamp(left, right, n, previousPreGainDb, p, false);
        chain.process(buffers, static_cast<std::int32_t>(n));
        if (ramp)
            applyPreGainRamp(left, right, n, previousPreGainDb, p, true);
        // The next packet's ramp starts where this one ended.
        previousPreGainDb = p;
        preGainDb = p;
        engine.statusPreDb.store(p, std::memory_order_relaxed);
        compensationPeakDb = std::max(compensationPeakDb, comp.compensationDb);

        // A block with non-finite audio goes out as silence.
        if (blockHasNonFinite(left, right, n, chain.gainDb)) {
            std::fill(left, left + n, 0.0f);
            std::fill(right, right + n, 0.0f);
            ++nonFiniteBlocks;
            const std::uint64_t now = GetTickCount64();
            // The chain is reset at most once per 5 s; a tick of 0 means it has never been reset.
            if (lastChainResetTick == 0 || now - lastChainResetTick > 5000) {
                chain.reset();
                level.forgetCeilingAndTuning(chain);
                lastChainResetTick = now;
            }
        }
    }
    // These peaks are measured after the chain, on the audio that is sent out.
    peakLeft = 0.0f;
    peakRight = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        peakLeft = std::max(peakLeft, std::fabs(left[i]));
        peakRight = std::max(peakRight, std::fabs(right[i]));
    }

    Verdict verdict = Verdict::Continue;
    framesSinceBlock += n;
    // At 48000 Hz a block runs every 4800 frames, every tenth 480-frame packet. At most one block
    // runs per packet, and the counter restarts at 0, so frames beyond the threshold are not
    // carried over.
    if (framesSinceBlock >= static_cast<std::uint32_t>(std::max(format.rate / 10, 1))) {
        framesSinceBlock = 0;
        verdict = statisticsBlock();
    }

    if (links_.ringControl != nullptr)
        links_.ringControl->onPacket(static_cast<std::int64_t>(GetTickCount64()));
    // A mono stream receives only the left channel; channels beyond the second are zeroed.
    const std::uint32_t channels = static_cast<std::uint32_t>(std::max(format.channels, 1));
    float* out = interleave_.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        float* frame = out + static_cast<std::size_t>(i) * channels;
        frame[0] = left[i];
        if (channels >= 2)
            frame[1] = right[i];
        for (std::uint32_t c = 2; c < channels; ++c)
            frame[c] = 0.0f;
    }
    if (links_.ring != nullptr) {
        const std::uint32_t written = links_.ring->write(out, n);
        // Frames the ring does not accept are counted as dropped.
        droppedFrames += n - written;
    }
    return verdict;
}

void CablePass::adoptRequests(std::uint64_t key)
{
    AudioEngine& engine = *links_.engine;
    // The request flag is cleared even when the mode is not scale-invariant, but only
    // scale-invariant mode arms the hold state.
    if (engine.adoptRequested.exchange(false) && flags.scaleInvariant)
        engine.holdState.arm();
    engine.processAdoptRequests(key);
}

void CablePass::publishAdopt()
{
    AudioEngine& engine = *links_.engine;
    engine.adoptStatus.store(engine.holdState.statusWord());
}

void CablePass::adoptStatistics(const CableBlockControls& c)
{
    AudioEngine& engine = *links_.engine;
    if (!(flags.scaleInvariant && c.enabled)) {
        engine.holdState.markSkipped();
        return;
    }
    // A non-finite meter is reset so its readings do not stay NaN.
    if (!std::isfinite(inputMeter->shortTermLufs) || !std::isfinite(inputMeter->momentaryLufs))
        inputMeter->reset();
    const float inM = floorAt100(inputMeter->momentaryLufs);
    // The input level is raised by the volume part, giving the level at full application volume. A
    // floored -100 stays -100.
    adoptLevel = inM <= -100.0f ? -100.0f : inM + engine.volumeCompensation.volumePartDb;
    bool stable;
    const CompensationInput in = compensationInputOf(stateInForce);
    if (!stateInForce.valid || (stateInForce.audibleCount >= 1 && !compensationUsable(in))) {
        // An invalid or unusable state pins the count at 29, so usable blocks must count it down
        // for about 3 s before the level is stable.
        settleCounter = 29;
        stable = false;
    } else if (settleCounter == 0) {
        stable = true;
    } else {
        --settleCounter;
        stable = false;
    }
    engine.holdState.update(adoptLevel, currentKey(), stable);
}

void CablePass::publishSnapshot(float m)
{
    AudioEngine& engine = *links_.engine;
    DspEngine& chain = *links_.chain;
    const float s = floorAt100(chain.meter->shortTermLufs);
    // Exponential smoothing per block: 0.3 of the step for the level and 0.55 for the gain.
    smoothedLevel += (s - smoothedLevel) * 0.3f;
    smoothedGain += (chain.gainDb - smoothedGain) * 0.55f;
    float master = 1.0f, masterDb = 0.0f;
    if (links_.realVolume != nullptr) {
        float scalar = 1.0f, db = 0.0f;
        // If either read fails, the snapshot keeps full scale and 0 dB.
        if (SUCCEEDED(links_.realVolume->GetMasterVolumeLevelScalar(&scalar)) &&
            SUCCEEDED(links_.realVolume->GetMasterVolumeLevel(&db))) {
            master = scalar;
            masterDb = db;
        }
    }
    QMutexLocker lock(&engine.meterMutex);
    EngineMeterSnapshot& snap = engine.meterSnapshot;
    snap.lufsI = smoothedLevel;
    snap.lufsM = m;
    snap.peakLeft = peakLeft;
    snap.peakRight = peakRight;
    snap.gainDb = smoothedGain;
    snap.limiterReductionDb = chain.limiter->gainReductionDb;
    snap.valid = true;
    snap.master = master;
    snap.masterDb = masterDb;
    // Applying means the smoothed gain differs from 0 dB by more than 0.1 dB.
    snap.applying = enabled && std::fabs(smoothedGain) > 0.1f;
}

void CablePass::pushRecord(float m, float s)
{
    // Without a statistics ring no record is built.
    if (links_.stats == nullptr)
        return;
    AudioEngine& engine = *links_.engine;
    DspEngine& chain = *links_.chain;
    EngineStatsRecord r;
    r.ms = wallClockMs();
    r.lufsM = m;
    r.lufsS = s;
    r.target = level.targetLufs;
    r.anchor = level.anchorLufs();
    r.gain = chain.gainDb;
    r.limGr = chain.limiter->gainReductionDb;
    r.boostAllow = level.boostAllowanceDb;
    r.floor = level.pairs.lowPercentileLufs;
    r.wlra = level.pairs.spreadDb;
    r.softCeil = level.appliedCeiling;
    r.burst = level.pairs.loudShare;
    r.relSt = CableLevelLogic::ceilingState(chain);
    r.dropped = droppedFrames;
    if (links_.render != nullptr) {
        RenderCounters& counters = links_.render->counters;
        r.ringMs = counters.ringFillMs.load(std::memory_order_relaxed);
        r.underruns = counters.underruns.load(std::memory_order_relaxed);
        r.trimPpm = counters.trimPpm.load(std::memory_order_relaxed);
        const std::int64_t pad = counters.takeMinPadding();
        // -1 marks an unknown minimum padding, both here and without a render context.
        r.padMin = pad < 0 ? -1.0f : framesToMs(static_cast<std::uint64_t>(pad), format.rate);
        r.fillTgt = framesToMs(links_.render->fill.publishedTarget.load(std::memory_order_relaxed), format.rate);
        r.starv = links_.render->fill.publishedRaises.load(std::memory_order_relaxed);
    } else {
        r.padMin = -1.0f;
    }
    if (links_.ringControl != nullptr) {
        r.underAud = links_.ringControl->audibleUnderruns();
        r.reprime = links_.ringControl->reprimes();
        r.ringTgt = framesToMs(links_.ringControl->target(), format.rate);
        r.ringEsc = links_.ringControl->escalations();
    }
    r.sessN = stateInForce.valid ? stateInForce.activeCount : -1;
    r.compDb = engine.volumeCompensation.compensationDb;
    r.inS = floorAt100(inputMeter->shortTermLufs);
    r.level = adoptLevel;
    r.norm = 0.0f;
    r.pre = preGainDb;
    r.lvlFill = engine.holdState.refineSeconds();
    r.lvlSteps = 0;
    r.limHr = ceilingOffsetDb;
    r.inM = floorAt100(inputMeter->momentaryLufs);
    // The hold comes from the table only while the session state is valid.
    r.lvlAnchor = stateInForce.valid ? engine.holdTable.holdFor(currentKey()) : 0.0f;
    r.adopt = engine.holdState.adoptState();
    r.hold = engine.statusHoldDb.load(std::memory_order_relaxed);
    links_.stats->push(r);
}

CablePass::Verdict CablePass::statisticsBlock()
{
    AudioEngine& engine = *links_.engine;
    DspEngine& chain = *links_.chain;
    lastBlockTick = GetTickCount64();
    const float m = floorAt100(chain.meter->momentaryLufs);
    const float s = floorAt100(chain.meter->shortTermLufs);
    const bool silent = m <= -70.0f;

    if (!silent && links_.render != nullptr) {
        const std::uint64_t progress = links_.render->counters.lastProgressTick.load(std::memory_order_acquire);
        const std::uint64_t now = GetTickCount64();
        // A stall is detected only while audio is not silent and render progress has been stuck
        // for more than 4 s. It ends the block early, skipping every step below.
        if (progress != 0 && now > progress && now - progress > 4000) {
            stallMs = static_cast<std::int64_t>(now - progress);
            return Verdict::Stall;
        }
    }
    if (links_.ringControl != nullptr)
        links_.ringControl->onStatisticsBlock(static_cast<std::int64_t>(GetTickCount64()), silent);

    const CableBlockControls c = controls();
    level.targetStep(chain, c, m, wallClockMs());
    // In fixed-target mode fixedBoostStep runs after ceilingStep because it reads the suggestion
    // that step just set.
    if (flags.fixedTarget) {
        adoptRequests(currentKey());
        adoptStatistics(c);
        publishAdopt();
        engine.statusLevel.store(adoptLevel, std::memory_order_relaxed);
        engine.statusRefineSec.store(engine.holdState.refineSeconds(), std::memory_order_relaxed);
        engine.statusApps.store(static_cast<std::int32_t>(engine.holdTable.liveCount()), std::memory_order_relaxed);
        engine.calibrating.store(0, std::memory_order_relaxed);
        level.ceilingStep(chain, c, m, s);
        level.fixedBoostStep(chain, c, m, silent);
    }
    engine.cruiseOn.store(level.cruiseOn);
    engine.cruiseLufs.store(level.cruiseLufs);
    engine.referenceLineLufs.store(level.referenceLineLufs);

    publishSnapshot(m);
    if (flags.singleSession && links_.probe != nullptr) {
        // The text is built before the lock so that textMutex is held only for the assignment.
        const QString text = QString::fromStdU16String(links_.probe->sessionList());
        QMutexLocker lock(&engine.textMutex);
        engine.sessionsText = text;
    }
    pushRecord(m, s);
    return Verdict::Continue;
}

void CablePass::housekeeping()
{
    AudioEngine& engine = *links_.engine;
    const std::uint64_t now = GetTickCount64();
    // When no block has run for 300 ms, the adopt clock advances in whole 100 ms steps and the
    // remainder is kept. Example: 450 ms gives 4 steps, lastBlockTick moves 400 ms and 50 ms
    // carries over.
    if (now - lastBlockTick >= 300) {
        const std::uint64_t steps = (now - lastBlockTick) / 100;
        lastBlockTick += steps * 100;
        adoptRequests(currentKey());
        engine.holdState.advanceClock(std::min<std::uint64_t>(steps, 36000));
        publishAdopt();
    }
    if (silence.pass(lastPacketAudible)) {
        // The snapshot is cleared only once, since smoothedLevel is then -100.
        if (smoothedLevel > -90.0f) {
            smoothedLevel = -100.0f;
            QMutexLocker lock(&engine.meterMutex);
            EngineMeterSnapshot& snap = engine.meterSnapshot;
            snap.lufsI = -100.0f;
            snap.lufsM = -100.0f;
            snap.peakLeft = snap.peakRight = 0.0f;
            snap.gainDb = 0.0f;
            snap.applying = false;
        }
        const bool cruiseBefore = level.cruiseOn;
        level.silenceStep(wallClockMs());
        // The engine's cruise atomics are cleared only when this silence step ended cruise.
        if (cruiseBefore && !level.cruiseOn) {
            engine.cruiseOn.store(false);
            engine.cruiseLufs.store(-100.0f);
        }
    }
}

}  // namespace Sonvari
