// The account in the built window, against the local server: sign-in and its
// answers, remembered passwords and e-mails, sign-out, the start-up check of
// the stored sign-in, the drawer's account section (header, report row,
// avatar, suggestions) and the account web pages; plus a whole run in a
// child process whose log and registry must hold no secret.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTest>
#include <QUrlQuery>

#include "app/i18n_tables.h"
#include "history/report/hearing_report_page.h"
#include "http_fixture.h"
#include "online/account_token.h"
#include "online/web_api.h"
#include "online/web_request.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "tests/ui/child_log_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/feedback_page.h"
#include "widgets/drawer_widgets.h"
#include "widgets/theme.h"

namespace {

using svtest::HttpResponse;

using svtest::appSettings;

// A lower-case address. Other tests type it in mixed case and still reach the password stored
// under this spelling.
const QString kEmail = QStringLiteral("mia@example.org");

// Each test runs the real window against a local HTTP fixture whose answers are queued per test.
class AccountWindowTest : public svtest::WindowViewTest {
protected:
    void SetUp() override {
        svtest::WindowViewTest::SetUp();
        // The sign-in body sends the application version, so a known one is set here for the check
        // on `appVersion`.
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        server = std::make_unique<svtest::HttpFixture>();
        // The account requests go to the local server through this settings override.
        appSettings().setValue(QStringLiteral("accountApiBase"), server->base());
    }
    // The window goes before the server it talks to, and both go before the base fixture's
    // teardown.
    void TearDown() override {
        window.reset();
        server.reset();
        svtest::WindowViewTest::TearDown();
    }
    UserWindow& w() { return *window; }

    // A new window on what the store and the settings hold now.
    void reopenWindow() {
        window.reset();
        window = std::make_unique<UserWindow>();
        // The periodic tick is stopped so it changes nothing between checks; the timer pointer may
        // be null.
        if (window->tickTimer) window->tickTimer->stop();
    }
    void openForm() {
        w().openDrawer();
        // Page 1 of `accountStack` is the form and page 0 is the header.
        w().drawerSignInButton->click();
        ASSERT_EQ(w().accountStack->currentIndex(), 1);
    }
    // Types the address as a user would (each key runs the fill-in).
    void typeEmail(const QString& email) {
        // Clearing first keeps typed keys from joining an address that is already filled in.
        w().emailEdit->clear();
        QTest::keyClicks(w().emailEdit, email);
    }
    // Presses the form's button and waits for the answer to be handled.
    bool submit() {
        // The Return key in the password field submits the form. If no request went out and
        // nothing is busy, the form refused the input, so the function returns at once. Otherwise
        // it waits up to 15 s for the answer and returns false on timeout.
        const int before = server->requestCount();
        QTest::keyClick(w().passwordEdit, Qt::Key_Return);
        if (server->requestCount() == before && !w().signInBusy) return true;  // nothing sent
        return QTest::qWaitFor([this] { return !w().signInBusy; }, 15000);
    }
    void signInAs(const QString& email, const QString& token) {
        // The ok answer is queued before the submit so that it answers the login request.
        server->enqueue(HttpResponse::ok(QJsonDocument(QJsonObject{{"ok", true}, {"token", token}}).toJson()));
        openForm();
        typeEmail(email);
        w().passwordEdit->setText(QStringLiteral("pw"));
        ASSERT_TRUE(submit());
        ASSERT_EQ(w().accountEmail, email);
    }
    // A hidden label reads as empty, so "no message" compares equal to an empty string.
    QString status() const { return window->signInStatusLabel->isVisible() ? window->signInStatusLabel->text() : QString(); }
    // Errors are told apart by their colour in the style sheet; the waiting text uses a muted
    // colour instead.
    bool statusIsError() const { return window->signInStatusLabel->styleSheet().contains(QLatin1String("#f85149")); }

    std::unique_ptr<svtest::HttpFixture> server;
};

TEST_F(AccountWindowTest, EveryAnswerOfTheSignInHasItsText) {
    const i18n_main::Strings& t = i18n_main::strings();
    const QString target = passwordCredentialTarget(kEmail);
    // A response in Close mode drops the connection with no answer.
    HttpResponse close;
    close.mode = HttpResponse::Mode::Close;
    struct Case {
        const char* what;
        HttpResponse response;
        QString text;
        bool forgotten;  // the remembered password is gone
    };
    // Only the 401 with `invalid_credentials` forgets the remembered password; the 401 with
    // `too_many_attempts` keeps it, so the error code decides. A 500 with an HTML page reads as no
    // server, while a 500 with JSON reads as a failed sign-in.
    const Case cases[] = {
        {"wrong password", HttpResponse::withStatus(401, R"({"ok":false,"error":"invalid_credentials"})"), t.accountSignInFailed, true},
        {"not verified", HttpResponse::withStatus(403, R"({"ok":false,"error":"email_not_verified"})"), t.accountConfirmEmail, false},
        {"too many", HttpResponse::withStatus(401, R"({"ok":false,"error":"too_many_attempts"})"), t.accountTooManyAttempts, false},
        {"server error page", HttpResponse::withStatus(500, "<html>down</html>"), t.accountNoServer, false},
        {"server error json", HttpResponse::withStatus(500, R"({"ok":false,"error":"internal"})"), t.accountSignInFailed, false},
        {"garbage", HttpResponse::ok("<<<not json>>>", "text/html"), t.accountSignInFailed, false},
        {"ok without token", HttpResponse::ok(R"({"ok":true})"), t.accountSignInFailed, false},
        {"connection closed", close, t.accountNoServer, false},
    };
    openForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The password is written again each round because the wrong-password case deletes it.
        ASSERT_TRUE(writeCredential(target, kEmail, QStringLiteral("remembered-pw")));
        // Clearing the field makes the typed address fill it from the store again, which sets
        // `passwordAutoFilled`.
        w().passwordEdit->clear();
        typeEmail(kEmail);
        ASSERT_TRUE(w().passwordAutoFilled);
        ASSERT_EQ(w().passwordEdit->text(), QStringLiteral("remembered-pw"));
        server->enqueue(c.response);
        ASSERT_TRUE(submit());
        EXPECT_EQ(status(), c.text);
        EXPECT_TRUE(statusIsError());
        EXPECT_TRUE(w().drawerSignInButton->isEnabled());
        // A forgotten password is gone from the store and from the field together.
        EXPECT_EQ(readCredential(target).isEmpty(), c.forgotten);
        EXPECT_EQ(w().passwordEdit->text().isEmpty(), c.forgotten);
        EXPECT_TRUE(w().accountEmail.isEmpty());
        EXPECT_EQ(readAccountToken(), QString());
        EXPECT_FALSE(appSettings().contains(QStringLiteral("accountEmail")));
        EXPECT_EQ(w().accountStack->currentIndex(), 1);
    }
    // A typed password that the service refuses is not in the store to forget.
    w().passwordEdit->clear();
    typeEmail(QStringLiteral("new@example.org"));
    QTest::keyClicks(w().passwordEdit, QStringLiteral("typed"));
    // The answer has no error code and the password was typed rather than filled in, so the field
    // keeps it.
    server->enqueue(HttpResponse::withStatus(401, R"({"ok":false})"));
    ASSERT_TRUE(submit());
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("typed"));
}

TEST_F(AccountWindowTest, SignInStoresTheTokenAndShowsTheSignedInHeader) {
    const i18n_main::Strings& t = i18n_main::strings();
    server->enqueue(HttpResponse::ok(R"({"ok":true,"token":"tok-123"})"));
    openForm();
    // The padded address is sent trimmed with its case kept; the trailing space of the password is
    // sent as typed.
    typeEmail(QStringLiteral("  Mia@Example.org "));
    QTest::keyClicks(w().passwordEdit, QStringLiteral("s3cret "));
    ASSERT_TRUE(submit());

    const svtest::HttpRequest& request = server->requests().back();
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body.value("email").toString(), QStringLiteral("Mia@Example.org"));
    EXPECT_EQ(body.value("password").toString(), QStringLiteral("s3cret "));
    // The hardware id is sent as 16 characters.
    EXPECT_EQ(body.value("hwid").toString().size(), 16);
    EXPECT_EQ(body.value("appVersion").toString(), QStringLiteral("2.6.50"));
    EXPECT_TRUE(body.contains("deviceName"));

    EXPECT_EQ(w().accountEmail, QStringLiteral("Mia@Example.org"));
    EXPECT_EQ(appSettings().value(QStringLiteral("accountEmail")).toString(), QStringLiteral("Mia@Example.org"));
    EXPECT_EQ(appSettings().value(QStringLiteral("accountEmails")).toStringList(), QStringList{"Mia@Example.org"});
    EXPECT_EQ(readAccountToken(), QStringLiteral("tok-123"));
    // The password is stored under the lower-case form of the address.
    EXPECT_EQ(readCredential(passwordCredentialTarget(QStringLiteral("mia@example.org"))), QStringLiteral("s3cret "));
    EXPECT_TRUE(w().emailEdit->text().isEmpty());
    EXPECT_TRUE(w().passwordEdit->text().isEmpty());
    EXPECT_FALSE(w().signInStatusLabel->isVisible());
    // Back on the header, which shows the account.
    EXPECT_EQ(w().accountStack->currentIndex(), 0);
    EXPECT_EQ(w().accountEmailLabel->text(), QStringLiteral("Mia@Example.org"));
    // The avatar shows the first letter of the address.
    EXPECT_EQ(w().accountAvatar->letter, QStringLiteral("M"));
    EXPECT_TRUE(w().signedOutActions->isHidden());
    EXPECT_FALSE(w().reportRow->isHidden());
    EXPECT_FALSE(w().signOutRow->isHidden());
    EXPECT_EQ(w().signOutRow->label(), t.accountSignOut);
}

TEST_F(AccountWindowTest, WhileARequestRunsTheFormWaitsAndSendsNothingMore) {
    const i18n_main::Strings& t = i18n_main::strings();
    HttpResponse stall;
    // A Stall response leaves the request unanswered, so the window stays busy.
    stall.mode = HttpResponse::Mode::Stall;
    server->enqueue(stall);
    openForm();
    typeEmail(kEmail);
    w().passwordEdit->setText(QStringLiteral("pw"));
    w().signIn();
    // This makes sure the first request reached the server before the busy state is checked.
    ASSERT_TRUE(server->waitForRequests(1));
    EXPECT_TRUE(w().signInBusy);
    EXPECT_FALSE(w().drawerSignInButton->isEnabled());
    EXPECT_EQ(status(), t.accountWait);
    EXPECT_TRUE(w().signInStatusLabel->styleSheet().contains(QLatin1String("#8b949e")));
    // A second sign-in while busy must send nothing; after 100 ms the count is still 1.
    w().signIn();
    QTest::qWait(100);
    EXPECT_EQ(server->requestCount(), 1);

    // The request gives up after 8 s; its end is the same as an abort.
    QList<Sonvari::WebReply*> replies = QCoreApplication::instance()->findChildren<Sonvari::WebReply*>();
    replies.erase(std::remove_if(replies.begin(), replies.end(), [](Sonvari::WebReply* r) { return r->isFinished(); }),
                  replies.end());
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0]->request().idleMs, 8000);
    EXPECT_EQ(replies[0]->request().redirects, Sonvari::RedirectRule::SameOrigin);
    // Aborting stands in for the 8 s idle timeout and must give the same no-server text with the
    // button enabled again.
    replies[0]->abort();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !w().signInBusy; }, 5000));
    EXPECT_EQ(status(), t.accountNoServer);
    EXPECT_TRUE(w().drawerSignInButton->isEnabled());
}

TEST_F(AccountWindowTest, EmptyFieldsSendNothing) {
    openForm();
    // A blank address (spaces only) and an empty password are each refused before any request.
    for (const auto& [email, password] : {std::pair<QString, QString>{"   ", "pw"}, {kEmail, ""}}) {
        typeEmail(email);
        w().passwordEdit->setText(password);
        ASSERT_TRUE(submit());
        EXPECT_EQ(status(), i18n_main::strings().accountSignInFailed);
        EXPECT_TRUE(statusIsError());
    }
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(AccountWindowTest, RememberPasswordOffForgetsTheOneRememberedBefore) {
    // A password is stored for kEmail before the window builds the form.
    writeCredential(passwordCredentialTarget(kEmail), kEmail, QStringLiteral("old"));
    server->enqueue(HttpResponse::ok(R"({"ok":true,"token":"t"})"));
    openForm();
    // The upper-case address still fills in the password stored under the lower-case key.
    typeEmail(QStringLiteral("MIA@example.org"));
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("old"));
    // With the switch off, a successful sign-in deletes the stored password and saves the switch's
    // state in the settings.
    w().rememberSwitch->setChecked(false);
    ASSERT_TRUE(submit());
    EXPECT_EQ(w().accountEmail, QStringLiteral("MIA@example.org"));
    EXPECT_EQ(readCredential(passwordCredentialTarget(kEmail)), QString());
    EXPECT_FALSE(appSettings().value(QStringLiteral("accountRememberPassword")).toBool());
    // The switch's state comes back with the next window.
    reopenWindow();
    EXPECT_FALSE(w().rememberSwitch->isChecked());
}

TEST_F(AccountWindowTest, SignOutClearsTheAccountButKeepsWhatWasRemembered) {
    signInAs(kEmail, QStringLiteral("tok-77"));
    // This is the answer for the logout request that sign-out sends.
    server->enqueue(HttpResponse::ok("{}"));
    w().openDrawer();
    ASSERT_FALSE(w().signOutRow->isHidden());
    w().signOutRow->click();
    EXPECT_TRUE(w().accountEmail.isEmpty());
    EXPECT_EQ(readAccountToken(), QString());
    EXPECT_FALSE(appSettings().contains(QStringLiteral("accountEmail")));
    EXPECT_EQ(w().accountEmailLabel->text(), i18n_main::strings().accountNotSignedIn);
    EXPECT_TRUE(w().reportRow->isHidden());
    EXPECT_TRUE(w().signOutRow->isHidden());
    EXPECT_FALSE(w().signedOutActions->isHidden());
    EXPECT_TRUE(w().accountAvatar->letter.isEmpty());
    // The logout is the second request, after the login; the wait lets it reach the server.
    ASSERT_TRUE(server->waitForRequests(2));
    const svtest::HttpRequest& logout = server->requests().back();
    EXPECT_EQ(logout.path, QStringLiteral("/api/auth/logout"));
    EXPECT_EQ(logout.header("Authorization"), "Bearer tok-77");
    EXPECT_EQ(appSettings().value(QStringLiteral("accountEmails")).toStringList(), QStringList{kEmail});
    // "pw" is the password that `signInAs` typed; sign-out leaves it stored.
    EXPECT_EQ(readCredential(passwordCredentialTarget(kEmail)), QStringLiteral("pw"));

    // Without a token nothing is sent, and the account is cleared all the same.
    w().accountEmail = QStringLiteral("ghost@example.org");
    w().signOut();
    QTest::qWait(100);
    EXPECT_EQ(server->requestCount(), 2);
    EXPECT_TRUE(w().accountEmail.isEmpty());
}

TEST_F(AccountWindowTest, StartUpKeepsAStoredSignInOnlyWithItsToken) {
    // The stored address has spaces around it; the window trims it on start-up.
    appSettings().setValue(QStringLiteral("accountEmail"), QStringLiteral(" mia@example.org "));
    writeAccountToken(kEmail, QStringLiteral("tok"));
    reopenWindow();
    EXPECT_EQ(w().accountEmail, kEmail);
    EXPECT_EQ(w().accountEmailLabel->text(), kEmail);
    EXPECT_FALSE(w().reportRow->isHidden());

    // Without the token the next start-up drops the stored address from the settings as well.
    deleteAccountToken();
    reopenWindow();
    EXPECT_TRUE(w().accountEmail.isEmpty());
    EXPECT_FALSE(appSettings().contains(QStringLiteral("accountEmail")));
    EXPECT_TRUE(w().reportRow->isHidden());
}

TEST_F(AccountWindowTest, SignedInTheReportRowOpensTheHearingReport) {
    signInAs(kEmail, QStringLiteral("t"));
    // The window is shown and the drawer's slide must finish so the row is visible for a real
    // click.
    w().show();
    w().openDrawer();
    ASSERT_TRUE(QTest::qWaitFor([this] { return w().drawerAnimation->state() == QAbstractAnimation::Stopped; }, 5000));
    ASSERT_TRUE(w().reportRow->isVisible());
    EXPECT_EQ(w().reportRow->label(), i18n_menu::strings().menuReport);
    QTest::mouseClick(w().reportRow, Qt::LeftButton);
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().currentPage, int(UserWindow::PageReport));
    ASSERT_NE(w().reportPage, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([this] { return w().reportPage->isVisible(); }, 5000));
}

TEST_F(AccountWindowTest, TheFormFillsInTheNewestAddressAndItsPassword) {
    // The first entry is the newest address, and the form starts with it and its password.
    appSettings().setValue(QStringLiteral("accountEmails"), QStringList{"new@example.org", "old@example.org"});
    writeCredential(passwordCredentialTarget(QStringLiteral("new@example.org")), "new@example.org", "pw-new");
    writeCredential(passwordCredentialTarget(QStringLiteral("old@example.org")), "old@example.org", "pw-old");
    reopenWindow();
    openForm();
    EXPECT_EQ(w().emailEdit->text(), QStringLiteral("new@example.org"));
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("pw-new"));
    EXPECT_TRUE(w().passwordAutoFilled);

    // Another address with its own password, then one without: the filled-in
    // password follows and goes.
    typeEmail(QStringLiteral("old@example.org"));
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("pw-old"));
    // This address has no stored password, so the filled-in one is cleared and the flag drops.
    typeEmail(QStringLiteral("else@example.org"));
    EXPECT_TRUE(w().passwordEdit->text().isEmpty());
    EXPECT_FALSE(w().passwordAutoFilled);

    // A typed password stays whatever the address.
    QTest::keyClicks(w().passwordEdit, QStringLiteral("typed"));
    // The password was typed, not filled in, so a known address does not replace it.
    typeEmail(QStringLiteral("new@example.org"));
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("typed"));

    // Back to the header and to the form: a field the user filled stays.
    w().showAccountPage(0);
    w().showAccountPage(1);
    EXPECT_EQ(w().emailEdit->text(), QStringLiteral("new@example.org"));
}

TEST_F(AccountWindowTest, SuggestionsOpenOnAClickAndAPickFillsThePassword) {
    appSettings().setValue(QStringLiteral("accountEmails"), QStringList{"anna@example.org", "ben@example.org"});
    // Besides the remembered list, the suggestions take an address from the last part of a
    // registry key under the current user.
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Microsoft\\IdentityCRL\\UserExtendedProperties\\cara@live.com",
                         u"cid", u"1");
    writeCredential(passwordCredentialTarget(QStringLiteral("ben@example.org")), "ben@example.org", "pw-ben");
    reopenWindow();
    w().show();
    // The completer popup only shows in an active window.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    openForm();
    auto* model = qobject_cast<QStringListModel*>(w().emailEdit->completer()->model());
    ASSERT_NE(model, nullptr);
    // Remembered addresses come first, in their stored order, followed by the one from the
    // registry.
    EXPECT_EQ(model->stringList(), (QStringList{"anna@example.org", "ben@example.org", "cara@live.com"}));

    w().emailEdit->clear();
    w().passwordEdit->clear();
    QAbstractItemView* popup = w().emailEdit->completer()->popup();
    // A click in the empty field opens every suggestion.
    QTest::mouseClick(w().emailEdit, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 3000));
    EXPECT_EQ(popup->model()->rowCount(), 3);
    popup->hide();

    // "contains" matching, case-insensitive.
    QTest::keyClicks(w().emailEdit, QStringLiteral("EN@"));
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 3000));
    ASSERT_EQ(popup->model()->rowCount(), 1);
    // Down selects the single row and Return picks it; the pick fills the password like typing
    // would.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    EXPECT_EQ(w().emailEdit->text(), QStringLiteral("ben@example.org"));
    EXPECT_EQ(w().passwordEdit->text(), QStringLiteral("pw-ben"));
    EXPECT_TRUE(w().passwordAutoFilled);
}

TEST_F(AccountWindowTest, ASuccessfulAddressMovesToTheFrontOfTheSuggestions) {
    appSettings().setValue(QStringLiteral("accountEmails"), QStringList{"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"});
    reopenWindow();
    // The same address in another case replaces the old entry and goes first with the new
    // spelling; the rest keep their order and the list stays at five.
    signInAs(QStringLiteral("C@X.ORG"), QStringLiteral("t"));
    const QStringList expected{"C@X.ORG", "a@x.org", "b@x.org", "d@x.org", "e@x.org"};
    EXPECT_EQ(appSettings().value(QStringLiteral("accountEmails")).toStringList(), expected);
    EXPECT_EQ(qobject_cast<QStringListModel*>(w().emailEdit->completer()->model())->stringList(), expected);
}

TEST_F(AccountWindowTest, AccountWebPagesOpenInTheBrowserWithTheirQuery) {
    // Shell opens are recorded rather than run, so the opened URLs can be read back in order.
    sv::host::clearShellRecords();
    w().openDrawer();
    // The three opens are: create account, reset while signed in, and reset with no account.
    w().createAccountButton->click();
    w().accountEmail = kEmail;
    w().onForgotPassword();
    w().accountEmail.clear();
    w().onForgotPassword();
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 3u);
    const QUrl create(QString::fromStdString(records[0].file));
    // The page sits under the same base as the API, here the local server.
    EXPECT_EQ(create.toString(QUrl::RemoveQuery), server->base() + QStringLiteral("/konto-neu"));
    const QUrlQuery query(create);
    EXPECT_EQ(query.queryItemValue("hwid").size(), 16);
    EXPECT_FALSE(query.queryItemValue("lang").isEmpty());
    EXPECT_FALSE(query.queryItemValue("v").isEmpty());
    EXPECT_FALSE(query.hasQueryItem("email"));
    const QUrl reset(QString::fromStdString(records[1].file));
    EXPECT_EQ(reset.path(), QStringLiteral("/konto-reset"));
    // Only the reset opened while an address was set carries it, fully decoded.
    EXPECT_EQ(QUrlQuery(reset).queryItemValue("email", QUrl::FullyDecoded), kEmail);
    EXPECT_FALSE(QUrlQuery(QUrl(QString::fromStdString(records[2].file))).hasQueryItem("email"));
}

TEST_F(AccountWindowTest, TheAvatarShowsAnOutlineOrTheLetter) {
    AccountAvatar avatar;
    avatar.setFixedSize(38, 38);
    QImage out = svtest::paintWidget(avatar);
    // Without a letter the avatar draws a head outline in the muted colour on a dark fill, and
    // nothing in the letter colour.
    EXPECT_TRUE(svtest::near(out.pixelColor(8, 19), QColor(0x0a1e22), 6));
    // The head's outline in the muted colour, the ring in its quiet colour.
    EXPECT_TRUE(svtest::anyNear(out, QRect(14, 10, 11, 3), ThemeColors::muted, 30));
    EXPECT_TRUE(svtest::anyNear(out, QRect(0, 17, 2, 4), QColor(0x1a3a44), 16));
    EXPECT_FALSE(svtest::anyNear(out, QRect(0, 0, 38, 38), QColor(0x79c0ff), 30));

    avatar.letter = QStringLiteral("M");
    out = svtest::paintWidget(avatar);
    // With a letter the ring and the letter take the light blue, and the head outline is gone.
    EXPECT_TRUE(svtest::anyNear(out, QRect(0, 17, 2, 4), QColor(0x79c0ff), 20));
    EXPECT_TRUE(svtest::anyNear(out, QRect(12, 11, 14, 16), QColor(0x79c0ff), 20));
    EXPECT_FALSE(svtest::anyNear(out, QRect(14, 26, 11, 4), ThemeColors::muted, 20));
}

// ---- one whole run in a child: the secrets stay in the credential store ----

const char kPassword[] = "Pw-Secret-4711";
// Both secrets are searched for, byte for byte, in every file the child run leaves.
const char kToken[] = "Tok-Secret-0815";

// This runs in a child process. It returns 0 when every step succeeds; each other value names the
// step that failed, from 2 to 7.
SV_CHILD(account_secrets) {
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    // These names decide where the settings land, which is the registry key the parent checks at
    // the end.
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    svtest::declineCableOffer();
    svtest::answerFirstStartQuestions();
    svtest::HttpFixture server;
    QByteArray feedbackAuthorization;
    // Login answers with the token. Feedback records its Authorization header and answers with a
    // ticket id holding an escaped line break, so the log can be checked for a split line. Any
    // other path gets an empty object.
    server.setHandler([&](const svtest::HttpRequest& r) {
        if (r.path == QLatin1String("/api/auth/login"))
            return HttpResponse::ok(QByteArray(R"({"ok":true,"token":")") + kToken + "\"}");
        if (r.path == QLatin1String("/api/feedback")) {
            feedbackAuthorization = r.header("Authorization");
            return HttpResponse::ok("{\"ok\":true,\"ticketId\":\"FB-1\\nforged line\"}");
        }
        return HttpResponse::ok("{}");
    });
    // An override that names another host is refused with a line.
    appSettings().setValue(QStringLiteral("accountApiBase"), QStringLiteral("https://collector.example.net/"));
    // An override that names another host must fall back to the built-in base.
    if (webApiBase() != builtInApiBase()) return 2;
    appSettings().setValue(QStringLiteral("accountApiBase"), server.base());

    UserWindow window;
    window.openDrawer();
    window.showAccountPage(1);
    window.emailEdit->setText(kEmail);
    window.passwordEdit->setText(QString::fromLatin1(kPassword));
    // Remembering is on, so the password must end up in the credential store and nowhere else.
    window.rememberSwitch->setChecked(true);
    window.signIn();
    if (!svtest::waitForQt([&] { return !window.signInBusy; })) return 3;
    if (window.accountEmail != kEmail) return 4;

    window.openMenuPage(UserWindow::PageFeedback);
    window.feedbackPanel->textEdit->setPlainText(QStringLiteral("Works well."));
    window.sendFeedback();
    if (!svtest::waitForQt([&] { return !window.feedbackSending; })) return 5;
    // Feedback sent while signed in must carry the token as a bearer header.
    if (feedbackAuthorization != QByteArray("Bearer ") + kToken) return 6;

    window.signOut();
    window.onCreateAccount();
    // The three requests are login, feedback and logout; opening the create-account page only logs
    // a line.
    return server.waitForRequests(3) ? 0 : 7;
}

// The base gives the child's log and the root folder of the simulated PC.
class AccountSecrets : public svtest::ChildLogTest {};

TEST_F(AccountSecrets, PasswordAndTokenAreOnlyInTheCredentialStore) {
    // The child's exit code tells which step failed.
    ASSERT_EQ(svtest::runChild("account_secrets"), 0);
    const QString log = childLog();
    EXPECT_TRUE(log.contains(QStringLiteral("| Account: signed in\r\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("| Account: signed out\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("| Account: /konto-neu opened\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("| WEB_API: accountApiBase names another host (collector.example.net), ignored\r\n")));
    // The server's ticket is one line in the log.
    EXPECT_TRUE(log.contains(QStringLiteral("| FEEDBACK: sent, ticket FB-1 forged line\r\n")));
    // The line break from the server must not split the log line.
    EXPECT_FALSE(log.contains(QStringLiteral("\nforged")));

    // The store keeps the password (remembered) and, after sign-out, no token.
    EXPECT_EQ(readCredential(passwordCredentialTarget(kEmail)), QString::fromLatin1(kPassword));
    EXPECT_EQ(readAccountToken(), QString());
    // Nothing else in the simulated PC (log, registry hives, settings) holds
    // either secret, in UTF-8 or in UTF-16.
    const QString rootDir = QString::fromStdString(root().string());
    // The count guards against a scan that read nothing, which would pass trivially.
    int files = 0;
    for (QDirIterator it(rootDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        // The credential folder is the one place the password may sit, so it is skipped.
        if (path.startsWith(rootDir + QStringLiteral("/credentials/"))) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        ++files;
        for (const char* secret : {kPassword, kToken}) {
            const QString text = QString::fromLatin1(secret);
            EXPECT_FALSE(bytes.contains(text.toUtf8())) << path.toStdString();
            // The UTF-16 form is the string's 16-bit units read as bytes, two per character.
            EXPECT_FALSE(bytes.contains(QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2)))
                << path.toStdString();
        }
    }
    EXPECT_GT(files, 2);
    // The address is gone after sign-out while the key still exists, so the settings really were
    // written to the registry.
    EXPECT_FALSE(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"accountEmail").has_value());
    EXPECT_TRUE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari"));
}

}  // namespace
