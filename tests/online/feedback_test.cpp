// The feedback report below the window: the anonymised log tail and the
// metrics tail as attachments, the request body and its fit under 2 MiB,
// the e-mail check, and the upload's request and answers against the local
// server.
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "http_fixture.h"
#include "online/feedback_package.h"
#include "online/feedback_upload.h"
#include "online/web_request.h"
#include "platform/registry.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using namespace Sonvari::Feedback;

// The version is set so the body's appVersion can be checked as 2.6.50.
class FeedbackTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
    }
    // The QFile closes when it goes out of scope, so the content is on disk before the path is
    // returned.
    QString file(const char* name, const QByteArray& content) const {
        const QString path = QString::fromStdString((root() / name).string());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // This reverses the attachment encoding: base64 first, then Qt's uncompress.
    static QByteArray unpack(const FeedbackAttachment& a) { return qUncompress(QByteArray::fromBase64(a.data)); }
    static QJsonObject json(const QByteArray& body) { return QJsonDocument::fromJson(body).object(); }
};

TEST(FeedbackLog, ProgramNamesBecomeAliasesInTheOrderTheyAreMet) {
    const QByteArray log =
        "10:00:00.000 | SESSION [Foo.EXE v=1] start\r\n"
        "10:00:01.000 | probe | foo.exe v=2 audible\r\n"
        "10:00:02.000 | run C:\\Tools\\bar.exe and /opt/Baz.exe\r\n"
        "10:00:03.000 | again BAR.exe [My Player.exe v=3] | Qux.exe v=4\r\n";
    const QByteArray expected =
        "10:00:00.000 | SESSION [app1 v=1] start\r\n"
        "10:00:01.000 | probe | app1 v=2 audible\r\n"
        "10:00:02.000 | run C:\\Tools\\app4 and /opt/app5\r\n"
        "10:00:03.000 | again app4 [app2 v=3] | app3 v=4\r\n";
    EXPECT_EQ(anonymiseLog(log), expected);
    // Text without program names, and text beyond ASCII, pass unchanged.
    EXPECT_EQ(anonymiseLog("Grüße | nothing here.ex v=1"), QByteArray("Grüße | nothing here.ex v=1"));
}

TEST_F(FeedbackTest, AttachmentsAreWholeOrTheirTailFromALineStart) {
    // Exactly at the limit: whole.
    QByteArray exact(kLogTailBytes - 2, 'a');
    exact += "\r\n";
    FeedbackAttachment a = readAttachment(file("exact.log", exact), "sonvari.log", kLogTailBytes, false);
    EXPECT_EQ(a.name, QStringLiteral("sonvari.log"));
    EXPECT_EQ(a.bytes, kLogTailBytes);
    EXPECT_EQ(unpack(a), exact);

    // Longer: the last lines that start within the limit.
    QByteArray big;
    // Numbered lines are added until the log is at least three times the limit.
    for (int i = 0; big.size() < 3 * kLogTailBytes; ++i) big += "line " + QByteArray::number(i) + " of the log\r\n";
    a = readAttachment(file("big.log", big), "sonvari.log", kLogTailBytes, false);
    const QByteArray tail = unpack(a);
    EXPECT_LE(tail.size(), kLogTailBytes);
    // Each line is under 40 bytes, so the tail starts no more than one line short of the limit.
    EXPECT_GT(tail.size(), kLogTailBytes - 40);
    EXPECT_TRUE(tail.startsWith("line ")) << tail.left(20).toStdString();
    EXPECT_TRUE(big.endsWith(tail));
    // The byte before the tail is '\n', so the tail begins at a line start.
    EXPECT_EQ(big.at(big.size() - tail.size() - 1), '\n');
    // bytes counts the uncompressed tail.
    EXPECT_EQ(a.bytes, tail.size());

    // Missing and empty files are left out.
    for (const QString& path : {QString::fromStdString((root() / "none.csv").string()), file("empty.csv", "")}) {
        a = readAttachment(path, "telemetry.csv", kTelemetryTailBytes, false);
        EXPECT_EQ(a.name, QStringLiteral("telemetry.csv"));
        EXPECT_EQ(a.bytes, 0);
        EXPECT_TRUE(a.data.isEmpty());
    }
}

TEST_F(FeedbackTest, TheCompressedFormIsQtsLengthAndAZlibStream) {
    SV_SKIP_UNDER_TSAN("QProcess starts python3 with a clone the sanitizer cannot follow");
    const QByteArray content = "12:00:00.000 | [Player.exe v=2] loud\r\n";
    // With the last argument true the text is anonymised first. The expected text is 32 bytes, and
    // bytes must equal that.
    const FeedbackAttachment a = readAttachment(file("s.log", content), "sonvari.log", kLogTailBytes, true);
    const QByteArray expected = "12:00:00.000 | [app1 v=2] loud\r\n";
    EXPECT_EQ(a.bytes, expected.size());
    const QByteArray raw = QByteArray::fromBase64(a.data);
    ASSERT_GT(raw.size(), 4);
    // The first four bytes hold the uncompressed length, most significant byte first.
    const quint32 length = (quint8(raw[0]) << 24) | (quint8(raw[1]) << 16) | (quint8(raw[2]) << 8) | quint8(raw[3]);
    EXPECT_EQ(length, quint32(expected.size()));
    // A plain zlib reader takes the stream after the length.
    QProcess python;
    // python3 decodes the base64 and decompresses from offset 4. This shows the rest is a plain
    // zlib stream.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import sys,zlib,base64;"
                                                       "d=base64.b64decode(sys.stdin.read());"
                                                       "sys.stdout.buffer.write(zlib.decompress(d[4:]))")});
    ASSERT_TRUE(python.waitForStarted());
    python.write(a.data);
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished());
    EXPECT_EQ(python.readAllStandardOutput(), expected);
}

TEST_F(FeedbackTest, PackHoldsTheDeviceIdTheChannelAndBothTails) {
    struct Case {
        const char16_t* stored;  // null: not written
        const char* channel;
    };
    // The first case runs before any value is written. Later cases overwrite the same value in
    // turn. "store" in any case gives store, but "store " with a trailing space gives website.
    const Case cases[] = {{nullptr, "website"}, {u"store", "store"}, {u"STORE", "store"},
                          {u"store ", "website"}, {u"website", "website"}};
    const QString log = file("sonvari.log", "a\r\nb | x.exe v=1\r\n");
    const QString csv = file("telemetry.csv", "t,lufs\r\n1,-23\r\n");
    for (const Case& c : cases) {
        if (c.stored)
            sv::reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallChannel", c.stored);
        FeedbackPack pack;
        packFeedback(log, csv, pack);
        EXPECT_EQ(pack.installChannel, QString::fromLatin1(c.channel));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{16}$")).match(pack.hwid).hasMatch());
        // x.exe becomes app1 in the log, and the telemetry passes unchanged.
        EXPECT_EQ(unpack(pack.log), QByteArray("a\r\nb | app1 v=1\r\n"));
        EXPECT_EQ(unpack(pack.telemetry), QByteArray("t,lufs\r\n1,-23\r\n"));
        EXPECT_EQ(pack.telemetry.name, QStringLiteral("telemetry.csv"));
    }
}

// The declared bytes, 1000 and 2000, are independent of the data length. This lets the body test
// tell the bytes field apart from the data.
FeedbackPack packWith(qsizetype logData, qsizetype telemetryData) {
    FeedbackPack pack;
    pack.hwid = QStringLiteral("0123456789ABCDEF");
    pack.installChannel = QStringLiteral("website");
    pack.log = {QStringLiteral("sonvari.log"), 1000, QByteArray(logData, 'L')};
    pack.telemetry = {QStringLiteral("telemetry.csv"), 2000, QByteArray(telemetryData, 'T')};
    return pack;
}

TEST_F(FeedbackTest, TheBodyCarriesTheFormAndItsAttachments) {
    FeedbackForm form{QStringLiteral("problem"), QStringLiteral("It stops."), QString(), QStringLiteral("a@b.org"), 0};
    // The third argument is how many attachments to keep: 2 keeps both, 1 keeps only the log, 0
    // keeps none.
    QJsonObject body = json(feedbackJson(form, packWith(8, 4), 2));
    EXPECT_EQ(body.value("kind").toString(), QStringLiteral("problem"));
    EXPECT_EQ(body.value("message").toString(), QStringLiteral("It stops."));
    EXPECT_EQ(body.value("name").toString(), QString());
    // The name key is written even when it is empty.
    EXPECT_TRUE(body.contains("name"));
    EXPECT_EQ(body.value("email").toString(), QStringLiteral("a@b.org"));
    EXPECT_EQ(body.value("appVersion").toString(), QStringLiteral("2.6.50"));
    EXPECT_EQ(body.value("installChannel").toString(), QStringLiteral("website"));
    EXPECT_EQ(body.value("hwid").toString(), QStringLiteral("0123456789ABCDEF"));
    EXPECT_EQ(body.value("lang").toString(), languageCode());
    // A rating of 0 leaves the key out. The rating of 4 below is written.
    EXPECT_FALSE(body.contains("rating"));
    const QJsonObject log = body.value("attachments").toObject().value("log").toObject();
    EXPECT_EQ(log.value("name").toString(), QStringLiteral("sonvari.log"));
    EXPECT_EQ(log.value("bytes").toInteger(), 1000);
    EXPECT_EQ(log.value("encoding").toString(), QStringLiteral("qcompress+base64"));
    EXPECT_EQ(log.value("data").toString(), QStringLiteral("LLLLLLLL"));
    EXPECT_TRUE(body.value("attachments").toObject().contains("telemetry"));

    form.rating = 4;
    body = json(feedbackJson(form, packWith(8, 4), 1));
    EXPECT_EQ(body.value("rating").toInt(), 4);
    EXPECT_EQ(body.value("attachments").toObject().keys(), QStringList{"log"});
    EXPECT_FALSE(json(feedbackJson(form, packWith(8, 4), 0)).contains("attachments"));
    // Attachments without data are left out, and with them the whole object.
    EXPECT_FALSE(json(feedbackJson(form, packWith(0, 0), 2)).contains("attachments"));
    EXPECT_EQ(json(feedbackJson(form, packWith(0, 4), 2)).value("attachments").toObject().keys(),
              QStringList{"telemetry"});
}

TEST_F(FeedbackTest, TheBodyStaysWithinTwoMebibytesByDroppingAttachments) {
    const FeedbackForm form{QStringLiteral("feedback"), QStringLiteral("Hi"), QString(), QString(), 0};
    struct Case {
        qsizetype log, telemetry;
        int kept;
    };
    // kMaxBodyBytes is 2 MiB. 700000 plus 700000 fits, so both are kept. 1200000 plus 1000000 does
    // not, and dropping the telemetry leaves the log alone, so one is kept. A 2200000-byte log
    // does not fit even alone, so none are kept.
    const Case cases[] = {
        {700000, 700000, 2},
        {1200000, 1000000, 1},
        {2200000, 10, 0},
    };
    for (const Case& c : cases) {
        const FittedBody fitted = fitFeedbackBody(form, packWith(c.log, c.telemetry));
        EXPECT_EQ(fitted.kept, c.kept) << c.log << "+" << c.telemetry;
        EXPECT_LE(fitted.body.size(), kMaxBodyBytes);
        // The fitted body is the same text feedbackJson gives for the kept count.
        EXPECT_EQ(fitted.body, feedbackJson(form, packWith(c.log, c.telemetry), c.kept));
    }
    // Without attachments the body goes whatever its size.
    const FeedbackForm huge{QStringLiteral("feedback"), QString(kMaxBodyBytes, QLatin1Char('x')), QString(), QString(), 0};
    const FittedBody fitted = fitFeedbackBody(huge, packWith(10, 10));
    EXPECT_EQ(fitted.kept, 0);
    EXPECT_GT(fitted.body.size(), kMaxBodyBytes);
}

TEST(FeedbackEmail, ThePatternOfAnAddress) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"a@example.org", true}, {"a@example.de", true},     {"a@example.c", false}, {"a b@example.org", false},
        {"a@b@example.org", false}, {"@example.org", false}, {"a@.org", false},     {"a@example", false},
        {"first.last+tag@sub.example.info", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlausibleEmail(QString::fromUtf8(c.text)), c.ok) << c.text;
}

TEST(FeedbackAnswer, SuccessNeedsOkAndATicketOtherwiseTheStatusPicksTheText) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    struct Case {
        int status;
        const char* body;
        bool success;
        QString text;
    };
    // Success needs status 200 or 201 with ok true and a non-empty ticket, and a numeric ticket
    // becomes text. Otherwise 0 means no connection, 404 not enabled, 413 too large and 429 too
    // many. Any other status, 500 included even with an ok body, gives the declined text with the
    // status.
    const Case cases[] = {
        {200, R"({"ok":true,"ticketId":"FB-1042"})", true, t.feedbackThanks.arg("FB-1042")},
        {201, R"({"ok":true,"ticketId":1042})", true, t.feedbackThanks.arg("1042")},
        {200, R"({"ok":false,"ticketId":"FB-1"})", false, t.feedbackDeclined.arg(200)},
        {200, R"({"ok":true,"ticketId":""})", false, t.feedbackDeclined.arg(200)},
        {200, "not json", false, t.feedbackDeclined.arg(200)},
        {0, "", false, t.feedbackNoConnection},
        {404, R"({"error":"disabled"})", false, t.feedbackNotEnabled},
        {413, "", false, t.feedbackTooLarge},
        {429, "", false, t.feedbackTooMany},
        {500, R"({"ok":true,"ticketId":"X"})", false, t.feedbackDeclined.arg(500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const FeedbackReply reply = readFeedbackReply(c.status, 0, QByteArray(c.body));
        EXPECT_EQ(reply.success, c.success);
        EXPECT_EQ(feedbackReplyText(reply), c.text);
    }
    EXPECT_TRUE(t.feedbackNotEnabled.contains(QLatin1Char('@')));
}

TEST(FeedbackAnswer, ServerTextIsOneShortLine) {
    // 39 units, then a pair that the cut at 40 would split.
    const QString ticket = QString(39, QLatin1Char('T')) + QStringLiteral("𝄞") + QStringLiteral("rest");
    // The ticket is cut at 40 UTF-16 units. Unit 40 would split the surrogate pair, so the whole
    // pair goes and 39 Ts remain. CR, LF, U+2028 and the control byte each become one space.
    QJsonObject object{{"ok", true}, {"ticketId", ticket}, {"error", "line one\r\nline two\u2028three\x01"}};
    const FeedbackReply reply = readFeedbackReply(200, 0, QJsonDocument(object).toJson());
    EXPECT_EQ(reply.ticket, QString(39, QLatin1Char('T')));
    EXPECT_EQ(reply.error, QStringLiteral("line one  line two three "));
    const FeedbackReply broken =
        readFeedbackReply(200, 0, QJsonDocument(QJsonObject{{"ok", true}, {"ticketId", "A\nB"}}).toJson());
    // A newline inside the ticket also becomes a space.
    EXPECT_EQ(broken.ticket, QStringLiteral("A B"));
}

TEST_F(FeedbackTest, UploadPostsTheBodyWithTheTokenWhenThereIsOne) {
    svtest::HttpFixture server;
    server.setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::ok(R"({"ok":true,"ticketId":"T"})"); });
    // The same body is posted once with a token and once without.
    for (const QString& token : {QStringLiteral("tok"), QString()}) {
        Sonvari::WebReply* reply = postFeedbackBody(server.base(), "{\"kind\":\"feedback\"}", token);
        EXPECT_EQ(reply->request().idleMs, kUploadTimeoutMs);
        EXPECT_EQ(reply->request().deadlineMs, kUploadDeadlineMs);
        EXPECT_EQ(reply->request().maxBytes, kMaxReplyBytes);
        ASSERT_TRUE(svtest::waitForQt([reply] { return reply->isFinished(); }));
        EXPECT_TRUE(readFeedbackReply(reply->httpStatus(), reply->failed() ? 1 : 0, reply->readAll()).success);
        // The reply is released with deleteLater once its answer has been read.
        reply->deleteLater();
        // The last request recorded is the one from this pass.
        const svtest::HttpRequest& r = server.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, QStringLiteral("/api/feedback"));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Sonvari-Feedback/1.0");
        EXPECT_EQ(r.body, "{\"kind\":\"feedback\"}");
        EXPECT_EQ(r.header("Authorization"), token.isEmpty() ? QByteArray() : QByteArray("Bearer tok"));
        // Without a token the header is absent, not sent empty.
        EXPECT_EQ(r.hasHeader("Authorization"), !token.isEmpty());
    }
}

}  // namespace
