/*
 * Reads and writes the rating keys of the settings store, turns status words into the enum and
 * back, and decides whether the rating prompt is due. readRatingState turns the stored ISO times
 * into epoch seconds, with 0 for a missing or unreadable text, and the due rule treats 0 as an
 * unknown time through elapsed(). isRatingPromptDue first applies the age and usage limits, then
 * the rule of the current status. For a finished rating it compares versions with sameVersion,
 * which trims both texts, splits them at the dots and compares digit parts by value.
 */
#include "online/rating_state.h"

#include <QDateTime>
#include <QVariant>
#include <limits>
#include <vector>

namespace Sonvari {

namespace {

// Only the bytes A to Z are lowered; every other byte, including those of UTF-8 sequences, is
// compared as it is.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a run of digits, saturating instead of overflowing.
unsigned long long digitsValue(std::string_view s) {
    constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
    unsigned long long v = 0;
    for (char c : s) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // v * 10 + d stays at or below kMax exactly when v <= (kMax - d) / 10, so the test finds
        // the overflow before the multiplication is made.
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

std::string_view trimmedVersion(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // Only one leading "v" is dropped, after the blanks are trimmed: " v2.6 " becomes "2.6".
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

// "2..6" gives the parts "2", "", "6", and a trailing dot gives an empty last part; an empty part
// is not digits, so sameVersion compares it as text.
std::vector<std::string_view> versionParts(std::string_view s) {
    std::vector<std::string_view> parts;
    if (s.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// At least `span` seconds from `since` to `now`, with `since` known and not
// in the future.
bool elapsed(qint64 since, qint64 now, qint64 span) { return since > 0 && now >= since && now - since >= span; }

}  // namespace

QSettings ratingSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

QString ratingIsoTime(const QDateTime& utc) { return utc.toUTC().toString(Qt::ISODate); }

// A text that names the epoch itself also gives 0, so it reads as unknown, like an empty text.
qint64 isoToEpochSeconds(const QString& text) {
    if (text.isEmpty()) return 0;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

// A missing counter key reads as 0, and a missing status reads as an empty word, which becomes
// None.
RatingState readRatingState(QSettings& settings) {
    RatingState s;
    s.firstLaunchAt = isoToEpochSeconds(settings.value(RatingKeys::firstLaunchAt).toString());
    s.launchCount = settings.value(RatingKeys::launchCount, 0).toInt();
    s.runtimeMinutes = settings.value(RatingKeys::runtimeMinutes, 0).toInt();
    s.status = ratingStatusFromWord(settings.value(RatingKeys::status).toString().toStdString());
    s.promptCount = settings.value(RatingKeys::promptCount, 0).toInt();
    s.lastPromptAt = isoToEpochSeconds(settings.value(RatingKeys::lastPromptAt).toString());
    s.doneAt = isoToEpochSeconds(settings.value(RatingKeys::doneAt).toString());
    s.doneVersion = settings.value(RatingKeys::doneVersion).toString().toStdString();
    return s;
}

RatingStatus ratingStatusFromWord(std::string_view word) {
    if (equalsIgnoringAsciiCase(word, "later")) return RatingStatus::Later;
    if (equalsIgnoringAsciiCase(word, "never")) return RatingStatus::Never;
    if (equalsIgnoringAsciiCase(word, "done")) return RatingStatus::Done;
    return RatingStatus::None;
}

const char* ratingStatusWord(RatingStatus status) {
    switch (status) {
        case RatingStatus::Later:
            return "later";
        case RatingStatus::Never:
            return "never";
        case RatingStatus::Done:
            return "done";
        case RatingStatus::None:
            break;
    }
    return "none";
}

// A done status with a missing or zero star count does not count as a stored rating.
bool hasStoredRating(QSettings& settings) {
    return ratingStatusFromWord(settings.value(RatingKeys::status).toString().toStdString()) == RatingStatus::Done &&
           settings.value(RatingKeys::stars, 0).toInt() > 0;
}

// Reads the machine-wide native store (SystemScope), not the per-user store that ratingSettings
// opens.
bool readInstallChannel() {
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Sonvari"),
                      QStringLiteral("Sonvari"));
    const QString channel = machine.value(QStringLiteral("InstallChannel")).toString();
    return channel.size() == 5 && equalsIgnoringAsciiCase(channel.toStdString(), "store");
}

// Never ends the check at once. Otherwise the first start must lie at least kRatingFirstAskAfterS
// in the past. Only then does the rule of the status decide.
bool isRatingPromptDue(const RatingState& state, qint64 nowS, std::string_view appVersion) {
    if (state.status == RatingStatus::Never) return false;
    if (!elapsed(state.firstLaunchAt, nowS, kRatingFirstAskAfterS)) return false;
    // Only a shortfall on both counts blocks the prompt: 3 launches with 200 minutes passes,
    // because the minutes reach 180.
    if (state.launchCount < kRatingMinLaunches && state.runtimeMinutes < kRatingMinMinutes) return false;
    switch (state.status) {
        case RatingStatus::None:
            return state.promptCount < kRatingMaxPrompts;
        case RatingStatus::Later:
            return state.promptCount < kRatingMaxPrompts && elapsed(state.lastPromptAt, nowS, kRatingLaterAgainS);
        case RatingStatus::Done:
            // A done rating is asked about again only when both versions are known and differ: a
            // doneVersion of "2.6" with an app at "2.6.0" is never due.
            return elapsed(state.doneAt, nowS, kRatingDoneAgainS) && !state.doneVersion.empty() &&
                   !appVersion.empty() && !sameVersion(state.doneVersion, appVersion);
        case RatingStatus::Never:
            break;
    }
    return false;
}

// Worked example: "v2.6" and "2.06.0" give [2, 6] and [2, 06, 0]. The missing third part counts as
// "0", and 6 equals 06 by value, so the result is true. With "2.6-beta" against "2.6", the part
// "6-beta" is not digits, so it is compared as text and the result is false.
bool sameVersion(std::string_view a, std::string_view b) {
    const std::vector<std::string_view> pa = versionParts(trimmedVersion(a));
    const std::vector<std::string_view> pb = versionParts(trimmedVersion(b));
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
        const std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
        if (isDigits(x) && isDigits(y)) {
            if (digitsValue(x) != digitsValue(y)) return false;
        } else if (x != y) {
            return false;
        }
    }
    return true;
}

void recordRatingAnswer(QSettings& settings, RatingStatus status) {
    settings.setValue(RatingKeys::status, QString::fromLatin1(ratingStatusWord(status)));
    // Clears the episode flag that the schedule reads when it decides between a new episode and
    // showing an open one again.
    settings.setValue(RatingKeys::episodeOpen, false);
}

}  // namespace Sonvari
