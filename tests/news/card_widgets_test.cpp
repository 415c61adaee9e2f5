// One card as a widget: its blocks in body order, the badge and title as
// plain text, the unread dot, the button rows with their link check, the
// "Got it" footer's rule, and the plain summary the tray balloon shows.
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "card_builders.h"
#include "news/card_widgets.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"
#include "widgets/theme.h"

namespace {

using namespace newstest;

// Clearing the shell records at each set-up lets tests count only the links their own clicks
// opened.
class CardWidgets : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
        sv::host::clearShellRecords();
    }
};

// Reports any parse error through the test, and still returns the card it parsed into, even if
// parsing failed.
SvCard::Card parsed(const QJsonObject& object) {
    SvCard::Card card;
    QString error;
    EXPECT_TRUE(SvCard::parseCard(object, &card, &error)) << error.toStdString();
    return card;
}

// Writes the kind into the given members, so a block's other fields can be passed in one literal.
QJsonObject block(const QString& kind, QJsonObject members = {}) {
    members["kind"] = kind;
    return members;
}

QJsonObject button(const QString& label, const QString& url, const QString& style) {
    return block("button", {{"label", label}, {"url", url}, {"style", style}});
}

// Builds the card JSON with the shared builders, puts a German body under content, and runs it
// through the real parser.
SvCard::Card cardWith(const QString& key, const QString& type, const QJsonArray& blocks,
                      const QString& title = QStringLiteral("Titel")) {
    QJsonObject c = card(key, type);
    c["content"] = QJsonObject{{"de", body(title, blocks)}};
    return parsed(c);
}

// The card layout as words: "s<n>" spacing, "badge:<text>", "title:<text>",
// "text", "row:<labels>", "divider".
QStringList shape(QFrame* frame) {
    QStringList out;
    // If the frame's layout is not a QVBoxLayout, the cast gives null and the result is an empty
    // list.
    auto* layout = qobject_cast<QVBoxLayout*>(frame->layout());
    for (int i = 0; layout && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QSpacerItem* spacer = item->spacerItem()) {
            // The spacer's height is the gap in pixels, so "s6" means a 6-pixel gap.
            out << QStringLiteral("s%1").arg(spacer->sizeHint().height());
        } else if (QLayout* row = item->layout()) {
            // A nested layout counts as a button row. Only its push buttons are listed, which
            // means a row whose buttons were all dropped reads as "row:".
            QStringList labels;
            for (int j = 0; j < row->count(); ++j)
                if (auto* b = qobject_cast<QPushButton*>(row->itemAt(j)->widget())) labels << b->text();
            out << QStringLiteral("row:") + labels.join(QLatin1Char(','));
        } else if (QWidget* w = item->widget()) {
            if (qobject_cast<SvCard::CardTextBrowser*>(w))
                out << QStringLiteral("text");
            else if (auto* label = qobject_cast<QLabel*>(w))
                out << (label->font().pixelSize() == 10 ? QStringLiteral("badge:") : QStringLiteral("title:")) + label->text();
            else
                out << QStringLiteral("divider");
        }
    }
    return out;
}

TEST_F(CardWidgets, BlocksBecomeWidgetsInBodyOrder) {
    // Heading, paragraph and list in a row merge into one "text" browser. The badge is
    // upper-cased, and the title keeps its markup as literal text. The button label shows "&&"
    // because a push button treats a single ampersand as a shortcut marker. Gaps follow the
    // blocks: 6 around the title, 10 before a button row, 8 on each side of a divider.
    const SvCard::Card c = cardWith(
        "order", "update",
        {block("badge", {{"text", "Neu"}}), block("heading", {{"text", "Kopf"}}), paragraph("Eins"),
         block("list", {{"items", QJsonArray{"a", "b"}}}), button("Mehr & so", "https://sonvari.app/a", "primary"),
         paragraph("Zwei"), block("divider"), block("badge", {{"text", "Zweites"}}), paragraph("Drei")},
        "<b>Neu</b> & mehr");
    QWidget page;
    QFrame* frame = SvCard::buildCard(c, "de", &page, {});
    ASSERT_NE(frame, nullptr);
    // The parser keeps one badge a body: the second one is gone.
    EXPECT_EQ(shape(frame), (QStringList{"badge:NEU", "s6", "title:<b>Neu</b> & mehr", "s6", "text", "s10",
                                         "row:Mehr && so", "text", "s8", "divider", "s8", "text"}));
    EXPECT_EQ(frame->objectName(), "svCard");
    EXPECT_EQ(frame->width(), 344);
    EXPECT_GT(frame->height(), 60);

    const auto labels = frame->findChildren<QLabel*>();
    for (QLabel* label : labels) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    QLabel* badge = labels.first();
    EXPECT_EQ(badge->text(), "NEU");
    EXPECT_TRUE(badge->styleSheet().contains("#3fb950")) << "an update card's accent";
    EXPECT_EQ(badge->font().letterSpacing(), 1.5);

    auto* dot = frame->findChild<SvCard::UnreadDot*>("svUnread");
    ASSERT_NE(dot, nullptr);
    EXPECT_TRUE(dot->isHidden());
    // With the card 344 wide, the 8-pixel dot at x 336 ends exactly at the right edge (336 + 8 =
    // 344), 4 pixels from the top.
    EXPECT_EQ(dot->geometry(), QRect(336, 4, 8, 8));
    // The dot lets clicks through to the card beneath it.
    EXPECT_TRUE(dot->testAttribute(Qt::WA_TransparentForMouseEvents));

    auto* primary = frame->findChild<QPushButton*>();
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->styleSheet(), accentOutlineButtonStyle());
}

TEST_F(CardWidgets, BadgesTakeTheirColourAndPlace) {
    struct Case {
        const char* name;
        QJsonArray blocks;
        QStringList shape;
        const char* colour;
    };
    // A first badge sits above the title, while a later one stays where it is in the body and
    // takes its own 6-pixel gap after it. The colour word is case-sensitive, so "Red" falls back
    // to the info accent #58a6ff, as a missing colour does.
    const Case cases[] = {
        {"first", {block("badge", {{"text", "Hinweis"}, {"color", "red"}}), paragraph("x")},
         {"badge:HINWEIS", "s6", "title:Titel", "s6", "text"}, "#f85149"},
        {"later", {paragraph("x"), block("badge", {{"text", "Später"}})},
         {"title:Titel", "s6", "text", "badge:SPÄTER", "s6"}, "#58a6ff"},
        {"unknown colour word", {block("badge", {{"text", "a"}, {"color", "Red"}}), paragraph("x")},
         {"badge:A", "s6", "title:Titel", "s6", "text"}, "#58a6ff"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QWidget page;
        QFrame* frame = SvCard::buildCard(cardWith("badge-case", "info", k.blocks), "de", &page, {});
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(shape(frame), k.shape);
        QLabel* badge = nullptr;
        // If several labels had a 10-pixel font, the last one would win.
        for (QLabel* l : frame->findChildren<QLabel*>())
            if (l->font().pixelSize() == 10) badge = l;
        ASSERT_NE(badge, nullptr);
        EXPECT_TRUE(badge->styleSheet().contains(k.colour)) << badge->styleSheet().toStdString();
    }
}

TEST_F(CardWidgets, ButtonRowsKeepOnlyAllowedLinksAndClicksGoThroughTheCallback) {
    // Made by hand: the parser already drops such buttons, the widget checks again.
    auto textBlock = [](const QString& text) {
        SvCard::Block b;
        b.kind = "paragraph";
        SvCard::Run r;
        r.text = text;
        b.runs = {r};
        return b;
    };
    auto buttonBlock = [](const QString& label, const QString& url, const QString& style) {
        SvCard::Block b;
        b.kind = "button";
        b.label = label;
        b.url = url;
        b.style = style;
        return b;
    };
    SvCard::Card c;
    c.key = "buttons";
    c.type = "info";
    // The body lists the blocks in order: text, allowed primary, foreign secondary, text, then a
    // primary with a javascript link.
    c.content.insert("de", SvCard::Body{"Titel",
                                        {textBlock("a"), buttonBlock("Ja", "https://sonvari.app/ja", "primary"),
                                         buttonBlock("Fremd", "https://example.org/x", "secondary"), textBlock("b"),
                                         buttonBlock("Nur fremd", "javascript:alert(1)", "primary")}});
    QWidget page;
    QList<QPair<QUrl, SvCard::LinkSource>> clicks;
    QFrame* frame = SvCard::buildCard(c, "de", &page, [&](const QUrl& url, SvCard::LinkSource source) {
        clicks.append({url, source});
    });
    ASSERT_NE(frame, nullptr);
    // A row whose buttons all fail stays, empty, with its spacing.
    EXPECT_EQ(shape(frame), (QStringList{"title:Titel", "s6", "text", "s10", "row:Ja", "text", "s10", "row:"}));
    // findChild returns the only button left, "Ja".
    frame->findChild<QPushButton*>()->click();
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks[0].first, QUrl("https://sonvari.app/ja"));
    EXPECT_EQ(clicks[0].second, SvCard::LinkSource::PrimaryButton);
    // The fixture cleared the records, so an empty list shows the callback replaced opening in the
    // shell.
    EXPECT_TRUE(sv::host::shellRecords().empty()) << "the callback decides what opens";

    // Without a callback the button opens its (allowed) link in the shell.
    const SvCard::Card secondary = cardWith("plain", "info", {button("Seite", "https://sonvari.app/s", "secondary")});
    QFrame* bare = SvCard::buildCard(secondary, "de", &page, {});
    auto* link = bare->findChild<QPushButton*>();
    ASSERT_NE(link, nullptr);
    // A secondary button takes the muted link style, while the primary one took the accent
    // outline.
    EXPECT_EQ(link->styleSheet(), mutedLinkButtonStyle());
    link->click();
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, "https://sonvari.app/s");
}

TEST_F(CardWidgets, TheFooterIsForDismissibleShowOnceCardsWithoutAPrimaryButton) {
    struct Case {
        bool dismissible;
        bool showOnce;
        const char* style;  // button style, or nullptr for none
        bool gotIt;
    };
    // Got it appears only when the card is dismissible, shows once, and has no primary button. A
    // secondary button does not prevent it.
    const Case cases[] = {
        {true, true, nullptr, true},   {true, true, "secondary", true}, {true, true, "primary", false},
        {false, true, nullptr, false}, {true, false, nullptr, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.dismissible << k.showOnce << (k.style ? k.style : "-"));
        QJsonArray blocks{paragraph("x")};
        if (k.style) blocks.append(button("Los", "https://sonvari.app/los", k.style));
        QJsonObject c = card("footer-case");
        c["content"] = QJsonObject{{"de", body("Titel", blocks)}};
        // Not dismissible only counts with an end time.
        c["targeting"] = QJsonObject{{"endsAt", "2099-01-01T00:00:00Z"}};
        c["behavior"] = QJsonObject{{"dismissible", k.dismissible}, {"showOnce", k.showOnce}};
        const SvCard::Card parsedCard = parsed(c);
        QWidget page;
        int gotIt = 0;
        QWidget* footer = SvCard::buildFooter(parsedCard, "de", &page, "Verstanden", [&] { ++gotIt; });
        // The footer frame is built in every case, even when it holds no button.
        EXPECT_EQ(footer->objectName(), "svFooter");
        EXPECT_EQ(footer->width(), 344);
        auto* b = footer->findChild<QPushButton*>();
        EXPECT_EQ(b != nullptr, k.gotIt);
        if (!b) continue;
        EXPECT_EQ(b->text(), "Verstanden");
        // Clicking must run the given callback exactly once.
        b->click();
        EXPECT_EQ(gotIt, 1);
    }
}

TEST_F(CardWidgets, ACardShowsTheLanguageItHas) {
    QJsonObject english = card("lang-case");
    english["content"] = QJsonObject{{"en", body("English title")}};
    QWidget page;
    // The card has only English content, so asking for German falls back to the language it has.
    QFrame* frame = SvCard::buildCard(parsed(english), "de", &page, {});
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(shape(frame).contains("title:English title"));

    SvCard::Card empty;  // no language at all
    // A card with no content in any language builds no frame.
    EXPECT_EQ(SvCard::buildCard(empty, "de", &page, {}), nullptr);
}

TEST_F(CardWidgets, PlainSummaryJoinsTheTextBlocks) {
    const SvCard::Card c =
        cardWith("summary", "info",
                 {block("badge", {{"text", "x"}}), block("heading", {{"text", "  Kopf"}}),
                  block("paragraph", {{"runs", QJsonArray{"Ein ", QJsonObject{{"t", "Satz"}, {"b", true}}}}}),
                  block("list", {{"items", QJsonArray{"a", "b"}}}), button("Los", "https://sonvari.app/", "primary"),
                  block("divider")});
    // Badge, button and divider add nothing to the summary. The heading is trimmed, formatting in
    // runs is dropped and the runs joined, and list items get "- ". The parts are joined by
    // newlines.
    EXPECT_EQ(SvCard::plainSummary(SvCard::bodyFor(c, "de")), "Kopf\nEin Satz\n- a\n- b");
}

TEST_F(CardWidgets, TheBalloonTextIsCutWithoutSplittingACharacter) {
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x8A");  // two UTF-16 units
    // The limit is 200 UTF-16 units. A longer text keeps 197 units plus "...", so 197 + 3 = 200.
    // With 196 a's, the two-unit pair sits at units 196 and 197, so a cut after 197 units would
    // split it, and the text is cut back to 196. With 195 a's, the pair ends at unit 196 and fits
    // whole.
    const Case cases[] = {
        {"fits", QString(200, u'a'), QString(200, u'a')},
        {"long", QString(201, u'a'), QString(197, u'a') + "..."},
        {"pair at the cut", QString(196, u'a') + emoji + QString(10, u'b'), QString(196, u'a') + "..."},
        {"pair before the cut", QString(195, u'a') + emoji + QString(10, u'b'), QString(195, u'a') + emoji + "..."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SvCard::Body body;
        body.title = "T";
        SvCard::Block p;
        p.kind = "paragraph";
        SvCard::Run r;
        r.text = k.text;
        p.runs = {r};
        body.blocks = {p};
        // With a single paragraph the balloon shows just its text, and the title "T" does not
        // appear.
        EXPECT_EQ(SvCard::balloonText(body), k.expected);
    }
}

}  // namespace
