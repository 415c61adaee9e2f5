/*
 * Turns untrusted JSON feed bytes into validated Card records and answers questions about them.
 * parseFeed checks the feed's size and shape and passes each entry to parseCard. parseCard checks
 * the card's header fields and parses the "de" and "en" bodies through parseCardBody. That walks
 * the blocks through parseBlock, whose text comes from parseRuns and parseRun. Each parser builds
 * a local record and copies it to its output only on success, so a rejected input leaves the
 * caller's record untouched. Length limits count UTF-16 units.
 */
#include "news/card.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <limits>


namespace SvCard {

namespace {

// A JSON number that is a whole number, else `fallback` (1.5, "1" and true
// are no numbers).
qint64 wholeNumber(const QJsonValue& v, qint64 fallback) {
    if (!v.isDouble()) return fallback;
    const double d = v.toDouble();
    // 9.0e15 stays below 2^53, the range in which a double holds every whole number exactly, so
    // the cast cannot lose digits. A JSON 3.0 arrives as the double 3 and is accepted.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) return fallback;
    return static_cast<qint64>(d);
}

bool isOneOf(const QString& value, const QStringList& words) {
    for (const QString& w : words)
        if (value == w) return true;
    return false;
}

const QRegularExpression& keyPattern() {
    // Anchored, so the whole key must match: 3 to 64 characters, a lowercase letter or digit
    // first, then lowercase letters, digits and hyphens.
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9][a-z0-9-]{2,63}")));
    return re;
}

int runsLength(const QList<Run>& runs) {
    qsizetype n = 0;
    for (const Run& r : runs) n += r.text.size();
    return static_cast<int>(n);
}

// Cuts the heading's runs to kMaxHeadingChars characters in all.
void cutHeading(QList<Run>& runs) {
    qsizetype left = kMaxHeadingChars;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        // Whole runs that fit are kept and use up the allowance. Example: runs of 100 and 50
        // characters leave 20 after the first, so the second is cut to 20.
        if (runs[i].text.size() <= left) {
            left -= runs[i].text.size();
            continue;
        }
        runs[i].text = cutText(runs[i].text, left);
        // A run that the cut empties is dropped rather than kept as an empty run. This happens
        // when the allowance is already 0, or when cutText backs off a split surrogate pair.
        runs.resize(runs[i].text.isEmpty() ? i : i + 1);
        return;
    }
}

}  // namespace

QString jsonString(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QJsonValue v = object.value(key);
    // Any non-string value, including a number or null, yields the fallback.
    return v.isString() ? v.toString() : fallback;
}

QString pickWord(const QString& value, const QStringList& words, const QString& fallback) {
    return isOneOf(value, words) ? value : fallback;
}

QString paletteColor(const QString& word) {
    const char* hex = paletteHex(word.toUtf8().toStdString());
    return hex ? QString::fromLatin1(hex) : QString();
}

bool isAccentWord(const QString& word) { return SvCard::isAccentWord(std::string_view(word.toUtf8().toStdString())); }

QString accentColor(const Card& card) {
    if (isAccentWord(card.accent)) return paletteColor(card.accent);
    // With no valid accent, the card's type picks the colour. Types without their own entry here,
    // such as info and goal, get the last colour.
    if (card.type == QLatin1String("update")) return QStringLiteral("#3fb950");
    if (card.type == QLatin1String("warning")) return QStringLiteral("#d29922");
    if (card.type == QLatin1String("offer")) return QStringLiteral("#79c0ff");
    return QStringLiteral("#58a6ff");
}

QDateTime parseCardTime(const QString& text) {
    if (text.isEmpty()) return {};
    const QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    return t.isValid() ? t.toUTC() : QDateTime();
}

QVersionNumber parseCardVersion(const QString& text) {
    if (text.isEmpty()) return {};
    qsizetype suffix = 0;
    const QVersionNumber v = QVersionNumber::fromString(text, &suffix);
    // The suffix index must reach the end of the text, so "1.2a" is rejected. More than four
    // segments is rejected too: "1.2.3" passes, while "1.2.3.4.5" yields null.
    if (v.isNull() || suffix != text.size() || v.segmentCount() > 4) return {};
    return v;
}

bool isAllowedLink(const QByteArray& link) { return isAllowedLink(std::string_view(link.constData(), link.size())); }

// The check runs on the percent-encoded form, so the link is judged as it would actually be sent.
bool isAllowedUrl(const QUrl& url) { return url.isValid() && isAllowedLink(url.toEncoded(QUrl::FullyEncoded)); }

bool parseRun(const QJsonValue& value, Run& run) {
    Run r;
    if (value.isString()) {
        r.text = value.toString();
    } else if (value.isObject()) {
        const QJsonObject o = value.toObject();
        r.text = jsonString(o, QStringLiteral("t"));
        // Only the JSON literal true turns a flag on. 1 or "true" leave it off.
        r.b = o.value(QLatin1String("b")) == QJsonValue(true);
        r.i = o.value(QLatin1String("i")) == QJsonValue(true);
        r.u = o.value(QLatin1String("u")) == QJsonValue(true);
        if (o.contains(QLatin1String("color"))) {
            const QString c = jsonString(o, QStringLiteral("color"));
            // A colour word outside the palette becomes "text" instead of being dropped. A missing
            // "color" member leaves the colour empty.
            r.color = paletteColor(c).isEmpty() ? QStringLiteral("text") : c;
        }
        r.size = pickWord(jsonString(o, QStringLiteral("size")),
                          {QStringLiteral("S"), QStringLiteral("M"), QStringLiteral("L"), QStringLiteral("XL")}, QString());
        const QString href = jsonString(o, QStringLiteral("href"));
        // A bad link is discarded while the run and its text are kept.
        if (!href.isEmpty() && href.size() <= kMaxLinkBytes && isAllowedLink(href.toUtf8())) r.href = href;
    } else {
        return false;
    }
    // The emptiness check comes before the cut, so a run is rejected only when it has no text at
    // all. Otherwise it is cut to kMaxRunChars.
    if (r.text.isEmpty()) return false;
    r.text = cutText(r.text, kMaxRunChars);
    run = r;
    return true;
}

void parseRuns(const QJsonValue& value, QList<Run>& runs) {
    runs.clear();
    // Reusing one Run is fine because parseRun assigns it only on success, and only successful
    // runs are appended.
    Run r;
    if (value.isArray()) {
        for (const QJsonValue& e : value.toArray())
            if (parseRun(e, r)) runs.append(r);
    } else if (parseRun(value, r)) {
        runs.append(r);
    }
}

bool parseBlock(const QJsonObject& object, Block& block, int& buttons, int& badges) {
    Block b;
    b.kind = jsonString(object, QStringLiteral("kind"));
    const QJsonValue content =
        object.contains(QLatin1String("runs")) ? object.value(QLatin1String("runs")) : object.value(QLatin1String("text"));
    if (b.kind == QLatin1String("heading")) {
        b.level = pickWord(jsonString(object, QStringLiteral("level")),
                           {QStringLiteral("S"), QStringLiteral("M"), QStringLiteral("L")}, QStringLiteral("S"));
        parseRuns(content, b.runs);
        cutHeading(b.runs);
        if (b.runs.isEmpty()) return false;
    } else if (b.kind == QLatin1String("paragraph")) {
        b.align = pickWord(jsonString(object, QStringLiteral("align")), {QStringLiteral("left"), QStringLiteral("center")},
                           QString());
        parseRuns(content, b.runs);
        if (b.runs.isEmpty()) return false;
    } else if (b.kind == QLatin1String("list")) {
        b.style = pickWord(jsonString(object, QStringLiteral("style")), {QStringLiteral("bullet"), QStringLiteral("number")},
                           QStringLiteral("bullet"));
        const QJsonArray items = object.value(QLatin1String("items")).toArray();
        for (const QJsonValue& item : items) {
            QList<Run> runs;
            parseRuns(item, runs);
            if (runs.isEmpty()) continue;
            b.items.append(runs);
            // The count is checked after appending, so at most kMaxListItems non-empty items are
            // kept. Items without a valid run do not count.
            if (b.items.size() >= kMaxListItems) break;
        }
        if (b.items.isEmpty()) return false;
    } else if (b.kind == QLatin1String("button")) {
        // At most two buttons per body. The counter rises only for accepted buttons, so a rejected
        // one frees its place for a later button.
        if (buttons >= 2) return false;
        b.label = cutText(jsonString(object, QStringLiteral("label")).trimmed(), kMaxButtonLabelChars);
        b.url = jsonString(object, QStringLiteral("url")).trimmed();
        if (b.label.isEmpty() || b.url.size() > kMaxLinkBytes || !isAllowedLink(b.url.toUtf8())) return false;
        b.style = pickWord(jsonString(object, QStringLiteral("style")),
                           {QStringLiteral("primary"), QStringLiteral("secondary")}, QStringLiteral("secondary"));
        ++buttons;
    } else if (b.kind == QLatin1String("divider")) {
        // nothing further
    } else if (b.kind == QLatin1String("badge")) {
        // Only the first valid badge of a body is kept.
        if (badges >= 1) return false;
        b.text = cutText(jsonString(object, QStringLiteral("text")).trimmed(), kMaxBadgeChars);
        if (b.text.isEmpty()) return false;
        const QString c = jsonString(object, QStringLiteral("color"));
        // An unknown colour word is cleared and not replaced, unlike a run's colour.
        b.color = paletteColor(c).isEmpty() ? QString() : c;
        ++badges;
    } else {
        return false;
    }
    block = b;
    return true;
}

bool parseCardBody(const QJsonObject& object, Body& body) {
    const QString title = jsonString(object, QStringLiteral("title")).trimmed();
    if (title.isEmpty()) return false;
    const QJsonValue blocks = object.value(QLatin1String("blocks"));
    if (!blocks.isArray() || blocks.toArray().isEmpty()) return false;

    Body out;
    out.title = title;
    // The title uses up part of the body's character budget. With a 40-character title, blocks
    // share 5960.
    qsizetype budget = kBodyTextBudget - title.size();
    int buttons = 0;
    int badges = 0;
    for (const QJsonValue& entry : blocks.toArray()) {
        if (out.blocks.size() >= kMaxBlocks) break;
        if (!entry.isObject()) continue;
        Block b;
        if (!parseBlock(entry.toObject(), b, buttons, badges)) continue;
        qsizetype cost = runsLength(b.runs) + b.text.size() + b.label.size();
        for (const QList<Run>& item : b.items) cost += runsLength(item);
        // A block that exceeds the remaining budget ends the body: later blocks are not tried,
        // even smaller ones. Example: a budget of 5960 and costs 3000, 2900, 100 keep the first
        // two and then stop with 60 left.
        if (cost > budget) break;
        budget -= cost;
        out.blocks.append(b);
    }
    // Success does not require any block to survive, so a body can have a title and no blocks.
    body = out;
    return true;
}

bool parseCard(const QJsonObject& object, Card* card, QString* error) {
    auto fail = [error](const char* word) {
        if (error) *error = QString::fromLatin1(word);
        return false;
    };
    // A missing output pointer is reported before the input is looked at.
    if (!card) return fail("no_output");
    if (object.isEmpty()) return fail("not_an_object");
    // The size is measured on the compact re-serialization of the parsed object, not on the feed
    // bytes.
    if (QJsonDocument(object).toJson(QJsonDocument::Compact).size() > kMaxCardJsonBytes) return fail("card_too_large");
    // A missing or non-numeric schemaVersion becomes -1 and fails like any version other than 1.
    if (wholeNumber(object.value(QLatin1String("schemaVersion")), -1) != 1) return fail("unsupported_schema_version");

    Card c;
    c.key = jsonString(object, QStringLiteral("key"));
    if (!keyPattern().match(c.key).hasMatch()) return fail("invalid_key");

    const QJsonValue revision = object.value(QLatin1String("revision"));
    // An absent or null revision keeps the default of 1. Any other value must be a whole number
    // from 1 to INT_MAX.
    if (!revision.isUndefined() && !revision.isNull()) {
        const qint64 r = wholeNumber(revision, -1);
        if (r < 1 || r > std::numeric_limits<int>::max()) return fail("invalid_revision");
        c.revision = static_cast<int>(r);
    }

    c.type = jsonString(object, QStringLiteral("type"));
    if (!isOneOf(c.type, {QStringLiteral("info"), QStringLiteral("update"), QStringLiteral("warning"), QStringLiteral("offer"),
                          QStringLiteral("goal")}))
        return fail("invalid_type");

    const QString accent = jsonString(object, QStringLiteral("accent"));
    // An unknown accent is cleared instead of failing the card, and accentColor then falls back to
    // the type.
    c.accent = isAccentWord(accent) ? accent : QString();
    c.icon = pickWord(jsonString(object, QStringLiteral("icon")), {QStringLiteral("none"), QStringLiteral("dot")},
                      QStringLiteral("none"));

    const QJsonObject content = object.value(QLatin1String("content")).toObject();
    for (const QString& lang : {QStringLiteral("de"), QStringLiteral("en")}) {
        const QJsonValue v = content.value(lang);
        Body body;
        // Only "de" and "en" are read. A language whose body fails to parse is skipped, and the
        // card fails only if neither parses.
        if (v.isObject() && parseCardBody(v.toObject(), body)) c.content.insert(lang, body);
    }
    if (c.content.isEmpty()) return fail("no_content");

    const QString preferred = jsonString(object, QStringLiteral("defaultLanguage"));
    // The preferred language must have a parsed body. Otherwise QMap's sorted order makes "de" the
    // fallback whenever it is present.
    c.defaultLanguage = (preferred == QLatin1String("de") || preferred == QLatin1String("en")) && c.content.contains(preferred)
                            ? preferred
                            : c.content.firstKey();

    const QJsonObject targeting = object.value(QLatin1String("targeting")).toObject();
    const QString audience = jsonString(targeting, QStringLiteral("audience"));
    c.audience = audience.isEmpty() ? QStringLiteral("everyone") : audience;
    c.channel = pickWord(jsonString(targeting, QStringLiteral("channel")),
                         {QStringLiteral("all"), QStringLiteral("website"), QStringLiteral("store")}, QStringLiteral("all"));
    auto version = [&](const char* name) {
        const QString t = jsonString(targeting, QString::fromLatin1(name));
        // Versions and times are kept as the original text, but only when they parse; otherwise
        // they become empty, which means no bound.
        return parseCardVersion(t).isNull() ? QString() : t;
    };
    auto time = [&](const char* name) {
        const QString t = jsonString(targeting, QString::fromLatin1(name));
        return parseCardTime(t).isValid() ? t : QString();
    };
    c.minVersion = version("minVersion");
    c.maxVersion = version("maxVersion");
    c.startsAt = time("startsAt");
    c.endsAt = time("endsAt");

    const QJsonObject behavior = object.value(QLatin1String("behavior")).toObject();
    c.priority = pickWord(jsonString(behavior, QStringLiteral("priority")),
                          {QStringLiteral("low"), QStringLiteral("normal"), QStringLiteral("high")}, QStringLiteral("normal"));
    const QJsonValue dismissible = behavior.value(QLatin1String("dismissible"));
    const QJsonValue showOnce = behavior.value(QLatin1String("showOnce"));
    c.dismissible = dismissible.isBool() ? dismissible.toBool() : true;
    c.showOnce = showOnce.isBool() ? showOnce.toBool() : true;
    // A card may be non-dismissible only when it has an end time. Without one, it is forced back
    // to dismissible.
    if (!c.dismissible && c.endsAt.isEmpty()) c.dismissible = true;

    // id and updatedAt are copied as given, with no checks.
    c.id = jsonString(object, QStringLiteral("id"));
    c.updatedAt = jsonString(object, QStringLiteral("updatedAt"));

    *card = c;
    if (error) error->clear();
    return true;
}

bool parseFeed(const QByteArray& feed, QList<Card>* cards, QString* error) {
    auto fail = [error](const char* word) {
        if (error) *error = QString::fromLatin1(word);
        return false;
    };
    // The size limit is checked before parsing, so an oversized feed is never parsed.
    if (feed.size() > kMaxFeedBytes) return fail("feed_too_large");
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(feed, &parseError);
    if (parseError.error != QJsonParseError::NoError) return fail("invalid_json");

    QJsonArray list;
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        // toBool(true) treats a non-boolean "ok" as true. Only an explicit false fails the feed.
        if (o.contains(QLatin1String("ok")) && !o.value(QLatin1String("ok")).toBool(true)) return fail("feed_not_ok");
        const QJsonValue v = o.value(QLatin1String("cards"));
        if (!v.isArray()) return fail("no_cards_array");
        list = v.toArray();
    } else if (doc.isArray()) {
        list = doc.array();
    } else {
        return fail("not_a_feed");
    }

    QList<Card> accepted;
    QSet<QString> keys;
    for (const QJsonValue& entry : list) {
        // The limit counts accepted cards, not entries, so invalid entries do not use up places.
        if (accepted.size() >= kMaxCards) break;
        if (!entry.isObject()) continue;
        Card c;
        if (!parseCard(entry.toObject(), &c)) continue;
        // When keys repeat, the first valid card with that key wins and the later ones are
        // skipped.
        if (keys.contains(c.key)) continue;
        keys.insert(c.key);
        accepted.append(c);
    }
    // An empty or wholly invalid card list still succeeds, with an empty result.
    if (cards) *cards = accepted;
    if (error) error->clear();
    return true;
}

QString displayLanguage(const Card& card, const QString& requested) {
    if (!requested.isEmpty() && card.content.contains(requested)) return requested;
    if (!card.defaultLanguage.isEmpty() && card.content.contains(card.defaultLanguage)) return card.defaultLanguage;
    if (!card.content.isEmpty()) return card.content.firstKey();
    return QString();
}

// A language the card lacks yields a default-constructed Body with no title and no blocks.
Body bodyFor(const Card& card, const QString& language) { return card.content.value(language); }

bool hasPrimaryButton(const Card& card, const QString& requested) {
    const QString lang = displayLanguage(card, requested);
    if (lang.isEmpty()) return false;
    // Only the body in the resolved display language is searched.
    for (const Block& b : bodyFor(card, lang).blocks)
        if (b.kind == QLatin1String("button") && b.style == QLatin1String("primary")) return true;
    return false;
}

}  // namespace SvCard
