#pragma once
// The download of a program installer into one file, bounded in every way a
// hostile or broken server could stretch it: https only (plain http only on
// a loopback address), redirects to other hosts followed but never to plain
// http, no byte for too long ends it, the whole request has a deadline, the
// size is checked on every report (announced and received) and against the
// announced length at the end, the data must start with an executable
// header, and it goes to the disk as it arrives through a QSaveFile, so that
// a failed or cancelled download leaves no file behind and an older file of
// the same name stands until the new one is complete.
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

struct InstallerDownloadLimits {
    qint64 minBytes = 41943040;   // 40 MiB
    qint64 maxBytes = 83886080;   // 80 MiB
    int idleMs = 60000;           // no byte for this long ends the download
    int deadlineMs = 1800000;     // the whole request, redirects included
};

// What became of a download; `detail` says why it failed, for the log.
struct InstallerDownloadOutcome {
    bool ok = false;
    bool cancelled = false;  // by InstallerDownload::cancel
    qint64 bytes = 0;
    QString detail;
};

// Accepted installer addresses: https, or http on a loopback host.
bool isAcceptedInstallerAddress(const QUrl& url);

class InstallerDownload : public QObject {
    Q_OBJECT
public:
    InstallerDownload(QNetworkAccessManager* network, const QUrl& url, const QString& path,
                      const InstallerDownloadLimits& limits, const QByteArray& userAgent, QObject* parent);
    ~InstallerDownload() override;

    // Ends a running download as cancelled.
    void cancel();

signals:
    // Bytes so far and the announced total (-1 when none was announced).
    void progress(qint64 received, qint64 total);
    // Once, from the event loop; the receiver may delete the object.
    void finished(const InstallerDownloadOutcome& outcome);

private:
    void start(QNetworkAccessManager* network, const QUrl& url, const QByteArray& userAgent);
    void onReadyRead();
    void onFinished();
    // Ends the transfer with a reason (the first end stands).
    void fail(const QString& detail);
    void finish(InstallerDownloadOutcome outcome);

    InstallerDownloadLimits limits_;
    QSaveFile file_;
    QPointer<QNetworkReply> reply_;
    QUrl currentUrl_;
    QTimer* deadline_ = nullptr;
    qint64 received_ = 0;
    QByteArray head_;  // the first two bytes
    bool done_ = false;
};

// Starts a download of `url` into `path` (see above). The one entry point of
// the installer download.
InstallerDownload* startInstallerDownload(QNetworkAccessManager* network, const QUrl& url, const QString& path,
                                          const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                          QObject* parent);
