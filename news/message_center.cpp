/*
 * Fetches the message feed over HTTP, keeps it in a cache file and in QSettings, and schedules
 * polls and retries. It also tracks each card's read state, which feeds the news dots. start loads
 * the cache and then arms the first-fetch, poll and card timers. fetch runs at most one request at
 * a time, and handleReply sorts its outcome into not-modified, a new feed, or a failure that arms
 * the retry ladder. Standby stops the fetch timers, and leaving it arms a delayed resume fetch.
 * State changes end in notifyChanged, which reports to listeners, recomputes the dot signature,
 * announces fresh unread cards after a fetch and reschedules the card timer.
 */
#include "news/message_center.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QUrlQuery>
#include <algorithm>

#include "app/save_file.h"
#include "online/reachability.h"
#include "online/schedule_clock.h"
#include "online/web_api.h"
#include "online/web_request.h"

namespace {

const QString kEtagKey = QStringLiteral("messages/etag");
// The request address the stored ETag belongs to: an ETag is only ever sent
// back to the address that gave it.
const QString kEtagUrlKey = QStringLiteral("messages/etagUrl");
// The time of the last good fetch, stored as an ISO string with milliseconds.
const QString kLastFetchKey = QStringLiteral("messages/lastFetch");
const QString kApiBaseKey = QStringLiteral("messages/apiBase");
// Holds the rating episode number whose question was viewed.
const QString kRatingViewedEpisodeKey = QStringLiteral("messages/ratingViewedEpisode");

QString oneDecimal(double v) { return QString::number(v, 'f', 1); }

// Retry-After as plain seconds, clamped to a sane range; 0 when absent, not a
// number (an HTTP date, say) or not above zero.
qint64 retryAfterSeconds(const QByteArray& header) {
    bool ok = false;
    const qint64 v = QString::fromLatin1(header.trimmed()).toLongLong(&ok, 10);
    if (!ok || v <= 0) return 0;
    // An accepted value is clamped to [kRetryAfterMinS, kRetryAfterMaxS]. For example, "120" stays
    // 120 when it lies inside those bounds.
    return std::clamp(v, MessageCenter::kRetryAfterMinS, MessageCenter::kRetryAfterMaxS);
}

}  // namespace

MessageCenter::MessageCenter(QObject* parent, const QString& cachePathOverride, const QString& settingsOrganisation,
                             const QString& settingsApplication, const QString& iniPath, const QString& apiBaseOverride,
                             Seams seams)
    : QObject(parent),
      cachePathOverride_(cachePathOverride),
      organisation_(settingsOrganisation),
      application_(settingsApplication),
      iniPath_(iniPath),
      apiBaseOverride_(apiBaseOverride),
      clock_(seams.clock ? seams.clock : &Sonvari::systemScheduleClock()),
      reachability_(seams.reachability) {

    // Each timer is parented to the centre and is destroyed with it.
    auto makeTimer = [this](bool singleShot) {
        auto* t = new Sonvari::ScheduleTimer(clock_, this);
        t->setSingleShot(singleShot);
        return t;
    };
    // Only the poll timer repeats; all the others fire once.
    pollTimer_ = makeTimer(false);
    pollTimer_->setInterval(kPollIntervalMs);
    firstFetchTimer_ = makeTimer(true);
    retryTimer_ = makeTimer(true);
    resumeTimer_ = makeTimer(true);
    networkReturnTimer_ = makeTimer(true);
    cardTimer_ = makeTimer(true);
    transferTimer_ = makeTimer(true);
    deadlineTimer_ = makeTimer(true);

    // Each timeout that starts a fetch checks standby_ first. fetch itself also refuses to run in
    // standby.
    connect(pollTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] {
        if (!standby_) fetch();
    });
    connect(firstFetchTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] {
        firstFetchPending_ = false;
        if (!standby_) fetch();
    });
    connect(retryTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] {
        if (standby_) return;
        say(QStringLiteral("MESSAGES: retry fetch"));
        fetch();
    });
    connect(resumeTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] {
        if (standby_) return;
        say(QStringLiteral("MESSAGES: resume fetch"));
        fetch();
    });
    connect(networkReturnTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] {
        if (standby_) return;
        say(QStringLiteral("MESSAGES: online again, fetch"));
        fetch();
    });
    // When a card's start or end time passes, visibility is recomputed; notifyChanged then arms
    // this timer again.
    connect(cardTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] { notifyChanged(false); });
    // Both the inactivity timer and the overall deadline end the transfer with the reason
    // "timeout".
    connect(transferTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] { abortReply("timeout"); });
    connect(deadlineTimer_, &Sonvari::ScheduleTimer::timeout, this, [this] { abortReply("timeout"); });
}

MessageCenter::~MessageCenter() {
    // The reply goes with the centre; its finished signal must not reach a
    // half-destroyed one.
    if (reply_) reply_->disconnect(this);
}

void MessageCenter::say(const QString& line) const {
    if (log) log(line);
}

// --- Fetch, cache, retry ----------------------------------------------------------

void MessageCenter::start() {
    // Repeated calls do nothing.
    if (started_) return;
    started_ = true;

    bool loaded = false;
    QFile file(cachePath());
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        // At most kMaxFeedBytes + 1 bytes are read, so an oversized file is never read whole, yet
        // the data still shows that it ran past the limit.
        const QByteArray data = file.read(SvCard::kMaxFeedBytes + 1);
        file.close();
        // fetched is true here, so unread visible cards from the cache are reported through
        // newCards at start-up.
        loaded = loadFeed(data, true);
    }
    // Without cached cards, a 304 answer would leave nothing to show, since the 304 path keeps
    // cards_ unchanged. So the stored tag is dropped.
    if (!loaded && openSettings()->contains(kEtagKey)) {
        dropStoredEtag();
        say(QStringLiteral("MESSAGES: no usable cache file, stored ETag dropped"));
    }

    firstFetchPending_ = true;
    firstFetchTimer_->start(kFirstFetchDelayMs);
    pollTimer_->start();
    scheduleCardTimer();

    // The reachability watch is set up once. It is connected only when a backend reports that it
    // is available.
    if (!networkWatchSet_) {
        networkWatchSet_ = true;
        if (!reachability_) reachability_ = Sonvari::systemNetworkReachability();
        if (reachability_ && reachability_->available())
            connect(reachability_, &Sonvari::NetworkReachability::reachabilityChanged, this,
                    &MessageCenter::onReachability);
        else
            say(QStringLiteral("MESSAGES: no network information backend, network return not watched"));
    }
}

void MessageCenter::fetch() {
    // While a reply is open, further calls are ignored.
    if (reply_) return;
    if (standby_) {
        say(QStringLiteral("MESSAGES: fetch ignored, the PC is in standby"));
        return;
    }
    if (firstFetchPending_) {
        firstFetchPending_ = false;
        firstFetchTimer_->stop();
    }
    // Pending fetch timers are stopped so that none of them starts a second fetch after this one.
    resumeTimer_->stop();
    networkReturnTimer_->stop();
    retryTimer_->stop();

    if (audienceProvider) {
        const QStringList audience = audienceProvider();
        // The audience changes only when the provider gives a non-empty list that differs from the
        // current one. Listeners hear about the change before the request is made.
        if (!audience.isEmpty() && audience != context_.audience) {
            context_.audience = audience;
            notifyChanged(false);
        }
    }

    // Only non-empty values are added to the query. For example, version "2.1" and channel "beta"
    // give "/api/messages?v=2.1&ch=beta".
    QUrl url(apiBase() + QStringLiteral("/api/messages"));
    QUrlQuery query;
    if (!context_.version.isEmpty()) query.addQueryItem(QStringLiteral("v"), context_.version);
    if (!context_.channel.isEmpty()) query.addQueryItem(QStringLiteral("ch"), context_.channel);
    if (!context_.lang.isEmpty()) query.addQueryItem(QStringLiteral("lang"), context_.lang);
    if (!context_.audience.isEmpty()) query.addQueryItem(QStringLiteral("aud"), context_.audience.join(QLatin1Char(',')));
    url.setQuery(query);
    // This exact encoded string is what a stored ETag is paired with.
    requestUrl_ = url.toString(QUrl::FullyEncoded);

    Sonvari::WebRequest request;
    request.url = url;
    request.header("User-Agent", "Sonvari-Messages/1.0").header("Accept", "application/json");
    request.redirects = Sonvari::RedirectRule::NoLessSafe;
    request.maxRedirects = 10;
    // The feed is bounded while it arrives: an announced or running size over
    // the limit ends the transfer before the body is held in memory. The
    // timers are this centre's own, below.
    request.maxBytes = SvCard::kMaxFeedBytes;
    {
        auto settings = openSettings();
        // A stored tag goes into a request header only when it is well formed;
        // it is sent to its own origin only, never after a redirect elsewhere.
        const QByteArray etag = settings->value(kEtagKey).toString().toUtf8();
        // The tag is sent only when the stored address equals this request string, so changing any
        // query value, such as lang, turns off the conditional request.
        if (isWellFormedEtag(etag) && settings->value(kEtagUrlKey).toString() == requestUrl_)
            request.header("If-None-Match", etag);
    }

    // The abort reason is cleared before the new reply starts, so a reason left from an earlier
    // reply cannot mark this one as aborted.
    abortReason_ = nullptr;
    auto* reply = new Sonvari::WebReply(request, this, clock_);
    reply_ = reply;
    // Each sign of activity restarts the inactivity timer, but only for the current reply.
    connect(reply, &Sonvari::WebReply::activity, this, [this, reply] {
        if (reply == reply_) transferTimer_->start(kTransferTimeoutMs);
    });
    connect(reply, &Sonvari::WebReply::finished, this, [this, reply] { handleReply(reply); });
    reply->start();
    transferTimer_->start(kTransferTimeoutMs);
    // Two limits apply: kTransferTimeoutMs without activity, and kRequestDeadlineMs in total.
    deadlineTimer_->start(kRequestDeadlineMs);
}

void MessageCenter::abortReply(const char* reason) {
    // Only the first abort counts; its reason is kept for handleReply.
    if (!reply_ || abortReason_) return;
    abortReason_ = reason;
    reply_->abort();
}

void MessageCenter::handleReply(Sonvari::WebReply* reply) {
    // Replies that are no longer current are ignored.
    if (reply != reply_) return;
    transferTimer_->stop();
    deadlineTimer_->stop();
    // An oversized feed is treated as aborted, so its body is never read.
    if (!abortReason_ && reply->outcome() == Sonvari::WebOutcome::TooLarge) abortReason_ = "feed_too_large";
    const QByteArray body = abortReason_ ? QByteArray() : reply->readAll();
    const int status = reply->httpStatus();
    // A tag is kept only when the answer came from the address itself: after
    // a redirect to another origin, that origin's tag means nothing here.
    const QUrl asked(requestUrl_);
    const QUrl answered = reply->url();
    const bool sameOrigin = answered.scheme() == asked.scheme() &&
                            answered.host().compare(asked.host(), Qt::CaseInsensitive) == 0 &&
                            answered.port(-1) == asked.port(-1);
    const QByteArray etag = sameOrigin ? reply->rawHeader("ETag") : QByteArray();
    const qint64 retryAfter = retryAfterSeconds(reply->rawHeader("Retry-After"));
    const QString failure = reply->failed() ? reply->errorString() : QString();
    const bool ok = !reply->failed();
    const char* aborted = abortReason_;
    const QString url = requestUrl_;

    // Every value is read from the reply before it is released. reply_ is cleared so that
    // callbacks below may start a new fetch.
    reply->deleteLater();
    reply_ = nullptr;
    abortReason_ = nullptr;
    lastStatus_ = status;
    lastRetryAfterS_ = retryAfter;

    // An abort is checked before the status, so an aborted reply is a failure whatever status it
    // carries.
    if (aborted) {
        handleFetchFailure(status, QString::fromLatin1(aborted));
    } else if (status == 304) {
        resetFetchState();
        openSettings()->setValue(kLastFetchKey, lastGoodFetch_.toString(Qt::ISODateWithMs));
        notifyChanged(false);
    } else if (ok && status == 200) {
        QList<SvCard::Card> parsed;
        QString word;
        if (SvCard::parseFeed(body, &parsed, &word)) {
            resetFetchState();
            const bool written = writeCache(body);
            if (!written)
                say(QStringLiteral("MESSAGES: cache file not written (%1), ETag dropped").arg(cachePath()));
            {
                auto settings = openSettings();
                settings->setValue(kLastFetchKey, lastGoodFetch_.toString(Qt::ISODateWithMs));
            }
            // A tag is stored only alongside a body that was written to disk, so a later 304 can
            // never confirm a body that is not cached.
            if (written && isWellFormedEtag(etag)) {
                auto settings = openSettings();
                settings->setValue(kEtagKey, QString::fromLatin1(etag));
                settings->setValue(kEtagUrlKey, url);
            } else {
                dropStoredEtag();
            }
            cards_ = parsed;
            notifyChanged(true);
        } else {
            // A body that fails to parse counts as a failure, and the parser's word is used as the
            // error.
            handleFetchFailure(status, word);
        }
    } else {
        // For example, a failed 503 with no error string becomes "http_503".
        handleFetchFailure(status, failure.isEmpty() ? QStringLiteral("http_%1").arg(status) : failure);
    }
    // fetchFinished fires after every current reply is handled, whether it succeeded or failed.
    if (fetchFinished) fetchFinished();
}

void MessageCenter::resetFetchState() {
    failed_ = false;
    failureCount_ = 0;
    failureWord_.clear();
    retryTimer_->stop();
    // The time in milliseconds is kept separately for the staleness checks.
    lastGoodFetch_ = clock_->nowUtc();
    lastGoodFetchMs_ = lastGoodFetch_.toMSecsSinceEpoch();
    // The poll timer restarts here, so the next regular fetch is counted from this success.
    if (!standby_) pollTimer_->start(kPollIntervalMs);
}

void MessageCenter::handleFetchFailure(int status, const QString& word) {
    failed_ = true;
    failureWord_ = word;
    ++failureCount_;
    QString line = QStringLiteral("MESSAGES: fetch failed http=%1 err=%2")
                       .arg(status)
                       .arg(word.isEmpty() ? QStringLiteral("-") : word);
    if (standby_) {
        line += QStringLiteral(", standby: the resume fetch follows");
    } else if (status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429) {
        retryTimer_->stop();
        line += QStringLiteral(", no quick retry (refused), next regular fetch in %1 h")
                    .arg(oneDecimal(static_cast<double>(kPollIntervalMs) / 3600000.0));
    } else {
        // Attempts 1 to 5 use kRetryLadderMs[n-1]. From attempt 6 on, the delay is uniform in base
        // ± jitter with a minimum of 1 ms; for example, x = 0.25 gives base − jitter/2.
        const int n = std::max(1, failureCount_);
        qint64 delay;
        if (n <= 5) {
            delay = kRetryLadderMs[n - 1];
        } else {
            const double x = QRandomGenerator::global()->generateDouble();
            delay = kLateRetryBaseMs + static_cast<qint64>((2.0 * x - 1.0) * static_cast<double>(kLateRetryJitterMs));
            delay = std::max<qint64>(1, delay);
        }
        // A 429 waits at least as long as Retry-After. For example, Retry-After 120 with a ladder
        // step of 30000 ms gives 120000 ms.
        if (status == 429 && lastRetryAfterS_ > 0) delay = std::max(delay, lastRetryAfterS_ * 1000);
        retryTimer_->start(delay);
        line += QStringLiteral(", retry in %1 s (attempt %2)").arg(oneDecimal(static_cast<double>(delay) / 1000.0)).arg(n);
    }
    say(line);
}

bool MessageCenter::writeCache(const QByteArray& body) {
    const QString path = cachePath();
    // The parent directory is created first, then the file is replaced by writeFileAtomically.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeFileAtomically(path, body);
}

bool MessageCenter::isWellFormedEtag(const QByteArray& tag) {
    // A tag must be at most kMaxEtagBytes long, may start with "W/", and must be quoted, with
    // printable ASCII inside except '"'. For example, W/"abc" passes, while "a b" and abc fail.
    if (tag.size() > kMaxEtagBytes) return false;
    const QByteArray opaque = tag.startsWith("W/") ? tag.mid(2) : tag;
    if (opaque.size() < 2 || !opaque.startsWith('"') || !opaque.endsWith('"')) return false;
    for (qsizetype i = 1; i + 1 < opaque.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(opaque[i]);
        if (c < 0x21 || c > 0x7E || c == '"') return false;
    }
    return true;
}

void MessageCenter::dropStoredEtag() {
    auto settings = openSettings();
    settings->remove(kEtagKey);
    settings->remove(kEtagUrlKey);
}

bool MessageCenter::fetchIfStale(qint64 maxAgeMs) {
    // The result is true only when a request actually started.
    if (!started_ || standby_ || reply_) return false;
    // A fetch counts as fresh only after a success with no failure since, and no older than
    // maxAgeMs.
    if (!failed_ && lastGoodFetchMs_ > 0 && clock_->nowMs() - lastGoodFetchMs_ <= maxAgeMs) return false;
    fetch();
    return reply_ != nullptr;
}

bool MessageCenter::loadFeed(const QByteArray& feed, bool fetched, QString* error) {
    QList<SvCard::Card> parsed;
    // On a parse failure, cards_ is left unchanged and the parser fills error.
    if (!SvCard::parseFeed(feed, &parsed, error)) return false;
    cards_ = parsed;
    notifyChanged(fetched);
    return true;
}

void MessageCenter::onReachability(bool online) {
    if (!online) return;
    // Going online is ignored while a fetch is running or already pending, or during standby.
    if (!started_ || reply_ || firstFetchPending_ || standby_ || resumeTimer_->isActive()) return;
    if (!failed_ && lastGoodFetchMs_ > 0 && clock_->nowMs() - lastGoodFetchMs_ <= kNetworkReturnAgeMs) return;
    // A delayed fetch replaces any pending retry. Further online events while that timer runs do
    // not restart it.
    if (!networkReturnTimer_->isActive()) {
        retryTimer_->stop();
        networkReturnTimer_->start(kNetworkReturnDelayMs);
    }
}

void MessageCenter::enterStandby() {
    if (standby_) return;
    standby_ = true;
    // The card, transfer and deadline timers keep running, so a reply that is already open can
    // still finish.
    pollTimer_->stop();
    firstFetchTimer_->stop();
    retryTimer_->stop();
    resumeTimer_->stop();
    networkReturnTimer_->stop();
    say(QStringLiteral("MESSAGES: standby, fetch timers stopped"));
}

void MessageCenter::leaveStandby() {
    if (!standby_) return;
    standby_ = false;
    firstFetchPending_ = false;
    retryTimer_->stop();
    // The resume fetch comes after kResumeDelayMs, and the poll interval counts from now.
    resumeTimer_->start(kResumeDelayMs);
    pollTimer_->start(kPollIntervalMs);
    say(QStringLiteral("MESSAGES: resume, fetch in %1 s").arg(oneDecimal(static_cast<double>(kResumeDelayMs) / 1000.0)));
    notifyChanged(false);
}

QString MessageCenter::apiBase() const {
    // The order is: the constructor override, then a valid setting, then the base from the
    // environment.
    if (!apiBaseOverride_.isEmpty()) return apiBaseOverride_;
    const QString value = openSettings()->value(kApiBaseKey).toString().trimmed();
    // Without the setting, the built-in base, or its loopback-only stand-in
    // from the environment that local runs and tests point at their server.
    if (value.isEmpty()) return QString::fromStdString(apiBaseFromEnvironment());
    if (isValidApiBase(value)) {
        say(QStringLiteral("MESSAGES: messages/apiBase override active (%1)").arg(value));
        // The path is appended to it: one trailing "/" goes, as with the other bases.
        return value.endsWith(QLatin1Char('/')) ? value.chopped(1) : value;
    }
    say(QStringLiteral("MESSAGES: messages/apiBase ignored (needs https, or http on loopback)"));
    return QString::fromStdString(apiBaseFromEnvironment());
}

bool MessageCenter::isValidApiBase(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    // https is accepted with any host; http only with the loopback names listed.
    if (url.scheme() == QLatin1String("https")) return true;
    const QString host = url.host();
    return url.scheme() == QLatin1String("http") &&
           (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"));
}

QString MessageCenter::cachePath() const {
    if (!cachePathOverride_.isEmpty()) return cachePathOverride_;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/messages_cache.json");
}

std::unique_ptr<QSettings> MessageCenter::openSettings() const {
    // Each call opens a fresh QSettings: the INI file when iniPath_ is set, otherwise the native
    // store under organisation and application.
    if (iniPath_.isEmpty()) return std::make_unique<QSettings>(organisation_, application_);
    return std::make_unique<QSettings>(iniPath_, QSettings::IniFormat);
}

// --- Card selection --------------------------------------------------------------------

bool MessageCenter::isEligible(const SvCard::Card& card) const {
    // Channel "all" matches any channel. Otherwise the card's channel must equal the context
    // channel, and an empty context channel excludes the card.
    if (card.channel != QLatin1String("all") && (context_.channel.isEmpty() || context_.channel != card.channel))
        return false;
    // Only cards for "everyone" are shown; context_.audience plays no part here.
    if (card.audience != QLatin1String("everyone")) return false;
    const QVersionNumber app = SvCard::parseCardVersion(context_.version);
    // The version bounds apply only when the app version parses. Each bound that parses is
    // inclusive.
    if (!app.isNull()) {
        const QVersionNumber min = SvCard::parseCardVersion(card.minVersion);
        const QVersionNumber max = SvCard::parseCardVersion(card.maxVersion);
        if (!min.isNull() && app < min) return false;
        if (!max.isNull() && app > max) return false;
    }
    const QDateTime now = clock_->nowUtc();
    const QDateTime starts = SvCard::parseCardTime(card.startsAt);
    const QDateTime ends = SvCard::parseCardTime(card.endsAt);
    // The start time is inclusive and the end time exclusive.
    if (starts.isValid() && now < starts) return false;
    if (ends.isValid() && now >= ends) return false;
    return true;
}

QList<SvCard::Card> MessageCenter::visibleCards() const {
    QList<SvCard::Card> out;
    for (const SvCard::Card& c : cards_) {
        if (!isEligible(c)) continue;
        // A show-once card is hidden once its "seen" value equals the current revision, so a new
        // revision shows again.
        if (c.showOnce && cardStateIs(QStringLiteral("seen"), c.key, c.revision)) continue;
        out.append(c);
    }
    return out;
}

QList<SvCard::Card> MessageCenter::unreadVisibleCards() const {
    QList<SvCard::Card> out;
    for (const SvCard::Card& c : visibleCards())
        if (!isCardRead(c.key, c.revision)) out.append(c);
    return out;
}

void MessageCenter::scheduleCardTimer() {
    if (!started_) return;
    const qint64 now = clock_->nowMs();
    qint64 next = kCardTimerMaxMs;
    for (const SvCard::Card& c : cards_) {
        for (const QString* text : {&c.startsAt, &c.endsAt}) {
            const QDateTime t = SvCard::parseCardTime(*text);
            if (!t.isValid()) continue;
            const qint64 d = t.toMSecsSinceEpoch() - now;
            // The timer wakes 250 ms after the earliest future start or end, for example 10250 ms
            // for a start 10 s away. The delay is capped at kCardTimerMaxMs and is at least 50 ms.
            if (d > 0 && d + 250 < next) next = d + 250;
        }
    }
    cardTimer_->start(std::max<qint64>(50, next));
}

// --- Read state and dots ------------------------------------------------------------------

void MessageCenter::writeSetting(const QString& key, int value) {
    auto settings = openSettings();
    settings->setValue(key, value);
    settings->sync();
    // When a write fails, the value is kept in fallbackSettings_, which storedValueIs consults
    // first. The warning is logged once per centre.
    if (settings->status() != QSettings::NoError) {
        fallbackSettings_.insert(key, value);
        if (!settingsWarningLogged_) {
            settingsWarningLogged_ = true;
            say(QStringLiteral("MESSAGES: settings not writable (status %1, %2), kept for this session only")
                    .arg(static_cast<int>(settings->status()))
                    .arg(key));
        }
    } else {
        fallbackSettings_.remove(key);
    }
}

void MessageCenter::writeCardState(const QString& field, const QString& cardKey, int revision) {
    // The key is "messages/<field>/<cardKey>" and the value is the revision. For example,
    // "messages/viewed/promo" holds 3.
    writeSetting(QStringLiteral("messages/%1/%2").arg(field, cardKey), revision);
}

bool MessageCenter::storedValueIs(const QString& key, int value) const {
    const auto held = fallbackSettings_.constFind(key);
    // A value held for the session takes precedence over the stored one.
    if (held != fallbackSettings_.cend()) return held.value() == value;
    const QVariant v = openSettings()->value(key);
    if (!v.isValid()) return false;
    bool ok = false;
    const int stored = v.toInt(&ok);
    return ok && stored == value;
}

bool MessageCenter::cardStateIs(const QString& field, const QString& cardKey, int revision) const {
    return storedValueIs(QStringLiteral("messages/%1/%2").arg(field, cardKey), revision);
}

bool MessageCenter::isCardRead(const QString& cardKey, int revision) const {
    // A card counts as read when its viewed, seen or autoOpened state matches the current
    // revision; "notified" does not count.
    return cardStateIs(QStringLiteral("viewed"), cardKey, revision) || cardStateIs(QStringLiteral("seen"), cardKey, revision) ||
           cardStateIs(QStringLiteral("autoOpened"), cardKey, revision);
}

void MessageCenter::markViewed(const QString& cardKey, int revision) {
    // viewedChanged only recomputes the dots; the card lists are unchanged.
    if (isCardRead(cardKey, revision)) return;
    writeCardState(QStringLiteral("viewed"), cardKey, revision);
    viewedChanged();
}

void MessageCenter::markSeen(const QString& cardKey, int revision) {
    // markSeen always writes and triggers a full notify, because visibleCards hides show-once
    // cards that are seen.
    writeCardState(QStringLiteral("seen"), cardKey, revision);
    notifyChanged(false);
}

void MessageCenter::markNotified(const QString& cardKey, int revision) {
    writeCardState(QStringLiteral("notified"), cardKey, revision);
}

void MessageCenter::markViewedKeys(const QStringList& keys) {
    bool wrote = false;
    for (const QString& key : keys) {
        // Keys that are not among the current cards are skipped. A duplicate key is found read the
        // second time and is skipped too.
        const auto it = std::find_if(cards_.cbegin(), cards_.cend(), [&](const SvCard::Card& c) { return c.key == key; });
        if (it == cards_.cend()) continue;
        if (isCardRead(it->key, it->revision)) continue;
        writeCardState(QStringLiteral("viewed"), it->key, it->revision);
        wrote = true;
    }
    if (wrote) viewedChanged();
}

void MessageCenter::markAllViewed(bool includeGoals) {
    QStringList keys;
    for (const SvCard::Card& c : cards_)
        if (includeGoals || c.type != QLatin1String("goal")) keys.append(c.key);
    markViewedKeys(keys);
}

void MessageCenter::markRatingQuestionViewed() {
    if (!ratingCard_ || ratingViewedThisEpisode()) return;
    // With an episode of 1 or more, the state is persisted; otherwise only an in-memory flag
    // records it, for this centre's lifetime.
    if (ratingEpisode_ > 0)
        writeSetting(kRatingViewedEpisodeKey, ratingEpisode_);
    else
        ratingViewedWithoutEpisode_ = true;
    viewedChanged();
}

bool MessageCenter::ratingViewedThisEpisode() const {
    if (!ratingCard_) return false;
    if (ratingEpisode_ < 1) return ratingViewedWithoutEpisode_;
    return storedValueIs(kRatingViewedEpisodeKey, ratingEpisode_);
}

void MessageCenter::setRatingCard(QObject* card, int episode) {
    // This is a no-op for the same card with the same episode, or for null again.
    if (card == ratingCard_.data() && !(card && episode != ratingEpisode_)) return;
    ratingCard_ = card;
    ratingEpisode_ = card ? episode : 0;
    notifyChanged(false);
}

NewsDots::Dots MessageCenter::dots() const {
    const bool ratingViewed = ratingViewedThisEpisode();
    return NewsDots::compute(
        visibleCards(), [this](const SvCard::Card& c) { return isCardRead(c.key, c.revision); }, !ratingCard_.isNull(),
        ratingViewed);
}

QString MessageCenter::dotsSignature(const NewsDots::Dots& d) {
    // For example, "1|2|0|1|promo@3". viewedChanged compares these strings to suppress repeated
    // dotsChanged signals.
    return QStringLiteral("%1|%2|%3|%4|%5@%6")
        .arg(d.newsDot ? 1 : 0)
        .arg(d.unread)
        .arg(d.ratingDot ? 1 : 0)
        .arg(d.important)
        .arg(d.hasImportant ? d.firstImportant.key : QString())
        .arg(d.hasImportant ? d.firstImportant.revision : 0);
}

void MessageCenter::notifyChanged(bool fetched) {
    // The order is: stateChanged, then the dots, then newCards (only after a fetch, and only when
    // there are fresh cards), then the card timer.
    if (stateChanged) stateChanged();
    viewedChanged();
    if (fetched && newCards) {
        const QList<SvCard::Card> fresh = unreadVisibleCards();
        if (!fresh.isEmpty()) newCards(fresh);
    }
    scheduleCardTimer();
}

void MessageCenter::viewedChanged() {
    const QString signature = dotsSignature(dots());
    if (signature == dotsSignature_) return;
    dotsSignature_ = signature;
    if (dotsChanged) dotsChanged();
}
