#pragma once
// A feedback message or problem report as the web service takes it: the form,
// the package that a worker thread packs (device id, install channel, the
// tails of the program log with program names replaced by aliases and of the
// local metrics file, each compressed and Base64-encoded) and the JSON body
// that is kept within the service's size limit by dropping attachments.
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

class QRegularExpression;

namespace Sonvari::Feedback {

inline constexpr qint64 kLogTailBytes = 262144;
inline constexpr qint64 kTelemetryTailBytes = 524288;
inline constexpr qint64 kMaxBodyBytes = 2097152;
inline constexpr int kMaxMessageChars = 4000;

// The page's values at the moment of sending, so that the user can type on.
struct FeedbackForm {
    QString kind;     // "feedback" or "problem"
    QString message;  // trimmed
    QString name;     // trimmed, may be empty
    QString email;    // trimmed, may be empty
    int rating = 0;   // 0 none, else stars 1-5
};

struct FeedbackAttachment {
    QString name;       // the bare file name
    qint64 bytes = 0;   // after anonymisation, before compression
    QByteArray data;    // Base64 of qCompress; empty when unread or empty
};

// What the packing thread fills; the GUI thread reads it only after the
// thread has finished.
struct FeedbackPack {
    QString hwid;
    QString installChannel;  // "store" or "website"
    FeedbackAttachment log;
    FeedbackAttachment telemetry;
};

// The worker's job: device id, install channel and both attachments.
void packFeedback(const QString& logPath, const QString& telemetryPath, FeedbackPack& pack);

// The device id and the install channel alone (no file is read): what the
// GUI thread fills in when no packing thread could start.
void packFeedbackIdentity(FeedbackPack& pack);

// "store" when the machine-wide "InstallChannel" is "store" in any ASCII case,
// else "website".
QString installChannel();

// The file whole when it is not larger than maxBytes, else its last maxBytes
// from the first complete line on; anonymised when asked.
FeedbackAttachment readAttachment(const QString& path, const QString& name, qint64 maxBytes, bool anonymise);

// Program names ("*.exe") in UTF-8 log text replaced by "app1", "app2"... in
// the order they are met (first the names after "[" or "| " and before
// " v=", then any other word ending in ".exe"); one alias per name ignoring
// case.
QByteArray anonymiseLog(const QByteArray& utf8);
// One pass: every first capture group of `pattern` replaced by its alias from
// `aliases` (a new name gets "app<count of names including it>").
QString replaceExeNames(const QString& text, const QRegularExpression& pattern, QHash<QString, QString>& aliases);

// The request body with 0, 1 (the log) or 2 (log and metrics) attachments.
QByteArray feedbackJson(const FeedbackForm& form, const FeedbackPack& pack, int attachments);
// Adds {name, bytes, encoding, data} under `key` when the attachment has data.
void addAttachmentJson(QJsonObject& attachments, const QString& key, const FeedbackAttachment& attachment);

struct FittedBody {
    QByteArray body;
    int kept = 2;  // attachments that stayed: 2, 1 or 0
};
// The body with both attachments, or with fewer while it is larger than
// `limit` (first the metrics file goes, then the log); the body without
// attachments is taken whatever its size.
FittedBody fitFeedbackBody(const FeedbackForm& form, const FeedbackPack& pack, qint64 limit = kMaxBodyBytes);

// An address the reply can go to: "^[^\s@]+@[^\s@]+\.[^\s@]{2,}$" (no
// blanks, one "@", a dot after it followed by at least two characters).
bool isPlausibleEmail(const QString& email);

}  // namespace Sonvari::Feedback
