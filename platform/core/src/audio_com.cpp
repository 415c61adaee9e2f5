// The COM surface of the audio system: enumerator, devices, property stores,
// audio clients and their services, endpoint volume, sessions and the policy
// configuration.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "audio_internal.h"
#include "audio_stream.h"
#include "platform/audio_policy.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

#if __has_include("platform/kernel.h")
#include "platform/kernel.h"
// Defined only when the kernel header is present. AudioClient's event-handle code compiles only
// under this macro; without it, SetEventHandle answers E_NOTIMPL.
#define SV_AUDIO_HAVE_KERNEL 1
#endif

using sv::ComObject;
using sv::ComPtr;
namespace eng = sv::audio::engine;

// ---------------------------------------------------------------- PROPVARIANT
void PropVariantInit(PROPVARIANT* pv) noexcept {
    // A null pointer is ignored. Zeroing leaves vt as VT_EMPTY, because VT_EMPTY is zero.
    if (pv) std::memset(pv, 0, sizeof *pv);
}

// Frees the task-memory buffer owned by the four pointer types below, then zeroes the whole
// variant. Because vt ends as VT_EMPTY, a second clear of the same variant frees nothing. A null
// pointer counts as success.
HRESULT PropVariantClear(PROPVARIANT* pv) noexcept {
    if (!pv) return S_OK;
    switch (pv->vt) {
    case VT_LPWSTR: CoTaskMemFree(pv->pwszVal); break;
    case VT_LPSTR: CoTaskMemFree(pv->pszVal); break;
    case VT_CLSID: CoTaskMemFree(pv->puuid); break;
    case VT_BLOB: CoTaskMemFree(pv->blob.pBlobData); break;
    default: break;
    }
    std::memset(pv, 0, sizeof *pv);
    return S_OK;
}

namespace {

// Copies s into a CoTaskMemAlloc block one char16_t longer than s and writes the terminating zero
// into the extra slot. An empty view gives a one-element buffer holding only the terminator.
// Returns nullptr when allocation fails; the caller owns the block and frees it with
// CoTaskMemFree.
LPWSTR taskString(std::u16string_view s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p[s.size()] = 0;
    return p;
}

// Used by the getters that hand a string to a COM caller. If allocation fails, *out is left null
// and E_OUTOFMEMORY is returned.
HRESULT copyString(std::u16string_view s, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = taskString(s);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// The copy is built in tmp and written to dest only at the end, so any failure leaves dest
// untouched. For strings, CLSIDs and blobs, tmp gets its own task-memory buffer, so clearing dest
// later does not free the data src points to.
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) noexcept {
    if (!dest || !src) return E_POINTER;
    PROPVARIANT tmp = *src;
    switch (src->vt) {
    case VT_LPWSTR:
        // A null source string becomes an allocated empty string rather than a null pointer.
        tmp.pwszVal = taskString(src->pwszVal ? std::u16string_view(src->pwszVal) : std::u16string_view());
        if (!tmp.pwszVal) return E_OUTOFMEMORY;
        break;
    case VT_CLSID:
        tmp.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!tmp.puuid) return E_OUTOFMEMORY;
        *tmp.puuid = src->puuid ? *src->puuid : GUID_NULL;
        break;
    case VT_BLOB:
        tmp.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(src->blob.cbSize));
        if (!tmp.blob.pBlobData) return E_OUTOFMEMORY;
        if (src->blob.cbSize) std::memcpy(tmp.blob.pBlobData, src->blob.pBlobData, src->blob.cbSize);
        break;
    default: break;
    }
    *dest = tmp;
    return S_OK;
}

// ---------------------------------------------------------------- AVRT
namespace {
// Guards g_avTasks and g_avNext, which registration, revert and counting may reach from different
// threads.
std::mutex g_avMutex;
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
std::map<std::uintptr_t, std::u16string>& g_avTasks = *new std::map<std::uintptr_t, std::u16string>;
// Each registration adds 8 to this counter before using it as the handle. The first handle is
// therefore this value plus 8, and handles never repeat within the process.
std::uintptr_t g_avNext = 0x1000;
}  // namespace

// Registers under one of the task names below, compared without regard to ASCII case, and records
// the name under a new handle. Unknown names and null arguments return nullptr and register
// nothing. *TaskIndex is written only when it is zero on entry; it then gets the number of
// registrations now held, e.g. 3 when this is the third live registration.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept {
    if (!TaskName || !TaskIndex) return nullptr;
    std::u16string task = TaskName;
    static const char16_t* kKnown[] = {u"Audio", u"Capture", u"Distribution", u"Games", u"Playback",
                                       u"Pro Audio", u"Window Manager"};
    bool known = false;
    // The loop does not stop at a match; known ends true if any listed name matches.
    for (auto* k : kKnown) known = known || sv::equalsIgnoreAsciiCase(task, k);
    if (!known) return nullptr;
    std::lock_guard lock(g_avMutex);
    std::uintptr_t h = g_avNext += 8;
    g_avTasks[h] = task;
    if (*TaskIndex == 0) *TaskIndex = static_cast<DWORD>(g_avTasks.size());
    return reinterpret_cast<HANDLE>(h);
}

// Returns TRUE only for a handle that is still registered. A second revert of the same handle, or
// a null handle, returns FALSE.
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept {
    std::lock_guard lock(g_avMutex);
    return g_avTasks.erase(reinterpret_cast<std::uintptr_t>(AvrtHandle)) ? TRUE : FALSE;
}

namespace sv::audio {
// Counts live registrations whose task name equals task, ignoring ASCII case. For example, threads
// registered as "audio" and "Audio" give 2 for u"AUDIO".
int mmcssRegistrations(std::u16string_view task) {
    std::lock_guard lock(g_avMutex);
    int n = 0;
    for (auto& [h, t] : g_avTasks) n += sv::equalsIgnoreAsciiCase(t, task) ? 1 : 0;
    return n;
}
}  // namespace sv::audio

namespace sv::audio {
namespace {

// ---------------------------------------------------------------- formats
WAVEFORMATEX* allocFormat(const MixFormat& f) {
    // Builds a task-memory format for f: WAVEFORMATEXTENSIBLE when f is extensible, otherwise a
    // plain WAVEFORMATEX. Format is the first member of the extensible struct, so the returned
    // pointer is always the start of the block and one CoTaskMemFree frees either kind. Returns
    // nullptr on allocation failure.
    if (f.extensible) {
        auto* w = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!w) return nullptr;
        *w = sv::wave::extensible(f.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM, f.rate,
                                  f.channels, f.bits, f.validBits, f.channelMask);
        return &w->Format;
    }
    auto* w = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    if (!w) return nullptr;
    *w = sv::wave::simple(f.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM, f.rate, f.channels, f.bits);
    return w;
}

// Accepts only PCM or IEEE float whose subformat can be read, with nonzero channels and rate. The
// block alignment must equal channels times whole bytes per sample; e.g. 2 channels of 16 bits
// need nBlockAlign 4. When the final subtype check fails, out is already partly filled, so callers
// must ignore it whenever false is returned.
bool clientFormat(const WAVEFORMATEX* w, eng::ClientFormat& out) {
    auto sub = sv::wave::subFormatOf(w);
    if (!sub) return false;
    if (w->nChannels == 0 || w->nSamplesPerSec == 0) return false;
    if (w->nBlockAlign != w->nChannels * (w->wBitsPerSample / 8)) return false;
    out.rate = w->nSamplesPerSec;
    out.channels = w->nChannels;
    out.bits = w->wBitsPerSample;
    out.isFloat = *sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (!out.isFloat && *sub != KSDATAFORMAT_SUBTYPE_PCM) return false;
    return true;
}

// Looks the endpoint up by GUID in the current shared device state and returns a copy. The result
// therefore stays valid after the state it was read from goes away. Returns nullopt when the GUID
// is absent.
std::optional<Endpoint> currentEndpoint(const std::string& guid) {
    auto s = sv::audio::detail::sharedState();
    const Endpoint* e = s->find(guid);
    if (!e) return std::nullopt;
    return *e;
}

// Maps a linear volume to decibels, floored at -65.25 dB. For example, 0.5 gives 20 * log10(0.5),
// about -6.02 dB. The 0.000545 cutoff is where 20 * log10 reaches about -65.27 dB, so values at or
// below it, zero included, go straight to the floor without calling log10.
float scalarToDb(float s) { return s <= 0.000545f ? -65.25f : std::max(-65.25f, 20.0f * std::log10(s)); }
// Inverse of scalarToDb. For example, -6 dB gives 10^(-0.3), about 0.501. The floor and anything
// below it give 0, and the clamp keeps positive decibel values from exceeding full scale.
float dbToScalar(float db) { return db <= -65.25f ? 0.0f : std::clamp(std::pow(10.0f, db / 20.0f), 0.0f, 1.0f); }

// ---------------------------------------------------------------- property store
class PropertyStore final : public ComObject<IPropertyStore> {
public:
    // A read-only view of one endpoint copy. The key list built here is what GetCount and GetAt
    // enumerate. Optional keys appear only when the endpoint has a value for them, in this fixed
    // order. The endpoint GUID and device format are always the last two keys.
    PropertyStore(Endpoint e, bool writable) : e_(std::move(e)), writable_(writable) {
        if (!e_.friendlyName.empty()) keys_.push_back(PKEY_Device_FriendlyName);
        if (!e_.description.empty()) keys_.push_back(PKEY_Device_DeviceDesc);
        if (!e_.interfaceName.empty()) keys_.push_back(PKEY_DeviceInterface_FriendlyName);
        if (!e_.enumeratorName.empty()) keys_.push_back(DEVPKEY_Device_EnumeratorName);
        if (e_.formFactor) keys_.push_back(PKEY_AudioEndpoint_FormFactor);
        if (e_.containerId) keys_.push_back(PKEY_Device_ContainerId);
        keys_.push_back(PKEY_AudioEndpoint_GUID);
        keys_.push_back(PKEY_AudioEngine_DeviceFormat);
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* c) override {
        if (!c) return E_POINTER;
        *c = static_cast<DWORD>(keys_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD i, PROPERTYKEY* k) override {
        if (!k) return E_POINTER;
        if (i >= keys_.size()) return E_INVALIDARG;
        *k = keys_[i];
        return S_OK;
    }
    // pv is reset first, so an unknown key, or a field with no value, succeeds as VT_EMPTY. A
    // failure HRESULT from the "audio.property" fault point is returned before any key is
    // examined.
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (!pv) return E_POINTER;
        PropVariantInit(pv);
        if (HRESULT hr = sv::faults::takeHr("audio.property"); FAILED(hr)) return hr;
        // An empty string leaves pv as VT_EMPTY rather than an empty VT_LPWSTR. vt is set only
        // once the buffer exists, so a failed allocation leaves pv empty.
        auto str = [&](const std::u16string& s) {
            if (s.empty()) return S_OK;
            pv->pwszVal = taskString(s);
            if (!pv->pwszVal) return E_OUTOFMEMORY;
            pv->vt = VT_LPWSTR;
            return S_OK;
        };
        if (key == PKEY_Device_FriendlyName) return str(e_.friendlyName);
        if (key == PKEY_Device_DeviceDesc) return str(e_.description);
        if (key == PKEY_DeviceInterface_FriendlyName) return str(e_.interfaceName);
        if (key == DEVPKEY_Device_EnumeratorName) return str(e_.enumeratorName);
        // The GUID is kept as UTF-8 and returned lowercased as UTF-16.
        if (key == PKEY_AudioEndpoint_GUID) return str(sv::asciiLower(sv::fromUtf8(e_.guid)));
        if (key == PKEY_AudioEndpoint_FormFactor) {
            if (!e_.formFactor) return S_OK;
            pv->vt = VT_UI4;
            pv->ulVal = *e_.formFactor;
            return S_OK;
        }
        if (key == PKEY_Device_ContainerId) {
            if (!e_.containerId) return S_OK;
            pv->puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (!pv->puuid) return E_OUTOFMEMORY;
            *pv->puuid = *e_.containerId;
            pv->vt = VT_CLSID;
            return S_OK;
        }
        // The blob takes ownership of the allocFormat block, so PropVariantClear frees it. cbSize
        // is the format's full size, so an extensible format reports the larger extensible size.
        if (key == PKEY_AudioEngine_DeviceFormat) {
            WAVEFORMATEX* w = allocFormat(e_.format);
            if (!w) return E_OUTOFMEMORY;
            pv->vt = VT_BLOB;
            pv->blob.cbSize = static_cast<ULONG>(sv::wave::formatSize(w));
            pv->blob.pBlobData = reinterpret_cast<BYTE*>(w);
            return S_OK;
        }
        return S_OK;
    }
    // No value is ever stored. Both branches refuse, and the error code depends on how the store
    // was opened.
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
        return writable_ ? E_ACCESSDENIED : STG_E_ACCESSDENIED;
    }
    // Commit has nothing to write, so a writable store reports success and a read-only one
    // refuses.
    HRESULT STDMETHODCALLTYPE Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

private:
    Endpoint e_;
    bool writable_;
    std::vector<PROPERTYKEY> keys_;
};

// ---------------------------------------------------------------- sessions
class SessionControl;
ComPtr<IAudioSessionControl> makeSessionControl(std::shared_ptr<eng::BusHandle> bus, int slot, bool ownRef);

// Wraps one session slot on a bus and serves the session's control, volume and peak meter from one
// object. The bus handle is shared, so the bus lives at least as long as the wrapper. Getters read
// the slot's atomic fields directly, so they see changes made through any other wrapper of the
// same slot.
class SessionControl final
    : public ComObject<IAudioSessionControl2, ISimpleAudioVolume, IAudioMeterInformation> {
public:
    // With ownRef, the wrapper holds a reference on the session for its lifetime and releases it
    // in the destructor. Wrappers made for enumeration or notifications pass false and hold none.
    SessionControl(std::shared_ptr<eng::BusHandle> bus, int slot, bool ownRef)
        : bus_(std::move(bus)), slot_(slot), ownRef_(ownRef) {
        if (ownRef_) eng::sessionAddRef(*bus_->bus, slot_);
    }
    // The sinks are moved out under the lock; each listener is then removed and its sink released
    // with mutex_ no longer held. Each listener is removed before its sink is released, so the
    // callback, which captured the raw sink pointer, is gone before that reference is dropped.
    ~SessionControl() override {
        std::vector<std::pair<IAudioSessionEvents*, int>> sinks;
        {
            std::lock_guard lock(mutex_);
            sinks.swap(sinks_);
        }
        for (auto& [s, token] : sinks) {
            bus_->bus->removeSessionListener(token);
            s->Release();
        }
        if (ownRef_) eng::sessionRelease(*bus_->bus, slot_);
    }
    // A reference into the bus header's session array, usable while bus_ holds the bus.
    eng::SessionSlot& slot() const { return bus_->bus->hdr()->sessions[slot_]; }
    // Reports AUDCLNT_E_DEVICE_INVALIDATED once the bus is marked invalid; otherwise S_OK.
    HRESULT alive() const {
        if (bus_->bus->invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
        return S_OK;
    }

    // IAudioSessionControl
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* st) override {
        if (!st) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        std::uint32_t s = slot().state.load();
        *st = static_cast<AudioSessionState>(std::min<std::uint32_t>(s, 2));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* out) override {
        // Reads the text from the slot's fixed-size field without calling alive().
        return copyString(eng::sessionText(slot().displayName, std::size(slot().displayName)), out);
    }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR v, LPCGUID) override {
        if (!v) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        // The event-context GUID argument is not used. The text is written through the engine,
        // which is also given the bus and slot index.
        eng::sessionSetText(*bus_->bus, slot_, slot().displayName, std::size(slot().displayName), v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* out) override {
        return copyString(eng::sessionText(slot().iconPath, std::size(slot().iconPath)), out);
    }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR v, LPCGUID) override {
        if (!v) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        eng::sessionSetText(*bus_->bus, slot_, slot().iconPath, std::size(slot().iconPath), v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* g) override {
        if (!g) return E_POINTER;
        *g = slot().grouping;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID g, LPCGUID) override {
        if (!g) return E_POINTER;
        // Written straight into the slot, with no liveness check and no event raised here.
        slot().grouping = *g;
        return S_OK;
    }
    // Registering a sink already in sinks_ succeeds without adding a second listener, so each sink
    // gets each event once. The sink is AddRef'd here and released on unregister or destruction.
    // The listener captures the raw bus pointer, slot index and sink, and drops events for other
    // slots on the same bus.
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        if (!sink) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        for (auto& [s, t] : sinks_)
            if (s == sink) return S_OK;
        sink->AddRef();
        eng::Bus* bus = bus_->bus.get();
        int slotIndex = slot_;
        int token = bus->addSessionListener([bus, slotIndex, sink](const eng::Bus::SessionEvent& ev) {
            if (ev.slot != slotIndex) return;
            eng::SessionSlot& s = bus->hdr()->sessions[slotIndex];
            switch (ev.kind) {
            // Volume events deliver the slot's volume, mute and event context, read together by
            // sessionVolume.
            case eng::Bus::SessionEvent::Kind::Volume: {
                eng::SessionVolume v = eng::sessionVolume(s);
                sink->OnSimpleVolumeChanged(v.volume, v.mute ? TRUE : FALSE, &v.context);
                break;
            }
            case eng::Bus::SessionEvent::Kind::State:
                sink->OnStateChanged(static_cast<AudioSessionState>(std::min<std::uint32_t>(s.state.load(), 2)));
                break;
            case eng::Bus::SessionEvent::Kind::Disconnected:
                sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
                break;
            // The display-name event always carries GUID_NULL as its context.
            case eng::Bus::SessionEvent::Kind::Name: {
                std::u16string n = eng::sessionText(s.displayName, std::size(s.displayName));
                sink->OnDisplayNameChanged(n.c_str(), &GUID_NULL);
                break;
            }
            default: break;
            }
        });
        sinks_.emplace_back(sink, token);
        return S_OK;
    }
    // Returns E_NOTFOUND for a sink that was never registered or was already removed. The entry is
    // erased under the lock; the listener removal and Release happen after the lock is released.
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        if (!sink) return E_POINTER;
        int token = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& p) { return p.first == sink; });
            if (it == sinks_.end()) return E_NOTFOUND;
            token = it->second;
            sinks_.erase(it);
        }
        bus_->bus->removeSessionListener(token);
        sink->Release();
        return S_OK;
    }
    // IAudioSessionControl2
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* out) override {
        return copyString(eng::sessionText(slot().identifier, std::size(slot().identifier)), out);
    }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* out) override {
        return copyString(eng::sessionText(slot().instance, std::size(slot().instance)), out);
    }
    // The slot's process id is written to *pid even when the system-sounds code is returned, so
    // callers get a value either way.
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
        if (!pid) return E_POINTER;
        *pid = slot().pid.load();
        // Windows answers this for the system sounds session with the code below.
        if (slot().systemSounds.load()) return static_cast<HRESULT>(0x889000Du);  // AUDCLNT_S_NO_SINGLE_PROCESS
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override { return slot().systemSounds.load() ? S_OK : S_FALSE; }
    // The ducking preference is accepted and not stored.
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return S_OK; }
    // ISimpleAudioVolume
    HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID ctx) override {
        // Written in negated form so that NaN, which fails both comparisons, is rejected too.
        if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        if (HRESULT hr = sv::faults::takeHr("audio.sessionvolume"); FAILED(hr)) return hr;
        // Passes the slot's current mute so only the volume changes. SetMute below does the
        // reverse, passing the current volume.
        eng::sessionSetVolume(*bus_->bus, slot_, level, slot().mute.load() != 0, ctx);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
        if (!level) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        *level = slot().volume.load();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID ctx) override {
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        eng::sessionSetVolume(*bus_->bus, slot_, slot().volume.load(), mute != FALSE, ctx);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
        if (!mute) return E_POINTER;
        *mute = slot().mute.load() ? TRUE : FALSE;
        return S_OK;
    }
    // IAudioMeterInformation: the session's peak before its volume.
    HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
        if (!peak) return E_POINTER;
        if (HRESULT hr = alive(); FAILED(hr)) return hr;
        *peak = slot().peak.load();
        return S_OK;
    }
    // One metering channel per bus channel, read from the bus header.
    HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* n) override {
        if (!n) return E_POINTER;
        *n = bus_->bus->hdr()->channels;
        return S_OK;
    }
    // count must equal the bus channel count. Every entry receives the same value, the slot's
    // single peak.
    HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* values) override {
        if (!values) return E_POINTER;
        if (count != bus_->bus->hdr()->channels) return E_INVALIDARG;
        for (UINT32 i = 0; i < count; ++i) values[i] = slot().peak.load();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
        if (!mask) return E_POINTER;
        *mask = 0;
        return S_OK;
    }

private:
    std::shared_ptr<eng::BusHandle> bus_;
    int slot_;
    bool ownRef_;
    std::mutex mutex_;
    std::vector<std::pair<IAudioSessionEvents*, int>> sinks_;
};

// The object is cast through IAudioSessionControl2 to its IAudioSessionControl base, so the
// returned pointer is the control interface of the new SessionControl.
ComPtr<IAudioSessionControl> makeSessionControl(std::shared_ptr<eng::BusHandle> bus, int slot, bool ownRef) {
    auto p = sv::makeCom<SessionControl>(std::move(bus), slot, ownRef);
    return ComPtr<IAudioSessionControl>(static_cast<IAudioSessionControl*>(static_cast<IAudioSessionControl2*>(p.Get())));
}

// items is filled by SessionManager::GetSessionEnumerator before the enumerator is handed out. It
// is a fixed list and does not track sessions created or ended afterwards.
class SessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
public:
    std::vector<ComPtr<IAudioSessionControl>> items;
    HRESULT STDMETHODCALLTYPE GetCount(int* n) override {
        if (!n) return E_POINTER;
        *n = static_cast<int>(items.size());
        return S_OK;
    }
    // Any index outside 0..count-1, negatives included, gives E_INVALIDARG and leaves *out null.
    // CopyTo hands back an added reference.
    HRESULT STDMETHODCALLTYPE GetSession(int i, IAudioSessionControl** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (i < 0 || i >= static_cast<int>(items.size())) return E_INVALIDARG;
        return items[static_cast<std::size_t>(i)].CopyTo(out);
    }
};

// Session manager for one bus. Each registered notification sink is paired with its bus listener
// token in notes_; the destructor removes every remaining listener and releases its sink.
class SessionManager final : public ComObject<IAudioSessionManager2> {
public:
    explicit SessionManager(std::shared_ptr<eng::BusHandle> bus) : bus_(std::move(bus)) {}
    ~SessionManager() override {
        for (auto& [n, token] : notes_) {
            bus_->bus->removeSessionListener(token);
            n->Release();
        }
    }
    // Finds or creates the calling identity's session for the given grouping GUID, or for
    // GUID_NULL when none is given. A negative slot means none could be had and is reported as out
    // of memory. The returned control holds a session reference.
    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID guid, DWORD, IAudioSessionControl** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (bus_->bus->invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
        int slot = eng::findOrCreateSession(*bus_->bus, eng::currentIdentity(), guid ? *guid : GUID_NULL, false);
        if (slot < 0) return E_OUTOFMEMORY;
        return makeSessionControl(bus_, slot, true).CopyTo(out);
    }
    // Goes through GetAudioSessionControl, so the volume interface is obtained by QueryInterface
    // on that same SessionControl.
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID guid, DWORD, ISimpleAudioVolume** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<IAudioSessionControl> c;
        if (HRESULT hr = GetAudioSessionControl(guid, 0, c.GetAddressOf()); FAILED(hr)) return hr;
        return c->QueryInterface(IID_ISimpleAudioVolume, reinterpret_cast<void**>(out));
    }
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (bus_->bus->invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (HRESULT hr = sv::faults::takeHr("audio.sessions"); FAILED(hr)) return hr;
        auto e = sv::makeCom<SessionEnumerator>();
        if (!e) return E_OUTOFMEMORY;
        // Lists only the slots marked used at this moment. The wrappers made here hold no session
        // reference.
        for (int i = 0; i < eng::kMaxSessions; ++i)
            if (bus_->bus->hdr()->sessions[i].used.load(std::memory_order_acquire))
                e->items.push_back(makeSessionControl(bus_, i, false));
        *out = e.Detach();
        return S_OK;
    }
    // Unlike session-event registration, there is no duplicate check. Registering one sink twice
    // adds two listeners and two references, which take two unregisters to undo. Only Created
    // events reach the sink, each with a new non-owning control for the new slot. The callback
    // keeps its own copy of the bus handle.
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* n) override {
        if (!n) return E_POINTER;
        n->AddRef();
        auto bus = bus_;
        int token = bus_->bus->addSessionListener([bus, n](const eng::Bus::SessionEvent& ev) {
            if (ev.kind != eng::Bus::SessionEvent::Kind::Created) return;
            ComPtr<IAudioSessionControl> c = makeSessionControl(bus, ev.slot, false);
            n->OnSessionCreated(c.Get());
        });
        std::lock_guard lock(mutex_);
        notes_.emplace_back(n, token);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* n) override {
        if (!n) return E_POINTER;
        int token = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(notes_.begin(), notes_.end(), [&](auto& p) { return p.first == n; });
            if (it == notes_.end()) return E_NOTFOUND;
            token = it->second;
            notes_.erase(it);
        }
        bus_->bus->removeSessionListener(token);
        n->Release();
        return S_OK;
    }
    // Duck notifications are accepted but never delivered.
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification* n) override {
        return n ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* n) override {
        return n ? S_OK : E_POINTER;
    }

private:
    std::shared_ptr<eng::BusHandle> bus_;
    std::mutex mutex_;
    std::vector<std::pair<IAudioSessionNotification*, int>> notes_;
};

// ---------------------------------------------------------------- endpoint volume
class EndpointVolume final : public ComObject<IAudioEndpointVolume, IAudioMeterInformation> {
public:
    // Volume and metering for one endpoint. e_ is a copy taken at activation and supplies the id,
    // GUID and channel count. Live values such as volume and mute are re-read through check() on
    // each call.
    explicit EndpointVolume(Endpoint e) : e_(std::move(e)) {}
    // Listeners are removed and callbacks released while mutex_ is held.
    ~EndpointVolume() override {
        std::lock_guard lock(mutex_);
        for (auto& [cb, token] : callbacks_) {
            removeListener(token);
            cb->Release();
        }
    }
    // Re-reads the endpoint by GUID. A removed or inactive endpoint gives
    // AUDCLNT_E_DEVICE_INVALIDATED. When out is given, it receives the current copy, from which
    // callers read volume and mute.
    HRESULT check(Endpoint* out = nullptr) const {
        auto cur = currentEndpoint(e_.guid);
        if (!cur || cur->state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (out) *out = *cur;
        return S_OK;
    }
    // Each registration adds a device-change listener filtered to volume changes of this
    // endpoint's id. The notification always reports one channel carrying the master volume, with
    // GUID_NULL as context. There is no duplicate check.
    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
        if (!cb) return E_POINTER;
        cb->AddRef();
        std::u16string id = e_.id();
        int token = addListener([cb, id](const DeviceChange& c) {
            if (c.kind != DeviceChange::Kind::VolumeChanged || c.id != id) return;
            AUDIO_VOLUME_NOTIFICATION_DATA d{};
            d.guidEventContext = GUID_NULL;
            d.bMuted = c.mute ? TRUE : FALSE;
            d.fMasterVolume = c.volume;
            d.nChannels = 1;
            d.afChannelVolumes[0] = c.volume;
            cb->OnNotify(&d);
        });
        std::lock_guard lock(mutex_);
        callbacks_.emplace_back(cb, token);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override {
        if (!cb) return E_POINTER;
        int token = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](auto& p) { return p.first == cb; });
            if (it == callbacks_.end()) return E_NOTFOUND;
            token = it->second;
            callbacks_.erase(it);
        }
        removeListener(token);
        cb->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* n) override {
        if (!n) return E_POINTER;
        *n = e_.format.channels;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float db, LPCGUID ctx) override {
        // The accepted decibel range matches GetVolumeRange. An in-range value such as -6 dB
        // becomes about 0.501 and is applied as a scalar set.
        if (db < -65.25f || db > 0.0f) return E_INVALIDARG;
        return SetMasterVolumeLevelScalar(dbToScalar(db), ctx);
    }
    // Checks run in this order: argument, endpoint liveness, then the fault point. A bad level
    // therefore fails with E_INVALIDARG even on a removed device. The context GUID is not passed
    // on.
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float v, LPCGUID) override {
        if (!(v >= 0.0f && v <= 1.0f)) return E_INVALIDARG;
        if (HRESULT hr = check(); FAILED(hr)) return hr;
        if (HRESULT hr = sv::faults::takeHr("audio.endpointvolume"); FAILED(hr)) return hr;
        setVolume(e_.id(), v);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float* db) override {
        if (!db) return E_POINTER;
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        *db = scalarToDb(cur.volume);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* v) override {
        if (!v) return E_POINTER;
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        *v = cur.volume;
        return S_OK;
    }
    // Per-channel calls only check the index against the activation-time channel count and then
    // act on the master volume, the single volume kept per endpoint.
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT ch, float db, LPCGUID ctx) override {
        if (ch >= e_.format.channels) return E_INVALIDARG;
        return SetMasterVolumeLevel(db, ctx);
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT ch, float v, LPCGUID ctx) override {
        if (ch >= e_.format.channels) return E_INVALIDARG;
        return SetMasterVolumeLevelScalar(v, ctx);
    }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT ch, float* db) override {
        if (ch >= e_.format.channels) return E_INVALIDARG;
        return GetMasterVolumeLevel(db);
    }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT ch, float* v) override {
        if (ch >= e_.format.channels) return E_INVALIDARG;
        return GetMasterVolumeLevelScalar(v);
    }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID) override {
        if (HRESULT hr = check(); FAILED(hr)) return hr;
        setMute(e_.id(), mute != FALSE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
        if (!mute) return E_POINTER;
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        *mute = cur.mute ? TRUE : FALSE;
        return S_OK;
    }
    // Reports 51 steps spread evenly over 0..1. The current step is the volume times 50, rounded
    // to nearest, so 0.5 gives 25 and 1.0 gives 50.
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* count) override {
        if (!step || !count) return E_POINTER;
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        *count = 51;
        *step = static_cast<UINT>(std::lround(cur.volume * 50.0f));
        return S_OK;
    }
    // One step is 0.02, matching the 50 intervals of GetVolumeStepInfo, and the result is capped
    // at 1, so 0.99 goes to 1.0. It goes through SetMasterVolumeLevelScalar, so validation and the
    // fault point apply.
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID ctx) override {
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        return SetMasterVolumeLevelScalar(std::min(1.0f, cur.volume + 0.02f), ctx);
    }
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID ctx) override {
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        return SetMasterVolumeLevelScalar(std::max(0.0f, cur.volume - 0.02f), ctx);
    }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override {
        if (!mask) return E_POINTER;
        *mask = 0;
        return S_OK;
    }
    // Reports -65.25 dB to 0 dB, the same floor scalarToDb uses, in increments of 0.03125 dB.
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float* mn, float* mx, float* inc) override {
        if (!mn || !mx || !inc) return E_POINTER;
        *mn = -65.25f;
        *mx = 0.0f;
        *inc = 0.03125f;
        return S_OK;
    }
    // IAudioMeterInformation of the endpoint: the loudest session after its
    // volume, scaled by the master volume.
    HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
        if (!peak) return E_POINTER;
        Endpoint cur;
        if (HRESULT hr = check(&cur); FAILED(hr)) return hr;
        *peak = 0;
        auto bus = eng::openBus(e_.guid);
        if (!bus) return S_OK;
        float p = 0;
        for (auto& s : bus->bus->hdr()->sessions)
            if (s.used.load() && !s.mute.load()) p = std::max(p, s.peak.load() * s.volume.load());
        *peak = cur.mute ? 0.0f : std::min(1.0f, p * cur.volume);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* n) override { return GetChannelCount(n); }
    // Every channel gets the endpoint's single peak. When GetPeakValue fails, the array is still
    // filled, with zeros, and its error is returned.
    HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* values) override {
        if (!values) return E_POINTER;
        if (count != e_.format.channels) return E_INVALIDARG;
        float p = 0;
        HRESULT hr = GetPeakValue(&p);
        for (UINT32 i = 0; i < count; ++i) values[i] = p;
        return hr;
    }

private:
    Endpoint e_;
    std::mutex mutex_;
    std::vector<std::pair<IAudioEndpointVolumeCallback*, int>> callbacks_;
};

// ---------------------------------------------------------------- audio client
class AudioClient;

// The render, capture and clock wrappers share the AudioClient's stream through shared_ptr, so
// each service keeps the stream alive after the client is released.
class RenderClient final : public ComObject<IAudioRenderClient> {
public:
    explicit RenderClient(std::shared_ptr<eng::Stream> s) : s_(std::move(s)) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 n, BYTE** data) override { return s_->getBuffer(n, data); }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n, DWORD flags) override { return s_->releaseBuffer(n, flags); }

private:
    std::shared_ptr<eng::Stream> s_;
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    explicit CaptureClient(std::shared_ptr<eng::Stream> s) : s_(std::move(s)) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* n, DWORD* flags, UINT64* pos, UINT64* qpc) override {
        // The "audio.capture" fault point is consulted before every GetBuffer.
        if (HRESULT hr = sv::faults::takeHr("audio.capture"); FAILED(hr)) return hr;
        return s_->getCaptureBuffer(data, n, flags, pos, qpc);
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n) override { return s_->releaseCaptureBuffer(n); }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* n) override { return s_->nextPacketSize(n); }

private:
    std::shared_ptr<eng::Stream> s_;
};

// One object serves both IAudioClock and IAudioClockAdjustment over the same stream.
class StreamClock final : public ComObject<IAudioClock, IAudioClockAdjustment> {
public:
    explicit StreamClock(std::shared_ptr<eng::Stream> s) : s_(std::move(s)) {}
    HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* f) override { return s_->frequency(f); }
    HRESULT STDMETHODCALLTYPE GetPosition(UINT64* pos, UINT64* qpc) override { return s_->position(pos, qpc); }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* c) override {
        if (!c) return E_POINTER;
        *c = AUDIOCLOCK_CHARACTERISTIC_FIXED_FREQ;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSampleRate(float rate) override { return s_->setSampleRate(rate); }

private:
    std::shared_ptr<eng::Stream> s_;
};

// Client for one endpoint. Its stream is created at construction but stays uninitialized until
// Initialize succeeds. Most calls forward to the stream, and GetService, GetStreamLatency and
// SetEventHandle first check the stream's state().
class AudioClient final : public ComObject<IAudioClient> {
public:
    explicit AudioClient(Endpoint e) : e_(std::move(e)), stream_(std::make_shared<eng::Stream>()) {}
    ~AudioClient() override {
#ifdef SV_AUDIO_HAVE_KERNEL
        if (event_) CloseHandle(event_);
#endif
    }

    // Checks run in this order: null format, second initialization, exclusive mode (never
    // allowed), any other mode, nonzero periodicity or negative buffer, unsupported format, then
    // device liveness. e_ is refreshed to the current endpoint before the stream is set up. The
    // stream and GetStreamLatency therefore use the device's present format and period, not those
    // at activation.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* fmt, LPCGUID session) override {
        if (!fmt) return E_POINTER;
        if (stream_->initialized()) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if (mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
        if (periodicity != 0 || buffer < 0) return E_INVALIDARG;
        eng::ClientFormat cf;
        if (!clientFormat(fmt, cf)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        auto cur = currentEndpoint(e_.guid);
        if (!cur || cur->state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        e_ = *cur;
        return stream_->initialize(e_, flags, buffer, cf, session);
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* n) override { return stream_->bufferSize(n); }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* l) override {
        if (!l) return E_POINTER;
        if (HRESULT hr = stream_->state(); FAILED(hr)) return hr;
        *l = e_.periodHns;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* n) override { return stream_->padding(n); }
    // S_OK only for an exact match of rate, channel count, sample type and bit depth against e_'s
    // mix format; valid bits and channel mask are not compared. Otherwise the mix format is
    // offered through closest with S_FALSE, e.g. a 44100 Hz request against a 48000 Hz mix. Shared
    // mode requires a closest pointer; exclusive mode is always unsupported.
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* fmt,
                                                WAVEFORMATEX** closest) override {
        if (!fmt) return E_POINTER;
        if (closest) *closest = nullptr;
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (mode == AUDCLNT_SHAREMODE_SHARED && !closest) return E_POINTER;
        eng::ClientFormat cf;
        const MixFormat& m = e_.format;
        if (clientFormat(fmt, cf) && cf.rate == m.rate && cf.channels == m.channels && cf.isFloat == m.isFloat &&
            cf.bits == m.bits)
            return S_OK;
        if (closest) *closest = allocFormat(m);
        // Unsupported is also returned when the closest format cannot be allocated.
        return closest && *closest ? S_FALSE : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // The format is read fresh from the current endpoint rather than from e_. The caller frees it
    // with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (HRESULT hr = sv::faults::takeHr("audio.mixformat"); FAILED(hr)) return hr;
        auto cur = currentEndpoint(e_.guid);
        if (!cur || cur->state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        *out = allocFormat(cur->format);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Either pointer may be null, but not both. The minimum is 30000 (3 ms in 100 ns units), or
    // the default period when that is shorter. A 100000 period gives 30000; a 20000 period gives
    // 20000.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* def, REFERENCE_TIME* min) override {
        if (!def && !min) return E_POINTER;
        if (HRESULT hr = sv::faults::takeHr("audio.deviceperiod"); FAILED(hr)) return hr;
        auto cur = currentEndpoint(e_.guid);
        if (!cur || cur->state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (def) *def = cur->periodHns;
        if (min) *min = std::min<REFERENCE_TIME>(30000, cur->periodHns);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override { return stream_->start(); }
    HRESULT STDMETHODCALLTYPE Stop() override { return stream_->stop(); }
    HRESULT STDMETHODCALLTYPE Reset() override { return stream_->reset(); }
    // Allowed only for streams initialized with the event-callback flag. The stream's callback
    // signals the duplicated handle. A previous duplicate is closed only after the new callback is
    // in place, so if setEventCallback fails the old event stays in use. The destructor closes the
    // last duplicate.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE h) override {
        if (!h) return E_INVALIDARG;
        if (HRESULT hr = stream_->state(); FAILED(hr)) return hr;
        if (!(stream_->flags() & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
#ifdef SV_AUDIO_HAVE_KERNEL
        // Keep a handle of our own: the client may close its copy.
        HANDLE mine = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return E_HANDLE;
        HRESULT hr = stream_->setEventCallback([mine] { SetEvent(mine); });
        if (FAILED(hr)) {
            CloseHandle(mine);
            return hr;
        }
        if (event_) CloseHandle(event_);
        event_ = mine;
        return S_OK;
#else
        return E_NOTIMPL;
#endif
    }
    // Refused until the stream's state succeeds. Each call builds a new wrapper around the shared
    // stream. Render and capture clients are refused on the wrong kind of stream, and clock
    // adjustment is offered only when the stream's rateAdjust() is true. Session interfaces yield
    // an owning control of the stream's own slot on its bus.
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (HRESULT hr = stream_->state(); FAILED(hr)) return hr;
        if (riid == IID_IAudioRenderClient) {
            if (!stream_->render()) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            return sv::makeCom<RenderClient>(stream_)->QueryInterface(riid, ppv);
        }
        if (riid == IID_IAudioCaptureClient) {
            if (stream_->render()) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            return sv::makeCom<CaptureClient>(stream_)->QueryInterface(riid, ppv);
        }
        if (riid == IID_IAudioClock) return sv::makeCom<StreamClock>(stream_)->QueryInterface(riid, ppv);
        if (riid == IID_IAudioClockAdjustment) {
            if (!stream_->rateAdjust()) return E_NOINTERFACE;
            return sv::makeCom<StreamClock>(stream_)->QueryInterface(riid, ppv);
        }
        if (riid == IID_IAudioSessionControl || riid == IID_IAudioSessionControl2 || riid == IID_ISimpleAudioVolume) {
            auto c = makeSessionControl(stream_->busHandle(), stream_->session(), true);
            return c->QueryInterface(riid, ppv);
        }
        return E_NOINTERFACE;
    }

private:
    Endpoint e_;
    std::shared_ptr<eng::Stream> stream_;
#ifdef SV_AUDIO_HAVE_KERNEL
    HANDLE event_ = nullptr;
#endif
};

// ---------------------------------------------------------------- device
class Device final : public ComObject<IMMDevice> {
public:
    // Wraps the endpoint copy taken when the device was looked up. GetId answers from this copy,
    // while Activate, OpenPropertyStore and GetState look the endpoint up again by GUID.
    explicit Device(Endpoint e) : e_(std::move(e)) {}
    // A missing endpoint, or one whose flow no longer matches, reads as not found; one that is
    // present but inactive reads as invalidated. The activationFails flag makes activation fail
    // after the fault point. Each activation builds a new object from the current endpoint copy.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto cur = currentEndpoint(e_.guid);
        if (!cur || cur->flow != e_.flow) return E_NOTFOUND;
        if (cur->state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (HRESULT hr = sv::faults::takeHr("audio.activate"); FAILED(hr)) return hr;
        if (cur->activationFails) return AUDCLNT_E_ENDPOINT_CREATE_FAILED;
        if (iid == IID_IAudioClient) return sv::makeCom<AudioClient>(*cur)->QueryInterface(iid, out);
        if (iid == IID_IAudioEndpointVolume || iid == IID_IAudioMeterInformation)
            return sv::makeCom<EndpointVolume>(*cur)->QueryInterface(iid, out);
        if (iid == IID_IAudioSessionManager || iid == IID_IAudioSessionManager2) {
            auto bus = engine::openBus(cur->guid);
            if (!bus) return AUDCLNT_E_DEVICE_INVALIDATED;
            return sv::makeCom<SessionManager>(bus)->QueryInterface(iid, out);
        }
        return E_NOINTERFACE;
    }
    // The access mode is validated before the fault point and the lookup. Only read access gets a
    // store; write modes pass validation but end in E_ACCESSDENIED.
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (access != STGM_READ && access != STGM_WRITE && access != STGM_READWRITE) return E_INVALIDARG;
        if (HRESULT hr = sv::faults::takeHr("audio.propertystore"); FAILED(hr)) return hr;
        auto cur = currentEndpoint(e_.guid);
        if (!cur) return E_NOTFOUND;
        if (access != STGM_READ) return E_ACCESSDENIED;  // writing needs administrator rights
        return sv::makeCom<PropertyStore>(*cur, false)->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(out));
    }
    // When the fault point fails, *out is cleared if it was given. Otherwise the id string is
    // returned in task memory for the caller to free.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        if (HRESULT hr = sv::faults::takeHr("audio.getid"); FAILED(hr)) {
            if (out) *out = nullptr;
            return hr;
        }
        return copyString(e_.id(), out);
    }
    // An endpoint no longer in the device state is reported as not present, with S_OK.
    HRESULT STDMETHODCALLTYPE GetState(DWORD* st) override {
        if (!st) return E_POINTER;
        auto cur = currentEndpoint(e_.guid);
        *st = cur ? cur->state : kStateNotPresent;
        return S_OK;
    }

private:
    Endpoint e_;
};

// Holds endpoint copies taken at enumeration. Each Item call makes a new Device, so two calls for
// the same index give distinct objects.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
public:
    std::vector<Endpoint> items;
    HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
        if (!n) return E_POINTER;
        *n = static_cast<UINT>(items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (i >= items.size()) return E_INVALIDARG;
        if (HRESULT hr = sv::faults::takeHr("audio.item"); FAILED(hr)) return hr;
        return sv::makeCom<Device>(items[i])->QueryInterface(IID_IMMDevice, reinterpret_cast<void**>(out));
    }
};

// Device enumerator. Each registered notification client is stored with its listener token. On
// destruction, the list is moved out under the lock, and each listener is removed and its client
// released afterwards.
class Enumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    ~Enumerator() override {
        std::vector<std::pair<IMMNotificationClient*, int>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(clients_);
        }
        for (auto& [c, token] : all) {
            removeListener(token);
            c->Release();
        }
    }
    // flow must be render, capture or all, and mask a nonzero combination of DEVICE_STATEMASK_ALL
    // bits. An endpoint is kept when its state shares a bit with mask, so DEVICE_STATE_ACTIVE |
    // DEVICE_STATE_DISABLED lists both active and disabled endpoints. All copies come from a
    // single snapshot.
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
        if (mask == 0 || (mask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
        if (HRESULT hr = sv::faults::takeHr("audio.enumerate"); FAILED(hr)) return hr;
        auto c = sv::makeCom<DeviceCollection>();
        if (!c) return E_OUTOFMEMORY;
        for (const auto& e : snapshot().endpoints)
            if ((flow == eAll || static_cast<int>(e.flow) == flow) && (e.state & mask)) c->items.push_back(e);
        *out = c.Detach();
        return S_OK;
    }
    // Defaults are indexed by flow, then role, in one snapshot, and eAll is refused. A default
    // GUID that no longer resolves, or points at an inactive endpoint, gives E_NOTFOUND.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        if (HRESULT hr = sv::faults::takeHr("audio.default"); FAILED(hr)) return hr;
        DeviceState s = snapshot();
        const Endpoint* e = s.find(s.defaults[flow][role]);
        if (!e || e->state != kStateActive) return E_NOTFOUND;
        return sv::makeCom<Device>(*e)->QueryInterface(IID_IMMDevice, reinterpret_cast<void**>(out));
    }
    // Looks the device up by its full endpoint id. The device is returned whatever its state.
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        if (!out || !id) return E_POINTER;
        *out = nullptr;
        if (HRESULT hr = sv::faults::takeHr("audio.getdevice"); FAILED(hr)) return hr;
        DeviceState s = snapshot();
        const Endpoint* e = s.findById(id);
        if (!e) return E_NOTFOUND;
        return sv::makeCom<Device>(*e)->QueryInterface(IID_IMMDevice, reinterpret_cast<void**>(out));
    }
    // The fault point runs before the client is AddRef'd, so a failure keeps no reference. Volume
    // changes are skipped here; the endpoint-volume callbacks receive them. On a default change,
    // an empty id is passed as a null pointer.
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        if (HRESULT hr = sv::faults::takeHr("audio.register"); FAILED(hr)) return hr;
        client->AddRef();
        int token = addListener([client](const DeviceChange& c) {
            switch (c.kind) {
            case DeviceChange::Kind::Added: client->OnDeviceAdded(c.id.c_str()); break;
            case DeviceChange::Kind::Removed: client->OnDeviceRemoved(c.id.c_str()); break;
            case DeviceChange::Kind::StateChanged: client->OnDeviceStateChanged(c.id.c_str(), c.state); break;
            case DeviceChange::Kind::DefaultChanged:
                client->OnDefaultDeviceChanged(static_cast<EDataFlow>(c.flow), static_cast<ERole>(c.role),
                                               c.id.empty() ? nullptr : c.id.c_str());
                break;
            case DeviceChange::Kind::PropertyChanged: client->OnPropertyValueChanged(c.id.c_str(), c.key); break;
            case DeviceChange::Kind::VolumeChanged: break;
            }
        });
        std::lock_guard lock(mutex_);
        clients_.emplace_back(client, token);
        return S_OK;
    }
    // Returns E_NOTFOUND for a client that is not registered. The entry is erased under the lock;
    // the listener removal and Release follow outside it.
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client) return E_POINTER;
        int token = 0;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](auto& p) { return p.first == client; });
            if (it == clients_.end()) return E_NOTFOUND;
            token = it->second;
            clients_.erase(it);
        }
        removeListener(token);
        client->Release();
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<IMMNotificationClient*, int>> clients_;
};

// ---------------------------------------------------------------- policy config
class PolicyConfig final : public ComObject<IPolicyConfig> {
public:
    // Looks the endpoint up by id in one snapshot and returns a task-memory copy of its mix
    // format. GetDeviceFormat reports this same format.
    HRESULT STDMETHODCALLTYPE GetMixFormat(LPCWSTR id, WAVEFORMATEX** out) override {
        if (!id || !out) return E_POINTER;
        DeviceState s = snapshot();
        const Endpoint* e = s.findById(id);
        if (!e) return E_NOTFOUND;
        *out = allocFormat(e->format);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR id, BOOL, WAVEFORMATEX** out) override {
        return GetMixFormat(id, out);
    }
    HRESULT STDMETHODCALLTYPE ResetDeviceFormat(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override { return E_NOTIMPL; }
    // Null output pointers are skipped. The minimum uses the same 30000 rule as GetDevicePeriod.
    HRESULT STDMETHODCALLTYPE GetProcessingPeriod(LPCWSTR id, BOOL, LONGLONG* def, LONGLONG* min) override {
        if (!id) return E_POINTER;
        DeviceState s = snapshot();
        const Endpoint* e = s.findById(id);
        if (!e) return E_NOTFOUND;
        if (def) *def = e->periodHns;
        if (min) *min = std::min<LONGLONG>(30000, e->periodHns);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProcessingPeriod(LPCWSTR, LONGLONG*) override { return E_NOTIMPL; }
    // Every device reports shared mode.
    HRESULT STDMETHODCALLTYPE GetShareMode(LPCWSTR, DeviceShareMode* m) override {
        if (!m) return E_POINTER;
        *m = DeviceShared;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetShareMode(LPCWSTR, DeviceShareMode*) override { return E_NOTIMPL; }
    // Builds a temporary read-only store for the endpoint and reuses its GetValue, so the fault
    // point and key handling match IPropertyStore.
    HRESULT STDMETHODCALLTYPE GetPropertyValue(LPCWSTR id, const PROPERTYKEY& key, PROPVARIANT* v) override {
        if (!id || !v) return E_POINTER;
        DeviceState s = snapshot();
        const Endpoint* e = s.findById(id);
        if (!e) return E_NOTFOUND;
        return sv::makeCom<PropertyStore>(*e, false)->GetValue(key, v);
    }
    HRESULT STDMETHODCALLTYPE SetPropertyValue(LPCWSTR, const PROPERTYKEY&, PROPVARIANT*) override {
        return E_ACCESSDENIED;
    }
    // The role is validated and the id parsed before the state is touched. A malformed id gives
    // E_INVALIDARG; an unknown one gives E_NOTFOUND from inside modify.
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) override {
        if (!id) return E_POINTER;
        if (role < eConsole || role > eCommunications) return E_INVALIDARG;
        if (HRESULT hr = sv::faults::takeHr("audio.setdefault"); FAILED(hr)) return hr;
        auto parsed = parseEndpointId(id);
        if (!parsed) return E_INVALIDARG;
        HRESULT result = S_OK;
        // Every branch that writes to s returns true, and every branch that leaves s alone returns
        // false. Failing branches set result. A pending injected failure is consumed and returned
        // before the id is even looked up.
        modify([&](DeviceState& s) {
            if (s.policy.failNext > 0) {
                --s.policy.failNext;
                result = s.policy.failCode;
                return true;
            }
            const Endpoint* e = s.findById(id);
            if (!e) {
                result = E_NOTFOUND;
                return false;
            }
            if (e->state != kStateActive) {
                result = E_INVALIDARG;
                return false;
            }
            // Each pending no-switch count makes one call succeed without changing the default.
            if (s.policy.noSwitchNext > 0) {
                --s.policy.noSwitchNext;
                return true;
            }
            int f = static_cast<int>(e->flow);
            // With a delay, the switch is queued with its due time, e.g. a 250 ms delay gives now
            // plus 250 ms. The call then returns success before the default changes.
            if (s.policy.switchDelayMs > 0) {
                PendingSwitch p;
                p.flow = e->flow;
                p.role = role;
                p.guid = e->guid;
                p.dueEpochMs = detail::epochMsNow() + s.policy.switchDelayMs;
                s.pending.push_back(p);
                return true;
            }
            // Naming the current default again changes nothing and still succeeds.
            if (s.defaults[f][role] == e->guid) return false;
            s.defaults[f][role] = e->guid;
            return true;
        });
        // Delayed switches are carried out by a watcher; make sure one runs.
        detail::ensureDeviceWatcher();
        return result;
    }
    HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR, BOOL) override { return E_NOTIMPL; }
};

}  // namespace

// Each factory makes a new object per creation request and hands it out through QueryInterface, so
// an unsupported interface fails there.
void registerAudioClasses() {
    sv::com::registerHostClass(CLSID_MMDeviceEnumerator, [](REFIID riid, void** ppv) -> HRESULT {
        auto e = sv::makeCom<Enumerator>();
        if (!e) return E_OUTOFMEMORY;
        return e->QueryInterface(riid, ppv);
    });
    sv::com::registerHostClass(CLSID_PolicyConfig, [](REFIID riid, void** ppv) -> HRESULT {
        auto p = sv::makeCom<PolicyConfig>();
        if (!p) return E_OUTOFMEMORY;
        return p->QueryInterface(riid, ppv);
    });
}

namespace {
// The host's audio classes exist from the moment the library is loaded, as
// the audio service's do on Windows.
[[maybe_unused]] const bool g_registered = (registerAudioClasses(), true);
}  // namespace

}  // namespace sv::audio
