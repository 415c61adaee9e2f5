// Sleep, wake-up, session end, the global hotkeys and the adopt controls of
// the main window in this process, on a host root of its own. The resume's
// delayed steps go through the window's scheduling seam, so the tests run
// them one by one instead of waiting for them.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "app/i18n_tables.h"
#include "engine/audio_engine.h"
#include "engine/shared_memory.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/hotkey.h"
#include "platform/qt/settings.h"
#include "windows/window/hotkey_filter.h"
#include "platform/sysmsg.h"
#include "qt_app.h"
#include "sv_test.h"
#include "tests/ui/window_view_support.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/pages/shortcuts_page.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"

namespace {

using svtest::appSettings;

struct Step {
    int ms;
    QObject* context;
    std::function<void()> run;
};

// An engine whose thread ignores the stop until released: a driver that hangs.
class HangingEngine : public Sonvari::AudioEngine {
public:
    std::atomic<bool> release{false};

protected:
    void run() override {
        while (!release.load()) QThread::msleep(5);
    }
};

// An engine that never gets an audio loop going and reports nothing (its
// thread is never started here).
class SilentEngine : public Sonvari::AudioEngine {
protected:
    void run() override {}
};

class WindowPower : public svtest::WindowOnDemandTest {
protected:
    UserWindow& open() {
        WindowOnDemandTest::open();
        window->scheduleStep = [this](int ms, QObject* context, std::function<void()> run) {
            steps.push_back({ms, context, std::move(run)});
        };
        return *window;
    }
    // Runs the oldest scheduled step of that delay.
    bool runStep(int ms) {
        for (auto it = steps.begin(); it != steps.end(); ++it) {
            if (it->ms != ms) continue;
            Step step = std::move(*it);
            steps.erase(it);
            step.run();
            return true;
        }
        return false;
    }
    int stepsOf(int ms) const {
        int n = 0;
        for (const Step& s : steps) n += s.ms == ms;
        return n;
    }
    // Lets the host's posted messages reach the native event filters.
    static bool deliverUntil(const std::function<bool()>& cond) {
        return svtest::waitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return cond();
            },
            10000);
    }
    // Turns the event loop for a moment, for messages that change nothing.
    static void settle() {
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // A message straight into the window's filter.
    static bool filter(UserWindow& w, UINT message, WPARAM wParam) {
        HotkeyFilter f(&w);
        MSG msg;
        msg.message = message;
        msg.wParam = wParam;
        return f.nativeEventFilter("windows_generic_MSG", &msg, nullptr);
    }

    std::vector<Step> steps;
};

TEST_F(WindowPower, SuspendStopsLinkAndEngineResumeRestartsBothAfterItsStep) {
    UserWindow& w = open();
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    ASSERT_TRUE(svtest::waitFor([&] { return w.engine->isRunning(); }));
    Sonvari::AudioEngine* before = w.engine;
    w.tickTimer->start();

    sv::host::postSuspend(static_cast<DWORD>(getpid()));
    ASSERT_TRUE(deliverUntil([&] { return w.suspended; }));
    EXPECT_EQ(w.generation.load(), 1u);
    EXPECT_EQ(w.sharedMemory, nullptr);
    EXPECT_FALSE(w.tickTimer->isActive());
    EXPECT_FALSE(w.engine->running.load());
    // A loaded machine may take longer than the stop's bound; this test is
    // about an engine that did end.
    ASSERT_TRUE(svtest::waitFor([&] { return !w.engine->isRunning(); }, 10000));
    EXPECT_EQ(w.apoWatch.ticksWithoutChange, 0);
    EXPECT_FALSE(w.apoWatch.apoSeen);

    // Windows sends both resume events for one wake: one resume step.
    sv::host::postResume(static_cast<DWORD>(getpid()));
    ASSERT_TRUE(deliverUntil([&] { return !w.suspended; }));
    settle();
    EXPECT_EQ(stepsOf(2000), 1);
    EXPECT_EQ(w.sharedMemory, nullptr);  // nothing before the step

    ASSERT_TRUE(runStep(2000));
    EXPECT_NE(w.sharedMemory, nullptr);
    ASSERT_NE(w.engine, nullptr);
    EXPECT_TRUE(w.orphanedEngines.isEmpty());
    EXPECT_TRUE(svtest::waitFor([&] { return w.engine->isRunning() && w.engine->running.load(); }, 10000));
    EXPECT_TRUE(w.tickTimer->isActive());
    EXPECT_EQ(stepsOf(30000), 1);
    (void)before;
}

TEST_F(WindowPower, ASuspendBeforeTheResumeStepMakesItStale) {
    UserWindow& w = open();
    w.onSystemSuspend();
    w.onSystemResume();
    w.onSystemSuspend();
    EXPECT_EQ(w.generation.load(), 2u);
    ASSERT_TRUE(runStep(2000));
    // The stale step re-creates nothing and starts nothing.
    EXPECT_EQ(w.sharedMemory, nullptr);
    EXPECT_FALSE(w.tickTimer->isActive());
    EXPECT_EQ(stepsOf(30000), 0);
    // The next wake brings its own step.
    w.onSystemResume();
    ASSERT_TRUE(runStep(2000));
    EXPECT_NE(w.sharedMemory, nullptr);
    EXPECT_EQ(w.engine, nullptr);  // no engine before: the tick's rule decides
    EXPECT_TRUE(w.tickTimer->isActive());
}

TEST_F(WindowPower, AnEngineThreadThatSurvivesTheSuspendIsOrphanedAndReplaced) {
    UserWindow& w = open();
    auto* hung = new HangingEngine;
    hung->setParent(&w);
    w.engine = hung;
    hung->start();
    w.onSystemSuspend();
    EXPECT_TRUE(hung->isRunning());
    w.onSystemResume();
    ASSERT_TRUE(runStep(2000));
    ASSERT_EQ(w.orphanedEngines.size(), 1);
    EXPECT_EQ(w.orphanedEngines.front(), hung);
    EXPECT_EQ(hung->parent(), nullptr);
    EXPECT_FALSE(hung->running.load());
    ASSERT_NE(w.engine, nullptr);
    EXPECT_NE(w.engine, hung);

    hung->release = true;
    ASSERT_TRUE(hung->wait(10000));
    delete hung;
}

TEST_F(WindowPower, TheResumeWatchdogReplacesOnlyASilentEngineOfItsGeneration) {
    struct Case {
        bool active;
        bool error;
        int generationShift;
        bool replaced;
    };
    const Case cases[] = {
        {false, false, 0, true},
        {true, false, 0, false},
        {false, true, 0, false},
        {false, false, 1, false},
    };
    for (const Case& c : cases) {
        UserWindow& w = open();
        auto* silent = new SilentEngine;
        silent->setParent(&w);
        w.engine = silent;
        silent->active = c.active;
        silent->hasError = c.error;
        const std::uint32_t g = w.generation.load();
        w.generation += c.generationShift;
        w.resumeWatchdog(g);
        EXPECT_EQ(w.engine != silent, c.replaced) << c.active << c.error << c.generationShift;
        EXPECT_EQ(w.orphanedEngines.size(), c.replaced ? 1 : 0);
        if (c.replaced) {
            EXPECT_NE(w.engine, nullptr);
            delete silent;  // never started: nothing left running
        }
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The cable is there, the engine stays in loopback mode and the notice is
// due when the machine sleeps: after the wake the line stays empty for
// another 20 s of ticks, then comes back.
TEST_F(WindowPower, TheCompatibilityNoticeWaitsItsTimeAgainAfterAWake) {
    UserWindow& w = open();
    sv::ManualClock clock{1000};
    w.clock = &clock;
    auto* loopback = new SilentEngine;  // never started: not in cable mode
    loopback->setParent(&w);
    w.engine = loopback;
    w.cablePresent = true;
    w.routeAvailable = true;
    w.refreshRegulationScope();
    w.updateCableCompatNotice();
    clock.advanceMs(20000);
    w.updateCableCompatNotice();
    ASSERT_TRUE(w.compat.compatLineShown);
    ASSERT_FALSE(w.regHintLabel->isHidden());

    w.onSystemSuspend();
    EXPECT_FALSE(w.compat.compatLineShown);
    EXPECT_TRUE(w.regHintLabel->isHidden());
    clock.advanceMs(3600 * 1000);  // an hour asleep
    w.onSystemResume();
    ASSERT_TRUE(runStep(2000));
    ASSERT_NE(w.engine, nullptr);
    ASSERT_FALSE(w.engine->cableActive.load());

    for (int i = 0; i < 200; ++i) {  // 19.9 s of ticks
        w.updateCableCompatNotice();
        ASSERT_FALSE(w.compat.compatLineShown) << "tick " << i;
        ASSERT_FALSE(w.compatNoticeDue) << "tick " << i;
        clock.advanceMs(100);
    }
    w.updateCableCompatNotice();  // 20 s after the first tick of the wake
    EXPECT_TRUE(w.compatNoticeDue);
    EXPECT_TRUE(w.compat.compatLineShown);
    EXPECT_FALSE(w.regHintLabel->isHidden());
}

TEST_F(WindowPower, TheResumeQuietensTheCaptureGuardAndChecksLater) {
    UserWindow& w = open();
    auto* guard = new CaptureGuardHost(&w, CaptureGuardHost::Hooks{});
    w.captureGuard = guard;
    guard->confirmTimer->start(3000);
    w.onSystemSuspend();
    const std::int64_t before = captureGuardSteadyMs();
    w.onSystemResume();
    EXPECT_GE(guard->nextAllowedMs, before + 15000);
    EXPECT_LE(guard->nextAllowedMs, captureGuardSteadyMs() + 15000);
    EXPECT_FALSE(guard->confirmTimer->isActive());
    ASSERT_EQ(stepsOf(16000), 1);
    for (const Step& s : steps) {
        if (s.ms == 16000) {
            EXPECT_EQ(s.context, guard);
        }
    }
}

TEST_F(WindowPower, SessionEndPutsTheDefaultsBackOnceAndSavesTheHolds) {
    const std::string speakers = defaultRender();
    sv::audio::addCablePair();
    UserWindow& w = open();
    ASSERT_NE(w.engine, nullptr);
    // The cable route takes the default over while it runs.
    ASSERT_TRUE(svtest::waitFor([&] { return defaultRender() != speakers; }, 20000));
    const std::string cable = defaultRender();
    w.engine->holdTable.set(0x1234, 6.0f, true);

    // A cancelled end changes nothing.
    EXPECT_FALSE(filter(w, WM_ENDSESSION, 0));
    EXPECT_FALSE(w.sessionEnding);
    EXPECT_EQ(defaultRender(), cable);

    sv::host::postEndSession(true, 0, static_cast<DWORD>(getpid()));
    ASSERT_TRUE(deliverUntil([&] { return w.sessionEnding; }));
    EXPECT_EQ(defaultRender(), speakers);
    EXPECT_FALSE(w.engine->running.load());
    EXPECT_TRUE(appSettings().value("engine/appVolumeHold").toString().contains("0000000000001234"))
        << appSettings().value("engine/appVolumeHold").toString().toStdString();

    // A second message does not act again: the holds changed since are not saved.
    ASSERT_TRUE(svtest::waitFor([&] { return !w.engine->isRunning(); }, 10000));
    w.engine->holdTable.set(0x5678, 3.0f, true);
    const QString saved = appSettings().value("engine/appVolumeHold").toString();
    EXPECT_FALSE(filter(w, WM_ENDSESSION, 1));
    EXPECT_EQ(appSettings().value("engine/appVolumeHold").toString(), saved);
}

TEST_F(WindowPower, HotkeysAreRegisteredWithTheirModifiersAndATakenOneStaysOut) {
    sv::host::markHotkeyTaken({MOD_CONTROL | MOD_ALT, 0x4C});
    UserWindow& w = open();
    struct Row {
        int id;
        UINT modifiers;
        UINT vk;
    };
    const Row rows[] = {{1, 0x0003, 0x41}, {2, 0x0003, 0x4D}, {4, 0x4007, 0x31}, {5, 0x4007, 0x32},
                        {6, 0x4007, 0x33}, {7, 0x4007, 0x4C}};
    std::vector<sv::host::HotkeyRegistration> ours;
    for (const auto& r : sv::host::hotkeys())
        if (r.processId == static_cast<DWORD>(getpid())) ours.push_back(r);
    ASSERT_EQ(ours.size(), 6u);
    for (const Row& row : rows) {
        bool found = false;
        for (const auto& r : ours)
            if (r.id == row.id) {
                found = true;
                EXPECT_EQ(r.modifiers, row.modifiers) << row.id;
                EXPECT_EQ(r.vk, row.vk) << row.id;
            }
        EXPECT_TRUE(found) << row.id;
    }
    for (int id = 1; id <= 7; ++id) EXPECT_EQ(w.hotkeyRegistered[id], id != 3) << id;
    EXPECT_FALSE(w.adoptHotkeyRegistered);
    EXPECT_TRUE(w.adoptResetHotkeyRegistered);
    const i18n_main::Strings& texts = i18n_main::strings();
    EXPECT_EQ(w.trayAdoptAction->text(), texts.adoptKeep);
    EXPECT_FALSE(w.adoptButton->toolTip().contains(texts.adoptHotkeyHint));
    EXPECT_TRUE(w.adoptResetButton->toolTip().contains(adoptResetTexts().adoptResetHotkeyHint));
    // The shortcuts page shows it as taken when it opens, and only it.
    ASSERT_NE(w.shortcutsPage, nullptr);
    w.openShortcutsPage();
    for (std::size_t i = 0; i < w.shortcutsPage->rows.size(); ++i)
        EXPECT_EQ(w.shortcutsPage->rows[i]->taken, ShortcutsPageWidget::kRowHotkeyIds[i] == 3) << i;

    // The window's end gives every combination back.
    window.reset();
    for (const auto& r : sv::host::hotkeys()) EXPECT_NE(r.processId, static_cast<DWORD>(getpid()));
}

TEST_F(WindowPower, EachHotkeyReachesItsAction) {
    struct Case {
        int id;
        int modeBefore;
        int modeAfter;
        bool modeWritten;
    };
    const Case cases[] = {
        {2, 1, 2, true}, {2, 2, 0, true},   // next mode wraps from Strong to Light
        {4, 1, 0, true}, {4, 0, 0, false},  // the mode already set: nothing
        {5, 2, 1, true}, {6, 1, 2, true}, {6, 2, 2, false},
    };
    UserWindow& w = open();
    for (const Case& c : cases) {
        w.setNormMode(c.modeBefore);
        const std::int32_t sequence = w.sharedMemory->view()->settings.sequence;
        EXPECT_TRUE(filter(w, WM_HOTKEY, static_cast<WPARAM>(c.id)));
        EXPECT_EQ(w.normMode, c.modeAfter) << c.id << " from " << c.modeBefore;
        EXPECT_EQ(w.sharedMemory->view()->settings.sequence != sequence, c.modeWritten) << c.id;
    }
    // Not ours: left to others.
    EXPECT_FALSE(filter(w, WM_HOTKEY, 8));
    EXPECT_FALSE(filter(w, WM_HOTKEY, 0));

    // Through the host: the mode key goes to the window's registration.
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT, 0x4D}));
    const int next = (w.normMode + 1) % 3;
    EXPECT_TRUE(deliverUntil([&] { return w.normMode == next; }));
    ticks(51);
    ASSERT_NE(w.engine, nullptr);
    // 1: the switch.
    ASSERT_TRUE(w.enableButton->isChecked());
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT, 0x41}));
    ASSERT_TRUE(deliverUntil([&] { return !w.regulationEnabled; }));
    EXPECT_FALSE(w.enableButton->isChecked());
    EXPECT_FALSE(w.engine->enabled.load());
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT, 0x41}));
    EXPECT_TRUE(deliverUntil([&] { return w.regulationEnabled; }));
    // 3 and 7: keep this volume and its reset, as from the hotkey.
    w.adoptTracker.armed = true;
    w.adoptTracker.enabled = true;
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT, 0x4C}));
    EXPECT_TRUE(deliverUntil([&] { return w.engine->adoptRequested.load(); }));
    w.adoptHeldKey = 77;
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT | MOD_SHIFT, 0x4C}));
    EXPECT_TRUE(deliverUntil([&] { return w.engine->adoptResetKey.load() == 77u; }));
    EXPECT_EQ(w.adoptHeldKey, 0u);
}

TEST_F(WindowPower, AdoptControlsFollowTheState) {
    UserWindow& w = open();
    w.enterMiniMode();
    ASSERT_TRUE(w.miniOverlay);
    const i18n_main::Strings& texts = i18n_main::strings();
    const QString kept = texts.adoptKept.toUpper();
    const QString waiting = (texts.adoptWaiting + ' ' + texts.adoptForSound).toUpper();
    struct Case {
        int buttonState;
        bool pending;
        bool held;
        bool buttonsVisible;
        bool trayVisible;
        bool trayEnabled;
        std::uint64_t heldKey;
        bool pinned;
        bool resetShown;
        QString legend;
        const char* colour;
    };
    const Case cases[] = {
        {0, false, false, false, false, true, 0, false, false, QString(), nullptr},
        {0, false, false, true, true, true, 0, false, false, QString(), nullptr},
        {1, false, false, true, true, false, 0, false, false, QString(), nullptr},  // waiting under 3 s: no legend
        {1, true, false, true, true, false, 0, false, false, waiting, "#58a6ff"},
        {2, false, true, true, true, true, 9, false, true, kept, "#3fb950"},
        {2, false, true, false, false, true, 9, false, false, kept, "#3fb950"},  // buttons hidden: reset too
        {0, false, false, true, true, true, 0, true, true, QString(), nullptr},  // pinned by the tour
    };
    for (const Case& c : cases) {
        Sonvari::AdoptState s;
        s.buttonState = c.buttonState;
        s.pending = c.pending;
        s.held = c.held;
        s.buttonsVisible = c.buttonsVisible;
        s.trayVisible = c.trayVisible;
        s.trayEnabled = c.trayEnabled;
        s.event = 0;
        w.adoptHeldKey = c.heldKey;
        w.adoptButtonsPinned = c.pinned;
        w.applyAdoptState(s, 0.0f);
        const int row = static_cast<int>(&c - cases);
        for (AdoptButton* b : {w.adoptButton, w.adoptGraphButton}) {
            EXPECT_EQ(b->visualState, c.buttonState) << row;
            EXPECT_EQ(b->isHidden(), !c.buttonsVisible) << row;
        }
        for (AdoptResetButton* b : {w.adoptResetButton, w.adoptResetGraphButton})
            EXPECT_EQ(b->isHidden(), !c.resetShown) << row;
        EXPECT_EQ(w.miniOverlay->adoptMark(), c.buttonState) << row;
        EXPECT_EQ(w.levelGraph->legendText, c.legend) << row;
        EXPECT_EQ(w.levelGraph->legendColor, c.colour ? QColor(c.colour) : QColor()) << row;
        EXPECT_EQ(w.trayAdoptAction->isVisible(), c.trayVisible) << row;
        // Qt disables a hidden action as well.
        if (c.trayVisible) {
            EXPECT_EQ(w.trayAdoptAction->isEnabled(), c.trayEnabled) << row;
        }
        EXPECT_EQ(w.lastAdoptState.buttonState, c.buttonState) << row;
    }

    // A pin re-shows the state without its event.
    w.adoptButtonsPinned = false;
    w.lastAdoptState.event = 2;
    w.setAdoptButtonsPinned(true);
    EXPECT_EQ(w.lastAdoptState.event, 0);
    EXPECT_FALSE(w.adoptResetButton->isHidden());
}

TEST_F(WindowPower, TheAdoptToolTipsCarryTheHotkeysOnlyWhenRegistered) {
    UserWindow& w = open();
    const i18n_main::Strings& texts = i18n_main::strings();
    const AdoptResetTexts& reset = adoptResetTexts();
    const QString hint = "<br><span style='color:#8b949e'>";
    w.adoptHotkeyRegistered = true;
    w.adoptResetHotkeyRegistered = true;
    EXPECT_EQ(w.adoptToolTip(), "<b>" + texts.adoptKeep + "</b><br>" + texts.adoptTooltip + hint + texts.adoptHotkeyHint + "</span>");
    EXPECT_EQ(w.adoptResetToolTip(),
              "<b>" + reset.adoptResetLabel + "</b><br>" + reset.adoptResetTooltip + hint + reset.adoptResetHotkeyHint + "</span>");
    w.adoptHotkeyRegistered = false;
    w.adoptResetHotkeyRegistered = false;
    EXPECT_EQ(w.adoptToolTip(), "<b>" + texts.adoptKeep + "</b><br>" + texts.adoptTooltip);
    EXPECT_EQ(w.adoptResetToolTip(), "<b>" + reset.adoptResetLabel + "</b><br>" + reset.adoptResetTooltip);
    w.refreshAdoptToolTips();
    EXPECT_EQ(w.adoptResetGraphButton->toolTip(), w.adoptResetToolTip());
    EXPECT_EQ(w.adoptGraphButton->toolTip(), w.adoptToolTip());
}

}  // namespace
