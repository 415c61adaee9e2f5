/*
 * Applies clock trims to a render stream from a dedicated thread that owns the clock-adjustment
 * interface. marshalClockAdjustment marshals the render client's IAudioClockAdjustment into a
 * stream for start, which resets the shared atomics, launches clockAdjustThreadProc and waits on
 * startedSignal for its report. The thread polls every 20 ms and, once generation moves past the
 * last value applied, sets nominalRate scaled by requestedTrim, recording appliedTrim or a
 * clockErrors count.
 */
#include "engine/clock_adjust.h"

#include <chrono>

#include "platform/time.h"

ClockAdjustState::~ClockAdjustState() { stop(); }

void ClockAdjustState::stop() {
    stopRequested.store(true, std::memory_order_release);
    if (thread.joinable()) thread.join();
    active.store(false, std::memory_order_release);
}

bool ClockAdjustState::start(IStream* stream, std::int32_t rate) {
    stop();
    if (!stream) return false;
    if (rate <= 0) {
        stream->Release();
        return false;
    }
    nominalRate = static_cast<float>(rate);
    stopRequested.store(false, std::memory_order_release);
    active.store(false, std::memory_order_release);
    requestedTrim.store(0.0f, std::memory_order_relaxed);
    appliedTrim.store(0.0f, std::memory_order_relaxed);
    generation.store(0, std::memory_order_relaxed);
    clockErrors.store(0, std::memory_order_relaxed);

    // The lock is held before the thread exists, so the thread cannot set started and notify
    // before this thread is waiting; the wait releases the lock.
    std::unique_lock lock(mutex);
    started = false;
    try {
        thread = std::thread(clockAdjustThreadProc, std::ref(*this), stream);
    } catch (...) {
        lock.unlock();
        stream->Release();
        stopRequested.store(true, std::memory_order_release);
        return false;
    }
    // A thread that does not confirm in time keeps running; the result is
    // then false and a later stop still joins it.
    startedSignal.wait_for(lock, std::chrono::milliseconds(500), [this] { return started; });
    // The thread sets active only when it obtained the interface, so a failed initial
    // SetSampleRate still yields true here.
    return active.load(std::memory_order_acquire);
}

bool marshalClockAdjustment(ClockAdjustState& state, IAudioClient* renderClient, std::int32_t sampleRate) {
    if (!renderClient) return false;
    IAudioClockAdjustment* adjust = nullptr;
    if (FAILED(renderClient->GetService(IID_IAudioClockAdjustment, reinterpret_cast<void**>(&adjust))) || !adjust)
        return false;
    IStream* stream = nullptr;
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IAudioClockAdjustment, adjust, &stream);
    // The local reference is dropped in both outcomes; on success the stream carries the interface
    // to the thread.
    adjust->Release();
    if (FAILED(hr) || !stream) {
        if (stream) stream->Release();
        return false;
    }
    return state.start(stream, sampleRate);
}

void clockAdjustThreadProc(ClockAdjustState& state, IStream* stream) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    IAudioClockAdjustment* adjust = nullptr;
    if (!com) {
        stream->Release();
    } else if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IAudioClockAdjustment,
                                                        reinterpret_cast<void**>(&adjust))) &&
               adjust) {
        if (FAILED(adjust->SetSampleRate(state.nominalRate))) state.clockErrors.fetch_add(1, std::memory_order_relaxed);
        state.active.store(true, std::memory_order_release);
    } else {
        adjust = nullptr;
    }
    {
        std::lock_guard lock(state.mutex);
        state.started = true;
    }
    state.startedSignal.notify_all();

    // Host time, so that the 20 ms period and the 1 s back-off follow the
    // host's time scale like the streams they adjust.
    std::uint64_t earliest = GetTickCount64();
    std::uint64_t applied = 0;
    while (!state.stopRequested.load(std::memory_order_acquire)) {
        const std::uint64_t gen = state.generation.load(std::memory_order_acquire);
        const std::uint64_t now = GetTickCount64();
        // start resets generation to 0 and applied begins at 0, so nothing is set until the render
        // thread raises generation. After a failure at now = 5000, earliest becomes 6000 and the
        // same generation is retried then.
        if (adjust && gen != applied && now >= earliest) {
            const float trim = state.requestedTrim.load(std::memory_order_relaxed);
            if (SUCCEEDED(adjust->SetSampleRate(state.nominalRate * (1.0f + trim)))) {
                state.appliedTrim.store(trim, std::memory_order_relaxed);
                // gen was loaded before the trim, so a generation raised in between triggers one
                // more pass on the next tick.
                applied = gen;
            } else {
                state.clockErrors.fetch_add(1, std::memory_order_relaxed);
                earliest = now + 1000;
            }
        }
        Sleep(20);
    }
    if (adjust) adjust->Release();
    if (com) CoUninitialize();
}

