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

    // Largest absolute sample of the window as the detector saw it at the last frame.
    float windowPeak() const { return lastPeak < 0.0f ? 0.0f : lastPeak; }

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
    // The window maximum over frame peaks (the largest absolute sample of each
    // frame). Frame peaks are kept for two windows' length; the maximum of the
    // window ending at frame j of a 512-frame block is the larger of the
    // maximum of the previous block from j + 1 on (suffix maxima, computed once
    // per block) and the running maximum of this block up to j. Constant cost
    // per frame whatever the window length. While no frame in the window
    // reaches the knee the exact maximum is not needed at all (the desired
    // reduction is 0), and neither structure is updated.
    static constexpr uint64_t kRing = 2 * windowLength;
    std::array<float, kRing> framePeaks{};
    std::array<float, windowLength + 1> suffixMax{};
    uint64_t frameCounter = windowLength; // frames [0, 512) are the zeros before the stream
    uint64_t lastLoudFrame = 0;           // last frame whose peak reached the knee
    uint64_t suffixBlock = ~uint64_t{0};  // block whose suffix maxima are in suffixMax
    uint64_t prefixFrame = ~uint64_t{0};  // frame up to which prefixMax runs
    float prefixMax = 0.0f;

    // Caches so that logarithms run only when the peak changes.
    float lastPeak = -1.0f;
    float lastPeakDb = -200.0f;
    bool kneeValid = false;
    bool quietAllowed = true;
    float kneeThresholdDb = 0.0f;
    float kneeFloor = 0.0f;

    void updateKnee();
    float exactWindowPeak(uint64_t frame, float framePeak);
    void processChunk(float* const* buffers, int32_t offset, int32_t n);
    float coefficient(float seconds) const;
};

} // namespace Sonvari
