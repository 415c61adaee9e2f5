/*
 * Checks the shared page chrome: the style-sheet builders against exact strings and lower-case
 * hex, the separator and label factories, PageTabs geometry, hit areas, hover and underline, and
 * the painted check box and icon buttons. It also checks that the page surface continues the
 * gradient drawn by paintWindowFrame. Painted results come from svtest::paintWidget and are
 * compared pixel by pixel with svtest::near within a tolerance. Every fixture makes sure a Qt
 * application exists first.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QtTest/QTest>
#include <cmath>

#include "tests/ui/widgets_support.h"
#include "widgets/icon_buttons.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace {

class ChromeTest : public ::testing::Test {
protected:
    void SetUp() override { svtest::ensureQtApp(); }
};

// ---- palettes and builders ----

TEST_F(ChromeTest, GeneratedSheetsUseLowerCaseHex) {
    // The pattern matches a '#' followed by hex digits that include at least one upper-case A-F.
    // For example "#3A1020" matches and "#3a1020" does not.
    const QRegularExpression upper(QStringLiteral("#[0-9a-fA-F]*[A-F][0-9a-fA-F]*"));
    // The parent owns every label and button built in the list below, so they are deleted with it.
    QWidget parent;
    const QString sheets[] = {accentLinkButtonStyle(),
                              mutedLinkButtonStyle(),
                              inputFieldStyle(),
                              scrollBarStyle(),
                              accentOutlineButtonStyle(),
                              makeBodyLabel(QStringLiteral("a"), &parent)->styleSheet(),
                              makeHintLabel(QStringLiteral("a"), &parent)->styleSheet(),
                              makeSectionLabel(QStringLiteral("a"), &parent)->styleSheet(),
                              headerIconButtonStyle(&parent, QStringLiteral("✕"), QStringLiteral("#3a1020"))->styleSheet(),
                              makeDrawerAccentButton(QStringLiteral("a"), &parent)->styleSheet()};
    for (const QString& sheet : sheets) EXPECT_FALSE(upper.match(sheet).hasMatch()) << sheet.toStdString();
    // Besides using lower case, the body and hint labels must carry these exact text colours.
    EXPECT_TRUE(makeBodyLabel(QStringLiteral("a"), &parent)->styleSheet().contains(QStringLiteral("color:#e6edf3;")));
    EXPECT_TRUE(makeHintLabel(QStringLiteral("a"), &parent)->styleSheet().contains(QStringLiteral("color:#8b949e;")));
}

TEST_F(ChromeTest, CardButtonStyles) {
    // Hover and pressed shades are computed with the same lighter(108) and darker(108) calls the
    // expected strings need, so their hex values are not written out here.
    const QColor accent(0x58a6ff);
    const QString hover = accent.lighter(108).name();
    const QString pressed = accent.darker(108).name();
    EXPECT_EQ(cardFilledButtonStyle(accent),
              QStringLiteral("QPushButton{background:#58a6ff;color:#0d1117;border:none;border-radius:8px;padding:8px "
                             "14px;font-size:12px;font-weight:700;}QPushButton:hover{background:%1;}")
                  .arg(hover));
    // The "States" variant keeps the same base rule and appends pressed and disabled rules after
    // the hover rule.
    EXPECT_EQ(cardFilledButtonStyleStates(accent),
              QStringLiteral("QPushButton{background:#58a6ff;color:#0d1117;border:none;border-radius:8px;padding:8px "
                             "14px;font-size:12px;font-weight:700;}QPushButton:hover{background:%1;}"
                             "QPushButton:pressed{background:%2;}QPushButton:disabled{background:#30363d;color:#8b949e;}")
                  .arg(hover, pressed));
    // These checks ensure the hover and pressed shades really differ from the accent itself.
    EXPECT_NE(hover, QStringLiteral("#58a6ff"));
    EXPECT_NE(pressed, QStringLiteral("#58a6ff"));
    EXPECT_EQ(cardOutlineButtonStyleStates(),
              QStringLiteral("QPushButton{background:transparent;color:#e6edf3;border:1px solid #30363d;"
                             "border-radius:8px;padding:8px 14px;font-size:12px;font-weight:700;}"
                             "QPushButton:hover{border-color:#8b949e;}QPushButton:pressed{background:#30363d;}"
                             "QPushButton:disabled{color:#8b949e;}"));
    // The plain outline style is only checked for its border, not for the whole string.
    EXPECT_TRUE(cardOutlineButtonStyle().contains(QStringLiteral("border:1px solid #30363d;")));
}

TEST_F(ChromeTest, SeparatorLines) {
    QWidget parent;
    QFrame* subtle = makeSeparatorLine(&parent, true);
    QFrame* plain = makeSeparatorLine(&parent, false);
    // The subtle and plain lines differ only in white alpha: 0.06 against 0.10.
    EXPECT_EQ(subtle->styleSheet(), QStringLiteral("background:rgba(255,255,255,0.06);"));
    EXPECT_EQ(plain->styleSheet(), QStringLiteral("background:rgba(255,255,255,0.10);"));
    // A maximum height of 1 keeps the separator a one-pixel rule, whatever the layout offers.
    EXPECT_EQ(subtle->maximumHeight(), 1);
    EXPECT_EQ(subtle->frameShape(), QFrame::NoFrame);
}

TEST_F(ChromeTest, BodyLabelsShowMarkupLiterallyAndWrap) {
    QWidget parent;
    QLabel* label = makeBodyLabel(QStringLiteral("<b>bold</b>"), &parent);
    // With plain text, "<b>bold</b>" is shown literally and not as bold.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->parent(), &parent);
}

TEST_F(ChromeTest, HeaderIconButton) {
    QWidget parent;
    // The button is a fixed 26x26, and a radius of 13 (half of 26) gives a round hover background.
    QPushButton* button = headerIconButtonStyle(&parent, QStringLiteral("─"), QStringLiteral("#1a2e32"));
    EXPECT_EQ(button->size(), QSize(26, 26));
    EXPECT_EQ(button->text(), QStringLiteral("─"));
    EXPECT_EQ(button->styleSheet(),
              QStringLiteral("QPushButton{background:transparent;border:none;color:#8b949e;font-size:11px;"
                             "border-radius:13px;}QPushButton:hover{background:#1a2e32;color:white;}"));
}

// ---- tabs ----

class TabsTest : public ChromeTest {
protected:
    // The three tabs are resized to 300x30 and shown inside the host so that mouse events reach
    // them. The callback appends each picked index to picked.
    void SetUp() override {
        ChromeTest::SetUp();
        tabs = makePageTabs(&host, QStringLiteral("Day"), QStringLiteral("Week"), QStringLiteral("Month"),
                            QStringLiteral("reportTabs"), [this](int i) { picked.append(i); });
        tabs->resize(300, 30);
        host.show();
    }
    QWidget host;
    PageTabs* tabs = nullptr;
    QList<int> picked;
};

TEST_F(TabsTest, Geometry) {
    EXPECT_EQ(tabs->objectName(), QStringLiteral("reportTabs"));
    EXPECT_EQ(tabs->height(), 30);
    // This rebuilds the tab font (12 px, demibold) so text widths can be measured independently of
    // PageTabs.
    QFont font = tabs->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF fm(font);
    const QList<QRectF> rects = tabs->tabRects();
    ASSERT_EQ(rects.size(), 3);
    // The first tab starts at the origin with its own text width and is 24 px high, less than the
    // widget's 30.
    EXPECT_EQ(rects[0], QRectF(0, 0, fm.horizontalAdvance(QStringLiteral("Day")), 24));
    // Because the first tab starts at 0, its width equals its right edge. Each tab therefore
    // starts 22 px after the previous one ends.
    EXPECT_DOUBLE_EQ(rects[1].left(), rects[0].width() + 22);
    EXPECT_DOUBLE_EQ(rects[2].left(), rects[1].right() + 22);
    // The width hint is the last tab's right edge rounded up, plus 2. For example, a right edge of
    // 141.3 gives 144.
    EXPECT_EQ(tabs->sizeHint(), QSize(int(std::ceil(rects[2].right())) + 2, 30));
    EXPECT_EQ(tabs->minimumSizeHint(), tabs->sizeHint());

    // With no labels and no parent, the width hint is 0.
    PageTabs empty({}, nullptr);
    EXPECT_EQ(empty.sizeHint().width(), 0);
}

// The test expects a tab to accept presses from 7 px left of its text and down to y 27, below the
// 24-px text rectangle. It also expects the middle of the 22-px gap, 11 px from each tab, to hit
// no tab.
TEST_F(TabsTest, PressSelectsWithinTheWidenedArea) {
    const QList<QRectF> rects = tabs->tabRects();
    // Just below the text and beside it still selects.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, QPoint(int(rects[1].left()) - 7, 27));
    EXPECT_EQ(tabs->current, 1);
    EXPECT_EQ(picked, QList<int>{1});
    // The current tab again: nothing.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, rects[1].center().toPoint());
    EXPECT_EQ(picked, QList<int>{1});
    // The middle of the 22 px gap lies outside both widened areas.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, QPoint(int(rects[1].right() + 11), 12));
    EXPECT_EQ(tabs->current, 1);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, rects[2].center().toPoint());
    EXPECT_EQ(tabs->current, 2);
    EXPECT_EQ(picked, (QList<int>{1, 2}));
}

TEST_F(TabsTest, HoverFollowsTheMouseAndLeavingClearsIt) {
    const QList<QRectF> rects = tabs->tabRects();
    // This is a plain move with no button held. sendEvent delivers it at once, so hovered can be
    // checked straight after.
    QMouseEvent move(QEvent::MouseMove, rects[2].center(), tabs->mapToGlobal(rects[2].center()), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tabs, &move);
    EXPECT_EQ(tabs->hovered, 2);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tabs, &leave);
    EXPECT_EQ(tabs->hovered, -1);
}

TEST_F(TabsTest, CurrentTabIsUnderlined) {
    tabs->current = 1;
    const QImage image = svtest::paintWidget(*tabs);
    const QRectF tab = tabs->tabRects()[1];
    // Row 24 lies just below the 24-px tab rectangle. There the current tab must show the
    // accent-hover underline, and the first tab at the same row must not.
    EXPECT_TRUE(svtest::near(image.pixelColor(int(tab.center().x()), 24), ThemeColors::accentHover));
    EXPECT_FALSE(svtest::near(image.pixelColor(int(tabs->tabRects()[0].center().x()), 24), ThemeColors::accentHover));
}

// ---- check row, back button, icon buttons ----

TEST_F(ChromeTest, PageCheck) {
    PageCheck check(QStringLiteral("Start with Windows"));
    EXPECT_TRUE(check.isCheckable());
    EXPECT_EQ(check.height(), 22);
    // The width hint is the text advance plus 32 px, and the height is 22.
    EXPECT_EQ(check.sizeHint(), QSize(check.fontMetrics().horizontalAdvance(check.text()) + 32, 22));
    check.resize(check.sizeHint());
    // The box's left edge: its outline colour tells the state.
    EXPECT_TRUE(svtest::near(svtest::paintWidget(check).pixelColor(0, 11), ThemeColors::border, 8));
    check.setChecked(true);
    EXPECT_TRUE(svtest::near(svtest::paintWidget(check).pixelColor(0, 11), ThemeColors::accent, 8));
}

TEST_F(ChromeTest, AdoptButtonsTakeNoFocus) {
    AdoptButton adopt;
    AdoptResetButton reset;
    // Both buttons are cast to QPushButton* so they fit in one initializer list.
    for (QPushButton* b : {static_cast<QPushButton*>(&adopt), static_cast<QPushButton*>(&reset)}) {
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(b->size(), QSize(24, 24));
        // Each button must also be 24x24 and carry a non-empty accessible name.
        EXPECT_FALSE(b->accessibleName().isEmpty());
    }
}

TEST_F(ChromeTest, KeptVolumeShowsTheGreenCheck) {
    AdoptButton adopt;
    // State 2 must paint the green check around (10, 15), and state 0 must not.
    adopt.visualState = 2;
    const QImage image = svtest::paintWidget(adopt);
    EXPECT_TRUE(svtest::near(image.pixelColor(10, 15), ThemeColors::ok, 50));
    adopt.visualState = 0;
    EXPECT_FALSE(svtest::near(svtest::paintWidget(adopt).pixelColor(10, 15), ThemeColors::ok, 50));
}

TEST_F(ChromeTest, MenuButtonDrawsTheUnreadDotOnlyWhenSet) {
    ViewToggleButton menu(ViewToggleButton::Menu);
    // The dot is probed at (18, 6). It must be absent both when the "unread" property was never
    // set and when it is false.
    auto dot = [&] { return svtest::near(svtest::paintWidget(menu).pixelColor(18, 6), ThemeColors::accentHover, 30); };
    EXPECT_FALSE(dot());
    menu.setProperty("unread", false);
    EXPECT_FALSE(dot());
    menu.setProperty("unread", true);
    EXPECT_TRUE(dot());
}

// ---- window frame and page surface ----

TEST_F(ChromeTest, PageSurfaceContinuesTheWindowGradient) {
    // The window is painted into a 380x620 image. The surface is placed 52 px down in a parent of
    // the same size, so panel row y must match window row y+52 within 2. Row 0 instead shows the
    // panel edge colour.
    QImage window(380, 620, QImage::Format_ARGB32_Premultiplied);
    window.fill(Qt::black);
    {
        // The painter is scoped so that it ends before the image is read.
        QPainter p(&window);
        paintWindowFrame(p, window.rect());
    }
    QWidget parent;
    parent.resize(380, 620);
    PageSurface surface(&parent);
    surface.setGeometry(0, 52, 380, 568);
    const QImage panel = svtest::paintWidget(surface);
    for (int y : {40, 200, 400})
        EXPECT_TRUE(svtest::near(panel.pixelColor(190, y), window.pixelColor(190, y + 52), 2)) << y;
    EXPECT_TRUE(svtest::near(panel.pixelColor(190, 0), ThemeColors::panelEdge, 4));
}

}  // namespace
