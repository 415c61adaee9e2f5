#pragma once
// The download of a program installer into one file: the bounded download
// (bounded_download.h: https only, plain http only among loopback addresses,
// redirects to any https host, an overall deadline, an inactivity timer, a
// body taken only with an announced length within the cap, the file
// committed only when complete) with the checks of an installer on top:
// at least a minimum size and an executable header ("MZ"). A file that fails
// them is deleted, so that no failed download leaves an installer behind.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

namespace Sonvari {
class BoundedDownload;
struct BoundedDownloadResult;
}  // namespace Sonvari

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

class InstallerDownload : public QObject {
    Q_OBJECT
public:
    InstallerDownload(const QUrl& url, const QString& path,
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
    void onFinished(const Sonvari::BoundedDownloadResult& result);

    InstallerDownloadLimits limits_;
    QString path_;
    Sonvari::BoundedDownload* download_ = nullptr;
    bool done_ = false;
};

// Starts a download of `url` into `path` (see above). The one entry point of
// the installer download.
InstallerDownload* startInstallerDownload(const QUrl& url, const QString& path,
                                          const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                          QObject* parent);
