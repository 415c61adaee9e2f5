// The loopback-mode session: its pure rules (capture point, attenuation,
// cruise target, sample formats, device text) and whole sessions on the host's
// audio system: regulation of two applications through their session volumes,
// a removed device, a default changed by another process, failing set-ups.
#include <QCoreApplication>
#include <QSettings>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "../platform/audio_support.h"
#include "dsp/dsp_engine.h"
#include "engine/audio_engine.h"
#include "engine/loopback_session.h"
#include "engine/sample_format.h"
#include "platform/audio_codes.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "platform/qt/settings.h"
#include "platform/hostroot.h"
#include "platform/scene.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

using Sonvari::AudioEngine;
using Sonvari::LoopbackModeState;

// Form factors 0 to 10 map to their names, any other number to its digits, and none to "unknown".
// Only the Headphones and Headset names start with postMaster false.
TEST(LoopbackRules, FormFactorNamesAndTheInitialCapturePoint) {
    struct Case {
        std::optional<std::uint32_t> value;
        const char* name;
        bool postMaster;
    };
    const Case cases[] = {
        {0, "RemoteNetworkDevice", true}, {1, "Speakers", true},   {2, "LineLevel", true},
        {3, "Headphones", false},         {4, "Microphone", true}, {5, "Headset", false},
        {6, "Handset", true},             {7, "UnknownDigitalPassthrough", true},
        {8, "SPDIF", true},               {9, "DigitalAudioDisplayDevice", true},
        {10, "UnknownFormFactor", true},  {42, "42", true},        {std::nullopt, "unknown", true},
    };
    for (const Case& c : cases) {
        const QString name = Sonvari::formFactorName(c.value);
        EXPECT_EQ(name.toStdString(), c.name);
        EXPECT_EQ(Sonvari::initialPostMaster(name), c.postMaster) << c.name;
    }
}

TEST(LoopbackRules, MasterVolumeStepsDecideTheCapturePoint) {
    // Each case: the state to start from and (master dB, level) observations
    // 1 s apart; the verdict after the last one.
    struct Obs {
        float masterDb;
        float level;
    };
    struct Case {
        const char* name;
        bool start;
        std::vector<Obs> obs;
        bool expected;
    };
    // Going by the rows, a pair is two readings no more than 2 s apart, with a master step of at
    // least 3 dB and no reading below -55. Fewer than two pairs leave the state as it was. A level
    // that follows the full step gives post-master, a level that stays gives pre-master, and a
    // level that moves by only half the step keeps whatever state was there before.
    const std::vector<Case> cases = {
        {"level follows the volume: post-master", false, {{0, -20}, {-6, -26}, {-12, -32}}, true},
        {"level stays: pre-master", true, {{0, -20}, {-6, -20}, {-12, -20.5f}}, false},
        {"half the step: unchanged", true, {{0, -20}, {-6, -22.7f}, {-12, -25.4f}}, true},
        {"half the step from pre-master: unchanged", false, {{0, -20}, {-6, -22.7f}, {-12, -25.4f}}, false},
        {"one pair is not enough", false, {{0, -20}, {-6, -26}}, false},
        {"steps under 3 dB are not pairs", false, {{0, -20}, {-2, -22}, {-4, -24}, {-6, -26}}, false},
        {"a reading below -55 forgets the previous one", false, {{0, -20}, {-6, -60}, {-12, -32}, {-18, -38}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackModeState s;
        s.postMaster = c.start;
        // Readings 1000 ms apart, inside the 2 s window for a pair.
        std::int64_t t = 1000;
        for (const Obs& o : c.obs) {
            s.observe(o.level, o.masterDb, t);
            t += 1000;
        }
        EXPECT_EQ(s.postMaster, c.expected);
    }

    // Observations more than 2 s apart form no pair.
    LoopbackModeState slow;
    slow.postMaster = false;
    // Readings 2500 ms apart are too far apart to pair, so pairCount stays 0 and the state does
    // not move.
    slow.observe(-20, 0, 0);
    slow.observe(-26, -6, 2500);
    slow.observe(-32, -12, 5000);
    EXPECT_FALSE(slow.postMaster);
    EXPECT_EQ(slow.pairCount, 0);

    // At most eight pairs are kept, the oldest dropped.
    LoopbackModeState many;
    // Twelve readings 100 ms apart, each a 3 dB step that the level follows, would make eleven
    // pairs. Only kMaxPairs are kept.
    for (int i = 0; i < 12; ++i) many.observe(-20.0f - 3.0f * static_cast<float>(i), -3.0f * static_cast<float>(i), i * 100);
    EXPECT_EQ(many.pairCount, LoopbackModeState::kMaxPairs);
}

TEST(LoopbackRules, DescriptionNamesStateAndDevice) {
    LoopbackModeState s;
    s.formFactorName = QStringLiteral("Headphones");
    s.deviceName = QStringLiteral("Headphones (USB)");
    s.postMaster = false;
    // postMaster is written as no or YES, pairCount as samples, and both names in quotes.
    EXPECT_EQ(s.description(), QStringLiteral("postMaster=no samples=0 formFactor='Headphones' device='Headphones (USB)'"));
    s.postMaster = true;
    s.pairCount = 2;
    EXPECT_EQ(s.description(), QStringLiteral("postMaster=YES samples=2 formFactor='Headphones' device='Headphones (USB)'"));
}

TEST(LoopbackRules, AttenuationOnlyCutsAtMostSixteenDecibels) {
    struct Case {
        float gain, reading, expected;
    };
    // By the rows, the result is the gain capped at a 16 dB cut (-20 gives -16). A positive gain
    // gives 0, and a reading below -42 gives 0 (-42 keeps -10, -42.1 does not).
    const Case cases[] = {{-6, -20, -6}, {-20, -10, -16}, {3, -30, 0}, {-10, -42, -10}, {-10, -42.1f, 0}, {-30, -100, 0}};
    for (const Case& c : cases) EXPECT_EQ(Sonvari::loopbackAttenuationDb(c.gain, c.reading), c.expected) << c.gain << " " << c.reading;
}

TEST(LoopbackRules, CruiseTargetMovesAQuarterDecibelPerReadingWithinItsBounds) {
    struct Case {
        float target, reference, offset, expected;
    };
    // The target moves 0.25 dB towards reference plus offset without passing it, within -28 to
    // -16. For example, -23 with a goal of -20 + 2 = -18 gives -22.75, and -18.1 stops at -18
    // rather than going on to -17.85. -16 stays at the upper bound, and -27.9 stops at the lower
    // bound of -28.
    const Case cases[] = {
        {-23, -20, 2, -22.75f}, {-18.1f, -20, 2, -18.0f}, {-16, -10, 3, -16}, {-27.9f, -40, 0, -28}, {-20, -23, 3, -20}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(Sonvari::loopbackCruiseTarget(c.target, c.reference, c.offset), c.expected) << c.target;
}

TEST(LoopbackRules, SampleKindOfTheMixFormat) {
    // Fills in only the fields the kind is read from. SubFormat is set only for the extensible
    // rows.
    auto fmt = [](WORD tag, WORD bits, WORD cb, const GUID* sub) {
        WAVEFORMATEXTENSIBLE f{};
        f.Format.wFormatTag = tag;
        f.Format.nChannels = 2;
        f.Format.wBitsPerSample = bits;
        f.Format.cbSize = cb;
        if (sub) f.SubFormat = *sub;
        return f;
    };
    using K = Sonvari::SampleKind;
    struct Case {
        WAVEFORMATEXTENSIBLE f;
        K kind;
    };
    // Float comes either from the plain float tag or from the extensible float subtype. The
    // integer kinds are told apart by bit depth.
    const Case cases[] = {
        {fmt(WAVE_FORMAT_IEEE_FLOAT, 32, 0, nullptr), K::Float32},
        {fmt(WAVE_FORMAT_EXTENSIBLE, 32, 22, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), K::Float32},
        {fmt(WAVE_FORMAT_PCM, 16, 0, nullptr), K::Int16},
        {fmt(WAVE_FORMAT_EXTENSIBLE, 16, 22, &KSDATAFORMAT_SUBTYPE_PCM), K::Int16},
        {fmt(WAVE_FORMAT_EXTENSIBLE, 24, 22, &KSDATAFORMAT_SUBTYPE_PCM), K::Int24},
        {fmt(WAVE_FORMAT_EXTENSIBLE, 32, 22, &KSDATAFORMAT_SUBTYPE_PCM), K::Int32},
    };
    for (const Case& c : cases) EXPECT_EQ(Sonvari::sampleKindOf(c.f.Format), c.kind) << c.f.Format.wBitsPerSample;
}

// ---------------------------------------------------------------------------
// Whole sessions. The scenes bend the host clock of the whole process, so
// each runs in a child of its own.

// Signals of an engine, recorded on the thread that emits them.
class SignalLog {
public:
    // Direct connections run each slot on the emitting engine thread. The mutex guards lines_
    // against the test thread reading it at the same time, and every line is prefixed with the
    // signal's kind.
    explicit SignalLog(AudioEngine& e) {
        auto add = [this](const QString& s) {
            std::lock_guard lock(m_);
            lines_.push_back(s.toStdString());
        };
        const auto direct = Qt::DirectConnection;
        c_.push_back(QObject::connect(&e, &AudioEngine::engineStarted, &e, [add] { add(QStringLiteral("started")); }, direct));
        c_.push_back(QObject::connect(&e, &AudioEngine::engineError, &e, [add](const QString& m) { add("error " + m); }, direct));
        c_.push_back(QObject::connect(&e, &AudioEngine::endpointBound, &e, [add](const QString& m) { add("bound " + m); }, direct));
        c_.push_back(QObject::connect(&e, &AudioEngine::engineDiagnostic, &e, [add](const QString& m) { add("diag " + m); }, direct));
        c_.push_back(QObject::connect(
            &e, &AudioEngine::cableModeChanged, &e,
            [add](bool on, const QString& m) { add(QStringLiteral("cable %1 %2").arg(on ? "1" : "0", m)); }, direct));
        c_.push_back(QObject::connect(
            &e, &AudioEngine::loopbackModeChanged, &e,
            [add](bool pm, const QString& m) { add(QStringLiteral("loopback %1 %2").arg(pm ? "1" : "0", m)); }, direct));
    }
    // The engine may outlive the log (its stop still reports).
    ~SignalLog() {
        for (const auto& c : c_) QObject::disconnect(c);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }
    // Counts the lines that begin with prefix; rfind at position 0 only matches at the start.
    int count(const std::string& prefix) {
        int n = 0;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void print() {
        for (const auto& l : lines()) std::fprintf(stderr, "  signal: %s\n", l.c_str());
    }

private:
    std::vector<QMetaObject::Connection> c_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Session volumes of the default render endpoint by process id.
float sessionVolume(const std::u16string& endpointId, DWORD pid) {
    // Looks through the sessions on the given endpoint and returns the master volume of the first
    // one whose process id matches. Every failure gives -1, which is why callers test for a value
    // above 0.
    auto dev = svtest::audio::device(endpointId);
    sv::ComPtr<IAudioSessionManager2> mgr;
    if (!dev || FAILED(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                     reinterpret_cast<void**>(mgr.GetAddressOf()))))
        return -1;
    sv::ComPtr<IAudioSessionEnumerator> en;
    if (FAILED(mgr->GetSessionEnumerator(en.GetAddressOf()))) return -1;
    int n = 0;
    en->GetCount(&n);
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        sv::ComPtr<IAudioSessionControl2> c2;
        en->GetSession(i, c.GetAddressOf());
        if (!c || FAILED(c.As(&c2))) continue;
        DWORD p = 0;
        c2->GetProcessId(&p);
        if (p != pid) continue;
        sv::ComPtr<ISimpleAudioVolume> v;
        float level = -1;
        if (SUCCEEDED(c.As(&v))) v->GetMasterVolume(&level);
        return level;
    }
    return -1;
}

std::u16string defaultRenderId() {
    auto s = sv::audio::snapshot();
    // Row 0, role 0 is the render console default. The result is empty when no endpoint has that
    // GUID.
    const sv::audio::Endpoint* e = s.find(s.defaults[0][0]);
    return e ? e->id() : std::u16string();
}

// A scene played on its own thread until cancelled.
class ScenePlayer {
public:
    // Parses the scene against the host root. On a parse error no thread starts, so ok() reports
    // false.
    ScenePlayer(const std::string& json, double speed) {
        std::string err;
        auto sc = sv::audio::parseScene(json, sv::host::root(), "scene.json", &err);
        if (!sc) {
            std::fprintf(stderr, "scene: %s\n", err.c_str());
            return;
        }
        scene_ = *sc;
        sv::audio::SceneOptions opt;
        opt.speed = speed;
        opt.cancel = &cancel_;
        // The thread uses scene_ and cancel_. The destructor sets cancel_ and joins in its body,
        // before those members are destroyed.
        thread_ = std::thread([this, opt] { sv::audio::runScene(scene_, opt); });
    }
    ~ScenePlayer() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }

private:
    sv::audio::Scene scene_;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

struct ChildEnv {
    // Installs the settings format before any engine reads settings, and keeps COM up for the
    // child's thread.
    ChildEnv() { sv::qt::installRegistrySettingsFormat(); }
    svtest::audio::ComScope com;
};

// Returns the given code from the child body when a check fails, so the child's exit code shows
// which check broke.
#define CHILD_CHECK(cond, code)                                            \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "failed (%d): %s\n", code, #cond);        \
            return code;                                                   \
        }                                                                  \
    } while (0)

// Two applications with session volumes of 0.8 and 1.0, one playing a tone at -14 and the other
// noise at -26.
const char* kTwoApps = R"json({
  "name": "two applications 12 dB apart",
  "duration": 600,
  "applications": [
    {"name": "Music", "image": "music.exe", "pid": 4242, "volume": 0.8,
     "source": {"type": "tone", "frequency": 1000, "level": -14}},
    {"name": "Chat", "image": "chat.exe", "pid": 4343, "volume": 1.0,
     "source": {"type": "noise", "level": -26}}
  ]
})json";

SV_CHILD(loopback_two_apps) {
    ChildEnv env;
    ScenePlayer scene(kTwoApps, 4);
    CHILD_CHECK(scene.ok(), 2);
    const std::u16string id = defaultRenderId();
    // Waits until both applications have a session on the default endpoint before the engine
    // starts.
    CHILD_CHECK(svtest::waitFor([&] { return sessionVolume(id, 4242) > 0 && sessionVolume(id, 4343) > 0; }, 10000), 3);

    auto* engine = new AudioEngine;
    SignalLog log(*engine);
    engine->start();
    // The louder application is lowered towards the target through its session
    // volume; the quieter one by the same factor.
    const bool lowered = svtest::waitFor([&] { return sessionVolume(id, 4242) < 0.8f * 0.7f; }, 15000);
    const float music = sessionVolume(id, 4242), chat = sessionVolume(id, 4343);
    std::fprintf(stderr, "lowered: music %.3f chat %.3f\n", music, chat);
    if (!lowered) log.print();
    CHILD_CHECK(lowered, 4);
    // Both volumes divided by their starting values must agree within 0.05, which shows the same
    // factor was applied to both.
    CHILD_CHECK(std::fabs(music / 0.8f - chat / 1.0f) < 0.05f, 5);
    // 0.158 is about the amplitude factor of a 16 dB cut.
    CHILD_CHECK(music > 0.8f * 0.158f, 6);  // never more than 16 dB
    // The readings the window mirrors say so too.
    auto snapshot = [&] {
        QMutexLocker lock(&engine->meterMutex);
        return engine->meterSnapshot;
    };
    CHILD_CHECK(svtest::waitFor([&] { return snapshot().valid && snapshot().applying; }, 5000), 7);
    // The gain shown must be a cut of more than 3 dB and no more than 16 dB.
    CHILD_CHECK(snapshot().gainDb < -3.0f && snapshot().gainDb >= -16.0f, 8);
    CHILD_CHECK(snapshot().lufsM > -20.0f, 9);
    CHILD_CHECK(engine->active.load(), 10);

    // Switching regulation off gives the volumes back at once; on again lowers them.
    engine->enabled = false;
    // Within 0.006 of the user's own 0.8 and 1.0.
    CHILD_CHECK(svtest::waitFor([&] {
        return std::fabs(sessionVolume(id, 4242) - 0.8f) < 0.006f && std::fabs(sessionVolume(id, 4343) - 1.0f) < 0.006f;
    }, 5000), 11);
    engine->enabled = true;
    CHILD_CHECK(svtest::waitFor([&] { return sessionVolume(id, 4242) < 0.8f * 0.8f; }, 15000), 12);

    // After the stop every volume is back where the user had it.
    CHILD_CHECK(Sonvari::disposeAudioEngine(engine), 13);
    const float musicAfter = sessionVolume(id, 4242), chatAfter = sessionVolume(id, 4343);
    std::fprintf(stderr, "after stop: music %.3f chat %.3f\n", musicAfter, chatAfter);
    CHILD_CHECK(std::fabs(musicAfter - 0.8f) < 0.006f && std::fabs(chatAfter - 1.0f) < 0.006f, 14);
    CHILD_CHECK(log.count("started") >= 1, 15);
    // The speakers have form factor 1, so the first binding reports the starting guess,
    // postMaster=YES with no pairs yet.
    CHILD_CHECK(log.count("loopback 1 initial-heuristic postMaster=YES samples=0 formFactor='Speakers'") >= 1, 16);
    // Runs any deferred deletions pending on this thread before the child returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

class LoopbackSession : public svtest::HostRootTest {};

// Plays the two applications until killed.
SV_CHILD(play_two_apps) {
    // Plays at normal speed and never returns; the parent ends it with killChild.
    ScenePlayer scene(kTwoApps, 1);
    if (!scene.ok()) return 2;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Regulates until killed: a run that ends without giving the volumes back.
SV_CHILD(engine_until_killed) {
    // The engine is never disposed, so whatever volumes it lowered stay lowered when the process
    // is killed.
    ChildEnv env;
    auto* engine = new AudioEngine;
    engine->start();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(LoopbackSession, VolumesLeftLoweredByAKilledRunAreGivenBackByTheNextEngine) {
    sv::qt::installRegistrySettingsFormat();
    svtest::audio::ComScope com;
    svtest::Child player = svtest::startChild("play_two_apps");
    const std::u16string id = defaultRenderId();
    ASSERT_TRUE(svtest::waitFor([&] { return sessionVolume(id, 4242) > 0 && sessionVolume(id, 4343) > 0; }, 15000));
    svtest::Child first = svtest::startChild("engine_until_killed");
    // Killed once it has lowered the volumes and noted them for repair.
    const bool lowered = svtest::waitFor(
        [&] {
            QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
            return sessionVolume(id, 4242) < 0.8f * 0.8f &&
                   !settings.value(QStringLiteral("engine/loweredSessionVolumes")).toString().isEmpty();
        },
        20000);
    svtest::killChild(first);
    svtest::waitChild(first);
    EXPECT_TRUE(lowered);

    // The next engine starts with regulation off, so only the repair moves them.
    auto* engine = new AudioEngine;
    // With regulation off from the start, nothing lowers the volumes again, so their return to 0.8
    // and 1.0 can only come from the repair of the killed run's record.
    engine->enabled = false;
    engine->start();
    EXPECT_TRUE(svtest::waitFor(
        [&] {
            return std::fabs(sessionVolume(id, 4242) - 0.8f) < 0.006f && std::fabs(sessionVolume(id, 4343) - 1.0f) < 0.006f;
        },
        15000));
    delete engine;
    svtest::killChild(player);
    svtest::waitChild(player);
}

TEST_F(LoopbackSession, TwoApplicationsAreRegulatedThroughTheirSessionVolumesAndRestoredAfterStop) {
    // Runs in its own child process, with a 60 s limit.
    EXPECT_EQ(svtest::runChild("loopback_two_apps", {}, 60000), 0);
}

// Two render endpoints, with the desk speakers as the default and a single application playing.
const char* kOneApp = R"json({
  "name": "one application",
  "duration": 600,
  "endpoints": [
    {"name": "desk", "flow": "render", "friendlyName": "Desk Speakers (USB Audio)", "formFactor": 1},
    {"name": "phones", "flow": "render", "friendlyName": "Headphones (USB Audio)", "formFactor": 3}
  ],
  "defaults": {"render": "desk"},
  "applications": [
    {"name": "Music", "image": "music.exe", "pid": 4242, "source": {"type": "tone", "frequency": 1000, "level": -14}}
  ]
})json";

std::u16string endpointIdByName(const std::u16string& name) {
    for (const auto& e : sv::audio::snapshot().endpoints)
        if (e.friendlyName == name) return e.id();
    return {};
}

// Switches the default render device, as another program would.
SV_CHILD(switch_default) {
    // Sets both the console and multimedia render defaults from another process. The exit code is
    // 0 only if both succeed.
    return sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleConsole, sv::fromUtf8(args.at(0))) &&
                   sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleMultimedia, sv::fromUtf8(args.at(0)))
               ? 0
               : 1;
}

SV_CHILD(loopback_rebinds) {
    ChildEnv env;
    ScenePlayer scene(kOneApp, 2);
    CHILD_CHECK(scene.ok(), 2);
    // Waits for the scene's endpoints to show up in the store before their ids are read.
    CHILD_CHECK(svtest::waitFor([&] { return !endpointIdByName(u"Headphones (USB Audio)").empty(); }, 10000), 3);
    const std::u16string desk = endpointIdByName(u"Desk Speakers (USB Audio)");
    const std::u16string phones = endpointIdByName(u"Headphones (USB Audio)");
    CHILD_CHECK(svtest::waitFor([&] { return defaultRenderId() == desk; }, 10000), 4);

    auto* engine = new AudioEngine;
    SignalLog log(*engine);
    engine->start();
    CHILD_CHECK(svtest::waitFor([&] { return log.count("bound device='Desk Speakers (USB Audio)'") == 1; }, 10000), 5);

    // Another process makes the headphones the default: the session notices
    // and the next one binds to them, with the headphones' capture point.
    CHILD_CHECK(svtest::runChild("switch_default", {sv::toUtf8(phones)}) == 0, 6);
    // Exactly one binding to the headphones after the default moves, not several.
    const bool rebound = svtest::waitFor([&] { return log.count("bound device='Headphones (USB Audio)'") == 1; }, 15000);
    if (!rebound) log.print();
    CHILD_CHECK(rebound, 7);
    // The headphones have form factor 3, so their binding starts with postMaster=no.
    CHILD_CHECK(log.count("loopback 0 initial-heuristic postMaster=no samples=0 formFactor='Headphones'") == 1, 8);

    // The device in use goes away: the engine binds to what is left.
    sv::audio::removeEndpoint(phones);
    // A third binding must follow the removal of the bound device, and the check below makes sure
    // it is not to the headphones again.
    const bool back = svtest::waitFor([&] { return log.count("bound device=") == 3; }, 20000);
    if (!back) log.print();
    CHILD_CHECK(back, 9);
    CHILD_CHECK(log.count("bound device='Headphones") == 1, 12);
    // The engine must be running again after the rebinding.
    CHILD_CHECK(svtest::waitFor([&] { return engine->active.load(); }, 10000), 10);
    CHILD_CHECK(Sonvari::disposeAudioEngine(engine), 11);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

TEST_F(LoopbackSession, ADefaultChangedElsewhereOrARemovedDeviceMakesTheEngineRebind) {
    EXPECT_EQ(svtest::runChild("loopback_rebinds", {}, 60000), 0);
}

SV_CHILD(loopback_hands_over) {
    ChildEnv env;
    ScenePlayer scene(kOneApp, 4);
    CHILD_CHECK(scene.ok(), 2);
    CHILD_CHECK(svtest::waitFor([&] { return !endpointIdByName(u"Desk Speakers (USB Audio)").empty(); }, 10000), 3);
    auto* engine = new AudioEngine;
    SignalLog log(*engine);
    engine->start();
    CHILD_CHECK(svtest::waitFor([&] { return log.count("bound device='Desk Speakers (USB Audio)'") == 1; }, 10000), 4);
    // A virtual cable is installed while loopback mode runs: within about
    // five seconds the session hands over.
    sv::audio::addCablePair();
    const bool handed = svtest::waitFor(
        [&] {
            return log.count("cable 0 VB-CABLE detected while running loopback \xE2\x80\x94 switching to cable mode") == 1;
        },
        20000);
    if (!handed) log.print();
    CHILD_CHECK(handed, 5);
    Sonvari::disposeAudioEngine(engine);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

TEST_F(LoopbackSession, AVirtualCableThatAppearsTakesOver) {
    EXPECT_EQ(svtest::runChild("loopback_hands_over", {}, 60000), 0);
}

// A steady -20 LUFS tone (exact for two channels) on a device of the given
// channel count; prints the loudness the session reads.
SV_CHILD(loopback_channels) {
    ChildEnv env;
    // The PC's own speakers, given the channel count before anything plays.
    const std::u16string speakers = defaultRenderId();
    sv::audio::modify([&](sv::audio::DeviceState& st) {
        sv::audio::Endpoint* e = st.findById(speakers);
        e->friendlyName = u"Test Device";
        // The channel count comes from the child's first argument, and the mask is picked for
        // counts of 1, 6 and anything else.
        e->format.channels = static_cast<std::uint16_t>(std::stoi(args.at(0)));
        e->format.channelMask = e->format.channels == 1 ? 0x4u : e->format.channels == 6 ? 0x3Fu : 0x3u;
        return true;
    });
    const std::string scene = R"json({"name": "channels", "duration": 600,
      "applications": [{"name": "Tone", "image": "tone.exe", "pid": 4242,
                        "source": {"type": "tone", "frequency": 1000, "level": -20}}]})json";
    ScenePlayer player(scene, 4);
    CHILD_CHECK(player.ok(), 2);
    // Waits for the tone's session on the renamed device before the engine starts.
    CHILD_CHECK(svtest::waitFor([&] { return sessionVolume(endpointIdByName(u"Test Device"), 4242) > 0; }, 10000), 6);
    auto* engine = new AudioEngine;
    engine->targetLufs = -10.0f;  // above the reading: nothing is cut, the capture stays as played
    SignalLog log(*engine);
    engine->start();
    CHILD_CHECK(svtest::waitFor([&] { return log.count("bound device='Test Device'") == 1; }, 10000), 3);
    auto reading = [&] {
        QMutexLocker lock(&engine->meterMutex);
        return engine->meterSnapshot.lufsM;
    };
    // Waits until any sound is read, taking -60 as the floor for nothing heard.
    const bool heard = svtest::waitFor([&] { return reading() > -60.0f; }, 20000);
    if (!heard) log.print();
    CHILD_CHECK(heard, 4);
    // Four more seconds of host time fill the 3 s short-term window.
    const std::int64_t until = static_cast<std::int64_t>(GetTickCount64()) + 4000;
    CHILD_CHECK(svtest::waitFor([&] { return static_cast<std::int64_t>(GetTickCount64()) > until; }, 20000), 5);
    // Printed on a line of its own, so the parent can pick out the number.
    std::printf("%.2f\n", static_cast<double>(reading()));
    Sonvari::disposeAudioEngine(engine);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

TEST_F(LoopbackSession, TheFirstTwoChannelsAreAnalysedAndAMonoDeviceOnItsOne) {
    // Runs the child with the given channel count and keeps the last output line that starts with
    // '-' or a digit as the reading, so other output lines are ignored.
    auto readingFor = [](const char* channels) {
        std::string out;
        EXPECT_EQ(svtest::runProgram(svtest::selfExe(), {"--sv-child", "loopback_channels", channels}, &out), 0) << out;
        double reading = 0;
        for (std::size_t at = 0; at < out.size();) {
            std::size_t end = out.find('\n', at);
            const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && (line[0] == '-' || std::isdigit(static_cast<unsigned char>(line[0])))) reading = std::stod(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return reading;
    };
    const double stereo = readingFor("2");
    EXPECT_NEAR(stereo, -20.0, 1.0);
    // Six channels read as their first two; a mono chain measures one channel
    // of the tone, 3 dB less than two.
    EXPECT_NEAR(readingFor("6"), stereo, 0.2);
    // 10·log10(1/2) ≈ -3.01 dB: one channel carries half the power of two.
    EXPECT_NEAR(readingFor("1"), stereo - 3.01, 0.3);
}

// ---------------------------------------------------------------------------
// Set-up failures, one session on this thread per row.

class LoopbackSetup : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        sv::qt::installRegistrySettingsFormat();
    }
    void TearDown() override {
        // Disarms every fault point the table uses, so no armed point outlives the test.
        for (const char* p : {"audio.initialize", "audio.start", "audio.mixformat", "audio.default"}) sv::faults::disarm(p);
        svtest::HostRootTest::TearDown();
    }
    svtest::audio::ComScope com;
};

TEST_F(LoopbackSetup, EachFailingStepReportsItsText) {
    struct Case {
        const char* point;
        HRESULT code;
        const char* error;       // start of the user text
        const char* diagnostic;  // start of the diagnostic line, or empty
    };
    // Each row holds a fault point and code, the expected start of the user text, and, for the
    // initialize and start stages, a diagnostic with the code in hex. The mix-format and default
    // failures emit no diagnostic.
    const Case cases[] = {
        {"audio.initialize", E_ACCESSDENIED, "Access to audio device denied.", "SETUP_FAILED stage=loopback-init hr=0x80070005"},
        {"audio.initialize", AUDCLNT_E_DEVICE_INVALIDATED, "Audio device disconnected.", "SETUP_FAILED stage=loopback-init hr=0x88890004"},
        {"audio.initialize", AUDCLNT_E_UNSUPPORTED_FORMAT, "Audio format not supported", "SETUP_FAILED stage=loopback-init hr=0x88890008"},
        {"audio.initialize", AUDCLNT_E_DEVICE_IN_USE, "Audio device is in use", "SETUP_FAILED stage=loopback-init hr=0x8889000a"},
        {"audio.initialize", AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, "Exclusive Mode is active", "SETUP_FAILED stage=loopback-init hr=0x8889000e"},
        {"audio.initialize", AUDCLNT_E_ENDPOINT_CREATE_FAILED, "Could not create audio endpoint.", "SETUP_FAILED stage=loopback-init hr=0x8889000f"},
        {"audio.initialize", AUDCLNT_E_CPUUSAGE_EXCEEDED, "System is too busy", "SETUP_FAILED stage=loopback-init hr=0x88890017"},
        {"audio.initialize", static_cast<HRESULT>(0x80004005u), "WASAPI error 0x80004005", "SETUP_FAILED stage=loopback-init hr=0x80004005"},
        {"audio.start", AUDCLNT_E_DEVICE_IN_USE, "Audio device is in use", "SETUP_FAILED stage=loopback-start hr=0x8889000a"},
        {"audio.mixformat", E_FAIL, "Could not read audio format from the device.", ""},
        {"audio.default", E_NOTFOUND, "No audio output device found.", ""},
    };
    const std::u16string id = defaultRenderId();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.error);
        AudioEngine engine;
        SignalLog log(engine);
        // runLoopbackMode is called directly on the test thread, with running set first and a
        // chain built from the default configuration.
        engine.running = true;
        Sonvari::DspEngine chain(Sonvari::DspEngineConfig{});
        sv::faults::arm(c.point, c.code);
        bool started = true;
        // A failed set-up returns false, leaves started false, sets hasError and leaves active
        // off.
        EXPECT_FALSE(engine.runLoopbackMode(chain, started));
        sv::faults::disarm(c.point);
        EXPECT_FALSE(started);
        EXPECT_TRUE(engine.hasError.load());
        EXPECT_FALSE(engine.active.load());
        EXPECT_EQ(log.count(std::string("error ") + c.error), 1);
        if (*c.diagnostic) {
            EXPECT_EQ(log.count(std::string("diag ") + c.diagnostic), 1);
            // Rows with a diagnostic also record the default endpoint as the last one bound, which
            // is the id the rescue later avoids.
            EXPECT_EQ(engine.lastEndpointId, id);
        } else {
            EXPECT_EQ(log.count("diag "), 0);
        }
    }
}

TEST_F(LoopbackSetup, ADeviceThatCannotBeActivatedReportsTheActivationStage) {
    const std::u16string id = defaultRenderId();
    sv::audio::modify([&](sv::audio::DeviceState& s) {
        // Activation of the default endpoint fails. No fault point is armed here, and running is
        // not set before the call.
        s.findById(id)->activationFails = true;
        return true;
    });
    AudioEngine engine;
    SignalLog log(engine);
    Sonvari::DspEngine chain(Sonvari::DspEngineConfig{});
    bool started = true;
    EXPECT_FALSE(engine.runLoopbackMode(chain, started));
    EXPECT_EQ(log.count("error Could not create audio endpoint."), 1);
    // The activation stage reports the same user text as a failed endpoint creation, and its
    // diagnostic also names the endpoint id.
    EXPECT_EQ(log.count("diag SETUP_FAILED stage=loopback-activate hr=0x8889000f endpoint='" + sv::toUtf8(id) + "'"), 1);
}

}  // namespace
