/*
 * Tests how card text becomes rich text and a read-only text browser. runsToHtml escapes each run
 * and wraps it in a fixed nesting (link, colour, size, then bold, italic, underline), and
 * blocksToHtml turns text blocks into styled paragraphs and lists. addTextGroup feeds that HTML
 * into a CardTextBrowser that it appends to a layout, sizing it to the card width and to the
 * height of its text. Link clicks pass a check first and then go to the caller's callback, or to
 * the shell when there is none. Wheel events are left for the page to scroll.
 */
#include <QApplication>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>

#include "news/card_text.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"

namespace {

using SvCard::PlainBlock;
using SvCard::PlainRun;

// Builds an unformatted run so each case only sets the fields it tests.
PlainRun run(const std::string& text) {
    PlainRun r;
    r.text = text;
    return r;
}

// The default single run gives kinds that take no runs of their own, such as badge and divider,
// something to carry.
PlainBlock plainBlock(const std::string& kind, std::vector<PlainRun> runs = {run("x")}) {
    PlainBlock b;
    b.kind = kind;
    b.runs = std::move(runs);
    return b;
}

// Tag characters, ampersands and double quotes are escaped, while the single quote and non-ASCII
// bytes pass through unchanged. Size and colour words match only in their exact case. An unknown
// size adds nothing, but an unknown colour still gets a span in the card text colour (#e6edf3). A
// link appears only for an allowed URL, and it becomes the outermost wrapper.
TEST(CardHtml, RunsAreEscapedAndWrappedInOrder) {
    struct Case {
        PlainRun run;
        std::string html;
    };
    // Starts each case from a plain run with the text "t", so only the lambda's changes differ
    // between cases.
    auto with = [](std::function<void(PlainRun&)> f) {
        PlainRun r = run("t");
        f(r);
        return r;
    };
    const Case cases[] = {
        {run("a < b & \"c\" > d 'e' \xc3\xa4"), "a &lt; b &amp; &quot;c&quot; &gt; d 'e' \xc3\xa4"},
        {run("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {with([](PlainRun& r) { r.text.clear(); r.b = true; }), "<b></b>"},
        {with([](PlainRun& r) { r.b = r.i = r.u = true; }), "<b><i><u>t</u></i></b>"},
        {with([](PlainRun& r) { r.size = "XL"; }), "<span style=\"font-size:18px\">t</span>"},
        {with([](PlainRun& r) { r.size = "xl"; }), "t"},
        {with([](PlainRun& r) { r.size = "s"; }), "t"},
        {with([](PlainRun& r) { r.color = "green"; }), "<span style=\"color:#3fb950\">t</span>"},
        {with([](PlainRun& r) { r.color = "Green"; }), "<span style=\"color:#e6edf3\">t</span>"},
        {with([](PlainRun& r) {
             r.color = "red";
             r.size = "S";
             r.b = true;
             r.href = "https://sonvari.app/a?x=1&y=\"2\"";
         }),
         // a quote in a link fails the check: no anchor, the rest stays
         "<span style=\"color:#f85149\"><span style=\"font-size:11px\"><b>t</b></span></span>"},
        {with([](PlainRun& r) {
             r.color = "red";
             r.size = "S";
             r.b = true;
             r.href = "https://sonvari.app/a?x=1&y=2";
         }),
         "<a href=\"https://sonvari.app/a?x=1&amp;y=2\" style=\"color:#58a6ff;text-decoration:none\"><span "
         "style=\"color:#f85149\"><span style=\"font-size:11px\"><b>t</b></span></span></a>"},
        {with([](PlainRun& r) {
             r.color = "amber";
             r.size = "L";
             r.href = "javascript:alert(1)";
         }),
         "<span style=\"color:#d29922\"><span style=\"font-size:15px\">t</span></span>"},
        {with([](PlainRun& r) { r.href = "https://evil.example/"; }), "t"},
    };
    // Several runs are joined with no separator between them.
    for (const Case& c : cases) EXPECT_EQ(SvCard::runsToHtml({c.run}), c.html);
    EXPECT_EQ(SvCard::runsToHtml({run("a"), run("b")}), "ab");
}

// A badge that comes first is skipped, so the heading after it still gets margin-top 0. The second
// block here, a heading with level X, gets margin-top 8px and 14px type, where level M gave 16px.
// A left alignment writes no align attribute, and only center does. The list style number gives an
// ol, any other style gives a ul, and a list with no items still gives an empty list. Badges,
// dividers and buttons produce no HTML at all.
TEST(CardHtml, BlocksTakeTheirFixedPieces) {
    PlainBlock heading = plainBlock("heading", {run("H")});
    heading.level = "M";
    PlainBlock centred = plainBlock("paragraph", {run("P")});
    centred.align = "center";
    PlainBlock left = plainBlock("paragraph", {run("Q")});
    left.align = "left";
    PlainBlock numbered = plainBlock("list", {});
    numbered.style = "number";
    // The second item has two runs, which end up joined as "two!" inside one li.
    numbered.items = {{run("one")}, {run("two"), run("!")}};
    PlainBlock empty = plainBlock("list", {});
    PlainBlock badge = plainBlock("badge");
    PlainBlock late = plainBlock("heading", {run("L")});
    late.level = "X";

    EXPECT_EQ(SvCard::blocksToHtml({badge, heading}),
              "<p style=\"margin-top:0;margin-bottom:4px;font-size:16px;font-weight:700;color:#e6edf3\">H</p>");
    EXPECT_EQ(SvCard::blocksToHtml({centred, late}),
              "<p align=\"center\" style=\"margin-top:0;margin-bottom:6px;font-size:13px;line-height:145%;color:#e6edf3\">P</p>"
              "<p style=\"margin-top:8px;margin-bottom:4px;font-size:14px;font-weight:700;color:#e6edf3\">L</p>");
    EXPECT_EQ(SvCard::blocksToHtml({left}),
              "<p style=\"margin-top:0;margin-bottom:6px;font-size:13px;line-height:145%;color:#e6edf3\">Q</p>");
    EXPECT_EQ(SvCard::blocksToHtml({numbered}),
              "<ol style=\"margin-top:0;margin-bottom:6px;margin-left:0;-qt-list-indent:1\">"
              "<li style=\"margin-bottom:2px\">one</li><li style=\"margin-bottom:2px\">two!</li></ol>");
    EXPECT_EQ(SvCard::blocksToHtml({empty}),
              "<ul style=\"margin-top:0;margin-bottom:6px;margin-left:0;-qt-list-indent:1\"></ul>");
    EXPECT_EQ(SvCard::blocksToHtml({badge, plainBlock("divider"), plainBlock("button")}), "");
}

class CardTextGroup : public svtest::HostRootTest {
protected:
    // Widgets need a QApplication, so one is ensured before the base set-up runs.
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
    }
};

SvCard::Block paragraphBlock(QList<SvCard::Run> runs) {
    SvCard::Block b;
    b.kind = "paragraph";
    b.runs = std::move(runs);
    return b;
}

// An empty href means the run carries no link.
SvCard::Run textRun(const QString& text, const QString& href = QString()) {
    SvCard::Run r;
    r.text = text;
    r.href = href;
    return r;
}

// The run's text is passed as text, so its tags show literally and no real anchor to the other
// host is made. openLinks is off, so clicks go only through anchorClicked and the link check. A
// group made only of non-text kinds returns nullptr and leaves the layout untouched.
TEST_F(CardTextGroup, MarkupInCardTextStaysText) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* browser =
        SvCard::addTextGroup(layout, {paragraphBlock({textRun("<b>bold?</b> <img src=x> & <a href=\"https://evil.example\">x</a>")})},
                             &page, {});
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->toPlainText(), "<b>bold?</b> <img src=x> & <a href=\"https://evil.example\">x</a>");
    EXPECT_FALSE(browser->toHtml().contains("evil.example\""));
    EXPECT_EQ(layout->count(), 1);
    EXPECT_EQ(browser->width(), SvCard::kCardTextWidth);
    EXPECT_GT(browser->height(), 0);
    EXPECT_EQ(browser->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(browser->openLinks());

    // Only other kinds: nothing is added.
    SvCard::Block divider;
    divider.kind = "divider";
    EXPECT_EQ(SvCard::addTextGroup(layout, {divider}, &page, {}), nullptr);
    EXPECT_EQ(layout->count(), 1);
}

TEST_F(CardTextGroup, ListItemsAreDrawnInTheCardTextColour) {
    // List items carry no colour of their own; on the dark page they must
    // still read as card text, not as the text browser's dark default.
    QWidget page;
    // A dark background means only light glyphs can push the brightest grey above 180.
    page.setStyleSheet(QStringLiteral("background:#0d1117;"));
    auto* layout = new QVBoxLayout(&page);
    SvCard::Block list;
    list.kind = "list";
    list.items = {{textRun(QStringLiteral("WWWW WWWW WWWW"))}};
    auto* browser = SvCard::addTextGroup(layout, {list}, &page, {});
    ASSERT_NE(browser, nullptr);
    // Resizing the page before grabbing gives the browser a real size, so the grab contains the
    // rendered list item.
    page.resize(SvCard::kCardTextWidth + 20, browser->height() + 20);
    const QImage image = browser->grab().toImage();
    int brightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) brightest = std::max(brightest, qGray(image.pixel(x, y)));
    EXPECT_GT(brightest, 180);
}

// Eight paragraphs must be more than four times as tall as one, which shows the height tracks the
// content. Equal minimum and maximum heights show the height is fixed, not stretchable.
TEST_F(CardTextGroup, HeightFollowsTheText) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* one = SvCard::addTextGroup(layout, {paragraphBlock({textRun("short")})}, &page, {});
    QList<SvCard::Block> many;
    for (int i = 0; i < 8; ++i) many.append(paragraphBlock({textRun(QString("line %1").arg(i))}));
    auto* eight = SvCard::addTextGroup(layout, many, &page, {});
    ASSERT_TRUE(one && eight);
    EXPECT_GT(eight->height(), 4 * one->height());
    EXPECT_EQ(eight->minimumHeight(), eight->maximumHeight());
}

TEST_F(CardTextGroup, OnlyAllowedLinksReachTheCallback) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    QList<QUrl> clicked;
    auto* browser = SvCard::addTextGroup(layout, {paragraphBlock({textRun("site", "https://sonvari.app/news")})}, &page,
                                         [&](const QUrl& url, SvCard::LinkSource source) {
                                             EXPECT_EQ(source, SvCard::LinkSource::Text);
                                             clicked << url;
                                         });
    ASSERT_NE(browser, nullptr);
    // The allowed URL survives into the HTML as a real link.
    EXPECT_TRUE(browser->toHtml().contains("https://sonvari.app/news"));
    // Emitting the signal directly stands in for a user's click. Only the first of the three URLs
    // passes the check.
    emit browser->anchorClicked(QUrl("https://sonvari.app/news"));
    emit browser->anchorClicked(QUrl("https://evil.example/"));
    emit browser->anchorClicked(QUrl("file:///etc/passwd"));
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked[0], QUrl("https://sonvari.app/news"));
}

TEST_F(CardTextGroup, WithoutCallbackAnAllowedLinkOpensInTheShell) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* browser = SvCard::addTextGroup(layout, {paragraphBlock({textRun("site", "https://sonvari.app/a")})}, &page, {});
    ASSERT_NE(browser, nullptr);
    // Clearing right before the clicks means any shell record can only come from them.
    sv::host::clearShellRecords();
    emit browser->anchorClicked(QUrl("https://evil.example/"));
    emit browser->anchorClicked(QUrl("https://sonvari.app/a"));
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, "https://sonvari.app/a");
}

TEST_F(CardTextGroup, WheelGoesToThePage) {
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    QList<SvCard::Block> many;
    for (int i = 0; i < 12; ++i) many.append(paragraphBlock({textRun(QString("line %1").arg(i))}));
    auto* browser = SvCard::addTextGroup(layout, many, &page, {});
    ASSERT_NE(browser, nullptr);
    // Even with more text than room, which a plain text browser would scroll.
    browser->setFixedHeight(20);
    page.show();
    QCoreApplication::processEvents();
    ASSERT_GT(browser->verticalScrollBar()->maximum(), 0);
    // One notch downward (angle delta -120) at a point inside the viewport.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    // The wheel reaches a scroll area through its viewport.
    wheel.setAccepted(true);
    QApplication::sendEvent(browser->viewport(), &wheel);
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_EQ(browser->verticalScrollBar()->value(), 0);
}

}  // namespace
