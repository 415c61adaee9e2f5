// The fallback engine object: the run loop's back-off, parking and rescue
// (driven by a scripted set of passes on a manual clock), the set-up failure
// texts, the settings read at construction, the window's pushes, stop and
// disposal of engines whose thread never ran, ended or still runs.
#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>

#include <deque>
#include <vector>

#include "engine/audio_engine.h"
#include "../platform/audio_support.h"
#include "platform/audio_codes.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "platform/qt/settings.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

using Sonvari::AudioEngine;
using Sonvari::EngineRunLoop;

// One scripted pass: what the session does and how long it takes.
struct Step {
    bool cable = false;      // a cable endpoint is present
    bool started = false;    // the session's set-up succeeded
    bool result = false;     // the session's return value
    // How far the manual clock moves while the session runs, which the loop sees as the session's
    // length.
    std::int64_t lastsMs = 0;
    bool parkCable = false;  // the cable session asks for parking
    // Handed to the loop after the pass, through takeRetryNow, as a request to skip the next wait.
    bool retryNow = false;
};

// Stands in for the engine's sessions. Each runCable or runLoopback plays the next Step and
// advances the manual clock by its length, and every call the loop makes is recorded. Tests
// compare the waits, pass kinds and callbacks against the rules the loop must keep.
class ScriptedPasses final : public EngineRunLoop::Passes {
public:
    explicit ScriptedPasses(sv::ManualClock& clock) : clock_(clock) {}

    std::deque<Step> script;
    // Replayed for every pass once the script is used up, which lets a test run any number of
    // identical passes.
    Step fallback;  // used once the script is empty
    // keepRunning turns false once this many passes have played, which is how each test bounds the
    // loop.
    int passesLeft = 1000;

    // Every back-off the loop asks for. wait() also advances the clock, so the waits count as time
    // for the park and rescue timers.
    std::vector<std::int64_t> waits;
    std::vector<char> kinds;  // 'c' cable pass, 'l' loopback pass
    std::vector<bool> loopbackCableAllowed;
    std::vector<std::int64_t> rescueAtMs;
    std::vector<std::uint64_t> rescueSilentMs;
    int parkMessages = 0;
    int restores = 0;
    int cableRestartClears = 0;

    bool keepRunning() override { return passesLeft > 0; }
    bool cableAvailable() override { return current().cable; }
    bool runCable(bool& started) override {
        kinds.push_back('c');
        return play(started);
    }
    void prepareLoopback(bool cableAllowed) override { loopbackCableAllowed.push_back(cableAllowed); }
    bool runLoopback(bool& started) override {
        kinds.push_back('l');
        return play(started);
    }
    void afterLoopback() override {}
    void rescue(std::uint64_t silentMs) override {
        rescueAtMs.push_back(clock_.nowMs());
        rescueSilentMs.push_back(silentMs);
    }
    void restoreDefaults() override { ++restores; }
    void parked() override { ++parkMessages; }
    // Exchanging with false means a request raised by one pass is seen by the loop at most once.
    bool takeParkCable() override { return std::exchange(parkPending_, false); }
    bool takeRetryNow() override { return std::exchange(retryPending_, false); }
    void clearCableRestarts() override { ++cableRestartClears; }
    void wait(std::int64_t ms) override {
        waits.push_back(ms);
        clock_.advanceMs(ms);
    }

private:
    // cableAvailable reads the current step before play pops it, so the cable flag belongs to the
    // pass about to run.
    const Step& current() { return script.empty() ? fallback : script.front(); }
    bool play(bool& started) {
        // The step is copied because pop_front would leave a reference to it dangling.
        Step s = current();
        if (!script.empty()) script.pop_front();
        --passesLeft;
        clock_.advanceMs(s.lastsMs);
        started = s.started;
        parkPending_ = s.parkCable;
        retryPending_ = s.retryNow;
        return s.result;
    }
    sv::ManualClock& clock_;
    bool parkPending_ = false;
    bool retryPending_ = false;
};

struct LoopFixture {
    // The clock starts at 1000000 ms. The rescue test measures its times from this same value.
    sv::ManualClock clock{1000000};
    ScriptedPasses passes{clock};
    EngineRunLoop loop{passes, clock};
    // Sets the pass budget, then runs the loop, which returns once keepRunning reports false.
    void run(int passCount) {
        passes.passesLeft = passCount;
        loop.run();
    }
};

// Failing loopback passes climb a ladder of waits: 2 s twice, 5 s three times, 15 s five times,
// then 30 s. Fourteen passes give thirteen waits.
TEST(EngineRunLoop, FailingLoopbackPassesWaitLongerAndLonger) {
    LoopFixture f;
    f.passes.fallback = Step{};  // no cable, loopback fails at once
    f.run(14);
    const std::vector<std::int64_t> expected = {2000,  2000,  5000,  5000,  5000,  15000, 15000,
                                                15000, 15000, 15000, 30000, 30000, 30000};
    EXPECT_EQ(f.passes.waits, expected);  // the 14th pass ends the loop without waiting
    EXPECT_EQ(std::string(f.passes.kinds.begin(), f.passes.kinds.end()), std::string(14, 'l'));
    EXPECT_EQ(f.passes.restores, 1);  // once, when the loop ends
}

TEST(EngineRunLoop, WaitsByLastPassAndSessionStart) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::int64_t> waits;
    };
    // Cable waits start at 300 ms and rise to 1000 and then 2000 after 10 s sessions, while a 45 s
    // session drops back to 300. A failed cable set-up waits 2 s without moving the step: the next
    // wait is 1000, not 300.
    const std::vector<Case> cases = {
        {"cable sessions of 10 s raise the step",
         {{true, true, false, 10000}, {true, true, false, 10000}, {true, true, false, 10000},
          {true, true, false, 10000}},
         {300, 1000, 2000, 2000}},
        {"a cable session of 45 s resets the step",
         {{true, true, false, 10000}, {true, true, false, 10000}, {true, true, false, 45000}},
         {300, 1000, 300}},
        {"a cable set-up that fails waits 2 s",
         {{true, true, false, 10000}, {true, false, false, 0}, {true, true, false, 10000}},
         {300, 2000, 1000}},
        {"a started loopback session waits 2 s and clears the failures",
         {{}, {}, {}, {false, true, false, 1000}, {}},
         {2000, 2000, 5000, 2000, 2000}},
        {"a cable session that ends true retries at once and resets the step",
         {{true, true, false, 10000}, {true, true, true, 1000}, {true, true, false, 1000}},
         {300, 300}},
        {"retry-now skips the wait and resets the step",
         {{true, true, false, 10000}, {true, true, false, 1000, false, true}, {true, true, false, 1000}},
         {300, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopFixture f;
        f.passes.script.assign(c.steps.begin(), c.steps.end());
        // One pass beyond the script plays the fallback, so the last scripted step's wait is
        // recorded before the final pass ends the loop.
        f.run(static_cast<int>(c.steps.size()) + 1);
        // Only the prefix that the case lists is compared, since the extra fallback pass may add a
        // wait of its own.
        f.passes.waits.resize(std::min(f.passes.waits.size(), c.waits.size()));
        EXPECT_EQ(f.passes.waits, c.waits);
    }
}

TEST(EngineRunLoop, ThreeFailedCableSetUpsParkCableModeForSixtySeconds) {
    LoopFixture f;
    // The cable is always there; its set-up always fails; loopback fails too.
    f.passes.fallback = Step{true, false, false, 0};
    f.run(40);
    // Cable, cable, cable (each restoring the defaults), then loopback only
    // until 60 s have passed, then cable again.
    std::string kinds(f.passes.kinds.begin(), f.passes.kinds.end());
    ASSERT_GE(kinds.size(), 12u);
    EXPECT_EQ(kinds.substr(0, 3), "ccc");
    std::size_t nextCable = kinds.find('c', 3);
    ASSERT_NE(nextCable, std::string::npos);
    // Loopback waits after the third cable failure: 2000 + 2000 + 5000 x 3 +
    // 15000 x 5 > 60000, so the park ends during the ninth loopback pass.
    std::int64_t parkedMs = 0;
    // Sums the waits from the one after the third cable failure up to the next cable pass. That
    // span must reach 60 s, while leaving out its last wait it must fall short of 60 s.
    for (std::size_t i = 2; i < nextCable; ++i) parkedMs += f.passes.waits[i];
    EXPECT_GE(parkedMs, 60000);
    EXPECT_LT(parkedMs - f.passes.waits[nextCable - 1], 60000);
    // Each of the nextCable - 3 loopback passes run while parked must have been prepared with the
    // cable disallowed.
    for (bool allowed : std::vector<bool>(f.passes.loopbackCableAllowed.begin(),
                                          f.passes.loopbackCableAllowed.begin() + (nextCable - 3)))
        EXPECT_FALSE(allowed);
    // One message per parking, however many passes follow.
    int cableRuns = static_cast<int>(std::count(kinds.begin(), kinds.end(), 'c'));
    EXPECT_EQ(f.passes.parkMessages, cableRuns / 3);
    // Every cable pass restores the defaults, and the end of the loop restores them once more.
    EXPECT_EQ(f.passes.restores, cableRuns + 1);
}

TEST(EngineRunLoop, CableSessionAskingForParkingRunsLoopbackNext) {
    LoopFixture f;
    // A 70 s cable session that asks for parking, followed by cable set-ups that fail.
    f.passes.script = {Step{true, true, false, 70000, true}};
    f.passes.fallback = Step{true, false, false, 0};
    f.run(4);
    EXPECT_EQ(std::string(f.passes.kinds.begin(), f.passes.kinds.end()), "clll");
    EXPECT_EQ(f.passes.cableRestartClears, 1);  // the session lasted more than 60 s
    EXPECT_EQ(f.passes.parkMessages, 0);        // parking on request is silent
    EXPECT_EQ(f.passes.loopbackCableAllowed, std::vector<bool>({false, false, false}));
}

// With only failing loopback passes, rescue first fires after more than 6 s without a start and is
// handed the silent time. Later rescues come more than 10 s apart.
TEST(EngineRunLoop, RescueRunsAtMostOncePerTenSeconds) {
    LoopFixture f;
    f.passes.fallback = Step{false, false, false, 700};  // failing loopback passes of 0.7 s
    f.run(14);
    ASSERT_GE(f.passes.rescueAtMs.size(), 3u);
    const std::int64_t start = 1000000;
    EXPECT_GT(f.passes.rescueAtMs[0] - start, 6000);
    EXPECT_EQ(f.passes.rescueSilentMs[0], static_cast<std::uint64_t>(f.passes.rescueAtMs[0] - start));
    for (std::size_t i = 1; i < f.passes.rescueAtMs.size(); ++i)
        EXPECT_GT(f.passes.rescueAtMs[i] - f.passes.rescueAtMs[i - 1], 10000);
}

TEST(EngineRunLoop, AStartedSessionPutsTheRescueOff) {
    LoopFixture f;
    // Six scripted passes, with the fourth one starting, run with a budget of exactly six.
    f.passes.script = {Step{}, Step{}, Step{}, Step{false, true, false, 100}, Step{}, Step{}};
    f.run(6);
    // Failures at 2 s, 4 s, 9 s; a start at 14 s; then 16 s, 18 s: never more
    // than 6 s without a start.
    EXPECT_TRUE(f.passes.rescueAtMs.empty());
}

// ---------------------------------------------------------------------------

TEST(EngineSetupFailure, UserTextPerCode) {
    // setupFailureText gives a fixed text for each listed code. Any other code gets a generic text
    // with the code as eight uppercase hex digits. 0x8889000A + 0x10 makes 0x8889001A, which has
    // no text of its own.
    struct Case {
        HRESULT code;
        const char* text;
    };
    const Case cases[] = {
        {E_ACCESSDENIED, "Access to audio device denied. Try running Sonvari as Administrator."},
        {AUDCLNT_E_DEVICE_INVALIDATED,
         "Audio device disconnected. Sonvari is waiting for a playback device to come back."},
        {AUDCLNT_E_UNSUPPORTED_FORMAT,
         "Audio format not supported by this device. Try a different output device or update your audio driver."},
        {AUDCLNT_E_DEVICE_IN_USE,
         "Audio device is in use by another app. Close VoiceMeeter, FL Studio, OBS, or similar audio tools \xE2\x80\x94 "
         "Sonvari will reconnect automatically."},
        {AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED,
         "Exclusive Mode is active on this audio device. Open Windows Sound Settings \xE2\x86\x92 device \xE2\x86\x92 "
         "Advanced \xE2\x86\x92 disable \"Exclusive Mode\" and try again."},
        {AUDCLNT_E_ENDPOINT_CREATE_FAILED,
         "Could not create audio endpoint. Try restarting Windows Audio: open Task Manager \xE2\x86\x92 Services "
         "\xE2\x86\x92 Audiosrv \xE2\x86\x92 Restart."},
        {AUDCLNT_E_CPUUSAGE_EXCEEDED, "System is too busy to process audio in real-time. Close heavy apps and retry."},
        {static_cast<HRESULT>(0x8889000Au + 0x10), "WASAPI error 0x8889001A \xE2\x80\x94 Sonvari will retry automatically."},
        {static_cast<HRESULT>(0x0000abcdu), "WASAPI error 0x0000ABCD \xE2\x80\x94 Sonvari will retry automatically."},
    };
    for (const Case& c : cases) EXPECT_EQ(Sonvari::setupFailureText(c.code).toStdString(), c.text);
}

// Installs the registry settings format so the engine's constructor reads the test store.
class AudioEngineTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        sv::qt::installRegistrySettingsFormat();
    }
};

// One report emits the user text through engineError and a diagnostic with the lowercase code and
// the endpoint id through engineDiagnostic. It also sets hasError, lastError and lastEndpointId.
TEST_F(AudioEngineTest, SetupFailureReportsTextDiagnosticAndEndpoint) {
    AudioEngine engine;
    QSignalSpy errors(&engine, &AudioEngine::engineError);
    QSignalSpy diagnostics(&engine, &AudioEngine::engineDiagnostic);
    engine.reportSetupFailure("loopback-init", static_cast<HRESULT>(0x8007abcdu), u"{0.0.0.00000000}.{abc}");
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].toString(), QString::fromUtf8("WASAPI error 0x8007ABCD \xE2\x80\x94 Sonvari will retry automatically."));
    ASSERT_EQ(diagnostics.count(), 1);
    EXPECT_EQ(diagnostics[0][0].toString(),
              QStringLiteral("SETUP_FAILED stage=loopback-init hr=0x8007abcd endpoint='{0.0.0.00000000}.{abc}'"));
    EXPECT_TRUE(engine.hasError.load());
    EXPECT_EQ(engine.lastError, errors[0][0].toString());
    EXPECT_EQ(engine.lastEndpointId, u"{0.0.0.00000000}.{abc}");

    // An empty endpoint id keeps the one named before.
    engine.reportSetupFailure("loopback-start", AUDCLNT_E_DEVICE_IN_USE, u"");
    EXPECT_EQ(engine.lastEndpointId, u"{0.0.0.00000000}.{abc}");
    // The diagnostic still prints the empty id it was given, even though lastEndpointId keeps the
    // earlier one.
    EXPECT_EQ(diagnostics[1][0].toString(), QStringLiteral("SETUP_FAILED stage=loopback-start hr=0x8889000a endpoint=''"));
}

// Only the exact lowercase "manual" makes the constructor read the stored device id and name. Any
// other mode, or none at all, leaves both empty even though they are stored.
TEST_F(AudioEngineTest, ManualOutputIsReadOnlyForTheExactWordManual) {
    struct Case {
        const char* mode;
        bool manual;
    };
    const Case cases[] = {{"manual", true}, {"Manual", false}, {"automatic", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(absent)");
        {
            QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
            // Clearing first keeps one case's outputMode from leaking into the next.
            s.clear();
            if (c.mode) s.setValue(QStringLiteral("cable/outputMode"), QString::fromLatin1(c.mode));
            s.setValue(QStringLiteral("cable/manualDeviceId"), QStringLiteral("{0.0.0.00000000}.{desk}"));
            s.setValue(QStringLiteral("cable/manualDeviceName"), QStringLiteral("Desk Speakers"));
        }
        AudioEngine engine;
        EXPECT_EQ(engine.manualDeviceId.isEmpty(), !c.manual);
        EXPECT_EQ(engine.manualDeviceName.isEmpty(), !c.manual);
        if (c.manual) {
            EXPECT_EQ(engine.manualDeviceName, QStringLiteral("Desk Speakers"));
        }
    }
}

// The offset, deadband and time scale are chosen by mode index. The table expects indexes 3 and -1
// to get the same factors as index 1.
TEST_F(AudioEngineTest, WindowPushesModeFactorsPerModeIndex) {
    struct Case {
        int mode;
        float offset, deadband, timeScale;
    };
    const Case cases[] = {{0, 4.0f, 2.0f, 1.4f}, {1, 2.0f, 1.0f, 1.0f}, {2, 0.0f, 0.5f, 0.6f},
                          {3, 2.0f, 1.0f, 1.0f}, {-1, 2.0f, 1.0f, 1.0f}};
    AudioEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Sonvari::pushWindowSettings(engine, -20.0f, false, c.mode, true);
        EXPECT_EQ(engine.targetLufs.load(), -20.0f);
        EXPECT_FALSE(engine.enabled.load());
        EXPECT_TRUE(engine.regulationFull.load());
        EXPECT_EQ(engine.modeOffsetDb.load(), c.offset);
        EXPECT_EQ(engine.modeDeadbandDb.load(), c.deadband);
        EXPECT_EQ(engine.modeTimeScale.load(), c.timeScale);
    }
}

TEST_F(AudioEngineTest, StopOfAnEngineThatNeverStartedReturnsAtOnce) {
    // Created with new and deleted by hand, since the engine's end of life is part of what is
    // checked.
    auto* engine = new AudioEngine;
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->running.load());
    // A start after the stop ends before its first pass.
    engine->start();
    EXPECT_TRUE(engine->wait(10000));
    EXPECT_FALSE(engine->active.load());
    delete engine;
}

// The cable is made the default for both roles, and the settings name the speakers as the devices
// to restore. Stop without a thread must put the speakers back, serve the pending release of
// 0x5555 and save only 0x1234.
TEST_F(AudioEngineTest, StopWithoutAThreadPutsTheDefaultsBackServesAResetAndSavesTheHolds) {
    svtest::audio::ComScope com;
    const std::u16string speakers = sv::audio::snapshot().endpoints.at(0).id();
    const std::u16string cable = sv::audio::addCablePair().first;
    for (int role : {sv::audio::kRoleConsole, sv::audio::kRoleMultimedia})
        ASSERT_TRUE(sv::audio::setDefault(sv::audio::Flow::Render, role, cable));
    {
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.setValue(QStringLiteral("cable/activeCableId"), QString::fromStdU16String(cable));
        s.setValue(QStringLiteral("cable/restoreConsoleId"), QString::fromStdU16String(speakers));
        s.setValue(QStringLiteral("cable/restoreMultimediaId"), QString::fromStdU16String(speakers));
    }
    auto* engine = new AudioEngine;
    ASSERT_TRUE(engine->holdTable.set(0x1234, 6.5f, true));
    ASSERT_TRUE(engine->holdTable.set(0x5555, 3.0f, true));
    engine->adoptResetKey = 0x5555;
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    const sv::audio::DeviceState state = sv::audio::snapshot();
    EXPECT_EQ(state.findById(speakers)->guid, state.defaults[0][0]);
    EXPECT_EQ(state.findById(speakers)->guid, state.defaults[0][1]);
    EXPECT_EQ(engine->adoptResetKey.load(), 0u);
    QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    EXPECT_EQ(s.value(QStringLiteral("engine/appVolumeHold")).toString(), QStringLiteral("0000000000001234:650;"));
    delete engine;
}

TEST_F(AudioEngineTest, ComFailureEndsTheThreadWithAnError) {
    // The armed fault makes COM initialisation fail, so the thread ends with "COM Init failed". It
    // is disarmed after the wait so that it cannot reach later tests.
    sv::faults::arm("com.initialize", E_OUTOFMEMORY);
    AudioEngine engine;
    QSignalSpy errors(&engine, &AudioEngine::engineError);
    engine.start();
    ASSERT_TRUE(engine.wait(10000));
    sv::faults::disarm("com.initialize");
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].toString(), QStringLiteral("COM Init failed"));
    EXPECT_TRUE(engine.hasError.load());
    EXPECT_FALSE(engine.running.load());
}

TEST_F(AudioEngineTest, StopDuringALongBackOffEndsTheThreadWithinTheBoundedWait) {
    // No output device at all: every loopback pass fails and the loop waits.
    sv::audio::modify([](sv::audio::DeviceState& s) {
        s.endpoints.clear();
        for (auto& flow : s.defaults)
            for (auto& role : flow) role.clear();
        return true;
    });
    auto* engine = new AudioEngine;
    engine->start();
    ASSERT_TRUE(svtest::waitFor([&] { return engine->running.load(); }, 10000));
    // disposeAudioEngine returns true here because the thread ends within its bounded wait, even
    // in the middle of a long back-off.
    EXPECT_TRUE(Sonvari::disposeAudioEngine(engine));
    EXPECT_TRUE(engine->isFinished());
    // Delivers any deferred deletion that disposal posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AudioEngineTest, DisposedEngineWhoseThreadStillRunsDeletesItselfWhenItEnds) {
    // A thread body that ignores the stop for a while stands for a hung
    // session: the engine must neither be destroyed under it nor leak.
    class Hung : public AudioEngine {
    public:
        std::atomic<bool> release{false};
        std::atomic<bool>* destroyed = nullptr;
        ~Hung() override { destroyed->store(true); }

    protected:
        void run() override {
            while (!release.load()) QThread::msleep(5);
        }
    };
    int argc = 1;
    char name[] = "test_engine";
    char* argv[] = {name, nullptr};
    // The application object lets posted events and deferred deletions be delivered in this test.
    QCoreApplication app(argc, argv);
    std::atomic<bool> destroyed{false};
    QObject owner;
    auto* engine = new Hung;
    // Given an owner so the test can check that disposal detaches the engine. Otherwise the
    // owner's destruction at the end of the scope would delete an engine whose thread still runs.
    engine->setParent(&owner);
    engine->destroyed = &destroyed;
    engine->start();
    // Returns false because the thread has not ended. The engine must survive the deferred-delete
    // pass that follows.
    EXPECT_FALSE(Sonvari::disposeAudioEngine(engine));
    EXPECT_EQ(engine->parent(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(destroyed.load());
    engine->release = true;
    // Once released, the thread ends and the engine deletes itself. The loop keeps delivering
    // posted events and deferred deletions until the destructor has run, or the bound runs out.
    EXPECT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return destroyed.load();
        },
        10000));
}

}  // namespace
