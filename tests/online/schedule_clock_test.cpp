/*
 * Tests the schedule clock the online code times itself with, the network reachability source and
 * the local HTTP server the web client tests rely on. ScheduleTimer objects register with a clock.
 * A ManualScheduleClock moves its time only when told and fires each due timer at its own deadline
 * in deadline order, including timers a handler starts during the move. The system clock runs the
 * same timers on real Qt timers. ManualNetworkReachability emits reachabilityChanged for each
 * report, and HttpFixture answers loopback requests from a queue and records them with their port
 * index.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include "http_fixture.h"
#include "online/reachability.h"
#include "online/schedule_clock.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using Sonvari::ManualScheduleClock;
using Sonvari::ScheduleTimer;

TEST(ManualScheduleClock, FiresDueTimersInDeadlineOrder) {
    svtest::ensureQtApp();
    // The clock starts at 1000 ms, so deadlines read as 1000 plus each timer's delay.
    ManualScheduleClock clock(1000);
    QStringList fired;
    ScheduleTimer a(&clock), b(&clock), c(&clock);
    for (auto* t : {&a, &b, &c}) t->setSingleShot(true);
    QObject::connect(&a, &ScheduleTimer::timeout, [&] { fired << QString("a@%1").arg(clock.nowMs()); });
    QObject::connect(&b, &ScheduleTimer::timeout, [&] {
        fired << QString("b@%1").arg(clock.nowMs());
        c.start(50);  // started by a handler, due within the same move
    });
    QObject::connect(&c, &ScheduleTimer::timeout, [&] { fired << QString("c@%1").arg(clock.nowMs()); });
    a.start(300);
    b.start(100);
    EXPECT_EQ(clock.nextDueInMs(), 100);
    EXPECT_EQ(b.remainingMs(), 100);
    clock.advanceMs(99);
    EXPECT_TRUE(fired.isEmpty());
    // The clock steps through the deadlines inside one move: b at 1100 starts c, due at 1150,
    // which still fires before a at 1300. nowMs inside each handler is that timer's deadline, and
    // the move ends at 1099 + 1000 = 2099.
    clock.advanceMs(1000);
    EXPECT_EQ(fired, (QStringList{"b@1100", "c@1150", "a@1300"}));
    EXPECT_EQ(clock.nowMs(), 2099);
    EXPECT_FALSE(a.isActive());
    // A stopped or fired timer reports −1 left.
    EXPECT_EQ(a.remainingMs(), -1);
    EXPECT_EQ(clock.activeTimers(), 0);
}

TEST(ManualScheduleClock, RepeatingTimerAndStopAndLongIntervals) {
    svtest::ensureQtApp();
    ManualScheduleClock clock(0);
    ScheduleTimer poll(&clock);
    // Six hours in milliseconds; a repeating timer fires once per interval crossed.
    poll.setInterval(21600000);
    int polls = 0;
    QObject::connect(&poll, &ScheduleTimer::timeout, [&] { ++polls; });
    poll.start();
    // The sum needs the 64-bit literal; a repeating timer stays active after firing.
    clock.advanceMs(3LL * 21600000);
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(poll.isActive());
    poll.stop();
    clock.advanceMs(10LL * 21600000);
    EXPECT_EQ(polls, 3);

    ScheduleTimer year(&clock);
    year.setSingleShot(true);
    year.start(365LL * 86400000);  // beyond a 32-bit count of milliseconds
    EXPECT_EQ(year.remainingMs(), 365LL * 86400000);
    // advanceToNext jumps to the next deadline and is true only when a timer fired there; with
    // none left it gives false.
    EXPECT_TRUE(clock.advanceToNext());
    EXPECT_FALSE(year.isActive());
    EXPECT_FALSE(clock.advanceToNext());
}

TEST(SystemScheduleClock, RunsOnQtTimersAndRealTime) {
    svtest::ensureQtApp();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = Sonvari::systemScheduleClock().nowMs();
    // The system clock gives wall time in milliseconds since the epoch, within 5 s of Qt's own
    // reading.
    EXPECT_LE(std::abs(now - before), 5000);
    // Given no clock, the timer is expected to run in real time; a 1 ms single shot fires and ends
    // inactive.
    ScheduleTimer t(nullptr);
    t.setSingleShot(true);
    bool fired = false;
    QObject::connect(&t, &ScheduleTimer::timeout, [&] { fired = true; });
    t.start(1);
    EXPECT_TRUE(svtest::waitForQt([&] { return fired; }));
    EXPECT_FALSE(t.isActive());
}

TEST(ManualReachability, ReportsWhatItIsTold) {
    svtest::ensureQtApp();
    Sonvari::ManualNetworkReachability r;
    QSignalSpy spy(&r, &Sonvari::NetworkReachability::reachabilityChanged);
    r.report(true);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    EXPECT_NE(Sonvari::systemNetworkReachability(), nullptr);
}

// The server the web client tests talk to: loopback only, requests recorded.
TEST(HttpFixture, RecordsRequestsOnTwoLoopbackPorts) {
    svtest::ensureQtApp();
    // Two listening ports, so a request can be told apart by the port it reached.
    svtest::HttpFixture server(2);
    EXPECT_TRUE(server.base(0).startsWith("http://127.0.0.1:"));
    EXPECT_NE(server.port(0), server.port(1));
    // Queued responses are used in order: the first request gets 200 with an ETag, the second gets
    // 429 with Retry-After.
    server.enqueue(svtest::HttpResponse::ok("{}").header("ETag", "\"v1\""));
    server.enqueue(svtest::HttpResponse::withStatus(429).header("Retry-After", "7"));
    QNetworkAccessManager nam;
    QNetworkRequest post(QUrl(server.base(0) + "/api/x?a=1&b=two"));
    post.setRawHeader("X-Test", "yes");
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* r1 = nam.post(post, QByteArray("{\"k\":1}"));
    ASSERT_TRUE(svtest::waitForQt([&] { return r1->isFinished(); }));
    EXPECT_EQ(r1->rawHeader("ETag"), "\"v1\"");
    EXPECT_EQ(r1->readAll(), "{}");
    QNetworkReply* r2 = nam.get(QNetworkRequest(QUrl(server.base(1) + "/other")));
    ASSERT_TRUE(svtest::waitForQt([&] { return r2->isFinished(); }));
    EXPECT_EQ(r2->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 429);
    EXPECT_EQ(r2->rawHeader("Retry-After"), "7");

    ASSERT_EQ(server.requestCount(), 2);
    const svtest::HttpRequest& a = server.requests()[0];
    EXPECT_EQ(a.portIndex, 0);
    EXPECT_EQ(a.method, "POST");
    EXPECT_EQ(a.path, "/api/x");
    // The fixture splits the path from the query, so the path holds no "?" and the parameters can
    // be read one by one.
    EXPECT_EQ(a.query.queryItemValue("b"), "two");
    // Header lookup ignores case: the request sent X-Test and it is found as x-test.
    EXPECT_EQ(a.header("x-test"), "yes");
    EXPECT_EQ(a.body, "{\"k\":1}");
    EXPECT_EQ(server.requests()[1].portIndex, 1);
    EXPECT_EQ(server.requests()[1].method, "GET");
    delete r1;
    delete r2;
}

}  // namespace
