/*
 * Runs one download through a WebReply whose bounds come from BoundedDownloadLimits, streams the
 * body into a QSaveFile and reports one BoundedDownloadResult through finished. start sets up the
 * file and the reply, the reply's finished leads to onFinished, which maps its outcome, and every
 * path, including early refusals and cancel, ends in finish, which done_ lets run only once. The
 * reply is a child held in a QPointer, so it reads as null once deleted.
 */
#include "online/bounded_download.h"

#include <QTimer>

#include <algorithm>

#include "online/schedule_clock.h"

namespace Sonvari {

namespace {

using Outcome = BoundedDownloadResult::Outcome;

// Values outside the switch fall back to NetworkError.
Outcome fromWeb(WebOutcome outcome) {
    switch (outcome) {
    case WebOutcome::Ok: return Outcome::Ok;
    case WebOutcome::AddressRefused: return Outcome::AddressRefused;
    case WebOutcome::RedirectRefused: return Outcome::RedirectRefused;
    case WebOutcome::TooLarge: return Outcome::TooLarge;
    case WebOutcome::LengthMissing: return Outcome::LengthMissing;
    case WebOutcome::TimedOut: return Outcome::TimedOut;
    case WebOutcome::Stalled: return Outcome::Stalled;
    case WebOutcome::Incomplete: return Outcome::Incomplete;
    case WebOutcome::NetworkError: return Outcome::NetworkError;
    case WebOutcome::SinkError: return Outcome::FileError;
    case WebOutcome::Cancelled: return Outcome::Cancelled;
    }
    return Outcome::NetworkError;
}

}  // namespace

QString BoundedDownloadResult::word() const {
    switch (outcome) {
    case Outcome::Ok: return QStringLiteral("ok");
    case Outcome::AddressRefused: return QStringLiteral("address_refused");
    case Outcome::RedirectRefused: return QStringLiteral("redirect_refused");
    // The status becomes part of the word, e.g. 404 gives "http_404".
    case Outcome::HttpStatus: return QStringLiteral("http_%1").arg(httpStatus);
    case Outcome::TooLarge: return QStringLiteral("too_large");
    case Outcome::LengthMissing: return QStringLiteral("length_not_announced");
    case Outcome::TimedOut: return QStringLiteral("timeout");
    case Outcome::Stalled: return QStringLiteral("stalled");
    case Outcome::Incomplete: return QStringLiteral("incomplete");
    case Outcome::NetworkError: return QStringLiteral("network_error");
    case Outcome::FileError: return QStringLiteral("file_error");
    case Outcome::Cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

BoundedDownload::BoundedDownload(const BoundedDownloadLimits& limits, QObject* parent, ScheduleClock* clock)
    : QObject(parent), limits_(limits), clock_(clock) {
    // Registered so that the result can travel through queued connections.
    qRegisterMetaType<Sonvari::BoundedDownloadResult>();
}

BoundedDownload::~BoundedDownload() {
    // A transfer still running is abandoned without reporting to a
    // half-destroyed object.
    if (reply_) {
        // Disconnecting first keeps the reply's signals from reaching this object while it is
        // being destroyed.
        reply_->disconnect(this);
        delete reply_.data();
    }
}

void BoundedDownload::start(const WebRequest& original, const QString& targetPath) {
    // A second start is ignored, so one object yields at most one result.
    if (started_) return;
    started_ = true;
    result_.finalUrl = original.url;
    if (!downloadAddressAllowed(original.url)) {
        // The refusal is reported from the event loop, so the caller has connected to finished
        // before it fires; file_ stays null, which finish allows.
        QTimer::singleShot(0, this, [this] { finish(Outcome::AddressRefused); });
        return;
    }
    targetPath_ = targetPath;
    file_ = std::make_unique<QSaveFile>(targetPath);
    if (!file_->open(QIODevice::WriteOnly)) {
        QTimer::singleShot(0, this, [this] { finish(Outcome::FileError); });
        return;
    }

    WebRequest request(original);
    // Negative limits are clamped to 0, which for the timers means none and for maxBytes that no
    // body may arrive.
    request.maxBytes = std::max<qint64>(0, limits_.maxBytes);
    request.deadlineMs = std::max<qint64>(0, limits_.overallTimeoutMs);
    request.idleMs = std::max<qint64>(0, limits_.inactivityTimeoutMs);
    request.redirects = limits_.redirects;
    request.maxRedirects = limits_.maxRedirects;
    // The length is known before a byte is kept, and only a 200's body is read.
    request.lengthRequired = true;
    request.bodyOnlyFor200 = true;
    // The cap counts the bytes as they arrive: no compressed body that
    // would turn into a huge one.
    bool hasEncoding = false;
    // An Accept-Encoding the caller set is left as given.
    for (const auto& header : request.headers)
        if (header.first.compare("Accept-Encoding", Qt::CaseInsensitive) == 0) hasEncoding = true;
    if (!hasEncoding) request.header("Accept-Encoding", "identity");

    auto* reply = new WebReply(request, this, clock_);
    reply_ = reply;
    // A short write returns false and is not counted, so bytes holds only what reached the file.
    reply->setBodySink([this](const char* data, qint64 size) {
        if (file_->write(data, size) != size) return false;
        result_.bytes += size;
        return true;
    });
    connect(reply, &WebReply::progress, this, [this](qint64 received, qint64 total) {
        // Only a 200 answer's progress is passed on, matching the only body that is kept.
        if (reply_ && reply_->httpStatus() == 200) emit progress(received, total);
    });
    connect(reply, &WebReply::finished, this, &BoundedDownload::onFinished);
    reply->start();
}

void BoundedDownload::cancel() {
    if (!started_ || done_) return;
    // With a reply the abort is handed to it; without one, as when start refused and its finish is
    // still queued, finish runs now, and the queued call then returns on done_.
    if (reply_)
        reply_->abort();
    else
        finish(Outcome::Cancelled);
}

void BoundedDownload::onFinished() {
    if (done_ || !reply_) return;
    WebReply* reply = reply_;
    result_.httpStatus = reply->httpStatus();
    result_.finalUrl = reply->url();
    const WebOutcome web = reply->outcome();
    if (web != WebOutcome::Ok) result_.errorText = reply->detail();
    // A transfer that worked but ended on another status, e.g. 404, is reported as HttpStatus, and
    // its body was not kept.
    if (web == WebOutcome::Ok && result_.httpStatus != 200) {
        finish(Outcome::HttpStatus);
        return;
    }
    finish(fromWeb(web));
}

void BoundedDownload::finish(Outcome outcome) {
    if (done_) return;
    done_ = true;
    if (reply_) {
        // Disconnecting before deleteLater keeps a late signal from reaching onFinished; setting
        // reply_ to null marks it gone.
        reply_->disconnect(this);
        reply_->deleteLater();
        reply_ = nullptr;
    }
    result_.outcome = outcome;
    // Even when the transfer was Ok, a failed commit turns the result into FileError and the
    // target keeps its old content.
    if (outcome == Outcome::Ok && file_ && !file_->commit()) result_.outcome = Outcome::FileError;
    if (file_) {
        // cancelWriting discards the temporary file, so the target is not replaced.
        if (result_.outcome != Outcome::Ok) file_->cancelWriting();
        file_.reset();  // an uncommitted file goes with it
    }
    if (result_.outcome == Outcome::Ok) result_.path = targetPath_;
    emit finished(result_);
}

}  // namespace Sonvari
