#pragma once
// The one way the usage reports and the onboarding survey post their JSON:
// compact body, "application/json", the client's own User-Agent, redirects
// followed only to the same scheme, host and port, and a bounded transfer
// (a request that hangs would otherwise hold its reply, and whatever waits on
// it, for as long as the server keeps the connection open).
#include <QByteArray>
#include <QJsonObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Sonvari {

// A transfer that makes no progress for this long is aborted.
inline constexpr int kJsonPostTransferTimeoutMs = 30000;

// Posts `body` to `url` through `network`; the caller owns the reply (and
// schedules it for deletion when it finishes).
QNetworkReply* postJson(QNetworkAccessManager& network, const QString& url, const QJsonObject& body,
                        const QByteArray& userAgent, int transferTimeoutMs = kJsonPostTransferTimeoutMs);

}  // namespace Sonvari
