#pragma once

#include <array>
#include <cstdint>

namespace Sonvari {

// Peak limiter without look-ahead: the gain follows the peak of the last 512
// input frames through a 6 dB soft knee, an attack, a hold of one release time
// and an exponential release.
class PeakLimiter {
public:
    static constexpr int32_t windowLength = 512;

    PeakLimiter(int32_t sampleRate, int32_t channels, float thresholdDb);

    // In place, `channels` planar buffers. A non-finite sample is taken as 0.
    void process(float* const* buffers, int32_t frameCount);

    // Replace the time constants; the matching coefficients follow.
    void setAttack(float seconds);
    void setRelease(float seconds);
    // Clears the running state (reduction, hold, window); keeps the threshold and times.
    void resetState();

    // Largest absolute sample of the window, as the detector sees it now.
    float windowPeak() const;

    int32_t sampleRate;
    int32_t channels;
    float thresholdDb;
    float attackSec = 0.005f;
    float releaseSec = 0.5f;
    float gainReductionDb = 0.0f;
    float holdCounter = 0.0f;
    int32_t writeIndex = 0;
    float attackCoef;
    float releaseCoef;

private:
    // The window maximum as a monotonic queue of (frame, frame peak) entries
    // with decreasing peaks, in a fixed ring: the front is the maximum of the
    // last 512 frames, whatever the window length, at constant cost per frame.
    struct Entry {
        uint64_t frame;
        float peak;
    };
    std::array<Entry, windowLength> queue{};
    uint32_t queueHead = 0;
    uint32_t queueSize = 0;
    uint64_t frameNumber = 0;

    // Caches so that logarithms and powers run only when their input changes.
    float lastPeak = -1.0f;
    float lastPeakDb = -200.0f;
    float lastReduction = 0.0f;
    float lastGain = 1.0f;
    bool lastUnderKnee = false;
    bool kneeValid = false;
    float kneeThresholdDb = 0.0f;
    float kneeFloor = 0.0f;

    void pushPeak(float framePeak);
    float coefficient(float seconds) const;
};

} // namespace Sonvari
