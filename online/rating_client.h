#pragma once
// The rating's web client: the four requests to the maker's web service (the
// rating, a comment on it, a note that the store page was opened, and the
// deletion), their common reply decoding, and the flows behind the user's
// actions on the rating card and the rate page. A rating is stored locally
// first and sent afterwards; what the service cannot take now waits in the
// settings store and goes out again at the next start (or right after the
// rating is accepted), within a bound of starts and days. GUI thread only,
// but for the device id's worker.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "app/program_log.h"
#include "app/plain_text.h"

class QSettings;

namespace Sonvari {

class RatingView;
class ScheduleClock;

enum class RatingOutcome { Accepted, Deferred, Rejected };

using RatingReplyHandler = std::function<void(int httpStatus, const QJsonObject& reply, bool transportError)>;
using CommentCompletion = std::function<void(bool ok, bool deferred)>;

// HTTP 2xx with "ok": true.
bool ratingReplyOk(int httpStatus, const QJsonObject& reply);
// Accepted; else deferred for no transport, status 0 or 5xx; else rejected.
RatingOutcome classifyRatingReply(int httpStatus, const QJsonObject& reply, bool transportError);
// The reply's "error" text when it has one, else the status as a number; on
// one line, without control characters.
QString ratingErrorText(int httpStatus, const QJsonObject& reply);
// "xx" or "xx-YY" from a locale name such as "de_DE"; else empty.
QString localeTagFrom(const QString& localeName);
// The same for the system locale.
QString uiLocaleTag();

// POSTs the body to webApiBase() + path through the shared network access
// manager, with the account token as a bearer token when someone is signed
// in. A request that carries the token follows redirects only within its
// origin. The handler runs on the GUI thread, and not at all once the context
// is gone.
void postRatingRequest(QObject* context, const QString& path, const QByteArray& body, RatingReplyHandler handler);
// The device id for a rating request: at once when known, else from a worker
// thread (one at a time; later callers wait for the same result). When no
// worker can start, every waiting caller gets an empty id at once.
void ratePageWithHwid(QObject* context, std::function<void(const QString& hwid)> callable);
// The id the rating requests have used so far (empty until the first one).
QString cachedRatingDeviceId();

class RatingClient : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxCommentChars = 500;
    // Deferred items are tried again at every start; after a try that fails
    // again they are given up once they were tried at this many starts, or
    // once they are older than this.
    static constexpr int kMaxPendingTries = 10;
    static constexpr qint64 kMaxPendingAgeS = 30LL * 86400;

    // clock: null for the system clock.
    explicit RatingClient(QObject* parent, ScheduleClock* clock = nullptr);

    // The views that exist now (the card, the rate page view).
    std::function<std::vector<RatingView*>()> views;
    // An accepted deletion: the card goes and the rate page starts again unrated.
    std::function<void()> deleted;
    LogCallback log;
    // In the UI preview a rating changes the settings and the views, but
    // nothing is sent and nothing opened.
    bool previewMode = false;

    // Stars chosen on the card or the rate page.
    void rateAndOpenStore(int stars);
    void submitComment(const QString& text);
    void deleteRating();
    // The resend of deferred items at start.
    void flushPending();
    // The store review opened again ("Rate on Microsoft Store").
    void retryStore();

    void sendComment(const QString& ratingId, const QString& comment, CommentCompletion done);
    void sendStoreClick(const QString& ratingId);
    void resendPendingItems(const QString& ratingId, CommentCompletion done);

    void say(const QString& line) const;
    qint64 nowMs() const;

private:
    void forEachView(const std::function<void(RatingView&)>& f) const;
    CommentCompletion finishCommentOnViews();
    void postRating(const QJsonObject& body, bool pending);
    void onRatingReply(int status, const QJsonObject& reply, bool transportError, const QJsonObject& body);
    void onPendingRatingReply(int status, const QJsonObject& reply, bool transportError);
    void onCommentReply(int status, const QJsonObject& reply, bool transportError, const QString& comment,
                        const CommentCompletion& done);
    void onDeleteReply(int status, const QJsonObject& reply, bool transportError);
    // After a try at a start that failed again: drops what waits when it was
    // tried too often or waits too long, or when none of it can go out.
    bool dropStalePending(QSettings& settings);
    void dropPending(QSettings& settings, int tries, qint64 ageS);
    // A request that cannot go out because there is no device id ends as one
    // without a network: deferred where that keeps it, failed otherwise.
    void notSentWithoutDeviceId(const QString& path, const RatingReplyHandler& handler);

    ScheduleClock* clock_;
};

// Something waits for a resend: notes since when (once).
void notePendingRatingItem(QSettings& settings, qint64 nowMs);
// Nothing waits any more: the bookkeeping goes.
void forgetPendingBookkeepingWhenIdle(QSettings& settings);

}  // namespace Sonvari
