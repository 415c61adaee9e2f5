#include "dsp/peak_limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp/gain_math.h"
#include "dsp/simd.h"

namespace Sonvari {

namespace {

constexpr int32_t kChunk = 256;

using simd::finiteOrZero;

// The peak below which 20*log10(peak) lies safely under the knee (threshold - 3 dB):
// the margin is far above any rounding of the logarithm, so a peak under it
// needs no logarithm to know that the desired reduction is 0.
float kneeFloorFor(float thresholdDb)
{
    const double start = std::pow(10.0, (static_cast<double>(thresholdDb) - 3.0) / 20.0);
    return static_cast<float>(start * (1.0 - 1e-4));
}

} // namespace

PeakLimiter::PeakLimiter(int32_t rate, int32_t channelCount, float threshold)
    : sampleRate(rate), channels(std::max(channelCount, int32_t{0})), thresholdDb(threshold)
{
    attackCoef = coefficient(attackSec);
    releaseCoef = coefficient(releaseSec);
}

float PeakLimiter::coefficient(float seconds) const
{
    return std::exp(-1.0f / std::max(1.0f, static_cast<float>(sampleRate) * seconds));
}

void PeakLimiter::setAttack(float seconds)
{
    attackSec = seconds;
    attackCoef = coefficient(seconds);
}

void PeakLimiter::setRelease(float seconds)
{
    releaseSec = seconds;
    releaseCoef = coefficient(seconds);
}

void PeakLimiter::resetState()
{
    gainReductionDb = 0.0f;
    holdCounter = 0.0f;
    writeIndex = 0;
    framePeaks.fill(0.0f);
    suffixMax.fill(0.0f);
    frameCounter = windowLength;
    lastLoudFrame = 0;
    suffixBlock = ~uint64_t{0};
    prefixFrame = ~uint64_t{0};
    prefixMax = 0.0f;
    lastPeak = -1.0f;
    kneeValid = false;
}

void PeakLimiter::updateKnee()
{
    if (kneeValid && kneeThresholdDb == thresholdDb)
        return;
    kneeValid = true;
    kneeThresholdDb = thresholdDb;
    kneeFloor = kneeFloorFor(thresholdDb);
    // At an absurdly low threshold even silence lies in the knee; then every
    // frame takes the exact path.
    quietAllowed = thresholdDb > -197.0f && kneeFloor > 0.0f;
    lastPeak = -1.0f;
    // The frames already in the window are judged against the new knee.
    lastLoudFrame = 0;
    for (uint64_t t = frameCounter - 1; t + windowLength > frameCounter; --t) {
        if (framePeaks[t % kRing] >= kneeFloor) {
            lastLoudFrame = t;
            break;
        }
    }
}

float PeakLimiter::exactWindowPeak(uint64_t frame, float framePeak)
{
    const uint64_t block = frame / windowLength;
    const uint64_t j = frame % windowLength;
    if (suffixBlock != block - 1) {
        const uint64_t start = (block - 1) * windowLength;
        float m = 0.0f;
        suffixMax[windowLength] = 0.0f;
        for (int32_t k = windowLength - 1; k >= 0; --k) {
            m = std::max(m, framePeaks[(start + static_cast<uint64_t>(k)) % kRing]);
            suffixMax[static_cast<size_t>(k)] = m;
        }
        suffixBlock = block - 1;
    }
    if (j == 0) {
        prefixMax = framePeak;
    } else if (prefixFrame == frame - 1) {
        prefixMax = std::max(prefixMax, framePeak);
    } else {
        const uint64_t start = block * windowLength;
        float m = 0.0f;
        for (uint64_t t = start; t <= frame; ++t)
            m = std::max(m, framePeaks[t % kRing]);
        prefixMax = m;
    }
    prefixFrame = frame;
    return std::max(suffixMax[j + 1], prefixMax);
}

void PeakLimiter::process(float* const* buffers, int32_t frameCount)
{
    if (frameCount <= 0 || (channels > 0 && buffers == nullptr))
        return;
    updateKnee();
    for (int32_t done = 0; done < frameCount; done += kChunk)
        processChunk(buffers, done, std::min(kChunk, frameCount - done));
}

void PeakLimiter::processChunk(float* const* buffers, int32_t offset, int32_t n)
{
    using simd::Float4;
    using simd::Int4;
    const int32_t lanes = n / 4 * 4;

    // Frame peaks of the chunk, four frames at a time; notes non-finite samples.
    float peaks[kChunk] = {};
    bool nonFinite = false;
    {
        Int4 bad{};
        for (int32_t c = 0; c < channels; ++c) {
            const float* x = buffers[c] + offset;
            for (int32_t i = 0; i < lanes; i += 4) {
                const Float4 v = simd::load(x + i);
                const Int4 bits = std::bit_cast<Int4>(v);
                bad |= (bits & 0x7F800000) == 0x7F800000;
                const Float4 a = std::bit_cast<Float4>(bits & 0x7FFFFFFF & ((bits & 0x7F800000) != 0x7F800000));
                const Float4 p = simd::load(peaks + i);
                simd::store(peaks + i, p > a ? p : a);
            }
            for (int32_t i = lanes; i < n; ++i) {
                nonFinite = nonFinite || !std::isfinite(x[i]);
                peaks[i] = std::max(peaks[i], std::fabs(finiteOrZero(x[i])));
            }
        }
        nonFinite = nonFinite || bad[0] || bad[1] || bad[2] || bad[3];
    }

    // The reduction of every frame: a recurrence, frame by frame. The running
    // values live in locals so that they stay in registers.
    float reduction[kChunk];
    bool reduces = false;
    const float oneMinusAttack = 1.0f - attackCoef;
    const float attack = attackCoef;
    const float release = releaseCoef;
    const float armedHold = static_cast<float>(sampleRate) * releaseSec;
    const float threshold = thresholdDb;
    const float floor = kneeFloor;
    const bool quiet = quietAllowed;
    float gr = gainReductionDb;
    float hold = holdCounter;
    uint64_t t = frameCounter;
    uint64_t loud = lastLoudFrame;
    const auto knee = [threshold](float peakDb) {
        const float over = peakDb - threshold;
        if (over >= 3.0f)
            return over;
        if (over > -3.0f)
            return (over + 3.0f) * (over + 3.0f) / 12.0f;
        return 0.0f;
    };
    for (int32_t i = 0; i < n; ++i) {
        float desired = 0.0f;
        if (channels >= 1) {
            const float framePeak = peaks[i];
            framePeaks[t % kRing] = framePeak;
            if (!quiet || framePeak >= floor)
                loud = t;
            if (t - loud < static_cast<uint64_t>(windowLength)) {
                const float peak = exactWindowPeak(t, framePeak);
                if (peak != lastPeak) {
                    lastPeak = peak;
                    lastPeakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -200.0f;
                }
                desired = knee(lastPeakDb);
            }
            // Otherwise every peak in the window lies under the knee: desired stays 0.
            ++t;
        } else {
            desired = knee(-200.0f); // without channels the peak reads -200 dB
        }

        // Only the attack can leave [0, 40]: holding keeps the reduction, and
        // the release multiplies it by a coefficient in (0, 1).
        if (desired > gr) {
            gr = std::clamp(oneMinusAttack * desired + attack * gr, 0.0f, 40.0f);
            if (hold == 0.0f)
                hold = armedHold;
        } else if (hold > 0.0f) {
            hold = std::max(0.0f, hold - 1.0f);
        } else {
            gr *= release;
        }
        reduction[i] = gr;
        reduces = reduces || gr != 0.0f;
    }
    gainReductionDb = gr;
    holdCounter = hold;
    frameCounter = t;
    lastLoudFrame = loud;
    writeIndex = static_cast<int32_t>((static_cast<uint64_t>(writeIndex) + static_cast<uint64_t>(n)) % windowLength);

    if (!reduces) {
        // Gains of exactly 1: only non-finite samples change (to 0).
        if (nonFinite) {
            for (int32_t c = 0; c < channels; ++c) {
                float* x = buffers[c] + offset;
                for (int32_t i = 0; i < n; ++i)
                    x[i] = finiteOrZero(x[i]);
            }
        }
        return;
    }
    float gain[kChunk];
    for (int32_t i = 0; i < lanes; i += 4)
        simd::store(gain + i, dbToGain(-simd::load(reduction + i)));
    for (int32_t i = lanes; i < n; ++i)
        gain[i] = dbToGain(-reduction[i]);
    for (int32_t c = 0; c < channels; ++c) {
        float* x = buffers[c] + offset;
        for (int32_t i = 0; i < lanes; i += 4)
            simd::store(x + i, simd::finiteOrZero(simd::load(x + i)) * simd::load(gain + i));
        for (int32_t i = lanes; i < n; ++i)
            x[i] = finiteOrZero(x[i]) * gain[i];
    }
}

} // namespace Sonvari
