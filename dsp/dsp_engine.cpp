/*
 * Levels loudness block by block and then limits peaks. process meters the block and takes a 10 ms
 * level to spot transients and onsets, then forms a desired gain. gainStep turns that gain into a
 * per-sample gain through a ceiling check, a proportional-integral step, a deadband, a slowly
 * rising target, a boost allowance and a hold. modelStep may then blend in the analyzer's gain and
 * change the limiter threshold and the mode, and the limiter runs last. The controller's gains,
 * integral, hold and ceiling timer carry over from call to call, and setMode derives per-sample
 * coefficients from the sample rate, so setFormat reruns it.
 */
#include "dsp/dsp_engine.h"

#include <algorithm>
#include <cmath>

#include "dsp/simd.h"

namespace Sonvari {

namespace {

// One mode's settings: time constants in seconds (setMode turns them into per-sample
// coefficients), thresholds in dB, and the controller's integral gain and step limit.
struct ModeRow {
    float fallTau;
    float riseTau;
    float transientFallTau;
    float targetRiseTau;
    float deadbandDb;
    float ki;
    float maxStepDb;
    float holdSeconds; // hold after a drop, as a share of the sample rate
    float dropThresholdDb;
};

constexpr ModeRow kLightRow{0.1f, 0.5f, 0.005f, 4.0f, 2.0f, 0.08f, 3.0f, 0.2f, 6.0f};
constexpr ModeRow kContentRow{0.1f, 0.5f, 0.005f, 3.5f, 2.0f, 0.06f, 3.0f, 0.2f, 6.0f};
// In the strong row, the 99 dB drop threshold and zero hold time keep the hold stage practically
// idle; even when it triggers, the hold ends within the same block.
constexpr ModeRow kStrongRow{0.01f, 0.3f, 0.002f, 1.0f, 0.3f, 0.25f, 3.0f, 0.0f, 99.0f};
constexpr ModeRow kNormalRow{0.03f, 0.18f, 0.005f, 3.0f, 1.0f, 0.15f, 4.0f, 0.1f, 6.0f};

const ModeRow& rowFor(int32_t mode)
{
    switch (mode) {
    case kModeLight:
        return kLightRow;
    case kModeContent:
        return kContentRow;
    case kModeStrong:
        return kStrongRow;
    default:
        return kNormalRow;
    }
}

float dbToLinear(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

float linearToDb(float lin)
{
    // A zero or negative gain maps to -200 dB, so log10 never sees it.
    return lin > 0.0f ? 20.0f * std::log10(lin) : -200.0f;
}

using simd::finiteOrZero;

// Sum of the squares (non-finite samples as 0), in double precision with
// independent partial sums.
double sumOfSquares(const float* x, int32_t n)
{
    // The four lanes accumulate separately, and the tail loop covers any n not divisible by 4: for
    // n = 10, eight samples go through the lanes and two through the tail.
    double acc[4] = {};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const simd::Float4 f = simd::finiteOrZero(simd::load(x + i));
        for (int j = 0; j < 4; ++j) {
            const double v = f[j];
            acc[j] += v * v;
        }
    }
    double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; ++i) {
        const double v = finiteOrZero(x[i]);
        sum += v * v;
    }
    return sum;
}

// One step of a one-pole path from x towards y with coefficient c.
inline float towards(float x, float y, float c)
{
    // A c near 1 moves slowly and c = 0 jumps straight to y. Going from 1 towards 0 with c = 0.9
    // gives 0.9.
    return (1.0f - c) * y + c * x;
}

} // namespace

float DspEngine::coefficient(int32_t sampleRate, float tauSec)
{
    // Per-sample pole for the time constant tauSec. At 48000 Hz, 0.1 s gives exp(-1/4800) ≈
    // 0.99979.
    return std::exp(-1.0f / (static_cast<float>(sampleRate) * tauSec));
}

DspEngine::DspEngine(const DspEngineConfig& cfg)
    : config(cfg),
      meter(std::make_unique<LoudnessMeter>(cfg.sampleRate, cfg.channels)),
      limiter(std::make_unique<PeakLimiter>(cfg.sampleRate, cfg.channels, cfg.ceilingDb))
{
    setMode(kModeNormal, true);
}

DspEngine::~DspEngine() = default;

void DspEngine::setFormat(int32_t sampleRate, int32_t channels)
{
    // Compared with the format the meter and limiter were built for, so that
    // a direct write to config cannot leave them behind.
    if (sampleRate == meter->sampleRate && channels == meter->channelCount() &&
        sampleRate == config.sampleRate && channels == config.channels)
        return;
    // The new meter and limiter start fresh, with the limiter at the bare ceiling, which is why
    // the offset is cleared. setMode then recomputes the rate-dependent coefficients for the
    // current mode.
    config.sampleRate = sampleRate;
    config.channels = channels;
    meter = std::make_unique<LoudnessMeter>(sampleRate, channels);
    ceilingOffsetDb = 0.0f;
    limiter = std::make_unique<PeakLimiter>(sampleRate, channels, config.ceilingDb);
    setMode(mode, true);
}

void DspEngine::reset()
{
    gainDb = 0.0f;
    appliedGain = 1.0f;
    pathGain = 1.0f;
    blendOffset = 0.0f;
    blockTargetDb = 0.0f;
    slowTargetDb = 0.0f;
    integrator = 0.0f;
    holdRemaining = 0.0f;
    holdLevelDb = 0.0f;
    holdActive = false;
    ceilingTimerMs = 0.0f;
    ceilingEngaged = false;
    ceilingOffsetDb = 0.0f;
    meter->reset();
    limiter->resetState();
    limiter->thresholdDb = config.ceilingDb;
    if (aiEnabled)
        ai.resetState();
    aiDecision = AiDecision{};
    lastBlock = BlockTrace{};
}

void DspEngine::setCeilingOffset(float offsetDb)
{
    if (!std::isfinite(offsetDb))
        offsetDb = 0.0f;
    ceilingOffsetDb = offsetDb;
    // modelStep later rebuilds the threshold from this same sum, so the offset survives its
    // adjustments.
    limiter->thresholdDb = config.ceilingDb + offsetDb;
}

void DspEngine::setMode(int32_t newMode, bool resetState)
{
    if (resetState) {
        // Starting the slow target at the current gain lets a new mode begin without a jump.
        slowTargetDb = gainDb;
        integrator = 0.0f;
        holdActive = false;
        holdRemaining = 0.0f;
        boostAllowanceDb = 0.0f;
    }
    const int32_t fs = config.sampleRate;
    transientFallCoef = coefficient(fs, 0.005f);

    const ModeRow& row = rowFor(newMode);
    fallCoef = coefficient(fs, row.fallTau);
    riseCoef = coefficient(fs, row.riseTau);
    transientFallCoef = coefficient(fs, row.transientFallTau);
    targetRiseCoef = coefficient(fs, row.targetRiseTau);
    deadbandDb = row.deadbandDb;
    ki = row.ki;
    maxStepDb = row.maxStepDb;
    // In normal mode at 48000 Hz, the hold lasts 0.1 × 48000 = 4800 samples.
    holdSamples = static_cast<float>(static_cast<double>(row.holdSeconds) * fs);
    dropThresholdDb = row.dropThresholdDb;
    if (newMode == kModeStrong) {
        limiter->setAttack(0.002f);
        limiter->setRelease(0.05f);
    } else {
        limiter->setAttack(std::max(0.001f, config.limiterAttackSec));
        limiter->setRelease(std::max(0.01f, config.limiterReleaseSec));
    }

    if (deadbandOverrideDb >= 0.0f)
        deadbandDb = deadbandOverrideDb;

    // Recovers each rise time constant from its coefficient, τ = -1/(fs·ln c), and scales it, so a
    // 0.18 s rise with timeScale 2 becomes 0.36 s. The bounds keep ln c away from 0. Fall
    // coefficients are left as they are.
    if (timeScale > 0.0f && timeScale != 1.0f) {
        const auto rescale = [&](float c) {
            const float tau = -1.0f / (static_cast<float>(fs) * std::log(c));
            return coefficient(fs, tau * timeScale);
        };
        if (riseCoef > 0.0f && riseCoef < 0.99999f)
            riseCoef = rescale(riseCoef);
        if (targetRiseCoef > 0.0f && targetRiseCoef < 0.9999999f)
            targetRiseCoef = rescale(targetRiseCoef);
    }
    smoothCoef = coefficient(fs, 0.004f);
}

void DspEngine::process(float* const* buffers, int32_t frameCount)
{
    // Each early return in this method leaves the buffers exactly as given, and the limiter does
    // not run.
    if (!config.enabled)
        return;
    const int32_t channels = meter->channelCount();
    if (buffers == nullptr || frameCount <= 0 || channels <= 0 || config.sampleRate <= 0)
        return;
    for (int32_t c = 0; c < channels; ++c) {
        if (buffers[c] == nullptr)
            return;
    }

    // A non-finite sample from any source would poison the filter, gain and
    // limiter state for good: every stage reads it as 0, and the gain stage
    // writes 0 in its place.
    // 1. Loudness. The levels change only where a meter block closes; the
    // frames after the last close of this call are filtered later, in the
    // same loop as the gain (their levels are not needed before the next call).
    int32_t metered = frameCount;
    // With up to four channels, only the frames through the last block boundary of this call are
    // metered now: the open block's remainder plus whole blocks after it. A call shorter than
    // framesToBlockEnd meters none of its frames here. With more channels, everything is metered
    // now, because the later shared loop serves at most four channels.
    if (channels <= 4) {
        const int32_t toEnd = meter->framesToBlockEnd();
        metered = frameCount < toEnd
                      ? 0
                      : toEnd + (frameCount - toEnd) / LoudnessMeter::blockLength * LoudnessMeter::blockLength;
    }
    meter->process(buffers, metered, channels);
    // The levels are floored at -100 so that silence still gives finite numbers.
    const float s = std::max(meter->shortTermLufs, -100.0f);
    const float m = std::max(meter->momentaryLufs, -100.0f);

    // 2. 10 ms level of the first two channels.
    const int32_t w = std::min(static_cast<int32_t>(config.sampleRate * 0.01), frameCount);
    // w is 10 ms of frames (480 at 48000 Hz), never more than the block, and it is read before any
    // gain is applied. d stays at -200 dB when the RMS is at or below 1e-10.
    float d = -200.0f;
    if (w > 0) {
        const int32_t used = channels >= 2 ? 2 : 1;
        double sum = 0.0;
        for (int32_t c = 0; c < used; ++c)
            sum += sumOfSquares(buffers[c], w);
        const double rms = std::sqrt(sum / (static_cast<double>(w) * used));
        if (rms > 1e-10)
            d = static_cast<float>(20.0 * std::log10(rms) - 0.691);
    }
    // A 10 ms level more than 8 dB above the momentary one, for example -20 against -30, counts as
    // a transient.
    const bool transient = d > -70.0f && d > m + 8.0f;

    // 3. Desired gain.
    const float level = s > -70.0f ? s : m;
    // For example, a target of -18 and a level of -23 ask for +5 dB, unless maxBoostDb is lower.
    float e = std::min(config.maxBoostDb, config.targetLufs - level);

    // 4. Transient and onset caps, only on audible material.
    bool onset = false;
    if (s > -45.0f) {
        if (transient)
            e = std::min({e, config.maxBoostDb, config.targetLufs - d});
        // An onset is a momentary level more than 2 dB above the short-term one and above the
        // target. The gain is then capped so the momentary level is brought down to the target.
        if (m > -70.0f && m > s + 2.0f && m > config.targetLufs + 0.5f) {
            onset = true;
            e = std::min({e, config.maxBoostDb, config.targetLufs - m});
        }
    }
    lastBlock = BlockTrace{s, m, d, level, e, transient, onset};

    // 5. Gain controller and per-sample gain path.
    gainStep(buffers, frameCount, metered, e, s, m, level, transient, onset);

    // 6. Model assistance.
    if (aiEnabled)
        modelStep(buffers[0], frameCount, level);

    // 7. Peak limiter.
    limiter->process(buffers, frameCount);
}

void DspEngine::gainStep(float* const* buffers, int32_t n, int32_t metered, float e, float s, float m,
                         float level, bool transient, bool onset)
{
    const int32_t fs = config.sampleRate;
    const int32_t channels = meter->channelCount();
    // g0 is the gain left by the previous call; modelStep may have moved it.
    const float g0 = gainDb;
    const float blockSec = static_cast<float>(n) / static_cast<float>(fs);
    const float blockMs = static_cast<float>(n) * 1000.0f / static_cast<float>(fs);
    const float maxBoost = config.maxBoostDb;
    const float target = config.targetLufs;

    // 1. Loudness ceiling.
    bool pull = false;
    float c = 0.0f;
    // Active only with a negative ceiling and audible material. Time spent above the ceiling
    // accumulates up to 10 s and engages the ceiling after 300 ms, for example 30 blocks of 10 ms.
    // Only a fall to 2 dB below the ceiling releases it; in between, the timer decays without
    // releasing.
    if (ceilingLufs < 0.0f && s > -50.0f) {
        if (m > -70.0f && m > ceilingLufs && m > -34.0f) {
            ceilingTimerMs = std::min(10000.0f, ceilingTimerMs + blockMs);
            if (ceilingTimerMs >= 300.0f)
                ceilingEngaged = true;
        } else if (m < ceilingLufs - 2.0f) {
            ceilingEngaged = false;
            ceilingTimerMs = 0.0f;
        } else {
            ceilingTimerMs = std::max(0.0f, ceilingTimerMs - blockMs);
            if (ceilingTimerMs >= 300.0f)
                ceilingEngaged = true;
        }
        if (ceilingEngaged) {
            c = std::min(0.0f, ceilingLufs - level);
            if (m > s + 2.0f && m > ceilingLufs + 0.5f)
                c = std::min(c, ceilingLufs - m);
            e = std::min(e, c);
            // pull marks a ceiling cut larger than the deadband plus 0.3 dB, so the deadband below
            // cannot swallow it.
            pull = c < g0 - (deadbandDb + 0.3f);
        }
    } else {
        ceilingTimerMs = 0.0f;
        ceilingEngaged = false;
    }

    // 2. Recovery raise after a quiet passage inside louder material.
    if (s > -50.0f && m > -70.0f && m < s - 4.0f) {
        // When the momentary level sits more than 4 dB under the short-term one, the goal is
        // raised to target minus momentary, but kept under the ceiling cut while the ceiling is
        // engaged.
        float r = std::min(maxBoost, target - m);
        if (ceilingEngaged)
            r = std::min(r, c);
        e = std::max(e, r);
    }

    // 3. Proportional-integral step.
    const float err = e - g0;
    integrator += blockSec * err;
    const float t = std::clamp(integrator, -maxStepDb, maxStepDb);
    float step;
    // On transients, onsets, or a clamped integral that opposes the error, the integral is halved,
    // and on transients and onsets the step may only lower the gain. Otherwise the integral leaks,
    // faster (0.97) when the gain is already cut by more than 3 dB with under 1 dB of error.
    // Example in normal mode: a 2 dB error over a 10 ms block with an empty integral gives 0.02,
    // then 0.0199 after the leak, then a step of about 0.003 dB.
    if (transient || onset || t * err < 0.0f) {
        integrator = 0.5f * t;
        step = 0.5f * t * ki;
        if (transient || onset)
            step = std::min(step, 0.0f);
    } else {
        const float leak = (g0 < -3.0f && std::fabs(err) < 1.0f) ? 0.97f : 0.995f;
        integrator = t * leak;
        step = integrator * ki;
    }
    // The step is added to the goal e, not to g0. The deadband then holds the gain: with a
    // normal-mode deadband of 1 dB, g0 = -3 and v = -2.4 keep -3. A move up from a cut to 0 dB or
    // more always passes.
    float v = std::min(maxBoost, e + step);

    // 4. Deadband.
    if (std::fabs(v - g0) < deadbandDb && !transient && !onset && !pull && !(v >= 0.0f && g0 < 0.0f))
        v = g0;

    // 5. Slowly rising target.
    if (v < slowTargetDb || transient) {
        slowTargetDb = v;
    } else {
        // Falls in the target are taken at once. Rises use targetRiseCoef^n per block, which makes
        // the rise rate independent of block size.
        const float k = std::pow(targetRiseCoef, static_cast<float>(n));
        slowTargetDb = (1.0f - k) * v + k * slowTargetDb;
    }
    blockTargetDb = slowTargetDb;

    // 6. Boost allowance.
    if (transient || (s > -70.0f && s >= target - 1.0f)) {
        // The allowance resets on transients or once the short-term level is within 1 dB of the
        // target, and then regrows at boostRampDbPerSec while the material is audible. It caps
        // both targets, so a boost builds up at that ramp.
        boostAllowanceDb = 0.0f;
    } else if (s > -50.0f) {
        boostAllowanceDb = std::min(maxBoost, boostAllowanceDb + boostRampDbPerSec * blockSec);
    }
    if (blockTargetDb > boostAllowanceDb) {
        blockTargetDb = boostAllowanceDb;
        slowTargetDb = boostAllowanceDb;
    }

    // 7. Hold after a drop.
    if (g0 - blockTargetDb > dropThresholdDb) {
        // A drop larger than dropThresholdDb (6 dB in normal mode) starts a hold at g0.
        // holdLevelDb then follows the new lower target, so later blocks cannot raise the target
        // until the hold time runs out or v exceeds the hold level by 4 dB.
        integrator *= 0.25f;
        holdRemaining = holdSamples;
        holdLevelDb = g0;
        holdActive = true;
    }
    if (holdActive) {
        holdRemaining -= static_cast<float>(n);
        if (holdRemaining <= 0.0f || v > holdLevelDb + 4.0f)
            holdActive = false;
        else if (blockTargetDb > holdLevelDb)
            blockTargetDb = holdLevelDb;
        holdLevelDb = std::min(holdLevelDb, blockTargetDb);
    }

    // 8. Per-sample gain path.
    float h = dbToLinear(g0);
    const float goal = dbToLinear(blockTargetDb);
    const float down = transient ? transientFallCoef : fallCoef;
    const float up = riseCoef;
    const float s4 = smoothCoef;
    float j = goal;
    // While a blend is pending, the path aims at the mean of h over the block, using k = (1 -
    // c^n)/((1 - c)n). For c = 0.5 and n = 2 this gives 0.75, the mean of 1 and 0.5.
    if (blendOffset != 0.0f) {
        const float cc = h > goal ? down : up;
        const float k = cc < 1.0f ? (1.0f - std::pow(cc, static_cast<float>(n))) / ((1.0f - cc) * static_cast<float>(n))
                                  : 1.0f;
        j = goal + (h - goal) * k;
    }
    // modelStep may have moved h, but the audio follows path, which resumes from pathGain, so the
    // samples see no jump.
    float path = pathGain;
    float applied = appliedGain;
    const float oneMinusS4 = 1.0f - s4;
    const auto advance = [&]() {
        h = h > goal ? towards(h, goal, down) : towards(h, goal, up);
        path = path > j ? towards(path, j, down) : towards(path, j, up);
        applied = s4 * applied + oneMinusS4 * path;
    };
    // Frames the meter has already taken: gain only.
    if (channels == 2) {
        float* l = buffers[0];
        float* r = buffers[1];
        for (int32_t i = 0; i < metered; ++i) {
            advance();
            l[i] = finiteOrZero(l[i]) * applied;
            r[i] = finiteOrZero(r[i]) * applied;
        }
    } else if (channels == 1) {
        float* x = buffers[0];
        for (int32_t i = 0; i < metered; ++i) {
            advance();
            x[i] = finiteOrZero(x[i]) * applied;
        }
    } else {
        for (int32_t i = 0; i < metered; ++i) {
            advance();
            for (int32_t ch = 0; ch < channels; ++ch)
                buffers[ch][i] = finiteOrZero(buffers[ch][i]) * applied;
        }
    }
    // The rest: the meter filters each frame and the gain follows in the same
    // loop, so the two recurrences run side by side.
    if (metered < n) {
        // metered < n happens only with four or fewer channels, so four pointers cover every
        // channel.
        float* rest[4] = {};
        for (int32_t ch = 0; ch < channels && ch < 4; ++ch)
            rest[ch] = buffers[ch] + metered;
        if (channels == 2) {
            meter->processOpenBlock(rest, n - metered, [&](int32_t i, const simd::Float4& x) {
                advance();
                rest[0][i] = x[0] * applied;
                rest[1][i] = x[1] * applied;
            });
        } else {
            meter->processOpenBlock(rest, n - metered, [&](int32_t i, const simd::Float4& x) {
                advance();
                for (int32_t ch = 0; ch < channels; ++ch)
                    rest[ch][i] = x[ch] * applied;
            });
        }
    }
    // gainDb takes the controller's h, and blendOffset is cleared, so a blend shapes only one
    // block.
    pathGain = path;
    appliedGain = applied;
    gainDb = linearToDb(h);
    blendOffset = 0.0f;
}

void DspEngine::modelStep(const float* channel0, int32_t frameCount, float level)
{
    // The analyzer runs on every second call, and the last decision is reused in between.
    if (++aiBlockCounter >= 2) {
        aiBlockCounter = 0;
        aiDecision = ai.analyze(channel0, frameCount, level, config.targetLufs);
    }

    // Blend towards the predicted gain when that brings the gain closer to the ideal.
    if (aiDecision.blendShare > 0.3f) {
        const float g = gainDb;
        const float lin = dbToLinear(g);
        const float pred = dbToLinear(aiDecision.predictedGainDb);
        // Blends in linear gain with a weight of 0.3 × share. At share 1, blending 0 dB towards +6
        // dB gives 0.3 × 1.995 + 0.7 ≈ 1.30, about +2.3 dB. The result is kept only if it lands
        // closer to target minus level.
        const float w = 0.3f * aiDecision.blendShare;
        const float b = w * pred + (1.0f - w) * lin;
        const float bDb = linearToDb(b);
        const float ideal = config.targetLufs - level;
        if (std::fabs(g - ideal) > std::fabs(bDb - ideal)) {
            gainDb = bDb;
            blendOffset = b - lin;
        }
        gainDb = std::min(gainDb, config.maxBoostDb);
    }

    const float base = config.ceilingDb + ceilingOffsetDb;
    // A transient lowers the threshold by 6 × strength, but never more than 6 dB below the base.
    limiter->thresholdDb =
        aiDecision.limiterAdjust ? std::max(base - 6.0f, base + aiDecision.limiterOffsetDb) : base;

    // A confidently classified block selects a mode, and a change of mode resets the controller
    // through setMode.
    if (aiDecision.classConfidence > 0.9f) {
        int32_t wanted;
        switch (aiDecision.contentClass) {
        case kContentMusic:
            wanted = kModeContent;
            break;
        case kContentGaming:
            wanted = kModeLight;
            break;
        case kContentSpeech:
            wanted = kModeStrong;
            break;
        default:
            wanted = kModeNormal;
            break;
        }
        if (wanted != mode) {
            mode = wanted;
            setMode(mode, true);
        }
    }
}

} // namespace Sonvari
