#pragma once
// One shared-mode stream as an audio client sees it, with Windows' rules for
// Initialize, Start/Stop/Reset, padding and GetBuffer/ReleaseBuffer. The COM
// surface and the scene runner's applications both sit on it.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_internal.h"
#include "platform/audio_codes.h"

namespace sv::audio::engine {

class Stream {
public:
    Stream() = default;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // bufferHns: requested buffer duration (100 ns). sessionGuid may be null.
    HRESULT initialize(const Endpoint& ep, DWORD flags, std::int64_t bufferHns, const ClientFormat& fmt,
                       const GUID* sessionGuid, bool systemSounds = false);
    bool initialized() const { return bus_ != nullptr; }
    HRESULT state() const;  // S_OK, AUDCLNT_E_NOT_INITIALIZED or AUDCLNT_E_DEVICE_INVALIDATED

    HRESULT bufferSize(UINT32* frames) const;
    HRESULT padding(UINT32* frames) const;
    HRESULT start();
    HRESULT stop();
    HRESULT reset();
    // Called on the pump thread once per device period (event-driven clients).
    HRESULT setEventCallback(std::function<void()> fn);

    // Render side.
    HRESULT getBuffer(UINT32 frames, BYTE** data);
    HRESULT releaseBuffer(UINT32 frames, DWORD flags);
    // Capture and loopback side.
    HRESULT nextPacketSize(UINT32* frames);
    HRESULT getCaptureBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition);
    HRESULT releaseCaptureBuffer(UINT32 frames);

    // Clock.
    HRESULT frequency(UINT64* f) const;
    HRESULT position(UINT64* pos, UINT64* qpc) const;
    HRESULT setSampleRate(float rate);
    HRESULT sampleRate(float* rate) const;
    bool rateAdjust() const { return (flags_ & AUDCLNT_STREAMFLAGS_RATEADJUST) != 0; }

    bool render() const { return render_; }
    bool loopback() const { return (flags_ & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0; }
    const ClientFormat& format() const { return fmt_; }
    DWORD flags() const { return flags_; }
    Bus* bus() const { return bus_ ? bus_->bus.get() : nullptr; }
    std::shared_ptr<BusHandle> busHandle() const { return bus_; }
    int session() const { return session_; }
    std::uint64_t underrunFrames() const;
    float volume() const;
    void setVolume(float v);

private:
    HRESULT captureAvailable(UINT32* frames, bool claimDiscontinuity);

    mutable std::mutex mutex_;
    std::shared_ptr<BusHandle> bus_;
    Endpoint ep_;
    ClientFormat fmt_;
    DWORD flags_ = 0;
    bool render_ = true;
    bool running_ = false;
    UINT32 bufferFrames_ = 0;
    int slot_ = -1;
    int session_ = -1;
    std::uint64_t slotGen_ = 0;
    std::vector<std::uint8_t> staging_;
    std::vector<float> floats_;
    bool outstanding_ = false;
    UINT32 outstandingFrames_ = 0;
    // capture
    std::uint64_t readTick_ = 0;
    bool started_ = false;
    bool discontinuity_ = false;
    std::uint64_t positionBase_ = 0;
    std::uint64_t consumedFrames_ = 0;
    std::function<void()> eventFn_;
    int tickToken_ = 0;
    double nominalRate_ = 0;
    double currentRate_ = 0;
    float volume_ = 1.0f;
};

}  // namespace sv::audio::engine
