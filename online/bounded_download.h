#pragma once
// One download with every bound a hostile or broken server could stretch: an
// overall deadline for the whole request (redirects included), a timer for a
// transfer that stops moving, a size cap checked against the announced length
// and on every read and progress report, Qt's own read buffer kept small (so
// one huge chunk cannot pile up inside Qt), redirects only as the caller
// allows, and only a final "200" counts. The body streams into a QSaveFile
// that is committed only when all of it arrived: a failed, cut or refused
// download leaves no file behind (an older file of that name stays as it was).
//
// GUI thread: the object lives on the thread that made it and reports there.
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace Sonvari {

class ScheduleClock;
class ScheduleTimer;

// Which redirects a download follows. Plain http is never reached from https.
enum class RedirectRule {
    None,          // none: a redirect ends the download
    SameOrigin,    // only to the same scheme, host and port
    AnyHttpsHost,  // to any https address (http only from a loopback address to a loopback address)
};

struct BoundedDownloadLimits {
    qint64 maxBytes = 0;             // of the body, announced or received; 0: no body may arrive
    qint64 overallTimeoutMs = 0;     // the whole request; 0 or less: none
    qint64 inactivityTimeoutMs = 0;  // no data for this long; 0 or less: none
    RedirectRule redirects = RedirectRule::SameOrigin;
    int maxRedirects = 5;
    qint64 readBufferBytes = 256 * 1024;  // what Qt may hold before it is read
};

struct BoundedDownloadResult {
    enum class Outcome {
        Ok,
        AddressRefused,   // not https (nor http on a loopback address), or not valid
        RedirectRefused,  // a redirect the rule does not allow, or too many
        HttpStatus,       // a final status other than 200
        TooLarge,         // announced or received beyond maxBytes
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
    QString errorText;    // Qt's text for a network error, for logs

    bool ok() const { return outcome == Outcome::Ok; }
    // A short word for log lines ("ok", "too_large", "timeout", ...).
    QString word() const;
};

// "localhost" or a loopback address.
bool isLoopbackHost(const QString& host);
// Whether `url` may be fetched at all: https, or http on a loopback host, with
// a host and no user information.
bool downloadAddressAllowed(const QUrl& url);
// Whether a redirect from `from` to `to` (absolute) is allowed under `rule`.
bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule);

class BoundedDownload : public QObject {
    Q_OBJECT
public:
    // `manager` must outlive the download; `clock` runs both timers (null:
    // the system's).
    BoundedDownload(QNetworkAccessManager* manager, const BoundedDownloadLimits& limits, QObject* parent = nullptr,
                    ScheduleClock* clock = nullptr);
    ~BoundedDownload() override;

    // Sends the request and saves the body to `targetPath`. Once only; the
    // result always comes through `finished`, later on this thread, also when
    // the request could not even be sent.
    void start(const QNetworkRequest& request, const QString& targetPath);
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
    void onMetaData();
    void onReadyRead();
    void onProgress(qint64 received, qint64 total);
    void onRedirected(const QUrl& target);
    void onFinished();
    void stop(BoundedDownloadResult::Outcome outcome);
    void finish(BoundedDownloadResult::Outcome outcome);
    void touch();
    qint64 readBufferBytes() const;
    bool drain();

    QNetworkAccessManager* manager_;
    BoundedDownloadLimits limits_;
    ScheduleTimer* overall_;
    ScheduleTimer* inactivity_;
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QSaveFile> file_;
    QString targetPath_;
    QUrl currentUrl_;
    int redirects_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool stopping_ = false;
    BoundedDownloadResult::Outcome reason_ = BoundedDownloadResult::Outcome::Ok;
    BoundedDownloadResult result_;
};

}  // namespace Sonvari

Q_DECLARE_METATYPE(Sonvari::BoundedDownloadResult)
