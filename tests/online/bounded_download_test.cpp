// The bounded download against a local server: what it saves, the size cap
// (announced, and a body without an announced length refused unread, one
// huge chunk included), the overall deadline against a
// server that keeps the transfer alive with a byte now and then, the
// inactivity timer, the redirect rules, only "200" counting, and that no
// failure leaves a file behind.
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "http_fixture.h"
#include "online/bounded_download.h"
#include "online/schedule_clock.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using Sonvari::BoundedDownload;
using Sonvari::BoundedDownloadLimits;
using Sonvari::BoundedDownloadResult;
using Sonvari::RedirectRule;
using Outcome = BoundedDownloadResult::Outcome;

class BoundedDownloadTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        server = std::make_unique<svtest::HttpFixture>(2);
        folder = QString::fromStdString((root() / "downloads").string());
        QDir().mkpath(folder);
        target = folder + QStringLiteral("/pack.zip");
        limits.maxBytes = 1 << 20;
        limits.overallTimeoutMs = 20000;
        limits.inactivityTimeoutMs = 5000;
    }
    // The download goes first, since it may still hold a connection to the server. Both go before
    // the base class tears down the root they use.
    void TearDown() override {
        download.reset();
        server.reset();
        svtest::HostRootTest::TearDown();
    }

    // Starts a download of `path` on the first port (or `url`), on the manual clock.
    void begin(const QString& path, const QString& url = QString()) {
        // Clearing first keeps a wait from being satisfied by the previous download's result.
        result.reset();
        download = std::make_unique<BoundedDownload>(limits, nullptr, &clock);
        // The handler is connected before start, so a finish reported at any later point is
        // caught, including the deferred AddressRefused case.
        QObject::connect(download.get(), &BoundedDownload::finished,
                         [this](const BoundedDownloadResult& r) { result = r; });
        Sonvari::WebRequest request;
        // A non-empty url replaces the path entirely. The StreamServer tests pass an empty path
        // and a full address.
        request.url = QUrl(url.isEmpty() ? server->base(0) + path : url);
        request.header("User-Agent", "Sonvari/1.0");
        download->start(request, target);
    }
    // If nothing finishes within 30000 ms, the expectation fails and a default result is returned.
    // The caller's checks then fail instead of reading an empty optional.
    BoundedDownloadResult run(const QString& path, const QString& url = QString()) {
        begin(path, url);
        EXPECT_TRUE(svtest::waitForQt([&] { return result.has_value(); }, 30000));
        return result.value_or(BoundedDownloadResult{});
    }
    // Everything in the folder: a failed download leaves nothing, not even
    // the save file's temporary.
    QStringList folderEntries() const { return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries); }

    std::unique_ptr<svtest::HttpFixture> server;
    // The manual clock starts at a fixed millisecond value and moves only through advanceMs. This
    // lets the timeout tests place the deadline and inactivity limits exactly.
    Sonvari::ManualScheduleClock clock{1765699200000};
    BoundedDownloadLimits limits;
    std::unique_ptr<BoundedDownload> download;
    // Stays empty until finished fires, so a wait can tell "not finished" apart from any outcome.
    std::optional<BoundedDownloadResult> result;
    QString folder;
    QString target;
};

// 300000 bytes is well under the 1048576-byte cap, so the whole body must be saved.
TEST_F(BoundedDownloadTest, SavesTheWholeBodyOfA200) {
    const QByteArray body(300000, 'p');
    server->enqueue(svtest::HttpResponse::ok(body, "application/zip"));
    const BoundedDownloadResult r = run(QStringLiteral("/pack.zip"));
    // On failure the outcome's word is printed to show which outcome came instead.
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.word().toStdString();
    EXPECT_EQ(r.word(), QStringLiteral("ok"));
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.bytes, body.size());
    EXPECT_EQ(r.path, target);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
    // Only pack.zip is left, so no temporary survives a successful save either.
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("pack.zip")});
    ASSERT_EQ(server->requestCount(), 1);
    // The header set in begin reaches the server unchanged.
    EXPECT_EQ(server->requests()[0].header("User-Agent"), QByteArray("Sonvari/1.0"));
    // The body is counted as sent: no transparent decompression.
    EXPECT_EQ(server->requests()[0].header("Accept-Encoding"), QByteArray("identity"));
}

TEST_F(BoundedDownloadTest, ProgressRisesToTheBodysSizeAndNeverPastTheCap) {
    // 200000 bytes sent 20000 at a time every 30 ms makes ten pieces over about 300 ms. This gives
    // room for several progress reports.
    svtest::HttpResponse slow = svtest::HttpResponse::ok(QByteArray(200000, 'p'));
    slow.mode = svtest::HttpResponse::Mode::Trickle;
    slow.trickleBytes = 20000;
    slow.trickleMs = 30;
    server->enqueue(slow);
    begin(QStringLiteral("/pack.zip"));
    std::vector<std::pair<qint64, qint64>> reports;
    // Connected right after begin, before the event loop runs again inside waitForQt.
    QObject::connect(download.get(), &BoundedDownload::progress,
                     [&](qint64 received, qint64 total) { reports.emplace_back(received, total); });
    ASSERT_TRUE(svtest::waitForQt([&] { return result.has_value(); }, 30000));
    EXPECT_EQ(result->outcome, Outcome::Ok);
    ASSERT_GE(reports.size(), 2u);
    // The received count never goes down from one report to the next.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
    // The last report has received equal to total, both 200000, the announced length.
    EXPECT_EQ(reports.back(), std::make_pair(qint64{200000}, qint64{200000}));

    // Past the cap, or without a length, no report is given: the download
    // ends before any of the body is read.
    limits.maxBytes = 100000;
    // A negative contentLength sends no length and must give LengthMissing. 200000 announces twice
    // the 100000 cap and must give TooLarge.
    for (qint64 announced : {qint64{-1}, qint64{200000}}) {
        SCOPED_TRACE(announced);
        reports.clear();
        slow.contentLength = announced;
        server->enqueue(slow);
        begin(QStringLiteral("/pack.zip"));
        QObject::connect(download.get(), &BoundedDownload::progress,
                         [&](qint64 received, qint64 total) { reports.emplace_back(received, total); });
        ASSERT_TRUE(svtest::waitForQt([&] { return result.has_value(); }, 30000));
        EXPECT_EQ(result->outcome, announced < 0 ? Outcome::LengthMissing : Outcome::TooLarge);
        // No body bytes are counted in either case.
        EXPECT_EQ(result->bytes, 0);
        EXPECT_TRUE(reports.empty());
    }
}

// All cases run in one fixture against one server queue, one response per case. The empty-folder
// check after each case also shows that no earlier case left anything behind.
TEST_F(BoundedDownloadTest, FailuresLeaveNoFileBehind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Outcome outcome;
    };
    const qint64 cap = limits.maxBytes;
    const std::vector<Case> cases{
        {"not found", [&] { server->enqueue(svtest::HttpResponse::withStatus(404, "missing")); }, Outcome::HttpStatus},
        {"partial content is no 200",
         [&] { server->enqueue(svtest::HttpResponse::withStatus(206, QByteArray(100, 'x'))); }, Outcome::HttpStatus},
        {"announced too large",
         [&] {
             // 1048577 bytes are announced, but the server sends only 100 and then stalls. The
             // TooLarge result must therefore come from the headers, not from waiting on a body
             // that never completes.
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(100, 'x'));
             r.contentLength = cap + 1;
             r.mode = svtest::HttpResponse::Mode::StallBody;
             r.stallAfter = 100;
             server->enqueue(r);
         },
         Outcome::TooLarge},
        {"too large without a length",
         [&] {
             // 1048577 bytes without a length end as LengthMissing, not TooLarge. The missing
             // length decides before any size is counted.
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(static_cast<int>(cap) + 1, 'x'));
             r.contentLength = -1;
             server->enqueue(r);
         },
         Outcome::LengthMissing},
        {"small without a length",
         [&] {
             // Even a 100-byte body is refused without a length, so the rule does not depend on
             // size.
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(100, 'x'));
             r.contentLength = -1;
             server->enqueue(r);
         },
         Outcome::LengthMissing},
        {"cut short",
         [&] {
             // Only 500 of the 1000 announced bytes arrive before the response ends, which gives
             // Incomplete.
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(500, 'x'));
             r.contentLength = 1000;
             server->enqueue(r);
         },
         Outcome::Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const BoundedDownloadResult r = run(QStringLiteral("/pack.zip"));
        EXPECT_EQ(r.outcome, c.outcome) << r.word().toStdString();
        // A failed download reports no saved path.
        EXPECT_TRUE(r.path.isEmpty());
        EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
    }
}

// A file already at the target with the text "older pack" must survive a 500 response unchanged.
// No temporary may be left beside it.
TEST_F(BoundedDownloadTest, AnOlderFileOfThatNameStaysAsItWas) {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("older pack");
    old.close();
    server->enqueue(svtest::HttpResponse::withStatus(500, "oops"));
    EXPECT_EQ(run(QStringLiteral("/pack.zip")).outcome, Outcome::HttpStatus);
    // The same QFile object is reopened after close to read what is on disk now.
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("older pack"));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("pack.zip")});
}

TEST_F(BoundedDownloadTest, OneHugeChunkIsRefusedBeforeItIsRead) {
    // A server in a thread of its own pushes one chunk announced as 4 GiB as
    // fast as it can while this thread is busy now and then: a chunked body
    // has no announced length, so the download ends at the headers. What
    // the server got out is what the sockets' buffers took, nothing more.
    svtest::StreamServer stream(4LL << 30, true);
    // Every 10 ms this thread sleeps 150 ms, so it spends most of its time not reading. The
    // server's writes then pile up against the socket buffers.
    QTimer busy;
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::msleep(150); });
    busy.start(10);
    const BoundedDownloadResult r = run(QString(), stream.base() + QStringLiteral("/pack.zip"));
    busy.stop();
    EXPECT_EQ(r.outcome, Outcome::LengthMissing) << r.word().toStdString();
    // LengthMissing is reported with the word "length_not_announced".
    EXPECT_EQ(r.word(), QStringLiteral("length_not_announced"));
    EXPECT_EQ(r.bytes, 0);
    // 64LL << 20 is 67108864 bytes, a tiny fraction of the 4 GiB announced.
    EXPECT_LT(stream.sentBytes(), 64LL << 20);
    EXPECT_TRUE(folderEntries().isEmpty());
}

// Both streams are exactly maxBytes long, 1048576 bytes. The chunked one is still refused, while
// the one with a length is saved whole.
TEST_F(BoundedDownloadTest, StreamsWithinTheCapArriveWholeOnlyWithALength) {
    for (bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        svtest::StreamServer stream(limits.maxBytes, chunked);
        const BoundedDownloadResult r = run(QString(), stream.base() + QStringLiteral("/pack.zip"));
        EXPECT_EQ(r.outcome, chunked ? Outcome::LengthMissing : Outcome::Ok) << r.word().toStdString();
        EXPECT_EQ(QFileInfo::exists(target), !chunked);
        // QFileInfo gives size 0 for a missing file, so the chunked case expects 0.
        EXPECT_EQ(QFileInfo(target).size(), chunked ? 0 : limits.maxBytes);
        // Removing the file lets the next iteration start without a target.
        QFile::remove(target);
    }
}

TEST_F(BoundedDownloadTest, AByteNowAndThenDoesNotKeepItOpenPastTheDeadline) {
    // One byte every 20 ms keeps the inactivity timer from ever firing; the
    // overall deadline (20 s on the manual clock) ends it all the same.
    svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(100000, 'x'));
    r.mode = svtest::HttpResponse::Mode::Trickle;
    r.trickleBytes = 1;
    r.trickleMs = 20;
    server->enqueue(r);
    begin(QStringLiteral("/pack.zip"));
    // The clock only starts moving once the request has reached the server.
    ASSERT_TRUE(server->waitForRequests(1));
    int seconds = 0;
    // Each pass lets 40 ms of real time go by so a byte or two arrive and reset the inactivity
    // timer. It then moves the manual clock by 1000 ms. The 30-pass bound keeps a broken deadline
    // from looping forever.
    while (!result && seconds < 30) {
        svtest::waitForQt([] { return false; }, 40);  // a byte or two arrive
        clock.advanceMs(1000);
        ++seconds;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, Outcome::TimedOut) << result->word().toStdString();
    // The loop checks result right after each advance. It should stop when the 20th advance
    // reaches 20000 ms, so the deadline is expected to fire inside advanceMs. Had it fired later,
    // the count would be 21.
    EXPECT_EQ(seconds, 20);
    EXPECT_TRUE(folderEntries().isEmpty());
}

TEST_F(BoundedDownloadTest, ATransferThatStopsMovingEnds) {
    // The server sends 10 bytes and then goes silent. The 100 ms wait lets those bytes arrive
    // before the clock moves.
    svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(5000, 'x'));
    r.mode = svtest::HttpResponse::Mode::StallBody;
    r.stallAfter = 10;
    server->enqueue(r);
    begin(QStringLiteral("/pack.zip"));
    ASSERT_TRUE(server->waitForRequests(1));
    svtest::waitForQt([] { return false; }, 100);
    // At 4999 ms of silence the download is still open. The next 1 ms reaches the 5000 ms limit,
    // and the result is checked with no event loop in between.
    clock.advanceMs(limits.inactivityTimeoutMs - 1);
    EXPECT_FALSE(result.has_value());
    clock.advanceMs(1);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, Outcome::Stalled);
    EXPECT_TRUE(folderEntries().isEmpty());
}

TEST_F(BoundedDownloadTest, RedirectsFollowTheCallersRule) {
    const QByteArray body("pack body");
    // /moved-here redirects within the same origin. /moved-away goes to port 1, the same host on
    // another port and so another origin. /to-plain-remote sends to plain http on a non-loopback
    // host. /pack.zip answers with the body.
    server->setHandler([&](const svtest::HttpRequest& req) {
        if (req.path == QLatin1String("/moved-here"))
            return svtest::HttpResponse::withStatus(302).header("Location", "/pack.zip");
        if (req.path == QLatin1String("/moved-away"))
            return svtest::HttpResponse::withStatus(302).header("Location", (server->base(1) + "/pack.zip").toUtf8());
        if (req.path == QLatin1String("/to-plain-remote"))
            return svtest::HttpResponse::withStatus(302).header("Location", "http://example.com/pack.zip");
        if (req.path == QLatin1String("/pack.zip")) return svtest::HttpResponse::ok(body);
        return svtest::HttpResponse::withStatus(404);
    });
    struct Case {
        const char* name;
        RedirectRule rule;
        const char* path;
        Outcome outcome;
        // This counts the requests that reach port 1 during the case. requests() accumulates
        // across cases, so the test compares counts taken before and after.
        int portOneRequests;
        // The last case sets this to 0, so even one same-origin redirect is over the limit.
        int maxRedirects = 5;
    };
    const std::vector<Case> cases{
        {"same origin followed", RedirectRule::SameOrigin, "/moved-here", Outcome::Ok, 0},
        {"other origin refused", RedirectRule::SameOrigin, "/moved-away", Outcome::RedirectRefused, 0},
        {"other loopback origin followed", RedirectRule::AnyHttpsHost, "/moved-away", Outcome::Ok, 1},
        {"none followed", RedirectRule::None, "/moved-here", Outcome::RedirectRefused, 0},
        {"plain http elsewhere refused", RedirectRule::AnyHttpsHost, "/to-plain-remote", Outcome::RedirectRefused, 0},
        {"more than allowed", RedirectRule::SameOrigin, "/moved-here", Outcome::RedirectRefused, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limits.redirects = c.rule;
        limits.maxRedirects = c.maxRedirects;
        int before = 0;
        // Each bool adds 0 or 1, counting the earlier requests made to port 1.
        for (const auto& req : server->requests()) before += req.portIndex == 1;
        const BoundedDownloadResult r = run(QString::fromUtf8(c.path));
        EXPECT_EQ(r.outcome, c.outcome) << r.word().toStdString();
        int after = 0;
        for (const auto& req : server->requests()) after += req.portIndex == 1;
        EXPECT_EQ(after - before, c.portOneRequests);
        // A file is left only when the outcome is Ok.
        EXPECT_EQ(QFileInfo::exists(target), c.outcome == Outcome::Ok);
        QFile::remove(target);
    }
}

TEST_F(BoundedDownloadTest, AddressesThatAreNeverFetched) {
    // The four addresses are plain http to a non-loopback host, an ftp scheme, https with user and
    // password, and text that is no address.
    for (const char* url : {"http://example.com/pack.zip", "ftp://127.0.0.1/pack.zip", "https://user:pw@example.com/x",
                            "not an address"}) {
        SCOPED_TRACE(url);
        begin(QString(), QString::fromUtf8(url));
        // Reported later, never from inside start().
        EXPECT_FALSE(result.has_value());
        ASSERT_TRUE(svtest::waitForQt([&] { return result.has_value(); }));
        EXPECT_EQ(result->outcome, Outcome::AddressRefused);
    }
    // None of the four addresses produced a request to the local server.
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(BoundedDownloadTest, CancelEndsItAndKeepsNothing) {
    // The server stops after 100 of 5000 bytes, so the download is still running when cancel is
    // called.
    svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(5000, 'x'));
    r.mode = svtest::HttpResponse::Mode::StallBody;
    r.stallAfter = 100;
    server->enqueue(r);
    begin(QStringLiteral("/pack.zip"));
    ASSERT_TRUE(server->waitForRequests(1));
    svtest::waitForQt([] { return false; }, 100);
    EXPECT_TRUE(download->isRunning());
    download->cancel();
    // result is checked right after cancel with no event loop, so the test expects finished to
    // fire inside cancel.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, Outcome::Cancelled);
    EXPECT_FALSE(download->isRunning());
    EXPECT_TRUE(folderEntries().isEmpty());
}

TEST(DownloadRedirectRule, Table) {
    struct Case {
        const char* from;
        const char* to;
        RedirectRule rule;
        bool allowed;
    };
    const Case cases[] = {
        {"https://a.example/x", "https://a.example/y", RedirectRule::SameOrigin, true},
        {"https://a.example/x", "https://a.example:444/y", RedirectRule::SameOrigin, false},
        {"https://a.example/x", "https://b.example/y", RedirectRule::SameOrigin, false},
        {"https://a.example/x", "https://b.example/y", RedirectRule::AnyHttpsHost, true},
        {"https://a.example/x", "http://a.example/y", RedirectRule::SameOrigin, false},
        {"https://a.example/x", "http://b.example/y", RedirectRule::AnyHttpsHost, false},
        {"https://a.example/x", "http://127.0.0.1/y", RedirectRule::AnyHttpsHost, false},
        {"http://127.0.0.1:5/x", "http://localhost:6/y", RedirectRule::AnyHttpsHost, true},
        {"http://127.0.0.1:5/x", "http://b.example/y", RedirectRule::AnyHttpsHost, false},
        {"http://127.0.0.1:5/x", "https://b.example/y", RedirectRule::AnyHttpsHost, true},
        {"https://a.example/x", "ftp://a.example/y", RedirectRule::AnyHttpsHost, false},
        {"https://a.example/x", "https://a.example/y", RedirectRule::None, false},
        {"https://a.example/x", "https://b.example/y", RedirectRule::NoLessSafe, true},
        {"http://a.example/x", "https://b.example/y", RedirectRule::NoLessSafe, true},
        {"http://a.example/x", "http://b.example/y", RedirectRule::NoLessSafe, true},
        {"https://a.example/x", "http://a.example/y", RedirectRule::NoLessSafe, false},
        {"https://a.example/x", "ftp://a.example/y", RedirectRule::NoLessSafe, false},
        {"http://127.0.0.1:5/x", "http://127.0.0.1:5/y", RedirectRule::SameOrigin, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(Sonvari::redirectAllowed(QUrl(QString::fromUtf8(c.from)), QUrl(QString::fromUtf8(c.to)), c.rule),
                  c.allowed);
    }
}

}  // namespace
