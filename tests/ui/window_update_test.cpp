// The update checker in the main window: made once with the window's tray
// icon, its schedule started on the first turn of the event loop through the
// tour deferral, its steps run as deferred items, its balloon's click through
// the tray's dispatcher, and the whole way from an offer to the quit for a
// started installer through the window's own quit path.
#include <QApplication>
#include <QDir>

#include "app/i18n_tables.h"
#include "http_fixture.h"
#include "online/schedule_clock.h"
#include "online/widgets/update_checker.h"
#include "platform/hostroot.h"
#include "platform/qt/tray.h"
#include "platform/shell.h"
#include "tests/online/update_test_support.h"
#include "tests/ui/window_view_support.h"
#include "widgets/tray_balloons.h"

namespace {

using WindowUpdate = svtest::WindowViewTest;

TEST_F(WindowUpdate, TheWindowMakesOneCheckerAndStartsItsScheduleOnTheFirstTurn) {
    UpdateChecker* checker = window->updateChecker;
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->parent(), window.get());
    EXPECT_EQ(checker->window, window.get());
    EXPECT_EQ(checker->trayIcon, window->trayIcon);
    EXPECT_NE(checker->hourlyTimer, nullptr) << "the first turn's step went through the deferral";
    EXPECT_EQ(checker->hourlyTimer->interval(), 3600000);
    window->setupUpdateChecker();
    EXPECT_EQ(window->updateChecker, checker) << "a second set-up does nothing";
    EXPECT_EQ(window->findChildren<UpdateChecker*>().size(), 1);

    // A step it hands over runs as a deferred item of the window.
    bool flagInside = false;
    ASSERT_TRUE(checker->deferHook);
    checker->deferHook([&] { flagInside = window->deferredItemRunning; });
    EXPECT_TRUE(flagInside);
    EXPECT_FALSE(window->deferredItemRunning);
}

TEST_F(WindowUpdate, TheUpdateBalloonsClickAsksAndANoticeAfterItDoesNot) {
    UpdateChecker* checker = window->updateChecker;
    svtest::ModalAnswers answers;
    answers.answer(QStringLiteral("svUpdateDialog"), i18n_main::strings().updateRemindLater);
    checker->offerFound(QStringLiteral("2.7.0"), QStringLiteral("https://sonvari.app/api/download/Sonvari-2.7.0-Setup.exe"),
                        QStringLiteral("Sonvari-2.7.0-Setup.exe"), QStringLiteral("https://sonvari.app/#download"));
    EXPECT_EQ(lastTrayEvent("balloon"),
              (i18n_main::strings().updateAvailableTitle + "|" + i18n_main::strings().updateAvailableBalloon.arg("2.7.0") +
               "|information|10000")
                  .toStdString());
    ASSERT_TRUE(svtest::waitForQt([&] { return answers.count(QStringLiteral("svUpdateDialog")) == 1 && !checker->dialogPending; }));
    window->trayIcon->simulateMessageClick();
    ASSERT_TRUE(svtest::waitForQt([&] { return answers.count(QStringLiteral("svUpdateDialog")) == 2 && !checker->dialogPending; }));

    // Closing the window shows its own balloon; a click on that one asks nothing.
    window->show();
    window->close();
    EXPECT_EQ(TrayBalloons::of(window->trayIcon)->lastSource(), TrayBalloons::Source::Notice);
    window->trayIcon->simulateMessageClick();
    svtest::waitForQt([] { return false; }, 100);
    EXPECT_EQ(answers.count(QStringLiteral("svUpdateDialog")), 2);
}

class WindowUpdateInstall : public svtest::WindowOnDemandTest {};

TEST_F(WindowUpdateInstall, FromTheOfferToTheQuitForAStartedInstaller) {
    svtest::HttpFixture server;
    ::setenv("SONVARI_API_BASE", server.base().toUtf8().constData(), 1);
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    const QString address = server.base() + QStringLiteral("/api/download/") + file;
    const QByteArray installer = svtest::installerBytes(40LL * 1024 * 1024);
    svtest::signContent(installer, "Marlowin");
    server.setHandler([&](const svtest::HttpRequest& r) {
        if (r.path == QLatin1String("/api/version"))
            return svtest::HttpResponse::ok(
                QStringLiteral(R"({"latest":"2.7.0","web_url":"%1"})").arg(address).toUtf8());
        if (r.path == QLatin1String("/api/download/") + file) return svtest::HttpResponse::ok(installer);
        if (r.path == QLatin1String("/api/track-auto-update")) return svtest::HttpResponse::ok("{}");
        return svtest::HttpResponse::withStatus(404);
    });
    UserWindow& w = open();
    QCoreApplication::processEvents();
    w.hide();  // in the tray: the question brings the window up first
    svtest::ModalAnswers answers;
    answers.answer(QStringLiteral("svUpdateDialog"), i18n_main::strings().updateDownloadNow);
    w.updateChecker->runningVersion = QStringLiteral("2.6.50");  // the program's, which main sets
    w.updateChecker->check(true);
    ASSERT_TRUE(svtest::waitForQt([&] { return w.quitRequested; }, 30000));
    EXPECT_EQ(answers.count(QStringLiteral("svUpdateDialog")), 1);
    EXPECT_EQ(answers.count(QStringLiteral("svUpdateFailed")), 0);
    ASSERT_FALSE(answers.seen().empty());
    EXPECT_TRUE(answers.seen()[0].parentVisible) << "the window came up for the question";
    EXPECT_FALSE(w.isVisible()) << "closed for good, through the tray's Quit";

    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file,
              (sv::host::root() / "Users/User/Downloads" / file.toStdString()).string());
    bool reported = false;
    for (const svtest::HttpRequest& r : server.requests()) reported |= r.path == QLatin1String("/api/track-auto-update");
    EXPECT_TRUE(reported);
}

}  // namespace
