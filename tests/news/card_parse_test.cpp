/*
 * Tests the news-card parser: whole feeds through parseFeed, single cards through parseCard,
 * bodies, runs, link checks and word lookups. Each test builds JSON with the newstest builders,
 * passes it to one SvCard function and compares the resulting Card, Body or Run fields, or the
 * error word on failure. feedError and cardError reduce a call to one string, "ok" or the error
 * word, and also check that a failed call left its output alone, so table rows compare a single
 * value. The tests share no state.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include "card_builders.h"
#include "news/card.h"
#include "qt_print.h"
#include "sv_test.h"

namespace {

using namespace newstest;
using SvCard::Card;

// The list is seeded with one default Card and the error with "unset" so both effects can be seen.
// A success must clear the error, or "ok-but-error:" plus the leftover text comes back. A failure
// must keep the seeded single card, checked non-fatally before the error word is returned.
QString feedError(const QByteArray& bytes) {
    QString error = "unset";
    QList<Card> cards{Card{}};
    const bool ok = SvCard::parseFeed(bytes, &cards, &error);
    if (ok) return error.isEmpty() ? "ok" : "ok-but-error:" + error;
    EXPECT_EQ(cards.size(), 1) << "a failed feed leaves the list alone";
    return error;
}

// Both a bare array and an object with "cards" are accepted. "ok" rejects only a literal false,
// since a string or a zero there still gives "ok". A missing or non-array "cards" gives
// no_cards_array. Unparseable text gives invalid_json. One byte over kMaxFeedBytes gives
// feed_too_large even when every byte is a space.
TEST(CardFeed, FeedFailureWords) {
    const QByteArray oneCard = QJsonDocument(QJsonArray{card("abc")}).toJson(QJsonDocument::Compact);
    struct Case {
        QByteArray bytes;
        const char* expected;
    };
    const Case cases[] = {
        {oneCard, "ok"},
        {feed({card("abc")}), "ok"},
        {"{\"ok\":false,\"cards\":[]}", "feed_not_ok"},
        {"{\"ok\":\"no\",\"cards\":[]}", "ok"},
        {"{\"ok\":0,\"cards\":[]}", "ok"},
        {"{\"cards\":{}}", "no_cards_array"},
        {"{}", "no_cards_array"},
        {"{\"cards\":[", "invalid_json"},
        {"", "invalid_json"},
        // Qt's reader takes only an object or an array as a document.
        {"\"cards\"", "invalid_json"},
        {"[]", "ok"},
        {QByteArray(SvCard::kMaxFeedBytes + 1, ' '), "feed_too_large"},
    };
    // The first 60 bytes of the input go into the failure message so a failing row can be
    // identified.
    for (const Case& c : cases) EXPECT_EQ(feedError(c.bytes), QString(c.expected)) << c.bytes.left(60).constData();
}

// Trailing spaces bring a one-card feed to exactly kMaxFeedBytes, which still parses. One more
// space fails, so the size bound is inclusive.
TEST(CardFeed, ExactlyTheLimitIsRead) {
    QByteArray bytes = feed({card("abc")});
    bytes.append(QByteArray(SvCard::kMaxFeedBytes - bytes.size(), ' '));
    ASSERT_EQ(bytes.size(), SvCard::kMaxFeedBytes);
    QList<Card> cards;
    EXPECT_TRUE(SvCard::parseFeed(bytes, &cards));
    EXPECT_EQ(cards.size(), 1);
    EXPECT_EQ(feedError(bytes + ' '), "feed_too_large");
}

TEST(CardFeed, ArrayAndObjectFormsAgreeAndListsAreBounded) {
    QList<Card> fromArray, fromObject;
    const QJsonArray two{card("first"), card("second")};
    // The indented array form and the compact object form must give the same cards in the same
    // order.
    ASSERT_TRUE(SvCard::parseFeed(QJsonDocument(two).toJson(), &fromArray));
    ASSERT_TRUE(SvCard::parseFeed(feed(two), &fromObject));
    ASSERT_EQ(fromArray.size(), 2);
    ASSERT_EQ(fromObject.size(), 2);
    EXPECT_EQ(fromArray[1].key, fromObject[1].key);

    // Sixty valid cards are cut to 50, and the last one kept is "card-49", so the cut keeps feed
    // order and drops the tail.
    QJsonArray sixty;
    for (int i = 0; i < 60; ++i) sixty.append(card(QString("card-%1").arg(i)));
    QList<Card> cards;
    ASSERT_TRUE(SvCard::parseFeed(feed(sixty), &cards));
    ASSERT_EQ(cards.size(), 50);
    EXPECT_EQ(cards.last().key, "card-49");

    // The mixed list holds a valid card, a number, a string, a null, a card with the same key but
    // type "warning", an object lacking required members, and another valid card. Only two
    // survive: the first "same" (type "info") wins over the later duplicate. Bad entries are
    // skipped without failing the feed.
    QJsonObject dupe = card("same");
    dupe["type"] = "warning";
    const QJsonArray mixed{card("same"), 7, "text", QJsonValue(), dupe, QJsonObject{{"key", "broken"}}, card("other")};
    ASSERT_TRUE(SvCard::parseFeed(feed(mixed), &cards));
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0].type, "info");
    EXPECT_EQ(cards[1].key, "other");
}

// Works like feedError for one card. The output key is preset to "untouched" so a failed parse can
// be shown not to have written into it. A success that leaves an error behind becomes
// "ok-but-error".
QString cardError(const QJsonObject& o) {
    Card out;
    out.key = "untouched";
    QString error = "unset";
    if (SvCard::parseCard(o, &out, &error)) return error.isEmpty() ? "ok" : "ok-but-error";
    EXPECT_EQ(out.key, "untouched");
    return error;
}

// Returns a copy of o with one member replaced, or removed when v is QJsonValue::Undefined, so
// each table row changes exactly one member of the good card.
QJsonObject set(QJsonObject o, const QString& member, const QJsonValue& v) {
    if (v.isUndefined())
        o.remove(member);
    else
        o[member] = v;
    return o;
}

TEST(CardParse, CardFailureWords) {
    const QJsonObject good = card("abc");
    struct Case {
        QJsonObject object;
        const char* expected;
    };
    // schemaVersion must be the number 1: 1.0 passes, while the string "1", 2 and a missing member
    // fail. A key of 2 characters fails, and so do a leading dash, an uppercase letter, a newline
    // or a number. A leading digit is fine, and 64 characters pass where 65 fail. A null revision
    // passes, but zero, negatives, fractions, strings, booleans and 1e12 fail. Type is
    // case-sensitive and required. Content needs a German body with a non-blank title and at least
    // one block. A 17000-character padding member gives card_too_large.
    const Case cases[] = {
        {good, "ok"},
        {QJsonObject{}, "not_an_object"},
        {set(good, "padding", QString(17000, 'x')), "card_too_large"},
        {set(good, "schemaVersion", "1"), "unsupported_schema_version"},
        {set(good, "schemaVersion", 2), "unsupported_schema_version"},
        {set(good, "schemaVersion", 1.0), "ok"},
        {set(good, "schemaVersion", QJsonValue::Undefined), "unsupported_schema_version"},
        {set(good, "key", "ab"), "invalid_key"},
        {set(good, "key", "-abc"), "invalid_key"},
        {set(good, "key", "Abc"), "invalid_key"},
        {set(good, "key", "abc\n"), "invalid_key"},
        {set(good, "key", 123), "invalid_key"},
        {set(good, "key", "a" + QString(63, 'b')), "ok"},
        {set(good, "key", "a" + QString(64, 'b')), "invalid_key"},
        {set(good, "key", "0-a"), "ok"},
        {set(good, "revision", QJsonValue()), "ok"},
        {set(good, "revision", 0), "invalid_revision"},
        {set(good, "revision", -3), "invalid_revision"},
        {set(good, "revision", 1.5), "invalid_revision"},
        {set(good, "revision", "2"), "invalid_revision"},
        {set(good, "revision", true), "invalid_revision"},
        {set(good, "revision", 1e12), "invalid_revision"},
        {set(good, "type", "Info"), "invalid_type"},
        {set(good, "type", QJsonValue::Undefined), "invalid_type"},
        {set(good, "content", QJsonObject{{"fr", body("Titre")}}), "no_content"},
        {set(good, "content", QJsonObject{{"de", body("   ")}}), "no_content"},
        {set(good, "content", QJsonObject{{"de", QJsonObject{{"title", "T"}, {"blocks", QJsonArray{}}}}}), "no_content"},
        {set(good, "content", "text"), "no_content"},
    };
    // The row index goes into the message because the JSON objects print poorly.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cardError(cases[i].object), QString(cases[i].expected)) << "case " << i;
    // With a null output pointer even a valid card fails, with "no_output".
    QString error;
    EXPECT_FALSE(SvCard::parseCard(good, nullptr, &error));
    EXPECT_EQ(error, "no_output");
}

// A minimal card gets these defaults for every member it omits.
TEST(CardParse, MembersAreDefaultedOrKept) {
    Card c;
    ASSERT_TRUE(SvCard::parseCard(card("abc"), &c));
    EXPECT_EQ(c.revision, 1);
    EXPECT_EQ(c.icon, "none");
    EXPECT_EQ(c.audience, "everyone");
    EXPECT_EQ(c.channel, "all");
    EXPECT_EQ(c.priority, "normal");
    EXPECT_TRUE(c.dismissible);
    EXPECT_TRUE(c.showOnce);
    EXPECT_EQ(c.defaultLanguage, "de");

    // In this round, accent "text" is dropped to empty. From content only de and en are kept. Bad
    // targeting values are reset: an empty audience becomes "everyone", "Store" becomes "all",
    // malformed versions and "soon" become empty. A valid startsAt is kept as its text. An unknown
    // priority becomes "normal", and the string "no" leaves showOnce true.
    QJsonObject o = card("abc");
    o["revision"] = 4;
    o["accent"] = "text";
    o["icon"] = "dot";
    o["id"] = "x-1";
    o["updatedAt"] = "yesterday";
    o["content"] = QJsonObject{{"de", body("Titel")}, {"en", body("Title")}, {"fr", body("Titre")}};
    o["defaultLanguage"] = "en";
    o = withTargeting(o, {{"audience", ""}, {"channel", "Store"}, {"minVersion", "2.6.50x"}, {"maxVersion", "1.2.3.4.5"},
                          {"startsAt", "2026-01-01T10:00:00Z"}, {"endsAt", "soon"}});
    o = withBehavior(o, {{"priority", "urgent"}, {"dismissible", false}, {"showOnce", "no"}});
    ASSERT_TRUE(SvCard::parseCard(o, &c));
    EXPECT_EQ(c.revision, 4);
    EXPECT_EQ(c.accent, "");
    EXPECT_EQ(c.icon, "dot");
    EXPECT_EQ(c.id, "x-1");
    EXPECT_EQ(c.updatedAt, "yesterday");
    EXPECT_EQ(c.content.keys(), (QStringList{"de", "en"}));
    EXPECT_EQ(c.defaultLanguage, "en");
    EXPECT_EQ(c.audience, "everyone");
    EXPECT_EQ(c.channel, "all");
    EXPECT_EQ(c.minVersion, "");
    EXPECT_EQ(c.maxVersion, "");
    EXPECT_EQ(c.startsAt, "2026-01-01T10:00:00Z");
    EXPECT_EQ(c.endsAt, "");
    EXPECT_EQ(c.priority, "normal");
    EXPECT_TRUE(c.dismissible) << "not dismissible needs an end";
    EXPECT_TRUE(c.showOnce);

    // An unknown default language "it" falls back to "de". Lowercase "store" and "2.6" are kept.
    // With an endsAt now present, dismissible false is honoured.
    o["defaultLanguage"] = "it";
    o = withTargeting(o, {{"audience", "beta"}, {"channel", "store"}, {"minVersion", "2.6"}, {"endsAt", "2027-01-01T00:00:00"}});
    o = withBehavior(o, {{"priority", "low"}, {"dismissible", false}, {"showOnce", false}});
    ASSERT_TRUE(SvCard::parseCard(o, &c));
    EXPECT_EQ(c.defaultLanguage, "de");
    EXPECT_EQ(c.audience, "beta");
    EXPECT_EQ(c.channel, "store");
    EXPECT_EQ(c.minVersion, "2.6");
    EXPECT_EQ(c.endsAt, "2027-01-01T00:00:00");
    EXPECT_EQ(c.priority, "low");
    EXPECT_FALSE(c.dismissible);
    EXPECT_FALSE(c.showOnce);

    // Only a JSON boolean counts, so the string "false" leaves dismissible at true.
    o = withBehavior(o, {{"dismissible", "false"}});
    ASSERT_TRUE(SvCard::parseCard(o, &c));
    EXPECT_TRUE(c.dismissible);
}

// Records a non-fatal failure if parseCardBody rejects the body, then returns whatever it filled.
SvCard::Body parseBody(const QJsonObject& b) {
    SvCard::Body out;
    EXPECT_TRUE(SvCard::parseCardBody(b, out));
    return out;
}

// Title and badge text are trimmed, and the second badge is dropped. An unknown heading level
// becomes "S", and align "right" becomes empty. Non-text runs are dropped, so 2 of 3 remain. An
// unknown list style becomes "bullet", and an empty item array is skipped. Buttons without a
// scheme or with a blank label are dropped, and an unknown style becomes "secondary". The third
// valid button is dropped. The image, the non-object, the paragraph without runs and the list with
// string items do not appear.
TEST(CardBody, BlocksAreCheckedAndBounded) {
    const QJsonArray blocks{
        QJsonObject{{"kind", "badge"}, {"text", "  New  "}, {"color", "green"}},
        QJsonObject{{"kind", "badge"}, {"text", "Second"}},
        QJsonObject{{"kind", "heading"}, {"level", "XL"}, {"text", "Head"}},
        QJsonObject{{"kind", "paragraph"}, {"align", "right"}, {"runs", QJsonArray{"a", 5, QJsonObject{{"t", "b"}}}}},
        QJsonObject{{"kind", "list"}, {"style", "roman"}, {"items", QJsonArray{"one", QJsonArray{}, QJsonArray{"two", "2b"}}}},
        QJsonObject{{"kind", "button"}, {"label", "Go"}, {"url", "https://sonvari.app/x"}, {"style", "primary"}},
        QJsonObject{{"kind", "button"}, {"label", "No scheme"}, {"url", "sonvari.app/x"}},
        QJsonObject{{"kind", "button"}, {"label", "   "}, {"url", "https://sonvari.app/"}},
        QJsonObject{{"kind", "button"}, {"label", "Two"}, {"url", "https://github.com/x"}, {"style", "big"}},
        QJsonObject{{"kind", "button"}, {"label", "Three"}, {"url", "https://github.com/y"}},
        QJsonObject{{"kind", "divider"}},
        QJsonObject{{"kind", "image"}, {"url", "https://sonvari.app/i.png"}},
        "not an object",
        QJsonObject{{"kind", "paragraph"}},
        QJsonObject{{"kind", "list"}, {"items", "x"}},
    };
    const SvCard::Body b = parseBody(body("  Title  ", blocks));
    EXPECT_EQ(b.title, "Title");
    QStringList kinds;
    for (const auto& block : b.blocks) kinds << block.kind;
    EXPECT_EQ(kinds, (QStringList{"badge", "heading", "paragraph", "list", "button", "button", "divider"}));
    EXPECT_EQ(b.blocks[0].text, "New");
    EXPECT_EQ(b.blocks[0].color, "green");
    EXPECT_EQ(b.blocks[1].level, "S");
    EXPECT_EQ(b.blocks[2].align, "");
    EXPECT_EQ(b.blocks[2].runs.size(), 2);
    EXPECT_EQ(b.blocks[3].style, "bullet");
    ASSERT_EQ(b.blocks[3].items.size(), 2);
    EXPECT_EQ(b.blocks[3].items[1].size(), 2);
    EXPECT_EQ(b.blocks[4].style, "primary");
    EXPECT_EQ(b.blocks[5].style, "secondary");
    EXPECT_EQ(b.blocks[5].label, "Two");

    // A body whose blocks all fail still stands.
    EXPECT_TRUE(parseBody(body("T", {QJsonObject{{"kind", "video"}}})).blocks.isEmpty());
}

// 40 paragraphs are cut to 30 blocks, and 20 list items to 12 with "number" kept.
TEST(CardBody, CountLimits) {
    QJsonArray many;
    for (int i = 0; i < 40; ++i) many.append(paragraph(QString("p%1").arg(i)));
    EXPECT_EQ(parseBody(body("T", many)).blocks.size(), 30);

    QJsonArray items;
    for (int i = 0; i < 20; ++i) items.append(QString("item %1").arg(i));
    const auto list = parseBody(body("T", {QJsonObject{{"kind", "list"}, {"style", "number"}, {"items", items}}}));
    ASSERT_EQ(list.blocks.size(), 1);
    EXPECT_EQ(list.blocks[0].items.size(), 12);
    EXPECT_EQ(list.blocks[0].style, "number");

    // 20-character title: 5980 characters are left; a paragraph of 5990
    // characters (runs of at most 1000) ends the walk.
    QJsonArray big;
    // Five runs of 1000 plus 990 make 5990, over the 5980 left. As the first block, that paragraph
    // ends the walk, and "after" is lost too. After "before" (6 characters, leaving 5974) it still
    // does not fit, so only "before" stays.
    for (int i = 0; i < 5; ++i) big.append(QString(1000, 'b'));
    big.append(QString(990, 'b'));
    const QJsonObject bigParagraph{{"kind", "paragraph"}, {"runs", big}};
    const auto first = parseBody(body(QString(20, 'T'), {bigParagraph, paragraph("after")}));
    EXPECT_TRUE(first.blocks.isEmpty());
    const auto later = parseBody(body(QString(20, 'T'), {paragraph("before"), bigParagraph, paragraph("after")}));
    ASSERT_EQ(later.blocks.size(), 1);
    big.removeLast();
    // Once the runs fill the budget exactly, nothing is left for "x", so two blocks remain.
    big.append(QString(974, 'b'));  // 5974 + "before" is exactly what is left
    const auto fits = parseBody(body(QString(20, 'T'), {paragraph("before"), QJsonObject{{"kind", "paragraph"}, {"runs", big}},
                                                        paragraph("x")}));
    EXPECT_EQ(fits.blocks.size(), 2);

    // A 50-character button label is cut to 40, and a 30-character badge to 24. A URL 481
    // characters past the path start is rejected, which drops the whole button.
    const auto label = parseBody(body("T", {QJsonObject{{"kind", "button"}, {"label", QString(50, 'L')},
                                                         {"url", "https://sonvari.app/"}},
                                            QJsonObject{{"kind", "badge"}, {"text", QString(30, 'B')}}}));
    ASSERT_EQ(label.blocks.size(), 2);
    EXPECT_EQ(label.blocks[0].label.size(), 40);
    EXPECT_EQ(label.blocks[1].text.size(), 24);
    const auto longUrl = parseBody(body("T", {QJsonObject{{"kind", "button"}, {"label", "L"},
                                                           {"url", "https://sonvari.app/" + QString(481, 'u')}}}));
    EXPECT_TRUE(longUrl.blocks.isEmpty());
}

// Heading text may be a string or an array of runs, cut to 120 characters in total. With
// 100+30+10, the second run is cut to 20 and the third is dropped. 120+5 keeps only the first run,
// and 60+60 fits whole.
TEST(CardBody, HeadingsAreCutTo120Characters) {
    struct Case {
        QJsonValue text;
        QList<int> lengths;
    };
    const Case cases[] = {
        {QString(200, 'h'), {120}},
        {QJsonArray{QString(100, 'a'), QString(30, 'b'), QString(10, 'c')}, {100, 20}},
        {QJsonArray{QString(120, 'a'), QString(5, 'b')}, {120}},
        {QJsonArray{QString(60, 'a'), QString(60, 'b')}, {60, 60}},
    };
    for (const Case& c : cases) {
        const auto b = parseBody(body("T", {QJsonObject{{"kind", "heading"}, {"text", c.text}}}));
        ASSERT_EQ(b.blocks.size(), 1);
        QList<int> lengths;
        for (const auto& r : b.blocks[0].runs) lengths << int(r.text.size());
        EXPECT_EQ(lengths, c.lengths);
    }
}

// A plain string becomes a run as is, without trimming or colour. An empty string, a number, or an
// object without "t" is rejected.
TEST(CardRun, RunRules) {
    SvCard::Run r;
    EXPECT_TRUE(SvCard::parseRun(QJsonValue(" plain "), r));
    EXPECT_EQ(r.text, " plain ");
    EXPECT_TRUE(r.color.isEmpty());
    EXPECT_FALSE(SvCard::parseRun(QJsonValue(""), r));
    EXPECT_FALSE(SvCard::parseRun(QJsonValue(3), r));
    EXPECT_FALSE(SvCard::parseRun(QJsonObject{{"text", "wrong member"}}, r));

    struct Case {
        QJsonObject run;
        const char* color;
        const char* size;
        const char* href;
        bool b;
    };
    // Colour is kept only for a known lowercase word. An unknown or non-string colour becomes
    // "text", while an absent one stays empty. Size is case-sensitive, and b needs a JSON true. An
    // href with a port or a non-https scheme is dropped, while an uppercase host is kept as
    // written.
    const Case cases[] = {
        {{{"t", "x"}, {"color", "blue"}, {"size", "XL"}, {"b", true}}, "blue", "XL", "", true},
        {{{"t", "x"}, {"color", "purple"}, {"size", "xl"}, {"b", "true"}}, "text", "", "", false},
        {{{"t", "x"}, {"color", 3}, {"b", 1}}, "text", "", "", false},
        {{{"t", "x"}, {"color", "Blue"}}, "text", "", "", false},
        {{{"t", "x"}}, "", "", "", false},
        {{{"t", "x"}, {"href", "https://SONVARI.app/a"}}, "", "", "https://SONVARI.app/a", false},
        {{{"t", "x"}, {"href", "https://sonvari.app:8443/a"}}, "", "", "", false},
        {{{"t", "x"}, {"href", "javascript:alert(1)"}}, "", "", "", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SvCard::parseRun(c.run, r));
        EXPECT_EQ(r.color, c.color) << QJsonDocument(c.run).toJson().constData();
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.href, c.href);
        EXPECT_EQ(r.b, c.b);
    }

    // A 1500-character run is cut to 1000.
    ASSERT_TRUE(SvCard::parseRun(QJsonValue(QString(1500, 'p')), r));
    EXPECT_EQ(r.text.size(), 1000);
}

// A cut never leaves half of a character that takes two UTF-16 units.
TEST(CardRun, CutsKeepSurrogatePairsWhole) {
    // 999 letters plus a pair make 1001 units, and a cut at 1000 would split the pair, so the
    // whole pair goes. 998 plus the pair ends exactly at 1000, so the pair stays and "b" goes.
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    ASSERT_EQ(smile.size(), 2);
    SvCard::Run r;
    ASSERT_TRUE(SvCard::parseRun(QJsonValue(QString(999, 'a') + smile), r));
    EXPECT_EQ(r.text, QString(999, 'a'));
    ASSERT_TRUE(SvCard::parseRun(QJsonValue(QString(998, 'a') + smile + "b"), r));
    EXPECT_EQ(r.text, QString(998, 'a') + smile);

    // The same rule holds at the heading's 120 limit and the badge's 24 limit.
    const auto b = parseBody(body("T", {QJsonObject{{"kind", "heading"}, {"text", QString(119, 'h') + smile}},
                                        QJsonObject{{"kind", "badge"}, {"text", QString(23, 'b') + smile}}}));
    ASSERT_EQ(b.blocks.size(), 2);
    EXPECT_EQ(b.blocks[0].runs[0].text, QString(119, 'h'));
    EXPECT_EQ(b.blocks[1].text, QString(23, 'b'));
    for (const auto& block : b.blocks)
        for (const auto& run : block.runs) EXPECT_FALSE(run.text.back().isHighSurrogate());
    // cutText with limit 1 on a lone pair returns empty rather than a half character. Limit 2
    // keeps the pair.
    EXPECT_EQ(SvCard::cutText(smile, 1), "");
    EXPECT_EQ(SvCard::cutText(smile, 2), smile);
}

// Only https without port or user info passes, to the bare host or its www form. Other subdomains,
// suffixed hosts, and the host inside a path or query all fail. Store links pass only with one
// exact product id. Spaces, quotes, angle brackets and backslashes fail, while bytes above ASCII
// pass. 480 characters after the path start pass, 481 fail.
TEST(CardLink, AllowCheck) {
    struct Case {
        QByteArray link;
        bool allowed;
    };
    const Case cases[] = {
        {"https://sonvari.app", true},
        {"https://sonvari.app/news?x=1#top", true},
        {"https://www.sonvari.app/", true},
        {"HTTPS://SONVARI.APP/Path", true},
        {"https://apps.microsoft.com/detail/x", true},
        {"https://github.com/sonvari", true},
        {"https://sonvari.app?q", true},
        {"https://sonvari.app#f", true},
        {"ms-windows-store://review/?ProductId=9NSV4RD1N0RM", true},
        {"ms-windows-store://pdp/?ProductId=9NSV4RD1N0RM", true},
        {"ms-windows-store://pdp/?ProductId=9NSV4RD1N0RMX", false},
        {"ms-windows-store://pdp/?ProductId=OTHER", false},
        {"http://sonvari.app/", false},
        {"https://sonvari.app:443/", false},
        {"https://user@sonvari.app/", false},
        {"https://sonvari.app.evil.org/", false},
        {"https://evil.org/https://sonvari.app", false},
        {"https://evil.org?https://sonvari.app", false},
        {"https://sub.sonvari.app/", false},
        {"sonvari.app/x", false},
        {"https://sonvari.app/a b", false},
        {"https://sonvari.app/\"x", false},
        {"https://sonvari.app/<x>", false},
        {"https://sonvari.app\\@evil.org", false},
        {"https://sonvari.app/\x7f\xc3\xa4", true},
        {"", false},
        {"ab", false},
        {"https://sonvari.app/" + QByteArray(480, 'x'), true},
        {"https://sonvari.app/" + QByteArray(481, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SvCard::isAllowedLink(c.link), c.allowed) << c.link.left(80).constData();
    // The QUrl form accepts a non-ASCII path but rejects a port or an empty URL.
    EXPECT_TRUE(SvCard::isAllowedUrl(QUrl("https://sonvari.app/ä")));
    EXPECT_FALSE(SvCard::isAllowedUrl(QUrl("https://sonvari.app:99/")));
    EXPECT_FALSE(SvCard::isAllowedUrl(QUrl()));
}

// An offset is converted to UTC (12:00+02:00 becomes 10:00 UTC), and a time without an offset is
// read as UTC. Versions take one to four numeric parts with no suffix, prefix or trailing dot.
// "2.6" sorts before "2.6.50".
TEST(CardWords, TimesVersionsColoursAndLanguages) {
    EXPECT_FALSE(SvCard::parseCardTime("").isValid());
    EXPECT_FALSE(SvCard::parseCardTime("tomorrow").isValid());
    EXPECT_EQ(SvCard::parseCardTime("2026-05-01T12:00:00+02:00"), QDateTime(QDate(2026, 5, 1), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(SvCard::parseCardTime("2026-05-01T12:00:00").timeSpec(), Qt::UTC);

    struct Version {
        const char* text;
        bool valid;
    };
    for (const Version& v : {Version{"2", true}, Version{"2.6.50", true}, Version{"1.2.3.4", true}, Version{"1.2.3.4.5", false},
                             Version{"2.6.50-beta", false}, Version{"2.6.", false}, Version{"", false}, Version{"v2", false}})
        EXPECT_EQ(!SvCard::parseCardVersion(v.text).isNull(), v.valid) << v.text;
    EXPECT_LT(SvCard::parseCardVersion("2.6"), SvCard::parseCardVersion("2.6.50"));

    // Colour follows the type until an accent word is set, which then takes over. paletteColor
    // knows "dim" only in lowercase, though isAccentWord rejects it as an accent.
    Card c;
    c.type = "update";
    EXPECT_EQ(SvCard::accentColor(c), "#3fb950");
    c.type = "warning";
    EXPECT_EQ(SvCard::accentColor(c), "#d29922");
    c.type = "offer";
    EXPECT_EQ(SvCard::accentColor(c), "#79c0ff");
    c.type = "goal";
    EXPECT_EQ(SvCard::accentColor(c), "#58a6ff");
    c.accent = "red";
    EXPECT_EQ(SvCard::accentColor(c), "#f85149");
    EXPECT_FALSE(SvCard::isAccentWord("dim"));
    EXPECT_EQ(SvCard::paletteColor("dim"), "#8b949e");
    EXPECT_EQ(SvCard::paletteColor("Dim"), "");

    // displayLanguage returns the requested language if the card has it, else defaultLanguage, or
    // empty for a card without content. hasPrimaryButton follows that fallback, so "fr" finds the
    // English primary button. bodyFor does not fall back, so "fr" gives an empty body.
    QJsonObject o = card("lang");
    QJsonObject en = body("Title", {QJsonObject{{"kind", "button"}, {"label", "Go"}, {"url", "https://sonvari.app/"},
                                                 {"style", "primary"}}});
    o["content"] = QJsonObject{{"de", body("Titel")}, {"en", en}};
    o["defaultLanguage"] = "en";
    ASSERT_TRUE(SvCard::parseCard(o, &c));
    EXPECT_EQ(SvCard::displayLanguage(c, "de"), "de");
    EXPECT_EQ(SvCard::displayLanguage(c, "fr"), "en");
    EXPECT_EQ(SvCard::displayLanguage(c, ""), "en");
    EXPECT_FALSE(SvCard::hasPrimaryButton(c, "de"));
    EXPECT_TRUE(SvCard::hasPrimaryButton(c, "fr"));
    EXPECT_EQ(SvCard::bodyFor(c, "en").title, "Title");
    EXPECT_TRUE(SvCard::bodyFor(c, "fr").title.isEmpty());
    EXPECT_EQ(SvCard::displayLanguage(Card{}, "de"), "");
}

}  // namespace
