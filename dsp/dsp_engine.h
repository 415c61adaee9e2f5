#pragma once

#include <cstdint>
#include <memory>

#include "dsp/ai_analyzer.h"
#include "dsp/loudness_meter.h"
#include "dsp/peak_limiter.h"

namespace Sonvari {

// Engine modes. Every value other than 1, 2 and 3 runs as Normal.
inline constexpr int32_t kModeNormal = 0;
inline constexpr int32_t kModeLight = 1;
inline constexpr int32_t kModeContent = 2; // chosen only by the content classifier
inline constexpr int32_t kModeStrong = 3;

struct DspEngineConfig {
    int32_t sampleRate = 48000;
    int32_t channels = 2;
    float targetLufs = -23.0f;
    float ceilingDb = -1.0f;
    float maxBoostDb = 12.0f;
    float limiterAttackSec = 0.005f;
    float limiterReleaseSec = 0.1f;
    bool enabled = true;
    bool guardEnabled = false; // reserved, no behaviour
};

// One loudness processing chain for one stream: K-weighted meter, gain
// controller with per-mode constants, model assistance and peak limiter.
// Not thread-safe; one thread at a time calls it and writes its members.
// Once built (and after setFormat), process allocates nothing and takes no locks.
class DspEngine {
public:
    explicit DspEngine(const DspEngineConfig& config);
    ~DspEngine();
    DspEngine(const DspEngine&) = delete;
    DspEngine& operator=(const DspEngine&) = delete;

    // config.channels planar buffers of frameCount samples each, processed in place.
    void process(float* const* buffers, int32_t frameCount);
    void setFormat(int32_t sampleRate, int32_t channels);
    void reset();
    void setCeilingOffset(float offsetDb);
    void setMode(int32_t mode, bool resetState);

    // Time-constant coefficient exp(-1 / (fs * tau)) in single precision.
    static float coefficient(int32_t sampleRate, float tauSec);

    DspEngineConfig config;
    int32_t mode = kModeNormal;
    std::unique_ptr<LoudnessMeter> meter;
    std::unique_ptr<PeakLimiter> limiter;
    AiAnalyzer ai;
    AiDecision aiDecision;
    bool aiEnabled = false;
    int32_t aiBlockCounter = 0;
    float ceilingLufs = 1.0f; // any value >= 0: no ceiling
    float ceilingTimerMs = 0.0f;
    bool ceilingEngaged = false;
    float ceilingOffsetDb = 0.0f;
    float gainDb = 0.0f;
    float appliedGain = 1.0f;
    float pathGain = 1.0f;
    float blendOffset = 0.0f;
    float blockTargetDb = 0.0f;
    float slowTargetDb = 0.0f;
    float integrator = 0.0f;
    float ki = 0.0f;
    float maxStepDb = 0.0f;
    float fallCoef = 0.0f;
    float riseCoef = 0.0f;
    float transientFallCoef = 0.0f;
    float targetRiseCoef = 0.0f;
    float deadbandDb = 0.0f;
    float holdSamples = 0.0f;
    float holdRemaining = 0.0f;
    float dropThresholdDb = 0.0f;
    float holdLevelDb = 0.0f;
    bool holdActive = false;
    float deadbandOverrideDb = -1.0f; // >= 0 replaces the mode's deadband
    float timeScale = 1.0f;           // factor on the rise time constants
    float boostAllowanceDb = 0.0f;
    float boostRampDbPerSec = 1.0f;

    // The values one block's gain step worked with, kept for inspection.
    struct BlockTrace {
        float shortTermLufs = -100.0f;
        float momentaryLufs = -100.0f;
        float level10msDb = -200.0f;
        float levelLufs = -100.0f;
        float desiredGainDb = 0.0f;
        bool transient = false;
        bool onset = false;
    };
    BlockTrace lastBlock;

private:
    // metered: frames the meter has already taken; it takes the rest in the gain loop.
    void gainStep(float* const* buffers, int32_t frameCount, int32_t metered, float e, float s, float m,
                  float level, bool transient, bool onset);
    void modelStep(const float* channel0, int32_t frameCount, float level);
    float smoothCoef = 0.0f; // the final 4 ms smoother
};

} // namespace Sonvari
