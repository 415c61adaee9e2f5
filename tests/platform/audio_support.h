/*
 * Drives real audio endpoints from tests. The free functions get the device enumerator, a device
 * by id and its audio client. Player opens a shared-mode render stream in the mix format, writes
 * one buffer ahead, starts the stream and tops it up every 2 ms from its own thread with samples
 * asked of a generator. Recorder opens a shared-mode capture or loopback stream and drains waiting
 * packets every 3 ms into lists guarded by one mutex. Each class starts its thread only when
 * Initialize succeeds, and its destructor sets the stop flag and joins the thread.
 */
#pragma once
// Small helpers for the audio system's tests: COM set-up, a polling player
// that keeps a render stream full of a generated signal, and a loopback or
// capture recorder.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_policy.h"
#include "platform/wstring.h"

namespace svtest::audio {

// Joins the calling thread to the multithreaded apartment for the scope's lifetime, so streams
// made inside it can use COM.
struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// Returns whatever CoCreateInstance left in the pointer, so callers test it before use.
inline sv::ComPtr<IMMDeviceEnumerator> enumerator() {
    sv::ComPtr<IMMDeviceEnumerator> e;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                     reinterpret_cast<void**>(e.GetAddressOf()));
    return e;
}

inline sv::ComPtr<IMMDevice> device(const std::u16string& id) {
    sv::ComPtr<IMMDevice> d;
    // The id goes straight to GetDevice as a wide string; an empty enumerator leaves the returned
    // device empty.
    if (auto e = enumerator()) e->GetDevice(id.c_str(), d.GetAddressOf());
    return d;
}

inline sv::ComPtr<IAudioClient> client(IMMDevice* d) {
    sv::ComPtr<IAudioClient> c;
    // A null device gives back an empty client.
    if (d) d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(c.GetAddressOf()));
    return c;
}

// Plays a generated float signal into a render stream, refilling it from a
// thread every couple of milliseconds (no events needed).
class Player {
public:
    // gen(frameIndex, channel) -> sample
    Player(IMMDevice* dev, std::function<float(std::uint64_t, int)> gen, const GUID* session = nullptr,
           DWORD flags = 0)
        : gen_(std::move(gen)) {
        ac_ = client(dev);
        WAVEFORMATEX* mix = nullptr;
        ac_->GetMixFormat(&mix);
        channels_ = mix->nChannels;
        // 1000000 is in 100-nanosecond units, so the buffer asks for 100 ms; flags and session
        // pass through unchanged. The mix format is freed right after, and channels_ keeps its
        // channel count.
        hr = ac_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 1000000, 0, mix, session);
        CoTaskMemFree(mix);
        if (FAILED(hr)) return;
        ac_->GetBufferSize(&buffer_);
        ac_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc_.GetAddressOf()));
        // Filling before Start means the stream begins with a full buffer rather than an empty
        // one.
        fill();
        ac_->Start();
        thread_ = std::thread([this] {
            while (!stop_) {
                fill();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Joining before Stop ensures fill() is no longer running when the stream stops; Stop is
    // skipped when Initialize failed.
    ~Player() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ac_ && SUCCEEDED(hr)) ac_->Stop();
    }
    IAudioClient* audioClient() const { return ac_.Get(); }
    sv::ComPtr<ISimpleAudioVolume> volume() {
        sv::ComPtr<ISimpleAudioVolume> v;
        ac_->GetService(IID_ISimpleAudioVolume, reinterpret_cast<void**>(v.GetAddressOf()));
        return v;
    }
    // E_FAIL until Initialize runs, so a test can tell whether the stream was set up.
    HRESULT hr = E_FAIL;
    // Written by the fill thread and read by tests, hence atomic; holds the latest failure only.
    std::atomic<HRESULT> lastError{S_OK};

private:
    void fill() {
        UINT32 pad = 0;
        HRESULT h = ac_->GetCurrentPadding(&pad);
        if (FAILED(h)) {
            lastError = h;
            return;
        }
        // Only the free part of the buffer is written: with a 4800-frame buffer and 3000 frames
        // queued, 1800 frames go in.
        UINT32 n = buffer_ - pad;
        if (n == 0) return;
        BYTE* data = nullptr;
        if (FAILED(h = rc_->GetBuffer(n, &data))) {
            lastError = h;
            return;
        }
        auto* f = reinterpret_cast<float*>(data);
        for (UINT32 i = 0; i < n; ++i)
            for (int c = 0; c < channels_; ++c) f[i * channels_ + c] = gen_(pos_ + i, c);
        // Advancing by n keeps the generator's frame index continuous across refills.
        pos_ += n;
        rc_->ReleaseBuffer(n, 0);
    }
    std::function<float(std::uint64_t, int)> gen_;
    sv::ComPtr<IAudioClient> ac_;
    sv::ComPtr<IAudioRenderClient> rc_;
    UINT32 buffer_ = 0;
    int channels_ = 2;
    std::uint64_t pos_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Collects what a capture or loopback stream delivers.
class Recorder {
public:
    struct Packet {
        UINT32 frames;
        DWORD flags;
        UINT64 position;
        UINT64 qpc;
    };
    Recorder(IMMDevice* dev, bool loopback) {
        ac_ = client(dev);
        WAVEFORMATEX* mix = nullptr;
        ac_->GetMixFormat(&mix);
        channels = mix->nChannels;
        // Loopback picks AUDCLNT_STREAMFLAGS_LOOPBACK; 2000000 asks for a 200 ms buffer.
        hr = ac_->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0, 2000000, 0, mix,
                             nullptr);
        CoTaskMemFree(mix);
        if (FAILED(hr)) return;
        ac_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc_.GetAddressOf()));
        ac_->Start();
        thread_ = std::thread([this] {
            while (!stop_) {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~Recorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Returns a copy taken under the lock, so callers may read it while the drain thread keeps
    // appending.
    std::vector<float> samples() {
        std::lock_guard lock(m_);
        return samples_;
    }
    std::vector<Packet> packets() {
        std::lock_guard lock(m_);
        return packets_;
    }
    std::size_t frames() {
        std::lock_guard lock(m_);
        // Counts whole frames: 960 samples over 2 channels give 480.
        return samples_.size() / static_cast<std::size_t>(channels);
    }
    HRESULT hr = E_FAIL;
    std::atomic<HRESULT> lastError{S_OK};
    int channels = 2;

private:
    void drain() {
        UINT32 next = 0;
        HRESULT h;
        // Empties every packet waiting at this moment, not just one, then sleeps. A failing
        // GetBuffer ends the loop and its result goes to lastError.
        while (SUCCEEDED(h = cc_->GetNextPacketSize(&next)) && next > 0) {
            BYTE* data = nullptr;
            UINT32 n = 0;
            DWORD flags = 0;
            UINT64 pos = 0, qpc = 0;
            if (FAILED(h = cc_->GetBuffer(&data, &n, &flags, &pos, &qpc))) break;
            {
                // The lock covers only the copy, and the buffer is released after it, so readers
                // never block the device buffer.
                std::lock_guard lock(m_);
                const auto* f = reinterpret_cast<const float*>(data);
                samples_.insert(samples_.end(), f, f + static_cast<std::size_t>(n) * channels);
                packets_.push_back({n, flags, pos, qpc});
            }
            cc_->ReleaseBuffer(n);
        }
        if (FAILED(h)) lastError = h;
    }
    sv::ComPtr<IAudioClient> ac_;
    sv::ComPtr<IAudioCaptureClient> cc_;
    std::mutex m_;
    std::vector<float> samples_;
    std::vector<Packet> packets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace svtest::audio
