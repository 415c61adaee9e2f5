#pragma once
// One application object for the whole test executable (Qt allows one per
// process), made on first use and kept, on the offscreen platform with the
// host's screens (platform/qt/screens.h): a fresh host root gives one
// 1920x1080 screen whose work area (sv::qt::availableGeometry) leaves 40
// pixels for the taskbar. A test that needs other screens sets them with
// sv::host::setMonitors in a child process before calling this there.
// The host's fonts (platform/qt/fonts.h) stand in for Windows' UI and emoji
// fonts, as in the program.
// For areas that link sv_platform_qt.
#include <QApplication>
#include <QFontDatabase>
#include <QCoreApplication>

#include "platform/qt/fonts.h"
#include "platform/qt/screens.h"

namespace svtest {

inline void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    // A child process inherits the screens file of the test that made its
    // parent's application, in a host root that may be gone: it describes
    // its own root's screens instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM").startsWith("offscreen:configfile="))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    sv::qt::useHostScreens();
    sv::qt::useHostFonts();
    static int argc = 1;
    static char name[] = "sonvari-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // fontconfig reads the host's font file once, when the font database is
    // first filled: fill it now, while the root that holds the file is still
    // there (a test's root is removed when it ends, and a test that draws no
    // text would leave the first look-up to a later test).
    QFontDatabase::families();
}

}  // namespace svtest
