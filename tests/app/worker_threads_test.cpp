// The program's worker threads: the body runs off the GUI thread, its
// completion on it (and not for a context that has gone), and at the
// program's end every worker is asked to stop and waited for, with a bound,
// a hung one left running.
#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/worker_threads.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

void ensureCoreApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "sonvari-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

bool waitForEvents(const std::function<bool()>& cond, int timeoutMs = 10000) {
    return svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            return cond();
        },
        timeoutMs);
}

class Workers : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ensureCoreApp();
    }
};

TEST_F(Workers, BodyOffTheGuiThreadCompletionOnIt) {
    auto bodyThread = std::make_shared<std::atomic<QThread*>>(nullptr);
    QThread* doneThread = nullptr;
    int doneCalls = 0;
    QObject context;
    ASSERT_TRUE(Sonvari::startWorker([bodyThread](const Sonvari::WorkerStop&) { *bodyThread = QThread::currentThread(); },
                                     &context, [&] {
                                         doneThread = QThread::currentThread();
                                         ++doneCalls;
                                     }));
    ASSERT_TRUE(waitForEvents([&] { return doneCalls == 1; }));
    EXPECT_NE(bodyThread->load(), QThread::currentThread());
    EXPECT_EQ(doneThread, QThread::currentThread());
    EXPECT_TRUE(waitForEvents([] { return Sonvari::runningWorkers() == 0; }));
}

TEST_F(Workers, NoCompletionForAContextThatHasGone) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    bool done = false;
    auto context = std::make_unique<QObject>();
    ASSERT_TRUE(Sonvari::startWorker([go](const Sonvari::WorkerStop&) { go.wait(); }, context.get(), [&] { done = true; }));
    context.reset();
    release->set_value();
    ASSERT_TRUE(waitForEvents([] { return Sonvari::runningWorkers() == 0; }));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(done);
}

SV_CHILD(workersAtQuit) {
    ensureCoreApp();
    // The bounds of the waits at quit pass only when this clock moves on:
    // once every worker that can end has ended, whatever the schedule.
    // The clock moves on again until the wait has returned: a worker that
    // ends by itself can leave only the hung one running before the wait has
    // even read the clock, and a single move then would come too early.
    sv::host::TestClock clock;
    std::atomic<bool> waitReturned{false};
    const auto passBoundOnceOnlyTheHungOneRuns = [&clock, &waitReturned](std::int64_t ms) {
        waitReturned = false;
        return std::thread([&clock, &waitReturned, ms] {
            svtest::waitFor([] { return Sonvari::runningWorkers() == 1; }, 60000);
            while (!waitReturned) {
                clock.advanceMs(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    };
    // One worker waits on its stop, one sleeps through it, one ignores it and
    // hangs until released.
    std::atomic<bool> waiterSawStop{false};
    std::atomic<bool> eventSet{false};
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = release->get_future().share();
    bool doneCalled = false;
    Sonvari::startWorker(
        [&](const Sonvari::WorkerStop& stop) {
            waiterSawStop = stop.sleepFor(60000);
            eventSet = WaitForSingleObject(stop.event(), 0) == WAIT_OBJECT_0;
        },
        nullptr, [&] { doneCalled = true; });
    Sonvari::startWorker([go](const Sonvari::WorkerStop&) { go.wait(); });
    if (!svtest::waitFor([] { return Sonvari::runningWorkers() == 2; })) return 10;
    std::thread mover = passBoundOnceOnlyTheHungOneRuns(500);
    const int left = Sonvari::stopWorkersAtQuit(500);
    waitReturned = true;
    mover.join();
    if (left != 1) return 11;
    if (!waiterSawStop || !eventSet) return 12;
    if (Sonvari::runningWorkers() != 1) return 13;
    // Nothing reports back once the program is ending.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    if (doneCalled) return 14;
    // A worker started now is told to stop at once.
    std::atomic<bool> lateStopped{false};
    Sonvari::startWorker([&](const Sonvari::WorkerStop& stop) { lateStopped = stop.requested(); });
    mover = passBoundOnceOnlyTheHungOneRuns(2000);
    const int leftLate = Sonvari::stopWorkersAtQuit(2000);
    waitReturned = true;
    mover.join();
    if (leftLate != 1 || !lateStopped) return 15;
    // The hung one still runs, with what it holds, and stays registered: once
    // it ends, a later call joins it (the clock stands still meanwhile).
    release->set_value();
    if (Sonvari::stopWorkersAtQuit(10000) != 0 || Sonvari::runningWorkers() != 0) return 16;
    return 0;
}

TEST_F(Workers, AtQuitEachIsAskedToStopAndAHungOneIsLeft) {
    svtest::Child child = svtest::startChild("workersAtQuit");
    EXPECT_EQ(svtest::waitChild(child, 30000), 0);
}

}  // namespace
