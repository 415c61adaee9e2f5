/*
 * Sends a star rating, a comment, a store-click note and a deletion to the web service as JSON
 * POSTs, and keeps what could not be delivered in the rating settings for a later try. Each flow
 * first gets the device id through ratePageWithHwid, posts through postRatingRequest, sorts the
 * reply into accepted, deferred or rejected with classifyRatingReply, writes the settings, and
 * then updates every view. Only an accepted rating yields a rating id, and a buffered comment or
 * store click can go out only with that id, through resendPendingItems. Deferred items carry
 * pendingSince and pendingTries: flushPending counts one try per start, and dropStalePending gives
 * them up after a failed try once either bound is passed.
 */
#include "online/rating_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <utility>

#include "app/language.h"
#include "app/worker_threads.h"
#include "online/account_token.h"
#include "online/device_id.h"
#include "online/rating_state.h"
#include "online/rating_view.h"
#include "online/schedule_clock.h"
#include "online/store_review.h"
#include "online/web_api.h"
#include "online/web_request.h"

namespace Sonvari {

namespace {

// Passed as the request's idle limit: the longest stretch with no data arriving.
constexpr int kTransferTimeoutMs = 8000;
// The whole request, however slowly an answer trickles in.
constexpr int kRequestDeadlineMs = 60000;
// The service answers with a few fields.
constexpr qint64 kMaxReplyBytes = 64 * 1024;
// Sent as the User-Agent header on every rating request.
const QByteArray kUserAgent = QByteArrayLiteral("Sonvari-Rating/1.0");

// One-line JSON, used both for request bodies and for the pendingJson copy kept in the settings.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QString yesNo(bool v) { return v ? QStringLiteral("yes") : QStringLiteral("no"); }

// The reply's "error" member for a log line (possibly empty).
QString replyErrorForLog(const QJsonObject& reply) { return oneLogLine(reply.value(QStringLiteral("error")).toString()); }

// The reply's "ratingId" as text, also when the service sends a number.
QString replyRatingId(const QJsonObject& reply) { return reply.value(QStringLiteral("ratingId")).toVariant().toString(); }

// The device-id job: one computation at a time; whoever asks meanwhile waits
// for its result. Touched only on the GUI thread (the worker writes only its
// own result string, read after it has finished).
struct DeviceIdWaiter {
    // Tracks the caller's object, so a waiter whose context has been destroyed reads as null and
    // is skipped rather than called.
    QPointer<QObject> context;
    std::function<void(const QString&)> callable;
};
// cached is set from each finished computation, so an empty result leaves it empty and the next
// caller starts a new computation.
struct DeviceIdJob {
    QString cached;
    bool running = false;
    // Every caller that arrived while running was true, in arrival order.
    QList<DeviceIdWaiter> waiting;
};
// A function-local static: created on first use and shared by every caller in the process.
DeviceIdJob& deviceIdJob() {
    static DeviceIdJob job;
    return job;
}

// What waits can go out at a start: the rating itself, or what follows it
// once the service has given its id.
bool canBeSent(QSettings& settings) {
    // A comment or store click alone cannot count here, because it needs a rating id that only an
    // accepted rating provides.
    return !settings.value(RatingKeys::pendingJson).toString().isEmpty() ||
           !settings.value(RatingKeys::ratingId).toString().isEmpty();
}

// Unlike canBeSent, a stored rating id does not count: it is the result of a send, not something
// waiting.
bool somethingPending(QSettings& settings) {
    return !settings.value(RatingKeys::pendingJson).toString().isEmpty() ||
           !settings.value(RatingKeys::pendingComment).toString().isEmpty() ||
           settings.value(RatingKeys::pendingStoreClick, false).toBool();
}

}  // namespace

// ---- reply decoding and small texts ----

bool ratingReplyOk(int httpStatus, const QJsonObject& reply) {
    // Both conditions are needed: a 200 whose body has "ok": false, or has no "ok" member, is not
    // a success.
    return httpStatus >= 200 && httpStatus <= 299 && reply.value(QStringLiteral("ok")).toBool(false);
}

// Worked cases: 200 with "ok": true is Accepted; status 0, a transport error or 503 is Deferred;
// 400, or 200 without "ok": true, is Rejected.
RatingOutcome classifyRatingReply(int httpStatus, const QJsonObject& reply, bool transportError) {
    if (ratingReplyOk(httpStatus, reply)) return RatingOutcome::Accepted;
    if (transportError || httpStatus == 0 || httpStatus >= 500) return RatingOutcome::Deferred;
    return RatingOutcome::Rejected;
}

QString ratingErrorText(int httpStatus, const QJsonObject& reply) {
    const QJsonValue error = reply.value(QStringLiteral("error"));
    // The error member must be a non-empty string; a numeric or empty "error" falls back to the
    // status, so a 422 gives "422".
    if (error.isString() && !error.toString().isEmpty()) return oneLogLine(error.toString());
    return QString::number(httpStatus);
}

// "de_DE" becomes "de-DE" and matches; "en" stays "en"; "zh_Hans_CN" becomes "zh-Hans-CN", fails
// the pattern and yields an empty tag, as does "C".
QString localeTagFrom(const QString& localeName) {
    static const QRegularExpression kTag(QStringLiteral("^[a-z]{2}(-[A-Z]{2})?$"));
    QString tag = localeName;
    tag.replace(QLatin1Char('_'), QLatin1Char('-'));
    return kTag.match(tag).hasMatch() ? tag : QString();
}

QString uiLocaleTag() { return localeTagFrom(QLocale::system().name()); }

// ---- requests ----

void postRatingRequest(QObject* context, const QString& path, const QByteArray& body, RatingReplyHandler handler) {
    // Every rating request shares these limits; only the path, body and handler differ between
    // calls.
    WebRequest request;
    request.method = "POST";
    request.url = QUrl(webApiBase() + path);
    request.header("Content-Type", "application/json").header("User-Agent", kUserAgent);
    request.body = body;
    request.idleMs = kTransferTimeoutMs;
    request.deadlineMs = kRequestDeadlineMs;
    request.maxBytes = kMaxReplyBytes;
    request.maxRedirects = 10;
    const QString token = readAccountToken();
    // The bearer token is added only when readAccountToken returns a non-empty token, and the
    // stricter redirect rule goes with it.
    if (!token.isEmpty()) {
        request.header("Authorization", QByteArrayLiteral("Bearer ") + token.toUtf8());
        // The token never follows a redirect to another scheme, host or port.
        request.redirects = RedirectRule::SameOrigin;
    } else {
        // Without a token the RedirectRule::NoLessSafe rule applies instead of SameOrigin.
        request.redirects = RedirectRule::NoLessSafe;
    }
    WebReply* reply = sendWebRequest(request);
    // Deleted when it ends, also when its context went first and the handler is dropped.
    QObject::connect(reply, &WebReply::finished, reply, &QObject::deleteLater);
    // With context as the receiver, Qt drops this connection when the context is destroyed, so the
    // handler never runs on a deleted client.
    QObject::connect(reply, &WebReply::finished, context, [reply, handler = std::move(handler)] {
        const QByteArray data = reply->readAll();
        const int status = reply->httpStatus();
        // A failed outcome that still carries an HTTP status is not a transport error, so
        // classifyRatingReply decides by that status.
        const bool transportError = reply->outcome() != WebOutcome::Ok && status == 0;
        // A body that is not a JSON object, or not JSON at all, becomes an empty object, which
        // ratingReplyOk treats as failure.
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        handler(status, doc.isObject() ? doc.object() : QJsonObject(), transportError);
    });
}

// Example: two calls arrive before the worker ends; the first queues itself and starts the worker,
// the second only queues itself, and both receive the same id when it finishes.
void ratePageWithHwid(QObject* context, std::function<void(const QString& hwid)> callable) {
    DeviceIdJob& job = deviceIdJob();
    if (!job.cached.isEmpty()) {
        callable(job.cached);
        return;
    }
    job.waiting.append({QPointer<QObject>(context), std::move(callable)});
    if (job.running) return;
    job.running = true;
    // Shared by the worker and the completion callable; the worker writes only this string, and
    // the completion reads it after the worker has finished.
    auto result = std::make_shared<QString>();
    const bool started = Sonvari::startWorker(
        [result](const Sonvari::WorkerStop&) { *result = QString::fromStdString(computeDeviceId()); }, nullptr,
        [result] {
            // Fetched again through deviceIdJob() rather than captured, since the job is a single
            // static object.
            DeviceIdJob& j = deviceIdJob();
            j.cached = *result;
            j.running = false;
            // The list is emptied before any callable runs, so a callable that asks again is
            // served from cache or joins a fresh list.
            const QList<DeviceIdWaiter> waiting = std::exchange(j.waiting, {});
            for (const DeviceIdWaiter& w : waiting)
                if (w.context) w.callable(*result);
        });
    if (!started) {
        // No thread for the id: the callers hear of it now, with no id, and
        // end their flows as a request that could not go out.
        job.running = false;
        // Same hand-over as on completion, but with an empty id; notSentWithoutDeviceId then turns
        // that into a transport failure for each flow.
        const QList<DeviceIdWaiter> waiting = std::exchange(job.waiting, {});
        for (const DeviceIdWaiter& w : waiting)
            if (w.context) w.callable(QString());
    }
}

// Empty until a computation has returned a non-empty id.
QString cachedRatingDeviceId() { return deviceIdJob().cached; }

// ---- the bookkeeping of deferred items ----

void notePendingRatingItem(QSettings& settings, qint64 nowMs) {
    // Set only while empty, so the age of waiting items counts from the first deferral and later
    // deferrals do not restart it.
    if (settings.value(RatingKeys::pendingSince).toString().isEmpty())
        settings.setValue(RatingKeys::pendingSince, ratingIsoTime(QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC)));
}

void forgetPendingBookkeepingWhenIdle(QSettings& settings) {
    // Nothing pending means no rating body, comment or store click is waiting; a stored rating id
    // alone does not keep the bookkeeping.
    if (somethingPending(settings)) return;
    settings.remove(RatingKeys::pendingSince);
    settings.remove(RatingKeys::pendingTries);
}

// ---- the flows ----

RatingClient::RatingClient(QObject* parent, ScheduleClock* clock)
    : QObject(parent), clock_(clock ? clock : &systemScheduleClock()) {}

void RatingClient::say(const QString& line) const {
    if (log) log(line);
}

qint64 RatingClient::nowMs() const { return clock_->nowMs(); }

// views may be unset, and null entries in its result are skipped.
void RatingClient::forEachView(const std::function<void(RatingView&)>& f) const {
    if (!views) return;
    for (RatingView* v : views())
        if (v) f(*v);
}

// The returned completion captures this and hands ok and deferred to every view that exists when
// it runs.
CommentCompletion RatingClient::finishCommentOnViews() {
    return [this](bool ok, bool deferred) { forEachView([&](RatingView& v) { v.commentFinished(ok, deferred); }); };
}

void RatingClient::rateAndOpenStore(int stars) {
    // Out-of-range input is brought into range: 0 becomes 1 and 7 becomes 5.
    stars = std::clamp(stars, 1, 5);
    const QString nowText = ratingIsoTime(QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC));
    const QString version = QCoreApplication::applicationVersion();
    bool hadRating = false;
    {
        QSettings settings = ratingSettings();
        // Read before any write, so a change to an existing rating is told apart from a first
        // rating.
        hadRating = hasStoredRating(settings);
        settings.setValue(RatingKeys::status, QStringLiteral("done"));
        settings.setValue(RatingKeys::stars, stars);
        settings.setValue(RatingKeys::doneAt, nowText);
        settings.setValue(RatingKeys::doneVersion, version);
        // Resetting the prompt count and closing the episode ends any pending prompt that
        // RatingSchedule opened.
        settings.setValue(RatingKeys::promptCount, 0);
        settings.setValue(RatingKeys::episodeOpen, false);
        settings.remove(RatingKeys::lastSendError);
        // Only a first rating clears the remains of an earlier one; a change keeps its rating id,
        // so a comment can still attach to it.
        if (!hadRating) {
            // A new rating starts with nothing of an earlier one.
            settings.remove(RatingKeys::ratingId);
            settings.remove(RatingKeys::pendingComment);
            settings.remove(RatingKeys::pendingStoreClick);
            settings.remove(RatingKeys::commentSent);
            forgetPendingBookkeepingWhenIdle(settings);
        }
        // The settings block ends before the views are touched, so they read the state just
        // written.
        settings.sync();
    }

    const bool storeChannel = readInstallChannel();
    const bool protocol = storeProtocolRegistered();
    // The second argument is true for the website channel, i.e. when readInstallChannel returned
    // false.
    forEachView([&](RatingView& v) { v.showRated(stars, !storeChannel, protocol); });

    QString storeWord;
    // A changed rating does not open the store review again; it is logged as "skipped".
    if (hadRating) {
        storeWord = QStringLiteral("skipped");
        forEachView([](RatingView& v) { v.markUpdated(); });
    } else {
        // In preview mode the store counts as opened without openStoreReview being called.
        const bool opened = previewMode || openStoreReview(*this);
        storeWord = opened ? QStringLiteral("opened") : QStringLiteral("refused");
        forEachView([&](RatingView& v) { v.setStoreFailed(!opened); });
    }
    forEachView([](RatingView& v) { v.refreshHintAndStatus(); });

    QJsonObject body;
    body.insert(QStringLiteral("stars"), stars);
    body.insert(QStringLiteral("appVersion"), version);
    body.insert(QStringLiteral("installChannel"), storeChannel ? QStringLiteral("store") : QStringLiteral("website"));
    const QString locale = uiLocaleTag();
    // The locale is left out of the body when the system locale name does not match the two-letter
    // pattern.
    if (!locale.isEmpty()) body.insert(QStringLiteral("locale"), locale);
    body.insert(QStringLiteral("lang"), languageCode());

    say(QStringLiteral("RATING: one tap stars=%1 channel=%2 store=%3 update=%4")
            .arg(stars)
            .arg(storeChannel ? QStringLiteral("store") : QStringLiteral("website"), storeWord, yesNo(hadRating)));
    // In preview the settings and views have already changed, but nothing is posted.
    if (previewMode) return;
    // pending is false: the reply goes to onRatingReply, which can still store this body as
    // pending.
    postRating(body, false);
}

void RatingClient::postRating(const QJsonObject& body, bool pending) {
    // The body is kept without the device id, and the hwid is added for this send only; pending
    // selects which reply handler runs.
    ratePageWithHwid(this, [this, body, pending](const QString& hwid) {
        const RatingReplyHandler handler = [this, body, pending](int status, const QJsonObject& reply,
                                                                 bool transportError) {
            if (pending)
                onPendingRatingReply(status, reply, transportError);
            else
                onRatingReply(status, reply, transportError, body);
        };
        // With no id the handler sees status 0 and a transport error, so a rating is deferred
        // exactly as if the network were down.
        if (hwid.isEmpty()) return notSentWithoutDeviceId(QStringLiteral("/api/rating"), handler);
        QJsonObject sent = body;
        sent.insert(QStringLiteral("hwid"), hwid);
        postRatingRequest(this, QStringLiteral("/api/rating"), compact(sent), handler);
    });
}

void RatingClient::notSentWithoutDeviceId(const QString& path, const RatingReplyHandler& handler) {
    say(QStringLiteral("RATING: %1 not sent, no device id").arg(path));
    handler(0, QJsonObject(), true);
}

// Outcome handling for a rating that has just been given; onPendingRatingReply handles a resend of
// a stored one.
void RatingClient::onRatingReply(int status, const QJsonObject& reply, bool transportError, const QJsonObject& body) {
    QString ratingId;
    bool deferred = false;
    {
        QSettings settings = ratingSettings();
        switch (classifyRatingReply(status, reply, transportError)) {
            case RatingOutcome::Accepted:
                // May be empty when the reply has no "ratingId"; resendPendingItems then sends
                // nothing.
                ratingId = replyRatingId(reply);
                settings.setValue(RatingKeys::ratingId, ratingId);
                settings.remove(RatingKeys::pendingJson);
                settings.remove(RatingKeys::lastSendError);
                say(QStringLiteral("RATING: stored (http %1)").arg(status));
                break;
            case RatingOutcome::Deferred:
                // Kept without the device id, which is added anew at every send.
                settings.setValue(RatingKeys::pendingJson, QString::fromUtf8(compact(body)));
                // Starts the age clock that dropStalePending checks at later starts.
                notePendingRatingItem(settings, nowMs());
                say(QStringLiteral("RATING: send deferred (http %1, transport=%2)").arg(status).arg(yesNo(transportError)));
                deferred = true;
                break;
            case RatingOutcome::Rejected:
                // The stars stay stored locally; the error text tells the rate page the rating did
                // not reach the service, and submitComment then refuses to buffer a comment.
                settings.setValue(RatingKeys::lastSendError, ratingErrorText(status, reply));
                say(QStringLiteral("RATING: rejected http=%1 error=%2").arg(status).arg(replyErrorForLog(reply)));
                break;
        }
        forgetPendingBookkeepingWhenIdle(settings);
        settings.sync();
    }
    forEachView([&](RatingView& v) {
        v.setSendDeferred(deferred);
        v.refreshHintAndStatus();
    });
    // Runs on every outcome, but only an accepted reply gives a non-empty id, so deferred and
    // rejected replies send nothing here.
    resendPendingItems(ratingId, finishCommentOnViews());
}

void RatingClient::onPendingRatingReply(int status, const QJsonObject& reply, bool transportError) {
    const RatingOutcome outcome = classifyRatingReply(status, reply, transportError);
    // A deferral keeps pendingJson for the next start and only checks the give-up bounds.
    if (outcome == RatingOutcome::Deferred) {
        say(QStringLiteral("RATING: pending rating still deferred (http %1)").arg(status));
        QSettings settings = ratingSettings();
        dropStalePending(settings);
        return;
    }
    QString ratingId;
    {
        QSettings settings = ratingSettings();
        // Removed on both accepted and rejected: a stored rating that the service refuses is
        // dropped, not tried again.
        settings.remove(RatingKeys::pendingJson);
        if (outcome == RatingOutcome::Accepted) {
            ratingId = replyRatingId(reply);
            settings.setValue(RatingKeys::ratingId, ratingId);
            settings.remove(RatingKeys::lastSendError);
            say(QStringLiteral("RATING: pending rating sent (http %1)").arg(status));
        } else {
            settings.setValue(RatingKeys::lastSendError, ratingErrorText(status, reply));
            say(QStringLiteral("RATING: pending rating rejected http=%1 error=%2, dropped")
                    .arg(status)
                    .arg(replyErrorForLog(reply)));
        }
        forgetPendingBookkeepingWhenIdle(settings);
        settings.sync();
    }
    forEachView([](RatingView& v) {
        v.setSendDeferred(false);
        v.refreshHintAndStatus();
    });
    // Only an acceptance brings an id under which a buffered comment or store click can go out.
    if (outcome == RatingOutcome::Accepted) resendPendingItems(ratingId, finishCommentOnViews());
}

// Example: with kMaxPendingTries 10, a tenth try fails the test 10 < 10 and drops; an item waiting
// 31 days has an age of 2,678,400 s, which is at least kMaxPendingAgeS (2,592,000 s) and also
// drops; three tries over two days with a rating waiting returns false.
bool RatingClient::dropStalePending(QSettings& settings) {
    const int tries = settings.value(RatingKeys::pendingTries, 0).toInt();
    const qint64 since = isoToEpochSeconds(settings.value(RatingKeys::pendingSince).toString());
    // Clamped at 0, so a clock set back before pendingSince gives an age of zero rather than a
    // negative one.
    const qint64 ageS = std::max<qint64>(0, nowMs() / 1000 - since);
    if (canBeSent(settings) && tries < kMaxPendingTries && ageS < kMaxPendingAgeS) return false;
    dropPending(settings, tries, ageS);
    return true;
}

void RatingClient::dropPending(QSettings& settings, int tries, qint64 ageS) {
    // Read before the removal below, which would otherwise always make it false.
    const bool ratingWaited = !settings.value(RatingKeys::pendingJson).toString().isEmpty();
    settings.remove(RatingKeys::pendingJson);
    settings.remove(RatingKeys::pendingComment);
    settings.remove(RatingKeys::pendingStoreClick);
    settings.remove(RatingKeys::pendingSince);
    settings.remove(RatingKeys::pendingTries);
    // The stars stay here; the rate page says that they never reached us.
    if (ratingWaited) settings.setValue(RatingKeys::lastSendError, QStringLiteral("not sent"));
    settings.sync();
    // ageS / 86400 is integer division, so 200,000 s reports as 2 days.
    say(QStringLiteral("RATING: deferred items dropped after %1 start(s), %2 day(s) waiting").arg(tries).arg(ageS / 86400));
    // Not the thanks of a comment that arrived: what waited never did.
    forEachView([](RatingView& v) {
        v.setSendDeferred(false);
        v.commentGivenUp();
        v.refreshHintAndStatus();
    });
}

void RatingClient::flushPending() {
    QString pending;
    QString ratingId;
    {
        QSettings settings = ratingSettings();
        // With nothing waiting, any leftover since or tries bookkeeping is cleared and nothing is
        // sent.
        if (!somethingPending(settings)) {
            forgetPendingBookkeepingWhenIdle(settings);
            return;
        }
        // What waits is tried at this start, however long it has waited: the
        // bounds drop it only after a try that failed again (or at once when
        // nothing of it can go out any more: no rating and no rating id).
        notePendingRatingItem(settings, nowMs());
        // For example, a buffered comment whose rating was rejected has neither a rating body nor
        // an id, and is given up at once.
        if (!canBeSent(settings)) {
            const qint64 since = isoToEpochSeconds(settings.value(RatingKeys::pendingSince).toString());
            dropPending(settings, settings.value(RatingKeys::pendingTries, 0).toInt(),
                        std::max<qint64>(0, nowMs() / 1000 - since));
            return;
        }
        // Counted before the send, so a start whose reply never arrives still uses up a try.
        settings.setValue(RatingKeys::pendingTries, settings.value(RatingKeys::pendingTries, 0).toInt() + 1);
        pending = settings.value(RatingKeys::pendingJson).toString();
        ratingId = settings.value(RatingKeys::ratingId).toString();
        if (!pending.isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(pending.toUtf8());
            // A body that is not an object, or has no positive "stars", can never be sent and is
            // dropped here rather than retried.
            if (!doc.isObject() || doc.object().value(QStringLiteral("stars")).toInt(0) <= 0) {
                settings.remove(RatingKeys::pendingJson);
                forgetPendingBookkeepingWhenIdle(settings);
                settings.sync();
                say(QStringLiteral("RATING: pending body unreadable, dropped"));
                pending.clear();
            }
        }
    }
    // Reached when no rating body waits or it was just dropped as unreadable; only a buffered
    // comment or store click can go out, under the stored id.
    if (pending.isEmpty()) {
        // A comment that fails again at this start meets the bounds.
        resendPendingItems(ratingId, [this, finish = finishCommentOnViews()](bool ok, bool deferred) {
            // A comment deferred again meets the bounds; when they drop it, dropPending has
            // already shown the views a given-up comment, so finish is skipped.
            if (deferred) {
                QSettings settings = ratingSettings();
                if (dropStalePending(settings)) return;
            }
            finish(ok, deferred);
        });
        return;
    }
    // pending true sends the reply to onPendingRatingReply, which never stores the body again.
    postRating(QJsonDocument::fromJson(pending.toUtf8()).object(), true);
}

void RatingClient::submitComment(const QString& text) {
    // Surrounding whitespace is trimmed before cutText applies the 500-character limit, so a
    // whitespace-only text is ignored.
    const QString comment = cutText(text.trimmed(), kMaxCommentChars);
    if (comment.isEmpty()) return;
    QSettings settings = ratingSettings();
    const QString ratingId = settings.value(RatingKeys::ratingId).toString();
    // With a rating id the comment goes out at once; onCommentReply buffers it if the send is
    // deferred.
    if (!ratingId.isEmpty()) {
        forEachView([](RatingView& v) { v.setCommentSending(true); });
        sendComment(ratingId, comment, [this](bool ok, bool deferred) {
            forEachView([&](RatingView& v) {
                v.setCommentSending(false);
                v.commentFinished(ok, deferred);
            });
        });
        return;
    }
    // A rejected rating with no body waiting will never yield an id, so buffering the comment
    // would only leave it to be dropped.
    if (!settings.value(RatingKeys::lastSendError).toString().isEmpty() &&
        settings.value(RatingKeys::pendingJson).toString().isEmpty()) {
        forEachView([](RatingView& v) { v.refreshHintAndStatus(); });
        say(QStringLiteral("RATING: comment not buffered (%1 chars), the rating was refused").arg(comment.size()));
        return;
    }
    // Buffered until an accepted rating's id lets resendPendingItems send it, or until
    // flushPending retries it at a later start.
    settings.setValue(RatingKeys::pendingComment, comment);
    notePendingRatingItem(settings, nowMs());
    settings.sync();
    forEachView([](RatingView& v) { v.setCommentBuffered(); });
    say(QStringLiteral("RATING: comment buffered (%1 chars), no rating id yet").arg(comment.size()));
}

void RatingClient::sendComment(const QString& ratingId, const QString& comment, CommentCompletion done) {
    // Missing input is reported as deferred rather than failed, and done may be empty.
    if (ratingId.isEmpty() || comment.isEmpty()) {
        if (done) done(false, true);
        return;
    }
    // done is moved into this callable and copied into the reply handler, which may outlive the
    // callable.
    ratePageWithHwid(this, [this, ratingId, comment, done = std::move(done)](const QString& hwid) {
        const RatingReplyHandler handler = [this, comment, done](int status, const QJsonObject& reply,
                                                                 bool transportError) {
            onCommentReply(status, reply, transportError, comment, done);
        };
        if (hwid.isEmpty()) return notSentWithoutDeviceId(QStringLiteral("/api/rating/comment"), handler);
        QJsonObject body;
        body.insert(QStringLiteral("ratingId"), ratingId);
        body.insert(QStringLiteral("hwid"), hwid);
        body.insert(QStringLiteral("comment"), comment);
        postRatingRequest(this, QStringLiteral("/api/rating/comment"), compact(body), handler);
    });
}

// Applies to direct and resent comments alike, so a direct comment whose send is deferred is
// buffered here.
void RatingClient::onCommentReply(int status, const QJsonObject& reply, bool transportError, const QString& comment,
                                  const CommentCompletion& done) {
    const RatingOutcome outcome = classifyRatingReply(status, reply, transportError);
    {
        QSettings settings = ratingSettings();
        switch (outcome) {
            case RatingOutcome::Accepted:
                settings.remove(RatingKeys::pendingComment);
                settings.setValue(RatingKeys::commentSent, true);
                say(QStringLiteral("RATING: comment stored (%1 chars, http %2)").arg(comment.size()).arg(status));
                break;
            case RatingOutcome::Deferred:
                // Stored again even if it was already there, and pendingSince is set only if it
                // was empty.
                settings.setValue(RatingKeys::pendingComment, comment);
                notePendingRatingItem(settings, nowMs());
                say(QStringLiteral("RATING: comment deferred (http %1, transport=%2)").arg(status).arg(yesNo(transportError)));
                break;
            case RatingOutcome::Rejected:
                settings.remove(RatingKeys::pendingComment);
                say(QStringLiteral("RATING: comment rejected http=%1 error=%2, dropped").arg(status).arg(replyErrorForLog(reply)));
                break;
        }
        forgetPendingBookkeepingWhenIdle(settings);
        settings.sync();
    }
    // Accepted gives (true, false), deferred (false, true), rejected (false, false).
    if (done) done(outcome == RatingOutcome::Accepted, outcome == RatingOutcome::Deferred);
}

// Fire-and-forget: a failure is only logged, and nothing is written back to the settings for
// another try.
void RatingClient::sendStoreClick(const QString& ratingId) {
    if (ratingId.isEmpty()) return;
    ratePageWithHwid(this, [this, ratingId](const QString& hwid) {
        const RatingReplyHandler handler = [this](int status, const QJsonObject& reply, bool transportError) {
            if (ratingReplyOk(status, reply)) return;
            say(QStringLiteral("RATING: store-click not recorded http=%1 error=%2 transport=%3")
                    .arg(status)
                    .arg(replyErrorForLog(reply), yesNo(transportError)));
        };
        if (hwid.isEmpty()) return notSentWithoutDeviceId(QStringLiteral("/api/rating/store-click"), handler);
        QJsonObject body;
        body.insert(QStringLiteral("ratingId"), ratingId);
        body.insert(QStringLiteral("hwid"), hwid);
        postRatingRequest(this, QStringLiteral("/api/rating/store-click"), compact(body), handler);
    });
}

// Without an id nothing is read or cleared, so the waiting items stay for a later start.
void RatingClient::resendPendingItems(const QString& ratingId, CommentCompletion done) {
    if (ratingId.isEmpty()) return;
    QString comment;
    bool storeClick = false;
    {
        QSettings settings = ratingSettings();
        storeClick = settings.value(RatingKeys::pendingStoreClick, false).toBool();
        // The flag is cleared before the send, so the store click is tried at most once per call
        // here.
        if (storeClick) settings.setValue(RatingKeys::pendingStoreClick, false);
        comment = settings.value(RatingKeys::pendingComment).toString();
        // The bookkeeping goes here only if no comment and no rating body still wait as well.
        forgetPendingBookkeepingWhenIdle(settings);
        settings.sync();
    }
    if (storeClick) sendStoreClick(ratingId);
    // A deferred comment is stored again by onCommentReply.
    if (!comment.isEmpty()) sendComment(ratingId, comment, std::move(done));
}

void RatingClient::deleteRating() {
    // The views stay busy until onDeleteReply; a missing device id ends as a failed delete and
    // clears busy.
    forEachView([](RatingView& v) { v.setBusy(true); });
    ratePageWithHwid(this, [this](const QString& hwid) {
        const RatingReplyHandler handler = [this](int status, const QJsonObject& reply, bool transportError) {
            onDeleteReply(status, reply, transportError);
        };
        if (hwid.isEmpty()) return notSentWithoutDeviceId(QStringLiteral("/api/rating/delete"), handler);
        QJsonObject body;
        body.insert(QStringLiteral("hwid"), hwid);
        postRatingRequest(this, QStringLiteral("/api/rating/delete"), compact(body), handler);
    });
}

void RatingClient::onDeleteReply(int status, const QJsonObject& reply, bool transportError) {
    // Any failure, including a transport error, leaves every local key as it was, so the rating
    // still shows.
    if (!ratingReplyOk(status, reply)) {
        say(QStringLiteral("RATING: delete failed http=%1 error=%2 transport=%3")
                .arg(status)
                .arg(replyErrorForLog(reply), yesNo(transportError)));
        forEachView([](RatingView& v) { v.setBusy(false); });
        return;
    }
    {
        QSettings settings = ratingSettings();
        // Every rating and pending key goes, including the bookkeeping, so nothing is resent after
        // the deletion.
        for (const QString& key : {RatingKeys::ratingId, RatingKeys::stars, RatingKeys::doneAt, RatingKeys::doneVersion,
                                   RatingKeys::pendingJson, RatingKeys::pendingComment, RatingKeys::pendingStoreClick,
                                   RatingKeys::commentSent, RatingKeys::lastSendError, RatingKeys::pendingSince,
                                   RatingKeys::pendingTries})
            settings.remove(key);
        // Marks the prompt as postponed from now, so schedule timing counts from the deletion and
        // no episode stays open.
        settings.setValue(RatingKeys::status, QStringLiteral("later"));
        settings.setValue(RatingKeys::lastPromptAt, ratingIsoTime(QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC)));
        settings.setValue(RatingKeys::episodeOpen, false);
        settings.sync();
    }
    // The count comes from the reply's "deleted" member, 0 when absent.
    say(QStringLiteral("RATING: deleted (%1 row(s))").arg(reply.value(QStringLiteral("deleted")).toInt(0)));
    if (deleted) deleted();
}

// Unlike rateAndOpenStore, previewMode is not consulted; the store is always asked to open.
void RatingClient::retryStore() {
    const bool opened = openStoreReview(*this);
    forEachView([&](RatingView& v) { v.setStoreFailed(!opened); });
}

}  // namespace Sonvari
