/*
 * Checks the heartbeat line that HeartbeatMonitor writes through its callback. Process counters
 * and GUI object counts are overridden through sv::host, and tick() is called directly to produce
 * one line. Memory is shown as whole MiB, rounded down, and CPU time as kernel plus user time in
 * milliseconds. The fixture creates one QCoreApplication for the whole process and clears the
 * overrides after each test.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <string>
#include <vector>

#include "app/heartbeat_monitor.h"
#include "platform/facts.h"
#include "platform/faults.h"
#include "sv_test.h"

namespace {

class Heartbeat : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        // The application object is created only once and never deleted, so later tests reuse it.
        // For that reason its argc and argv are static.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "sonvari-test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }
    void TearDown() override {
        // Resets the overrides and GUI counts so the next test starts without this one's figures.
        sv::host::clearProcessCounterOverrides();
        sv::host::setGuiObjectCounts(0, 0);
        svtest::HostRootTest::TearDown();
    }
    std::vector<QString> lines;
    LogCallback capture() {
        return [this](const QString& line) { lines.push_back(line); };
    }
};

TEST_F(Heartbeat, OneLineWithTheProcessCounters) {
    sv::host::ProcessCounterOverrides o;
    // 1048575 / 1048576 rounds down to 0 MiB, and (5*1048576+7) / 1048576 gives 5. CPU is (15000 +
    // 20005000) / 10000 = 2002 ms.
    o.workingSet = 1048575;          // just under one MiB shows as 0
    o.privateBytes = 5 * 1048576 + 7;  // truncated to 5
    o.handles = 123;
    o.kernelTime100ns = 15000;       // 1.5 ms
    o.userTime100ns = 20005000;      // 2000.5 ms
    sv::host::setProcessCounterOverrides(o);
    sv::host::setGuiObjectCounts(11, 22);
    Sonvari::Diagnostics::HeartbeatMonitor monitor(capture(), nullptr);
    monitor.tick();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].toStdString(), "HEARTBEAT  ws=0MB  pvt=5MB  handles=123  gdi=11  user=22  cpu=2002ms");

    o.workingSet = 1048576;
    sv::host::setProcessCounterOverrides(o);
    // Exactly 1048576 bytes shows as 1MB.
    monitor.tick();
    EXPECT_EQ(lines.back().toStdString(), "HEARTBEAT  ws=1MB  pvt=5MB  handles=123  gdi=11  user=22  cpu=2002ms");
}

TEST_F(Heartbeat, FailedTimesQueryRepeatsThePreviousFigure) {
    sv::host::ProcessCounterOverrides o;
    o.kernelTime100ns = 0;
    // 30000 units of 100 ns make 3 ms.
    o.userTime100ns = 30000;
    sv::host::setProcessCounterOverrides(o);
    Sonvari::Diagnostics::HeartbeatMonitor monitor(capture(), nullptr);
    monitor.tick();
    o.userTime100ns = 90000;
    sv::host::setProcessCounterOverrides(o);
    // With all three queries failing, memory and handles show 0, while cpu repeats the earlier 3ms
    // instead of 9ms.
    sv::faults::arm("facts.processtimes", 5);
    sv::faults::arm("facts.memoryinfo", 5);
    sv::faults::arm("facts.handlecount", 5);
    monitor.tick();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("cpu=3ms")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("HEARTBEAT  ws=0MB  pvt=0MB  handles=0  ")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("cpu=3ms")));
}

TEST_F(Heartbeat, FirstLineAfterTwoSecondsAndAnEmptyCallbackWritesNothing) {
    Sonvari::Diagnostics::HeartbeatMonitor monitor(capture(), nullptr);
    EXPECT_TRUE(lines.empty());
    // Pumps events for up to 20 s, waiting for the monitor's own timer to produce the first line.
    EXPECT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return !lines.empty();
        },
        20000));
    EXPECT_EQ(lines.size(), 1u);  // the minute timer has not fired yet
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("HEARTBEAT  ws=")));

    // A monitor with an empty callback must still tick without calling anything.
    Sonvari::Diagnostics::HeartbeatMonitor silent(LogCallback{}, nullptr);
    silent.tick();  // measures, logs nowhere
}

TEST_F(Heartbeat, DestroyedMonitorNeverTicks) {
    auto* monitor = new Sonvari::Diagnostics::HeartbeatMonitor(capture(), nullptr);
    delete monitor;
    // Waits 2.5 s, longer than the two-second first tick, so a timer that outlived the monitor
    // would have logged by then.
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(2500);
    while (wait.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
