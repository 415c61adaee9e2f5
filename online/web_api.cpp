/*
 * Picks the base address that online requests go to, and hands out one process-wide network access
 * manager. webApiBase reads a stored setting on every call and falls back to the built-in base
 * unless the setting names the built-in host over https or a loopback host. apiBaseFromEnvironment
 * applies a similar rule to an environment variable through loopbackBaseOverride, which parses the
 * text by hand without Qt. sharedNetworkAccessManager makes its manager on first use and makes a
 * new one if the application object has deleted the old one.
 */
#include "online/web_api.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <QUrl>
#include <cstdlib>

#include "app/deployment.h"
#include "app/plain_text.h"
#include "app/program_log.h"
#include "platform/wstring.h"

QString builtInApiBase() { return QString::fromLatin1(Sonvari::Deployment::kWebServiceBase); }

QString webApiBase() {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // A missing setting yields the built-in base, which then passes through the same checks below.
    // Trimming keeps surrounding blanks out of the URL parse.
    const QString text = settings.value(QStringLiteral("accountApiBase"), builtInApiBase()).toString().trimmed();
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    const QString host = url.host(QUrl::FullyDecoded);
    // Unparseable text, a missing host, or any scheme other than http or https falls back at once,
    // without a log line.
    if (!url.isValid() || host.isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return builtInApiBase();
    // The account's password and token, the device id and the feedback go to
    // the maker's own host or to this machine (tests, a local service), never
    // to a host a changed setting names.
    const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1");
    // Plain http is accepted only for the two loopback hosts; the built-in host counts only over
    // https.
    const bool ownHost = scheme == QLatin1String("https") && host == QLatin1String(Sonvari::Deployment::kWebSiteHost);
    if (!loopback && !ownHost) {
        // Once per value, not on every request.
        static QString lastRejected;
        // The static keeps only the last host logged. A repeated call with the same rejected host
        // stays quiet, but alternating between two rejected hosts logs every change.
        if (host != lastRejected) {
            lastRejected = host;
            appendLog(QStringLiteral("WEB_API: accountApiBase names another host (%1), ignored").arg(oneLogLine(host, 80)));
        }
        return builtInApiBase();
    }
    return text.endsWith(QLatin1Char('/')) ? text.chopped(1) : text;
}

std::optional<std::string> loopbackBaseOverride(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::string s = text;
    while (!s.empty() && (s.back() == '/' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    s.erase(0, lead);

    std::string scheme;
    if (s.size() > 6 && s.compare(0, 7, "http://") == 0)
        scheme = "http://";
    else if (s.size() > 7 && s.compare(0, 8, "https://") == 0)
        scheme = "https://";
    else
        return std::nullopt;
    const std::string authority = s.substr(scheme.size());

    std::string host, port;
    // A bracketed IPv6 literal keeps its brackets so it can match "[::1]"; whatever follows the
    // ']' must be the port part.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else {
        // Without brackets, the first colon splits host from port. With no colon, substr(0, npos)
        // takes the whole authority as the host.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon);
    }
    if (!port.empty()) {
        // The port part must be ':' followed by 1 to 5 digits, so ":" alone, ":123456" and
        // "[::1]x" are all refused.
        if (port[0] != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
        for (std::size_t i = 1; i < port.size(); ++i)
            if (port[i] < '0' || port[i] > '9') return std::nullopt;
    }
    // Only the host is lower-cased, so "LOCALHOST" matches, while the scheme must already be lower
    // case.
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
    return scheme + host + port;
}

std::string validateApiBaseOverride(const char* text) {
    return loopbackBaseOverride(text).value_or(std::string(Sonvari::Deployment::kWebServiceBase));
}

std::string apiBaseFromEnvironment() {
    const char* value = std::getenv("SONVARI_API_BASE");
    const std::string copy = value ? value : "";
    // An unset or empty variable gives the built-in base without any parsing.
    if (copy.empty()) return Sonvari::Deployment::kWebServiceBase;
    return validateApiBaseOverride(copy.c_str());
}

QNetworkAccessManager* sharedNetworkAccessManager() {
    // Guarded: it goes with the application object, and a caller after that
    // gets a new one rather than a dangling pointer.
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        // The redirect policy is set only when a manager is made, and each manager handed out is
        // one made here.
        manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    }
    return manager.data();
}

