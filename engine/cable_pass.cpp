#include "engine/cable_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/dsp_engine.h"
#include "platform/audio_codes.h"

namespace Sonvari {

bool cableFormatIsFloat(const WAVEFORMATEX& format)
{
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        return true;
    return format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22;
}

CableStreamFormat cableStreamFormat(const WAVEFORMATEX& format)
{
    CableStreamFormat f;
    f.rate = static_cast<std::int32_t>(format.nSamplesPerSec);
    f.channels = std::max<std::int32_t>(format.nChannels, 1);
    f.isFloat = cableFormatIsFloat(format);
    return f;
}

bool readCapturePacket(const BYTE* data, std::uint32_t frames, DWORD flags, const CableStreamFormat& format,
                       float* left, float* right, float previousPreGainDb)
{
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return false;
    }
    const std::uint32_t channels = static_cast<std::uint32_t>(std::max(format.channels, 1));
    const std::uint32_t second = channels >= 2 ? 1u : 0u;
    if (format.isFloat) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            float l, r;
            std::memcpy(&l, data + (static_cast<std::size_t>(i) * channels) * sizeof(float), sizeof(float));
            std::memcpy(&r, data + (static_cast<std::size_t>(i) * channels + second) * sizeof(float), sizeof(float));
            left[i] = l;
            right[i] = r;
        }
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            std::int16_t l, r;
            std::memcpy(&l, data + (static_cast<std::size_t>(i) * channels) * sizeof(std::int16_t), sizeof(l));
            std::memcpy(&r, data + (static_cast<std::size_t>(i) * channels + second) * sizeof(std::int16_t),
                        sizeof(r));
            left[i] = static_cast<float>(l) / 32768.0f;
            right[i] = static_cast<float>(r) / 32768.0f;
        }
    }
    if (frames == 0)
        return false;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < frames; ++i)
        sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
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
    if (preGainDb > 0.0f && peak > 0.0f && std::pow(10.0f, preGainDb / 20.0f) * peak > 1.0f)
        return std::max(-20.0f * std::log10(peak), 0.0f);
    return preGainDb;
}

void applyPreGainRamp(float* left, float* right, std::uint32_t frames, float fromDb, float toDb, bool divide)
{
    if (frames == 0)
        return;
    const float step = frames > 1 ? (toDb - fromDb) / static_cast<float>(frames - 1) : 0.0f;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float factor = std::pow(10.0f, (fromDb + static_cast<float>(i) * step) / 20.0f);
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
    relativeCeiling = fixed && relative;
    targetLufs = fixed ? kFixedTargetLufs : engineTargetLufs;
}

void CableLevelLogic::clearChainCeiling(DspEngine& chain)
{
    chain.ceilingLufs = kNoCeiling;
    chain.ceilingTimerMs = 0.0f;
    chain.ceilingEngaged = false;
}

void CableLevelLogic::clearTrackerIfStale(std::int64_t nowMs)
{
    const bool holds = tracker.established || !tracker.window.empty();
    if (holds && nowMs - tracker.lastReadingMs > 20000)
        tracker = ReferenceLevelTracker{};
}

void CableLevelLogic::targetStep(DspEngine& chain, const CableBlockControls& c, float m, std::int64_t nowMs)
{
    if (fixedTarget) {
        if (c.modeDeadbandDb != appliedDeadbandDb || c.modeTimeScale != appliedTimeScale) {
            chain.deadbandOverrideDb = c.modeDeadbandDb < 0.0f ? -1.0f : std::min(c.modeDeadbandDb, 4.0f);
            chain.timeScale = std::clamp(c.modeTimeScale, 0.3f, 3.0f);
            chain.setMode(chain.mode, false);
            appliedDeadbandDb = c.modeDeadbandDb;
            appliedTimeScale = c.modeTimeScale;
        }
        targetLufs = kFixedTargetLufs;
        cruiseOn = c.enabled;
        cruiseLufs = kFixedTargetLufs;
        return;
    }

    tracker.update(m, nowMs);
    clearTrackerIfStale(nowMs);
    if (tracker.established) {
        const float anchor = tracker.referenceLufs;
        const float goal = std::clamp(anchor + c.modeOffsetDb, -30.0f, -15.0f);
        const float distance = std::fabs(goal - targetLufs);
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

        const bool settled = std::fabs(goal - targetLufs) <= 0.5f && nowMs - tracker.referenceSetMs > 2000;
        if (c.regulationFull && settled) {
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
        targetLufs = c.targetLufs;
        cruiseOn = false;
        cruiseLufs = -100.0f;
        boostCounter = 0;
        boostAllowanceDb = 0.0f;
    }
    chain.config.maxBoostDb = std::clamp(boostAllowanceDb, 0.0f, 40.0f);
}

void CableLevelLogic::ceilingStep(DspEngine& chain, const CableBlockControls& c, float m, float s)
{
    if (!relativeCeiling) {
        referenceLineLufs = kFixedTargetLufs;
        return;
    }
    if (!c.enabled) {
        pairs = LevelPairHistory{};
        if (chain.ceilingLufs < 0.0f)
            clearChainCeiling(chain);
        suggestedCeiling = kNoCeiling;
        appliedCeiling = kNoCeiling;
        referenceLineLufs = kFixedTargetLufs;
        return;
    }
    pairs.push(m, s);
    const float raw = pairs.ceilingSuggestion(c.modeDeadbandDb < 0.75f ? 4.0f : 5.0f);
    if (c.modeDeadbandDb >= 1.5f)
        suggestedCeiling = kNoCeiling;
    else if (raw < 0.0f)
        suggestedCeiling = std::round(raw * 2.0f) / 2.0f;
    else if (raw < 1.5f)
        suggestedCeiling = raw;
    // 1.5 or more: the history has not settled; the previous suggestion stands.

    if (suggestedCeiling != appliedCeiling) {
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
    if (c.regulationFull && suggestedCeiling > 0.0f && pairs.shortTermLevels.size() >= 150) {
        const bool quiet = !silent && kFixedTargetLufs - m > 8.0f;
        if (quiet)
            boostCounter = std::min(boostCounter + 100, 4000);
        else
            boostCounter = std::max(boostCounter - 100, 0);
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
    appliedDeadbandDb = kUnsetTuning;
    appliedTimeScale = kUnsetTuning;
}

void CableLevelLogic::silenceStep(std::int64_t nowMs)
{
    const bool holds = tracker.established || !tracker.window.empty();
    if (!holds || nowMs - tracker.lastReadingMs <= 20000)
        return;
    const bool hadEstimate = tracker.established;
    tracker = ReferenceLevelTracker{};
    if (hadEstimate) {
        cruiseOn = false;
        cruiseLufs = -100.0f;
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
    if (silentPasses <= kSilentPasses)
        ++silentPasses;
    return silentPasses > kSilentPasses;
}

}  // namespace Sonvari
