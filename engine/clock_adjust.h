#pragma once
// Applies the render thread's clock trim to the render stream. Setting the
// sample rate may take locks inside the audio client, so it happens here, on a
// thread of its own that polls every 20 ms, and never on the render thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/audioclient.h"

struct ClockAdjustState {
    ClockAdjustState() = default;
    ~ClockAdjustState();
    ClockAdjustState(const ClockAdjustState&) = delete;
    ClockAdjustState& operator=(const ClockAdjustState&) = delete;

    // Stops an earlier thread, then starts one that owns `stream` (the
    // marshalled IAudioClockAdjustment) and waits up to 500 ms for it to
    // confirm. Returns whether the thread holds the interface. Without a
    // stream, or with a rate of 0 or less (the stream is released), no thread
    // starts and the result is false.
    bool start(IStream* stream, std::int32_t nominalRate);
    // Sets the stop flag, joins the thread and clears the active flag. Never
    // from the clock-adjust thread itself.
    void stop();
    bool hasThread() const { return thread.joinable(); }

    float nominalRate = 0.0f;
    std::atomic<bool> stopRequested{true};
    std::atomic<bool> active{false};
    std::atomic<float> requestedTrim{0.0f};  // written by the render thread
    std::atomic<float> appliedTrim{0.0f};    // written by the clock-adjust thread
    std::atomic<std::uint64_t> generation{0};  // raised by the render thread after a new requested trim
    std::atomic<std::uint32_t> clockErrors{0};  // failed SetSampleRate calls

    std::mutex mutex;
    std::condition_variable startedSignal;
    bool started = false;
    std::thread thread;
};

// Asks the render client for IAudioClockAdjustment, marshals it for the
// clock-adjust thread and starts that thread at `sampleRate`. Returns the
// active flag (false when the stream offers no clock adjustment).
bool marshalClockAdjustment(ClockAdjustState& state, IAudioClient* renderClient, std::int32_t sampleRate);

// The thread body; owns (and releases) the stream.
void clockAdjustThreadProc(ClockAdjustState& state, IStream* stream);

