#pragma once
// The audio processing object: one COM class that the system's audio engine
// loads into an output device's processing graph. It runs the loudness chain on
// every buffer, takes its settings from the block the desktop program shares,
// and publishes its meters there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/dsp_engine.h"
#include "engine/shared_memory.h"
#include "platform/apo_interfaces.h"
#include "platform/kernel.h"

// {5B1C7E30-8D24-4A6F-9E13-C2F04B7A6D58}
inline constexpr CLSID CLSID_SonvariAPO = sv::guidLiteral("{5B1C7E30-8D24-4A6F-9E13-C2F04B7A6D58}");

// Objects and server locks alive in this module (DllCanUnloadNow).
std::atomic<long>& sonvariApoModuleLocks();

class SonvariAPO final : public IAudioProcessingObject,
                         public IAudioProcessingObjectRT,
                         public IAudioProcessingObjectConfiguration {
public:
    SonvariAPO();

    // IUnknown (shared by the three interfaces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* time) override;
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** props) override;
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 size, BYTE* data) override;
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                     IAudioMediaType** supported) override;
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                      IAudioMediaType** supported) override;
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* count) override;

    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                                      APO_CONNECTION_PROPERTY** outputs) override;
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 outputFrames) override;
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 inputFrames) override;

    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                                             UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs) override;
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override;

    // One line in "SonvariAPO.log".
    static void apoLog(const std::string& message);
    static const char* modeName(std::int32_t settingsMode);

    // For tests: the chain of the current lock (null before LockForProcess).
    Sonvari::DspEngine* engineForTest() const { return engine.get(); }
    std::int32_t settingsGenerationForTest() const { return settingsGeneration.load(); }

private:
    ~SonvariAPO();
    static DWORD pollThreadProc(void* object);
    void pollIpc();
    bool openGlobalIpc(bool create);
    bool openLocalIpc();
    bool connectIpc();
    bool readSettingsBlock(SharedMemory::SettingsBlock* out);
    bool takeSettings(const SharedMemory::SettingsBlock& block);
    void closeIpc();
    // A wait that ends early when the object is being destroyed; false then.
    bool pause(DWORD milliseconds);
    void ensureChannelBuffers(std::uint32_t frames);
    void publish(bool bypass);
    void applySettingsIfChanged();
    static HRESULT checkFormat(IAudioMediaType* requested, IAudioMediaType** supported);

    std::atomic<long> refCount{1};
    std::unique_ptr<Sonvari::DspEngine> engine;
    std::int32_t channelCount = 2;
    std::vector<std::vector<float>> channelBuffers;
    std::vector<float*> channelPointers;
    std::uint32_t bufferFrames = 0;  // frames every planar buffer holds
    std::string modelDirectory;

    // The settings as the polling thread last took them. Written by that thread,
    // read by the real-time thread after it saw a new generation.
    std::atomic<bool> enabled{true};
    std::atomic<float> targetLufs{-23.0f};
    std::atomic<float> maxBoostDb{12.0f};
    std::atomic<float> limiterAttackSec{0.005f};
    std::atomic<float> limiterReleaseSec{0.1f};
    std::atomic<std::int32_t> mode{0};
    std::atomic<std::int32_t> settingsGeneration{0};
    std::int32_t appliedGeneration = 0;
    std::int32_t lastSequence = 0;
    std::int32_t lastRefusedSequence = 0;
    bool refusedOnce = false;

    // The shared block. The real-time thread publishes through meterView and
    // meterEvent; before the polling thread unmaps, it clears them and waits
    // until the real-time thread is outside its publish.
    std::unique_ptr<SharedMemory> ipc;
    std::atomic<SharedMemory::Layout*> meterView{nullptr};
    std::atomic<HANDLE> meterEvent{nullptr};
    std::atomic<int> rtInView{0};

    HANDLE pollThread = nullptr;
    HANDLE stopEvent = nullptr;
    std::atomic<bool> stopPolling{false};
    std::uint32_t publishFrames = 0;
};
