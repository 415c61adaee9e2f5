#include "online/installer_download.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// What Qt may hold for us between two reads; the rest waits in the socket.
constexpr qint64 kReadBufferBytes = 256 * 1024;

bool loopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

}  // namespace

bool isAcceptedInstallerAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopbackHost(url.host()));
}

InstallerDownload::InstallerDownload(QNetworkAccessManager* network, const QUrl& url, const QString& path,
                                     const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                     QObject* parent)
    : QObject(parent), limits_(limits), file_(path) {
    // The outcome always comes from the event loop, never inside the call
    // that started the download.
    QTimer::singleShot(0, this, [this, network, url, userAgent] { start(network, url, userAgent); });
}

InstallerDownload::~InstallerDownload() {
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
    if (file_.isOpen()) file_.cancelWriting();
}

void InstallerDownload::start(QNetworkAccessManager* network, const QUrl& url, const QByteArray& userAgent) {
    if (done_) return;
    if (!isAcceptedInstallerAddress(url)) {
        finish({false, false, 0, QStringLiteral("address refused (%1)").arg(url.scheme())});
        return;
    }
    if (!file_.open(QIODevice::WriteOnly)) {
        finish({false, false, 0, QStringLiteral("file not writable: %1").arg(file_.errorString())});
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(userAgent));
    // Release files are served from another host than the address names, so
    // redirects are followed, each one only when it keeps to https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(limits_.idleMs);
    QNetworkReply* reply = network->get(request);
    reply_ = reply;
    currentUrl_ = url;
    reply->setReadBufferSize(kReadBufferBytes);

    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("no complete answer within %1 ms").arg(limits_.deadlineMs)); });
    deadline_->start(limits_.deadlineMs);

    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& target) {
        // Any https host; plain http only from one loopback address to another.
        const bool https = target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        const bool local = currentUrl_.scheme() == QLatin1String("http") && isAcceptedInstallerAddress(target);
        if (isAcceptedInstallerAddress(target) && (https || local)) {
            currentUrl_ = target;
            emit reply->redirectAllowed();
        } else {
            fail(QStringLiteral("redirect to %1 refused").arg(target.scheme()));
        }
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits_.maxBytes)
            fail(QStringLiteral("announced %1 bytes, more than %2").arg(length.toLongLong()).arg(limits_.maxBytes));
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (received > limits_.maxBytes || total > limits_.maxBytes) {
            fail(QStringLiteral("more than %1 bytes").arg(limits_.maxBytes));
            return;
        }
        if (!done_) emit progress(received, total);
    });
    connect(reply, &QNetworkReply::readyRead, this, &InstallerDownload::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &InstallerDownload::onFinished);
}

void InstallerDownload::onReadyRead() {
    if (!reply_ || done_) return;
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        fail(QStringLiteral("HTTP %1").arg(status));
        return;
    }
    while (!done_ && reply_->bytesAvailable() > 0) {
        const QByteArray chunk = reply_->read(kReadBufferBytes);
        if (chunk.isEmpty()) break;
        received_ += chunk.size();
        if (received_ > limits_.maxBytes) {
            fail(QStringLiteral("more than %1 bytes").arg(limits_.maxBytes));
            return;
        }
        if (head_.size() < 2) {
            head_ += chunk.left(2 - head_.size());
            if (head_.size() == 2 && head_ != QByteArrayLiteral("MZ")) {
                fail(QStringLiteral("not an executable (no MZ header)"));
                return;
            }
        }
        if (file_.write(chunk) != chunk.size()) {
            fail(QStringLiteral("write failed: %1").arg(file_.errorString()));
            return;
        }
    }
}

void InstallerDownload::fail(const QString& detail) {
    if (done_) return;
    finish({false, false, received_, detail});
}

void InstallerDownload::cancel() {
    if (done_) return;
    finish({false, true, received_, QStringLiteral("cancelled")});
}

void InstallerDownload::onFinished() {
    if (done_ || !reply_) return;
    QNetworkReply* reply = reply_;
    if (reply->error() != QNetworkReply::NoError) {
        finish({false, false, received_, QStringLiteral("network error %1: %2").arg(static_cast<int>(reply->error())).arg(reply->errorString())});
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        finish({false, false, received_, QStringLiteral("HTTP %1").arg(status)});
        return;
    }
    onReadyRead();  // whatever is left in the buffer
    if (done_) return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != received_) {
        finish({false, false, received_,
                 QStringLiteral("received %1 of %2 announced bytes").arg(received_).arg(length.toLongLong())});
        return;
    }
    if (received_ < limits_.minBytes) {
        finish({false, false, received_, QStringLiteral("only %1 bytes, fewer than %2").arg(received_).arg(limits_.minBytes)});
        return;
    }
    if (head_ != QByteArrayLiteral("MZ")) {
        finish({false, false, received_, QStringLiteral("not an executable (no MZ header)")});
        return;
    }
    if (!file_.commit()) {
        finish({false, false, received_, QStringLiteral("write failed: %1").arg(file_.errorString())});
        return;
    }
    finish({true, false, received_, QString()});
}

void InstallerDownload::finish(InstallerDownloadOutcome outcome) {
    if (done_) return;
    done_ = true;
    if (deadline_) deadline_->stop();
    // A download that did not succeed drops its temporary file; a finished
    // one was committed already.
    if (file_.isOpen()) {
        file_.cancelWriting();
        file_.commit();
    }
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
        reply_ = nullptr;
    }
    // Reported from the event loop, so that a receiver may delete this object
    // and no caller above runs on in a deleted one.
    QMetaObject::invokeMethod(this, [this, outcome] { emit finished(outcome); }, Qt::QueuedConnection);
}

InstallerDownload* startInstallerDownload(QNetworkAccessManager* network, const QUrl& url, const QString& path,
                                          const InstallerDownloadLimits& limits, const QByteArray& userAgent,
                                          QObject* parent) {
    return new InstallerDownload(network, url, path, limits, userAgent, parent);
}
