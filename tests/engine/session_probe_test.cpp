// The session audibility probe: its timeline as the capture loop reads it,
// the verdict rules, application keys, and the probe thread watching the
// sessions of a host endpoint while scene applications play.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/audio_support.h"
#include "engine/app_volume_hold.h"
#include "engine/session_probe.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/process.h"
#include "platform/scene.h"
#include "platform/time.h"
#include "platform/wav.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

constexpr std::int64_t kMs = 10000;  // 100-ns units per millisecond

// A state that names the entry it came from (audible count = tag).
SessionState tagged(int tag) {
    SessionState s;
    s.valid = true;
    s.audibleCount = tag;
    s.activeCount = tag;
    s.signature = static_cast<std::uint64_t>(tag) * 0x9E3779B97F4A7C15ULL;
    return s;
}

TEST(SessionProbeTimeline, ReadWindowPicksTheStateInForceAndTheChangesOfThePacket) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> entriesMs;
        std::int64_t startMs, endMs;
        int capacity;
        int expectState;  // tag of the state in force, 0 for the defaults
        std::vector<int> expectItems;
    };
    const std::vector<Case> cases = {
        {"entries at 0, 5 and 30 ms, packet 20-30 ms", {0, 5, 30}, 20, 30, 8, 2, {3}},
        {"no time stamp gives the newest entry", {0, 5, 30}, 0, 0, 8, 3, {}},
        {"empty timeline gives the defaults", {}, 20, 30, 8, 0, {}},
        {"no entry old enough: the first one", {15, 25}, 20, 30, 8, 1, {2}},
        {"entries later than 20 ms after the end are left out", {0, 12, 40, 51}, 20, 30, 8, 1, {2, 3}},
        {"the capacity limits the items", {0, 20, 25, 30, 35}, 20, 30, 2, 1, {2, 3}},
        {"an early packet clamps its lead time at 0", {0, 1}, 5, 10, 8, 1, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionProbeState st(u"{0.0.0.00000000}.{test}", 1);
        int tag = 0;
        for (std::int64_t t : c.entriesMs) st.publish(t * kMs, tagged(++tag));
        SessionState state = tagged(99);
        SessionState items[8];
        int n = st.readWindow(c.startMs * kMs, c.endMs * kMs, state, items, c.capacity);
        ASSERT_EQ(n, static_cast<int>(c.expectItems.size()));
        EXPECT_EQ(state.audibleCount, c.expectState);
        EXPECT_EQ(state.valid, c.expectState != 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(items[i].audibleCount, c.expectItems[static_cast<std::size_t>(i)]);
    }
}

TEST(SessionProbeTimeline, KeepsTheNewest32EntriesInTimeOrder) {
    SessionProbeState st(u"e", 1);
    for (int i = 1; i <= 40; ++i) st.publish(i * kMs, tagged(i));
    EXPECT_EQ(st.timelineCount.load(), 32);
    EXPECT_EQ(st.lastPublishTime.load(), 40 * kMs);
    SessionState state;
    SessionState items[32];
    // Entry 9 (the oldest kept) is the first one; everything after it follows.
    int n = st.readWindow(1 * kMs, 100 * kMs, state, items, 32);
    EXPECT_EQ(state.audibleCount, 9);
    ASSERT_EQ(n, 31);
    EXPECT_EQ(items[0].audibleCount, 10);
    EXPECT_EQ(items[30].audibleCount, 40);
}

TEST(SessionProbeTimeline, AWriterThatNeverFinishesMakesTheReaderGiveUpKeepingItsState) {
    SessionProbeState st(u"e", 1);
    st.publish(10 * kMs, tagged(1));
    st.publishSequence.fetch_add(1);  // a write in progress that the reader keeps seeing
    SessionState state = tagged(7);
    SessionState items[8];
    EXPECT_EQ(st.readWindow(0, 0, state, items, 8), -1);
    EXPECT_EQ(state.audibleCount, 7) << "the caller's previous state is left alone";
    st.publishSequence.fetch_add(1);
    EXPECT_EQ(st.readWindow(0, 0, state, items, 8), 0);
    EXPECT_EQ(state.audibleCount, 1);
}

TEST(SessionProbeTimeline, ConcurrentReadsSeeWholeEntriesOnly) {
    SessionProbeState st(u"e", 1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            st.publish(i * kMs, tagged(i));
            // A read that meets a write in progress gives up; between entries
            // now and then the writer lets readers in, also on a busy machine.
            if (i % 8 == 0) std::this_thread::yield();
        }
    });
    // Reads go on until enough of them found whole entries of the running
    // writer, however the threads are scheduled.
    constexpr int kWholeReadsWanted = 200;
    int whole = 0, reads = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; (reads < 20000 || whole < kWholeReadsWanted) && std::chrono::steady_clock::now() < giveUp; ++reads) {
        SessionState state;
        SessionState items[8];
        if (st.readWindow(0, 0, state, items, 8) < 0) continue;  // met a write: the caller keeps its state
        ASSERT_EQ(state.activeCount, state.audibleCount);
        ASSERT_EQ(state.signature, static_cast<std::uint64_t>(state.audibleCount) * 0x9E3779B97F4A7C15ULL);
        if (state.audibleCount > 0) ++whole;
    }
    stop = true;
    writer.join();
    EXPECT_GE(whole, kWholeReadsWanted) << "of " << reads << " reads";
}

TEST(SessionProbeRules, AttenuationFollowsVolumeHoldAndTheSwitch) {
    struct Case {
        const char* what;
        SessionState s;
        bool enabled;
        bool audible;
        float volumeDb, totalDb;
    };
    auto make = [](float volume, float hold, int active = 1, bool consistent = true, bool valid = true) {
        SessionState s;
        s.valid = valid;
        s.activeCount = active;
        s.audibleCount = active;
        s.consistent = consistent;
        s.volume = volume;
        s.minHoldDb = hold;
        return s;
    };
    const Case cases[] = {
        {"volume 0.5 with a 3 dB hold", make(0.5f, 3.0f), true, true, 6.0206f, 9.0206f},
        {"regulation off", make(0.5f, 3.0f), false, false, 0, 0},
        {"full volume, hold only", make(1.0f, 3.0f), true, true, 0, 3},
        {"volumes apart", make(0.5f, 3.0f, 2, false), true, false, 0, 0},
        {"nobody listed", make(0.5f, 3.0f, 0), true, false, 0, 0},
        {"no session manager", make(0.5f, 3.0f, 1, true, false), true, false, 0, 0},
        {"almost muted", make(0.005f, 0.0f), true, false, 0, 0},
        {"quiet: capped at 40 dB", make(0.01f, 30.0f), true, true, 40, 40},
        {"a hold that is not finite counts as none", make(0.5f, NAN), true, true, 6.0206f, 6.0206f},
        {"a hold above 40 dB is capped", make(1.0f, 55.0f), true, true, 0, 40},
        {"a volume above 1 counts as 1", make(1.5f, 0.0f), true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.s.isAudible(c.enabled), c.audible);
        EXPECT_NEAR(c.s.volumeAttenuationDb(c.enabled), c.volumeDb, 1e-3);
        EXPECT_NEAR(c.s.totalAttenuationDb(c.enabled), c.totalDb, 1e-3);
    }
}

TEST(SessionProbeRules, ApplicationKeysFoldAsciiCaseAndSkipUnknownProcesses) {
    EXPECT_EQ(Sonvari::applicationKey(u""), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"?"), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"system"), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"pid 4242"), 0u);
    // One unit: (basis ^ 'a') * prime, by hand.
    EXPECT_EQ(Sonvari::applicationKey(u"a"), (0x14650fb0739d0383ULL ^ 0x61ULL) * 0x100000001b3ULL);
    EXPECT_EQ(Sonvari::applicationKey(u"Chrome.EXE"), Sonvari::applicationKey(u"chrome.exe"));
    EXPECT_NE(Sonvari::applicationKey(u"chrome.exe"), Sonvari::applicationKey(u"firefox.exe"));
    // Only ASCII capitals fold: 'Ä' (U+00C4) stays itself.
    EXPECT_NE(Sonvari::applicationKey(u"\u00C4.exe"), Sonvari::applicationKey(u"\u00E4.exe"));
}

// ---------------------------------------------------------------------------
// The probe on the host: scene applications play into the default speakers.

// Runs a scene on a thread of this process until the object goes.
class SceneRun {
public:
    explicit SceneRun(const std::string& json) {
        std::string err;
        scene_ = sv::audio::parseScene(json, sv::host::root(), "scene.json", &err);
        EXPECT_TRUE(scene_) << err;
        if (!scene_) return;
        options_.cancel = &cancel_;
        thread_ = std::thread([this] { result_ = sv::audio::runScene(*scene_, options_); });
    }
    ~SceneRun() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::optional<sv::audio::Scene> scene_;
    sv::audio::SceneOptions options_;
    sv::audio::SceneResult result_;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

// A tone application for a scene ("level" in LUFS as scenes take it).
std::string app(const std::string& image, int pid, double volume, double level,
                const std::string& source = "") {
    std::string src = source.empty() ? R"({"type": "tone", "frequency": 1000, "level": )" + std::to_string(level) + "}"
                                     : source;
    return R"({"name": ")" + image + R"(", "image": ")" + image + R"(", "pid": )" + std::to_string(pid) +
           R"(, "volume": )" + std::to_string(volume) + R"(, "source": )" + src + "}";
}

std::string scene(const std::vector<std::string>& apps) {
    std::string list;
    for (const auto& a : apps) list += (list.empty() ? "" : ", ") + a;
    return R"({"duration": 120, "applications": [)" + list + "]}";
}

class SessionProbeHost : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        com_ = std::make_unique<svtest::audio::ComScope>();
        sv::audio::DeviceState ds = sv::audio::snapshot();
        const sv::audio::Endpoint* speakers = ds.find(ds.defaults[0][0]);
        ASSERT_NE(speakers, nullptr);
        speakersId_ = speakers->id();
    }
    void TearDown() override {
        com_.reset();
        HostRootTest::TearDown();
    }

    std::unique_ptr<SessionProbeState> makeProbe(std::u16string endpoint = {}) {
        return std::make_unique<SessionProbeState>(endpoint.empty() ? speakersId_ : endpoint, GetCurrentProcessId());
    }

    // The newest verdict (a read torn by the writer is tried again).
    static SessionState latest(const SessionProbeState& st) {
        SessionState s;
        SessionState items[1];
        while (st.readWindow(0, 0, s, items, 0) < 0) std::this_thread::yield();
        return s;
    }

    // Waits until the newest verdict satisfies `cond`.
    static bool waitState(const SessionProbeState& st, const std::function<bool(const SessionState&)>& cond,
                          int timeoutMs = 30000) {
        return svtest::waitFor([&] { return cond(latest(st)); }, timeoutMs);
    }

    // Waits until a verdict still in the timeline satisfies `cond`: every poll
    // looks at all the entries kept, not only the newest.
    static bool waitTimeline(const SessionProbeState& st, const std::function<bool(const SessionState&)>& cond,
                             int timeoutMs = 60000) {
        return svtest::waitFor(
            [&] {
                SessionState oldest;
                SessionState later[SessionProbeState::kTimelineSize];
                int n = -1;
                // From the dawn of the host's timeline to its far future.
                while ((n = st.readWindow(1, std::int64_t{1} << 60, oldest, later, SessionProbeState::kTimelineSize)) < 0)
                    std::this_thread::yield();
                if (cond(oldest)) return true;
                for (int i = 0; i < n; ++i)
                    if (cond(later[i])) return true;
                return false;
            },
            timeoutMs);
    }

    // The control of a session of the speakers by its process id.
    sv::ComPtr<IAudioSessionControl2> sessionOf(DWORD pid) {
        sv::ComPtr<IAudioSessionControl2> found;
        svtest::waitFor([&] {
            sv::ComPtr<IAudioSessionManager2> mgr;
            svtest::audio::device(speakersId_)
                ->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf()));
            sv::ComPtr<IAudioSessionEnumerator> list;
            if (!mgr || FAILED(mgr->GetSessionEnumerator(list.GetAddressOf()))) return false;
            int n = 0;
            list->GetCount(&n);
            for (int i = 0; i < n; ++i) {
                sv::ComPtr<IAudioSessionControl> c;
                sv::ComPtr<IAudioSessionControl2> c2;
                DWORD p = 0;
                if (SUCCEEDED(list->GetSession(i, c.GetAddressOf())) && SUCCEEDED(c.As(&c2)) &&
                    SUCCEEDED(c2->GetProcessId(&p)) && p == pid) {
                    found = c2;
                    return true;
                }
            }
            return false;
        }, 30000);
        return found;
    }

    static void setVolume(IAudioSessionControl2* c, float v) {
        sv::ComPtr<ISimpleAudioVolume> vol;
        ASSERT_TRUE(SUCCEEDED(c->QueryInterface(IID_ISimpleAudioVolume, reinterpret_cast<void**>(vol.GetAddressOf()))));
        ASSERT_TRUE(SUCCEEDED(vol->SetMasterVolume(v, nullptr)));
    }

    std::u16string speakersId_;

private:
    std::unique_ptr<svtest::audio::ComScope> com_;
};

bool contains(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

TEST_F(SessionProbeHost, ForeignApplicationsAreCountedWithTheirCommonVolumeAndTheLoudestInFront) {
    SceneRun run(scene({app("player.exe", 4100, 1.0, -20), app("Game.exe", 4101, 1.0, -30)}));
    auto st = makeProbe();
    st->start();
    const std::uint64_t player = Sonvari::applicationKey(u"player.exe");
    ASSERT_TRUE(waitState(*st, [&](const SessionState& s) {
        return s.valid && s.activeCount == 2 && s.audibleCount == 2 && s.foregroundKey == player;
    })) << sv::toUtf8(st->sessionList());
    SessionState s = latest(*st);
    EXPECT_TRUE(s.consistent);
    EXPECT_FLOAT_EQ(s.volume, 1.0f);
    EXPECT_NE(s.signature, 0u);
    const std::u16string text = st->sessionList();
    EXPECT_TRUE(contains(text, u"player.exe v=1.00 peak=0.")) << sv::toUtf8(text);
    EXPECT_TRUE(contains(text, u" laut vorn")) << sv::toUtf8(text);
    EXPECT_TRUE(contains(text, u"Game.exe v=1.00")) << sv::toUtf8(text);
    EXPECT_TRUE(contains(text, u" | ")) << sv::toUtf8(text);

    // 0.92 dB apart is no common volume; 0.45 dB still is.
    auto game = sessionOf(4101);
    ASSERT_TRUE(game);
    const std::int32_t eventsBefore = st->volumeChangeEvents.load();
    struct Step {
        float volume;
        bool consistent;
    };
    for (const Step& step : {Step{0.9f, false}, Step{0.95f, true}}) {
        SCOPED_TRACE(step.volume);
        setVolume(game.Get(), step.volume);
        EXPECT_TRUE(waitState(*st, [&](const SessionState& x) {
            return x.activeCount == 2 && x.consistent == step.consistent;
        }));
    }
    EXPECT_GT(st->volumeChangeEvents.load(), eventsBefore) << "volume events reach the probe";
    EXPECT_EQ(latest(*st).signature, s.signature) << "the same sessions keep their signature";
    EXPECT_GT(st->analyses.load(), 0);
    EXPECT_GT(st->scans.load(), 0);
    st->stop();
}

TEST_F(SessionProbeHost, OwnSessionsAreNeverListedAndHoldsOfTheListedApplicationsAreRead) {
    SceneRun run(scene({app("music.exe", 4200, 0.5, -20)}));
    const double a = std::pow(10.0, (-20 + 0.691) / 20.0);
    svtest::audio::Player own(svtest::audio::device(speakersId_).Get(), [a](std::uint64_t i, int) {
        return static_cast<float>(a * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 48000.0));
    });
    ASSERT_TRUE(SUCCEEDED(own.hr));
    Sonvari::AppVolumeHoldTable holds;
    ASSERT_TRUE(holds.set(Sonvari::applicationKey(u"music.exe"), 3.0f, true));
    auto st = makeProbe();
    st->holdTable = &holds;
    st->start();
    ASSERT_TRUE(waitState(*st, [](const SessionState& s) { return s.activeCount == 1 && s.audibleCount == 1; }));
    SessionState s = latest(*st);
    EXPECT_FLOAT_EQ(s.minHoldDb, 3.0f);
    EXPECT_NEAR(s.volume, 0.5f, 1e-6);
    EXPECT_NEAR(s.totalAttenuationDb(true), 9.02f, 0.01f);
    EXPECT_EQ(s.foregroundKey, Sonvari::applicationKey(u"music.exe"));
    const std::u16string text = st->sessionList();
    EXPECT_TRUE(contains(text, u"music.exe v=0.50 peak=0.")) << sv::toUtf8(text);
    EXPECT_TRUE(contains(text, u" hold=3.0 vorn")) << sv::toUtf8(text);
    EXPECT_FALSE(contains(text, u" | ")) << "our own player is no foreign session: " << sv::toUtf8(text);
    st->stop();

    // A session named as our own stream's is not foreign either, whatever its process.
    auto music = sessionOf(4200);
    ASSERT_TRUE(music);
    LPWSTR instance = nullptr;
    ASSERT_TRUE(SUCCEEDED(music->GetSessionInstanceIdentifier(&instance)));
    auto st2 = makeProbe();
    st2->setOwnSessionId(instance);
    CoTaskMemFree(instance);
    st2->start();
    ASSERT_TRUE(svtest::waitFor([&] { return st2->analyses.load() > 30; }));
    EXPECT_EQ(latest(*st2).activeCount, 0);
    EXPECT_EQ(st2->sessionList(), u"(keine aktive fremde Sitzung)");
}

TEST_F(SessionProbeHost, ASessionRepeatingOurOutputBesideASimilarOneBecomesAMirror) {
    // Our own output at amplitude a; "copy.exe" plays exactly that; "player.exe"
    // plays 2a at volume 0.5, which is what we hear through the route.
    const double level = -20.0;
    const double a = std::pow(10.0, (level + 0.691) / 20.0);
    SceneRun run(scene({app("copy.exe", 4300, 1.0, level), app("player.exe", 4301, 0.5, level + 6.0206)}));
    svtest::audio::Player own(svtest::audio::device(speakersId_).Get(), [a](std::uint64_t i, int) {
        return static_cast<float>(a * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / 48000.0));
    });
    ASSERT_TRUE(SUCCEEDED(own.hr));
    auto st = makeProbe();
    st->start();
    ASSERT_TRUE(svtest::waitFor([&] { return contains(st->sessionList(), u" SPIEGEL"); }))
        << sv::toUtf8(st->sessionList());
    EXPECT_GE(st->mirrorEvents.load(), 1);
    EXPECT_TRUE(contains(st->sessionList(), u"copy.exe v=1.00 peak=")) << sv::toUtf8(st->sessionList());
    // Only the player is listed, and it is in front.
    const std::uint64_t player = Sonvari::applicationKey(u"player.exe");
    EXPECT_TRUE(waitState(*st, [&](const SessionState& s) {
        return s.activeCount == 1 && std::fabs(s.volume - 0.5f) < 1e-6f && s.foregroundKey == player;
    })) << sv::toUtf8(st->sessionList());
}

TEST_F(SessionProbeHost, AShortBlipStaysListedForASecondALongerStretchForLonger) {
    // Silence, a tone, then silence to the end of the scene.
    auto program = [](double silentFirst, double toneSeconds) {
        std::string segments;
        if (silentFirst > 0)
            segments = R"({"kind": "silence", "seconds": )" + std::to_string(silentFirst) + "}, ";
        segments += R"({"kind": "tone", "level": -20, "seconds": )" + std::to_string(toneSeconds) +
                    R"(}, {"kind": "silence", "seconds": 200})";
        return R"({"type": "program", "segments": [)" + segments + "]}";
    };
    // The scene's own time is the yardstick, not the test's: players that
    // start sounding at set moments tell in one verdict how long the others
    // have been held, however late the test looks. The blip alone has a 1 dB
    // hold, so the smallest hold of a verdict says whether it is listed.
    Sonvari::AppVolumeHoldTable holds;
    for (const char16_t* name : {u"bed.exe", u"song.exe", u"cue.exe", u"late.exe"})
        ASSERT_TRUE(holds.set(Sonvari::applicationKey(name), 4.0f, true));
    ASSERT_TRUE(holds.set(Sonvari::applicationKey(u"blip.exe"), 1.0f, true));
    auto st = makeProbe();
    st->holdTable = &holds;
    st->start();
    ASSERT_TRUE(svtest::waitFor([&] { return st->analyses.load() > 0; }, 30000));
    // A steady player at one volume with the others puts regulation in force,
    // so sessions not yet listed are watched closely and no blip goes unseen.
    // The cue sounds from 0.6 s on, within the second the blip (silent from
    // 0.15 s) stays listed; the late player joins at another volume 8 s in,
    // before a ten-second hold of the blip would have ended.
    SceneRun run(scene({app("bed.exe", 4402, 0.5, -30), app("blip.exe", 4400, 0.5, 0, program(0, 0.15)),
                        app("song.exe", 4401, 0.5, 0, program(0, 1.0)), app("cue.exe", 4403, 0.5, 0, program(0.6, 200)),
                        app("late.exe", 4404, 0.25, 0, program(8.0, 200))}));
    auto describe = [&] {
        return sv::toUtf8(st->sessionList()) + " listed: " + std::to_string(latest(*st).activeCount);
    };
    // The silent blip is still listed when the cue sounds.
    EXPECT_TRUE(waitTimeline(*st, [](const SessionState& s) {
        return s.activeCount == 4 && s.consistent && s.minHoldDb == 1.0f;
    })) << describe();
    // Then it goes while bed, song and cue play on at one volume, long before
    // the late player's other volume makes every later verdict inconsistent.
    EXPECT_TRUE(waitTimeline(*st, [](const SessionState& s) {
        return s.activeCount == 3 && s.consistent && s.minHoldDb == 4.0f;
    })) << describe();
    // The longer stretch, last heard 1 s in, is still listed, unheard, when the
    // late player joins 7 s after it.
    EXPECT_TRUE(waitTimeline(*st, [](const SessionState& s) {
        return s.activeCount == 4 && s.audibleCount == 3 && !s.consistent && s.minHoldDb == 4.0f;
    })) << describe();
}

TEST_F(SessionProbeHost, APlayerWhoseProcessCannotBeOpenedIsListedWithoutAKey) {
    // Above the largest process id Linux gives (2^22): no process of the
    // machine the test runs on can have it, so nothing opens it once its
    // simulated process is gone.
    constexpr int kGhost = 5000000;
    SceneRun run(scene({app("ghost.exe", kGhost, 1.0, -20)}));
    ASSERT_TRUE(sessionOf(kGhost));
    sv::process::unregisterSimulated(kGhost);  // as if its process had gone
    auto st = makeProbe();
    st->start();
    ASSERT_TRUE(waitState(*st, [](const SessionState& s) { return s.activeCount == 1; }))
        << sv::toUtf8(st->sessionList());
    EXPECT_EQ(latest(*st).foregroundKey, 0u) << "no application to put in front";
    EXPECT_TRUE(contains(st->sessionList(), u"pid 5000000 v=1.00 peak=0.")) << sv::toUtf8(st->sessionList());
}

TEST_F(SessionProbeHost, WithoutForeignPlayersTheVerdictIsEmptyAndSystemSoundsAreIgnored) {
    sv::wav::Audio ding;
    ding.rate = 48000;
    ding.channels = 2;
    ding.samples.assign(48000 * 2 * 3, 0.5f);
    ASSERT_TRUE(sv::wav::write(root() / "ding.wav", ding, sv::wav::Encoding::Float32));
    ASSERT_TRUE(sv::audio::playSoundFile(root() / "ding.wav"));
    auto st = makeProbe();
    st->start();
    ASSERT_TRUE(svtest::waitFor([&] { return st->analyses.load() > 30; }));
    SessionState s = latest(*st);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.activeCount, 0);
    EXPECT_EQ(s.audibleCount, 0);
    EXPECT_FALSE(s.consistent);
    EXPECT_EQ(s.signature, 0u);
    EXPECT_FLOAT_EQ(s.volume, 1.0f);
    EXPECT_EQ(st->sessionList(), u"(keine aktive fremde Sitzung)");
    sv::audio::stopSound();
}

TEST_F(SessionProbeHost, AFailedScanDropsTheRecordsAndTheProbeStartsAgain) {
    SceneRun run(scene({app("player.exe", 4500, 1.0, -20)}));
    auto st = makeProbe();
    st->start();
    ASSERT_TRUE(waitState(*st, [](const SessionState& s) { return s.activeCount == 1; }));
    sv::faults::arm("audio.sessions", static_cast<std::int64_t>(E_FAIL), 1);
    ASSERT_TRUE(svtest::waitFor([&] { return st->scanFailures.load() >= 1; }));
    const std::int32_t analyses = st->analyses.load();
    ASSERT_TRUE(svtest::waitFor([&] { return st->analyses.load() > analyses + 5; }));
    EXPECT_TRUE(waitState(*st, [](const SessionState& s) { return s.valid && s.activeCount == 1; }));
}

TEST_F(SessionProbeHost, StartAndStopEdgeCases) {
    {
        SCOPED_TRACE("a stop without a start, and twice");
        auto st = makeProbe();
        st->stop();
        st->stop();
        EXPECT_FALSE(st->running());
        EXPECT_TRUE(st->stopRequested.load());
    }
    {
        SCOPED_TRACE("a missing endpoint publishes invalid verdicts; the stop does not wait out the retry");
        // Host time stands still: the two-second retry can only end early, so
        // a stop that returns at all was not waiting for it.
        sv::host::TestClock clock;
        auto st = makeProbe(u"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000001}");
        st->start();
        ASSERT_TRUE(svtest::waitFor([&] { return st->timelineCount.load() > 0; }, 30000));
        EXPECT_FALSE(latest(*st).valid);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            st->stop();
            stopped = true;
        });
        EXPECT_TRUE(svtest::waitFor([&] { return stopped.load(); }, 30000)) << "the stop waited for the retry";
        if (!stopped) clock.advanceMs(2100);  // lets the retry end, so the test can go on
        stopper.join();
        EXPECT_FALSE(st->running());
    }
    {
        SCOPED_TRACE("a second start replaces the running thread");
        auto st = makeProbe();
        st->start();
        ASSERT_TRUE(svtest::waitFor([&] { return st->analyses.load() > 2; }));
        st->start();
        EXPECT_TRUE(st->running());
        const std::int32_t analyses = st->analyses.load();
        EXPECT_TRUE(svtest::waitFor([&] { return st->analyses.load() > analyses + 2; }));
        EXPECT_FALSE(st->stopRequested.load());
    }  // the record's destructor stops and joins it
    {
        SCOPED_TRACE("without a wake event nothing starts");
        auto st = makeProbe();
        CloseHandle(st->wakeEvent);
        st->wakeEvent = nullptr;
        st->start();
        EXPECT_FALSE(st->running());
    }
}

}  // namespace
