/*
 * Tests the tray side of UserWindow. The static tooltip-text and icon-picture functions are
 * checked on their own, without a window. The other tests use WindowViewTest's window, whose tick
 * timer is stopped. They drive it through the tray menu, its icon activations, the enable button
 * and close(), then read back the window state, the stored last mode and the tray record. Quit is
 * tested in a child process because it must end a running event loop.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include "app/i18n_tables.h"
#include "platform/qt/tray.h"
#include "tests/ui/window_view_support.h"

namespace {

using svtest::WindowViewTest;

// Tray records hold std::string, so QString values are converted here both for comparison and for
// gtest's failure output.
std::string utf8(const QString& s) { return s.toStdString(); }

using svtest::lastModeSetting;

// Each row of the table pins one case. Enabled windows show the mode name, and any index other
// than 0, 1 or 2 shows Normal. Disabled windows show Bypass whatever the mode is. A non-empty
// badge is appended after " · ".
TEST(TrayToolTip, NamesModeOrBypassAndAppendsTheBadge) {
    svtest::ensureQtApp();
    const i18n_main::Strings& t = i18n_main::strings();
    const QString dash = QStringLiteral("Sonvari \u2014 ");
    const struct {
        bool enabled;
        int mode;
        QString badge;
        QString expected;
    } cases[] = {
        {true, 0, {}, dash + t.modeLight},
        {true, 1, {}, dash + t.modeNormal},
        {true, 2, {}, dash + t.modeStrong},
        {true, 7, {}, dash + t.modeNormal},  // an unknown index is Normal
        {true, -1, {}, dash + t.modeNormal},
        {false, 2, {}, QStringLiteral("Sonvari \u2014 Bypass")},
        {true, 2, QStringLiteral("2 new"), dash + t.modeStrong + QStringLiteral(" \u00b7 2 new")},
        {false, 0, QStringLiteral("1 new"), QStringLiteral("Sonvari \u2014 Bypass \u00b7 1 new")},
    };
    // The streamed values name the failing row, because the loop otherwise reports only the
    // expression.
    for (const auto& c : cases)
        EXPECT_EQ(UserWindow::trayToolTipText(c.enabled, c.mode, c.badge), c.expected)
            << c.enabled << " " << c.mode << " " << utf8(c.badge);
}

// A solid 32x32 icon is used so that one pixel shows alpha and colour together.
TEST(TrayIconPicture, FadedWhileBypassedAndInvisibleWithoutTheIconFile) {
    svtest::ensureQtApp();
    QPixmap icon(32, 32);
    icon.fill(QColor(200, 100, 50));
    const QImage on = UserWindow::trayIconPicture(icon, true).toImage();
    const QImage off = UserWindow::trayIconPicture(icon, false).toImage();
    EXPECT_EQ(on.pixelColor(5, 5).alpha(), 255);
    EXPECT_EQ(off.size(), QSize(32, 32));
    // 40 % of 255 is 102; the tolerance of 2 allows for rounding, while red staying near 200 shows
    // only alpha is scaled.
    EXPECT_NEAR(off.pixelColor(5, 5).alpha(), 102, 2);  // 40 %
    EXPECT_NEAR(off.pixelColor(5, 5).red(), 200, 2);  // the colour itself is kept

    // A null pixmap gives a 48x48 picture whose centre pixel is fully transparent.
    const QImage missing = UserWindow::trayIconPicture(QPixmap(), true).toImage();
    EXPECT_EQ(missing.size(), QSize(48, 48));
    EXPECT_EQ(missing.pixelColor(24, 24).alpha(), 0);
}

// At start the toggle is checked ("[x] "), a separator ("-") follows, then Show and Quit. The last
// recorded menu equals those entries joined by "|", and the tooltip names Normal.
TEST_F(WindowViewTest, TrayMenuHasToggleShowAndQuitAndIsRecorded) {
    const i18n_main::Strings& t = i18n_main::strings();
    ASSERT_NE(window->trayIcon, nullptr);
    EXPECT_TRUE(window->trayIcon->isVisible());
    // The adopt function is not armed at start, so its entry stays hidden.
    ASSERT_FALSE(window->adoptAvailable());
    const QStringList expected{QStringLiteral("[x] ") + t.trayToggle, QStringLiteral("-"), t.trayShow, t.trayQuit};
    EXPECT_EQ(sv::qt::Tray::menuEntries(window->trayMenu), expected);
    EXPECT_EQ(lastTrayEvent("menu"), utf8(expected.join(QLatin1Char('|'))));
    EXPECT_EQ(lastTrayEvent("tooltip"), utf8(QStringLiteral("Sonvari \u2014 ") + t.modeNormal));
}

// A toggle from either side must emit each widget's toggled signal at most once. The adopt entry
// is shown by hand so that its enabled state appears in the menu record.
TEST_F(WindowViewTest, TrayToggleAndEnableButtonFollowEachOtherOnce) {
    const i18n_main::Strings& t = i18n_main::strings();
    window->trayAdoptAction->setVisible(true);  // as an armed adopt tracker shows it
    QSignalSpy buttonToggles(window->enableButton, &QPushButton::toggled);
    QSignalSpy actionToggles(window->trayToggleAction, &QAction::toggled);

    // triggerMenuEntry returns false when no entry has that text, and the ASSERT then stops the
    // test before the checks below.
    ASSERT_TRUE(window->trayIcon->triggerMenuEntry(t.trayToggle));
    EXPECT_FALSE(window->enableButton->isChecked());
    EXPECT_FALSE(window->regulationEnabled);
    EXPECT_EQ(buttonToggles.size(), 1);
    EXPECT_EQ(actionToggles.size(), 1);
    EXPECT_FALSE(window->trayAdoptAction->isEnabled());
    EXPECT_EQ(lastTrayEvent("tooltip"), "Sonvari \u2014 Bypass");
    // The recorded menu marks an unchecked toggle with "[ ] " and a disabled entry with a "
    // [disabled]" suffix.
    EXPECT_EQ(lastTrayEvent("menu"), utf8(QStringLiteral("[ ] %1|%2 [disabled]|-|%3|%4")
                                              .arg(t.trayToggle, window->trayAdoptAction->text(), t.trayShow,
                                                   t.trayQuit)));

    // This is the reverse path: the button drives the tray action and turns adopt and regulation
    // back on.
    window->enableButton->setChecked(true);
    EXPECT_TRUE(window->trayToggleAction->isChecked());
    EXPECT_TRUE(window->trayAdoptAction->isEnabled());
    EXPECT_TRUE(window->regulationEnabled);
    EXPECT_EQ(buttonToggles.size(), 2);
    EXPECT_EQ(actionToggles.size(), 1);  // set with its signals blocked
    EXPECT_EQ(lastTrayEvent("tooltip"), utf8(QStringLiteral("Sonvari \u2014 ") + t.modeNormal));
}

TEST_F(WindowViewTest, ModeChangeRenamesTheTrayToolTip) {
    const i18n_main::Strings& t = i18n_main::strings();
    window->setNormMode(2);
    EXPECT_EQ(lastTrayEvent("tooltip"), utf8(QStringLiteral("Sonvari \u2014 ") + t.modeStrong));
    window->setNormMode(0);
    EXPECT_EQ(lastTrayEvent("tooltip"), utf8(QStringLiteral("Sonvari \u2014 ") + t.modeLight));
}

// Closing hides the window instead of destroying it. The "tray" mode is stored both in the member
// and in the settings. The balloon is recorded as title|message|icon|duration, with the duration
// in milliseconds.
TEST_F(WindowViewTest, CloseHidesToTheTrayWithABalloon) {
    window->bringToFront();
    ASSERT_TRUE(window->isVisible());
    EXPECT_FALSE(window->close());  // the event is ignored: the window object stays
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(window->lastPersistedUiMode, "tray");
    EXPECT_EQ(lastModeSetting(), QStringLiteral("tray"));
    EXPECT_EQ(lastTrayEvent("balloon"),
              utf8(QStringLiteral("Sonvari|%1|information|2000").arg(i18n_main::strings().trayRunningInBackground)));
    EXPECT_TRUE(window->trayIcon->isVisible());
}

// While the session ends, the stored mode keeps the value it had ("window", which is also what an
// absent setting reads as) and no balloon is recorded.
TEST_F(WindowViewTest, CloseDuringTheSessionEndKeepsTheModeAndShowsNoBalloon) {
    window->bringToFront();
    window->sessionEnding = true;
    window->close();
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(lastModeSetting(), QStringLiteral("window"));
    EXPECT_TRUE(trayEvents("balloon").empty());
}

// Each activation kind is checked against the state the previous step left. The last step shows
// that Trigger also restores a minimized window.
TEST_F(WindowViewTest, TrayClicksMoveBetweenWindowAndTray) {
    window->bringToFront();
    sv::qt::Tray* tray = window->trayIcon;

    tray->simulateActivation(QSystemTrayIcon::Context);  // the menu opens; nothing else happens
    EXPECT_TRUE(window->isVisible());

    tray->simulateActivation(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(lastModeSetting(), QStringLiteral("tray"));

    tray->simulateActivation(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(lastModeSetting(), QStringLiteral("window"));

    window->showMinimized();
    tray->simulateActivation(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
}

// The Show entry of a hidden window stores "window" again.
TEST_F(WindowViewTest, ShowEntryBringsTheWindowBack) {
    window->hide();
    ASSERT_TRUE(window->trayIcon->triggerMenuEntry(i18n_main::strings().trayShow));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(lastModeSetting(), QStringLiteral("window"));
}

// Quit must end the event loop of a running program: shown in a child process.
SV_CHILD(window_quit_from_tray) {
    svtest::ensureQtApp();
    UserWindow window;
    // The timer has the window as its context, so its lambda runs inside exec() about 50 ms after
    // the loop starts.
    QTimer::singleShot(50, &window, [&window] { window.trayIcon->triggerMenuEntry(i18n_main::strings().trayQuit); });
    const int code = QCoreApplication::exec();
    // 3 tells the parent that exec() either returned non-zero or ended without the quit flag being
    // set.
    return code == 0 && window.quitRequested ? 0 : 3;
}

using QuitFromTray = svtest::HostRootTest;

// runChild returns the child's exit code, so 0 means the Quit entry ended exec() cleanly.
TEST_F(QuitFromTray, EndsTheEventLoop) { EXPECT_EQ(svtest::runChild("window_quit_from_tray"), 0); }

}  // namespace
