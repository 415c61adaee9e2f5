/*
 * Builds the shared JSON POST request and starts it under `owner`. The request carries a compact
 * body, fixed headers and same-origin redirects, with bounds on idle time, total time and reply
 * size.
 */
#include "online/json_post.h"

#include <QJsonDocument>
#include <QUrl>

#include "online/web_request.h"

namespace Sonvari {

WebReply* postJson(QObject* owner, const QString& url, const QJsonObject& body, const QByteArray& userAgent,
                   int transferTimeoutMs) {
    WebRequest request;
    request.method = "POST";
    request.url = QUrl(url);
    request.header("Content-Type", "application/json").header("User-Agent", userAgent);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.redirects = RedirectRule::SameOrigin;
    request.idleMs = transferTimeoutMs;
    // The deadline is never shorter than the idle timeout: a 150000 ms idle timeout also gives a
    // 150000 ms deadline.
    request.deadlineMs = std::max(kJsonPostDeadlineMs, transferTimeoutMs);
    request.maxBytes = kJsonPostMaxReplyBytes;
    return sendWebRequest(request, owner);
}

}  // namespace Sonvari
