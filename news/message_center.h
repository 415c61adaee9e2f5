#pragma once
// The message centre: downloads the card feed, validates it, keeps the last
// good feed in a cache file and its ETag in the settings, polls every six
// hours, retries failures on a ladder and then hourly with jitter, pauses in
// standby, fetches again after a resume and when the network comes back;
// selects the cards that target this installation now, keeps their read state
// per key and revision, and computes the unread dots. It reports only through
// the callbacks its owner sets. GUI thread only.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <functional>
#include <memory>

#include "news/card.h"
#include "news/news_dots.h"


namespace Sonvari {
class ScheduleClock;
class ScheduleTimer;
class NetworkReachability;
class WebReply;
}  // namespace Sonvari

// What tests replace: the clock of "now" and of every timer, and the network
// reachability source (null: the system's).
struct MessageCenterSeams {
    Sonvari::ScheduleClock* clock = nullptr;
    Sonvari::NetworkReachability* reachability = nullptr;
};

class MessageCenter : public QObject {
    Q_OBJECT
public:
    struct RequestContext {
        QString version;       // application version, "2.6.50"
        QString lang;          // "de" or "en"
        QString channel;       // "store" or "website"
        QStringList audience;  // "everyone"
    };

    using Seams = MessageCenterSeams;

    // Fixed timing of the centre, in milliseconds.
    static constexpr qint64 kFirstFetchDelayMs = 6000;
    static constexpr qint64 kPollIntervalMs = 21600000;
    static constexpr qint64 kRetryLadderMs[5] = {10000, 30000, 90000, 300000, 900000};
    static constexpr qint64 kLateRetryBaseMs = 3600000;
    static constexpr qint64 kLateRetryJitterMs = 600000;
    static constexpr qint64 kResumeDelayMs = 15000;
    static constexpr qint64 kNetworkReturnDelayMs = 2000;
    static constexpr qint64 kNetworkReturnAgeMs = 3600000;
    static constexpr qint64 kCardTimerMaxMs = 86400000;
    static constexpr qint64 kTransferTimeoutMs = 8000;
    // However the answer trickles in, a request ends after this long.
    static constexpr qint64 kRequestDeadlineMs = 60000;
    // The longest entity tag that is stored and sent back.
    static constexpr qsizetype kMaxEtagBytes = 256;
    // Bounds of a Retry-After that is honoured.
    static constexpr qint64 kRetryAfterMinS = 1;
    static constexpr qint64 kRetryAfterMaxS = 86400;

    // Empty texts: the default cache file, the native settings store of
    // (organisation, application), the settings rule of apiBase().
    MessageCenter(QObject* parent, const QString& cachePathOverride = QString(),
                  const QString& settingsOrganisation = QStringLiteral("Sonvari"),
                  const QString& settingsApplication = QStringLiteral("Sonvari"), const QString& iniPath = QString(),
                  const QString& apiBaseOverride = QString(), Seams seams = Seams());
    ~MessageCenter() override;

    // --- Callbacks (each may be empty) ---------------------------------------------
    std::function<void()> dotsChanged;
    std::function<void()> stateChanged;
    // Unread visible cards after a fetch or a cache load.
    std::function<void(const QList<SvCard::Card>&)> newCards;
    std::function<void()> fetchFinished;
    std::function<void(const QString&)> log;
    // The audience words of this installation, asked before every request.
    std::function<QStringList()> audienceProvider;

    // --- Fetch, cache, retry --------------------------------------------------------
    // Loads the cache, arms the first fetch (6 s), the poll and the card timer,
    // and watches the network. Once.
    void start();
    // Sends the feed request now, unless one is in flight or in standby.
    void fetch();
    // Fetches when the last fetch failed or is older than maxAgeMs; whether a
    // request is in flight afterwards.
    bool fetchIfStale(qint64 maxAgeMs);
    bool loadFeed(const QByteArray& feed, bool fetched, QString* error = nullptr);
    QString apiBase() const;
    static bool isValidApiBase(const QString& text);
    // A well-formed entity tag: optionally "W/", then a quoted run of
    // printable characters other than the quote, at most kMaxEtagBytes long.
    static bool isWellFormedEtag(const QByteArray& tag);
    QString cachePath() const;
    std::unique_ptr<QSettings> openSettings() const;
    void enterStandby();
    void leaveStandby();
    void setRequestContext(const RequestContext& context) { context_ = context; }

    const QList<SvCard::Card>& cards() const { return cards_; }
    bool isFetching() const { return reply_ != nullptr; }
    bool lastFetchFailed() const { return failed_; }
    int lastHttpStatus() const { return lastStatus_; }
    const RequestContext& requestContext() const { return context_; }
    QString lastFailureWord() const { return failureWord_; }

    // --- Card selection ---------------------------------------------------------------
    bool isEligible(const SvCard::Card& card) const;
    QList<SvCard::Card> visibleCards() const;
    // The visible cards not read at their revision (goal cards included); what
    // the `newCards` callback receives.
    QList<SvCard::Card> unreadVisibleCards() const;
    void scheduleCardTimer();

    // --- Read state and dots -------------------------------------------------------------
    void writeSetting(const QString& key, int value);
    void writeCardState(const QString& field, const QString& cardKey, int revision);
    bool cardStateIs(const QString& field, const QString& cardKey, int revision) const;
    bool isCardRead(const QString& cardKey, int revision) const;
    void markViewed(const QString& cardKey, int revision);
    void markSeen(const QString& cardKey, int revision);
    void markNotified(const QString& cardKey, int revision);
    void markViewedKeys(const QStringList& keys);
    void markAllViewed(bool includeGoals);
    // The window's page-viewed step calls this once the rating question was
    // on the news page for a second: records the episode and updates the dots.
    void markRatingQuestionViewed();
    bool ratingViewedThisEpisode() const;
    void setRatingCard(QObject* card, int episode);
    QObject* ratingCard() const { return ratingCard_.data(); }
    int ratingEpisode() const { return ratingEpisode_; }
    NewsDots::Dots dots() const;
    static QString dotsSignature(const NewsDots::Dots& dots);
    void notifyChanged(bool fetched);
    void viewedChanged();

private:
    void say(const QString& line) const;
    // The integer under key (the session's fallback first) equals value.
    bool storedValueIs(const QString& key, int value) const;
    void handleReply(Sonvari::WebReply* reply);
    void resetFetchState();
    void handleFetchFailure(int status, const QString& word);
    bool writeCache(const QByteArray& body);
    void dropStoredEtag();
    void onReachability(bool online);
    void abortReply(const char* reason);

    // construction
    QString cachePathOverride_;
    QString organisation_;
    QString application_;
    QString iniPath_;
    QString apiBaseOverride_;
    Sonvari::ScheduleClock* clock_;
    Sonvari::NetworkReachability* reachability_;

    Sonvari::ScheduleTimer* pollTimer_ = nullptr;
    Sonvari::ScheduleTimer* firstFetchTimer_ = nullptr;
    Sonvari::ScheduleTimer* retryTimer_ = nullptr;
    Sonvari::ScheduleTimer* resumeTimer_ = nullptr;
    Sonvari::ScheduleTimer* networkReturnTimer_ = nullptr;
    Sonvari::ScheduleTimer* cardTimer_ = nullptr;
    Sonvari::ScheduleTimer* transferTimer_ = nullptr;
    Sonvari::ScheduleTimer* deadlineTimer_ = nullptr;

    RequestContext context_;
    QList<SvCard::Card> cards_;

    QHash<QString, int> fallbackSettings_;
    QPointer<QObject> ratingCard_;
    int ratingEpisode_ = 0;

    QDateTime lastGoodFetch_;
    qint64 lastGoodFetchMs_ = 0;

    QString failureWord_;
    QString dotsSignature_;
    int lastStatus_ = 0;
    qint64 lastRetryAfterS_ = 0;
    int failureCount_ = 0;

    // the request in flight
    Sonvari::WebReply* reply_ = nullptr;
    QString requestUrl_;
    const char* abortReason_ = nullptr;

    bool started_ = false;
    bool failed_ = false;
    bool standby_ = false;
    bool firstFetchPending_ = false;
    bool networkWatchSet_ = false;
    bool ratingViewedWithoutEpisode_ = false;
    bool settingsWarningLogged_ = false;
};
