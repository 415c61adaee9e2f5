/*
 * Sends the feedback body as a bounded POST and turns the service's JSON answer into a
 * FeedbackReply, then into the page's text. postFeedbackBody only builds and starts the request.
 * The caller passes the finished reply's status, error code and body to readFeedbackReply.
 * feedbackReplyText maps that result to thanks or to a failure message chosen by status.
 */
#include "online/feedback_upload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cmath>

#include "app/i18n_tables.h"
#include "app/plain_text.h"
#include "online/web_api.h"
#include "online/web_request.h"

namespace Sonvari::Feedback {

Sonvari::WebReply* postFeedbackBody(const QString& base, const QByteArray& body, const QString& token, int timeoutMs) {
    Sonvari::WebRequest request;
    request.method = "POST";
    request.url = QUrl(base + QStringLiteral("/api/feedback"));
    request.header("Content-Type", "application/json").header("User-Agent", "Sonvari-Feedback/1.0");
    // An empty token sends no Authorization header at all.
    if (!token.isEmpty()) request.header("Authorization", "Bearer " + token.toUtf8());
    request.body = body;
    // The report (and a token) stays on its origin.
    request.redirects = Sonvari::RedirectRule::SameOrigin;
    request.maxRedirects = 10;
    // The idle timeout comes from the caller, while the overall deadline is fixed.
    request.idleMs = timeoutMs;
    request.deadlineMs = kUploadDeadlineMs;
    request.maxBytes = kMaxReplyBytes;
    return Sonvari::sendWebRequest(request);
}

FeedbackReply readFeedbackReply(int httpStatus, int networkError, const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    FeedbackReply reply;
    reply.status = httpStatus;
    reply.networkError = networkError;
    const QJsonValue ticket = object.value(QStringLiteral("ticketId"));
    QString ticketText;
    // A number counts only when it is finite and whole: 42 becomes "42", while 12.5 or a missing
    // field leaves the ticket empty and so the reply unsuccessful.
    if (ticket.isString())
        ticketText = ticket.toString();
    else if (ticket.isDouble() && std::isfinite(ticket.toDouble()) && std::floor(ticket.toDouble()) == ticket.toDouble())
        ticketText = QString::number(ticket.toInteger());
    // Shown in a label and logged: one line of at most 40 units.
    reply.ticket = oneLogLine(ticketText, kMaxTicketChars);
    // A missing "error", or one that is not text, reads as empty.
    reply.error = oneLogLine(object.value(QStringLiteral("error")).toString());
    reply.success = httpStatus >= 200 && httpStatus < 300 && object.value(QStringLiteral("ok")).toBool(false) &&
                    !reply.ticket.isEmpty();
    return reply;
}

QString feedbackReplyText(const FeedbackReply& reply) {
    const i18n_feedback::Strings& texts = i18n_feedback::strings();
    if (reply.success) return texts.feedbackThanks.arg(reply.ticket);
    switch (reply.status) {
        // Status 0 means no HTTP answer came, whatever networkError holds.
        case 0:
            return texts.feedbackNoConnection;
        case 404:
            return texts.feedbackNotEnabled;
        case 413:
            return texts.feedbackTooLarge;
        case 429:
            return texts.feedbackTooMany;
        default:
            // Any other status reads as declined with that number, including a 2xx whose body
            // lacked "ok" or a ticket.
            return texts.feedbackDeclined.arg(reply.status);
    }
}

}  // namespace Sonvari::Feedback
