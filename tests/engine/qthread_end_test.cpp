// Under ThreadSanitizer a QThread's end is visible to the thread that finds it
// ended (tests/support/tsan_qthread.cpp): what the thread wrote is read and
// the object deleted without a report, whichever way the end was found. The
// engine's owners rely on that; without it every such read is a report.
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sv_test.h"

namespace {

#ifdef SV_TSAN

TEST(QThreadEnd, WhatAnEndedThreadWroteIsSeenHoweverItsEndIsFound) {
    struct Case {
        const char* how;
        std::function<bool(QThread*)> ended;
    };
    const Case cases[] = {
        {"wait", [](QThread* t) { return t->wait(); }},
        {"isFinished", [](QThread* t) { return svtest::waitFor([t] { return t->isFinished(); }); }},
        {"isRunning", [](QThread* t) { return svtest::waitFor([t] { return !t->isRunning(); }); }},
    };
    for (const Case& c : cases) {
        int written = 0;
        // Relaxed: tells the test the body is over without ordering anything,
        // so that Qt has marked the thread finished before it is asked.
        std::atomic<bool> bodyOver{false};
        QThread* thread = QThread::create([&] {
            written = 42;
            bodyOver.store(true, std::memory_order_relaxed);
        });
        thread->start();
        ASSERT_TRUE(svtest::waitFor([&] { return bodyOver.load(std::memory_order_relaxed); })) << c.how;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(c.ended(thread)) << c.how;
        EXPECT_EQ(written, 42) << c.how;
        delete thread;
    }
}

#endif

}  // namespace
