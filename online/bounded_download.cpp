#include "online/bounded_download.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

#include "online/schedule_clock.h"

namespace Sonvari {

namespace {

using Outcome = BoundedDownloadResult::Outcome;

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

}  // namespace

QString BoundedDownloadResult::word() const {
    switch (outcome) {
    case Outcome::Ok: return QStringLiteral("ok");
    case Outcome::AddressRefused: return QStringLiteral("address_refused");
    case Outcome::RedirectRefused: return QStringLiteral("redirect_refused");
    case Outcome::HttpStatus: return QStringLiteral("http_%1").arg(httpStatus);
    case Outcome::TooLarge: return QStringLiteral("too_large");
    case Outcome::TimedOut: return QStringLiteral("timeout");
    case Outcome::Stalled: return QStringLiteral("stalled");
    case Outcome::Incomplete: return QStringLiteral("incomplete");
    case Outcome::NetworkError: return QStringLiteral("network_error");
    case Outcome::FileError: return QStringLiteral("file_error");
    case Outcome::Cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool downloadAddressAllowed(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule) {
    if (!downloadAddressAllowed(to)) return false;
    const bool toHttps = to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const bool fromHttps = from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // Never down to plain http; plain http stays among loopback addresses.
    if (!toHttps && (fromHttps || !isLoopbackHost(from.host()))) return false;
    switch (rule) {
    case RedirectRule::None: return false;
    case RedirectRule::SameOrigin: return sameOrigin(from, to);
    case RedirectRule::AnyHttpsHost: return true;
    }
    return false;
}

BoundedDownload::BoundedDownload(QNetworkAccessManager* manager, const BoundedDownloadLimits& limits, QObject* parent,
                                 ScheduleClock* clock)
    : QObject(parent),
      manager_(manager),
      limits_(limits),
      overall_(new ScheduleTimer(clock, this)),
      inactivity_(new ScheduleTimer(clock, this)) {
    qRegisterMetaType<Sonvari::BoundedDownloadResult>();
    overall_->setSingleShot(true);
    inactivity_->setSingleShot(true);
    connect(overall_, &ScheduleTimer::timeout, this, [this] { stop(Outcome::TimedOut); });
    connect(inactivity_, &ScheduleTimer::timeout, this, [this] { stop(Outcome::Stalled); });
}

BoundedDownload::~BoundedDownload() {
    // A reply still running goes without reporting to a half-destroyed object.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void BoundedDownload::start(const QNetworkRequest& original, const QString& targetPath) {
    if (started_) return;
    started_ = true;
    currentUrl_ = original.url();
    result_.finalUrl = currentUrl_;
    if (!downloadAddressAllowed(currentUrl_)) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::AddressRefused); });
        return;
    }
    targetPath_ = targetPath;
    file_ = std::make_unique<QSaveFile>(targetPath);
    if (!file_->open(QIODevice::WriteOnly)) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::FileError); });
        return;
    }

    QNetworkRequest request(original);
    // Every redirect is looked at here; Qt asks before it follows one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // Qt's own count (50 by default) stays above ours, so that the refusal
    // is this download's.
    request.setMaximumRedirectsAllowed(std::max(0, limits_.maxRedirects) + 10);
    // The cap counts the bytes as they arrive: no transparent decompression
    // that would turn a small body into a huge one inside Qt.
    if (!request.hasRawHeader("Accept-Encoding")) request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(0);  // the inactivity timer below is this download's own

    QNetworkReply* reply = manager_->get(request);
    reply_ = reply;
    // Without it, Qt's HTTP thread takes a chunked body in as fast as it
    // arrives, whatever is read here.
    reply->setReadBufferSize(readBufferBytes());
    connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedDownload::onMetaData);
    connect(reply, &QNetworkReply::readyRead, this, &BoundedDownload::onReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &BoundedDownload::onProgress);
    connect(reply, &QNetworkReply::redirected, this, &BoundedDownload::onRedirected);
    connect(reply, &QNetworkReply::finished, this, &BoundedDownload::onFinished);
    if (limits_.overallTimeoutMs > 0) overall_->start(limits_.overallTimeoutMs);
    touch();
}

void BoundedDownload::cancel() {
    if (!started_ || done_) return;
    if (reply_) {
        stop(Outcome::Cancelled);
    } else {
        finish(Outcome::Cancelled);
    }
}

qint64 BoundedDownload::readBufferBytes() const { return std::max<qint64>(limits_.readBufferBytes, 4096); }

void BoundedDownload::touch() {
    if (limits_.inactivityTimeoutMs > 0 && !done_) inactivity_->start(limits_.inactivityTimeoutMs);
}

void BoundedDownload::stop(Outcome outcome) {
    if (done_ || stopping_) return;
    stopping_ = true;
    reason_ = outcome;
    // abort() reports `finished` on the spot, which ends the download.
    if (reply_) reply_->abort();
    if (!done_) finish(outcome);
}

void BoundedDownload::onMetaData() {
    if (!reply_ || stopping_) return;
    touch();
    // Given again for every answer, so that the request a redirect sets
    // going in Qt's HTTP thread has it too.
    reply_->setReadBufferSize(readBufferBytes());
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    const int code = status.toInt();
    result_.httpStatus = code;
    // A redirect is decided in onRedirected; an error status ends the reply
    // by itself, with Qt's error; an interim (1xx) status is no answer yet.
    if (code < 200 || code >= 300) return;
    if (code != 200) {
        stop(Outcome::HttpStatus);
        return;
    }
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > limits_.maxBytes) stop(Outcome::TooLarge);
}

void BoundedDownload::onProgress(qint64 received, qint64 total) {
    if (!reply_ || stopping_) return;
    touch();
    // Only the final answer's body counts; a redirect's is never read.
    if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
    if (received > limits_.maxBytes || total > limits_.maxBytes) {
        stop(Outcome::TooLarge);
        return;
    }
    emit progress(received, total);
}

void BoundedDownload::onReadyRead() {
    if (!reply_ || stopping_) return;
    touch();
    drain();
}

// Moves what Qt holds into the file, never more than the cap allows; false
// when the download was stopped on the way.
bool BoundedDownload::drain() {
    char buffer[64 * 1024];
    // Only the body of a 200 is kept; anything else is read away unseen.
    if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        while (reply_ && reply_->read(buffer, sizeof buffer) > 0) {
        }
        return true;
    }
    while (reply_ && reply_->bytesAvailable() > 0) {
        const qint64 room = limits_.maxBytes - result_.bytes;
        if (room <= 0) {
            stop(Outcome::TooLarge);
            return false;
        }
        const qint64 n = reply_->read(buffer, std::min<qint64>(room, sizeof buffer));
        if (n <= 0) break;
        if (file_->write(buffer, n) != n) {
            stop(Outcome::FileError);
            return false;
        }
        result_.bytes += n;
    }
    return true;
}

void BoundedDownload::onRedirected(const QUrl& target) {
    if (!reply_ || stopping_) return;
    touch();
    const QUrl next = currentUrl_.resolved(target);
    if (++redirects_ > limits_.maxRedirects || !redirectAllowed(currentUrl_, next, limits_.redirects)) {
        result_.finalUrl = next;
        stop(Outcome::RedirectRefused);
        return;
    }
    currentUrl_ = next;
    result_.finalUrl = next;
    emit reply_->redirectAllowed();
}

void BoundedDownload::onFinished() {
    if (done_) return;
    QNetworkReply* reply = reply_;
    if (!reply) return;
    if (stopping_) {
        finish(reason_);
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result_.httpStatus = status;
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) result_.errorText = reply->errorString();
    // A redirect that Qt itself refused is still a refused redirect.
    if (error == QNetworkReply::TooManyRedirectsError || error == QNetworkReply::InsecureRedirectError) {
        finish(Outcome::RedirectRefused);
        return;
    }
    if (status != 0 && status != 200) {
        finish(Outcome::HttpStatus);
        return;
    }
    if (error != QNetworkReply::NoError || status != 200) {
        finish(Outcome::NetworkError);
        return;
    }
    if (!drain()) return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != result_.bytes) {
        finish(Outcome::Incomplete);
        return;
    }
    finish(Outcome::Ok);
}

void BoundedDownload::finish(Outcome outcome) {
    if (done_) return;
    done_ = true;
    overall_->stop();
    inactivity_->stop();
    if (reply_) {
        reply_->disconnect(this);
        reply_->deleteLater();
        reply_ = nullptr;
    }
    result_.outcome = outcome;
    if (outcome == Outcome::Ok && file_ && !file_->commit()) result_.outcome = Outcome::FileError;
    if (file_) {
        if (result_.outcome != Outcome::Ok) file_->cancelWriting();
        file_.reset();  // an uncommitted file goes with it
    }
    if (result_.outcome == Outcome::Ok) result_.path = targetPath_;
    emit finished(result_);
}

}  // namespace Sonvari
