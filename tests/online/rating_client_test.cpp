// The rating's web client against the local server: the rating, the
// comment, the store click and the deletion with their three outcomes, the
// deferred items that go out at a later start (within their bounds), the
// token that stays on its origin, and the hand-over to the store.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <memory>

#include "app/worker_threads.h"
#include "http_fixture.h"
#include "online/rating_client.h"
#include "online/rating_state.h"
#include "online/rating_view.h"
#include "online/schedule_clock.h"
#include "online/store_review.h"
#include "platform/credentials.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

namespace K = Sonvari::RatingKeys;
using svtest::HttpRequest;
using svtest::HttpResponse;

// The manual clock starts at this fixed UTC instant, so every stored time can be compared with
// ratingIsoTime(kStart) or an offset from it.
const QDateTime kStart(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
// This link is opened through the browser when the store protocol is not registered; kStoreLink is
// used when it is.
const QString kWebListing = QStringLiteral("https://apps.microsoft.com/detail/9nsv4rd1n0rm");
const QString kStoreLink = QStringLiteral("ms-windows-store://review/?ProductId=9NSV4RD1N0RM");

// What the flows told a view, one line per call.
class RecordingView : public Sonvari::RatingView {
public:
    void showRated(int stars, bool notStore, bool protocol) override {
        calls << QStringLiteral("rated %1 %2 %3").arg(stars).arg(notStore).arg(protocol);
    }
    void setStoreFailed(bool failed) override { calls << QStringLiteral("storeFailed %1").arg(failed); }
    void setSendDeferred(bool deferred) override { calls << QStringLiteral("deferred %1").arg(deferred); }
    void setCommentBuffered() override { calls << QStringLiteral("buffered"); }
    void setCommentSending(bool on) override { calls << QStringLiteral("sending %1").arg(on); }
    void commentFinished(bool ok, bool deferred) override {
        calls << QStringLiteral("finished %1 %2").arg(ok).arg(deferred);
    }
    void commentGivenUp() override { calls << QStringLiteral("given up"); }
    void setBusy(bool on) override { calls << QStringLiteral("busy %1").arg(on); }
    void markUpdated() override { calls << QStringLiteral("updated"); }
    void refreshHintAndStatus() override { calls << QStringLiteral("refresh"); }
    QStringList calls;
};

HttpResponse okReply(const char* json) { return HttpResponse::ok(QByteArray(json)); }

QJsonObject bodyOf(const HttpRequest& r) { return QJsonDocument::fromJson(r.body).object(); }

// The server has two ports: port 0 is the configured API base, and port 1 is the other origin used
// by the redirect test. The application version is set and restored here just as
// ProgramVersionTest does.
class RatingClientTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        server = std::make_unique<svtest::HttpFixture>(2);
        settings().setValue(QStringLiteral("accountApiBase"), server->base(0));
        clock = std::make_unique<Sonvari::ManualScheduleClock>(kStart);
        restart();
    }
    void TearDown() override {
        // The client is destroyed before the clock because it holds the raw clock pointer. Armed
        // faults are cleared so none leaks into the next test.
        client.reset();
        server.reset();
        clock.reset();
        sv::faults::clearAll();
        QCoreApplication::setApplicationVersion(previousVersion);
        HostRootTest::TearDown();
    }
    // A new client, as a new start of the program makes one.
    void restart() {
        client = std::make_unique<Sonvari::RatingClient>(nullptr, clock.get());
        client->log = [this](const QString& line) { logs << line; };
        client->views = [this] { return std::vector<Sonvari::RatingView*>{&view}; };
        client->deleted = [this] { ++deletions; };
    }
    // Answers by path; anything else is a 404.
    void answer(std::map<QString, HttpResponse> byPath) {
        server->setHandler([byPath = std::move(byPath)](const HttpRequest& r) {
            auto it = byPath.find(r.path);
            return it != byPath.end() ? it->second : HttpResponse::withStatus(404);
        });
    }
    static QSettings settings() { return Sonvari::ratingSettings(); }
    // Lines are matched by prefix because several of them end in details that vary from case to
    // case.
    bool waitLog(const QString& prefix) {
        return svtest::waitForQt([&] {
            for (const QString& l : logs)
                if (l.startsWith(prefix)) return true;
            return false;
        });
    }
    bool logged(const QString& line) const { return logs.contains(line); }
    std::vector<HttpRequest> requestsTo(const QString& path) const {
        std::vector<HttpRequest> out;
        for (const HttpRequest& r : server->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // These are the targets the client handed to the shell, in order; an empty list means nothing
    // was opened.
    static std::vector<std::string> shellFiles() {
        std::vector<std::string> out;
        for (const sv::host::ShellRecord& r : sv::host::shellRecords()) out.push_back(r.file);
        return out;
    }
    // The blob holds the raw token bytes without a terminator; the redirect test expects it back
    // as "Bearer secret-token".
    static void signIn(const std::string& token) {
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = const_cast<LPWSTR>(u"Sonvari/account");
        c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(token.data()));
        c.CredentialBlobSize = static_cast<DWORD>(token.size());
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        ASSERT_TRUE(CredWriteW(&c, 0));
    }
    // This fakes a rating finished a day before kStart. An empty ratingId leaves the key absent,
    // which models a rating whose send never got an id.
    void storeRating(int stars, const QString& ratingId) {
        QSettings s = settings();
        s.setValue(K::status, QStringLiteral("done"));
        s.setValue(K::stars, stars);
        s.setValue(K::doneAt, Sonvari::ratingIsoTime(kStart.addDays(-1)));
        if (!ratingId.isEmpty()) s.setValue(K::ratingId, ratingId);
    }

    std::unique_ptr<svtest::HttpFixture> server;
    std::unique_ptr<Sonvari::ManualScheduleClock> clock;
    std::unique_ptr<Sonvari::RatingClient> client;
    RecordingView view;
    QStringList logs;
    int deletions = 0;
    QString previousVersion;
};

// Each row rebuilds the fixture so that settings, server and logs start fresh. The 503 and
// closed-connection rows defer and keep the body. The 400 and "2xx without ok" rows are refused:
// the error text comes from the body with control characters made spaces, or else from the status.
TEST_F(RatingClientTest, TheRatingIsStoredFirstAndItsOutcomeKeptAsTheServiceAnswers) {
    struct Case {
        const char* what;
        HttpResponse reply;
        QString logLine;
        QString ratingId;     // stored after the reply
        QString pendingJson;  // kept for a resend: the body without the device id
        QString sendError;
        bool deferred;
    };
    // The kept body has sorted keys and no hwid. lang is filled in from the request, since it
    // depends on the running language.
    const QString kept = QStringLiteral(
        "{\"appVersion\":\"2.6.50\",\"installChannel\":\"website\",\"lang\":\"%1\",\"stars\":4}");
    HttpResponse closed;
    closed.mode = HttpResponse::Mode::Close;
    const Case cases[] = {
        {"accepted", okReply(R"({"ok":true,"ratingId":"r-17"})"), "RATING: stored (http 200)", "r-17", "", "", false},
        {"server error", HttpResponse::withStatus(503), "RATING: send deferred (http 503, transport=no)", "", kept, "",
         true},
        {"no answer", closed, "RATING: send deferred (http 0, transport=yes)", "", kept, "", true},
        {"refused with a text", HttpResponse::withStatus(400, R"({"ok":false,"error":"bad\nstars\u0007"})"),
         "RATING: rejected http=400 error=bad stars ", "", "", "bad stars ", false},
        {"refused without a body", HttpResponse::withStatus(400), "RATING: rejected http=400 error=", "", "", "400",
         false},
        {"2xx without ok", okReply("{}"), "RATING: rejected http=200 error=", "", "", "200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        logs.clear();
        view.calls.clear();
        answer({{QStringLiteral("/api/rating"), c.reply},
                {QStringLiteral("/api/rating/store-click"), okReply(R"({"ok":true})")}});

        client->rateAndOpenStore(4);
        {
            // Stored before anything is sent.
            QSettings s = settings();
            EXPECT_EQ(s.value(K::status).toString(), QStringLiteral("done"));
            EXPECT_EQ(s.value(K::stars).toInt(), 4);
            EXPECT_EQ(s.value(K::doneAt).toString(), Sonvari::ratingIsoTime(kStart));
            EXPECT_EQ(s.value(K::doneVersion).toString(), QStringLiteral("2.6.50"));
            // The store opens before any reply arrives, so the click is remembered until a
            // ratingId exists to report it with.
            EXPECT_TRUE(s.value(K::pendingStoreClick).toBool());  // opened before the id is known
        }
        EXPECT_TRUE(logged(QStringLiteral("RATING: store link via browser -> opened")));
        EXPECT_TRUE(logged(QStringLiteral("RATING: one tap stars=4 channel=website store=opened update=no")));
        EXPECT_EQ(shellFiles(), std::vector<std::string>{kWebListing.toStdString()});
        // These first three view calls happen synchronously inside rateAndOpenStore, before any
        // reply.
        EXPECT_EQ(view.calls.mid(0, 3),
                  (QStringList{QStringLiteral("rated 4 1 0"), QStringLiteral("storeFailed 0"), QStringLiteral("refresh")}));

        ASSERT_TRUE(waitLog(c.logLine)) << logs.join('\n').toStdString();
        const HttpRequest sent = requestsTo(QStringLiteral("/api/rating")).at(0);
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("User-Agent"), "Sonvari-Rating/1.0");
        EXPECT_FALSE(sent.hasHeader("Authorization"));
        const QJsonObject body = bodyOf(sent);
        EXPECT_EQ(body.value("stars").toInt(), 4);
        EXPECT_EQ(body.value("appVersion").toString(), QStringLiteral("2.6.50"));
        EXPECT_EQ(body.value("installChannel").toString(), QStringLiteral("website"));
        // The device id is sent as exactly 16 uppercase hexadecimal digits.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{16}$")).match(body.value("hwid").toString()).hasMatch());
        const QString lang = body.value("lang").toString();

        QSettings s = settings();
        EXPECT_EQ(s.value(K::ratingId).toString(), c.ratingId);
        EXPECT_EQ(s.value(K::pendingJson).toString(), c.pendingJson.isEmpty() ? QString() : c.pendingJson.arg(lang));
        EXPECT_EQ(s.value(K::lastSendError).toString(), c.sendError);
        EXPECT_TRUE(view.calls.contains(QStringLiteral("deferred %1").arg(c.deferred)));
        // Only the accepted row yields an id, and only then does the remembered store click go out
        // and its flag clear.
        if (!c.ratingId.isEmpty()) {
            // The waiting store click goes out with the new id.
            ASSERT_TRUE(server->waitForRequests(2));
            const std::vector<HttpRequest> clicks = requestsTo(QStringLiteral("/api/rating/store-click"));
            ASSERT_EQ(clicks.size(), 1u);
            EXPECT_EQ(bodyOf(clicks[0]).value("ratingId").toString(), c.ratingId);
            EXPECT_FALSE(s.value(K::pendingStoreClick).toBool());
        }
    }
}

// The 503 defers the rating, so the comment has no ratingId and is buffered. It is trimmed: "Quiet
// films got loud" is 20 characters. pendingSince records when it began to wait.
TEST_F(RatingClientTest, ADeferredRatingAndItsCommentGoOutAtTheNextStart) {
    answer({{QStringLiteral("/api/rating"), HttpResponse::withStatus(503)}});
    client->rateAndOpenStore(2);
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: send deferred")));
    client->submitComment(QStringLiteral("  Quiet films got loud  "));
    EXPECT_TRUE(logged(QStringLiteral("RATING: comment buffered (20 chars), no rating id yet")));
    EXPECT_TRUE(view.calls.contains(QStringLiteral("buffered")));
    EXPECT_EQ(settings().value(K::pendingComment).toString(), QStringLiteral("Quiet films got loud"));
    EXPECT_EQ(settings().value(K::pendingSince).toString(), Sonvari::ratingIsoTime(kStart));

    // The next start: the service is back.
    restart();
    view.calls.clear();
    clock->advanceMs(86400LL * 1000);
    answer({{QStringLiteral("/api/rating"), okReply(R"({"ok":true,"ratingId":"r-9"})")},
            {QStringLiteral("/api/rating/comment"), okReply(R"({"ok":true})")},
            {QStringLiteral("/api/rating/store-click"), okReply(R"({"ok":true})")}});
    client->flushPending();
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: pending rating sent (http 200)")));
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: comment stored (20 chars, http 200)")));
    ASSERT_TRUE(server->waitForRequests(4));

    const QJsonObject resent = bodyOf(requestsTo(QStringLiteral("/api/rating")).back());
    EXPECT_EQ(resent.value("stars").toInt(), 2);
    EXPECT_EQ(resent.value("hwid").toString().size(), 16);
    const QJsonObject comment = bodyOf(requestsTo(QStringLiteral("/api/rating/comment")).at(0));
    EXPECT_EQ(comment.value("ratingId").toString(), QStringLiteral("r-9"));
    EXPECT_EQ(comment.value("comment").toString(), QStringLiteral("Quiet films got loud"));
    EXPECT_EQ(bodyOf(requestsTo(QStringLiteral("/api/rating/store-click")).at(0)).value("ratingId").toString(),
              QStringLiteral("r-9"));

    QSettings s = settings();
    EXPECT_EQ(s.value(K::ratingId).toString(), QStringLiteral("r-9"));
    EXPECT_TRUE(s.value(K::commentSent).toBool());
    // Once everything is sent, every pending key is removed, so nothing is retried at a later
    // start.
    for (const QString& key : {K::pendingJson, K::pendingComment, K::pendingSince, K::pendingTries})
        EXPECT_FALSE(s.contains(key)) << key.toStdString();
    EXPECT_TRUE(view.calls.contains(QStringLiteral("deferred 0")));
    EXPECT_TRUE(view.calls.contains(QStringLiteral("finished 1 0")));
}

// "sending 1" comes synchronously; "sending 0" and then finished(ok, deferred) follow the reply.
// Only the 502 keeps the comment for later, and commentSent is set only when it is stored.
TEST_F(RatingClientTest, ACommentEndsStoredDeferredOrRefused) {
    struct Case {
        const char* what;
        HttpResponse reply;
        QString logLine;
        bool keptForLater;
        QString finished;
    };
    const Case cases[] = {
        {"stored", okReply(R"({"ok":true})"), "RATING: comment stored (5 chars, http 200)", false, "finished 1 0"},
        {"deferred", HttpResponse::withStatus(502), "RATING: comment deferred (http 502, transport=no)", true,
         "finished 0 1"},
        {"refused", HttpResponse::withStatus(422, R"({"error":"too short"})"),
         "RATING: comment rejected http=422 error=too short, dropped", false, "finished 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        logs.clear();
        view.calls.clear();
        storeRating(5, QStringLiteral("r-1"));
        answer({{QStringLiteral("/api/rating/comment"), c.reply}});
        client->submitComment(QStringLiteral("Great"));
        EXPECT_EQ(view.calls, QStringList{QStringLiteral("sending 1")});
        ASSERT_TRUE(waitLog(c.logLine)) << logs.join('\n').toStdString();
        EXPECT_EQ(view.calls, (QStringList{QStringLiteral("sending 1"), QStringLiteral("sending 0"), c.finished}));
        EXPECT_EQ(settings().value(K::pendingComment).toString(), c.keptForLater ? QStringLiteral("Great") : QString());
        EXPECT_EQ(settings().value(K::commentSent, false).toBool(), c.finished == QLatin1String("finished 1 0"));
    }
}

// A stored rating with no id and a send error counts as refused, so a comment could never be sent
// and is not kept. Only a refresh reaches the view.
TEST_F(RatingClientTest, ACommentAfterARefusedRatingIsNotKept) {
    storeRating(3, QString());
    settings().setValue(K::lastSendError, QStringLiteral("400"));
    client->submitComment(QStringLiteral("hello"));
    EXPECT_TRUE(logged(QStringLiteral("RATING: comment not buffered (5 chars), the rating was refused")));
    EXPECT_FALSE(settings().contains(K::pendingComment));
    EXPECT_EQ(view.calls, QStringList{QStringLiteral("refresh")});
    // Blanks only: nothing at all.
    client->submitComment(QStringLiteral("   "));
    // A comment of blanks only adds no log line beyond the first.
    EXPECT_EQ(logs.size(), 1);
}

// A stalled server keeps the send open for the whole test. Changing the stars does not reopen the
// store; it resets promptCount and keeps the id, the comment flag and the waiting click.
TEST_F(RatingClientTest, ChangedStarsKeepTheStoreClosedAndTheRatingsOtherState) {
    storeRating(3, QStringLiteral("r-1"));
    {
        QSettings s = settings();
        s.setValue(K::commentSent, true);
        s.setValue(K::pendingStoreClick, true);
        s.setValue(K::promptCount, 2);
    }
    HttpResponse stall;
    stall.mode = HttpResponse::Mode::Stall;
    answer({{QStringLiteral("/api/rating"), stall}});
    client->rateAndOpenStore(5);
    EXPECT_TRUE(logged(QStringLiteral("RATING: one tap stars=5 channel=website store=skipped update=yes")));
    EXPECT_TRUE(shellFiles().empty());
    EXPECT_TRUE(view.calls.contains(QStringLiteral("updated")));
    EXPECT_FALSE(view.calls.contains(QStringLiteral("storeFailed 1")));
    QSettings s = settings();
    EXPECT_EQ(s.value(K::stars).toInt(), 5);
    EXPECT_EQ(s.value(K::promptCount).toInt(), 0);
    EXPECT_EQ(s.value(K::ratingId).toString(), QStringLiteral("r-1"));
    EXPECT_TRUE(s.value(K::commentSent).toBool());
    EXPECT_TRUE(s.value(K::pendingStoreClick).toBool());
}

// A 500 restores the controls (busy 1, busy 0) and leaves the rating and the deleted callback
// untouched. Only an accepted delete, whose body is just the hwid, clears the rating, sets the
// status to "later" with the prompt time now, and stores episodeOpen as false.
TEST_F(RatingClientTest, DeletionClearsTheRatingOnlyWhenTheServiceAccepts) {
    storeRating(4, QStringLiteral("r-4"));
    settings().setValue(K::commentSent, true);
    answer({{QStringLiteral("/api/rating/delete"), HttpResponse::withStatus(500)}});
    client->deleteRating();
    EXPECT_EQ(view.calls, QStringList{QStringLiteral("busy 1")});
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: delete failed http=500 error= transport=no")));
    EXPECT_EQ(view.calls, (QStringList{QStringLiteral("busy 1"), QStringLiteral("busy 0")}));
    EXPECT_EQ(settings().value(K::ratingId).toString(), QStringLiteral("r-4"));
    EXPECT_EQ(settings().value(K::status).toString(), QStringLiteral("done"));
    EXPECT_EQ(deletions, 0);

    answer({{QStringLiteral("/api/rating/delete"), okReply(R"({"ok":true,"deleted":1})")}});
    client->deleteRating();
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: deleted (1 row(s))")));
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(bodyOf(requestsTo(QStringLiteral("/api/rating/delete")).back()).keys(), QStringList{QStringLiteral("hwid")});
    QSettings s = settings();
    for (const QString& key : {K::ratingId, K::stars, K::doneAt, K::doneVersion, K::commentSent})
        EXPECT_FALSE(s.contains(key)) << key.toStdString();
    EXPECT_EQ(s.value(K::status).toString(), QStringLiteral("later"));
    EXPECT_EQ(s.value(K::lastPromptAt).toString(), Sonvari::ratingIsoTime(kStart));
    EXPECT_FALSE(s.value(K::episodeOpen, true).toBool());
}

TEST_F(RatingClientTest, AnUnreadablePendingBodyIsDroppedWithItsLine) {
    // The three bodies are not an object, have zero stars, and are not JSON. Each is dropped
    // without a request.
    for (const char* body : {"[4]", "{\"stars\":0}", "not json"}) {
        TearDown();
        SetUp();
        logs.clear();
        settings().setValue(K::pendingJson, QString::fromLatin1(body));
        client->flushPending();
        EXPECT_TRUE(logged(QStringLiteral("RATING: pending body unreadable, dropped"))) << body;
        EXPECT_FALSE(settings().contains(K::pendingJson)) << body;
        EXPECT_FALSE(settings().contains(K::pendingSince)) << body;
        // Events are processed so that any send queued by the flush would have reached the server
        // before the count is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(server->requestCount(), 0) << body;
    }
}

// Each start is a new client one hour later, so ten starts span ten hours and the drop line
// reports 0 days waiting.
TEST_F(RatingClientTest, DeferredItemsAreGivenUpAfterTenFailedStarts) {
    answer({{QStringLiteral("/api/rating"), HttpResponse::withStatus(503)}});
    {
        QSettings s = settings();
        storeRating(4, QString());
        s.setValue(K::pendingJson, QStringLiteral("{\"stars\":4,\"appVersion\":\"2.6.50\"}"));
        s.setValue(K::pendingComment, QStringLiteral("waiting words"));
    }
    const QString dropped = QStringLiteral("RATING: deferred items dropped after 10 start(s), 0 day(s) waiting");
    for (int start = 1; start <= Sonvari::RatingClient::kMaxPendingTries; ++start) {
        restart();
        clock->advanceMs(3600LL * 1000);
        client->flushPending();
        ASSERT_TRUE(server->waitForRequests(start)) << start;
        ASSERT_TRUE(waitLog(QStringLiteral("RATING: pending rating still deferred (http 503)")));
        // Given up only after the tenth try failed as well.
        EXPECT_EQ(logged(dropped), start == Sonvari::RatingClient::kMaxPendingTries) << start;
        // Logs are cleared between starts so each start's check sees only its own lines; the last
        // start's lines are kept for the checks below.
        if (start < Sonvari::RatingClient::kMaxPendingTries) logs.clear();
    }
    QSettings s = settings();
    for (const QString& key : {K::pendingJson, K::pendingComment, K::pendingSince, K::pendingTries})
        EXPECT_FALSE(s.contains(key)) << key.toStdString();
    // The stars stay; the rate page tells that they were not sent.
    EXPECT_EQ(s.value(K::stars).toInt(), 4);
    EXPECT_FALSE(s.value(K::lastSendError).toString().isEmpty());
    // The views show what never arrived as not sent, never as received.
    EXPECT_TRUE(view.calls.contains(QStringLiteral("deferred 0")));
    EXPECT_TRUE(view.calls.contains(QStringLiteral("given up")));
    EXPECT_FALSE(view.calls.contains(QStringLiteral("finished 0 0")));

    // Nothing is left for the next start.
    restart();
    client->flushPending();
    QCoreApplication::processEvents();
    // The count stays at the number of tries, so after the drop the next start sends nothing.
    EXPECT_EQ(server->requestCount(), Sonvari::RatingClient::kMaxPendingTries);
}

// However long an item has waited, it is tried at the next start; only a try
// that fails again gives it up. What nothing can send any more (a comment
// whose rating was refused) goes at once.
TEST_F(RatingClientTest, ItemsWaitingThirtyDaysAreTriedOnceMoreBeforeTheyAreGivenUp) {
    // Every row has waited 31 days. A reachable item is still tried once, and it is dropped only
    // if that try fails. The last row has neither a waiting rating nor an id, so it is dropped
    // with 0 starts and no request.
    struct Case {
        const char* name;
        QString ratingId;
        bool ratingWaits;
        QString path;  // where the try goes; empty: no try
        HttpResponse reply;
        QString line;
        bool droppedAfter;
    };
    const std::vector<Case> cases{
        {"a rating, the service back: sent", QString(), true, QStringLiteral("/api/rating"),
         okReply(R"({"ok":true,"ratingId":"r-31"})"), QStringLiteral("RATING: pending rating sent (http 200)"), false},
        {"a rating, the service still down: tried, then given up", QString(), true, QStringLiteral("/api/rating"),
         HttpResponse::withStatus(503), QStringLiteral("RATING: deferred items dropped after 1 start(s), 31 day(s) waiting"),
         true},
        {"a comment with its rating id, the service back: sent", QStringLiteral("r-7"), false,
         QStringLiteral("/api/rating/comment"), okReply(R"({"ok":true})"),
         QStringLiteral("RATING: comment stored (9 chars, http 200)"), false},
        {"a comment with its rating id, the service still down: tried, then given up", QStringLiteral("r-7"), false,
         QStringLiteral("/api/rating/comment"), HttpResponse::withStatus(502),
         QStringLiteral("RATING: deferred items dropped after 1 start(s), 31 day(s) waiting"), true},
        {"a comment with no rating and no rating id: nothing can send it", QString(), false, QString(),
         HttpResponse::withStatus(200), QStringLiteral("RATING: deferred items dropped after 0 start(s), 31 day(s) waiting"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        logs.clear();
        view.calls.clear();
        storeRating(4, c.ratingId);
        {
            QSettings s = settings();
            if (c.ratingWaits) s.setValue(K::pendingJson, QStringLiteral("{\"stars\":4,\"appVersion\":\"2.6.50\"}"));
            s.setValue(K::pendingComment, QStringLiteral("old words"));
            s.setValue(K::pendingSince, Sonvari::ratingIsoTime(kStart.addDays(-31)));
        }
        if (!c.path.isEmpty()) answer({{c.path, c.reply}});
        client->flushPending();
        ASSERT_TRUE(waitLog(c.line)) << logs.join('\n').toStdString();
        QCoreApplication::processEvents();
        // No request has an empty path, so the row without a try counts none here.
        EXPECT_EQ(requestsTo(c.path).size(), c.path.isEmpty() ? 0u : 1u);
        if (c.path.isEmpty()) {
            EXPECT_EQ(server->requestCount(), 0);
        }
        QSettings s = settings();
        EXPECT_FALSE(s.contains(K::pendingJson));
        if (c.droppedAfter) {
            for (const QString& key : {K::pendingComment, K::pendingSince, K::pendingTries})
                EXPECT_FALSE(s.contains(key)) << key.toStdString();
            EXPECT_TRUE(view.calls.contains(QStringLiteral("deferred 0")));
            EXPECT_TRUE(view.calls.contains(QStringLiteral("given up")));
            EXPECT_FALSE(view.calls.contains(QStringLiteral("finished 0 0")));
        }
    }
}

TEST_F(RatingClientTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    // Port 1 is another origin, and the 307 on port 0 points to it.
    const QString away = server->base(1) + QStringLiteral("/api/rating");
    server->setHandler([away](const HttpRequest& r) {
        if (r.portIndex == 1) return okReply(R"({"ok":true,"ratingId":"r-2"})");
        if (r.path == QLatin1String("/api/rating"))
            return HttpResponse::withStatus(307).header("Location", away.toUtf8());
        return HttpResponse::withStatus(404);
    });
    // When signed in, the client does not follow the redirect: the 307 is logged as a rejection,
    // and the token appears only on port 0.
    signIn("secret-token");
    client->rateAndOpenStore(4);
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: rejected http=307")));
    ASSERT_GE(server->requestCount(), 1);
    EXPECT_EQ(server->requests()[0].header("Authorization"), "Bearer secret-token");
    for (const HttpRequest& r : server->requests()) EXPECT_EQ(r.portIndex, 0) << r.path.toStdString();

    // Signed out, the rating follows the redirect as the service asks.
    ASSERT_TRUE(CredDeleteW(u"Sonvari/account", CRED_TYPE_GENERIC, 0));
    logs.clear();
    client->rateAndOpenStore(5);
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: stored (http 200)")));
    // Qt may send a request again on a connection the server closed, so the
    // followed one is looked for rather than taken as the last.
    const HttpRequest* followed = nullptr;
    for (const HttpRequest& r : server->requests())
        if (r.portIndex == 1) followed = &r;
    ASSERT_NE(followed, nullptr);
    EXPECT_FALSE(followed->hasHeader("Authorization"));
    EXPECT_EQ(bodyOf(*followed).value("stars").toInt(), 5);
}

// The preview logs and stores as if the store had opened. The always-false wait just lets 200 ms
// pass so that any send would have shown up.
TEST_F(RatingClientTest, ThePreviewRatesWithoutSendingOrOpening) {
    client->previewMode = true;
    client->rateAndOpenStore(5);
    EXPECT_TRUE(logged(QStringLiteral("RATING: one tap stars=5 channel=website store=opened update=no")));
    EXPECT_EQ(settings().value(K::stars).toInt(), 5);
    EXPECT_TRUE(view.calls.contains(QStringLiteral("storeFailed 0")));
    svtest::waitForQt([] { return false; }, 200);
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_TRUE(shellFiles().empty());
}

// The key alone is not enough; the store link is used only when the "URL Protocol" value also
// exists. Either way, the opening time is stored.
TEST_F(RatingClientTest, StoreReviewOpensTheAppWhenItsProtocolIsThereElseTheWebListing) {
    struct Case {
        const char* what;
        bool key;
        bool protocolValue;
        QString link;
        QString logLine;
    };
    const Case cases[] = {
        {"nothing registered", false, false, kWebListing, "RATING: store link via browser -> opened"},
        {"key without its value", true, false, kWebListing, "RATING: store link via browser -> opened"},
        {"protocol registered", true, true, kStoreLink, "RATING: store link via ms-windows-store -> opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        logs.clear();
        if (c.key) sv::reg::writeString(HKEY_CLASSES_ROOT, u"ms-windows-store", u"", u"URL:ms-windows-store");
        if (c.protocolValue) sv::reg::writeString(HKEY_CLASSES_ROOT, u"ms-windows-store", u"URL Protocol", u"");
        EXPECT_EQ(Sonvari::storeProtocolRegistered(), c.protocolValue);
        EXPECT_TRUE(Sonvari::openStoreReview(*client));
        EXPECT_EQ(shellFiles(), std::vector<std::string>{c.link.toStdString()});
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_EQ(settings().value(K::storeLinkOpenedAt).toString(), Sonvari::ratingIsoTime(kStart));
    }
}

TEST_F(RatingClientTest, ARefusedStoreOpeningWritesNothingAndTheRetryReportsIt) {
    storeRating(4, QStringLiteral("r-4"));
    // The armed refusal hits only the first opening here, so nothing is stored and the view shows
    // a failure. The second retry opens the link.
    sv::faults::arm("shell.execute", ERROR_ACCESS_DENIED);
    client->retryStore();
    EXPECT_TRUE(logged(QStringLiteral("RATING: store link via browser -> REFUSED")));
    EXPECT_EQ(view.calls, QStringList{QStringLiteral("storeFailed 1")});
    EXPECT_FALSE(settings().contains(K::storeLinkOpenedAt));
    EXPECT_FALSE(settings().contains(K::pendingStoreClick));

    // Opened with a known rating id: the click is reported at once, and a
    // click the service does not record is only logged.
    answer({{QStringLiteral("/api/rating/store-click"), HttpResponse::withStatus(409, R"({"error":"twice"})")}});
    client->retryStore();
    EXPECT_EQ(view.calls.last(), QStringLiteral("storeFailed 0"));
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: store-click not recorded http=409 error=twice transport=no")));
    EXPECT_EQ(bodyOf(requestsTo(QStringLiteral("/api/rating/store-click")).at(0)).value("ratingId").toString(),
              QStringLiteral("r-4"));
    EXPECT_FALSE(settings().value(K::pendingStoreClick, false).toBool());
}

TEST_F(RatingClientTest, StoredStarsAreClampedForTheViews) {
    // Absent or negative values show as 0, and values above 5 show as 5.
    const std::pair<QVariant, int> cases[] = {{QVariant(), 0}, {-1, 0}, {9, 5}, {3, 3}};
    for (const auto& [stored, shown] : cases) {
        if (stored.isValid())
            settings().setValue(K::stars, stored);
        else
            settings().remove(K::stars);
        EXPECT_EQ(Sonvari::storedRatingStars(), shown) << stored.toString().toStdString();
    }
}

// A program that cannot start the device id's thread: every flow that waits
// for the id ends as one without a network, and nothing is sent.
SV_CHILD(ratingWithoutADeviceIdThread) {
    svtest::ensureQtApp();
    Sonvari::ManualScheduleClock clock(kStart);
    RecordingView view;
    QStringList logs;
    Sonvari::RatingClient client(nullptr, &clock);
    client.log = [&logs](const QString& line) { logs << line; };
    client.views = [&view] { return std::vector<Sonvari::RatingView*>{&view}; };
    Sonvari::failNextWorkerStarts(1000);

    client.deleteRating();
    view.calls << QStringLiteral("--");
    client.rateAndOpenStore(5);
    view.calls << QStringLiteral("--");
    client.submitComment(QStringLiteral("no id yet"));
    QCoreApplication::processEvents();

    QSettings settings = Sonvari::ratingSettings();
    QStringList out = logs;
    out << QStringLiteral("view: ") + view.calls.join(QStringLiteral(", "));
    const QJsonObject pending = QJsonDocument::fromJson(settings.value(K::pendingJson).toString().toUtf8()).object();
    out << QStringLiteral("pending stars: %1").arg(pending.value(QStringLiteral("stars")).toInt());
    out << QStringLiteral("pendingComment: ") + settings.value(K::pendingComment).toString();
    out << QStringLiteral("ratingId: ") + settings.value(K::ratingId).toString();
    QFile file(QString::fromStdString(args.at(0)));
    if (!file.open(QIODevice::WriteOnly)) return 2;
    file.write(out.join(QLatin1Char('\n')).toUtf8());
    return 0;
}

TEST_F(RatingClientTest, WithoutAThreadForTheDeviceIdEveryFlowEndsAndNothingIsSent) {
    // In a process of its own: the id, once known, is kept for the process.
    storeRating(4, QStringLiteral("r-4"));
    // The child's lines are compared one by one: each flow logs "not sent, no device id" and then
    // ends as a transport failure. The stars and the comment are kept as pending, and the stored
    // id r-4 is kept.
    const std::string out = (root() / "child.txt").string();
    ASSERT_EQ(svtest::runChild("ratingWithoutADeviceIdThread", {out}, 60000), 0);
    QFile file(QString::fromStdString(out));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QStringList expected{
        // "Delete my rating": the controls come back.
        QStringLiteral("RATING: /api/rating/delete not sent, no device id"),
        QStringLiteral("RATING: delete failed http=0 error= transport=yes"),
        // The changed stars wait for the next start.
        QStringLiteral("RATING: one tap stars=5 channel=website store=skipped update=yes"),
        QStringLiteral("RATING: /api/rating not sent, no device id"),
        QStringLiteral("RATING: send deferred (http 0, transport=yes)"),
        // So does the comment.
        QStringLiteral("RATING: /api/rating/comment not sent, no device id"),
        QStringLiteral("RATING: comment deferred (http 0, transport=yes)"),
        QStringLiteral("view: busy 1, busy 0, --, rated 5 1 0, updated, refresh, deferred 1, refresh, --, sending 1, "
                       "sending 0, finished 0 1"),
        QStringLiteral("pending stars: 5"),
        QStringLiteral("pendingComment: no id yet"),
        QStringLiteral("ratingId: r-4"),
    };
    EXPECT_EQ(lines, expected) << lines.join('\n').toStdString();
    EXPECT_EQ(server->requestCount(), 0);
}

TEST(RatingTexts, ReplyClassesAndLogTexts) {
    struct Case {
        int status;
        const char* body;
        bool transport;
        Sonvari::RatingOutcome outcome;
    };
    using O = Sonvari::RatingOutcome;
    // Accepted needs a 2xx status and ok exactly true: ok:1 and a 300 are refused. Status 0, any
    // 5xx, and a transport error even with 200 are deferred, and a 404 is refused.
    const Case cases[] = {
        {200, R"({"ok":true})", false, O::Accepted}, {204, R"({"ok":true})", false, O::Accepted},
        {200, R"({"ok":1})", false, O::Rejected},    {300, R"({"ok":true})", false, O::Rejected},
        {0, "", true, O::Deferred},                  {0, "", false, O::Deferred},
        {500, R"({"ok":true})", false, O::Deferred}, {503, "", true, O::Deferred},
        {404, "", false, O::Rejected},               {200, "", true, O::Deferred},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = QJsonDocument::fromJson(c.body).object();
        EXPECT_EQ(Sonvari::classifyRatingReply(c.status, reply, c.transport), c.outcome) << c.status << c.body;
    }
    // A non-string error falls back to the status code.
    EXPECT_EQ(Sonvari::ratingErrorText(418, QJsonObject{{"error", 5}}), QStringLiteral("418"));
    // Each control character and the line separator becomes one space, so "\r\n" gives two. Long
    // text is bounded to 200 units.
    EXPECT_EQ(oneLogLine(QStringLiteral("a\r\nb\tc\u2028d")), QStringLiteral("a  b c d"));
    EXPECT_EQ(oneLogLine(QString(300, QLatin1Char('x'))).size(), 200);
}

TEST(RatingTexts, CutsNeverSplitASurrogatePair) {
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    const QString text = QString(499, QLatin1Char('a')) + face + QStringLiteral("b");
    // Unit 500 would be the first half of the pair, so the cut stops at 499.
    EXPECT_EQ(cutText(text, 500), QString(499, QLatin1Char('a')));
    EXPECT_EQ(cutText(text, 501), QString(499, QLatin1Char('a')) + face);
    EXPECT_EQ(cutText(QStringLiteral("abc"), 5), QStringLiteral("abc"));
    EXPECT_EQ(cutText(QStringLiteral("abc"), 0), QString());
}

TEST(RatingTexts, LocaleTagsAreTwoLettersAndAnOptionalRegion) {
    // Only two lowercase letters, with an optional underscore and two uppercase letters, are
    // accepted, and the underscore becomes a hyphen. Anything else gives an empty tag.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE", "de-DE"}, {"en", "en"}, {"C", ""}, {"en_US.UTF-8", ""}, {"sr_Latn_RS", ""}, {"DE_de", ""},
    };
    for (const auto& [name, tag] : cases)
        EXPECT_EQ(Sonvari::localeTagFrom(QString::fromLatin1(name)), QString::fromLatin1(tag)) << name;
}

}  // namespace
