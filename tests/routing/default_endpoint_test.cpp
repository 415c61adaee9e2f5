// The default-endpoint setters (tries and pauses on the host's test clock,
// against a scripted policy object), the best render endpoint, and the
// restore of the console and multimedia defaults after a cable route.
#include "routing/default_endpoint.h"

#include <QSettings>

#include <atomic>
#include <barrier>
#include <deque>
#include <mutex>
#include <thread>

#include "../engine/endpoint_fixture.h"
#include "platform/audio_policy.h"
#include "platform/faults.h"
#include "platform/qt/settings.h"
#include "platform/time.h"

namespace {

using svtest::endpoints::Spec;

// A policy object whose SetDefaultEndpoint answers from a script shared by all
// instances, and records every call.
struct PolicyScript {
    // One mutex guards every field, because policy objects may be created and called from several
    // threads.
    std::mutex m;
    // Counts every creation through the registered factory, so a test can see whether a policy
    // object was made at all.
    int created = 0;
    std::deque<HRESULT> results;  // empty: S_OK
    // Each SetDefaultEndpoint call in order, with the id and role it was given.
    std::vector<std::pair<std::u16string, ERole>> calls;
};
// The factory lambda cannot capture anything, so it reaches the running fixture's script through
// this pointer, which is set in SetUp and cleared in TearDown.
PolicyScript* g_script = nullptr;

// A policy object whose only working call is the one the setters use.
class PolicyStub : public sv::ComObject<IPolicyConfig> {
public:
    HRESULT STDMETHODCALLTYPE GetMixFormat(LPCWSTR, WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR, BOOL, WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResetDeviceFormat(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProcessingPeriod(LPCWSTR, BOOL, LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProcessingPeriod(LPCWSTR, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetShareMode(LPCWSTR, DeviceShareMode*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetShareMode(LPCWSTR, DeviceShareMode*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyValue(LPCWSTR, const PROPERTYKEY&, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPropertyValue(LPCWSTR, const PROPERTYKEY&, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR, BOOL) override { return E_NOTIMPL; }
};

class ScriptedPolicy final : public PolicyStub {
public:
    // The call is recorded before it is answered, and each call takes one scripted result; once
    // the script runs out every call succeeds.
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) override {
        std::lock_guard lock(g_script->m);
        g_script->calls.emplace_back(id, role);
        if (g_script->results.empty()) return S_OK;
        HRESULT hr = g_script->results.front();
        g_script->results.pop_front();
        return hr;
    }
};

class DefaultSetters : public svtest::endpoints::Test {
protected:
    void SetUp() override {
        svtest::endpoints::Test::SetUp();
        g_script = &script;
        // Every creation of the policy class counts once and hands out a fresh ScriptedPolicy for
        // the requested interface.
        sv::com::registerHostClass(CLSID_PolicyConfig, [](REFIID riid, void** ppv) -> HRESULT {
            {
                std::lock_guard lock(g_script->m);
                ++g_script->created;
            }
            auto p = sv::makeCom<ScriptedPolicy>();
            return p->QueryInterface(riid, ppv);
        });
        // Sleeps advance the test clock, so sleptMs, read from that same clock, measures exactly
        // the pauses the setters take.
        clock.setSleepAdvances(true);
    }
    void TearDown() override {
        // Puts the host's own policy factory back before the script pointer goes null, so later
        // creations do not reach a dangling script.
        sv::audio::registerAudioClasses();  // the host's own policy object again
        g_script = nullptr;
        svtest::endpoints::Test::TearDown();
    }
    // The clock counts nanoseconds; dividing by 1000000 gives whole milliseconds.
    std::int64_t sleptMs() const { return (clock.nowNs() - start) / 1000000; }

    PolicyScript script;
    sv::host::TestClock clock;
    // Initialised from clock, which is declared before it and is therefore constructed first.
    std::int64_t start = clock.nowNs();
};

constexpr HRESULT F = E_FAIL;

// The pause after the first failed try is 75 ms and after the second 150 ms, with none after the
// third, so a single failure costs 75 ms and two or three failures 225 ms.
TEST_F(DefaultSetters, OneRoleTriesThreeTimesWithGrowingPauses) {
    struct Case {
        std::vector<HRESULT> results;
        bool ok;
        int calls;
        std::int64_t sleptMs;
    } const cases[] = {
        {{}, true, 1, 0},
        {{F}, true, 2, 75},
        {{F, F}, true, 3, 225},
        {{F, F, F}, false, 3, 225},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls);
        script.results.assign(c.results.begin(), c.results.end());
        script.calls.clear();
        start = clock.nowNs();
        EXPECT_EQ(setDefaultEndpointForRole(u"{id}", eMultimedia), c.ok);
        EXPECT_EQ(static_cast<int>(script.calls.size()), c.calls);
        for (const auto& call : script.calls) EXPECT_EQ(call.second, eMultimedia);
        EXPECT_EQ(sleptMs(), c.sleptMs);
    }
}

TEST_F(DefaultSetters, ConsoleAndMultimediaMustBothSucceedInOneTry) {
    // The multimedia call of the first try fails; the second try sets both.
    script.results = {S_OK, F};
    EXPECT_TRUE(setDefaultEndpointConsoleAndMultimedia(u"{id}"));
    const std::vector<std::pair<std::u16string, ERole>> want = {
        {u"{id}", eConsole}, {u"{id}", eMultimedia}, {u"{id}", eConsole}, {u"{id}", eMultimedia}};
    EXPECT_EQ(script.calls, want);
    EXPECT_EQ(sleptMs(), 75);

    // A failed console call does not skip the multimedia call of the same try.
    script.calls.clear();
    // Each of the three tries fails its console call and still makes its multimedia call: 3 × 2 =
    // 6 calls and 75 + 150 = 225 ms.
    script.results = {F, S_OK, F, S_OK, F, S_OK};
    start = clock.nowNs();
    EXPECT_FALSE(setDefaultEndpointConsoleAndMultimedia(u"{id}"));
    EXPECT_EQ(script.calls.size(), 6u);
    EXPECT_EQ(sleptMs(), 225);
}

TEST_F(DefaultSetters, EmptyIdAndUncreatablePolicy) {
    // An empty id is refused before any policy object is created and without any pause.
    EXPECT_FALSE(setDefaultEndpointForRole(u"", eConsole));
    EXPECT_FALSE(setDefaultEndpointConsoleAndMultimedia(u""));
    EXPECT_EQ(script.created, 0);
    EXPECT_EQ(sleptMs(), 0);

    // Creating the policy class now fails with REGDB_E_CLASSNOTREG; each try still fails, so the
    // full 225 ms of pauses passes with no SetDefaultEndpoint call.
    sv::faults::arm(sv::com::createFaultPoint(CLSID_PolicyConfig), static_cast<std::int64_t>(REGDB_E_CLASSNOTREG), -1);
    EXPECT_FALSE(setDefaultEndpointForRole(u"{id}", eConsole));
    sv::faults::disarm(sv::com::createFaultPoint(CLSID_PolicyConfig));
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(sleptMs(), 225);
}

class BestRenderEndpoint : public svtest::endpoints::Test {};

// A cable endpoint is never chosen, inactive endpoints are skipped, headphones win over speakers,
// and a streaming device is taken only when nothing else qualifies.
TEST_F(BestRenderEndpoint, RanksRealOutputsAndNeverACable) {
    auto e = svtest::endpoints::enumerator();
    struct Case {
        const char* what;
        std::vector<Spec> endpoints;
        int want;  // index into the endpoints, -1 none
    } const cases[] = {
        {"only the cable", {Spec("CABLE Input (VB-Audio Virtual Cable)", 1)}, -1},
        {"nothing active", {Spec("Speakers", 1).withState(sv::audio::kStateDisabled)}, -1},
        {"headphones over speakers",
         {Spec("Speakers", 1), Spec("CABLE Input (VB-Audio Virtual Cable)", 1), Spec("Headphones", 3)},
         2},
        {"a streaming device as the last resort", {Spec("Steam Streaming Speakers", 1)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ids = svtest::endpoints::install(c.endpoints);
        // want is an index into the ids returned by install, and -1 means an empty id.
        EXPECT_EQ(bestRenderEndpointId(e.Get()), c.want < 0 ? std::u16string() : ids[static_cast<std::size_t>(c.want)]);
    }
    // Without an enumerator the answer is an empty id.
    EXPECT_EQ(bestRenderEndpointId(nullptr), u"");
}

// A PC in cable mode: speakers, headphones and the cable, the cable the
// default for console and multimedia.
class RestoreAfterCable : public svtest::endpoints::Test {
protected:
    void SetUp() override {
        svtest::endpoints::Test::SetUp();
        sv::qt::installRegistrySettingsFormat();
        // The unplugged speakers stay in the list so that a stored target can point at a device
        // that is no longer usable.
        ids = svtest::endpoints::install({Spec("Speakers (Realtek(R) Audio)", 1), Spec("Headphones (USB)", 3),
                                          Spec("CABLE Input (VB-Audio Virtual Cable)", 1),
                                          Spec("Old Speakers", 1).withState(sv::audio::kStateUnplugged)});
        speakers = ids[0];
        headphones = ids[1];
        cable = ids[2];
        unplugged = ids[3];
        // Both render roles start on the cable, the state the restore has to undo.
        setDefaults(cable, cable);
    }
    void TearDown() override {
        sv::audio::registerAudioClasses();  // after a test that put its own policy object in
        svtest::endpoints::Test::TearDown();
    }
    static void setDefaults(const std::u16string& console, const std::u16string& multimedia) {
        sv::audio::setDefault(sv::audio::Flow::Render, eConsole, console);
        sv::audio::setDefault(sv::audio::Flow::Render, eMultimedia, multimedia);
    }
    // nullptr leaves the key out.
    static void store(const std::u16string* active, const std::u16string* real, const std::u16string* console,
                      const std::u16string* multimedia) {
        // The whole cable group is removed before anything is written, so a null argument really
        // leaves that key absent.
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.remove(QStringLiteral("cable"));
        auto put = [&](const char* key, const std::u16string* v) {
            if (v) s.setValue(QLatin1String(key), QString::fromStdU16String(*v));
        };
        put("cable/activeCableId", active);
        put("cable/realDeviceId", real);
        put("cable/restoreConsoleId", console);
        put("cable/restoreMultimediaId", multimedia);
        // Flushes the settings so the restore reads these values and not older ones.
        s.sync();
    }
    // Maps the host's stored render default back to a full endpoint id, keeping empty as empty.
    static std::u16string defaultOf(ERole role) {
        return sv::audio::snapshot().defaults[0][role].empty()
                   ? std::u16string()
                   : svtest::endpoints::renderId(sv::audio::snapshot().defaults[0][role]);
    }
    // Builds the single line the restore is expected to log; from is the name of the endpoint
    // being left, the cable unless a test passes another one.
    std::string line(const std::u16string& console, const std::u16string& multimedia, bool ok,
                     const char* from = "CABLE Input (VB-Audio Virtual Cable)") const {
        return std::string("DEFAULT_RESTORED: from='") + from + "' console='" + sv::toUtf8(console) +
               "' multimedia='" + sv::toUtf8(multimedia) + "' ok=" + (ok ? "yes" : "NO");
    }

    std::vector<std::u16string> ids;
    std::u16string speakers, headphones, cable, unplugged;
    // What the engine hands in: the endpoint that failed last, and its report.
    std::u16string failedId;
    // Log lines are collected under the mutex because two tests call restore from two threads at
    // once.
    void restore() {
        restoreDefaultsAfterCable(failedId, [this](const QString& line) {
            std::lock_guard lock(m);
            lines.push_back(line.toStdString());
        });
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// A stored console target that is the cable itself, unplugged or empty is replaced by the best
// real output (headphones); with no stored targets the real device takes both roles.
TEST_F(RestoreAfterCable, StoredTargetsAndTheirReplacements) {
    const std::u16string empty;
    struct Case {
        const char* what;
        const std::u16string *console, *multimedia;
        std::u16string wantConsole, wantMultimedia;
    } const cases[] = {
        {"both stored targets usable", &headphones, &speakers, headphones, speakers},
        {"stored console target is the cable itself", &cable, &speakers, headphones, speakers},
        {"stored console target unplugged since", &unplugged, &speakers, headphones, speakers},
        {"stored console target empty", &empty, &speakers, headphones, speakers},
        {"keys missing: the real device for both", nullptr, nullptr, speakers, speakers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setDefaults(cable, cable);
        store(&cable, &speakers, c.console, c.multimedia);
        lines.clear();
        restore();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], line(c.wantConsole, c.wantMultimedia, true));
        EXPECT_EQ(defaultOf(eConsole), c.wantConsole);
        EXPECT_EQ(defaultOf(eMultimedia), c.wantMultimedia);
    }
}

TEST_F(RestoreAfterCable, ConsoleRealOnlyTheMultimediaCheckRuns) {
    setDefaults(speakers, cable);
    store(nullptr, &speakers, &speakers, &headphones);
    // Console already sits on a real device, so no line is logged, yet the multimedia default
    // still moves from the cable to its stored target.
    restore();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(defaultOf(eConsole), speakers);
    EXPECT_EQ(defaultOf(eMultimedia), headphones);

    // A stored multimedia target that names the cable would set the cable again.
    setDefaults(speakers, cable);
    store(nullptr, &speakers, &speakers, &cable);
    restore();
    // The stored cable is not used; headphones, the best real output, take the multimedia role
    // instead.
    EXPECT_EQ(defaultOf(eMultimedia), headphones);
}

TEST_F(RestoreAfterCable, FailedEndpointIsNeitherKeptNorTaken) {
    setDefaults(speakers, speakers);
    // The engine reports the speakers as failed, so they are not kept as the default even though
    // they are stored as both targets, and the headphones take both roles.
    failedId = speakers;
    store(nullptr, &speakers, &speakers, &speakers);
    restore();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line(headphones, headphones, true, "Speakers (Realtek(R) Audio)"));
    EXPECT_EQ(defaultOf(eConsole), headphones);
}

TEST_F(RestoreAfterCable, OutcomeWord) {
    // No real output left: nothing to set, NO.
    sv::audio::setEndpointState(speakers, sv::audio::kStateDisabled);
    sv::audio::setEndpointState(headphones, sv::audio::kStateDisabled);
    setDefaults(cable, cable);
    // Both real outputs are disabled, so nothing can be set: empty targets, ok=NO, and the console
    // stays on the cable.
    store(&cable, &speakers, &speakers, &headphones);
    restore();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line(u"", u"", false));
    EXPECT_EQ(defaultOf(eConsole), cable);

    // Only the multimedia target set (the rescue search failed): yes.
    sv::audio::setEndpointState(speakers, sv::audio::kStateActive);
    setDefaults(cable, cable);
    lines.clear();
    store(&cable, &speakers, &cable, &speakers);
    // Enumeration fails, so the cable console target cannot be replaced; only the stored
    // multimedia target is set, and that alone gives yes.
    sv::faults::arm("audio.enumerate", E_FAIL);
    restore();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line(u"", speakers, true));

    // Every set refused: NO after the tries.
    setDefaults(cable, cable);
    lines.clear();
    store(&cable, &speakers, &speakers, &speakers);
    sv::audio::modify([](sv::audio::DeviceState& s) {
        // The host's policy refuses the next three calls, so the restore logs NO after its tries;
        // later lines are allowed, hence at least one line.
        s.policy.failNext = 3;
        return true;
    });
    restore();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], line(speakers, speakers, false));
}

TEST_F(RestoreAfterCable, WithoutEnumeratorNothingHappens) {
    store(&cable, &speakers, &speakers, &speakers);
    // Without an enumerator the restore does nothing at all: no line and the defaults untouched.
    sv::faults::arm(sv::com::createFaultPoint(CLSID_MMDeviceEnumerator), static_cast<std::int64_t>(E_OUTOFMEMORY));
    restore();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(defaultOf(eConsole), cable);
}

TEST_F(RestoreAfterCable, OverlappingCallsRestoreOnce) {
    store(&cable, &speakers, &headphones, &speakers);
    // The barrier releases both threads together so their restores really overlap; each thread
    // initialises COM for itself.
    std::barrier go(2);
    auto call = [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        go.arrive_and_wait();
        restore();
        CoUninitialize();
    };
    std::thread engineThread(call);
    std::thread guiThread(call);
    engineThread.join();
    guiThread.join();
    ASSERT_EQ(lines.size(), 1u) << "the later call sees the defaults already back";
    EXPECT_EQ(lines[0], line(headphones, speakers, true));
    EXPECT_EQ(defaultOf(eConsole), headphones);
    EXPECT_EQ(defaultOf(eMultimedia), speakers);
}

// The first SetDefaultEndpoint call hangs until released; later ones succeed.
std::atomic<int> g_hangCalls{0};
// Set by the test to let the hanging first call return.
std::atomic<bool> g_release{false};

class HangingPolicy final : public PolicyStub {
public:
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR, ERole) override {
        // Only the very first call blocks, for at most 30000 ms until released; every later call
        // succeeds at once.
        if (g_hangCalls.fetch_add(1) == 0) svtest::waitFor([] { return g_release.load(); }, 30000);
        return S_OK;
    }
};

TEST_F(RestoreAfterCable, AStuckRestoreDelaysTheNextOneOnlyBriefly) {
    store(&cable, &speakers, &headphones, &speakers);
    g_hangCalls = 0;
    g_release = false;
    sv::com::registerHostClass(CLSID_PolicyConfig, [](REFIID riid, void** ppv) -> HRESULT {
        return sv::makeCom<HangingPolicy>()->QueryInterface(riid, ppv);
    });
    std::thread stuck([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        restore();
        CoUninitialize();
    });
    // Waits until the stuck restore is inside its first SetDefaultEndpoint call before starting
    // the second restore.
    EXPECT_TRUE(svtest::waitFor([] { return g_hangCalls.load() > 0; }, 20000));
    restore();  // waits a few seconds, then goes ahead
    {
        std::lock_guard lock(m);
        // Only the second restore has logged; the stuck one is still blocked and has written
        // nothing.
        EXPECT_EQ(lines.size(), 1u);
    }
    // Releasing the hang lets the first restore finish before the thread is joined.
    g_release = true;
    stuck.join();
}

}  // namespace
