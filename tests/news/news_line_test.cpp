// The news line's own rules: the title elided to the line's room with the
// full text as tool tip, the least room a title keeps, the link's click area,
// hovering, and a press beside the link going on to the window.
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QTest>

#include "news/news_line.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"

namespace {

class NewsLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        // The window owns the line as its Qt child, so resetting holder deletes both; the line is
        // never deleted on its own.
        holder = std::make_unique<Window>();
        holder->resize(380, 100);
        line = new NewsLine(holder.get());
        line->setGeometry(18, 54, 344, 20);
        // Both widgets are shown so the line has real geometry for layout, painting and the mouse
        // events QTest sends.
        line->show();
        holder->show();
    }
    // Paints the line once, as the screen would.
    void paint() { line->grab(); }

    // Records the presses that the line passes on.
    struct Window : QWidget {
        // Counts the presses that reach the window; it stays 0 when the line keeps a press for its
        // link.
        int presses = 0;
        void mousePressEvent(QMouseEvent*) override { ++presses; }
    };
    std::unique_ptr<Window> holder;
    NewsLine* line = nullptr;
};

TEST_F(NewsLineTest, ALongTitleIsElidedAndBecomesTheToolTip) {
    const QString title = QString("Version 2.6.50 is here: news now shows as one quiet line in the main window");
    // The %1 in the first text takes the title, so the text to fit before the link "Read" is "New:
    // " followed by the whole title.
    line->setTexts("New: %1", title, "Read");
    NewsLine::Layout l = line->layout();
    EXPECT_TRUE(l.elided);
    EXPECT_TRUE(l.shownText.startsWith("New: Version"));
    EXPECT_TRUE(l.shownText.endsWith(QChar(0x2026)));
    EXPECT_LE(l.linkRect.right(), 344.0 + 1) << "the link stays on the line";
    EXPECT_NEAR(l.linkRect.left() - l.textRect.right(), 11.0, 0.01) << "12 px between text and link";
    // The accessible name carries the full title, not the elided one, joined to the link text by a
    // space.
    EXPECT_EQ(line->accessibleName(), "New: " + title + " Read");
    // The tool tip is checked only after a paint, so the test paints before each tool tip check.
    paint();
    EXPECT_EQ(line->toolTip(), "<qt>New: " + title + "</qt>");

    line->setTexts("New: %1", "Short", "Read");
    l = line->layout();
    EXPECT_FALSE(l.elided);
    EXPECT_EQ(l.shownText, "New: Short");
    // Text, gap and link sit centred as one group.
    EXPECT_NEAR(l.textRect.left(), 344.0 - (l.linkRect.right() - 1), 1.0);
    paint();
    EXPECT_TRUE(line->toolTip().isEmpty());

    // A title that looks like markup stays text in the tool tip too.
    const QString markup = "<b>Bold</b> <img src=x> & a title long enough to need the ellipsis at its end";
    // The ampersand and the angle brackets must come back as entities, so the rich-text tool tip
    // shows the title literally.
    line->setTexts("New: %1", markup, "Read");
    paint();
    EXPECT_EQ(line->toolTip(), "<qt>New: &lt;b&gt;Bold&lt;/b&gt; &lt;img src=x&gt; &amp; a title long enough to need "
                               "the ellipsis at its end</qt>");
    // A first text without %1 and a null title give that text alone.
    line->setTexts("3 new messages", QString(), "Read");
    paint();
    EXPECT_TRUE(line->toolTip().isEmpty()) << "several messages carry no tool tip";
    EXPECT_EQ(line->layout().shownText, "3 new messages");
}

TEST_F(NewsLineTest, ANarrowLineKeepsRoomForTheTitle) {
    line->setGeometry(18, 54, 60, 20);
    line->setTexts("New: %1", "A rather long title that cannot fit", "Read");
    const NewsLine::Layout l = line->layout();
    EXPECT_TRUE(l.elided);
    // mid(5) drops the five characters of "New: ", leaving the shown title with its ellipsis.
    const QString shownTitle = l.shownText.mid(5);
    EXPECT_FALSE(shownTitle.isEmpty());
    // In the text font the shown title may take at most 24 px, with half a pixel allowed for
    // rounding.
    EXPECT_LE(QFontMetricsF(l.textFont).horizontalAdvance(shownTitle), 24.0 + 0.5);
    EXPECT_EQ(l.textRect.left(), 0.0) << "the group starts at the left edge when it is wider than the line";
}

TEST_F(NewsLineTest, TheLinkTakesClicksWithinTenPixelsAndTheRestGoesToTheWindow) {
    int clicks = 0;
    line->clicked = [&] { ++clicks; };
    line->setTexts("2 new messages", QString(), "Read");
    const QRectF link = line->layout().linkRect;
    const qreal y = 10;
    struct Case {
        qreal x;
        bool hit;
    };
    // Points 9 px beyond either end of the link still hit and points 11 px beyond miss, so the
    // edge of the click area lies between them.
    for (const Case& k : {Case{link.center().x(), true}, Case{link.left() - 9, true}, Case{link.right() + 9, true},
                          Case{link.left() - 11, false}, Case{link.right() + 11, false}}) {
        SCOPED_TRACE(k.x);
        EXPECT_EQ(line->linkHit(QPointF(k.x, y)), k.hit);
    }

    // A press on the link fires clicked and is kept by the line, so the window's count stays 0.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(int(link.center().x()), int(y)));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(holder->presses, 0);
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(int(line->layout().textRect.center().x()), int(y)));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(holder->presses, 1) << "a press on the text reaches the window";
}

TEST_F(NewsLineTest, HoveringTheLinkChangesTheCursorAndLeavingResetsIt) {
    line->setTexts("2 new messages", QString(), "Read");
    const QPoint onLink = line->layout().linkRect.center().toPoint();
    QTest::mouseMove(line, onLink);
    EXPECT_TRUE(line->linkHovered());
    EXPECT_EQ(line->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(line->layout().linkFont.underline());
    // The point (2, 10) lies on the text side, away from the link, so the hover ends.
    QTest::mouseMove(line, QPoint(2, 10));
    EXPECT_FALSE(line->linkHovered());
    EXPECT_EQ(line->cursor().shape(), Qt::ArrowCursor);

    QTest::mouseMove(line, onLink);
    ASSERT_TRUE(line->linkHovered());
    // A Leave event with no move must clear both the hover and the underline.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(line, &leave);
    EXPECT_FALSE(line->linkHovered());
    EXPECT_FALSE(line->layout().linkFont.underline());
}

}  // namespace
