#pragma once
// One application object for the whole test executable (Qt allows one per
// process), made on first use and kept, on the offscreen platform.
#include <QApplication>
#include <QCoreApplication>

namespace svtest {

inline void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "sonvari-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

}  // namespace svtest
