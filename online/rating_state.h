#pragma once
// The persistent rating state: the "rating/" keys of the settings store, the
// status word, the start counters and the rule that says when the user is
// asked again. Nothing is cached: every reader opens the store anew, so that
// the card, the rate page and the schedule always see the same state.
#include <QSettings>
#include <QString>
#include <QtGlobal>
#include <string>
#include <string_view>

class QDateTime;

namespace Sonvari {

// The keys, in one place for the schedule, the client, the views and the tests.
namespace RatingKeys {
inline const QString status = QStringLiteral("rating/status");
inline const QString stars = QStringLiteral("rating/stars");
inline const QString doneAt = QStringLiteral("rating/doneAt");
inline const QString doneVersion = QStringLiteral("rating/doneVersion");
inline const QString promptCount = QStringLiteral("rating/promptCount");
inline const QString lastPromptAt = QStringLiteral("rating/lastPromptAt");
inline const QString episodeOpen = QStringLiteral("rating/episodeOpen");
inline const QString firstLaunchAt = QStringLiteral("rating/firstLaunchAt");
inline const QString launchCount = QStringLiteral("rating/launchCount");
inline const QString runtimeMinutes = QStringLiteral("rating/runtimeMinutes");
inline const QString lastSendError = QStringLiteral("rating/lastSendError");
inline const QString ratingId = QStringLiteral("rating/ratingId");
inline const QString pendingJson = QStringLiteral("rating/pendingJson");
inline const QString pendingComment = QStringLiteral("rating/pendingComment");
inline const QString pendingStoreClick = QStringLiteral("rating/pendingStoreClick");
inline const QString commentSent = QStringLiteral("rating/commentSent");
inline const QString storeLinkOpenedAt = QStringLiteral("rating/storeLinkOpenedAt");
// Bookkeeping of the deferred items: since when something waits, and at how
// many starts it was tried again.
inline const QString pendingSince = QStringLiteral("rating/pendingSince");
inline const QString pendingTries = QStringLiteral("rating/pendingTries");
inline const QString autoOpenedRating = QStringLiteral("messages/autoOpenedRating");
}  // namespace RatingKeys

enum class RatingStatus { None = 0, Later = 1, Never = 2, Done = 3 };

struct RatingState {
    qint64 firstLaunchAt = 0;  // seconds since the epoch, 0 when unknown
    qint32 launchCount = 0;
    qint32 runtimeMinutes = 0;
    RatingStatus status = RatingStatus::None;
    qint32 promptCount = 0;
    qint64 lastPromptAt = 0;
    qint64 doneAt = 0;
    std::string doneVersion;  // UTF-8
};

// Timing of the due rule, in seconds.
inline constexpr qint64 kRatingFirstAskAfterS = 604800;   // 7 days after the first start
inline constexpr qint64 kRatingLaterAgainS = 2592000;     // 30 days after "Later"
inline constexpr qint64 kRatingDoneAgainS = 31536000;     // a year after a rating, with a new version
inline constexpr qint32 kRatingMinLaunches = 5;
inline constexpr qint32 kRatingMinMinutes = 180;
inline constexpr qint32 kRatingMaxPrompts = 3;

// The settings store of the program (organisation and application "Sonvari").
QSettings ratingSettings();

// UTC time as the ISO text the keys hold ("2026-06-01T12:00:00Z").
QString ratingIsoTime(const QDateTime& utc);
// Seconds since the epoch; 0 for an empty or unreadable text.
qint64 isoToEpochSeconds(const QString& text);

RatingState readRatingState(QSettings& settings);
// "later", "never", "done" in any ASCII case; everything else is none.
RatingStatus ratingStatusFromWord(std::string_view word);
// "none", "later", "never" or "done".
const char* ratingStatusWord(RatingStatus status);
// A rating given and kept: status done with 1 or more stars.
bool hasStoredRating(QSettings& settings);
// The installer's machine-wide "InstallChannel" is "store" (any ASCII case).
bool readInstallChannel();

bool isRatingPromptDue(const RatingState& state, qint64 nowS, std::string_view appVersion);
// Versions compared part by part ("2.6" equals "2.6.0", "06" equals "6"),
// blanks and a leading "v" ignored, other parts compared exactly.
bool sameVersion(std::string_view a, std::string_view b);

// The answers "Later" and "Don't ask again" of the card (and done, which is
// never passed): the status word, the episode closed.
void recordRatingAnswer(QSettings& settings, RatingStatus status);

}  // namespace Sonvari
