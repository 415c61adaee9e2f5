// Endpoint notifications across processes, the policy config with its
// scripted failures, the endpoint registry's "Level:n" values and session
// events.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/registry.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
using namespace svtest::audio;

class Notes final : public sv::ComObject<IMMNotificationClient> {
public:
    struct Note {
        std::string what;
        EDataFlow flow;
        ERole role;
        std::u16string id;
        bool callerThread;
    };
    explicit Notes(std::thread::id caller) : caller_(caller) {}
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD) override { return add("state", eAll, eConsole, id); }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return add("added", eAll, eConsole, id); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return add("removed", eAll, eConsole, id); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow f, ERole r, LPCWSTR id) override {
        return add("default", f, r, id);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override {
        return add("property", eAll, eConsole, id);
    }
    std::vector<Note> notes() {
        std::lock_guard lock(m_);
        return notes_;
    }
    bool has(const std::string& what, EDataFlow f, ERole r, const std::u16string& id) {
        for (auto& n : notes())
            if (n.what == what && n.flow == f && n.role == r && n.id == id) return true;
        return false;
    }

private:
    HRESULT add(const char* what, EDataFlow f, ERole r, LPCWSTR id) {
        std::lock_guard lock(m_);
        notes_.push_back({what, f, r, id ? id : u"", std::this_thread::get_id() == caller_});
        return S_OK;
    }
    std::thread::id caller_;
    std::mutex m_;
    std::vector<Note> notes_;
};

class AudioNotify : public svtest::HostRootTest {
protected:
    ComScope com;
};

SV_CHILD(audio_policy_default) {
    ComScope com;
    sv::ComPtr<IPolicyConfig> policy;
    if (FAILED(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                                reinterpret_cast<void**>(policy.GetAddressOf()))))
        return 2;
    std::u16string id = sv::fromUtf8(args.at(0));
    return policy->SetDefaultEndpoint(id.c_str(), eMultimedia) == S_OK ? 0 : 1;
}

TEST_F(AudioNotify, ADefaultChangedInAChildProcessReachesThisProcessOnAHostThread) {
    auto cable = addCablePair();
    auto en = enumerator();
    auto notes = sv::makeCom<Notes>(std::this_thread::get_id());
    ASSERT_EQ(en->RegisterEndpointNotificationCallback(notes.Get()), S_OK);
    ASSERT_EQ(svtest::runChild("audio_policy_default", {sv::toUtf8(cable.first)}), 0);
    EXPECT_TRUE(svtest::waitFor([&] { return notes->has("default", eRender, eMultimedia, cable.first); }));
    for (auto& n : notes->notes()) EXPECT_FALSE(n.callerThread) << n.what;
    sv::ComPtr<IMMDevice> def;
    ASSERT_EQ(en->GetDefaultAudioEndpoint(eRender, eMultimedia, def.GetAddressOf()), S_OK);
    LPWSTR id = nullptr;
    ASSERT_EQ(def->GetId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), cable.first);
    CoTaskMemFree(id);
    ASSERT_EQ(en->UnregisterEndpointNotificationCallback(notes.Get()), S_OK);
    EXPECT_EQ(en->UnregisterEndpointNotificationCallback(notes.Get()), E_NOTFOUND);
    std::size_t before = notes->notes().size();
    ASSERT_TRUE(removeEndpoint(cable.first));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(notes->notes().size(), before) << "no calls after unregistering";
}

TEST_F(AudioNotify, PolicyScriptFailsThenSucceedsWithoutSwitchingThenSwitchesLate) {
    auto cable = addCablePair();
    std::string speakers = snapshot().endpoints[0].guid;
    modify([](DeviceState& s) {
        s.policy.failNext = 2;
        s.policy.failCode = static_cast<HRESULT>(0x80070005u);
        s.policy.noSwitchNext = 1;
        s.policy.switchDelayMs = 300;
        return true;
    });
    sv::ComPtr<IPolicyConfig> policy;
    ASSERT_EQ(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                               reinterpret_cast<void**>(policy.GetAddressOf())),
              S_OK);
    EXPECT_EQ(policy->SetDefaultEndpoint(cable.first.c_str(), eConsole), E_ACCESSDENIED);
    EXPECT_EQ(policy->SetDefaultEndpoint(cable.first.c_str(), eConsole), E_ACCESSDENIED);
    EXPECT_EQ(policy->SetDefaultEndpoint(cable.first.c_str(), eConsole), S_OK);
    EXPECT_EQ(snapshot().defaults[0][0], speakers) << "succeeded without switching";
    EXPECT_EQ(policy->SetDefaultEndpoint(cable.first.c_str(), eConsole), S_OK);
    EXPECT_EQ(snapshot().defaults[0][0], speakers) << "the switch comes later";
    EXPECT_TRUE(svtest::waitFor([&] { return snapshot().defaults[0][0] == "{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}"; }));
    EXPECT_EQ(policy->SetDefaultEndpoint(u"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}", eConsole),
              E_NOTFOUND);
    EXPECT_EQ(policy->SetDefaultEndpoint(u"speakers", eConsole), E_INVALIDARG);
}

TEST_F(AudioNotify, EndpointRegistryHoldsTheLevelValuesOfTheDefaults) {
    auto cable = addCablePair();
    const std::u16string render = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
    const std::u16string speakers = render + u"{b3f8fa53-0004-438e-9003-51a46e139bfc}";
    const std::u16string cableKey = render + u"{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}";
    auto level = [](const std::u16string& key, int n) {
        return sv::reg::readValue(HKEY_LOCAL_MACHINE, key, u"Level:" + sv::fromUtf8(std::to_string(n))).has_value();
    };
    EXPECT_TRUE(level(speakers, 0) && level(speakers, 1) && level(speakers, 2));
    EXPECT_FALSE(level(cableKey, 0) || level(cableKey, 1) || level(cableKey, 2));
    ASSERT_TRUE(setDefault(Flow::Render, kRoleCommunications, cable.first));
    EXPECT_FALSE(level(speakers, 2));
    EXPECT_TRUE(level(cableKey, 2));
    EXPECT_EQ(sv::reg::readDword(HKEY_LOCAL_MACHINE, cableKey, u"DeviceState"), 1u);
    ASSERT_TRUE(setEndpointState(cable.first, kStateDisabled));
    EXPECT_EQ(sv::reg::readDword(HKEY_LOCAL_MACHINE, cableKey, u"DeviceState"), 2u);
    EXPECT_TRUE(level(speakers, 2)) << "the default moved back with the value";
    ASSERT_TRUE(removeEndpoint(cable.first));
    EXPECT_FALSE(sv::reg::keyExists(HKEY_LOCAL_MACHINE, cableKey));
}

class SessionSink final : public sv::ComObject<IAudioSessionEvents> {
public:
    std::atomic<int> volumeEvents{0}, stateEvents{0}, disconnects{0};
    std::atomic<float> lastVolume{-1};
    GUID lastContext{};
    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float v, BOOL, LPCGUID ctx) override {
        lastVolume = v;
        if (ctx) lastContext = *ctx;
        ++volumeEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override {
        ++stateEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override {
        ++disconnects;
        return S_OK;
    }
};

class CreatedSink final : public sv::ComObject<IAudioSessionNotification> {
public:
    std::atomic<int> created{0};
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* c) override {
        if (c) ++created;
        return S_OK;
    }
};

SV_CHILD(audio_session_volume) {
    ComScope com;
    auto dev = device(sv::fromUtf8(args.at(0)));
    sv::ComPtr<IAudioSessionManager2> mgr;
    dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf()));
    sv::ComPtr<IAudioSessionEnumerator> en;
    if (!mgr || FAILED(mgr->GetSessionEnumerator(en.GetAddressOf()))) return 2;
    int n = 0;
    en->GetCount(&n);
    int changed = 0;
    GUID ctx = sv::guidLiteral("12345678-0000-0000-0000-000000000001");
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        en->GetSession(i, c.GetAddressOf());
        sv::ComPtr<ISimpleAudioVolume> v;
        if (SUCCEEDED(c.As(&v)) && SUCCEEDED(v->SetMasterVolume(0.5f, &ctx))) ++changed;
    }
    return changed > 0 ? 0 : 1;
}

TEST_F(AudioNotify, SessionsAreSharedAcrossProcessesWithTheirEvents) {
    std::u16string id = snapshot().endpoints[0].id();
    auto dev = device(id);
    sv::ComPtr<IAudioSessionManager2> mgr;
    ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf())),
              S_OK);
    auto created = sv::makeCom<CreatedSink>();
    ASSERT_EQ(mgr->RegisterSessionNotification(created.Get()), S_OK);
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.1f; });
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_TRUE(svtest::waitFor([&] { return created->created.load() >= 1; }));
    sv::ComPtr<IAudioSessionControl> own;
    ASSERT_EQ(p.audioClient()->GetService(IID_IAudioSessionControl, reinterpret_cast<void**>(own.GetAddressOf())), S_OK);
    auto sink = sv::makeCom<SessionSink>();
    ASSERT_EQ(own->RegisterAudioSessionNotification(sink.Get()), S_OK);
    ASSERT_EQ(svtest::runChild("audio_session_volume", {sv::toUtf8(id)}), 0);
    EXPECT_TRUE(svtest::waitFor([&] { return sink->volumeEvents.load() >= 1 && sink->lastVolume.load() == 0.5f; }));
    EXPECT_EQ(sink->lastContext, sv::guidLiteral("12345678-0000-0000-0000-000000000001"));
    float v = 0;
    ASSERT_EQ(p.volume()->GetMasterVolume(&v), S_OK);
    EXPECT_EQ(v, 0.5f);
    ASSERT_EQ(p.audioClient()->Stop(), S_OK);
    EXPECT_TRUE(svtest::waitFor([&] { return sink->stateEvents.load() >= 1; }));
    AudioSessionState st;
    ASSERT_EQ(own->GetState(&st), S_OK);
    EXPECT_EQ(st, AudioSessionStateInactive);
    ASSERT_TRUE(setEndpointState(id, kStateDisabled));
    EXPECT_TRUE(svtest::waitFor([&] { return sink->disconnects.load() == 1; }));
    own->UnregisterAudioSessionNotification(sink.Get());
    mgr->UnregisterSessionNotification(created.Get());
}

}  // namespace
