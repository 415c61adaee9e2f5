/*
 * Builds the account service's POST requests, turns a sign-in reply into one of a few results,
 * keeps the list of remembered e-mails and gathers e-mail suggestions from settings and the
 * Windows registry. Both posts start from accountRequest, so sign-in and sign-out share one
 * redirect rule, deadline and reply cap, and the caller owns the returned reply. readSignInReply
 * only reads the finished reply's status and body, and rememberedEmailsAfter gives the list to
 * store after a success.
 */
#include "online/account_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <string>

#include "online/web_api.h"
#include "online/web_request.h"
#include "platform/registry.h"

namespace Sonvari::Account {

namespace {

constexpr char kUserAgent[] = "Sonvari-Account/1.0";

// Requests that carry the password or the token stay on their origin; their
// answers are a few fields.
WebRequest accountRequest(const QString& base, const char* path, int timeoutMs) {
    // Each account request is a POST held to same-origin redirects, at most 10, with the caller's
    // idle timeout, the 30000 ms overall deadline and a 64 KiB cap on the reply.
    WebRequest request;
    request.method = "POST";
    request.url = QUrl(base + QLatin1String(path));
    request.header("User-Agent", kUserAgent);
    request.redirects = RedirectRule::SameOrigin;
    request.maxRedirects = 10;
    request.idleMs = timeoutMs;
    request.deadlineMs = kAccountRequestDeadlineMs;
    request.maxBytes = kMaxAccountReplyBytes;
    return request;
}

// The length comes from the caller, so the text needs no terminator.
QString fromWide(const char16_t* text, std::size_t n) {
    return QString::fromUtf16(text, static_cast<qsizetype>(n));
}

// The sub-key names of an HKCU key, in the registry's order; none when the key
// cannot be opened or enumerated.
QStringList subKeyNames(const char16_t* path) {
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char16_t name[REG_MAX_KEY_NAME + 1];
        // Going in, the buffer's size with room for the terminator; coming out, the name's length
        // without it, which fromWide takes as the length. The loop stops at the first index that
        // fails, which includes the end of the list.
        DWORD chars = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names << fromWide(name, chars);
    }
    RegCloseKey(key);
    return names;
}

void addIdentity(QStringList& list, const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty() || !text.contains(QLatin1Char('@'))) return;
    for (const QChar c : text)
        if (c.isSpace()) return;
    if (list.contains(text, Qt::CaseInsensitive)) return;
    list << text;
}

}  // namespace

QByteArray signInBody(const SignInFields& fields) {
    QJsonObject body;
    body.insert(QStringLiteral("email"), fields.email);
    body.insert(QStringLiteral("password"), fields.password);
    body.insert(QStringLiteral("hwid"), fields.hwid);
    body.insert(QStringLiteral("appVersion"), fields.appVersion);
    body.insert(QStringLiteral("deviceName"), fields.deviceName);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

WebReply* postSignIn(const QString& base, const QByteArray& body, int timeoutMs) {
    WebRequest request = accountRequest(base, "/api/auth/login", timeoutMs);
    request.header("Content-Type", "application/json");
    request.body = body;
    return sendWebRequest(request);
}

WebReply* postSignOut(const QString& base, const QString& token, int timeoutMs) {
    WebRequest request = accountRequest(base, "/api/auth/logout", timeoutMs);
    request.header("Authorization", "Bearer " + token.toUtf8());
    return sendWebRequest(request);
}

SignInReply readSignInReply(int httpStatus, bool networkError, const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    SignInReply reply;
    // Only with no readable JSON object does a network error count as no server; a JSON body that
    // came with an error is read below like any other.
    if (networkError && object.isEmpty()) {
        reply.result = SignInResult::NoServer;
        return reply;
    }
    const QJsonValue ok = object.value(QStringLiteral("ok"));
    // "ok" true without a non-empty string token stays Failed, e.g. {"ok":true} alone.
    if (ok.toBool(false)) {
        const QJsonValue token = object.value(QStringLiteral("token"));
        if (token.isString() && !token.toString().isEmpty()) {
            reply.result = SignInResult::SignedIn;
            reply.token = token.toString();
        }
        return reply;
    }
    const QString error = object.value(QStringLiteral("error")).toString();
    // The error text is checked before the refusal, so {"ok":false,"error":"too_many_attempts"} is
    // TooManyAttempts whatever the status; {"ok":false} with 401 is WrongCredentials, while with
    // 503, or with "ok" missing, it stays Failed.
    if (error == QLatin1String("email_not_verified"))
        reply.result = SignInResult::NotVerified;
    else if (error == QLatin1String("too_many_attempts"))
        reply.result = SignInResult::TooManyAttempts;
    else if (ok.isBool() && httpStatus < 500)
        reply.result = SignInResult::WrongCredentials;
    return reply;
}

QStringList rememberedEmailsAfter(const QStringList& stored, const QString& email) {
    const QString e = email.trimmed();
    if (e.isEmpty()) return stored;
    QStringList list;
    list << e;
    for (const QString& entry : stored)
        if (entry.compare(e, Qt::CaseInsensitive) != 0) list << entry;
    return list.mid(0, kRememberedEmails);
}

QStringList accountEmailSuggestions() {
    QStringList list =
        QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).value(QStringLiteral("accountEmails")).toStringList();
    // Stored entries come first and are taken as they are; registry addresses only append,
    // skipping any already present ignoring case.
    for (const QString& name : subKeyNames(u"Software\\Microsoft\\IdentityCRL\\UserExtendedProperties"))
        addIdentity(list, name);
    const std::u16string office = u"Software\\Microsoft\\Office\\16.0\\Common\\Identity\\Identities";
    // The second identity key holds one sub-key per identity; its "EmailAddress" value is read,
    // and a sub-key without one is skipped.
    for (const QString& name : subKeyNames(office.c_str())) {
        const std::u16string sub = office + u"\\" + name.toStdU16String();
        if (const auto address = sv::reg::readString(HKEY_CURRENT_USER, sub, u"EmailAddress"))
            addIdentity(list, fromWide(address->data(), address->size()));
    }
    return list;
}

QUrl accountWebPageUrl(const QString& base, const QString& path, const QString& hwid, const QString& lang,
                       const QString& version, const QString& accountEmail) {
    // Each value fully percent-encoded: a "+" in an address must not reach
    // the page as a blank.
    QByteArray query;
    auto add = [&query](const char* key, const QString& value) {
        if (!query.isEmpty()) query += '&';
        query += key;
        query += '=';
        query += QUrl::toPercentEncoding(value);
    };
    add("hwid", hwid);
    add("lang", lang);
    add("v", version);
    if (path.contains(QLatin1String("reset")) && !accountEmail.isEmpty()) add("email", accountEmail);
    QUrl url(base + path);
    // StrictMode takes the query as already encoded, so the escapes above are not encoded a second
    // time.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

}  // namespace Sonvari::Account
