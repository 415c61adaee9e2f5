/*
 * Drives a message centre through its fetch cycle against the local HTTP fixture, under the
 * fixture's manual clock and switchable network. Each test queues or scripts server answers, moves
 * the manual clock to fire the centre's timers, and waits with settle or fetchNow until the
 * request is done. Only then does it check the recorded requests, the log lines, the settings and
 * the cache file. Log lines are matched word for word, and retryDelayMs reads the retry delay back
 * out of them. Tests that build several centres in a loop clear centres after each pass, so the
 * next centre starts alone on the same settings and cache path.
 */
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "centre_fixture.h"
#include "online/web_api.h"

namespace {

using namespace newstest;
using svtest::HttpResponse;

// Two fixed feeds whose bytes are compared with the cache file; kFeedB has other cards, so a
// change of cards after a fetch can be seen.
const QByteArray kFeedA = feed({card("first"), card("second")});
const QByteArray kFeedB = feed({card("third")});

// Reads a whole file and gives an empty array when it cannot be opened, so a missing cache never
// equals a feed.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The delay in ms of the last "retry in ... s" line, -1 without one.
qint64 retryDelayMs(const QString& line) {
    // Only one decimal digit is read, matching the log's tenths of a second: retry in 10.0 s gives
    // 10 * 1000 + 0 * 100 = 10000, and retry in 90.5 s would give 90500.
    const auto m = QRegularExpression("retry in ([0-9]+)\\.([0-9]) s").match(line);
    if (!m.hasMatch()) return -1;
    return m.captured(1).toLongLong() * 1000 + m.captured(2).toLongLong() * 100;
}

using Fetch = CentreTest;

// Without a cache file the stored ETag is dropped at start, so the first request goes out without
// If-None-Match; that first fetch waits six seconds, checked one millisecond either side of the
// edge.
TEST_F(Fetch, FirstStartWithoutCacheDropsTheEtagAndAsksAfterSixSeconds) {
    settings()->setValue("messages/etag", "\"old\"");
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    MessageCenter& c = make();
    c.start();
    EXPECT_TRUE(logged("MESSAGES: no usable cache file, stored ETag dropped"));
    EXPECT_FALSE(settings()->contains("messages/etag"));
    EXPECT_TRUE(c.cards().isEmpty());

    clock->advanceMs(5999);
    EXPECT_FALSE(c.isFetching());
    clock->advanceMs(1);
    EXPECT_TRUE(c.isFetching());
    ASSERT_TRUE(settle(c));
    ASSERT_EQ(server->requestCount(), 1);
    const svtest::HttpRequest& r = server->requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/messages");
    // The query carries version, channel, language and audience in that order, taken from the
    // request context set in make().
    EXPECT_EQ(r.rawQuery, "v=2.6.50&ch=website&lang=de&aud=everyone");
    EXPECT_EQ(r.header("User-Agent"), "Sonvari-Messages/1.0");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.hasHeader("If-None-Match"));

    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
    // A 200 writes the body to the cache byte for byte, and stores the new ETag and the fetch time
    // as ISO text in the settings.
    EXPECT_EQ(fileBytes(cacheFile()), kFeedA);
    EXPECT_EQ(settings()->value("messages/etag").toString(), "\"v1\"");
    EXPECT_EQ(QDateTime::fromString(settings()->value("messages/lastFetch").toString(), Qt::ISODate), clock->nowUtc());
    EXPECT_EQ(c.lastHttpStatus(), 200);
    EXPECT_FALSE(c.lastFetchFailed());
}

TEST_F(Fetch, NotModifiedKeepsCardsClearsTheFailureAndRestartsThePoll) {
    // A good fetch at six seconds, then a 503 an hour later that leaves a retry pending, then a
    // manual fetch one second on that gets a 304 with the tag from the first answer.
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    server->enqueue(HttpResponse::withStatus(503));
    server->enqueue(HttpResponse::withStatus(304).header("ETag", "\"v1\""));
    MessageCenter& c = make();
    c.start();
    clock->advanceMs(6000);
    ASSERT_TRUE(settle(c));
    clock->advanceMs(3600000);
    ASSERT_TRUE(fetchNow(c));
    EXPECT_TRUE(c.lastFetchFailed());
    clock->advanceMs(1000);
    ASSERT_TRUE(fetchNow(c));
    ASSERT_EQ(server->requestCount(), 3);
    EXPECT_EQ(server->requests()[2].header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(c.lastHttpStatus(), 304);
    EXPECT_FALSE(c.lastFetchFailed());
    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
    EXPECT_EQ(QDateTime::fromString(settings()->value("messages/lastFetch").toString(), Qt::ISODate), clock->nowUtc());
    // The retry of the failure is gone and the next poll is a full interval away.
    server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::withStatus(304); });
    // The 304 restarted the poll from its own time: one millisecond short of the interval nothing
    // is asked, at the interval the fourth request arrives, and the ten-second retry never fires
    // in between.
    clock->advanceMs(MessageCenter::kPollIntervalMs - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 3);
    clock->advanceMs(1);
    ASSERT_TRUE(server->waitForRequests(4));
}

// An ETag is sent back only to the address that gave it.
TEST_F(Fetch, TheEtagBelongsToItsAddress) {
    // Each answer's tag is the requested language in quotes, so the If-None-Match header shows
    // which address the stored tag came from.
    server->setHandler([](const svtest::HttpRequest& r) {
        return HttpResponse::ok(kFeedA).header("ETag", "\"" + r.query.queryItemValue("lang").toUtf8() + "\"");
    });
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(server->requests()[1].header("If-None-Match"), "\"de\"");

    auto context = c.requestContext();
    context.lang = "en";
    c.setRequestContext(context);
    // After the language changes, the first request to the new address goes out without a tag, and
    // its answer sets the English tag that the next request sends.
    ASSERT_TRUE(fetchNow(c));
    EXPECT_FALSE(server->requests()[2].hasHeader("If-None-Match")) << "a German ETag is not asked about the English feed";
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(server->requests()[3].header("If-None-Match"), "\"en\"");

    // Another base (the second port) does not see it either.
    MessageCenter& other = make(server->base(1), cacheFile());
    // The second centre shares settings and cache path but asks the fixture's second port with the
    // English context, and still sends no tag.
    other.setRequestContext(context);
    ASSERT_TRUE(fetchNow(other));
    EXPECT_EQ(server->requests()[4].portIndex, 1);
    EXPECT_FALSE(server->requests()[4].hasHeader("If-None-Match"));
}

// Only a well-formed tag is stored, and only one is ever sent: a control
// character in it would reach the next request's header.
TEST_F(Fetch, OnlyWellFormedEtagsAreKept) {
    struct Case {
        const char* name;
        QByteArray header;
        bool kept;
    };
    // The longest case is kMaxEtagBytes bytes in all, two quotes plus kMaxEtagBytes - 2 letters,
    // and the next one is a single byte over. The NUL case needs an explicit length because a C
    // string would end at the NUL.
    const Case cases[] = {
        {"strong", "\"v1\"", true},
        {"weak", "W/\"v1\"", true},
        {"longest", "\"" + QByteArray(MessageCenter::kMaxEtagBytes - 2, 'a') + "\"", true},
        {"too long", "\"" + QByteArray(MessageCenter::kMaxEtagBytes - 1, 'a') + "\"", false},
        {"unquoted", "v1", false},
        {"quote inside", "\"v\"1\"", false},
        {"control character", "\"v\x01" "1\"", false},
        {"NUL", QByteArray("\"v\0" "1\"", 5), false},
        {"bare CR", "\"v\r1\"", false},
        {"blank", "\"v 1\"", false},
        {"beyond ASCII", "\"v\xC3\xA4" "1\"", false},
    };
    // Each pass clears the stored tag, serves a tagged answer and then an untagged one, and reads
    // from the second request whether the first tag was kept and sent unchanged.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        settings()->remove("messages/etag");
        server->enqueue(HttpResponse::ok(kFeedA).header("ETag", k.header));
        server->enqueue(HttpResponse::ok(kFeedA));
        MessageCenter& c = make();
        ASSERT_TRUE(fetchNow(c));
        EXPECT_EQ(settings()->contains("messages/etag"), k.kept);
        ASSERT_TRUE(fetchNow(c));
        const auto& next = server->requests().back();
        EXPECT_EQ(next.hasHeader("If-None-Match"), k.kept);
        if (k.kept) {
            EXPECT_EQ(next.header("If-None-Match"), k.header);
        }
        centres.clear();
    }
    // A tag stored by an older version in a form that is not sound is not sent.
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    server->enqueue(HttpResponse::ok(kFeedA));
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    // The malformed value is written straight into the settings between two fetches, so the second
    // request shows that a stored tag is checked before it is sent and that its CR LF opens no
    // header line.
    settings()->setValue("messages/etag", QStringLiteral("\"v\r\nX-Injected: 1\""));
    ASSERT_TRUE(fetchNow(c));
    EXPECT_FALSE(server->requests().back().hasHeader("If-None-Match"));
    EXPECT_FALSE(server->requests().back().hasHeader("X-Injected"));
}

// After a redirect to another origin, that origin's tag is not taken for the
// address asked.
TEST_F(Fetch, AnEtagFromAnotherOriginIsNotKept) {
    // Every request on the first port is redirected to the same path and query on the second port,
    // whose answer carries its own tag.
    server->setHandler([this](const svtest::HttpRequest& r) {
        if (r.portIndex == 0)
            return HttpResponse::withStatus(302).header(
                "Location", (server->base(1) + r.path + "?" + r.rawQuery).toUtf8());
        return HttpResponse::ok(kFeedA).header("ETag", "\"elsewhere\"");
    });
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
    EXPECT_FALSE(settings()->contains("messages/etag"));
    ASSERT_TRUE(fetchNow(c));
    for (const auto& r : server->requests()) EXPECT_FALSE(r.hasHeader("If-None-Match"));
}

// The stored tag goes to its own origin only: a redirect to another one does
// not carry it along.
TEST_F(Fetch, TheStoredEtagDoesNotFollowARedirectToAnotherOrigin) {
    bool moved = false;
    // moved makes the first port redirect only after a tag has been stored from a direct answer.
    server->setHandler([this, &moved](const svtest::HttpRequest& r) {
        if (r.portIndex == 0 && moved)
            return HttpResponse::withStatus(302).header(
                "Location", (server->base(1) + r.path + "?" + r.rawQuery).toUtf8());
        return HttpResponse::ok(kFeedA).header("ETag", "\"v1\"");
    });
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    ASSERT_EQ(settings()->value("messages/etag").toString(), QStringLiteral("\"v1\""));
    moved = true;
    ASSERT_TRUE(fetchNow(c));
    // Three requests in all: the first fetch, then the second fetch's request to the first port
    // with the tag and the redirected one to the second port without it.
    ASSERT_EQ(server->requestCount(), 3);
    EXPECT_EQ(server->requests()[1].portIndex, 0);
    EXPECT_EQ(server->requests()[1].header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(server->requests()[2].portIndex, 1);
    EXPECT_FALSE(server->requests()[2].hasHeader("If-None-Match"));
}

// A 200 without an ETag header removes the stored tag instead of keeping the previous one beside
// the new cards.
TEST_F(Fetch, OkWithoutEtagRemovesTheStoredOne) {
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    server->enqueue(HttpResponse::ok(kFeedB));
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    EXPECT_TRUE(settings()->contains("messages/etag"));
    ASSERT_TRUE(fetchNow(c));
    EXPECT_FALSE(settings()->contains("messages/etag"));
    EXPECT_EQ(keys(c.cards()), QStringList{"third"});
}

TEST_F(Fetch, InvalidFeedKeepsTheOldCardsAndRetries) {
    server->enqueue(HttpResponse::ok(kFeedA));
    // The status is valid but the body is not JSON: this counts as a failure on the first retry
    // step, while the cards and the cache file from kFeedA stay.
    server->enqueue(HttpResponse::ok("{not json"));
    MessageCenter& c = make();
    c.start();
    clock->advanceMs(6000);
    ASSERT_TRUE(settle(c));
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(lastLog(), "MESSAGES: fetch failed http=200 err=invalid_json, retry in 10.0 s (attempt 1)");
    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
    EXPECT_EQ(fileBytes(cacheFile()), kFeedA);
    EXPECT_TRUE(c.lastFetchFailed());
}

TEST_F(Fetch, FailuresRetryOnTheLadderThenHourlyWithJitter) {
    server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::withStatus(503); });
    MessageCenter& c = make();
    c.start();
    clock->advanceMs(6000);
    // The first five retries follow this ladder in ms, from 10 s up to 15 min; from the sixth on,
    // the delay falls between 50 and 70 minutes.
    const qint64 ladder[] = {10000, 30000, 90000, 300000, 900000};
    for (int attempt = 1; attempt <= 8; ++attempt) {
        ASSERT_TRUE(server->waitForRequests(attempt));
        ASSERT_TRUE(settle(c));
        const QString line = lastLog();
        EXPECT_TRUE(line.startsWith("MESSAGES: fetch failed http=503 err=")) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QString("(attempt %1)").arg(attempt))) << line.toStdString();
        const qint64 delay = retryDelayMs(line);
        if (attempt <= 5) {
            EXPECT_EQ(delay, ladder[attempt - 1]);
        } else {
            EXPECT_GE(delay, 3000000);
            EXPECT_LE(delay, 4200000);
        }
        // Nothing before the delay; the retry when it is reached.
        EXPECT_LE(std::abs(clock->nextDueInMs() - delay), 100);
        // The log shows tenths of a second, hence the 100 ms slack against the timer. One
        // millisecond short of it no request is added, and the last millisecond fires the retry.
        clock->advanceMs(clock->nextDueInMs() - 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(server->requestCount(), attempt);
        clock->advanceMs(1);
        EXPECT_EQ(lastLog(), "MESSAGES: retry fetch");
    }
}

TEST_F(Fetch, ClientErrorsAreNotRetriedQuicklyExceptTheTransientOnes) {
    struct Case {
        int status;
        QByteArray retryAfter;
        qint64 delayMs;  // -1: no quick retry
    };
    // Only 408, 425, 429, 500 and 503 get a quick retry. Retry-After counts only on a 429 and only
    // as a plain number: 120 gives 120000 ms, while padding, a date or a sign fall back to the 10
    // s step. Values past a day are clamped to 86400000 ms, and on 403 and 503 the header is
    // ignored.
    const Case cases[] = {
        {404, "", -1},
        {400, "", -1},
        {403, "30", -1},
        {408, "", 10000},
        {425, "", 10000},
        {429, "", 10000},
        {429, "120", 120000},
        {429, " 5 ", 10000},
        {429, "Wed, 21 Oct 2026 07:28:00 GMT", 10000},
        {429, "-40", 10000},
        {429, "99999999999999", 86400000},   // clamped to a day
        {429, "9223372036854775807", 86400000},
        {503, "600", 10000},
        {500, "", 10000},
    };
    for (const Case& k : cases) {
        logs.clear();
        HttpResponse r = HttpResponse::withStatus(k.status);
        if (!k.retryAfter.isEmpty()) r.header("Retry-After", k.retryAfter);
        server->enqueue(r);
        MessageCenter& c = make();
        c.start();
        clock->advanceMs(6000);
        ASSERT_TRUE(settle(c));
        const QString line = lastLog();
        SCOPED_TRACE(line.toStdString());
        EXPECT_TRUE(line.startsWith(QString("MESSAGES: fetch failed http=%1 err=").arg(k.status)));
        if (k.delayMs < 0) {
            // A refused status leaves only the poll started by start(), and six seconds of it have
            // already passed.
            EXPECT_TRUE(line.endsWith(", no quick retry (refused), next regular fetch in 6.0 h"));
            EXPECT_EQ(clock->nextDueInMs(), MessageCenter::kPollIntervalMs - 6000) << "only the poll, started with the centre";
        } else {
            EXPECT_EQ(retryDelayMs(line), k.delayMs);
        }
        centres.clear();
    }
}

TEST_F(Fetch, AStalledServerTimesOut) {
    // Both modes stop sending after stallAfter bytes. Either way the request ends exactly at 8 s
    // of the manual clock, since at 7999 ms it is still in flight.
    for (auto mode : {HttpResponse::Mode::Stall, HttpResponse::Mode::StallBody}) {
        logs.clear();
        HttpResponse r = HttpResponse::ok(kFeedA);
        r.mode = mode;
        r.stallAfter = 10;
        server->enqueue(r);
        MessageCenter& c = make();
        c.fetch();
        ASSERT_TRUE(svtest::waitForQt([&] { return server->requestCount() > 0 && server->openConnections() > 0; }));
        // For StallBody the event loop runs 50 ms of real time, so the bytes sent before the stall
        // are taken in before the clock moves.
        if (mode == HttpResponse::Mode::StallBody) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        clock->advanceMs(7999);
        QCoreApplication::processEvents();
        EXPECT_TRUE(c.isFetching());
        clock->advanceMs(1);
        ASSERT_TRUE(settle(c));
        EXPECT_TRUE(lastLog().startsWith("MESSAGES: fetch failed http="));
        EXPECT_TRUE(lastLog().contains(" err=timeout, retry in 10.0 s (attempt 1)")) << lastLog().toStdString();
        EXPECT_TRUE(c.cards().isEmpty());
        centres.clear();
    }
}

// A byte now and then keeps the transfer timer from firing; the request ends
// at its overall deadline all the same, and the retries go on.
TEST_F(Fetch, AnAnswerThatTricklesForeverEndsAtTheDeadline) {
    // 100000 bytes at one byte per 20 ms would take over half an hour, so the answer never
    // completes during the test.
    HttpResponse r = HttpResponse::ok(QByteArray(100000, ' '));
    r.mode = HttpResponse::Mode::Trickle;
    r.trickleBytes = 1;
    r.trickleMs = 20;
    server->enqueue(r);
    MessageCenter& c = make();
    c.fetch();
    ASSERT_TRUE(server->waitForRequests(1));
    int seconds = 0;
    // Each pass lets 40 ms of real time deliver a byte or two and then moves the clock one second.
    // The overall deadline ends the request after exactly 60 passes, and 90 caps the loop if it
    // never ends.
    while (c.isFetching() && seconds < 90) {
        svtest::waitForQt([] { return false; }, 40);  // a byte or two arrive
        clock->advanceMs(1000);
        ++seconds;
    }
    EXPECT_EQ(seconds, 60);
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(c.lastFailureWord(), "timeout");
    EXPECT_TRUE(lastLog().contains(" err=timeout, retry in 10.0 s (attempt 1)")) << lastLog().toStdString();
}

TEST_F(Fetch, TooLargeFeedsAreCutOffWhileTheyArrive) {
    // Padding with kMaxFeedBytes spaces puts every case over the limit, whatever the size of the
    // feed itself.
    QByteArray big = feed({card("big")});
    big.append(QByteArray(SvCard::kMaxFeedBytes, ' '));
    struct Case {
        const char* name;
        HttpResponse response;
    };
    // The body comes in four ways: a Content-Length with the body held back, no length with 16 KiB
    // pieces every millisecond, the whole body at once, and no length with 64 KiB pieces. Each
    // must end in feed_too_large before any cache file is written.
    HttpResponse announced = HttpResponse::ok(big);
    announced.mode = HttpResponse::Mode::StallBody;  // only the announcement arrives
    announced.stallAfter = 100;
    HttpResponse unannounced = HttpResponse::ok(big);
    unannounced.contentLength = -1;
    unannounced.mode = HttpResponse::Mode::Trickle;
    unannounced.trickleBytes = 16384;
    unannounced.trickleMs = 1;
    HttpResponse understated = HttpResponse::ok(big);
    understated.mode = HttpResponse::Mode::Trickle;
    understated.contentLength = -1;
    understated.trickleBytes = 65536;
    const Case cases[] = {{"announced", announced}, {"unannounced", unannounced}, {"in one piece", HttpResponse::ok(big)},
                          {"trickled", understated}};
    for (const Case& k : cases) {
        logs.clear();
        server->enqueue(k.response);
        MessageCenter& c = make();
        c.fetch();
        ASSERT_TRUE(settle(c)) << k.name;
        EXPECT_EQ(c.lastFailureWord(), "feed_too_large") << k.name;
        EXPECT_TRUE(lastLog().startsWith("MESSAGES: fetch failed http=200 err=feed_too_large, retry in")) << k.name;
        EXPECT_FALSE(QFile::exists(cacheFile()));
        centres.clear();
    }
    // A feed at the limit itself is taken.
    QByteArray atLimit = feed({card("edge")});
    // Padded to exactly kMaxFeedBytes, so the limit itself is accepted.
    atLimit.append(QByteArray(SvCard::kMaxFeedBytes - atLimit.size(), ' '));
    server->enqueue(HttpResponse::ok(atLimit));
    MessageCenter& c = make();
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(keys(c.cards()), QStringList{"edge"});
}

TEST_F(Fetch, TheCacheIsWrittenWholeAndReadAfterARestart) {
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    {
        MessageCenter& c = make();
        ASSERT_TRUE(fetchNow(c));
        centres.clear();
    }
    EXPECT_EQ(fileBytes(cacheFile()), kFeedA);
    // After the write, the cache folder holds only the cache file, with no other file left beside
    // it.
    EXPECT_EQ(QDir(QFileInfo(cacheFile()).absolutePath()).entryList(QDir::Files), QStringList{"messages_cache.json"});

    MessageCenter& again = make();
    QList<SvCard::Card> announced;
    again.newCards = [&](const QList<SvCard::Card>& cards) { announced = cards; };
    // start() loads the cache at once, before any fetch, and announces those cards through
    // newCards. The stored tag survives, is sent with the first fetch, and that fetch's 304 keeps
    // the cards.
    again.start();
    EXPECT_EQ(keys(again.cards()), (QStringList{"first", "second"}));
    EXPECT_EQ(keys(announced), (QStringList{"first", "second"}));
    EXPECT_TRUE(settings()->contains("messages/etag"));
    server->enqueue(HttpResponse::withStatus(304));
    clock->advanceMs(6000);
    ASSERT_TRUE(settle(again));
    EXPECT_EQ(server->requests().back().header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(keys(again.cards()), (QStringList{"first", "second"}));
}

TEST_F(Fetch, AnUnusableCacheIsNoCache) {
    QDir().mkpath(QFileInfo(cacheFile()).absolutePath());
    QByteArray big = feed({card("big")});
    // One byte over kMaxFeedBytes; the second content is JSON that does not parse. Either one
    // counts as no cache, and the stored tag is dropped with it.
    big.append(QByteArray(SvCard::kMaxFeedBytes + 1 - big.size(), ' '));
    for (const QByteArray& contents : {big, QByteArray("[broken")}) {
        QFile f(cacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(contents);
        f.close();
        settings()->setValue("messages/etag", "\"v1\"");
        logs.clear();
        MessageCenter& c = make();
        c.start();
        EXPECT_TRUE(c.cards().isEmpty());
        EXPECT_TRUE(logged("MESSAGES: no usable cache file, stored ETag dropped"));
        EXPECT_FALSE(settings()->contains("messages/etag"));
        centres.clear();
    }
}

TEST_F(Fetch, ACacheThatCannotBeWrittenDropsTheEtag) {
    // The cache's folder is a file: nothing can be written there.
    const QString blocked = QString::fromStdString((root() / "blocked").string());
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The fetch still counts as a success and its cards are used; only the tag is dropped, because
    // no cache file matches it.
    const QString path = blocked + "/messages_cache.json";
    server->enqueue(HttpResponse::ok(kFeedA).header("ETag", "\"v1\""));
    MessageCenter& c = make(server->base(), path);
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
    EXPECT_TRUE(logged(QString("MESSAGES: cache file not written (%1), ETag dropped").arg(path)));
    EXPECT_FALSE(settings()->contains("messages/etag"));
    EXPECT_FALSE(c.lastFetchFailed());
}

TEST_F(Fetch, TheDefaultCacheLivesInTheProgramsDataFolder) {
    // An empty cache path falls back to the program's writable data location, which the fixture
    // points at root()/appdata through XDG_DATA_HOME.
    MessageCenter& c = make(server->base(), QString());
    EXPECT_EQ(c.cachePath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/messages_cache.json");
    EXPECT_TRUE(c.cachePath().startsWith(QString::fromStdString((root() / "appdata").string())));
}

TEST_F(Fetch, StandbyStopsFetchingAndResumeFetchesAfterFifteenSeconds) {
    // The first request stalls, so it is still in flight when standby begins.
    HttpResponse stall = HttpResponse::ok(kFeedA);
    stall.mode = HttpResponse::Mode::Stall;
    server->enqueue(stall);
    MessageCenter& c = make();
    c.start();
    clock->advanceMs(6000);
    ASSERT_TRUE(server->waitForRequests(1));
    c.enterStandby();
    EXPECT_TRUE(logged("MESSAGES: standby, fetch timers stopped"));
    clock->advanceMs(8000);  // the request in flight still times out
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(lastLog().endsWith("err=timeout, standby: the resume fetch follows")) << lastLog().toStdString();
    // In standby a manual fetch is refused with a log line, and fetchIfStale reports false even
    // for an age of zero.
    c.fetch();
    EXPECT_EQ(lastLog(), "MESSAGES: fetch ignored, the PC is in standby");
    EXPECT_FALSE(c.fetchIfStale(0));
    clock->advanceMs(10LL * 3600000);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 1) << "no poll and no retry in standby";

    int changes = 0;
    c.stateChanged = [&] { ++changes; };
    server->enqueue(HttpResponse::ok(kFeedA));
    // Leaving standby notifies once and schedules a single fetch 15 s later, checked one
    // millisecond either side.
    c.leaveStandby();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lastLog(), "MESSAGES: resume, fetch in 15.0 s");
    clock->advanceMs(14999);
    EXPECT_FALSE(c.isFetching());
    clock->advanceMs(1);
    EXPECT_EQ(lastLog(), "MESSAGES: resume fetch");
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(keys(c.cards()), (QStringList{"first", "second"}));
}

TEST_F(Fetch, NetworkReturnFetchesOnlyAfterAFailureOrAnOldFetch) {
    server->enqueue(HttpResponse::ok(kFeedA));
    MessageCenter& c = make();
    c.start();
    clock->advanceMs(6000);
    ASSERT_TRUE(settle(c));
    clock->advanceMs(600000);
    // A return of the network only counts when the last fetch failed or is old, and here it is
    // neither.
    network->report(true);
    clock->advanceMs(5000);
    EXPECT_EQ(server->requestCount(), 1) << "a good fetch 10 minutes ago is enough";

    server->enqueue(HttpResponse::withStatus(503));
    ASSERT_TRUE(fetchNow(c));
    ASSERT_EQ(retryDelayMs(lastLog()), 10000);
    // The network drops and returns while a 10 s retry is pending. The return fetch comes 2 s
    // later and replaces the retry, which would otherwise have added a fourth request within the
    // next minute.
    network->report(false);
    network->report(true);
    server->enqueue(HttpResponse::ok(kFeedB));
    clock->advanceMs(1999);
    EXPECT_EQ(server->requestCount(), 2);
    clock->advanceMs(1);
    EXPECT_EQ(lastLog(), "MESSAGES: online again, fetch");
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(keys(c.cards()), QStringList{"third"});
    clock->advanceMs(60000);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 3) << "the pending retry was cancelled";
}

TEST_F(Fetch, NoReachabilityBackendIsLogged) {
    // Built with false, this reachability reports no backend, as the expected log line shows. It
    // is declared before the centre, so the centre, which holds its address, is destroyed first.
    Sonvari::ManualNetworkReachability none(false);
    auto c = std::make_unique<MessageCenter>(nullptr, cacheFile(), "Sonvari", "Sonvari", QString(), server->base(),
                                             MessageCenterSeams{clock.get(), &none});
    c->log = [this](const QString& line) { logs << line; };
    c->start();
    EXPECT_TRUE(logged("MESSAGES: no network information backend, network return not watched"));
}

TEST_F(Fetch, TheFeedBaseSettingIsHonouredOnlyForSafeAddresses) {
    // An empty construction override leaves the base to the settings rule, which is read again on
    // each apiBase() call. The environment variable counts only for an allowed address, so a
    // public plain-http one gives the built-in base, and a non-local http setting is ignored with
    // a log line.
    MessageCenter& c = make(QString(), cacheFile());
    // Without the setting: the environment's loopback stand-in, else the built-in base.
    EXPECT_EQ(c.apiBase(), "http://127.0.0.1:9");
    ::setenv("SONVARI_API_BASE", "http://203.0.113.9:8080", 1);
    EXPECT_EQ(c.apiBase(), builtInApiBase());
    ::unsetenv("SONVARI_API_BASE");
    EXPECT_EQ(c.apiBase(), builtInApiBase());
    settings()->setValue("messages/apiBase", "http://example.org");
    EXPECT_EQ(c.apiBase(), builtInApiBase());
    EXPECT_EQ(lastLog(), "MESSAGES: messages/apiBase ignored (needs https, or http on loopback)");

    settings()->setValue("messages/apiBase", server->base() + "/");
    server->enqueue(HttpResponse::ok(kFeedA));
    ASSERT_TRUE(fetchNow(c));
    EXPECT_TRUE(logged(QString("MESSAGES: messages/apiBase override active (%1/)").arg(server->base())));
    ASSERT_EQ(server->requestCount(), 1);
    EXPECT_EQ(server->requests()[0].path, "/api/messages") << "one trailing / is dropped";

    struct Case {
        const char* base;
        bool valid;
    };
    for (const Case& k : {Case{"https://feeds.example.org", true}, Case{"http://localhost:8080", true},
                          Case{"http://[::1]:9", true}, Case{"http://127.0.0.1:5", true}, Case{"http://10.0.0.1", false},
                          Case{"ftp://127.0.0.1", false}, Case{"https://", false}, Case{"http://127.0.0.1.evil.org", false}})
        EXPECT_EQ(MessageCenter::isValidApiBase(k.base), k.valid) << k.base;
}

TEST_F(Fetch, StaleFetchAndOverlappingRequests) {
    server->enqueue(HttpResponse::ok(kFeedA));
    MessageCenter& c = make();
    EXPECT_FALSE(c.fetchIfStale(900000)) << "not started";
    c.start();
    clock->advanceMs(6000);
    EXPECT_TRUE(c.isFetching());
    c.fetch();  // in flight: nothing more
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(server->requestCount(), 1);
    // Sixty seconds after a good fetch, the 15-minute age is not reached. After another 900001 ms
    // it is, and that fetch gets a 500.
    clock->advanceMs(60000);
    EXPECT_FALSE(c.fetchIfStale(900000));
    server->enqueue(HttpResponse::withStatus(500));
    clock->advanceMs(900001);
    EXPECT_TRUE(c.fetchIfStale(900000));
    ASSERT_TRUE(settle(c));
    server->enqueue(HttpResponse::ok(kFeedA));
    EXPECT_TRUE(c.fetchIfStale(900000)) << "after a failure at once";
    ASSERT_TRUE(settle(c));
    EXPECT_EQ(server->requestCount(), 3);
}

TEST_F(Fetch, AudienceChangesReachTheRequest) {
    server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::withStatus(304); });
    MessageCenter& c = make();
    int changes = 0;
    c.stateChanged = [&] { ++changes; };
    // The provider is asked at fetch time. Its list is joined with commas into aud and stored in
    // the request context, which counts as a state change only on the first fetch.
    c.audienceProvider = [] { return QStringList{"everyone", "beta"}; };
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(server->requests()[0].query.queryItemValue("aud"), "everyone,beta");
    EXPECT_EQ(c.requestContext().audience, (QStringList{"everyone", "beta"}));
    const int afterFirst = changes;
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(changes, afterFirst + 1) << "only the 304's notification, no audience change";
}

TEST_F(Fetch, EveryReplyEndsWithFetchFinished) {
    // The queued answer serves the first fetch; after that the handler, which closes the
    // connection, answers.
    server->enqueue(HttpResponse::ok(kFeedA));
    // Closed without an answer (Qt asks once more before it gives up).
    server->setHandler([](const svtest::HttpRequest&) {
        HttpResponse closed;
        closed.mode = HttpResponse::Mode::Close;
        return closed;
    });
    MessageCenter& c = make();
    int finished = 0;
    c.fetchFinished = [&] { ++finished; };
    ASSERT_TRUE(fetchNow(c));
    ASSERT_TRUE(fetchNow(c));
    // Both the good answer and the closed connection end in fetchFinished, the closed one with
    // status 0.
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(c.lastHttpStatus(), 0);
    EXPECT_TRUE(lastLog().startsWith("MESSAGES: fetch failed http=0 err=")) << lastLog().toStdString();
}

}  // namespace
