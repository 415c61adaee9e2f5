#pragma once
// The render half of the cable route: processed audio travels from the capture
// loop (engine thread) to the real output device through CableRing, which a
// render thread drains into the device's event-driven shared-mode buffer.
//
// Two clocks meet here, the cable's (pacing the capture) and the output
// device's (pacing the render). The render thread keeps a fill target queued in
// the device buffer and plays the ring one ring target behind the capture; it
// hides underruns with a looped, faded copy of the last audio played and
// derives a clock trim that the clock-adjust thread applies to the stream.
//
// Real-time rules: after renderThreadProc has allocated its scratch blocks it
// never allocates, locks or does I/O; the capture side's calls here
// (CableRing::write, RingTargetControl) do neither.
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "engine/sample_format.h"
#include "platform/audioclient.h"

struct ClockAdjustState;

// frames × 1000 / rate; 0 for a rate of 0 or less.
float framesToMs(std::uint64_t frames, int rate);

// Interleaved single-producer/single-consumer ring of float frames. Frame k
// lives at slot k mod capacity; the two counters only grow.
class CableRing {
public:
    CableRing() = default;
    CableRing(int rate, int channels) { reset(rate, channels); }
    CableRing(const CableRing&) = delete;
    CableRing& operator=(const CableRing&) = delete;

    // Capacity rate × 3 / 10 frames (300 ms) of `channels` samples, zeroed,
    // both counters at 0. Allocates: set-up only, never while a thread uses it.
    void reset(int rate, int channels);

    // Producer: copies min(count, capacity − fill) frames; the caller counts
    // the rest as dropped.
    std::uint32_t write(const float* frames, std::uint32_t count);
    // Producer: appends min(count, capacity − fill) frames of silence.
    std::uint32_t writeSilence(std::uint32_t count);
    // Consumer: copies min(count, fill) frames.
    std::uint32_t read(float* dest, std::uint32_t count);

    std::uint64_t fill() const;
    std::uint32_t capacity() const { return capacity_; }
    int channels() const { return channels_; }
    std::uint64_t writeCount() const { return write_.load(std::memory_order_acquire); }
    std::uint64_t readCount() const { return read_.load(std::memory_order_acquire); }

private:
    std::vector<float> samples_;
    std::uint32_t capacity_ = 0;
    int channels_ = 0;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
};

// The sizes of one render stream, from the stream rate, the device's default
// period (100 ns units, below 1 when unknown) and the device buffer in frames.
struct CableRenderSizes {
    int periodMs = 10;                 // (period + 5000) / 10000, clamped to 1..100
    std::uint32_t framesPerPeriod = 1;  // max(rate × p / 1000, 1)
    std::uint32_t fillTarget = 0;       // min(rate × max(3p, 30) / 1000, buffer)
    std::uint32_t ringMaximum = 0;      // rate × max(4p, 40) / 1000
    std::uint32_t ringTarget = 0;       // min(rate × max((24p + 9) / 10, 24) / 1000, ring maximum)
    std::uint32_t ringTargetStep = 1;   // max(rate × 8 / 1000, 1)
};
CableRenderSizes cableRenderSizes(int rate, std::int64_t devicePeriodHns, std::uint32_t bufferFrames);

// How much the render thread keeps queued in the device buffer. It rises by
// one period whenever the device ran dry after rendering began, never falls.
struct RenderFillState {
    std::uint32_t fillTarget = 0;
    std::uint32_t maximum = 0;
    std::uint32_t step = 1;
    bool started = false;
    std::uint32_t raises = 0;
    // What the statistics read while the render thread owns the fields above.
    std::atomic<std::uint32_t> publishedTarget{0};
    std::atomic<std::uint32_t> publishedRaises{0};

    void init(std::uint32_t target, std::uint32_t max, std::uint32_t periodFrames);
    // The device buffer was found empty: one step more, up to the maximum.
    void raise();
};

// Concealment and recovery around the audio the render thread plays. Owned by
// the render thread; configure allocates, everything else does not.
class RenderPump {
public:
    void configure(int rate, int channels);
    // Fills `count` missing frames (interleaved) with the faded loop.
    void conceal(float* out, std::uint32_t count);
    // Real frames, in place: crossfades out of a concealment, keeps history.
    void process(float* frames, std::uint32_t count);
    // 1 during the hold, a smoothstep fade over the fade length, then 0.
    float fadeWeight(std::uint64_t position) const;
    // The per-frame activity update applied `steps` times with one input, in
    // closed form, followed by the hysteresis test.
    void updateActivityHysteresis(std::uint64_t steps, float input);

    // Lengths in frames.
    std::uint32_t historyLength() const { return historyLen_; }
    std::uint32_t loopMaximum() const { return loopMax_; }
    std::uint32_t fadeHold() const { return fadeHold_; }
    std::uint32_t fadeLength() const { return fadeLen_; }
    std::uint32_t seamLength() const { return seam_; }
    std::uint32_t recoveryLength() const { return recovery_; }
    // State, for tests and diagnostics.
    std::uint32_t loopLength() const { return loopLen_; }
    std::uint64_t concealedFrames() const { return concealed_; }
    bool concealing() const { return concealing_; }
    bool recovering() const { return recovering_; }
    float gain() const { return gain_; }
    float activity() const { return activity_; }
    bool activityFlag() const { return activityFlag_; }

private:
    void stepActivity(float input);
    float loopSample(std::uint64_t l, int c) const;

    int rate_ = 0;
    int channels_ = 0;
    std::vector<float> history_;
    std::vector<float> loop_;
    std::uint32_t historyLen_ = 1, historyPos_ = 0, historyFilled_ = 0;
    std::uint32_t loopMax_ = 1, loopLen_ = 0;
    std::uint32_t fadeHold_ = 0, fadeLen_ = 1, seam_ = 1, recovery_ = 1;
    std::uint64_t concealed_ = 0, concealedCap_ = 0;
    std::uint64_t realSinceConceal_ = 0;
    bool concealing_ = false, recovering_ = false;
    std::uint32_t recoveryPos_ = 0;
    std::uint32_t crossfadeCount_ = 0, crossfadeLen_ = 0;
    std::uint32_t lastRealPos_ = 0;
    bool loopAudible_ = false;
    float activityCoef_ = 0.0f;
    float activity_ = 0.0f;
    bool activityFlag_ = true;
    float gain_ = 1.0f;
    float gainDown_ = 0.0f, gainUp_ = 0.0f;
};

// The clock trim from the ring fill: outside a dead band around the ring
// target the wanted trim is proportional to the error (beyond a tenth of the
// target), and the trim slews towards it. A positive trim makes the render
// stream consume faster.
class ClockTrimController {
public:
    // One evaluation; true when the trim should be published as the new
    // requested trim (it moved by 50 ppm or more, or came back to exactly 0).
    bool evaluate(float fillMs, float targetMs);
    float trim() const { return trim_; }
    float wanted() const { return wanted_; }
    bool outside() const { return outside_; }
    // Marks the current trim as published.
    void published() { published_ = trim_; }

private:
    float trim_ = 0.0f;
    float wanted_ = 0.0f;
    float published_ = 0.0f;
    bool outside_ = false;
};

// Counters the render thread writes and the statistics read.
struct RenderCounters {
    static constexpr std::uint32_t kNoPadding = std::numeric_limits<std::uint32_t>::max();
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<std::uint64_t> missingFrames{0};
    std::atomic<std::uint32_t> concealments{0};
    std::atomic<std::uint32_t> renderErrors{0};
    std::atomic<float> ringFillMs{0.0f};
    std::atomic<std::uint32_t> minPadding{kNoPadding};  // frames
    std::atomic<std::uint64_t> lastProgressTick{0};    // GetTickCount64 of the last released buffer
    std::atomic<float> trimPpm{0.0f};

    void notePadding(std::uint32_t frames);
    // Smallest padding since the previous call, in frames, or −1 when none was seen.
    std::int64_t takeMinPadding();
};

// True for the results after which the render thread gives up on the device.
bool isFatalRenderError(HRESULT hr);

// Everything the render thread shares with the session. The session fills the
// stream fields, the ring, the fill state and the ring target before starting
// the thread, and keeps the interfaces alive until it has stopped it.
struct CableRenderContext {
    IAudioClient* client = nullptr;
    IAudioRenderClient* renderClient = nullptr;
    HANDLE renderEvent = nullptr;
    int rate = 0;
    int channels = 0;
    Sonvari::SampleKind sample = Sonvari::SampleKind::Float32;
    std::uint32_t bufferFrames = 0;
    CableRing* ring = nullptr;
    ClockAdjustState* clock = nullptr;  // may be null: no clock adjustment

    RenderFillState fill;
    std::atomic<std::uint32_t> ringTarget{0};  // frames; written by the capture side only
    RenderCounters counters;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> deviceLost{false};
    std::thread thread;
};

// The thread body: returns on the stop flag or after setting deviceLost.
void renderThreadProc(CableRenderContext& ctx);
// Starts renderThreadProc; false (and the stop flag set) when no thread could
// be created.
bool startRenderThread(CableRenderContext& ctx);
// Sets the stop flag, signals the render event and joins. Never call it from
// the render thread.
void stopRenderThread(CableRenderContext& ctx);

// The capture side's rules for the ring target and the silence top-ups: the
// target grows by one step after repeated audible underruns, a burst of
// underruns on a nearly empty ring re-primes it, and so does a gap in the
// capture. The target never falls. Times are milliseconds of one monotonic
// clock chosen by the caller.
class RingTargetControl {
public:
    void configure(CableRing& ring, CableRenderContext& ctx, const CableRenderSizes& sizes, std::int64_t nowMs);

    // Every 0.1 s of captured audio: takes the render thread's underrun total;
    // new underruns count as audible unless the output is silent, and may
    // raise the target. Returns the new audible underruns.
    std::uint32_t onStatisticsBlock(std::int64_t nowMs, bool outputSilent);
    // Start of every capture pass: the burst top-up.
    void onCapturePass(std::int64_t nowMs);
    // Before every captured packet: the gap top-up, then the packet time is
    // remembered.
    void onPacket(std::int64_t nowMs);

    std::uint32_t target() const { return target_; }
    std::uint32_t maximum() const { return maximum_; }
    std::uint32_t escalations() const { return escalations_; }
    std::uint32_t reprimes() const { return reprimes_; }
    std::uint32_t audibleUnderruns() const { return audible_; }

private:
    // Tops the ring up with silence to the target when it holds less.
    void topUp(std::int64_t nowMs);

    CableRing* ring_ = nullptr;
    CableRenderContext* ctx_ = nullptr;
    std::uint32_t target_ = 0, maximum_ = 0, step_ = 1;
    std::int64_t windowStartMs_ = 0;
    std::uint32_t windowCount_ = 0;
    std::int64_t lastEscalationMs_ = 0;
    bool escalated_ = false;
    std::uint32_t escalations_ = 0;
    std::int64_t lastTopUpMs_ = 0;
    bool toppedUp_ = false;
    std::uint32_t reprimes_ = 0;
    std::uint32_t seenUnderruns_ = 0;
    std::uint32_t audible_ = 0;
    std::int64_t burstWindowStartMs_ = 0;
    std::uint32_t burstWindowUnderruns_ = 0;
    std::uint32_t burstCount_ = 0;
    std::int64_t lastPacketMs_ = 0;
    bool packetSeen_ = false;
};

