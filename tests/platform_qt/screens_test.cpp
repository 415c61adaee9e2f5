/*
 * Checks that Qt's screens come from the host's monitor settings. In this process, the application
 * made by ensureQtApp shows the host's single monitor. sv::qt::availableGeometry subtracts the
 * host's work area, which Qt's offscreen platform leaves out. A child process sets a two-monitor
 * layout before its QGuiApplication exists, because screens are read only when the application
 * object is made. A last test shows that useHostScreens leaves alone a platform string the caller
 * set.
 */
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>

#include "platform/display.h"
#include "platform/qt/screens.h"
#include "platform/sysparams.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

// A process of its own with the screen set args[0]: Qt reads the screens once,
// when the application object is made.
SV_CHILD(twoScreens) {
    if (!sv::host::setMonitors(*sv::host::parseMonitors(args.at(0)))) return 10;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    sv::qt::useHostScreens();
    int argc = 1;
    char name[] = "screens";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() != 2) return 11;
    if (QGuiApplication::primaryScreen()->geometry() != QRect(0, 0, 2560, 1440)) return 12;
    if (screens[1]->geometry() != QRect(2560, 0, 1280, 1024)) return 13;
    // The reserved strips show as differences: 1440 − 48 = 1392 on the primary screen. The second
    // screen's area starts 30 lower, giving 1024 − 30 = 994 of height.
    if (sv::qt::availableGeometry(screens[0]) != QRect(0, 0, 2560, 1392)) return 14;
    if (sv::qt::availableGeometry(screens[1]) != QRect(2560, 30, 1280, 994)) return 15;
    return 0;
}

class HostScreens : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
    }
};

TEST_F(HostScreens, TheOffscreenScreenIsTheHostsMonitorWithItsTaskbar) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->name(), QStringLiteral("\\\\.\\DISPLAY1"));
    EXPECT_EQ(screen->geometry(), QRect(0, 0, 1920, 1080));
    // Qt's offscreen platform knows no taskbar; the host does.
    EXPECT_EQ(screen->availableGeometry(), screen->geometry());
    // 1080 − 1040 leaves a 40-pixel strip at the bottom that the host reserves.
    EXPECT_EQ(sv::qt::availableGeometry(screen), QRect(0, 0, 1920, 1040));
    EXPECT_EQ(sv::qt::availableGeometry(nullptr), QRect());

    // A taskbar moved while the program runs is followed.
    RECT work{0, 60, 1920, 1080};
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETWORKAREA, 0, &work, 0));
    // The work area now starts at 60, so the height is 1080 − 60 = 1020. The value is read anew on
    // each call.
    EXPECT_EQ(sv::qt::availableGeometry(screen), QRect(0, 60, 1920, 1020));
}

TEST_F(HostScreens, ATestPicksItsScreenSetBeforeItsApplicationExists) {
    EXPECT_EQ(svtest::runChild("twoScreens", {"2560x1440:48 1280x1024+2560+0:30top"}), 0);
}

TEST_F(HostScreens, APlatformStringOfTheCallersOwnIsLeftAlone) {
    const QByteArray saved = qgetenv("QT_QPA_PLATFORM");
    for (const char* value : {"offscreen:configfile=/somewhere.json", "xcb"}) {
        qputenv("QT_QPA_PLATFORM", value);
        sv::qt::useHostScreens();
        EXPECT_EQ(qgetenv("QT_QPA_PLATFORM"), QByteArray(value));
    }
    // Restores the saved value so that later tests in this process see the original.
    qputenv("QT_QPA_PLATFORM", saved);
}

}  // namespace
