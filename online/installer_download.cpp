/*
 * Downloads an installer through a BoundedDownload started in the constructor, then checks the
 * committed file itself. onFinished turns the download's result into an InstallerDownloadOutcome.
 * A failed transfer keeps its reason; a completed one must pass the size, header and on-disk
 * length checks, or its file is removed. Progress is forwarded as it comes, and the outcome is
 * emitted once and queued, so a receiver connected right after construction still gets it.
 */
#include "online/installer_download.h"

#include <QFile>

#include "online/bounded_download.h"

InstallerDownload::InstallerDownload(const QUrl& url, const QString& path,
                                     const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                     QObject* parent)
    : QObject(parent), limits_(limits), path_(path) {
    Sonvari::BoundedDownloadLimits bounds;
    bounds.maxBytes = limits.maxBytes;
    bounds.overallTimeoutMs = limits.deadlineMs;
    bounds.inactivityTimeoutMs = limits.idleMs;
    // Release files are served from another host than the address names.
    bounds.redirects = Sonvari::RedirectRule::AnyHttpsHost;
    // Parented to this object, so it is deleted along with it.
    download_ = new Sonvari::BoundedDownload(bounds, this);
    connect(download_, &Sonvari::BoundedDownload::progress, this, &InstallerDownload::progress);
    connect(download_, &Sonvari::BoundedDownload::finished, this, &InstallerDownload::onFinished);
    Sonvari::WebRequest request;
    request.url = url;
    request.header("User-Agent", userAgent);
    download_->start(request, path);
}

InstallerDownload::~InstallerDownload() = default;

void InstallerDownload::cancel() {
    if (download_) download_->cancel();
}

void InstallerDownload::onFinished(const Sonvari::BoundedDownloadResult& result) {
    // Guards against a second result, so finished is emitted at most once.
    if (done_) return;
    done_ = true;
    InstallerDownloadOutcome outcome;
    outcome.bytes = result.bytes;
    outcome.cancelled = result.outcome == Sonvari::BoundedDownloadResult::Outcome::Cancelled;
    if (!result.ok()) {
        // The detail is the result's word, followed by its error text on one line in parentheses
        // when there is any.
        outcome.detail = result.word();
        if (!result.errorText.isEmpty()) outcome.detail += QStringLiteral(" (%1)").arg(result.errorText.simplified());
    } else {
        QFile file(result.path);
        // A file that cannot be opened gives an empty head and so fails the header check.
        const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(2) : QByteArray();
        // Once closed, size() reads the file's length from the file system for the last check.
        file.close();
        // The checks run in this order and the first failure names the reason. For example,
        // 31457280 bytes with minBytes 41943040 give "only 31457280 bytes, fewer than 41943040"
        // before the header is looked at.
        if (result.bytes < limits_.minBytes)
            outcome.detail = QStringLiteral("only %1 bytes, fewer than %2").arg(result.bytes).arg(limits_.minBytes);
        else if (head != QByteArrayLiteral("MZ"))
            outcome.detail = QStringLiteral("not an executable (no MZ header)");
        else if (file.size() != result.bytes)
            outcome.detail = QStringLiteral("%1 bytes on disk, %2 received").arg(file.size()).arg(result.bytes);
        else
            outcome.ok = true;
        // Any failed check deletes the file, so only a file that passed all of them remains at
        // result.path.
        if (!outcome.ok) QFile::remove(result.path);
    }
    // Reported from the event loop, so that a receiver may delete this object
    // and nothing above it runs on in a deleted one.
    QMetaObject::invokeMethod(this, [this, outcome] { emit finished(outcome); }, Qt::QueuedConnection);
}

InstallerDownload* startInstallerDownload(const QUrl& url, const QString& path,
                                          const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                          QObject* parent) {
    return new InstallerDownload(url, path, limits, userAgent, parent);
}
