#pragma once
// The screens of the simulated host in Qt.
//
// The host's monitors (platform/display.h: a fresh host has one 1920x1080
// monitor with a 40-pixel taskbar along the bottom) are what a Windows
// program finds. Two adapters carry them into Qt:
//
// - useHostScreens(), called before the QApplication is made: on Qt's
//   offscreen platform (QT_QPA_PLATFORM is exactly "offscreen") it writes the
//   offscreen plugin's screen configuration from the host's monitors and
//   points QT_QPA_PLATFORM at it ("offscreen:configfile=<root>/display/
//   offscreen-screens.json"), so QScreen geometries are the monitors'. On a
//   real display, or with a platform string of the caller's own, it changes
//   nothing. It also makes sure the host root is in use, so that Qt's
//   folders are the simulated user's from the start.
// - availableGeometry(screen): the screen's work area, where Windows keeps
//   windows clear of the taskbar. Qt's offscreen platform (and a bare X
//   server) knows no taskbar, so the host's work area of the monitor that is
//   this screen (same name, else same geometry) is used; a screen the host does
//   not know keeps Qt's own answer. Window placement, snapping and popups call
//   this in place of QScreen::availableGeometry().
//
// A test picks its screen set by changing the host's monitors before its
// application object exists (one per process: a test that needs another set
// runs it in a child process), e.g.
//     sv::host::setMonitors(*sv::host::parseMonitors("2560x1440:48 1920x1080+2560+0"));
//     sv::qt::useHostScreens();
//     QApplication app(argc, argv);
// The control tool does the same for a running host: `sonvari-host screens set ...`
// (the program reads the set when it starts).
#include <QRect>

class QScreen;

namespace sv::qt {

void useHostScreens();
QRect availableGeometry(const QScreen* screen);

}  // namespace sv::qt
