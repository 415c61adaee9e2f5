// The program log lines of the pages and their window side, written by a
// window in a child process whose program log is fresh (the log file of a
// process is opened once, on its first line).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest/QTest>

#include "engine/app_volume_hold.h"
#include "online/device_id.h"
#include "online/telemetry_manager.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "sv_test.h"
#include "tests/ui/child_log_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/help_page.h"
#include "windows/pages/settings_page.h"
#include "windows/window/user_window.h"
#include "widgets/page_chrome.h"

namespace {

SV_CHILD(pages_log_window) {
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    svtest::answerFirstStartQuestions();
    UserWindow window;
    if (window.tickTimer) window.tickTimer->stop();

    // All hotkeys ours: no line; two held elsewhere: their ids in row order.
    for (int id = 1; id <= 7; ++id) window.hotkeyRegistered[id] = true;
    window.openMenuPage(5);
    window.hotkeyRegistered[7] = false;
    window.hotkeyRegistered[3] = false;
    window.openMenuPage(5);

    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
        .setValue(QString::fromLatin1(Sonvari::kAppVolumeHoldSetting),
                  QStringLiteral("00000000000000a1:250;00000000000000b2:100;"));
    window.openMenuPage(7);
    SettingsPageWidget* settings = window.settingsPage;
    QTest::mouseClick(settings->autostartCheck, Qt::LeftButton);
    settings->heldResetButton->click();
    settings->heldResetButton->click();
    window.resetAllHeldVolumes();
    settings->findChild<QPushButton*>(QStringLiteral("settingsOpenLogs"))->click();
    for (int tier : {0, 2, 0}) QTest::mouseClick(settings->tierChecks[static_cast<std::size_t>(tier)], Qt::LeftButton);

    window.openMenuPage(8);
    window.helpPage->findChild<QPushButton*>(QStringLiteral("helpPrivacyOpen"))->click();
    return 0;
}

using PagesLog = svtest::ChildLogTest;

TEST_F(PagesLog, TheirLinesInTheProgramLog) {
    ASSERT_EQ(svtest::runChild("pages_log_window"), 0);
    const QString log = childLog();
    ASSERT_FALSE(log.isEmpty());
    const auto lines = [&](const char* text) { return log.count(QStringLiteral("| %1\r\n").arg(QLatin1String(text))); };
    EXPECT_EQ(log.count(QStringLiteral("SHORTCUTS: page open")), 1) << log.toStdString();
    EXPECT_EQ(lines("SHORTCUTS: page open, taken ids 3,7"), 1);
    // The start-up may have set autostart up already: the click then turns it off.
    EXPECT_EQ(lines("SETTINGS: autostart on") + lines("SETTINGS: autostart off"), 1) << log.toStdString();
    EXPECT_EQ(lines("ADOPT reset all (2 apps, from the settings page)"), 1);
    EXPECT_EQ(lines("ADOPT reset all (0 apps, from the settings page)"), 1) << "also when nothing is held";
    EXPECT_EQ(lines("SETTINGS: log folder opened"), 1);
    EXPECT_EQ(lines("HELP: privacy page opened"), 1);
    EXPECT_EQ(lines("SETTINGS: telemetry tier 1 on"), 1);
    EXPECT_EQ(lines("SETTINGS: telemetry tier 3 on"), 1);
    EXPECT_EQ(lines("SETTINGS: telemetry tier 1 off"), 1);
    // The ids that name this PC never reach the log.
    EXPECT_FALSE(log.contains(QString::fromStdString(computeDeviceId()), Qt::CaseInsensitive));
    EXPECT_FALSE(log.contains(Sonvari::TelemetryManager::anonymousId(), Qt::CaseInsensitive));
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].file, "https://sonvari.app/datenschutz.html");
}

}  // namespace
