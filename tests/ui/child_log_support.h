#pragma once
// A window whose program log lines a test reads runs in a child process: the
// log file of a process is opened once, on its first line. The child logs into
// this test's own data folder ("xdg-data" in the host root) and describes its
// screens in its own root.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdlib>

#include "sv_test.h"

namespace svtest {

class ChildLogTest : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ::setenv("XDG_DATA_HOME", (root() / "xdg-data").c_str(), 1);
        // This process's setting names the root of the test that made the application.
        platform_ = qgetenv("QT_QPA_PLATFORM");
        if (!platform_.isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        if (!platform_.isEmpty()) qputenv("QT_QPA_PLATFORM", platform_);
        ::unsetenv("XDG_DATA_HOME");
        HostRootTest::TearDown();
    }
    // The child's program log ("" when it wrote none).
    QString childLog() const {
        QFile file(QString::fromStdString((root() / "xdg-data/Sonvari/Sonvari/sonvari.log").string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QByteArray platform_;
};

}  // namespace svtest
