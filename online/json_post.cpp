#include "online/json_post.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace Sonvari {

QNetworkReply* postJson(QNetworkAccessManager& network, const QString& url, const QJsonObject& body,
                        const QByteArray& userAgent, int transferTimeoutMs) {
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    return network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

}  // namespace Sonvari
