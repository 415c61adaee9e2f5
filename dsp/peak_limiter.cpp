#include "dsp/peak_limiter.h"

#include <algorithm>
#include <cmath>

namespace Sonvari {

namespace {

float sanitized(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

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
    queueHead = 0;
    queueSize = 0;
    frameNumber = 0;
    lastPeak = -1.0f;
    lastReduction = 0.0f;
    lastGain = 1.0f;
}

float PeakLimiter::windowPeak() const
{
    return queueSize == 0 ? 0.0f : queue[queueHead].peak;
}

void PeakLimiter::pushPeak(float framePeak)
{
    // Drop the frame that leaves the window, then every entry the new frame
    // outranks; the ring never holds more than the window's frames.
    if (queueSize > 0 && queue[queueHead].frame + windowLength <= frameNumber) {
        queueHead = (queueHead + 1) % windowLength;
        --queueSize;
    }
    while (queueSize > 0) {
        const uint32_t back = (queueHead + queueSize - 1) % windowLength;
        if (queue[back].peak > framePeak)
            break;
        --queueSize;
    }
    queue[(queueHead + queueSize) % windowLength] = Entry{frameNumber, framePeak};
    ++queueSize;
    ++frameNumber;
}

void PeakLimiter::process(float* const* buffers, int32_t frameCount)
{
    if (frameCount <= 0 || (channels > 0 && buffers == nullptr))
        return;
    if (!kneeValid || kneeThresholdDb != thresholdDb) {
        kneeValid = true;
        kneeThresholdDb = thresholdDb;
        kneeFloor = kneeFloorFor(thresholdDb);
        lastPeak = -1.0f;
    }
    const float oneMinusAttack = 1.0f - attackCoef;

    for (int32_t i = 0; i < frameCount; ++i) {
        float peakDb = -200.0f;
        bool underKnee = false;
        if (channels >= 1) {
            float framePeak = 0.0f;
            for (int32_t c = 0; c < channels; ++c) {
                const float x = sanitized(buffers[c][i]);
                buffers[c][i] = x;
                framePeak = std::max(framePeak, std::fabs(x));
            }
            pushPeak(framePeak);
            const float peak = queue[queueHead].peak;
            if (peak != lastPeak) {
                lastPeak = peak;
                lastUnderKnee = peak > 0.0f && peak < kneeFloor;
                if (!lastUnderKnee)
                    lastPeakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -200.0f;
            }
            peakDb = lastPeakDb;
            underKnee = lastUnderKnee;
        }

        float desired = 0.0f;
        if (!underKnee) {
            const float over = peakDb - thresholdDb;
            if (over >= 3.0f)
                desired = over;
            else if (over > -3.0f)
                desired = (over + 3.0f) * (over + 3.0f) / 12.0f;
        }

        if (desired > gainReductionDb) {
            gainReductionDb = oneMinusAttack * desired + attackCoef * gainReductionDb;
            if (holdCounter == 0.0f)
                holdCounter = static_cast<float>(sampleRate) * releaseSec;
        } else if (holdCounter > 0.0f) {
            holdCounter = std::max(0.0f, holdCounter - 1.0f);
        } else {
            gainReductionDb *= releaseCoef;
        }
        gainReductionDb = std::clamp(gainReductionDb, 0.0f, 40.0f);

        if (gainReductionDb != lastReduction) {
            lastReduction = gainReductionDb;
            lastGain = std::pow(10.0f, -gainReductionDb / 20.0f);
        }
        if (lastGain != 1.0f) {
            for (int32_t c = 0; c < channels; ++c)
                buffers[c][i] *= lastGain;
        }
        writeIndex = (writeIndex + 1) % windowLength;
    }
}

} // namespace Sonvari
