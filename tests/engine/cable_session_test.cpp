// Cable-mode sessions on the simulated PC: an application plays into the
// virtual cable while the engine renders the processed audio to the speakers,
// and the set-up failures that keep the session from taking over the default
// device report themselves.
//
// Every session runs in a child process: the route-guard launcher is one per
// process, and the scene's time scale bends the clock of the whole process.
// This executable also serves as the route-guard helper that the session
// starts (the launcher starts its own executable with "--route-guard").
#include <ebur128.h>

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <csignal>
#include <cctype>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/route_guard.h"
#include "dsp/dsp_engine.h"
#include "engine/audio_engine.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/scene.h"
#include "platform/time.h"
#include "platform/wav.h"
#include "routing/route_guard_launcher.h"
#include "sv_test.h"

namespace {

// Started as "<exe> --route-guard ...": be the helper and nothing else. With
// SV_TEST_GUARD_EXIT set, end at once without reporting ready.
const bool routeGuardHelper = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string("--route-guard") + '\0') == std::string::npos)
        return false;
    if (const char* code = std::getenv("SV_TEST_GUARD_EXIT"))
        std::_Exit(std::atoi(code));
    int exitCode = 0;
    if (runRouteGuardIfRequested(exitCode))
        std::exit(exitCode);
    // Never fall through into running the tests as a helper.
    std::_Exit(70);
}();

// The signals of one engine, in order, as "name|args" lines.
class SignalLog {
public:
    explicit SignalLog(Sonvari::AudioEngine& engine) {
        using E = Sonvari::AudioEngine;
        connections_ << QObject::connect(&engine, &E::engineStarted, &engine, [this] { add("started", {}); }, Qt::DirectConnection);
        connections_ << QObject::connect(&engine, &E::engineError, &engine, [this](const QString& m) { add("error", m); },
                         Qt::DirectConnection);
        connections_ << QObject::connect(&engine, &E::engineDiagnostic, &engine, [this](const QString& m) { add("diagnostic", m); },
                         Qt::DirectConnection);
        connections_ << QObject::connect(&engine, &E::endpointBound, &engine, [this](const QString& m) { add("bound", m); },
                         Qt::DirectConnection);
        connections_ << QObject::connect(
            &engine, &E::cableModeChanged, &engine,
            [this](bool active, const QString& r) { add(active ? "cable-on" : "cable-off", r); },
            Qt::DirectConnection);
        connections_ << QObject::connect(
            &engine, &E::outputDevicesChanged, &engine,
            [this](const QStringList& ids, const QStringList&, const QString&, const QString& name, bool automatic) {
                add("outputs", QStringLiteral("%1 %2 %3").arg(ids.size()).arg(name).arg(automatic));
            },
            Qt::DirectConnection);
    }
    // The engine may outlive the log (its destructor's stop still reports).
    ~SignalLog() {
        for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
    }
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    void add(const char* name, const QString& text) {
        QMutexLocker lock(&mutex_);
        lines_ << QString::fromLatin1(name) + QLatin1Char('|') + text;
    }
    bool contains(const QString& text) const {
        QMutexLocker lock(&mutex_);
        for (const QString& l : lines_)
            if (l.contains(text)) return true;
        return false;
    }
    bool has(const QString& prefix) const {
        QMutexLocker lock(&mutex_);
        for (const QString& l : lines_)
            if (l.startsWith(prefix)) return true;
        return false;
    }
    void save(const std::filesystem::path& file) const {
        QMutexLocker lock(&mutex_);
        QFile f(QString::fromStdString(file.string()));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) return;
        QTextStream out(&f);
        for (const QString& l : lines_) out << l << '\n';
    }

private:
    mutable QMutex mutex_;
    QStringList lines_;
    QList<QMetaObject::Connection> connections_;
};

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

const std::u16string kCableName = u"CABLE Input (VB-Audio Virtual Cable)";

std::u16string defaultRender(int role) {
    const sv::audio::DeviceState s = sv::audio::snapshot();
    const std::string& guid = s.defaults[0][role];
    const sv::audio::Endpoint* ep = s.find(guid);
    return ep ? ep->friendlyName : u"";
}

// The application object a child process needs: the program's settings
// names, so QSettings reaches the same registry key as the program.
struct ProgramApp {
    int argc = 1;
    char name[8] = "sonvari";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    ProgramApp() {
        QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
        QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    }
};

// One set-up on this PC's state, in this process: the session's result, its
// signals and the default afterwards go to "<root>/setup.txt".
int runOneSetup(const std::string& caseName) {
    ProgramApp app;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool started = true;
    bool result = true;
    std::u16string defaultAfter;
    {
        Sonvari::AudioEngine engine;
        SignalLog log(engine);
        engine.running.store(true);
        Sonvari::DspEngine chain(Sonvari::DspEngineConfig{});
        result = engine.runCableMode(chain, started);
        defaultAfter = defaultRender(0);
        {
            QMutexLocker lock(&engine.meterMutex);
            log.add("lastError", engine.lastError);
        }
        log.add("result", QStringLiteral("%1 %2 %3").arg(result).arg(started).arg(engine.hasError.load()));
        log.add("default", QString::fromStdU16String(defaultAfter));
        log.add("case", QString::fromStdString(caseName));
        log.save(sv::host::root() / "setup.txt");
        engine.running.store(false);
    }
    CoUninitialize();
    return 0;
}

SV_CHILD(cable_setup) { return runOneSetup(args.empty() ? std::string() : args[0]); }

// A PC of its own whose program folder (metrics file, log) lies inside it.
class CableHostTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ::setenv("XDG_DATA_HOME", (root() / "appdata").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        HostRootTest::TearDown();
    }
};

struct SetupCase {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> expected;  // line prefixes in the signal log
    std::vector<std::string> absent;
};

void setSpeakers(const std::function<void(sv::audio::Endpoint&)>& fn) {
    sv::audio::modify([&](sv::audio::DeviceState& st) {
        for (auto& ep : st.endpoints)
            if (ep.friendlyName == u"Speakers (Realtek(R) Audio)") fn(ep);
        return true;
    });
}

const SetupCase kSetupCases[] = {
    {"no cable", [] {}, {"result|0 0 0", "default|Speakers (Realtek(R) Audio)"}, {"error|", "cable-off|", "diagnostic|"}},
    {"only the cable",
     [] {
         sv::audio::addCablePair();
         setSpeakers([](sv::audio::Endpoint& ep) { ep.state = sv::audio::kStateUnplugged; });
     },
     {"error|No physical audio output found. Connect speakers or headphones and Sonvari will auto-connect.",
      "result|0 0 1"},
     {"cable-off|", "started|"}},
    {"speakers refuse an audio client",
     [] {
         sv::audio::addCablePair();
         setSpeakers([](sv::audio::Endpoint& ep) { ep.activationFails = true; });
     },
     {"diagnostic|SETUP_FAILED stage=render-init hr=0x8889000f endpoint='{0.0.0.00000000}.{",
      "error|Could not create audio endpoint.", "result|0 0 1", "default|Speakers (Realtek(R) Audio)"},
     {"cable-off|", "started|"}},
    {"route guard cannot start",
     [] {
         sv::audio::addCablePair();
         std::ofstream(sv::host::root() / "faults.txt") << "process.create 5 1\n";
     },
     {"cable-off|route guard unavailable - refusing cable takeover (helper could not be started (error 5))",
      "result|0 0 0", "default|Speakers (Realtek(R) Audio)"},
     {"started|"}},
    {"route guard ends before it is ready",
     [] {
         sv::audio::addCablePair();
         ::setenv("SV_TEST_GUARD_EXIT", "64", 1);
     },
     {"cable-off|route guard unavailable - refusing cable takeover (helper ended before it was ready (pid ",
      "result|0 0 0", "default|Speakers (Realtek(R) Audio)"},
     {"started|"}},
    {"default cannot be taken over",
     [] {
         sv::audio::addCablePair();
         // Three attempts of two calls each.
         sv::audio::modify([](sv::audio::DeviceState& st) {
             st.policy.failNext = 6;
             return true;
         });
     },
     {"cable-off|SetDefaultEndpoint failed — falling back to loopback mode", "result|0 0 0",
      "default|Speakers (Realtek(R) Audio)"},
     {"started|"}},
};

class CableSetup : public CableHostTest, public ::testing::WithParamInterface<SetupCase> {};

// None of these starts the session, and none leaves the cable as the default.
TEST_P(CableSetup, FailureReportsItselfAndLeavesTheDefaultAlone) {
    const SetupCase& c = GetParam();
    c.prepare();
    const int code = svtest::runChild("cable_setup", {c.name}, 30000);
    ::unsetenv("SV_TEST_GUARD_EXIT");
    ASSERT_EQ(code, 0);
    const auto lines = readLines(root() / "setup.txt");
    for (const auto& e : c.expected) EXPECT_TRUE(anyStartsWith(lines, e)) << e << "\n" << joined(lines);
    for (const auto& a : c.absent) EXPECT_FALSE(anyStartsWith(lines, a)) << a << "\n" << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, CableSetup, ::testing::ValuesIn(kSetupCases),
                         [](const ::testing::TestParamInfo<SetupCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                             return n;
                         });

// --- Ends of a running session ------------------------------------------------

// Starts a session on this PC, lets `event` happen once it runs, and logs how
// the session ended: "result|<result> <retryNow>", the settings it left and
// the default afterwards, into "<root>/event.txt".
SV_CHILD(cable_event) {
    const std::string event = args.at(0);
    ProgramApp app;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::u16string cable = sv::audio::addCablePair().first;
    const auto speakers = [] {
        for (const auto& ep : sv::audio::snapshot().endpoints)
            if (ep.friendlyName == u"Speakers (Realtek(R) Audio)") return ep.id();
        return std::u16string();
    }();
    const auto volumeOf = [](const std::u16string& id) {
        const sv::audio::DeviceState st = sv::audio::snapshot();
        const sv::audio::Endpoint* ep = st.findById(id);
        return ep ? ep->volume : -1.0f;
    };
    if (event == "volume") sv::audio::setVolume(speakers, 0.6f);
    if (event == "norateadjust")
        sv::audio::modify([&](sv::audio::DeviceState& st) {
            st.findById(speakers)->rateAdjust = false;
            return true;
        });
    int code = 0;
    {
        Sonvari::AudioEngine engine;
        SignalLog log(engine);
        engine.running.store(true);
        std::atomic<bool> done{false};
        bool started = false, result = false;
        std::thread session([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Sonvari::DspEngine chain(Sonvari::DspEngineConfig{});
            result = engine.runCableMode(chain, started);
            done.store(true);
            CoUninitialize();
        });
        if (!svtest::waitFor([&] { return engine.active.load() || done.load(); }, 20000)) code = 3;
        // The session's own checks (5 s route-guard watch, 1.5 s device-list
        // delay) run on the host clock; let it run four times as fast.
        sv::host::setTimeScale(4);
        if (event == "volume") {
            // The Windows volume the user sees is the cable's: it starts where
            // the speakers were and the speakers follow it.
            log.add("handover", QString::number(volumeOf(cable), 'f', 2));
            // The session's first pass takes the cable's volume as it finds
            // it; a change counts from then on (its first block comes later).
            svtest::waitFor([&] {
                QMutexLocker lock(&engine.meterMutex);
                return engine.meterSnapshot.valid;
            }, 10000);
            sv::audio::setVolume(cable, 0.25f);
            if (svtest::waitFor([&] { return std::fabs(volumeOf(speakers) - 0.25f) < 0.001f; }, 10000))
                log.add("mirrored", QString::number(volumeOf(speakers), 'f', 2));
            engine.running.store(false);
        } else if (event == "default") {
            sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleConsole, speakers);
        } else if (event == "headphones") {
            sv::audio::Endpoint ep;
            ep.flow = sv::audio::Flow::Render;
            ep.friendlyName = u"Headphones (USB Audio)";
            ep.formFactor = 3;
            ep.containerId = sv::guidFromString("{5a1e0000-0000-4000-8000-000000000001}");
            sv::audio::addEndpoint(ep);
        } else if (event == "unplug") {
            sv::audio::setEndpointState(speakers, sv::audio::kStateUnplugged);
        } else if (event == "guard") {
            std::uint32_t pid = 0;
            {
                // The engine's guard watch may forget an ended helper meanwhile.
                RouteGuardLauncher& launcher = RouteGuardLauncher::instance();
                std::lock_guard lock(launcher.mutex);
                pid = launcher.current.pid;
            }
            if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        } else if (event == "choice" || event == "norateadjust") {
            engine.outputChoiceChanged.store(true);
        }
        if (!svtest::waitFor([&] { return done.load(); }, 30000)) code = 4;
        sv::host::setTimeScale(1);
        engine.running.store(false);
        session.join();
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        log.add("result", QStringLiteral("%1 %2").arg(result).arg(engine.retryNow.load()));
        log.add("outputMode", settings.value(QStringLiteral("cable/outputMode")).toString());
        log.add("realDeviceName", settings.value(QStringLiteral("cable/realDeviceName")).toString());
        log.add("default", QString::fromStdU16String(defaultRender(0)));
        log.add("clockAdjust", log.contains(QStringLiteral(" clockAdjust=yes ")) ? QStringLiteral("yes")
                                                                                   : QStringLiteral("no"));
        log.save(sv::host::root() / "event.txt");
    }
    CoUninitialize();
    return code;
}

struct EventCase {
    const char* event;
    std::vector<std::string> expected;  // line prefixes; "A OR B" takes either
};

const EventCase kEventCases[] = {
    {"default",
     {"cable-off|default changed to physical device 'Speakers (Realtek(R) Audio)' — re-binding cable mode onto it "
      "(dropped=",
      "result|0 1", "outputMode|manual", "realDeviceName|Speakers (Realtek(R) Audio)"}},
    {"headphones",
     {"cable-off|new output 'Headphones (USB Audio)' connected — switching cable mode onto it (dropped=", "result|0 1",
      "realDeviceName|Headphones (USB Audio)", "default|CABLE Input (VB-Audio Virtual Cable)"}},
    {"unplug",
     {"cable-off|output device lost — re-binding onto surviving device (dropped= OR "
      "cable-off|active output disappeared - selecting a fallback (dropped=",
      "result|0 1"}},
    {"guard",
     {"cable-off|route guard stopped - leaving cable mode safely (dropped=", "result|0 0",
      "default|Speakers (Realtek(R) Audio)"}},
    {"choice",
     {"cable-off|output preference changed - re-binding cable mode (dropped=", "result|0 1", "clockAdjust|yes"}},
    // Speakers that refuse rate adjustment still play, on the third attempt.
    {"norateadjust", {"cable-off|output preference changed - re-binding cable mode (dropped=", "clockAdjust|no"}},
    {"volume",
     {"handover|0.60", "mirrored|0.25",
      "cable-off|engine stopped — default restored to 'Speakers (Realtek(R) Audio)' (dropped=", "result|1 0",
      "default|Speakers (Realtek(R) Audio)"}},
};

class CableEvent : public CableHostTest, public ::testing::WithParamInterface<EventCase> {};

// Every end of a running session says why; those that ask for a new session
// at once set retryNow; a lost route guard and a stop give the default back.
TEST_P(CableEvent, EndsTheSessionWithItsReason) {
    const EventCase& c = GetParam();
    ASSERT_EQ(svtest::runChild("cable_event", {c.event}, 60000), 0);
    const auto lines = readLines(root() / "event.txt");
    EXPECT_TRUE(anyStartsWith(lines, "started|")) << joined(lines);
    for (const std::string& e : c.expected) {
        bool found = false;
        std::size_t from = 0;
        while (!found) {
            const std::size_t or_ = e.find(" OR ", from);
            found = anyStartsWith(lines, e.substr(from, or_ == std::string::npos ? std::string::npos : or_ - from));
            if (or_ == std::string::npos) break;
            from = or_ + 4;
        }
        EXPECT_TRUE(found) << e << "\n" << joined(lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, CableEvent, ::testing::ValuesIn(kEventCases),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.event); });

// --- The whole route --------------------------------------------------------

// A film plays a programme of about -9 LUFS into the cable at the session
// volume given; the engine runs its own loop (cable mode, since the cable is
// there) and renders to the speakers, whose output the scene records.
SV_CHILD(cable_scene) {
    ProgramApp app;
    QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
    // The window's thread stops the engine, which restores the defaults from it.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const auto cablePair = sv::audio::addCablePair();
    const std::string volume = args.empty() ? std::string("1") : args[0];
    if (args.size() > 1 && (args[1] == "pcm16" || args[1] == "pcm24")) {
        // The cable's driver set to 16 or 24 bits: an extensible integer mix format.
        const std::uint16_t bits = args[1] == "pcm16" ? 16 : 24;
        sv::audio::modify([&](sv::audio::DeviceState& st) {
            for (const auto& id : {cablePair.first, cablePair.second})
                if (sv::audio::Endpoint* ep = st.findById(id)) {
                    ep->format.bits = bits;
                    ep->format.validBits = bits;
                    ep->format.isFloat = false;
                    ep->format.extensible = true;
                }
            return true;
        });
    }
    const std::string text = R"json({
      "name": "film into the cable",
      "duration": 14,
      "timeScale": 3,
      "applications": [
        {"name": "Film", "image": "film.exe", "pid": 4711, "endpoint": "CABLE Input (VB-Audio Virtual Cable)",
         "volume": )json" + volume + R"json(,
         "source": {"type": "program", "segments": [
           {"kind": "tone", "frequency": 997, "level": -8, "seconds": 3},
           {"kind": "noise", "level": -12, "seconds": 2}]}}
      ],
      "record": [{"endpoint": "Speakers (Realtek(R) Audio)", "file": "speakers.wav"}]
    })json";
    std::string error;
    auto scene = sv::audio::parseScene(text, sv::host::root(), "film.json", &error);
    if (!scene) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    int code = 0;
    {
        Sonvari::AudioEngine engine;
        SignalLog log(engine);
        engine.start();
        if (!svtest::waitFor([&] { return engine.active.load(); }, 20000)) code = 3;
        log.add("during", QString::fromStdU16String(defaultRender(0)));
        if (code == 0) {
            const sv::audio::SceneResult r = sv::audio::runScene(*scene);
            if (!r.ok) {
                std::fprintf(stderr, "%s\n", r.error.c_str());
                code = 4;
            }
        }
        engine.stop();
        if (!engine.wait(20000)) code = 5;
        log.add("after", QString::fromStdU16String(defaultRender(0)));
        log.save(sv::host::root() / "scene.txt");
    }
    CoUninitialize();
    return code;
}

double integratedLufs(const sv::wav::Audio& a, double fromSec, double toSec) {
    ebur128_state* st = ebur128_init(a.channels, a.rate, EBUR128_MODE_I);
    const std::size_t from = static_cast<std::size_t>(fromSec * a.rate);
    const std::size_t to = std::min(static_cast<std::size_t>(toSec * a.rate), a.frames());
    if (to > from) ebur128_add_frames_float(st, a.samples.data() + from * a.channels, to - from);
    double lufs = -HUGE_VAL;
    ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

// Session volume of the film and the loudness the speakers should settle at:
// the chain regulates the film as if it played at full volume, and the
// film's own volume still applies afterwards.
struct RouteCase {
    const char* name;
    const char* volume;
    double settledLufs;
    const char* compensation;  // the session's highest compensation in its summary
    const char* cableFormat;   // "float", "pcm16" or "pcm24"
};

class CableRoute : public CableHostTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(CableRoute, TheSpeakersPlayTheNormalisedCableAudio) {
    const RouteCase& c = GetParam();
    ASSERT_EQ(svtest::runChild("cable_scene", {c.volume, c.cableFormat}, 90000), 0);
    const auto lines = readLines(root() / "scene.txt");
    const std::string all = joined(lines);
    EXPECT_TRUE(anyStartsWith(lines, "started|")) << all;
    EXPECT_TRUE(anyStartsWith(lines, "bound|CABLE-MODE cable='CABLE Input (VB-Audio Virtual Cable)' "
                                     "real='Speakers (Realtek(R) Audio)' rate=48000 ch=2 float=" +
                                     std::string(std::string(c.cableFormat) == "float" ? "yes" : "no") + " renderBuf="))
        << all;
    EXPECT_TRUE(anyStartsWith(lines, "cable-on|cable='CABLE Input (VB-Audio Virtual Cable)' → "
                                     "real='Speakers (Realtek(R) Audio)' guard=self pid "))
        << all;
    EXPECT_TRUE(anyStartsWith(lines, "during|CABLE Input (VB-Audio Virtual Cable)")) << all;
    EXPECT_TRUE(anyStartsWith(lines, "cable-off|engine stopped — default restored to 'Speakers (Realtek(R) Audio)' "
                                     "(dropped="))
        << all;
    EXPECT_NE(all.find(std::string(" compPeakDb=") + c.compensation + " "), std::string::npos) << all;
    EXPECT_TRUE(anyStartsWith(lines, "after|Speakers (Realtek(R) Audio)")) << all;

    std::string err;
    const auto rec = sv::wav::read(root() / "speakers.wav", &err);
    ASSERT_TRUE(rec) << err;
    ASSERT_GT(rec->frames(), 12u * 48000u);
    // The film alone measures about -9 LUFS at full volume; after the first
    // seconds the speakers play it near the fixed target of -18 LUFS, lowered
    // by the film's own volume.
    const double late = integratedLufs(*rec, 7.0, 14.0);
    EXPECT_NEAR(late, c.settledLufs, 2.0);

    // One statistics row per 0.1 s of audio went to the metrics file.
    const auto rows = readLines(root() / "appdata" / "Sonvari" / "Sonvari" / "telemetry.csv");
    ASSERT_FALSE(rows.empty()) << all;
    EXPECT_EQ(rows.front().rfind("ms,lufsM,lufsS,target,", 0), 0u);
    EXPECT_GT(rows.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Routes, CableRoute,
                         ::testing::Values(RouteCase{"FullVolume", "1", -18.0, "0.0", "float"},
                                           RouteCase{"HalfVolume", "0.5", -24.0, "6.0", "float"},
                                           RouteCase{"SixteenBitCable", "1", -18.0, "0.0", "pcm16"},
                                           RouteCase{"TwentyFourBitCable", "1", -18.0, "0.0", "pcm24"}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
