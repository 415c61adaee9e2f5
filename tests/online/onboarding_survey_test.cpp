// The onboarding survey's upload: what is stored, what is posted to the local
// server, nothing at all in preview, and the free text's bound.
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSettings>
#include <memory>

#include "app/language.h"
#include "http_fixture.h"
#include "online/onboarding_survey.h"
#include "online/web_request.h"
#include "program_version_test_base.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"

namespace {

// Each call opens the same application-scoped settings, so the tests clear, seed and then read
// back exactly the keys that sendOnboardingSurvey writes.
QSettings appSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

class OnboardingSurvey : public svtest::ProgramVersionTest {
protected:
    // The base SetUp runs first because it creates the application object that the local server
    // needs. By default the server answers 200 to every request. The replies are parented to
    // owner, which is what finished() inspects.
    void SetUp() override {
        ProgramVersionTest::SetUp();
        server = std::make_unique<svtest::HttpFixture>();
        server->setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::withStatus(200); });
        context.owner = &owner;
        context.base = server->base();
    }
    void TearDown() override {
        server.reset();
        ProgramVersionTest::TearDown();
    }
    // The request goes once the reply is in.
    bool finished() {
        return svtest::waitForQt([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return owner.findChildren<Sonvari::WebReply*>().isEmpty();
        });
    }

    std::unique_ptr<svtest::HttpFixture> server;  // made once the application object exists
    QObject owner;
    OnboardingSurveyContext context;
};

// The rows cover the stored free text: with no new text an older one is kept, a new text replaces
// it, and with neither the stored text stays empty. otherText is posted only when a text is given.
TEST_F(OnboardingSurvey, TheAnswerIsStoredAndPostedOnceWithoutAnIdentifier) {
    struct Case {
        const char* source;
        QString text;
        QString olderText;  // stored before; empty: none
        bool textSent;
        QString storedText;
    };
    const Case cases[] = {
        {"friends", QString(), "from a podcast", false, "from a podcast"},
        {"other", "Radio ad", QString(), true, "Radio ad"},
        {"other", "Forum thread", "older words", true, "Forum thread"},
        {"google_search", QString(), QString(), false, QString()},
    };
    // The server keeps every request across all rows, so n is the running total that each row
    // waits for.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        {
            // The keys are cleared and reseeded so that one row's stored answer cannot satisfy the
            // next row's checks.
            QSettings s = appSettings();
            s.remove("surveyDone");
            s.remove("surveySource");
            s.remove("surveyOtherText");
            if (!c.olderText.isEmpty()) s.setValue("surveyOtherText", c.olderText);
        }
        // This is the lower bound for the posted timestamp in seconds; the current time read
        // afterwards is the upper bound.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        sendOnboardingSurvey(context, QString::fromLatin1(c.source), c.text);
        {
            QSettings s = appSettings();
            EXPECT_TRUE(s.value("surveyDone").toBool());
            EXPECT_EQ(s.value("surveySource").toString(), c.source);
            EXPECT_EQ(s.value("surveyOtherText").toString(), c.storedText);
        }
        ASSERT_TRUE(server->waitForRequests(++n));
        EXPECT_TRUE(finished());
        const svtest::HttpRequest& r = server->requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/survey");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Sonvari-Survey/1.0");
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        // The body must carry exactly these keys. The list is sorted because QJsonObject::keys()
        // returns its keys in sorted order.
        QStringList keys{"appVersion", "lang", "locale", "source", "timestamp"};
        if (c.textSent) keys << "otherText";
        keys.sort();
        EXPECT_EQ(body.keys(), keys);
        EXPECT_EQ(body["source"].toString(), c.source);
        EXPECT_EQ(body["otherText"].toString(), c.textSent ? c.text : QString());
        // This value is the application version that ProgramVersionTest sets for the test.
        EXPECT_EQ(body["appVersion"].toString(), "2.6.50");
        EXPECT_EQ(body["lang"].toString(), languageCode());
        EXPECT_EQ(body["locale"].toString(), QLocale::system().name()) << "with the underscore";
        const qint64 stamp = body["timestamp"].toInteger();
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, QDateTime::currentSecsSinceEpoch());
    }
    // After all four rows the total equals the number of rows, so no answer was ever posted twice.
    EXPECT_EQ(server->requestCount(), n) << "no retries";
}

// The stored source is seeded so the test shows that a preview neither overwrites it nor marks the
// survey done.
TEST_F(OnboardingSurvey, APreviewStoresAndSendsNothing) {
    appSettings().setValue("surveySource", "reddit");
    context.preview = true;
    sendOnboardingSurvey(context, QStringLiteral("tiktok"), QStringLiteral("words"));
    EXPECT_TRUE(owner.findChildren<Sonvari::WebReply*>().isEmpty()) << "no request was made";
    QSettings s = appSettings();
    EXPECT_FALSE(s.contains("surveyDone"));
    EXPECT_EQ(s.value("surveySource").toString(), "reddit");
    EXPECT_FALSE(s.contains("surveyOtherText"));
}

// A stalled server never replies, so only the 300 ms transfer timeout ends the request. The answer
// still counts as done, so a failed post does not bring the survey back.
TEST_F(OnboardingSurvey, AFailedOrHungPostIsLeftBehind) {
    server->setHandler([](const svtest::HttpRequest&) {
        svtest::HttpResponse r;
        r.mode = svtest::HttpResponse::Mode::Stall;
        return r;
    });
    context.transferTimeoutMs = 300;
    sendOnboardingSurvey(context, QStringLiteral("linkedin"), QString());
    ASSERT_TRUE(server->waitForRequests(1));
    EXPECT_TRUE(finished()) << "the transfer ends and its manager goes";
    EXPECT_TRUE(appSettings().value("surveyDone").toBool()) << "not asked again";
}

// The bound counts UTF-16 units. With "ab" plus the pair and a bound of 3, the third unit would be
// the pair's first half, so the cut is "ab"; a bound of 4 keeps the whole pair.
TEST_F(OnboardingSurvey, TheFreeTextIsCutWithoutSplittingAPair) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xA7");  // a surrogate pair
    struct Case {
        QString text;
        int max;
        QString expected;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"ab" + emoji, 3, "ab"},
        {"ab" + emoji, 4, "ab" + emoji},
        {"a" + emoji + "b", 3, "a" + emoji},
        {"abc", 0, QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(cutWithoutSplittingPairs(c.text, c.max), c.expected) << c.text.toStdString();

    // A long answer reaches the server bounded and whole in its characters.
    const QString longText = QString(kSurveyOtherTextMax - 1, QLatin1Char('x')) + emoji + QStringLiteral("tail");
    sendOnboardingSurvey(context, QStringLiteral("other"), longText);
    ASSERT_TRUE(server->waitForRequests(1));
    const QString sent = QJsonDocument::fromJson(server->requests()[0].body).object()["otherText"].toString();
    EXPECT_EQ(sent, QString(kSurveyOtherTextMax - 1, QLatin1Char('x')));
    // The stored text equals the sent one, so the cut is made before the answer is stored.
    EXPECT_EQ(appSettings().value("surveyOtherText").toString(), sent);
    EXPECT_TRUE(finished());
}

}  // namespace
