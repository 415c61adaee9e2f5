#pragma once
// A host-root test with the application object and the version the program
// sets ("2.6.50"), which the web clients send; the previous version comes back
// after the test.
#include <QCoreApplication>
#include <QString>

#include "qt_app.h"
#include "sv_test.h"

namespace svtest {

class ProgramVersionTest : public HostRootTest {
protected:
    void SetUp() override {
        ensureQtApp();
        HostRootTest::SetUp();
        previousVersion_ = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
    }
    void TearDown() override {
        QCoreApplication::setApplicationVersion(previousVersion_);
        HostRootTest::TearDown();
    }

private:
    QString previousVersion_;
};

}  // namespace svtest
