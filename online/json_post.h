#pragma once
// The one way the usage reports and the onboarding survey post their JSON:
// compact body, "application/json", the client's own User-Agent, redirects
// followed only to the same scheme, host and port, and a bounded request: a
// transfer that stops moving ends, the whole request has a deadline, and what
// is read of the answer is capped (a request that hangs or never ends would
// otherwise hold its reply, and whatever waits on it).
#include <QByteArray>
#include <QJsonObject>
#include <QString>

class QObject;

namespace Sonvari {

class WebReply;

// A transfer that makes no progress for this long is aborted.
inline constexpr int kJsonPostTransferTimeoutMs = 30000;
// The whole request, however it trickles.
inline constexpr int kJsonPostDeadlineMs = 120000;
// The answer is a short acknowledgement.
inline constexpr qint64 kJsonPostMaxReplyBytes = 64 * 1024;

// Posts `body` to `url`; the reply is a child of `owner` (the application
// object when null), and the caller schedules it for deletion when it
// finishes.
WebReply* postJson(QObject* owner, const QString& url, const QJsonObject& body, const QByteArray& userAgent,
                   int transferTimeoutMs = kJsonPostTransferTimeoutMs);

}  // namespace Sonvari
