#pragma once
// Message cards: the records, the JSON feed format the web service publishes,
// and the parsers that turn untrusted feed bytes into validated cards. Every
// member is checked, clamped or defaulted; invalid cards are dropped; every
// link passes isAllowedLink. No network, settings or widgets here.
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVersionNumber>

#include "app/plain_text.h"
#include "news/card_rules.h"

namespace SvCard {

// Limits of untrusted input.
inline constexpr qsizetype kMaxFeedBytes = 262144;
inline constexpr qsizetype kMaxCardJsonBytes = 16384;
inline constexpr int kMaxCards = 50;
inline constexpr int kMaxBlocks = 30;
inline constexpr int kBodyTextBudget = 6000;
inline constexpr int kMaxListItems = 12;
inline constexpr int kMaxRunChars = 1000;
inline constexpr int kMaxHeadingChars = 120;
inline constexpr int kMaxButtonLabelChars = 40;
inline constexpr int kMaxBadgeChars = 24;

struct Run {
    QString text;
    bool b = false;
    bool i = false;
    bool u = false;
    QString color;  // palette word or empty
    QString size;   // "S", "M", "L", "XL" or empty
    QString href;   // allowed link or empty
};

struct Block {
    QString kind;   // heading, paragraph, list, button, divider, badge
    QString level;  // heading: S, M, L
    QString align;  // paragraph: left, center or empty
    QString style;  // list: bullet, number; button: primary, secondary
    QString text;   // badge text
    QString label;  // button label
    QString url;    // button target
    QString color;  // badge colour word or empty
    QList<Run> runs;
    QList<QList<Run>> items;
};

struct Body {
    QString title;
    QList<Block> blocks;
};

struct Card {
    QString key;
    int revision = 1;
    QString type;
    QString accent;
    QString icon = QStringLiteral("none");
    QString defaultLanguage;
    QMap<QString, Body> content;  // "de", "en"
    QString audience = QStringLiteral("everyone");
    QString channel = QStringLiteral("all");
    QString minVersion;
    QString maxVersion;
    QString startsAt;
    QString endsAt;
    QString priority = QStringLiteral("normal");
    bool dismissible = true;
    bool showOnce = true;
    QString id;
    QString updatedAt;
};

// Feed bytes to cards. On failure `cards` is left alone and `error` gets one of
// "feed_too_large", "invalid_json", "feed_not_ok", "no_cards_array",
// "not_a_feed"; on success it is cleared.
bool parseFeed(const QByteArray& feed, QList<Card>* cards = nullptr, QString* error = nullptr);
// One card. Failure words: "no_output", "not_an_object", "card_too_large",
// "unsupported_schema_version", "invalid_key", "invalid_revision",
// "invalid_type", "no_content".
bool parseCard(const QJsonObject& object, Card* card, QString* error = nullptr);
bool parseCardBody(const QJsonObject& object, Body& body);
// buttons and badges: how many the body accepted so far; raised on success.
bool parseBlock(const QJsonObject& object, Block& block, int& buttons, int& badges);
bool parseRun(const QJsonValue& value, Run& run);
// Clears `runs`, then appends every valid run of one run or an array of runs.
void parseRuns(const QJsonValue& value, QList<Run>& runs);

// `value` when it is exactly one of `words`, else `fallback`.
QString pickWord(const QString& value, const QStringList& words, const QString& fallback);
// "#rrggbb" of a palette word, or empty.
QString paletteColor(const QString& word);
bool isAccentWord(const QString& word);
// The accent's colour, else a colour by type.
QString accentColor(const Card& card);
// ISO 8601 (without a zone: local time) to UTC; invalid when empty or unreadable.
QDateTime parseCardTime(const QString& text);
// Dot-separated numbers, 1 to 4 segments, nothing after them; else null.
QVersionNumber parseCardVersion(const QString& text);
bool isAllowedLink(const QByteArray& link);
// A valid URL whose fully encoded form is an allowed link.
bool isAllowedUrl(const QUrl& url);
// The requested language when the card has it, else its default language,
// else its first; empty when it has none.
QString displayLanguage(const Card& card, const QString& requested);
Body bodyFor(const Card& card, const QString& language);
bool hasPrimaryButton(const Card& card, const QString& requested);
// The member when it is a JSON string, else the fallback.
QString jsonString(const QJsonObject& object, const QString& key, const QString& fallback = QString());
// The first n UTF-16 units of text, one less when the cut would split a
// surrogate pair (app/plain_text.h).
using ::cutText;

}  // namespace SvCard
