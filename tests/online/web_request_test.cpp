// The bounded web request against a local server: the cap on what is read
// (announced, received, any status, one endless chunk), chunked answers
// within the cap, the header cap, the deadline and idle time on the manual
// clock, the redirect rules with the origin's own headers left behind, and a
// reply destroyed or a program ending while its transfer runs.
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/worker_threads.h"
#include "http_fixture.h"
#include "online/schedule_clock.h"
#include "online/web_request.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using Sonvari::RedirectRule;
using Sonvari::WebOutcome;
using Sonvari::WebReply;
using Sonvari::WebRequest;
using svtest::HttpResponse;

// The fixture serves on two ports, so base(1) can act as another origin. Each test starts with a
// 4096-byte cap and a User-Agent header that redirects must keep.
class WebRequestTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        server = std::make_unique<svtest::HttpFixture>(2);
        request.url = QUrl(server->base(0) + QStringLiteral("/api/x"));
        request.maxBytes = 4096;
        request.header("User-Agent", "Sonvari-Test/1.0");
    }
    void TearDown() override {
        // The reply is destroyed before the server it may still be talking to.
        reply.reset();
        server.reset();
        svtest::HostRootTest::TearDown();
    }
    // The manual clock is the only source of time for deadlines and idle limits, so they move only
    // when a test advances it.
    void begin() {
        reply = std::make_unique<WebReply>(request, nullptr, &clock);
        reply->start();
    }
    // Waits up to 30 s of real time; a reply that never finishes fails the EXPECT instead of
    // hanging.
    WebReply& run() {
        begin();
        EXPECT_TRUE(svtest::waitForQt([&] { return reply->isFinished(); }, 30000));
        return *reply;
    }

    std::unique_ptr<svtest::HttpFixture> server;
    Sonvari::ManualScheduleClock clock{1765699200000};
    WebRequest request;
    std::unique_ptr<WebReply> reply;
};

// With the 4096-byte cap, exactly 4096 bytes is Ok and 4097 is TooLarge. A TooLarge reply keeps
// its status but an empty body. failed() is also true for an Ok outcome with status 400 or above,
// as in the 500 case.
TEST_F(WebRequestTest, WhatIsReadIsCappedForEveryStatusAndFraming) {
    struct Case {
        const char* name;
        HttpResponse response;
        WebOutcome outcome;
        int status;
        qint64 bodyBytes;
    };
    // Length -1 sends no Content-Length, so the cap must be enforced while counting received
    // bytes.
    auto unannounced = [](HttpResponse r) {
        r.contentLength = -1;
        return r;
    };
    // The server announces 2^40 bytes, sends 10 and then stalls. The clock is never advanced here,
    // so a TooLarge result can only come from the announced length.
    auto announced = [](HttpResponse r, qint64 n) {
        r.contentLength = n;
        r.mode = HttpResponse::Mode::StallBody;
        r.stallAfter = 10;
        return r;
    };
    const std::vector<Case> cases{
        {"within the cap", HttpResponse::ok(QByteArray(4096, 'a')), WebOutcome::Ok, 200, 4096},
        {"within the cap, no length", unannounced(HttpResponse::ok(QByteArray(4000, 'a'))), WebOutcome::Ok, 200, 4000},
        {"an error's body within the cap", HttpResponse::withStatus(500, "{\"error\":\"x\"}"), WebOutcome::Ok, 500, 13},
        {"beyond the cap", HttpResponse::ok(QByteArray(4097, 'a')), WebOutcome::TooLarge, 200, 0},
        {"beyond the cap, no length", unannounced(HttpResponse::ok(QByteArray(5000, 'a'))), WebOutcome::TooLarge, 200,
         0},
        {"an error's body beyond the cap", HttpResponse::withStatus(404, QByteArray(5000, 'e')), WebOutcome::TooLarge,
         404, 0},
        {"announced beyond the cap", announced(HttpResponse::ok(QByteArray(100, 'a')), 1LL << 40),
         WebOutcome::TooLarge, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->enqueue(c.response);
        WebReply& r = run();
        EXPECT_EQ(r.outcome(), c.outcome) << r.errorString().toStdString();
        EXPECT_EQ(r.httpStatus(), c.status);
        EXPECT_EQ(r.body().size(), c.bodyBytes);
        EXPECT_EQ(r.failed(), c.outcome != WebOutcome::Ok || c.status >= 400);
    }
    // One server request per case shows nothing was retried.
    ASSERT_EQ(server->requestCount(), static_cast<int>(cases.size()));
    EXPECT_EQ(server->requests()[0].header("User-Agent"), "Sonvari-Test/1.0");
}

TEST_F(WebRequestTest, ChunkedAnswersArriveWholeAndOneEndlessChunkEndsAtTheCap) {
    // A 1 MiB chunked stream of exactly the cap arrives whole, so the cap is inclusive.
    request.maxBytes = 1 << 20;
    {
        svtest::StreamServer stream(request.maxBytes, true);
        request.url = QUrl(stream.base() + QStringLiteral("/api/x"));
        WebReply& r = run();
        EXPECT_EQ(r.outcome(), WebOutcome::Ok) << r.errorString().toStdString();
        EXPECT_EQ(r.body().size(), request.maxBytes);
    }
    // One chunk announced as 4 GiB while this thread is busy now and then:
    // the transfer waits for the busy thread instead of filling memory, and
    // ends once the cap is reached.
    svtest::StreamServer stream(4LL << 30, true);
    request.url = QUrl(stream.base() + QStringLiteral("/api/x"));
    // Every 10 ms the Qt thread sleeps 150 ms, so the reader falls behind the sender.
    QTimer busy;
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::msleep(150); });
    busy.start(10);
    WebReply& r = run();
    busy.stop();
    EXPECT_EQ(r.outcome(), WebOutcome::TooLarge) << r.errorString().toStdString();
    EXPECT_TRUE(r.body().isEmpty());
    // The received count never passes the cap. The server sending under 64 MiB shows the transfer
    // was held back rather than buffered.
    EXPECT_LE(r.bytesReceived(), request.maxBytes);
    EXPECT_LT(stream.sentBytes(), 64LL << 20);
}

TEST_F(WebRequestTest, EndlessHeadersEndTheRequest) {
    HttpResponse r = HttpResponse::ok("{}");
    // About 2000 lines of roughly 75 bytes, near 150 KB of headers before a two-byte body, end the
    // request as TooLarge.
    for (int i = 0; i < 2000; ++i) r.header("X-Filler-" + QByteArray::number(i), QByteArray(60, 'h'));
    server->enqueue(r);
    EXPECT_EQ(run().outcome(), WebOutcome::TooLarge);
}

// One byte arrives every 20 ms of real time, while each loop step advances the clock 1000 ms, so
// the 5000 ms idle limit is never reached. The 20000 ms deadline fires on the 20th advance, which
// leaves seconds at exactly 20.
TEST_F(WebRequestTest, TheDeadlineAndTheIdleTimeRunOnTheClock) {
    request.deadlineMs = 20000;
    request.idleMs = 5000;
    request.maxBytes = 1 << 20;
    // A byte every 20 ms keeps the idle timer from firing; the deadline ends it.
    HttpResponse trickle = HttpResponse::ok(QByteArray(100000, 'x'));
    trickle.mode = HttpResponse::Mode::Trickle;
    trickle.trickleBytes = 1;
    trickle.trickleMs = 20;
    server->enqueue(trickle);
    begin();
    // The loop waits until the server has the request, so no clock time is spent before the
    // transfer starts.
    ASSERT_TRUE(server->waitForRequests(1));
    int seconds = 0;
    while (!reply->isFinished() && seconds < 30) {
        svtest::waitForQt([] { return false; }, 40);
        clock.advanceMs(1000);
        ++seconds;
    }
    EXPECT_EQ(reply->outcome(), WebOutcome::TimedOut);
    EXPECT_EQ(seconds, 20);

    // Nothing at all: the idle time ends it, to the millisecond.
    HttpResponse stall;
    stall.mode = HttpResponse::Mode::Stall;
    server->enqueue(stall);
    begin();
    ASSERT_TRUE(server->waitForRequests(2));
    // At 4999 ms the reply is still open; one more millisecond finishes it inside advanceMs, with
    // no Qt wait in between.
    clock.advanceMs(request.idleMs - 1);
    EXPECT_FALSE(reply->isFinished());
    clock.advanceMs(1);
    ASSERT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->outcome(), WebOutcome::Stalled);
}

TEST_F(WebRequestTest, RedirectsFollowTheRuleAndLeaveTheOriginsHeadersBehind) {
    // /here answers 307 and /see-other answers 303 within the same origin; /away answers 302 to
    // the second port.
    server->setHandler([this](const svtest::HttpRequest& r) {
        if (r.path == QLatin1String("/here")) return HttpResponse::withStatus(307).header("Location", "/done");
        if (r.path == QLatin1String("/see-other")) return HttpResponse::withStatus(303).header("Location", "/done");
        if (r.path == QLatin1String("/away"))
            return HttpResponse::withStatus(302).header("Location", (server->base(1) + "/done").toUtf8());
        return HttpResponse::ok("{\"ok\":true}");
    });
    struct Case {
        const char* name;
        const char* path;
        RedirectRule rule;
        WebOutcome outcome;
        int finalPort;             // -1: no request after the redirect
        const char* finalMethod;
        // The existing comment covers these fields; finalPort indexes the fixture's two ports.
        bool originHeaders;        // Authorization and If-None-Match reach the final request
    };
    const Case cases[] = {
        {"same origin, method and body kept", "/here", RedirectRule::SameOrigin, WebOutcome::Ok, 0, "POST", true},
        {"see other goes on as a GET", "/see-other", RedirectRule::SameOrigin, WebOutcome::Ok, 0, "GET", true},
        {"another origin refused", "/away", RedirectRule::SameOrigin, WebOutcome::RedirectRefused, -1, "", false},
        {"another origin followed without them", "/away", RedirectRule::NoLessSafe, WebOutcome::Ok, 1, "GET", false},
        {"none", "/here", RedirectRule::None, WebOutcome::RedirectRefused, -1, "", false},
    };
    request.method = "POST";
    request.body = "{\"k\":1}";
    // The first hop must always carry these headers; the cases check whether a followed hop still
    // does.
    request.header("Authorization", "Bearer secret").header("If-None-Match", "\"v1\"");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request.url = QUrl(server->base(0) + QString::fromLatin1(c.path));
        request.redirects = c.rule;
        const int before = server->requestCount();
        WebReply& r = run();
        EXPECT_EQ(r.outcome(), c.outcome) << r.errorString().toStdString();
        EXPECT_EQ(server->requests()[before].header("Authorization"), "Bearer secret");
        // A refused redirect makes no second request and leaves the 3xx status on the reply.
        if (c.finalPort < 0) {
            EXPECT_EQ(server->requestCount(), before + 1);
            EXPECT_EQ(r.httpStatus() / 100, 3);
            continue;
        }
        ASSERT_EQ(server->requestCount(), before + 2);
        const svtest::HttpRequest& last = server->requests().back();
        EXPECT_EQ(last.portIndex, c.finalPort);
        EXPECT_EQ(last.method, QByteArray(c.finalMethod));
        // The body is resent only while the method stays POST; after a 303 the GET carries none.
        EXPECT_EQ(last.body, c.finalMethod == QByteArray("POST") ? request.body : QByteArray());
        EXPECT_EQ(last.hasHeader("Authorization"), c.originHeaders);
        EXPECT_EQ(last.hasHeader("If-None-Match"), c.originHeaders);
        EXPECT_EQ(last.header("User-Agent"), "Sonvari-Test/1.0");
        // url() reports the address reached after any redirect.
        EXPECT_EQ(r.url().port(), server->port(c.finalPort));
    }
}

TEST_F(WebRequestTest, AddressesThatAreNeverAsked) {
    // Unsupported schemes and unparsable text end as AddressRefused without reaching the server.
    for (const char* url : {"ftp://127.0.0.1/x", "not an address", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        request.url = QUrl(QString::fromUtf8(url));
        begin();
        // Reported later, never from inside start().
        EXPECT_FALSE(reply->isFinished());
        ASSERT_TRUE(svtest::waitForQt([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->outcome(), WebOutcome::AddressRefused);
    }
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(WebRequestTest, AReplyDestroyedOrAbortedMidTransferLetsItsWorkerGo) {
    svtest::StreamServer stream(4LL << 30, true);
    request.url = QUrl(stream.base() + QStringLiteral("/api/x"));
    // A 2^40 cap with a 4 GiB stream means only flow control limits the transfer.
    request.maxBytes = 1LL << 40;  // only the window holds it back
    const int before = Sonvari::runningWorkers();
    // Both destroying and aborting a running reply must bring runningWorkers() back to its
    // starting count. abort() finishes at once with Cancelled.
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "aborted");
        begin();
        ASSERT_TRUE(svtest::waitForQt([&] { return reply->bytesReceived() > 0; }));
        if (destroy) {
            reply.reset();
        } else {
            reply->abort();
            ASSERT_TRUE(reply->isFinished());
            EXPECT_EQ(reply->outcome(), WebOutcome::Cancelled);
        }
        EXPECT_TRUE(svtest::waitForQt([&] { return Sonvari::runningWorkers() == before; }, 30000));
    }
}

}  // namespace
