// The cable compatibility notice: causes of leaving cable mode, when the
// notice is due and shown, its line's accessibility, its help sheet, and the
// output choice stored for the engine.
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

#include "app/i18n_tables.h"
#include "engine/audio_engine.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "sv_test.h"
#include "windows/guard/cable_compat.h"
#include "windows/guard/capture_hint_sheet.h"

namespace {

// From the table: both route-guard texts return 1 and set the cause to 1. The five device and
// switching texts return 2 and leave the cause as it was. An unmatched text returns 0 and resets
// the cause to 0. active=true resets the cause to 0 whatever the text.
TEST(CableCompat, CausesOfLeavingCableMode) {
    struct Case {
        const char* reason;
        bool active;
        int causeBefore;
        int result;
        int causeAfter;
    };
    const std::vector<Case> cases{
        {"route guard unavailable - refusing cable takeover (%1)", false, 0, 1, 1},
        {"route guard stopped - leaving cable mode safely (%1)", false, 0, 1, 1},
        {"output device lost \u2014 re-binding onto surviving device (%1)", false, 1, 2, 1},
        {"active output disappeared - selecting a fallback (%1)", false, 1, 2, 1},
        {"cable setup failed 3x - parking cable mode for 60 s, running loopback fallback", false, 1, 2, 1},
        {"VB-CABLE detected while running loopback - switching", false, 0, 2, 0},
        {"now switching cable mode", false, 1, 2, 1},
        {"SetDefaultEndpoint failed \u2014 falling back to loopback mode", false, 1, 0, 0},
        {"Route Guard stopped", false, 1, 0, 0},  // compared case-sensitively
        {"route guard ready", true, 1, 1, 0},      // active always clears it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A fresh state for each case, so no cause carries over from the previous row.
        CompatNoticeState st;
        st.compatCause = c.causeBefore;
        EXPECT_EQ(classifyCableModeReason(st, c.active, QString::fromUtf8(c.reason)), c.result);
        EXPECT_EQ(st.compatCause, c.causeAfter);
    }
}

// Builds a 380x620 window with a word-wrapped label holding the notice's link. The inputs start
// with the cable present, an engine and a route available, so only time and cable mode decide
// whether the notice is due.
class CompatNotice : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        window = std::make_unique<QWidget>();
        window->resize(380, 620);
        auto* layout = new QVBoxLayout(window.get());
        layout->setSpacing(6);
        label = new QLabel(QStringLiteral("Best quality is off right now. <a href=\"why\">Why?</a>"), window.get());
        label->setWordWrap(true);
        layout->addWidget(label);
        in.cablePresent = true;
        in.engineExists = true;
        in.routeAvailable = true;
    }
    // One tick; the regulation scope's part: set or clear the line.
    void tick(std::int64_t now) {
        in.nowMs = now;
        // Log lines of every tick are gathered in logged, and the label is touched only when the
        // outcome asks for a scope refresh.
        CompatTickOutcome out = updateCableCompatNotice(st, in);
        logged << out.logLines;
        if (out.refreshScope) {
            const bool tourHold = in.tourArmedOrRunning;
            // The line is shown only while the notice is due, no tour is armed or running, and a
            // cable route is available.
            setCableCompatNoticeText(st, label, st.compatNoticeDue && !tourHold && in.routeAvailable);
        }
    }
    std::unique_ptr<QWidget> window;
    QLabel* label = nullptr;
    CompatNoticeState st;
    CompatTickInputs in;
    QStringList logged;
};

// The first tick at 1000 starts the count, so 20999 is 19999 ms in and not yet due, while 21000
// reaches 20 s.
TEST_F(CompatNotice, DueAfterTwentySecondsInLoopbackMode) {
    tick(1000);
    tick(20999);
    EXPECT_TRUE(logged.isEmpty());
    EXPECT_FALSE(st.compatLineShown);
    tick(21000);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0], QStringLiteral("CABLE_COMPAT: notice shown cause=other - VB-CABLE is present, but the engine "
                                        "has not been in cable mode for 20 s (compatibility mode)"));
    EXPECT_TRUE(st.compatLineShown);
    // Once shown, the line takes more height than the layout spacing of 6.
    EXPECT_GT(st.compatLineHeight, 6);
    // The accessible name is the label's text with the link markup removed.
    EXPECT_EQ(label->accessibleName(), QStringLiteral("Best quality is off right now. Why?"));
    EXPECT_EQ(label->focusPolicy(), Qt::TabFocus);

    // The engine leaves cable mode again because of the route guard: the cause changes.
    classifyCableModeReason(st, false, QStringLiteral("route guard stopped - leaving cable mode safely (x)"));
    // The new route-guard cause produces one extra log line.
    tick(22000);
    EXPECT_EQ(logged.last(), QStringLiteral("CABLE_COMPAT: cause now route-guard"));
    // A device-lost text keeps the cause at 1, so no new line is logged and the count stays at 2.
    classifyCableModeReason(st, false, QStringLiteral("output device lost \u2014 re-binding onto surviving device (x)"));
    tick(23000);
    EXPECT_EQ(st.compatNoticeCause, 1);
    EXPECT_EQ(logged.size(), 2);

    // Cable mode: cleared, the help goes away.
    openCompatNoticeHelp(window.get(), st, nullptr, [&](const QString& l) { logged << l; });
    // The help sheet has to exist here so the test can check that clearing hides it.
    ASSERT_TRUE(st.compatHelpSheet);
    // The window is never shown, so the sheet counts as open when it is visible or at least not
    // explicitly hidden.
    EXPECT_TRUE(st.compatHelpSheet->isVisible() || !st.compatHelpSheet->isHidden());
    classifyCableModeReason(st, true, QStringLiteral("cable ready"));
    in.cableActive = true;
    tick(24000);
    EXPECT_EQ(logged.last(), QStringLiteral("CABLE_COMPAT: notice cleared (cable mode active)"));
    EXPECT_TRUE(st.compatHelpSheet->isHidden());
    EXPECT_FALSE(st.compatLineShown);
    EXPECT_EQ(st.compatLineHeight, 0);
    EXPECT_TRUE(label->accessibleName().isEmpty());
    // The classify call with active=true has already reset the cause.
    EXPECT_EQ(st.compatCause, 0);
}

// For each case the notice is made due at 20000, then one input drops at 20100. The clear line
// names that input, and compatSinceMs goes back to -1, so the count starts over.
TEST_F(CompatNotice, ClearedWordsAndNoEngine) {
    struct Case {
        const char* name;
        bool present, engine, cableActive;
        const char* line;
    };
    const std::vector<Case> cases{
        {"engine stopped", true, false, false, "CABLE_COMPAT: notice cleared (engine stopped)"},
        {"cable gone", false, true, false, "CABLE_COMPAT: notice cleared (cable endpoint gone)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's state and inputs are shared across cases, so both are reset along with the
        // log.
        st = CompatNoticeState();
        in = CompatTickInputs();
        in.cablePresent = in.engineExists = in.routeAvailable = true;
        logged.clear();
        tick(0);
        tick(20000);
        ASSERT_TRUE(st.compatNoticeDue);
        in.cablePresent = c.present;
        in.engineExists = c.engine;
        tick(20100);
        EXPECT_EQ(logged.last(), QString::fromUtf8(c.line));
        EXPECT_EQ(st.compatSinceMs, -1);
    }
}

TEST_F(CompatNotice, HeldBackWhileTheTourRunsAndFrozenWhenForced) {
    in.tourArmedOrRunning = true;
    tick(0);
    tick(20000);
    ASSERT_EQ(logged.size(), 1);
    // While the tour runs, the notice is logged as due but held back, and the line stays hidden.
    EXPECT_TRUE(logged[0].endsWith(QStringLiteral(" - held back until the tour is over")));
    EXPECT_FALSE(st.compatLineShown);
    in.tourArmedOrRunning = false;
    // The first tick after the tour ends shows the line and logs it once; the tick at 20200 adds
    // nothing.
    tick(20100);
    EXPECT_EQ(logged.last(), QStringLiteral("CABLE_COMPAT: line visible now (the tour is over)"));
    EXPECT_TRUE(st.compatLineShown);
    tick(20200);
    EXPECT_EQ(logged.size(), 2);
    // No cable route: due but not shown.
    in.routeAvailable = false;
    // Even though the notice is due, the line stays hidden once routeAvailable is false.
    tick(20300);
    EXPECT_FALSE(st.compatLineShown);

    // A forced state is not timed: the update logs nothing and leaves compatSinceMs at -1.
    CompatNoticeState forced;
    forced.compatForced = true;
    // nowMs is set directly because tick would update the fixture's own state.
    in.nowMs = 99999;
    EXPECT_TRUE(updateCableCompatNotice(forced, in).logLines.isEmpty());
    EXPECT_EQ(forced.compatSinceMs, -1);
}

// A sleep while the notice is due: the line and its help go, and after the
// wake the notice waits its whole 20 s again instead of coming back on the
// first tick.
TEST_F(CompatNotice, ASleepMakesTheNoticeCountAgain) {
    tick(0);
    tick(20000);
    ASSERT_TRUE(st.compatLineShown);
    openCompatNoticeHelp(window.get(), st, nullptr, [&](const QString& l) { logged << l; });
    ASSERT_TRUE(st.compatHelpSheet);

    // Returns true because a due notice was reset; the open help sheet is hidden with it.
    EXPECT_TRUE(resetCableCompatNotice(st));
    EXPECT_TRUE(st.compatHelpSheet->isHidden());
    setCableCompatNoticeText(st, label, false);  // the regulation scope's refresh
    EXPECT_FALSE(st.compatLineShown);
    logged.clear();

    // The wake, long after the condition began.
    tick(600000);
    // After the wake the count starts again at 600000, so 619999 is still short of 20 s and 620000
    // reaches it.
    tick(619999);
    EXPECT_TRUE(logged.isEmpty()) << logged.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(st.compatLineShown);
    tick(620000);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged[0].startsWith(QStringLiteral("CABLE_COMPAT: notice shown cause=other")));
    EXPECT_TRUE(logged[0].contains(QStringLiteral("for 20 s")));
    EXPECT_TRUE(st.compatLineShown);

    // Nothing was due: nothing to clear, and a notice the preview pins stays.
    st = CompatNoticeState();
    EXPECT_FALSE(resetCableCompatNotice(st));
    st.compatForced = true;
    st.compatNoticeDue = true;
    // A forced notice is not reset: the call returns false and the notice stays due.
    EXPECT_FALSE(resetCableCompatNotice(st));
    EXPECT_TRUE(st.compatNoticeDue);
}

TEST_F(CompatNotice, HelpSheetPerCause) {
    QStringList help;
    auto log = [&](const QString& l) { help << l; };
    // Expected texts are compared with the translation table entries, not with literals.
    const auto& t = i18n_compat::strings();
    // The capture hint has priority.
    auto* capture = new QWidget(window.get());
    capture->setObjectName(QStringLiteral("captureHint"));
    capture->show();
    // While a visible widget named captureHint exists in the window, no compatibility sheet is
    // made.
    openCompatNoticeHelp(window.get(), st, nullptr, log);
    EXPECT_FALSE(st.compatHelpSheet);
    capture->hide();

    // Cause 0 gives the module text, no primary button, and a keep button labelled as Close.
    st.compatNoticeCause = 0;
    openCompatNoticeHelp(window.get(), st, nullptr, log);
    ASSERT_TRUE(st.compatHelpSheet);
    EXPECT_EQ(st.compatHelpSheet->objectName(), QStringLiteral("compatHint"));
    EXPECT_EQ(st.compatHelpSheet->parentWidget(), window.get());
    EXPECT_EQ(st.compatHelpSheet->bodyLabel->text(), t.compatModuleText);
    EXPECT_TRUE(st.compatHelpSheet->primaryButton->isHidden());
    EXPECT_EQ(st.compatHelpSheet->keepButton->text(), t.compatClose);
    EXPECT_EQ(help.last(), QStringLiteral("CABLE_COMPAT: help opened cause=other"));
    // The keep button hides the sheet.
    st.compatHelpSheet->keepButton->click();
    EXPECT_TRUE(st.compatHelpSheet->isHidden());

    st.compatNoticeCause = 1;
    openCompatNoticeHelp(window.get(), st, nullptr, log);
    EXPECT_EQ(st.compatHelpSheet->bodyLabel->text(), t.compatHelperText);
    EXPECT_FALSE(st.compatHelpSheet->primaryButton->isHidden());
    EXPECT_EQ(help.last(), QStringLiteral("CABLE_COMPAT: help opened cause=route-guard"));
    // The primary button logs the opening, hides the sheet and makes exactly one shell call,
    // recorded by the host layer with outcome "done".
    st.compatHelpSheet->primaryButton->click();
    EXPECT_EQ(help.last(), QStringLiteral("CABLE_COMPAT: help - opened Windows Security"));
    EXPECT_TRUE(st.compatHelpSheet->isHidden());
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].file, "windowsdefender://threat/");
    EXPECT_EQ(rec[0].outcome, "done");

    // Preview: the forced cause, no log line, nothing opened.
    st.compatForced = true;
    st.compatForcedCause = 1;
    st.compatNoticeCause = 0;
    help.clear();
    openCompatNoticeHelp(window.get(), st, nullptr, log);
    // In preview the forced cause wins over compatNoticeCause, and no line is logged.
    EXPECT_EQ(st.compatHelpSheet->bodyLabel->text(), t.compatHelperText);
    EXPECT_TRUE(help.isEmpty());
    // Called directly, openWindowsSecurity still logs, but the shell record count stays at 1.
    openWindowsSecurity(st, log);
    EXPECT_EQ(help, QStringList{QStringLiteral("CABLE_COMPAT: help - opened Windows Security")});
    EXPECT_EQ(sv::host::shellRecords().size(), 1u);
}

TEST_F(CompatNotice, WindowsSecurityFallsBackToTheSettingsPage) {
    // The armed shell fault makes the first launch fail with access denied, so a second record
    // follows for the settings page.
    sv::faults::arm("shell.execute", ERROR_ACCESS_DENIED);
    openWindowsSecurity(st, nullptr);
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].outcome, "failed");
    EXPECT_EQ(rec[1].file, "ms-settings:windowsdefender");
}

// Only a host root and the application are needed here; the test uses no widgets.
class OutputRoute : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
    }
};

TEST_F(OutputRoute, ChoiceStoredForTheEngine) {
    Sonvari::AudioEngine engine;
    saveOutputRouteChoice(&engine, QStringLiteral("{0.0.0.00000000}.{abc}"), QStringLiteral("Speakers"));
    EXPECT_EQ(engine.manualDeviceId, QStringLiteral("{0.0.0.00000000}.{abc}"));
    EXPECT_EQ(engine.manualDeviceName, QStringLiteral("Speakers"));
    // exchange(false) reads each flag and clears it in one step, so both must have been raised by
    // the save.
    EXPECT_TRUE(engine.outputChoiceChanged.exchange(false));
    EXPECT_TRUE(engine.devicesChanged.exchange(false));
    // Written through to the user registry at once, where the engine and the
    // route-guard helper read it.
    char16_t buffer[128];
    // RegGetValueW takes the size in bytes: 128 char16_t make 256.
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\cable", u"outputMode", RRF_RT_REG_SZ, nullptr,
                           buffer, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"manual");

    // Empty id and name switch the mode back to automatic and remove the manual keys, but the last
    // chosen id stays under lastUserDeviceId.
    saveOutputRouteChoice(&engine, QString(), QString());
    // QSettings with these organization and application names reads the same user settings the
    // save wrote.
    QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    EXPECT_EQ(s.value(QStringLiteral("cable/outputMode")).toString(), QStringLiteral("automatic"));
    EXPECT_FALSE(s.contains(QStringLiteral("cable/manualDeviceId")));
    EXPECT_FALSE(s.contains(QStringLiteral("cable/manualDeviceName")));
    EXPECT_EQ(s.value(QStringLiteral("cable/lastUserDeviceId")).toString(), QStringLiteral("{0.0.0.00000000}.{abc}"));
    EXPECT_TRUE(engine.manualDeviceId.isEmpty());
}

}  // namespace
