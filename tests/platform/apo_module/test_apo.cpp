// A small audio processing object for the host's tests: it halves the signal
// and counts what the audio engine does with it.
#include <atomic>
#include <cstring>

#include "platform/apo_interfaces.h"
#include "platform/inproc.h"
#include "platform/registry.h"

namespace {

// Identity of this object class: Initialize and DllGetClassObject accept only this value,
// GetRegistrationProperties reports it, and keyPath builds the registry key from it.
constexpr CLSID kClsid = sv::guidLiteral("6E0B2C1A-8F3D-4B7E-9A21-5C4D3E2F1A0B");

// Counters updated from whichever threads call the object and its factory, and read by
// svTestApoStats from the test's thread, so each field is atomic.
struct Stats {
    std::atomic<int> created{0}, initialized{0}, locked{0}, unlocked{0}, destroyed{0};
    std::atomic<long long> calls{0}, frames{0};
    std::atomic<int> channels{0};
    // Last frame rate seen by LockForProcess; svTestApoStats truncates it to an integer, so
    // 48000.0 reads as 48000.
    std::atomic<float> rate{0};
};
Stats g_stats;

class TestApo final
    : public sv::ComObject<IAudioProcessingObject, IAudioProcessingObjectRT, IAudioProcessingObjectConfiguration> {
public:
    TestApo() { ++g_stats.created; }
    ~TestApo() override { ++g_stats.destroyed; }
    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* t) override {
        if (!t) return E_POINTER;
        *t = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** out) override {
        if (!out) return E_POINTER;
        // The caller owns the block and frees it with CoTaskMemFree, as COM does for memory it
        // hands out.
        auto* p = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(sizeof(APO_REG_PROPERTIES)));
        if (!p) return E_OUTOFMEMORY;
        // Zeroing first leaves every property not set below at zero.
        std::memset(static_cast<void*>(p), 0, sizeof *p);
        p->clsid = kClsid;
        p->Flags = APO_FLAG_INPLACE;
        p->u32MinInputConnections = p->u32MaxInputConnections = 1;
        p->u32MinOutputConnections = p->u32MaxOutputConnections = 1;
        p->u32MaxInstances = 1;
        *out = p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 size, BYTE* data) override {
        if (!data || size < sizeof(APOInitBaseStruct)) return E_INVALIDARG;
        APOInitBaseStruct init;
        // Copies the header out of the byte buffer instead of casting it, so the buffer needs no
        // particular alignment.
        std::memcpy(&init, data, sizeof init);
        if (init.clsid != kClsid) return APOERR_INVALID_APO_CLSID;
        ++g_stats.initialized;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType* req,
                                                     IAudioMediaType** out) override {
        if (!req || !out) return E_POINTER;
        // Any IEEE float layout is accepted, whatever its channel count or rate; the first
        // argument is ignored.
        UNCOMPRESSEDAUDIOFORMAT f{};
        if (FAILED(req->GetUncompressedAudioFormat(&f)) || f.guidFormatType != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            *out = nullptr;
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        // The accepted type is the requested one itself, handed back with its own reference for
        // the caller to release.
        req->AddRef();
        *out = req;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* o, IAudioMediaType* req,
                                                      IAudioMediaType** out) override {
        return IsInputFormatSupported(o, req, out);
    }
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* n) override {
        if (!n) return E_POINTER;
        *n = static_cast<UINT32>(channels_);
        return S_OK;
    }
    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32 nIn, APO_CONNECTION_PROPERTY** in, UINT32 nOut,
                                      APO_CONNECTION_PROPERTY** out) override {
        // Only one input and one output are handled; any other call leaves the output buffer and
        // its flags untouched.
        if (nIn != 1 || nOut != 1 || !in || !out) return;
        UINT32 frames = in[0]->u32ValidFrameCount;
        auto* src = reinterpret_cast<float*>(in[0]->pBuffer);
        auto* dst = reinterpret_cast<float*>(out[0]->pBuffer);
        // Samples are interleaved, so a 480-frame stereo period is 960 floats, and each is halved:
        // 0.4 becomes 0.2.
        for (UINT32 i = 0; i < frames * static_cast<UINT32>(channels_); ++i) dst[i] = src[i] * 0.5f;
        out[0]->u32ValidFrameCount = frames;
        out[0]->u32BufferFlags = BUFFER_VALID;
        g_stats.calls.fetch_add(1, std::memory_order_relaxed);
        g_stats.frames.fetch_add(frames, std::memory_order_relaxed);
    }
    // In place with no rate change: n input frames give n output frames, and n output frames need
    // n input frames.
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 n) override { return n; }
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 n) override { return n; }
    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 nIn, APO_CONNECTION_DESCRIPTOR** in, UINT32,
                                             APO_CONNECTION_DESCRIPTOR**) override {
        if (nIn == 0 || !in) return E_INVALIDARG;
        UNCOMPRESSEDAUDIOFORMAT f{};
        // Only the first input's format is read; if it cannot be read, the current channel count
        // stays and no lock is counted.
        if (FAILED(in[0]->pFormat->GetUncompressedAudioFormat(&f))) return S_OK;
        // This count also sets how many floats APOProcess handles per frame.
        channels_ = static_cast<int>(f.dwSamplesPerFrame);
        g_stats.channels = channels_;
        g_stats.rate = f.fFramesPerSecond;
        ++g_stats.locked;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override {
        ++g_stats.unlocked;
        return S_OK;
    }

private:
    int channels_ = 2;
};

// One static instance serves every request, so AddRef and Release count nothing, and
// QueryInterface hands out this without a reference.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return static_cast<HRESULT>(0x80040110u);  // CLASS_E_NOAGGREGATION
        auto obj = sv::makeCom<TestApo>();
        if (!obj) return E_OUTOFMEMORY;
        // riid picks which interface of the new object is returned.
        return obj->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

std::u16string keyPath() { return u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(kClsid) + u"\\InprocServer32"; }

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != kClsid) return static_cast<HRESULT>(0x80040111u);  // CLASS_E_CLASSNOTAVAILABLE
    return g_factory.QueryInterface(riid, ppv);
}

// S_FALSE keeps the module loaded, so g_stats lives on for svTestApoStats.
STDAPI DllCanUnloadNow() { return S_FALSE; }

STDAPI DllRegisterServer() {
    // The path of the loaded module is found through the address of one of its own functions.
    std::u16string self = sv::com::modulePathOf(reinterpret_cast<const void*>(&DllGetClassObject));
    LSTATUS st = sv::reg::writeString(HKEY_LOCAL_MACHINE, keyPath(), u"", self);
    // ThreadingModel is written only when the path was written; HRESULT_FROM_WIN32 turns
    // ERROR_SUCCESS into S_OK.
    if (st == ERROR_SUCCESS) st = sv::reg::writeString(HKEY_LOCAL_MACHINE, keyPath(), u"ThreadingModel", u"Both");
    return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

STDAPI DllUnregisterServer() {
    // Deletes the whole CLSID key, InprocServer32 included; the result is ignored and S_OK
    // returned.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(kClsid)).c_str());
    return S_OK;
}

// For the tests: what the engine did with objects of this module.
extern "C" __attribute__((visibility("default"))) void svTestApoStats(long long* out) {
    // out must hold nine values, in the order of the test's ApoStats struct.
    out[0] = g_stats.created;
    out[1] = g_stats.initialized;
    out[2] = g_stats.locked;
    out[3] = g_stats.calls;
    out[4] = g_stats.frames;
    out[5] = g_stats.unlocked;
    out[6] = g_stats.destroyed;
    out[7] = g_stats.channels;
    out[8] = static_cast<long long>(g_stats.rate.load());
}
