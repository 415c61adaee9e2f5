// The drawer's painted widgets, probed pixel by pixel, and pictures of the
// open drawer and of each page (written to $SV_SHOT_DIR when it is set, for a
// look by eye).
#include <gtest/gtest.h>

#include <QDir>
#include <QPropertyAnimation>
#include <QTest>

#include "tests/ui/window_view_support.h"
#include "tests/ui/widgets_support.h"
#include "widgets/drawer_widgets.h"
#include "widgets/theme.h"

namespace {

using svtest::anyNear;
using svtest::near;
using svtest::paintWidget;

class DrawerWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { svtest::ensureQtApp(); }
};

// The brightest pixel of an area (the core of antialiased text).
QColor brightest(const QImage& image, const QRect& area) {
    QColor best(Qt::black);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.lightness() > best.lightness()) best = c;
        }
    return best;
}

void hover(QWidget& widget, bool on) { widget.setAttribute(Qt::WA_UnderMouse, on); }

TEST_F(DrawerWidgetsTest, SwitchKnobJumpsBetweenItsTwoPlaces) {
    DrawerSwitch sw;
    sw.resize(38, 22);
    EXPECT_EQ(sw.sizeHint(), QSize(38, 22));
    EXPECT_TRUE(sw.isCheckable());

    sw.setChecked(true);
    QImage on = paintWidget(sw);
    EXPECT_TRUE(near(on.pixelColor(27, 11), ThemeColors::background));
    EXPECT_TRUE(near(on.pixelColor(8, 11), ThemeColors::accentHover));

    sw.setChecked(false);
    QImage off = paintWidget(sw);
    EXPECT_TRUE(near(off.pixelColor(11, 11), ThemeColors::muted));
    EXPECT_TRUE(near(off.pixelColor(30, 11), QColor(0x132a30)));
}

TEST_F(DrawerWidgetsTest, RowRightSideChevronOrValue) {
    const struct {
        bool interactive;
        bool chevron;
        bool valueShown;
    } cases[] = {
        {true, true, false},   // the chevron hides the value
        {true, false, true},   // no chevron: the value shows
        {false, true, true},   // a plain row never has a chevron
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interactive << c.chevron);
        DrawerRow row(DrawerRow::Settings, QStringLiteral("Settings"), c.interactive);
        row.resize(264, 40);
        row.setChevron(c.chevron);
        row.setValueText(QStringLiteral("WWW"));
        hover(row, true);
        const QImage image = paintWidget(row);
        const int w = row.width();
        const bool chevronDrawn = anyNear(image, QRect(w - 17, 15, 6, 10), ThemeColors::text, 40);
        const bool valueDrawn = anyNear(image, QRect(w - 60, 12, 40, 16), ThemeColors::muted, 40);
        EXPECT_EQ(chevronDrawn, c.interactive && c.chevron);
        EXPECT_EQ(valueDrawn, c.valueShown);
        // Only an interactive row lights up under the mouse.
        const QColor fill = image.pixelColor(5, 3);
        EXPECT_EQ(fill.red() > 5, c.interactive) << fill.name().toStdString();
    }
}

TEST_F(DrawerWidgetsTest, SeparatorPushesTheContentDown) {
    DrawerRow row(DrawerRow::News, QStringLiteral("News"), true);
    row.resize(264, 46);
    row.setSeparatorAbove(true);
    hover(row, true);
    const QImage image = paintWidget(row);
    // The hairline at the top, then 6 px without fill, then the hover fill.
    EXPECT_TRUE(near(image.pixelColor(100, 0), QColor(18, 18, 18), 6));
    EXPECT_TRUE(near(image.pixelColor(5, 3), Qt::black, 2));
    EXPECT_TRUE(near(image.pixelColor(5, 8), QColor(10, 10, 10), 3));
}

TEST_F(DrawerWidgetsTest, DimLabelIsMutedOnlyAtRest) {
    DrawerRow row(DrawerRow::SignOut, QStringLiteral("Sign out"), true);
    row.resize(264, 48);
    row.setDimLabel(true);
    row.setChevron(false);
    const QRect labelArea(40, 10, 60, 30);
    hover(row, false);
    EXPECT_TRUE(near(brightest(paintWidget(row), labelArea), ThemeColors::muted, 24));
    hover(row, true);
    EXPECT_TRUE(near(brightest(paintWidget(row), labelArea), ThemeColors::text, 24));
}

TEST_F(DrawerWidgetsTest, BadgeFollowsTheElidedLabel) {
    DrawerRow row(DrawerRow::News, QString(40, QLatin1Char('W')), true);
    row.resize(200, 40);
    row.setBadge(true);
    const QImage image = paintWidget(row);
    // Room for label and dot ends before the chevron; the dot lies in it.
    EXPECT_TRUE(anyNear(image, QRect(140, 14, 34, 10), ThemeColors::accentHover, 20));
    EXPECT_FALSE(anyNear(image, QRect(176, 0, 24, 40), ThemeColors::accentHover, 20));
}

TEST_F(DrawerWidgetsTest, ScrimDimsAndSurfaceHasItsEdges) {
    DrawerScrim scrim;
    scrim.resize(100, 100);
    QImage dim(scrim.size(), QImage::Format_ARGB32_Premultiplied);
    dim.fill(Qt::white);
    scrim.render(&dim, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(near(dim.pixelColor(50, 50), QColor(159, 159, 159), 3));

    DrawerSurface surface;
    surface.resize(300, 400);
    const QImage image = paintWidget(surface);
    EXPECT_TRUE(near(image.pixelColor(150, 0), ThemeColors::panelEdge, 10));
    EXPECT_TRUE(near(image.pixelColor(299, 200), ThemeColors::panelEdge, 10));
    EXPECT_TRUE(near(image.pixelColor(0, 200), ThemeColors::border, 10));
    EXPECT_TRUE(near(image.pixelColor(150, 399), ThemeColors::border, 10));
    // Rounded bottom left, square bottom right.
    EXPECT_TRUE(near(image.pixelColor(1, 398), Qt::black, 4));
    EXPECT_FALSE(near(image.pixelColor(298, 398), Qt::black, 4));
}

// ---- pictures of the open drawer and the pages ----

class DrawerPicturesTest : public svtest::WindowViewTest {
protected:
    QImage settledPicture(QPropertyAnimation* animation) {
        EXPECT_TRUE(QTest::qWaitFor([animation] { return animation->state() == QAbstractAnimation::Stopped; }, 5000));
        return paintWidget(*window);
    }
    static void keep(const QImage& image, const QString& name) {
        const QString dir = qEnvironmentVariable("SV_SHOT_DIR");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + QLatin1Char('/') + name));
    }
};

TEST_F(DrawerPicturesTest, OpenDrawerAndEveryPage) {
    window->openDrawer();
    const QImage drawer = settledPicture(window->drawerAnimation);
    keep(drawer, QStringLiteral("drawer.png"));
    // The drawer's top edge line under the header, the scrim beside it.
    EXPECT_TRUE(near(drawer.pixelColor(150, 52), ThemeColors::panelEdge, 12));
    EXPECT_TRUE(near(drawer.pixelColor(299, 300), ThemeColors::panelEdge, 12));

    for (int page = 0; page < UserWindow::kMenuPageSlots; ++page) {
        window->openMenuPage(page);
        const QImage picture = settledPicture(window->pageAnimation);
        keep(picture, QStringLiteral("page%1.png").arg(page));
        EXPECT_TRUE(near(picture.pixelColor(190, 52), ThemeColors::panelEdge, 12)) << page;
    }
}

}  // namespace
