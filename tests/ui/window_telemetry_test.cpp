// The window's side of telemetry and the first-start dialogs: the manager
// made at start with the launch counted, the schedule or the consent question,
// the run-time minutes, the consent answer handed to the manager, the capture
// guard's results folded in, and the onboarding with its log lines.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "engine/audio_engine.h"
#include "online/schedule_clock.h"
#include "online/telemetry_manager.h"
#include "platform/audio_devices.h"
#include "http_fixture.h"
#include "tests/routing/guard_endpoints.h"
#include "qt_print.h"
#include "tests/ui/child_log_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/welcome/consent_dialog.h"
#include "windows/tour/tour_run.h"
#include "widgets/page_chrome.h"

namespace {

using svtest::appSettings;

// Watches for a modal dialog while it lives and runs `drive` once on the
// first one that opens (inside its modal loop); with a class name, only on a
// dialog of that class.
class ModalWatch {
public:
    explicit ModalWatch(std::function<void(QWidget*)> drive, const char* className = nullptr)
        : drive_(std::move(drive)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, className] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible()) return;
            if (className && !modal->inherits(className)) return;
            timer_.stop();
            seen = true;
            if (drive_) drive_(modal);
        });
        timer_.start();
    }
    // Whether one opened within the time (the event loop turns meanwhile).
    bool within(int ms) { return svtest::waitForQt([this] { return seen; }, ms); }
    bool seen = false;

private:
    QTimer timer_;
    std::function<void(QWidget*)> drive_;
};

void click(QWidget* dialog, const char* name) {
    auto* w = dialog->findChild<QAbstractButton*>(QString::fromLatin1(name));
    ASSERT_NE(w, nullptr) << name;
    QTest::mouseClick(w, Qt::LeftButton);
}

// Presses the current onboarding page's buttons: choices first, then the page's own.
void onboardingPage(QWidget* dialog, std::initializer_list<const char*> choices) {
    auto* stack = dialog->findChild<QStackedWidget*>(QStringLiteral("svOnboardingPages"));
    for (const char* name : choices) click(stack->currentWidget(), name);
    click(stack->currentWidget(), "svOnboardingNext");
}

class WindowTelemetry : public svtest::WindowOnDemandTest {
protected:
    void SetUp() override {
        WindowOnDemandTest::SetUp();
        // Through the onboarding, the consent question never asked.
        appSettings().remove("telemetry");
    }
    static void consentAnsweredBefore() {
        QSettings s = appSettings();
        s.setValue("telemetry/dialogShown", true);
        s.setValue("telemetry/consentVersion", "2.0");
    }
    UserWindow& openQuiet() {
        UserWindow& w = open();
        // Nothing of these tests leaves the machine.
        w.telemetry->endpointBase = QStringLiteral("http://127.0.0.1:9");
        return w;
    }
};

TEST_F(WindowTelemetry, AtStartTheLaunchIsCountedAndTheScheduleOrTheQuestionStarts) {
    struct Case {
        const char* name;
        bool answeredBefore;
        const char* lastMode;
        bool scheduleRuns, questionDue, questionAsked;
    };
    const Case cases[] = {
        {"answered before", true, "window", true, false, false},
        {"never asked, started in the tray", false, "tray", true, true, false},
        {"never asked, window shown", false, "window", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        appSettings().remove("telemetry");
        if (c.answeredBefore) consentAnsweredBefore();
        appSettings().setValue("ui/lastMode", c.lastMode);
        UserWindow& w = openQuiet();
        ASSERT_NE(w.telemetry, nullptr);
        EXPECT_EQ(w.telemetry->parent(), &w);
        EXPECT_EQ(w.telemetry->launchCount, 1);
        EXPECT_EQ(w.telemetry->reportTimer->isActive(), c.scheduleRuns);
        EXPECT_EQ(w.consentQuestionDue(), c.questionDue);
        ASSERT_NE(w.runtimeMinutesTimer, nullptr);
        EXPECT_TRUE(w.runtimeMinutesTimer->isActive());
        EXPECT_EQ(w.runtimeMinutesTimer->interval(), 60000);
        QMetaObject::invokeMethod(w.runtimeMinutesTimer, "timeout");
        QMetaObject::invokeMethod(w.runtimeMinutesTimer, "timeout");
        EXPECT_EQ(w.telemetry->runtimeMins, 2);

        // The question comes 1.5 s after the start of a shown window only.
        ModalWatch watch([](QWidget* modal) { click(modal, "consentClose"); });
        const bool asked = watch.within(c.questionAsked ? 10000 : 2000);
        EXPECT_EQ(asked, c.questionAsked);
        if (asked) {
            EXPECT_TRUE(svtest::waitForQt([&] { return w.telemetry->dialogShown; }));
            EXPECT_EQ(std::tuple(w.telemetry->anonymous, w.telemetry->extended, w.telemetry->aiTraining),
                      std::tuple(false, false, false))
                << "closed: no to all";
            EXPECT_TRUE(w.telemetry->reportTimer->isActive()) << "the schedule starts after the answer";
            EXPECT_FALSE(w.consentQuestionDue());
        }
    }
}

TEST_F(WindowTelemetry, TheConsentAnswerGoesToTheManagerOnce) {
    UserWindow& w = openQuiet();
    ASSERT_TRUE(w.isVisible());
    QRect dialogGeometry;
    ModalWatch watch([&](QWidget* modal) {
        ASSERT_NE(qobject_cast<Sonvari::ConsentDialog*>(modal), nullptr);
        dialogGeometry = modal->geometry();
        EXPECT_FALSE(qobject_cast<Sonvari::ConsentDialog*>(modal)->keyGuardArmed()) << "no tour ended";
        click(modal, "consentAiTraining");
        click(modal, "consentDone");
    });
    w.runConsentDialog();
    EXPECT_EQ(dialogGeometry, w.geometry()) << "laid over the window";
    EXPECT_EQ(std::tuple(w.telemetry->anonymous, w.telemetry->extended, w.telemetry->aiTraining),
              std::tuple(false, false, true));
    EXPECT_TRUE(w.telemetry->dialogShown);
    EXPECT_TRUE(w.telemetry->reportTimer->isActive());
    EXPECT_TRUE(appSettings().value("telemetry/aiTraining").toBool());
    EXPECT_EQ(appSettings().value("telemetry/consentVersion").toString(), "2.0");
    EXPECT_TRUE(w.findChildren<Sonvari::ConsentDialog*>().isEmpty()) << "the dialog is gone";

    // Answered: neither the start-up's question nor another call asks again.
    ModalWatch again([](QWidget* modal) { click(modal, "consentClose"); });
    w.runConsentDialog();
    EXPECT_FALSE(again.within(2000));
}

TEST_F(WindowTelemetry, AfterATourTheQuestionIgnoresItsFirstKeys) {
    UserWindow& w = openQuiet();
    w.tourEnsureRun()->endTime = 12.0;  // a tour ended in this process
    ASSERT_TRUE(w.tourHasEnded());
    bool guarded = false;
    ModalWatch watch([&](QWidget* modal) {
        guarded = qobject_cast<Sonvari::ConsentDialog*>(modal)->keyGuardArmed();
        click(modal, "consentClose");
    });
    w.runConsentDialog();
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(guarded);
    EXPECT_TRUE(w.telemetry->dialogShown);
}

TEST_F(WindowTelemetry, TheConsentQuestionWaitsForTheOnboardingToClose) {
    {
        QSettings s = appSettings();
        s.remove("onboardingDone");  // welcome, mode and regulation are due
    }
    QStringList order;
    ModalWatch onboarding([&](QWidget* dialog) {
        order << QStringLiteral("onboarding");
        // The user takes longer than the consent question's 1.5 s.
        QTimer::singleShot(2000, dialog, [dialog] {
            for (int page = 0; page < 3; ++page) onboardingPage(dialog, {});
        });
    });
    ModalWatch consent(
        [&](QWidget* dialog) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && top->findChild<QStackedWidget*>(QStringLiteral("svOnboardingPages")))
                    order << QStringLiteral("onboarding still open");
            order << QString::fromLatin1(dialog->metaObject()->className());
            click(dialog, "consentDone");
        },
        "Sonvari::ConsentDialog");
    UserWindow& w = openQuiet();
    ASSERT_TRUE(onboarding.within(10000));
    EXPECT_TRUE(consent.within(10000));
    EXPECT_EQ(order, (QStringList{"onboarding", "Sonvari::ConsentDialog"}));
    EXPECT_TRUE(w.telemetry->dialogShown);
    EXPECT_TRUE(appSettings().value("onboardingDone").toBool());
}

TEST_F(WindowTelemetry, TheCaptureGuardsResultsReachTheReport) {
    using svtest::guard::endpoint;
    constexpr const char* kCable = "{00000000-0000-0000-0000-0000000000c0}";
    constexpr const char* kMic = "{00000000-0000-0000-0000-0000000000a1}";
    constexpr const char* kSpeaker = "{00000000-0000-0000-0000-0000000000b1}";
    sv::audio::modify([&](sv::audio::DeviceState& s) {
        s.endpoints.clear();
        s.endpoints.push_back(endpoint(kSpeaker, sv::audio::Flow::Render, u"Lautsprecher (Realtek Audio)", 1,
                                       u"HDAUDIO", u"Realtek Audio"));
        s.endpoints.push_back(
            endpoint(kMic, sv::audio::Flow::Capture, u"Mikrofon (USB Audio)", 4, u"USB", u"USB Audio"));
        s.endpoints.push_back(
            endpoint(kCable, sv::audio::Flow::Capture, u"CABLE Output (VB-Audio Virtual Cable)", 4, u"ROOT"));
        for (auto& d : s.defaults[0]) d = kSpeaker;
        for (auto& d : s.defaults[1]) d = kCable;
        return true;
    });
    consentAnsweredBefore();
    UserWindow& w = openQuiet();
    ASSERT_NE(w.captureGuard, nullptr);
    w.captureGuard->requestCheck(QStringLiteral("test"));
    // The cable takes all three capture roles; the pass ends with a hint.
    EXPECT_TRUE(svtest::waitForQt([&] { return w.telemetry->captureGuardAction == 3; }, 20000));
    EXPECT_EQ(w.telemetry->captureGuardMask, 7);
    (void)QTest::qWaitFor([&] { return !w.captureGuard->busy(); }, 20000);

    // Without a manager the hook does nothing.
    Sonvari::TelemetryManager* telemetry = w.telemetry;
    w.telemetry = nullptr;
    w.captureGuard->requestCheck(QStringLiteral("test"));
    (void)QTest::qWaitFor([&] { return !w.captureGuard->busy(); }, 20000);
    w.telemetry = telemetry;
}

// The onboarding of a window in a child process, whose log the test reads.
SV_CHILD(onboarding_window) {
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    svtest::declineCableOffer();
    {
        QSettings s = appSettings();
        s.setValue("telemetry/dialogShown", true);
        s.setValue("telemetry/consentVersion", "2.0");
        s.setValue("onboardingDone_v250", true);
        s.setValue("surveyDone", true);
        s.setValue("volumeTipShown", true);
    }
    UserWindow window;
    window.tickTimer->stop();

    // At the first turn of the event loop: the older version's user gets
    // only what is new.
    {
        ModalWatch watch([](QWidget* dialog) { onboardingPage(dialog, {}); });
        if (!watch.within(10000)) return 2;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A new user's basics, chosen on the pages.
    {
        QSettings s = appSettings();
        for (const char* key : {"onboardingDone", "newsShown_v260", "onboardingDone_v250", "volumeTipShown"})
            s.remove(QLatin1String(key));
    }
    ModalWatch watch([](QWidget* dialog) {
        onboardingPage(dialog, {});
        onboardingPage(dialog, {"svOnboardingMode0"});
        onboardingPage(dialog, {"svOnboardingScope0"});
        onboardingPage(dialog, {});
    });
    window.showOnboarding();
    if (!watch.seen) return 5;
    if (window.normMode != 0 || !window.regulationFull) return 3;
    if (!appSettings().value("regulationFull").toBool() || appSettings().value("normMode").toInt() != 0) return 4;

    // Everything done: nothing shows and nothing is logged.
    window.showOnboarding();
    return 0;
}

using WindowOnboardingLog = svtest::ChildLogTest;

TEST_F(WindowOnboardingLog, TheOnboardingRunsAtTheFirstTurnAndLogsItsPages) {
    ASSERT_EQ(svtest::runChild("onboarding_window", {}, 60000), 0);
    const QString log = childLog();
    const auto lines = [&](const char* text) { return log.count(QStringLiteral("| %1\r\n").arg(QLatin1String(text))); };
    EXPECT_EQ(lines("Onboarding: migrated from onboardingDone_v250"), 1) << log.toStdString();
    EXPECT_EQ(lines("Onboarding: showing 1 page(s)"), 1);
    EXPECT_EQ(lines("Onboarding: showing 4 page(s)"), 1);
    EXPECT_EQ(log.count(QStringLiteral("Onboarding: showing")), 2);
    EXPECT_EQ(lines("REG_SCOPE (Onboarding): full (boost + cut)"), 1);
    EXPECT_EQ(log.count(QStringLiteral("Mode changed to 0")), 1);
}

}  // namespace
