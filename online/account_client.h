#pragma once
// The account service's requests (sign-in and sign-out), the reading of the
// sign-in reply, the account web pages and the e-mails the sign-in form
// suggests. The window drives them (its drawer holds the form); everything
// here runs on the GUI thread.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Sonvari {
class WebReply;
}

namespace Sonvari::Account {

inline constexpr int kSignInTimeoutMs = 8000;
inline constexpr int kSignOutTimeoutMs = 5000;
// The whole of a sign-in or sign-out, however slowly its answer trickles in.
inline constexpr int kAccountRequestDeadlineMs = 30000;
// What is read of an answer: a few fields.
inline constexpr qint64 kMaxAccountReplyBytes = 64 * 1024;
// How many e-mails that signed in successfully are kept for the form.
inline constexpr int kRememberedEmails = 5;

struct SignInFields {
    QString email;     // trimmed
    QString password;  // as typed
    QString hwid;
    QString appVersion;
    QString deviceName;
};

// The compact JSON body: email, password, hwid, appVersion, deviceName.
QByteArray signInBody(const SignInFields& fields);

// POST base + "/api/auth/login" (a bounded request, web_request.h);
// the caller handles the reply's finished signal and deletes it.
Sonvari::WebReply* postSignIn(const QString& base, const QByteArray& body, int timeoutMs = kSignInTimeoutMs);
// POST base + "/api/auth/logout" with the bearer token and an empty body.
Sonvari::WebReply* postSignOut(const QString& base, const QString& token, int timeoutMs = kSignOutTimeoutMs);

enum class SignInResult {
    SignedIn,          // ok true with a token
    NoServer,          // no answer (no connection, time-out, an error without a JSON body)
    NotVerified,       // "email_not_verified"
    TooManyAttempts,   // "too_many_attempts"
    WrongCredentials,  // the service refused the e-mail and password
    Failed,            // any other reply: the credentials were not judged
};

struct SignInReply {
    SignInResult result = SignInResult::Failed;
    QString token;  // with SignedIn only
};

// Reads a finished sign-in reply from its HTTP status (0 when none), whether
// it ended with a network error, and its body. The JSON body decides over the
// status; a body that is no JSON object reads as an empty object. Only a
// well-formed refusal ("ok" false, no server error status) counts as
// WrongCredentials, so that a remembered password is forgotten only when the
// service itself turned it down.
SignInReply readSignInReply(int httpStatus, bool networkError, const QByteArray& body);

// The list of remembered e-mails after a successful sign-in with `email`
// (trimmed): every entry equal to it ignoring case removed, it put first,
// cut to kRememberedEmails. An empty e-mail leaves the list as it is.
QStringList rememberedEmailsAfter(const QStringList& stored, const QString& email);

// The e-mails the form suggests: the setting `accountEmails` as stored, then
// the Windows account identities (the sub-key names of
// HKCU\Software\Microsoft\IdentityCRL\UserExtendedProperties) and the Office
// identities ("EmailAddress" of each sub-key of
// HKCU\Software\Microsoft\Office\16.0\Common\Identity\Identities), each
// trimmed and taken only when it holds "@", no blank and is new ignoring case.
QStringList accountEmailSuggestions();

// base + path with the query items hwid, lang and v, and `email` when the
// path contains "reset" and the e-mail is not empty.
QUrl accountWebPageUrl(const QString& base, const QString& path, const QString& hwid, const QString& lang,
                       const QString& version, const QString& accountEmail);

}  // namespace Sonvari::Account
