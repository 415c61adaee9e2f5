#pragma once
// One file download with every bound a hostile or broken server could
// stretch: an overall deadline for the whole request (redirects included), a
// timer for a transfer that stops moving, a body taken only when its length
// is announced and within the cap (checked before any of it is read: a
// chunked or open-ended answer is refused), redirects only as the caller
// allows, and only a final "200" counts. The request runs as a WebReply
// (web_request.h), so that nothing of the body is held beyond a small window.
// The body streams into a QSaveFile that is committed only when all of it
// arrived: a failed, cut or refused download leaves no file behind (an older
// file of that name stays as it was).
//
// GUI thread: the object lives on the thread that made it and reports there.
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>

#include "online/web_request.h"

namespace Sonvari {

class ScheduleClock;

struct BoundedDownloadLimits {
    qint64 maxBytes = 0;             // of the body, announced or received; 0: no body may arrive
    qint64 overallTimeoutMs = 0;     // the whole request; 0 or less: none
    qint64 inactivityTimeoutMs = 0;  // no data for this long; 0 or less: none
    RedirectRule redirects = RedirectRule::SameOrigin;
    int maxRedirects = 5;
};

struct BoundedDownloadResult {
    enum class Outcome {
        Ok,
        AddressRefused,   // not https (nor http on a loopback address), or not valid
        RedirectRefused,  // a redirect the rule does not allow, or too many
        HttpStatus,       // a final status other than 200
        TooLarge,         // announced or received beyond maxBytes
        LengthMissing,    // no length announced (chunked or open-ended): refused unread
        TimedOut,         // the overall deadline passed
        Stalled,          // no data within the inactivity time
        Incomplete,       // fewer bytes than announced
        NetworkError,     // the connection failed
        FileError,        // the file could not be written or committed
        Cancelled,        // cancel() was called
    };
    Outcome outcome = Outcome::NetworkError;
    int httpStatus = 0;
    qint64 bytes = 0;     // body bytes written
    QUrl finalUrl;        // after the redirects followed
    QString path;         // the saved file; empty unless Ok
    QString errorText;    // what the connection said, for logs

    bool ok() const { return outcome == Outcome::Ok; }
    // A short word for log lines ("ok", "too_large", "timeout", ...).
    QString word() const;
};

class BoundedDownload : public QObject {
    Q_OBJECT
public:
    // `clock` runs both timers (null: the system's).
    explicit BoundedDownload(const BoundedDownloadLimits& limits, QObject* parent = nullptr,
                             ScheduleClock* clock = nullptr);
    ~BoundedDownload() override;

    // Sends `request` (its address and headers; the bounds are this
    // download's) and saves the body to `targetPath`. Once only; the result
    // always comes through `finished`, later on this thread, also when the
    // request could not even be sent.
    void start(const WebRequest& request, const QString& targetPath);
    // Ends the download now (outcome Cancelled, unless it had finished).
    void cancel();

    bool isRunning() const { return started_ && !done_; }
    const BoundedDownloadResult& result() const { return result_; }

signals:
    void finished(const Sonvari::BoundedDownloadResult& result);
    // The final answer's body so far and its announced length (-1 when none
    // was announced), for a progress display; only within the cap.
    void progress(qint64 received, qint64 total);

private:
    void onFinished();
    void finish(BoundedDownloadResult::Outcome outcome);

    BoundedDownloadLimits limits_;
    ScheduleClock* clock_;
    QPointer<WebReply> reply_;
    std::unique_ptr<QSaveFile> file_;
    QString targetPath_;
    bool started_ = false;
    bool done_ = false;
    BoundedDownloadResult result_;
};

}  // namespace Sonvari

Q_DECLARE_METATYPE(Sonvari::BoundedDownloadResult)
