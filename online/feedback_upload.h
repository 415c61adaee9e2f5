#pragma once
// Posting a feedback body to the web service and reading its answer: a ticket
// number, or the reason it was not taken.
#include <QByteArray>
#include <QString>

namespace Sonvari {
class WebReply;
}

namespace Sonvari::Feedback {

inline constexpr int kUploadTimeoutMs = 8000;
// The whole upload (up to 2 MiB on a slow line) and its answer.
inline constexpr int kUploadDeadlineMs = 180000;
// What is read of the answer: a ticket and a few fields.
inline constexpr qint64 kMaxReplyBytes = 64 * 1024;
inline constexpr int kMaxTicketChars = 40;

// POST base + "/api/feedback" (a bounded request, web_request.h), with
// the bearer token when one is given; the caller handles the reply.
Sonvari::WebReply* postFeedbackBody(const QString& base, const QByteArray& body, const QString& token,
                                int timeoutMs = kUploadTimeoutMs);

struct FeedbackReply {
    bool success = false;
    int status = 0;     // the HTTP status, 0 without an answer
    QString ticket;     // "ticketId" (text or whole number), cut to 40, one line
    QString error;      // the body's "error", one line for the log
    int networkError = 0;
};

// Success: status 200-299, "ok" true and a ticket. A body that is no JSON
// object reads as an empty object.
FeedbackReply readFeedbackReply(int httpStatus, int networkError, const QByteArray& body);

// The page's text for an answer: the thanks with the ticket, or the failure
// text that fits the status (no connection, not enabled, too large, too many,
// declined with the status).
QString feedbackReplyText(const FeedbackReply& reply);

}  // namespace Sonvari::Feedback
