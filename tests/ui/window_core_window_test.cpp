// The main window's core in this process, on a host root of its own: the
// tick's liveness rule against a real shared block (driven tick by tick, no
// waiting), the engine's start and end, the settings that reach the block
// and the engine, and the remembered window mode.
#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <fstream>
#include <iterator>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/i18n_tables.h"
#include "app/route_guard.h"
#include "engine/audio_engine.h"
#include "engine/shared_memory.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/qt/settings.h"
#include "platform/time.h"
#include "sv_test.h"
#include "tests/ui/window_view_support.h"
#include "qt_app.h"
#include "tests/ui/window_core_support.h"
#include "platform/inproc.h"
#include "windows/window/user_window.h"
#include "widgets/icon_buttons.h"
#include "widgets/output_device_selector.h"

// The window's engine in cable mode starts its own executable as the
// route-guard helper: this test executable then is the helper and nothing
// else (never the tests again).
const bool routeGuardHelper = [] {
    // Reads the process's own command line from /proc, where the arguments are separated by NUL
    // bytes. The search below therefore looks for "--route-guard" followed by a NUL, so a longer
    // argument that only begins with those characters does not match.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without the flag the initializer yields false and the process goes on to run the tests as
    // usual.
    if (cmdline.find(std::string("--route-guard") + '\0') == std::string::npos) return false;
    int exitCode = 0;
    // When runRouteGuardIfRequested reports that it ran the helper, the process ends with the code
    // it set, before any test starts.
    if (runRouteGuardIfRequested(exitCode)) std::exit(exitCode);
    // The flag was given but the helper did not run: the process still ends, with 70 and without
    // exit handlers, so a helper launch never falls through into the test suite.
    std::_Exit(70);
}();

// Reads the window's count of shared-block copies taken by its tick. The tests compare this count
// with the number of ticks they drove.
struct UserWindowProbe {
    static int sharedMemCopies(const UserWindow& w) { return w.sharedMemCopyCount; }
};

namespace {

using svtest::appSettings;

// Runs on the on-demand window fixture, which supplies open(), ticks(), root() and the window
// pointer used throughout this file.
class WindowCore : public svtest::WindowOnDemandTest {
protected:
    // Null until the window holds a shared-memory object, which is why tests assert on block()
    // before writing its fields.
    SharedMemory::Layout* block() { return window->sharedMemory ? window->sharedMemory->view() : nullptr; }
    // Waits with the event loop turning (the window's own timer ticks).
    static bool runUntil(const std::function<bool()>& cond, int timeoutMs) {
        // Each poll first runs the Qt event loop for up to 20 ms, so the window's own timer and
        // queued signals fire, and then checks the condition. waitFor repeats this until the
        // condition holds or timeoutMs runs out.
        return svtest::waitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return cond();
            },
            timeoutMs);
    }

};

// The liveness rule as driven here: 50 ticks with an unchanged counter leave no engine, the 51st
// starts one, and 30 more keep that same engine. A single outside increment then stops it and
// marks the object as seen, and 80 silent ticks after that do not start it again.
TEST_F(WindowCore, FallbackStartsOnThe51stUnchangedTickAndStopsWhenTheObjectProduces) {
    UserWindow& w = open();
    ASSERT_NE(block(), nullptr);
    EXPECT_EQ(w.engine, nullptr);
    ticks(50);
    EXPECT_EQ(w.engine, nullptr);
    ticks(1);
    ASSERT_NE(w.engine, nullptr);
    // Kept so that a second start would show up as a different engine pointer in place of this
    // one.
    Sonvari::AudioEngine* first = w.engine;
    ticks(30);
    EXPECT_EQ(w.engine, first);  // once: the mirror's own increments are not activity

    // The object publishes: one increment of the counter.
    InterlockedIncrement(w.sharedMemory->updateCounterWord());
    // One tick after a single increment is enough for the window to notice the change and drop the
    // engine.
    ticks(1);
    EXPECT_EQ(w.engine, nullptr);
    // The seen flag stays set, and it is what keeps the 80 silent ticks below from counting toward
    // a new fallback.
    EXPECT_TRUE(w.apoWatch.apoSeen);
    // A silent object after it was seen does not bring the fallback back.
    ticks(80);
    EXPECT_EQ(w.engine, nullptr);
}

// The counter moves on every third tick (i = 0, 3, 6, ...), so there is never a run of 51
// unchanged ticks, and the engine must stay null after each of the 120 ticks.
TEST_F(WindowCore, ObjectActiveFromTheStartNeverStartsTheFallback) {
    UserWindow& w = open();
    for (int i = 0; i < 120; ++i) {
        // The increment comes before the tick on i = 0, so the object is already active on the
        // very first tick.
        if (i % 3 == 0) InterlockedIncrement(w.sharedMemory->updateCounterWord());
        w.runTick();
        ASSERT_EQ(w.engine, nullptr) << i;
    }
}

TEST_F(WindowCore, CablePresentAtStartStartsTheEngineAtOnce) {
    // The cable pair is added before the window is built, so the window's start-up probe finds it.
    sv::audio::addCablePair();
    UserWindow& w = open();
    EXPECT_TRUE(w.cablePresent);
    ASSERT_NE(w.engine, nullptr);
    // The counter's changes do not stop an engine that carries the cable route.
    InterlockedIncrement(w.sharedMemory->updateCounterWord());
    // Three ticks after a counter change: in cable mode the counter is not grounds for a stop, so
    // the engine stays.
    ticks(3);
    EXPECT_NE(w.engine, nullptr);
}

// The grace key holds a time in ms since the epoch. Now + 60 s counts as a pending installer
// hand-off and starts the engine at once. Now - 1 s has expired: no engine starts and the key is
// removed from the settings.
TEST_F(WindowCore, InstallerHandOffInTheFutureStartsAtOnceOneInThePastIsRemoved) {
    appSettings().setValue("cableInstallGraceUntilMs", QDateTime::currentMSecsSinceEpoch() + 60000);
    {
        // The inner scope ends this reference before window.reset() destroys the window it points
        // to.
        UserWindow& w = open();
        EXPECT_TRUE(w.installerHandoff);
        EXPECT_NE(w.engine, nullptr);
    }
    // The first window is destroyed so that the next open() builds a new one from the changed
    // setting.
    window.reset();
    appSettings().setValue("cableInstallGraceUntilMs", QDateTime::currentMSecsSinceEpoch() - 1000);
    UserWindow& w = open();
    EXPECT_FALSE(w.installerHandoff);
    EXPECT_EQ(w.engine, nullptr);
    EXPECT_FALSE(appSettings().contains("cableInstallGraceUntilMs"));
}

// Each setNormMode write raises the block's settings sequence by 2. Mode 0 gives target -13 and
// mode 2 gives -18, and both also reach an engine that is already running. The unknown mode 7 is
// stored unchanged but gives -15.
TEST_F(WindowCore, ModeChangeReachesTheBlockAndARunningEngine) {
    UserWindow& w = open();
    ASSERT_NE(block(), nullptr);
    // The sequence is taken as a base so that each later write can be checked as a step of exactly
    // 2.
    const std::int32_t before = block()->settings.sequence;
    w.setNormMode(0);
    EXPECT_EQ(block()->settings.sequence, before + 2);
    EXPECT_EQ(block()->settings.target, -13.0f);
    EXPECT_EQ(block()->settings.mode, 0);
    EXPECT_EQ(appSettings().value("normMode").toInt(), 0);

    // 51 unchanged ticks start the fallback engine, which must take up mode 0 even though it was
    // set before the engine existed.
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    // The mode chosen before the engine existed is what it starts with.
    EXPECT_EQ(w.engine->targetLufs.load(), -13.0f);
    EXPECT_EQ(w.engine->modeOffsetDb.load(), 4.0f);

    w.setNormMode(2);
    EXPECT_EQ(block()->settings.target, -18.0f);
    EXPECT_EQ(block()->settings.sequence, before + 4);
    EXPECT_EQ(w.engine->targetLufs.load(), -18.0f);
    // The running engine is checked against the mode table for mode 2 rather than against
    // literals, so all three factors must follow the mode change.
    const Sonvari::EngineModeFactors strong = Sonvari::engineModeFactors(2);
    EXPECT_EQ(w.engine->modeOffsetDb.load(), strong.offsetDb);
    EXPECT_EQ(w.engine->modeDeadbandDb.load(), strong.deadbandDb);
    EXPECT_EQ(w.engine->modeTimeScale.load(), strong.timeScale);

    // An unknown index is stored as given and regulates as Normal.
    w.setNormMode(7);
    EXPECT_EQ(w.normMode, 7);
    EXPECT_EQ(appSettings().value("normMode").toInt(), 7);
    EXPECT_EQ(block()->settings.target, -15.0f);
}

// The stored normMode at start decides the window's target: absent gives -15, 0 gives -13, 2 gives
// -18, and 3 gives -15. Each case builds a new window and then destroys it.
TEST_F(WindowCore, StoredModeSetsTheTargetAtStart) {
    struct Case {
        QVariant stored;
        float target;
    };
    const Case cases[] = {{QVariant(), -15.0f}, {0, -13.0f}, {2, -18.0f}, {3, -15.0f}};
    for (const Case& c : cases) {
        // An invalid QVariant marks "never stored", so the key is removed instead of being
        // written.
        if (c.stored.isValid()) appSettings().setValue("normMode", c.stored);
        else appSettings().remove("normMode");
        UserWindow& w = open();
        EXPECT_EQ(w.targetLufs, c.target) << c.stored.toInt();
        // Reset before the next case, so each open() reads the setting afresh.
        window.reset();
    }
}

// Switching off through the button clears regulationEnabled, writes enabled 0 to the block with
// one sequence step of 2, and disables the engine. Switching on again moves switchOnTimeMs forward
// or leaves it equal. A repeated "on" leaves that time unchanged.
TEST_F(WindowCore, SwitchOffReachesTheBlockAndTheEngine) {
    UserWindow& w = open();
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    const std::int32_t before = block()->settings.sequence;
    ASSERT_NE(w.enableButton, nullptr);
    // setChecked emits the toggle, and the same-thread signal reaches the window's handler before
    // the checks below run.
    w.enableButton->setChecked(false);
    EXPECT_FALSE(w.regulationEnabled);
    EXPECT_EQ(block()->settings.enabled, 0);
    EXPECT_EQ(block()->settings.sequence, before + 2);
    EXPECT_FALSE(w.engine->enabled.load());

    const std::int64_t onBefore = w.switchOnTimeMs;
    w.enableButton->setChecked(true);
    EXPECT_EQ(block()->settings.enabled, 1);
    EXPECT_TRUE(w.engine->enabled.load());
    const std::int64_t onAt = w.switchOnTimeMs;
    EXPECT_GE(onAt, onBefore);
    // Already on: the switch-on time stays.
    w.onEnableToggled(true);
    EXPECT_EQ(w.switchOnTimeMs, onAt);
}

// persistUiMode writes ui/lastMode only when the mode differs from lastPersistedUiMode. It never
// writes once sessionEnding is set.
TEST_F(WindowCore, UiModeIsWrittenOnlyOnChangeAndNeverAtSessionEnd) {
    UserWindow& w = open();
    EXPECT_EQ(w.lastPersistedUiMode, "window");
    // With the key removed, any write by the next call would make the key reappear, so its absence
    // proves that nothing was written.
    appSettings().remove("ui/lastMode");
    w.persistUiMode("window");
    EXPECT_FALSE(appSettings().contains("ui/lastMode"));  // unchanged: not written again
    w.persistUiMode("tray");
    EXPECT_EQ(appSettings().value("ui/lastMode").toString(), "tray");
    w.persistUiMode("window");
    EXPECT_EQ(appSettings().value("ui/lastMode").toString(), "window");
    // Once the session is ending, even a changed mode is neither written nor remembered as
    // persisted.
    w.sessionEnding = true;
    w.persistUiMode("tray");
    EXPECT_EQ(appSettings().value("ui/lastMode").toString(), "window");
    EXPECT_EQ(w.lastPersistedUiMode, "window");
}

// The stored lastMode combines with the optional startMode. window shows the window; tray starts
// hidden; mini with startMode tray starts hidden as tray; mini with auto starts hidden and stays
// mini; an unknown word shows the window and is stored as window.
TEST_F(WindowCore, StartModeFromTheStoredModeAndThePreference) {
    struct Case {
        const char* lastMode;
        const char* startMode;
        bool hidden;
        const char* persisted;
    };
    const Case cases[] = {
        {"window", nullptr, false, "window"}, {"tray", nullptr, true, "tray"},      {"mini", "tray", true, "tray"},
        {"mini", "auto", true, "mini"},       {"bogus", nullptr, false, "window"},
    };
    for (const Case& c : cases) {
        // A null startMode in the table means the key is removed for that case.
        appSettings().setValue("ui/lastMode", c.lastMode);
        if (c.startMode) appSettings().setValue("ui/startMode", c.startMode);
        else appSettings().remove("ui/startMode");
        UserWindow& w = open();
        EXPECT_EQ(w.startedHidden, c.hidden) << c.lastMode;
        EXPECT_EQ(w.isVisible(), !c.hidden) << c.lastMode;
        EXPECT_EQ(w.lastPersistedUiMode, QByteArray(c.persisted)) << c.lastMode;
        window.reset();
    }
    // A stored word that is none of the three is replaced by "window".
    EXPECT_EQ(appSettings().value("ui/lastMode").toString(), "window");
}

TEST_F(WindowCore, OutputRouteIgnoredWhileTheListIsRebuilt) {
    // A cable pair is present, so the window starts an engine that has an output route to set.
    sv::audio::addCablePair();
    UserWindow& w = open();
    ASSERT_NE(w.engine, nullptr);
    ASSERT_NE(w.outputCombo, nullptr);
    // Two devices are supplied, with dev-b as the current one. The list then holds at least three
    // items, and the tests below use index 0 as automatic and index 2 as dev-b.
    w.onOutputDevicesChanged({"{dev-a}", "{dev-b}"}, {"Speakers A", "Speakers B"}, "{dev-b}", "Speakers B", false);
    ASSERT_GE(w.outputCombo->count(), 3);
    // Index 2 stores manual mode with dev-b's id and hands the name "Speakers B" to the engine.
    w.requestOutputRoute(2);
    EXPECT_EQ(appSettings().value("cable/outputMode").toString(), "manual");
    EXPECT_EQ(appSettings().value("cable/manualDeviceId").toString(), "{dev-b}");
    {
        // The engine's manual device name is read under its deviceMutex.
        QMutexLocker lock(&w.engine->deviceMutex);
        EXPECT_EQ(w.engine->manualDeviceName, "Speakers B");
    }
    // A rebuild that lands on the first item is not the user's choice.
    w.outputListRefilling = true;
    // outputListRefilling is set just above, as during a rebuild. Index 0 must then leave the
    // stored manual route alone.
    w.requestOutputRoute(0);
    w.outputListRefilling = false;
    EXPECT_EQ(appSettings().value("cable/outputMode").toString(), "manual");
    // The user's own choice of the first item is "automatic".
    w.requestOutputRoute(0);
    // The same index chosen outside a rebuild means automatic, and the manual device id is
    // removed.
    EXPECT_EQ(appSettings().value("cable/outputMode").toString(), "automatic");
    EXPECT_FALSE(appSettings().contains("cable/manualDeviceId"));
}

// The regulation scope goes to the settings and to the engine only. The block's sequence stays
// where it was, because the block has no field for it.
TEST_F(WindowCore, RegulationScopeIsStoredAndReachesTheEngine) {
    UserWindow& w = open();
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    const std::int32_t before = block()->settings.sequence;
    w.setRegulationScope(true);
    EXPECT_TRUE(w.regulationFull);
    EXPECT_TRUE(appSettings().value("regulationFull").toBool());
    EXPECT_TRUE(w.engine->regulationFull.load());
    w.setRegulationScope(false);
    EXPECT_FALSE(w.engine->regulationFull.load());
    EXPECT_EQ(block()->settings.sequence, before);  // the object has no scope setting
}

TEST_F(WindowCore, AdoptRequestsPassTheirGates) {
    UserWindow& w = open();
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    // Not armed: nothing reaches the engine.
    w.requestAdopt(0);
    // The tracker is not armed yet, so the request is dropped.
    EXPECT_FALSE(w.engine->adoptRequested.load());
    w.adoptTracker.armed = true;
    w.adoptTracker.enabled = true;
    w.regulationEnabled = false;
    // Armed and enabled but with regulation off, the request is still dropped. It only gets
    // through once all three conditions hold, as on the next call.
    w.requestAdopt(1);
    EXPECT_FALSE(w.engine->adoptRequested.load());
    w.regulationEnabled = true;
    w.requestAdopt(2);
    EXPECT_TRUE(w.engine->adoptRequested.load());

    // Reset: nothing held, then a held key.
    w.adoptHeldKey = 0;
    // With no held key, a reset passes 0 to the engine.
    w.requestAdoptReset(0);
    EXPECT_EQ(w.engine->adoptResetKey.load(), 0u);
    w.adoptHeldKey = 42;
    // A held state with event 2 is set up, so the reset can be seen clearing the event while it
    // re-shows the state.
    w.lastAdoptState.held = true;
    w.lastAdoptState.event = 2;
    // The held key 42 reaches the engine as its reset key, and the window's held key goes back to
    // 0.
    w.requestAdoptReset(1);
    EXPECT_EQ(w.engine->adoptResetKey.load(), 42u);
    EXPECT_EQ(w.adoptHeldKey, 0u);
    EXPECT_EQ(w.lastAdoptState.event, 0);  // re-shown without its event
}

// The tray entry gets a tab and the hotkey text only while the adopt hotkey is registered. Qt
// shows text after a tab in a menu item as the shortcut column.
TEST_F(WindowCore, TheTrayAdoptEntryFollowsTheHotkey) {
    UserWindow& w = open();
    ASSERT_NE(w.trayAdoptAction, nullptr);
    const i18n_main::Strings& texts = i18n_main::strings();
    w.adoptHotkeyRegistered = false;
    w.adoptResetHotkeyRegistered = false;
    w.refreshAdoptToolTips();
    EXPECT_EQ(w.trayAdoptAction->text(), texts.adoptKeep);
    w.adoptHotkeyRegistered = true;
    w.refreshAdoptToolTips();
    EXPECT_EQ(w.trayAdoptAction->text(), texts.adoptKeep + '\t' + texts.adoptHotkey);
    ASSERT_NE(w.adoptButton, nullptr);
    EXPECT_TRUE(w.adoptButton->toolTip().contains(texts.adoptHotkeyHint));
    EXPECT_EQ(w.adoptGraphButton->toolTip(), w.adoptButton->toolTip());
    // The reset tooltip opens with its label in bold. It carries no hotkey hint, since the reset
    // hotkey was left unregistered above.
    EXPECT_TRUE(w.adoptResetButton->toolTip().startsWith("<b>" + adoptResetTexts().adoptResetLabel + "</b><br>"));
    EXPECT_FALSE(w.adoptResetButton->toolTip().contains(adoptResetTexts().adoptResetHotkeyHint));
}

// Values written into the block by hand: one increment and one tick put gain -3 as "-3.0 dB" and
// loudness -20 as "-20.0 LUFS". Loudness of exactly -80 shows as silence. serviceReady 0 shows a
// dash and the starting status.
TEST_F(WindowCore, ObjectBranchReadsTheBlock) {
    UserWindow& w = open();
    ASSERT_NE(block(), nullptr);
    ASSERT_NE(w.ringValueLabel, nullptr);
    block()->serviceReady = 1;
    block()->meter.lufs = -20.0f;
    block()->meter.gain = -3.0f;
    block()->meter.target = -18.0f;
    InterlockedIncrement(w.sharedMemory->updateCounterWord());
    ticks(1);
    EXPECT_EQ(w.ringValueLabel->text(), "-3.0 dB");
    EXPECT_TRUE(w.ringValueLabel->styleSheet().contains("#d29922"));
    EXPECT_EQ(w.ringLufsLabel->text(), "-20.0 LUFS");
    EXPECT_TRUE(w.ringLufsLabel->styleSheet().contains("#40e8d0"));

    block()->meter.lufs = -80.0f;  // exactly -80 is silence
    ticks(1);
    EXPECT_EQ(w.ringValueLabel->text(), i18n_main::strings().statusSilence);

    block()->serviceReady = 0;
    ticks(1);
    EXPECT_EQ(w.ringValueLabel->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(w.engineStatusLabel->text(), i18n_main::strings().statusStarting);
    // Three ticks ran, and each took one copy of the block, whatever branch the readout took.
    EXPECT_EQ(UserWindowProbe::sharedMemCopies(w), 3);
}

TEST_F(WindowCore, TheBoundObjectIsReadThroughTheBlockAndSwitchingOffReachesIt) {
    // The real object is registered as a COM server, and the scene binds it to the speakers.
    ASSERT_EQ(sv::com::registerServer(svtest::binDir() / "sonvari-apo.so"), S_OK);
    svtest::BackgroundScene scene(root(), true);
    // Built directly instead of through open(), so its 100 ms timer keeps running, and runUntil
    // turns the event loop to let that timer tick.
    window = std::make_unique<UserWindow>();  // with its own 100 ms timer
    UserWindow& w = *window;
    // The object publishes real readings; past the 51st tick no fallback runs.
    ASSERT_TRUE(runUntil([&] { return block() && block()->meter.lufs > -70.0f; }, 20000));
    // More than 55 copies means the window is past its 51st tick with real readings, the point
    // where an unchanged counter would have started the fallback.
    ASSERT_TRUE(runUntil([&] { return UserWindowProbe::sharedMemCopies(w) > 55; }, 20000));
    EXPECT_EQ(w.engine, nullptr);
    EXPECT_TRUE(w.apoWatch.apoSeen);
    EXPECT_NE(w.ringValueLabel->text(), QString::fromUtf8("\u2014"));
    EXPECT_TRUE(w.ringLufsLabel->text().endsWith(" LUFS"));

    // Switched off: the object goes to bypass (it publishes -100 LUFS then)
    // within a few ticks, and the readout says so.
    w.enableButton->setChecked(false);
    // Both values are required at once, so a reading of -100 with a nonzero gain does not count as
    // bypass.
    EXPECT_TRUE(runUntil([&] { return block()->meter.lufs == -100.0f && block()->meter.gain == 0.0f; }, 3000));
    EXPECT_TRUE(runUntil([&] { return w.ringValueLabel->text() == i18n_main::strings().statusSwitchedOff; }, 3000));
    EXPECT_EQ(w.engine, nullptr);
    window.reset();
}

TEST_F(WindowCore, TheWindowModeSurvivesARestart) {
    {
        UserWindow& w = open();
        EXPECT_TRUE(w.isVisible());
        // Closing hides the window to the tray and records tray as the mode, which the second
        // window picks up at start.
        w.close();  // hides to the tray
        EXPECT_FALSE(w.isVisible());
        window.reset();
    }
    UserWindow& w = open();
    EXPECT_TRUE(w.startedHidden);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.lastPersistedUiMode, "tray");
}

TEST_F(WindowCore, QuitEndsWithTheEngineStoppedAndTheDefaultsBack) {
    const std::string speakers = defaultRender();
    sv::audio::addCablePair();
    UserWindow& w = open();
    ASSERT_NE(w.engine, nullptr);
    // The QPointer becomes null when the engine object is deleted, so the test can check the
    // deletion without touching a freed pointer.
    QPointer<Sonvari::AudioEngine> engine = w.engine;
    // The cable route takes the default over while it runs.
    ASSERT_TRUE(runUntil([&] { return defaultRender() != speakers; }, 20000));
    // The quit entry is found by its translated text among the tray menu's actions.
    QAction* quit = nullptr;
    for (QAction* a : w.trayMenu->actions())
        if (a->text() == i18n_main::strings().trayQuit) quit = a;
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    EXPECT_TRUE(w.quitRequested);
    // No event loop runs here, so the deferred deletes posted during teardown are delivered by
    // hand.
    window.reset();  // as main does after the event loop
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(engine.isNull());
    EXPECT_EQ(defaultRender(), speakers);
}

// An engine whose thread ignores the stop for a while: a hung session.
class HungEngine : public Sonvari::AudioEngine {
public:
    // Holds only a reference, so the flag must outlive the engine, which deletedOnceReleased waits
    // for.
    explicit HungEngine(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
    ~HungEngine() override { destroyed_ = true; }
    std::atomic<bool> release{false};

protected:
    // Sets active and then spins in 5 ms steps until release is set. It ignores any request to
    // stop the thread.
    void run() override {
        active = true;
        while (!release.load()) QThread::msleep(5);
    }

private:
    std::atomic<bool>& destroyed_;
};

// Sets release, then keeps delivering posted events and deferred deletes until the destructor has
// run, for at most 10 s. True means the engine was deleted after its thread finished.
bool deletedOnceReleased(HungEngine* engine, std::atomic<bool>& destroyed) {
    engine->release = true;
    return svtest::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return destroyed.load();
        },
        10000);
}

// A hung engine is let go in two ways, by the tick's stop and by the window's end. In both cases
// it is detached from the window but not destroyed while its thread runs, and it is destroyed once
// released.
TEST_F(WindowCore, AHungEngineIsLetGoNeverDeletedWhileItRuns) {
    UserWindow& w = open();
    // The tick's stop when the object produces data.
    std::atomic<bool> firstGone{false};
    auto* first = new HungEngine(firstGone);
    // Parented to the window like the window's own engine, so the test can see the window take its
    // parent away when it lets go.
    first->setParent(&w);
    w.engine = first;
    first->start();
    InterlockedIncrement(w.sharedMemory->updateCounterWord());
    ticks(1);
    EXPECT_EQ(w.engine, nullptr);
    EXPECT_EQ(first->parent(), nullptr);
    // A pass of deferred deletes while the thread still spins must not destroy the engine.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(firstGone.load());
    EXPECT_TRUE(deletedOnceReleased(first, firstGone));

    // The window's end.
    std::atomic<bool> secondGone{false};
    // The same check again, this time with the window's destructor letting go instead of the tick.
    auto* second = new HungEngine(secondGone);
    second->setParent(&w);
    w.engine = second;
    second->start();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(secondGone.load());
    EXPECT_TRUE(deletedOnceReleased(second, secondGone));
}

// A started fallback engine that is running is deleted as part of destroying the window.
TEST_F(WindowCore, DestroyingTheWindowEndsTheEngine) {
    UserWindow& w = open();
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    QPointer<Sonvari::AudioEngine> engine = w.engine;
    // Waits for the thread to be running before the window is destroyed, so the test covers ending
    // a live engine.
    ASSERT_TRUE(svtest::waitFor([&] { return engine->isRunning(); }));
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(engine.isNull());
}

}  // namespace
