// Endpoint notifications across processes, the policy config with its
// scripted failures, the endpoint registry's "Level:n" values and session
// events.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/registry.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
using namespace svtest::audio;

// Records every endpoint notification and whether it ran on the thread that built the object;
// calls with no flow or role are stored as eAll and eConsole.
class Notes final : public sv::ComObject<IMMNotificationClient> {
public:
    struct Note {
        std::string what;
        EDataFlow flow;
        ERole role;
        std::u16string id;
        // True when the call ran on the thread passed to the constructor.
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
    // Returns a copy taken under the lock, so callers can walk it while callbacks keep arriving.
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
        // A null id is stored as an empty string.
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

// Exit code 2 when the policy object cannot be created, 1 when the call fails, 0 on success.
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
    // The cable's render endpoint is cable.first.
    auto cable = addCablePair();
    auto en = enumerator();
    auto notes = sv::makeCom<Notes>(std::this_thread::get_id());
    ASSERT_EQ(en->RegisterEndpointNotificationCallback(notes.Get()), S_OK);
    ASSERT_EQ(svtest::runChild("audio_policy_default", {sv::toUtf8(cable.first)}), 0);
    // The change is made in the child; it reaches this process through the shared state.
    EXPECT_TRUE(svtest::waitFor([&] { return notes->has("default", eRender, eMultimedia, cable.first); }));
    // No notification may run on the test's own thread.
    for (auto& n : notes->notes()) EXPECT_FALSE(n.callerThread) << n.what;
    sv::ComPtr<IMMDevice> def;
    ASSERT_EQ(en->GetDefaultAudioEndpoint(eRender, eMultimedia, def.GetAddressOf()), S_OK);
    LPWSTR id = nullptr;
    ASSERT_EQ(def->GetId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), cable.first);
    CoTaskMemFree(id);
    ASSERT_EQ(en->UnregisterEndpointNotificationCallback(notes.Get()), S_OK);
    // A second unregister finds nothing and says so.
    EXPECT_EQ(en->UnregisterEndpointNotificationCallback(notes.Get()), E_NOTFOUND);
    std::size_t before = notes->notes().size();
    ASSERT_TRUE(removeEndpoint(cable.first));
    // Time enough for a removal notice to arrive, had the callback stayed registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(notes->notes().size(), before) << "no calls after unregistering";
}

TEST_F(AudioNotify, PolicyScriptFailsThenSucceedsWithoutSwitchingThenSwitchesLate) {
    auto cable = addCablePair();
    std::string speakers = snapshot().endpoints[0].guid;
    // Script: the next two calls fail with failCode, the third succeeds but leaves the default,
    // and the fourth switches only after 300 ms.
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
    // defaults[0][0] is the render default for eConsole.
    EXPECT_EQ(snapshot().defaults[0][0], speakers) << "succeeded without switching";
    EXPECT_EQ(policy->SetDefaultEndpoint(cable.first.c_str(), eConsole), S_OK);
    EXPECT_EQ(snapshot().defaults[0][0], speakers) << "the switch comes later";
    EXPECT_TRUE(svtest::waitFor([&] { return snapshot().defaults[0][0] == "{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}"; }));
    // A well-formed id of no endpoint is E_NOTFOUND; a malformed id is E_INVALIDARG.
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
    // Speakers start as default for all three roles, so they hold Level:0 to Level:2.
    EXPECT_TRUE(level(speakers, 0) && level(speakers, 1) && level(speakers, 2));
    EXPECT_FALSE(level(cableKey, 0) || level(cableKey, 1) || level(cableKey, 2));
    ASSERT_TRUE(setDefault(Flow::Render, kRoleCommunications, cable.first));
    // Moving only the communications default moves only Level:2.
    EXPECT_FALSE(level(speakers, 2));
    EXPECT_TRUE(level(cableKey, 2));
    // DeviceState goes from 1 to 2 when the endpoint is disabled.
    EXPECT_EQ(sv::reg::readDword(HKEY_LOCAL_MACHINE, cableKey, u"DeviceState"), 1u);
    ASSERT_TRUE(setEndpointState(cable.first, kStateDisabled));
    EXPECT_EQ(sv::reg::readDword(HKEY_LOCAL_MACHINE, cableKey, u"DeviceState"), 2u);
    // Disabling the cable sends the communications default back to the speakers, and Level:2 goes
    // with it.
    EXPECT_TRUE(level(speakers, 2)) << "the default moved back with the value";
    ASSERT_TRUE(removeEndpoint(cable.first));
    EXPECT_FALSE(sv::reg::keyExists(HKEY_LOCAL_MACHINE, cableKey));
}

// Counts volume, state and disconnect events; lastContext changes only when an event brings a
// context.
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

// Counts new sessions, skipping calls with a null control.
class CreatedSink final : public sv::ComObject<IAudioSessionNotification> {
public:
    std::atomic<int> created{0};
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* c) override {
        if (c) ++created;
        return S_OK;
    }
};

// Sets every session of the endpoint to 0.5 with a fixed event context; exit code 0 when at least
// one volume was set.
SV_CHILD(audio_session_volume) {
    ComScope com;
    auto dev = device(sv::fromUtf8(args.at(0)));
    sv::ComPtr<IAudioSessionManager2> mgr;
    // If Activate fails, mgr stays null and the check below returns 2.
    dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf()));
    sv::ComPtr<IAudioSessionEnumerator> en;
    if (!mgr || FAILED(mgr->GetSessionEnumerator(en.GetAddressOf()))) return 2;
    int n = 0;
    // If GetCount fails, n stays 0, nothing is set and the child exits with 1.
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
    // Starting playback creates this process's session, which CreatedSink should hear of.
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.1f; });
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_TRUE(svtest::waitFor([&] { return created->created.load() >= 1; }));
    sv::ComPtr<IAudioSessionControl> own;
    ASSERT_EQ(p.audioClient()->GetService(IID_IAudioSessionControl, reinterpret_cast<void**>(own.GetAddressOf())), S_OK);
    auto sink = sv::makeCom<SessionSink>();
    ASSERT_EQ(own->RegisterAudioSessionNotification(sink.Get()), S_OK);
    ASSERT_EQ(svtest::runChild("audio_session_volume", {sv::toUtf8(id)}), 0);
    // The child's change must arrive here as an event carrying the child's context.
    EXPECT_TRUE(svtest::waitFor([&] { return sink->volumeEvents.load() >= 1 && sink->lastVolume.load() == 0.5f; }));
    EXPECT_EQ(sink->lastContext, sv::guidLiteral("12345678-0000-0000-0000-000000000001"));
    float v = 0;
    // The volume set in the child is the one this process reads.
    ASSERT_EQ(p.volume()->GetMasterVolume(&v), S_OK);
    EXPECT_EQ(v, 0.5f);
    ASSERT_EQ(p.audioClient()->Stop(), S_OK);
    EXPECT_TRUE(svtest::waitFor([&] { return sink->stateEvents.load() >= 1; }));
    AudioSessionState st;
    ASSERT_EQ(own->GetState(&st), S_OK);
    EXPECT_EQ(st, AudioSessionStateInactive);
    ASSERT_TRUE(setEndpointState(id, kStateDisabled));
    // Disabling the endpoint disconnects the session exactly once.
    EXPECT_TRUE(svtest::waitFor([&] { return sink->disconnects.load() == 1; }));
    own->UnregisterAudioSessionNotification(sink.Get());
    mgr->UnregisterSessionNotification(created.Get());
}

// Session sinks that are still alive. A call that reaches one after its last
// release is counted (and is a use after free that the sanitizers report).
struct LiveSinks {
    std::mutex m;
    std::set<const void*> live;
    std::atomic<int> callsAfterFree{0};
};
// A function-local static is built on first use, so sinks can use it whenever they are created or
// destroyed.
LiveSinks& liveSinks() {
    static LiveSinks l;
    return l;
}

// A session sink that runs `during` inside each volume or state call.
class GuardedSink final : public sv::ComObject<IAudioSessionEvents> {
public:
    // The address enters the live set on construction and leaves it in the destructor.
    explicit GuardedSink(std::function<void(GuardedSink&)> during = {}) : during_(std::move(during)) {
        std::lock_guard lock(liveSinks().m);
        liveSinks().live.insert(this);
    }
    ~GuardedSink() override {
        std::lock_guard lock(liveSinks().m);
        liveSinks().live.erase(this);
    }
    std::atomic<int> calls{0}, finished{0};
    std::atomic<float> lastVolume{-1};

    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float v, BOOL, LPCGUID) override {
        lastVolume = v;
        return call();
    }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return call(); }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override { return S_OK; }

private:
    // An address missing from the live set means the call reached a freed sink.
    static void checkAlive(const void* self) {
        std::lock_guard lock(liveSinks().m);
        if (!liveSinks().live.count(self)) ++liveSinks().callsAfterFree;
    }
    // calls rises before `during` and finished after it, so calls minus finished is the number of
    // calls in progress.
    HRESULT call() {
        checkAlive(this);
        ++calls;
        if (during_) during_(*this);
        checkAlive(this);
        ++finished;
        return S_OK;
    }
    std::function<void(GuardedSink&)> during_;
};

// A playing session of this process whose volume a thread keeps changing,
// each change a volume event on the pump thread.
class SessionEventsUnderLoad : public AudioNotify {
protected:
    // Resets the counter before any sink exists, then starts a thread changing the volume every
    // 500 µs, always to a value other than the last.
    void SetUp() override {
        AudioNotify::SetUp();
        dev = device(snapshot().endpoints[0].id());
        player = std::make_unique<Player>(dev.Get(), [](std::uint64_t, int) { return 0.1f; });
        ASSERT_EQ(player->hr, S_OK);
        ASSERT_EQ(player->audioClient()->GetService(IID_IAudioSessionControl,
                                                    reinterpret_cast<void**>(control.GetAddressOf())),
                  S_OK);
        liveSinks().callsAfterFree = 0;
        auto volume = player->volume();
        ASSERT_TRUE(volume);
        changer = std::thread([this, volume] {
            for (int i = 0; !stop; ++i) {
                volume->SetMasterVolume(i % 2 ? 0.25f : 0.5f, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    // The changer is joined before control and player are released, so no change is in flight;
    // callsAfterFree is checked once everything is gone.
    void TearDown() override {
        stop = true;
        if (changer.joinable()) changer.join();
        control.Reset();
        player.reset();
        EXPECT_EQ(liveSinks().callsAfterFree.load(), 0);
        AudioNotify::TearDown();
    }
    sv::ComPtr<IMMDevice> dev;
    std::unique_ptr<Player> player;
    sv::ComPtr<IAudioSessionControl> control;
    std::atomic<bool> stop{false};
    std::thread changer;
};

TEST_F(SessionEventsUnderLoad, UnregisteringWaitsForACallInProgressAndNoCallStartsAfterward) {
    std::atomic<bool> open{false};
    // Each call blocks until open is set, so the first call stays in progress.
    auto held = sv::makeCom<GuardedSink>([&](GuardedSink&) { svtest::waitFor([&] { return open.load(); }, 20000); });
    ASSERT_EQ(control->RegisterAudioSessionNotification(held.Get()), S_OK);
    ASSERT_TRUE(svtest::waitFor([&] { return held->calls.load() == 1; }));

    std::atomic<bool> returned{false};
    std::atomic<int> finishedAtReturn{-1};
    // Unregisters from another thread while the pump thread is still inside the held sink.
    std::thread unregister([&] {
        EXPECT_EQ(control->UnregisterAudioSessionNotification(held.Get()), S_OK);
        finishedAtReturn = held->finished.load();
        returned = true;
    });
    // Unregistering must not return within 200 ms while the held call is still running.
    EXPECT_FALSE(svtest::waitFor([&] { return returned.load(); }, 200)) << "returned while the sink was in a call";
    open = true;
    unregister.join();
    // When unregister returns, the one call it waited for has finished.
    EXPECT_EQ(finishedAtReturn.load(), 1);

    // A sink registered later sees several more events; the removed one none.
    auto witness = sv::makeCom<GuardedSink>();
    ASSERT_EQ(control->RegisterAudioSessionNotification(witness.Get()), S_OK);
    ASSERT_TRUE(svtest::waitFor([&] { return witness->calls.load() >= 3; }));
    // The held sink never gets a second call after removal.
    EXPECT_EQ(held->calls.load(), 1);
    EXPECT_EQ(control->UnregisterAudioSessionNotification(witness.Get()), S_OK);
}

// Sixty times: each sink sleeps 5 ms per call, so unregistering often meets a call in progress;
// any call after the release is counted and checked in TearDown.
TEST_F(SessionEventsUnderLoad, SinksReleasedRightAfterUnregisteringMidCallAreNeverCalledAgain) {
    for (int i = 0; i < 60; ++i) {
        auto sink = sv::makeCom<GuardedSink>(
            [](GuardedSink&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        ASSERT_EQ(control->RegisterAudioSessionNotification(sink.Get()), S_OK);
        ASSERT_TRUE(svtest::waitFor([&] { return sink->calls.load() >= 1; }));
        ASSERT_EQ(control->UnregisterAudioSessionNotification(sink.Get()), S_OK);
        // After unregister returns, no call on this sink may still be running.
        EXPECT_EQ(sink->finished.load(), sink->calls.load()) << "a call still running at iteration " << i;
        sink.Reset();  // the last reference: the sink is freed here
    }
}

TEST_F(SessionEventsUnderLoad, ASinkUnregisteringItselfInItsCallIsRemovedWithoutDeadlock) {
    std::atomic<HRESULT> result{E_FAIL};
    std::atomic<bool> done{false};
    // A raw pointer suffices: control outlives the sink's calls in this test.
    IAudioSessionControl* c = control.Get();
    auto self = sv::makeCom<GuardedSink>([&](GuardedSink& sink) {
        // Once the sink has unregistered, any further call returns at once.
        if (done.load()) return;
        // Unregistering from inside its own call must succeed without waiting on that call.
        result = c->UnregisterAudioSessionNotification(&sink);
        done = true;
    });
    ASSERT_EQ(control->RegisterAudioSessionNotification(self.Get()), S_OK);
    ASSERT_TRUE(svtest::waitFor([&] { return done.load(); }));
    EXPECT_EQ(result.load(), S_OK);
    int callsThen = self->calls.load();
    auto witness = sv::makeCom<GuardedSink>();
    ASSERT_EQ(control->RegisterAudioSessionNotification(witness.Get()), S_OK);
    ASSERT_TRUE(svtest::waitFor([&] { return witness->calls.load() >= 3; }));
    // After removing itself, the sink gets no more calls while the witness gets at least three.
    EXPECT_EQ(self->calls.load(), callsThen);
    // Already removed, so a second unregister finds nothing.
    EXPECT_EQ(control->UnregisterAudioSessionNotification(self.Get()), E_NOTFOUND);
    EXPECT_EQ(control->UnregisterAudioSessionNotification(witness.Get()), S_OK);
}

}  // namespace
