// The account's pieces below the window: the secrets in the credential store,
// the sign-in and sign-out requests against the local server, the reading of
// the sign-in reply, the remembered and suggested e-mails, and the account
// web pages' addresses.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrlQuery>

#include "http_fixture.h"
#include "online/account_client.h"
#include "online/account_token.h"
#include "online/web_request.h"
#include "platform/credentials.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using namespace Sonvari::Account;

class AccountTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
    }
    void TearDown() override {
        // Clears any armed fault, so a fault armed in one test never reaches the next.
        sv::faults::clearAll();
        HostRootTest::TearDown();
    }
    // Waits for the reply and reads it as the window does.
    static SignInReply finish(Sonvari::WebReply* reply) {
        EXPECT_TRUE(svtest::waitForQt([reply] { return reply->isFinished(); }));
        const SignInReply answer = readSignInReply(reply->httpStatus(), reply->failed(), reply->readAll());
        reply->deleteLater();
        return answer;
    }
};

TEST_F(AccountTest, TokenAndPasswordsLiveInTheCredentialStore) {
    EXPECT_EQ(readAccountToken(), QString());
    // The token is stored together with the address, which becomes the credential's user name.
    ASSERT_TRUE(writeAccountToken(QStringLiteral("Mia@Example.org"), QStringLiteral("tok-1")));
    EXPECT_EQ(readAccountToken(), QStringLiteral("tok-1"));

    PCREDENTIALW raw = nullptr;
    // Reads the raw generic credential through the Windows API to check its stored form:
    // local-machine persistence, the address with its letter case kept, and no attributes.
    // CredFree releases the buffer the API allocated.
    ASSERT_TRUE(CredReadW(u"Sonvari/account", CRED_TYPE_GENERIC, 0, &raw));
    EXPECT_EQ(raw->Persist, CRED_PERSIST_LOCAL_MACHINE);
    EXPECT_EQ(std::u16string(raw->UserName), u"Mia@Example.org");
    EXPECT_EQ(raw->AttributeCount, 0u);
    CredFree(raw);

    // One entry per address whatever its letter case; the secret is UTF-8.
    EXPECT_EQ(passwordCredentialTarget(QStringLiteral("  Mia@Example.ORG ")), QStringLiteral("Sonvari/password/mia@example.org"));
    ASSERT_TRUE(writeCredential(passwordCredentialTarget(QStringLiteral("Mia@Example.org")), QStringLiteral("Mia@Example.org"),
                                QStringLiteral("pässwört ✓ 𝄞")));
    // Written under one spelling and read under another, the secret comes back whole, including
    // the characters outside ASCII.
    EXPECT_EQ(readCredential(passwordCredentialTarget(QStringLiteral("mia@example.org"))), QStringLiteral("pässwört ✓ 𝄞"));

    EXPECT_TRUE(deleteAccountToken());
    EXPECT_EQ(readAccountToken(), QString());
    // A missing entry counts as removed.
    EXPECT_TRUE(deleteAccountToken());
    EXPECT_TRUE(deleteCredential(QStringLiteral("Sonvari/password/nobody@example.org")));
}

// Each armed fault makes only the next call of its kind fail: the second write and the second read
// succeed.
TEST_F(AccountTest, AStoreThatRefusesIsReported) {
    sv::faults::arm("credentials.write", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(writeAccountToken(QStringLiteral("a@example.org"), QStringLiteral("t")));
    // A refused write leaves no token behind.
    EXPECT_EQ(readAccountToken(), QString());
    ASSERT_TRUE(writeAccountToken(QStringLiteral("a@example.org"), QStringLiteral("t")));
    sv::faults::arm("credentials.delete", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(deleteAccountToken());
    sv::faults::arm("credentials.read", ERROR_ACCESS_DENIED);
    // A refused read gives an empty string, the same result as having no token; the following read
    // finds the token.
    EXPECT_EQ(readAccountToken(), QString());
    EXPECT_EQ(readAccountToken(), QStringLiteral("t"));
}

TEST(SignInReplyReading, TheJsonBodyDecides) {
    struct Case {
        int status;
        bool networkError;
        const char* body;
        SignInResult result;
        const char* token;
    };
    // Signed in only when "ok" is true and "token" is a non-empty string; a missing, empty or
    // numeric token counts as failed, and a non-boolean "ok" fails too.
    const Case cases[] = {
        {200, false, R"({"ok":true,"token":"abc"})", SignInResult::SignedIn, "abc"},
        {200, false, R"({"ok":true})", SignInResult::Failed, ""},
        {200, false, R"({"ok":true,"token":""})", SignInResult::Failed, ""},
        {200, false, R"({"ok":true,"token":7})", SignInResult::Failed, ""},
        // The words count whatever the status.
        {401, true, R"({"ok":false,"error":"too_many_attempts"})", SignInResult::TooManyAttempts, ""},
        {403, true, R"({"ok":false,"error":"email_not_verified"})", SignInResult::NotVerified, ""},
        {200, false, R"({"ok":false,"error":"email_not_verified"})", SignInResult::NotVerified, ""},
        // A refusal by the service: only these forget a remembered password.
        {401, true, R"({"ok":false,"error":"invalid_credentials"})", SignInResult::WrongCredentials, ""},
        {200, false, R"({"ok":false})", SignInResult::WrongCredentials, ""},
        // No answer of the service's.
        {0, true, "", SignInResult::NoServer, ""},
        {500, true, "<html>oops</html>", SignInResult::NoServer, ""},
        {503, true, "", SignInResult::NoServer, ""},
        {500, true, R"({"ok":false,"error":"internal"})", SignInResult::Failed, ""},
        {200, false, "garbage", SignInResult::Failed, ""},
        {200, false, "[1,2]", SignInResult::Failed, ""},
        {200, false, R"({"error":"nope"})", SignInResult::Failed, ""},
        {200, false, R"({"ok":"false"})", SignInResult::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const SignInReply reply = readSignInReply(c.status, c.networkError, QByteArray(c.body));
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.token, QString::fromUtf8(c.token));
    }
}

TEST_F(AccountTest, SignInPostsItsFieldsAndReadsTheAnswer) {
    svtest::HttpFixture server;
    server.enqueue(svtest::HttpResponse::withStatus(401, R"({"ok":false,"error":"too_many_attempts"})")
                       .header("Content-Type", "application/json"));
    // The password keeps its leading and trailing spaces; the body below sends " secret " as
    // given.
    SignInFields fields{QStringLiteral("a@example.org"), QStringLiteral(" secret "), QStringLiteral("0123456789ABCDEF"),
                        QStringLiteral("2.6.50"), QStringLiteral("DESKTOP-1")};
    // The request carries the sign-in idle timeout, the overall account deadline and the size cap
    // on the reply.
    Sonvari::WebReply* reply = postSignIn(server.base(), signInBody(fields));
    EXPECT_EQ(reply->request().idleMs, kSignInTimeoutMs);
    EXPECT_EQ(reply->request().deadlineMs, kAccountRequestDeadlineMs);
    EXPECT_EQ(reply->request().maxBytes, kMaxAccountReplyBytes);
    EXPECT_EQ(finish(reply).result, SignInResult::TooManyAttempts);

    ASSERT_EQ(server.requestCount(), 1);
    const svtest::HttpRequest& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, QStringLiteral("/api/auth/login"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Sonvari-Account/1.0");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    // The body's keys come in alphabetical order, as QJsonObject keeps them sorted; the sign-in
    // request sends no Authorization header.
    EXPECT_EQ(request.body,
              R"({"appVersion":"2.6.50","deviceName":"DESKTOP-1","email":"a@example.org","hwid":"0123456789ABCDEF","password":" secret "})");
}

TEST_F(AccountTest, NoAnswerWithinTheTimeoutIsNoServer) {
    svtest::HttpFixture server;
    svtest::HttpResponse stall;
    stall.mode = svtest::HttpResponse::Mode::Stall;
    server.enqueue(stall);
    // A stalled server never answers, so the 300 ms idle timeout passed as the third argument ends
    // the request, which counts as no server.
    EXPECT_EQ(finish(postSignIn(server.base(), "{}", 300)).result, SignInResult::NoServer);

    svtest::HttpResponse close;
    close.mode = svtest::HttpResponse::Mode::Close;
    server.enqueue(close);
    // A connection closed without any answer also counts as no server.
    EXPECT_EQ(finish(postSignIn(server.base(), "{}")).result, SignInResult::NoServer);
}

TEST_F(AccountTest, RedirectsAreFollowedOnlyOnTheSameOrigin) {
    // The fixture listens on two ports; the handler sends the login request on with a 307 to
    // /moved, either on the same port or, once away is set, on the other one.
    svtest::HttpFixture server(2);
    bool away = false;
    server.setHandler([&server, &away](const svtest::HttpRequest& r) {
        if (r.path == QLatin1String("/api/auth/login"))
            return svtest::HttpResponse::withStatus(307).header("Location",
                                                                 server.base(away ? 1 : 0).toUtf8() + "/moved");
        return svtest::HttpResponse::ok(R"({"ok":true,"token":"t"})");
    });
    // A same-origin 307 is followed with its method and body, so "{}" arrives again at /moved and
    // its token signs in.
    EXPECT_EQ(finish(postSignIn(server.base(), "{}")).result, SignInResult::SignedIn);
    EXPECT_EQ(server.requests().back().path, QStringLiteral("/moved"));
    EXPECT_EQ(server.requests().back().body, "{}");

    // Another port is another origin: the password does not go there.
    away = true;
    const int before = server.requestCount();
    EXPECT_NE(finish(postSignIn(server.base(), "{}")).result, SignInResult::SignedIn);
    // The redirect to the other port is not followed: only the first request arrives, on port 0.
    ASSERT_EQ(server.requestCount(), before + 1);
    EXPECT_EQ(server.requests().back().portIndex, 0);
}

TEST_F(AccountTest, SignOutCarriesTheTokenAndNoBody) {
    svtest::HttpFixture server;
    server.enqueue(svtest::HttpResponse::ok("{}"));
    // Sign-out sends the token as a bearer Authorization header and no body, with its own idle
    // timeout and the shared deadline.
    Sonvari::WebReply* reply = postSignOut(server.base(), QStringLiteral("tok-9"));
    EXPECT_EQ(reply->request().idleMs, kSignOutTimeoutMs);
    EXPECT_EQ(reply->request().deadlineMs, kAccountRequestDeadlineMs);
    finish(reply);
    ASSERT_EQ(server.requestCount(), 1);
    const svtest::HttpRequest& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, QStringLiteral("/api/auth/logout"));
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-9");
    EXPECT_EQ(request.header("User-Agent"), "Sonvari-Account/1.0");
    EXPECT_TRUE(request.body.isEmpty());
}

TEST(RememberedEmails, NewestFirstOncePerAddressAtMostFive) {
    const QStringList five{"e@x.org", "d@x.org", "c@x.org", "b@x.org", "a@x.org"};
    struct Case {
        QStringList stored;
        QString email;
        QStringList expected;
    };
    // The new address is trimmed and put first; an address already listed in another letter case
    // is replaced by the new spelling; a sixth address pushes out the oldest; a blank one leaves
    // the list as it was.
    const Case cases[] = {
        {{}, " new@x.org ", {"new@x.org"}},
        {five, "C@X.org", {"C@X.org", "e@x.org", "d@x.org", "b@x.org", "a@x.org"}},
        {five, "f@x.org", {"f@x.org", "e@x.org", "d@x.org", "c@x.org", "b@x.org"}},
        {five, "  ", five},
    };
    for (const Case& c : cases) EXPECT_EQ(rememberedEmailsAfter(c.stored, c.email), c.expected) << c.email.toStdString();
}

TEST_F(AccountTest, SuggestionsAddTheWindowsAndOfficeIdentities) {
    // The remembered addresses are stored as settings and must come first in the suggestions, in
    // their stored order.
    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
        .setValue(QStringLiteral("accountEmails"), QStringList{"mia@example.org", "old@example.org"});
    const std::u16string identities = u"Software\\Microsoft\\IdentityCRL\\UserExtendedProperties";
    // Of these identity key names, the one without an @, the one with a space and the one that
    // only differs in case from a remembered address are not added.
    for (const char16_t* name : {u"live@outlook.com", u"noatsign", u"MIA@example.org", u"two words@x.org"})
        sv::reg::writeString(HKEY_CURRENT_USER, identities + u"\\" + name, u"cid", u"1");
    const std::u16string office = u"Software\\Microsoft\\Office\\16.0\\Common\\Identity\\Identities";
    // Values named EmailAddress are trimmed; one that differs only in case from an address already
    // found is dropped, and a value under any other name is ignored, which leaves four suggestions
    // in all.
    sv::reg::writeString(HKEY_CURRENT_USER, office + u"\\1_ADAL", u"EmailAddress", u"  work@corp.example  ");
    sv::reg::writeString(HKEY_CURRENT_USER, office + u"\\2_ADAL", u"EmailAddress", u"LIVE@outlook.com");
    sv::reg::writeString(HKEY_CURRENT_USER, office + u"\\3_ADAL", u"Other", u"x@y.org");

    const QStringList list = accountEmailSuggestions();
    EXPECT_EQ(list.mid(0, 2), (QStringList{"mia@example.org", "old@example.org"}));
    EXPECT_TRUE(list.contains("live@outlook.com"));
    EXPECT_TRUE(list.contains("work@corp.example"));
    EXPECT_EQ(list.size(), 4) << list.join(',').toStdString();
}

TEST(AccountWebPages, TheResetPageCarriesTheAddressOnlyWhenSignedIn) {
    const QString base = QStringLiteral("http://127.0.0.1:9");
    auto query = [](const QUrl& url) { return QUrlQuery(url); };
    // The create page carries hwid, lang and v in its query but no email, even though an address
    // was passed.
    const QUrl create = accountWebPageUrl(base, "/konto-neu", "ABC", "en", "2.6.50", "me@x.org");
    EXPECT_EQ(create.path(), QStringLiteral("/konto-neu"));
    EXPECT_EQ(query(create).queryItemValue("hwid"), QStringLiteral("ABC"));
    EXPECT_EQ(query(create).queryItemValue("lang"), QStringLiteral("en"));
    EXPECT_EQ(query(create).queryItemValue("v"), QStringLiteral("2.6.50"));
    EXPECT_FALSE(query(create).hasQueryItem("email"));

    // The reset page also leaves out email when the address is empty.
    EXPECT_FALSE(query(accountWebPageUrl(base, "/konto-reset", "ABC", "de", "2.6.50", QString())).hasQueryItem("email"));
    const QUrl reset = accountWebPageUrl(base, "/konto-reset", "ABC", "de", "2.6.50", "a+b@x.org");
    // A "+" arrives as a "+", not as a blank.
    EXPECT_TRUE(reset.toString(QUrl::FullyEncoded).contains("email=a%2Bb%40x.org")) << reset.toString().toStdString();
}

}  // namespace
