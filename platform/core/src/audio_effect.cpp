// Drives an effect module the way the Windows audio engine drives an audio
// processing object: create it through its registered in-process server,
// Initialize, negotiate the format, LockForProcess, APOProcess on the clock
// thread for every period, UnlockForProcess and Release.
#include "audio_effect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/apo_interfaces.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

namespace sv::audio::engine {
namespace {

// Holds the module's interfaces and the float buffers it is locked onto. process does nothing
// until setup has succeeded. teardown can run more than once because each step clears the flag or
// pointer it tests.
class ApoHost final : public EffectHost {
public:
    ~ApoHost() override { teardown(); }

    // The steps must run in order: Initialize before the format queries, then LockForProcess with
    // the negotiated type and buffers. Any failure goes through fail, which tears down whatever
    // was built, so a false return leaves nothing locked or held.
    bool setup(const Endpoint& ep, std::uint32_t maxFrames, std::string& why) {
        auto clsid = sv::guidFromString(ep.effectClsid);
        if (!clsid) {
            why = "not a class id";
            return false;
        }
        // SUCCEEDED also covers S_FALSE, which means COM was already initialised on this thread
        // and still needs a matching CoUninitialize. A failed call leaves comInit_ false, so
        // teardown skips the uninitialise.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        comInit_ = SUCCEEDED(hr);
        hr = CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                              reinterpret_cast<void**>(apo_.GetAddressOf()));
        if (FAILED(hr)) return fail(why, "CoCreateInstance", hr);
        APO_REG_PROPERTIES* props = nullptr;
        // These flags only decide in-place mode. If they cannot be read, the module gets a
        // separate output buffer.
        if (SUCCEEDED(apo_->GetRegistrationProperties(&props)) && props) {
            inPlace_ = (props->Flags & APO_FLAG_INPLACE) != 0;
            CoTaskMemFree(props);
        }
        if (FAILED(hr = apo_.As(&rt_))) return fail(why, "QueryInterface(IAudioProcessingObjectRT)", hr);
        if (FAILED(hr = apo_.As(&config_))) return fail(why, "QueryInterface(IAudioProcessingObjectConfiguration)", hr);
        APOInitBaseStruct init{};
        init.cbSize = sizeof init;
        init.clsid = *clsid;
        if (FAILED(hr = apo_->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init))))
            return fail(why, "Initialize", hr);
        channels_ = ep.format.channels;
        WAVEFORMATEXTENSIBLE fmt = sv::wave::extensibleFloat(ep.format.rate, ep.format.channels, ep.format.channelMask);
        if (FAILED(hr = CreateAudioMediaType(&fmt.Format, sizeof fmt, type_.GetAddressOf())))
            return fail(why, "CreateAudioMediaType", hr);
        sv::ComPtr<IAudioMediaType> supported;
        hr = apo_->IsInputFormatSupported(nullptr, type_.Get(), supported.GetAddressOf());
        // S_FALSE means the module would take a different format. It is turned into a failure code
        // so the logged reason shows an error rather than a success value.
        if (hr != S_OK) return fail(why, "IsInputFormatSupported", hr == S_FALSE ? APOERR_FORMAT_NOT_SUPPORTED : hr);
        supported.Reset();
        // The same type is offered as both input and output, so the module must keep the format
        // and channel count. This is what lets process copy the output straight back into the
        // caller's frames.
        hr = apo_->IsOutputFormatSupported(type_.Get(), type_.Get(), supported.GetAddressOf());
        if (hr != S_OK) return fail(why, "IsOutputFormatSupported", hr == S_FALSE ? APOERR_FORMAT_NOT_SUPPORTED : hr);
        // Each buffer holds maxFrames interleaved frames, for example 480 frames at 2 channels is
        // 960 floats. The descriptors and properties keep these addresses, so the vectors must not
        // be resized while locked.
        in_.assign(static_cast<std::size_t>(maxFrames) * channels_, 0.0f);
        out_.assign(in_.size(), 0.0f);
        APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, reinterpret_cast<UINT_PTR>(in_.data()),
                                         maxFrames, type_.Get(), kSignature};
        APO_CONNECTION_DESCRIPTOR outDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                          reinterpret_cast<UINT_PTR>(inPlace_ ? in_.data() : out_.data()), maxFrames,
                                          type_.Get(), kSignature};
        APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc};
        APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDesc};
        if (FAILED(hr = config_->LockForProcess(1, ins, 1, outs))) return fail(why, "LockForProcess", hr);
        locked_ = true;
        inProp_ = {reinterpret_cast<UINT_PTR>(in_.data()), 0, BUFFER_VALID, kSignature};
        outProp_ = {reinterpret_cast<UINT_PTR>(inPlace_ ? in_.data() : out_.data()), 0, BUFFER_INVALID, kSignature};
        return true;
    }

    // Each period the output starts marked invalid. A silent result zeroes the period. A valid
    // result overwrites only its valid frames, for example 400 of 480 replaces 800 floats and the
    // last 80 frames keep the input. Any other flag leaves the input as it came.
    void process(float* frames, std::uint32_t count) override {
        if (!locked_) return;
        const std::size_t n = static_cast<std::size_t>(count) * channels_;
        std::memcpy(in_.data(), frames, n * sizeof(float));
        inProp_.u32ValidFrameCount = count;
        inProp_.u32BufferFlags = BUFFER_VALID;
        outProp_.u32ValidFrameCount = 0;
        outProp_.u32BufferFlags = BUFFER_INVALID;
        APO_CONNECTION_PROPERTY* ins[1] = {&inProp_};
        APO_CONNECTION_PROPERTY* outs[1] = {&outProp_};
        rt_->APOProcess(1, ins, 1, outs);
        const float* result = inPlace_ ? in_.data() : out_.data();
        if (outProp_.u32BufferFlags == BUFFER_SILENT) {
            std::memset(frames, 0, n * sizeof(float));
        } else if (outProp_.u32BufferFlags == BUFFER_VALID) {
            std::uint32_t valid = std::min(outProp_.u32ValidFrameCount, count);
            std::memcpy(frames, result, static_cast<std::size_t>(valid) * channels_ * sizeof(float));
        }
    }

    void teardown() override {
        // UnlockForProcess runs only after a successful lock. The interfaces are released before
        // COM is uninitialised.
        if (locked_ && config_) config_->UnlockForProcess();
        locked_ = false;
        rt_.Reset();
        config_.Reset();
        type_.Reset();
        apo_.Reset();
        if (comInit_) CoUninitialize();
        comInit_ = false;
    }

private:
    static constexpr UINT32 kSignature = 0x4F504141;  // "AAPO"
    // Formats the code as eight hex digits, which fits the 16-byte buffer with its terminator. It
    // then tears down, so a setup step can return this false directly.
    bool fail(std::string& why, const char* step, HRESULT hr) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
        why = std::string(step) + " failed with 0x" + buf;
        teardown();
        return false;
    }
    sv::ComPtr<IAudioProcessingObject> apo_;
    sv::ComPtr<IAudioProcessingObjectRT> rt_;
    sv::ComPtr<IAudioProcessingObjectConfiguration> config_;
    sv::ComPtr<IAudioMediaType> type_;
    std::vector<float> in_, out_;
    APO_CONNECTION_PROPERTY inProp_{}, outProp_{};
    std::uint32_t channels_ = 2;
    bool inPlace_ = false;
    bool locked_ = false;
    bool comInit_ = false;
};

}  // namespace

// A failed setup is logged with the endpoint and the reason and returns nullptr. The discarded
// host's destructor then runs teardown again, which finds nothing left to release.
std::unique_ptr<EffectHost> EffectHost::create(const Endpoint& ep, std::uint32_t maxFrames) {
    auto host = std::make_unique<ApoHost>();
    std::string why;
    if (!host->setup(ep, maxFrames, why)) {
        sv::host::log("audio: effect " + ep.effectClsid + " on " + sv::toUtf8(ep.id()) + " not used: " + why);
        return nullptr;
    }
    return host;
}

}  // namespace sv::audio::engine
