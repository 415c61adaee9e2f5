// The tour's geometry over widget rectangles, without the main window: the
// spotlight hole, its snapping and clamping, the bubble's side and size and
// how it spans the focus area.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <cmath>
#include <memory>

#include "platform/sysparams.h"
#include "sv_test.h"
#include "tests/ui/widgets_support.h"
#include "windows/tour/tour_layout.h"
#include "windows/tour/tour_overlay.h"
#include "windows/tour/tour_overlay_impl.h"

namespace {

namespace tl = Sonvari::TourLayout;
using tl::Hole;

// Positions and sizes must match to 1e-6 but the radius only to 1e-3, since the tables give radii
// such as 10.5858 rounded.
void expectHole(const Hole& got, const Hole& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6) << what;
    EXPECT_NEAR(got.width, want.width, 1e-6) << what;
    EXPECT_NEAR(got.height, want.height, 1e-6) << what;
    EXPECT_NEAR(got.radius, want.radius, 1e-3) << what;
}

// Each case computes `got` when the table is built. Worked snap: hole (25,105,200,50) in box
// (20,100,340,200) has its left and top edges 5 px from the box, so both move to 1 px inside, 21
// and 101. Right and bottom stay at 225 and 155, which gives 204 by 54, and the snapped corner
// takes 14 − 1 = 13.
TEST(TourLayout, SnappingClampingScalingAndBlending) {
    const QRectF box(20, 100, 340, 200);
    const QRectF bounds(0, 0, 380, 620);
    const struct {
        const char* what;
        Hole got;
        Hole want;
    } cases[] = {
        {"edges within 10 px go 1 px inside; a snapped corner takes the container's radius",
         tl::snapHoleToContainer({25, 105, 200, 50, 15}, box, 14, 10, 1), {21, 101, 204, 54, 13}},
        {"one snapped edge keeps the radius", tl::snapHoleToContainer({25, 150, 200, 50, 15}, box, 14, 10, 1),
         {21, 150, 204, 50, 15}},
        {"far edges stay", tl::snapHoleToContainer({60, 150, 100, 50, 9}, box, 14, 10, 1), {60, 150, 100, 50, 9}},
        {"an empty hole is left alone", tl::snapHoleToContainer({}, box, 14, 10, 1), {}},
        {"clipped to 3 px inside", tl::clampHoleToOverlay({100, -20, 100, 60, 5}, bounds, 3, 16, 2), {100, 3, 100, 37, 5}},
        {"in the top-left corner the radius keeps the ring inside",
         tl::clampHoleToOverlay({0, 0, 60, 40, 4}, bounds, 3, 16, 2), {3, 3, 57, 37, 10.5858}},
        {"the same in high contrast", tl::clampHoleToOverlay({0, 0, 60, 40, 4}, bounds, 3, 16, 3), {3, 3, 57, 37, 13.0}},
        {"unless half the short side is smaller", tl::clampHoleToOverlay({0, 0, 60, 14, 4}, bounds, 3, 16, 3),
         {3, 3, 57, 11, 5.5}},
        {"near one edge only: no corner rule", tl::clampHoleToOverlay({0, 300, 60, 40, 4}, bounds, 3, 16, 3),
         {3, 300, 57, 40, 4}},
        {"scaling keeps the centre", tl::scaleHole({100, 100, 100, 50, 10}, 0.96), {102, 101, 96, 48, 9.6}},
        {"blending halfway", tl::lerpHole({0, 0, 100, 100, 50}, {100, 100, 50, 50, 10}, 0.5), {50, 50, 75, 75, 30}},
        {"from nothing: grows out of the centre", tl::lerpHole({}, {100, 100, 50, 50, 10}, 0.5),
         {112.5, 112.5, 25, 25, 5}},
        {"both empty", tl::lerpHole({}, {}, 0.3), {}},
    };
    // Worked clamp: y −20 is clipped to 3 while the bottom at 40 stays, so the height is 37.
    // Scaling by 0.96 turns 100 by 50 into 96 by 48 and shifts x by 2 and y by 1, which keeps the
    // centre at (150,125). Blending from an empty hole starts from a zero-size hole at the
    // target's centre (125,125), so halfway gives 112.5, size 25 and radius 5.
    for (const auto& c : cases) expectHole(c.got, c.want, c.what);
}

// The first hole spans y 290 to 330, leaving 290 px above and 290 below, and the tie goes below
// (side 0). At y 450 there are 450 px above against 130 below, so side 1. The tall hole leaves 20
// and 40 px vertically, too little for 100, while 90 px on either side takes a 60 px bubble, so
// side 2.
TEST(TourLayout, BubbleSides) {
    const QRectF bounds(0, 0, 380, 620);
    const tl::BubbleParams params;
    const struct {
        const char* what;
        Hole hole;
        double w, h;
        int side;
        bool fits;
    } cases[] = {
        {"equal room above and below: below first", {140, 290, 100, 40, 8}, 200, 100, 0, true},
        {"more room above", {140, 450, 100, 40, 8}, 200, 100, 1, true},
        {"no room above or below: the roomier side", {90, 20, 200, 560, 8}, 60, 100, 2, true},
        {"nowhere fits: the first side of the best room left over", {10, 10, 360, 600, 8}, 200, 100, 0, false},
        {"no hole: centred", {}, 200, 100, 4, true},
    };
    for (const auto& c : cases) {
        const tl::BubblePlacement p = tl::placeBubble(bounds, c.hole, c.w, c.h, params);
        EXPECT_EQ(p.side, c.side) << c.what;
        EXPECT_EQ(p.fits, c.fits) << c.what;
        // A bubble that fits nowhere is still kept 10 px inside the overlay: 610 is 620 − 10.
        if (!c.fits) {
            // Clamped 10 px inside the overlay.
            EXPECT_GE(p.x, 10.0) << c.what;
            EXPECT_GE(p.y, 10.0) << c.what;
            EXPECT_LE(p.y + p.height, 610.0) << c.what;
        }
    }
    // The arrow points at the hole's centre as far as the 15 px end margins allow.
    const tl::BubblePlacement atEdge = tl::placeBubbleOnSide(bounds, {340, 300, 30, 30, 15}, 200, 80, 0, params);
    // The hole's centre is 355, and a 200 px bubble stops at x 170 so that its right edge sits 10
    // px inside 380. The arrow at 355 − 170 = 185 lies exactly at the 15 px end margin of 200.
    EXPECT_DOUBLE_EQ(atEdge.x, 170.0);
    EXPECT_DOUBLE_EQ(atEdge.arrowOffset, 185.0);
    const tl::BubblePlacement farLeft = tl::placeBubbleOnSide(bounds, {0, 300, 10, 30, 5}, 200, 80, 0, params);
    // A hole centre at x 5 would put the arrow before the bubble's end margin, so the offset is
    // held at 15.
    EXPECT_DOUBLE_EQ(farLeft.arrowOffset, 15.0);
    // Rectangle 0..10 and hole 10..20 share only an edge; widening the rectangle to 11 makes them
    // overlap.
    EXPECT_FALSE(tl::rectOverlapsHole(QRectF(0, 0, 10, 10), {10, 0, 10, 10, 0})) << "touching is no overlap";
    EXPECT_TRUE(tl::rectOverlapsHole(QRectF(0, 0, 11, 10), {10, 0, 10, 10, 0}));
}

// layoutBubbleText gives the height and line count at a width. balancedTextWidth finds the
// narrowest width, at most 268, that keeps the same count, so one pixel less adds a line.
TEST(TourLayout, TextWidthsAndFooter) {
    svtest::ensureQtApp();
    const QFont font = tl::appFontAt(13, 400);
    const QString text = QStringLiteral("Choose how firmly Sonvari evens things out: Light, Normal or Strong.");
    const int lines = tl::layoutBubbleText(text, font, 268).second;
    const double balanced = tl::balancedTextWidth(text, font, 268);
    EXPECT_LE(balanced, 268.0);
    EXPECT_EQ(tl::layoutBubbleText(text, font, balanced).second, lines);
    EXPECT_GT(tl::layoutBubbleText(text, font, balanced - 1.0).second, lines) << "the narrowest width to 1 px";
    const auto [height, n] = tl::layoutBubbleText(text, font, 268);
    // Lines are the font's height plus 4 px apart, with no gap after the last. For example, three
    // lines of 17 px give 3 × 21 − 4 = 59.
    EXPECT_NEAR(height, n * (QFontMetricsF(font).height() + 4.0) - 4.0, 1e-9);

    // Step 3 of 9 with Next gives the counter "3 / 9" and a 28 px row. Index 0 without Next leaves
    // the counter empty and the row and button at zero.
    const tl::Footer footer = tl::bubbleFooterMetrics(3, 9, true, QStringLiteral("Next"), QStringLiteral("Skip"), QString());
    EXPECT_EQ(footer.counter, QStringLiteral("3 / 9"));
    EXPECT_EQ(footer.rowHeight, 28.0);
    EXPECT_GT(footer.nextWidth, 28.0);
    const tl::Footer bare = tl::bubbleFooterMetrics(0, 9, false, QStringLiteral("Next"), QString(), QString());
    EXPECT_TRUE(bare.counter.isEmpty());
    EXPECT_EQ(bare.rowHeight, 0.0);
    EXPECT_EQ(bare.nextWidth, 0.0);
}

// A stand-in window of the main window's size with the overlay on it.
class TourGeometry : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        svtest::ensureQtApp();
        window = std::make_unique<QWidget>();
        window->resize(380, 620);
    }
    void TearDown() override {
        window.reset();
        HostRootTest::TearDown();
    }
    // Children default to the window as parent, so resetting `window` in TearDown deletes them
    // too.
    template <typename W>
    W* child(const QRect& at, QWidget* parent = nullptr) {
        auto* w = new W(parent ? parent : window.get());
        w->setGeometry(at);
        return w;
    }
    // The overlay is built on first use, after the window is shown, and is parented to the window,
    // which deletes it.
    TourOverlay& overlay() {
        if (!tour) {
            window->show();
            tour = new TourOverlay(window.get());
        }
        return *tour;
    }
    TourStepView view(QWidget* anchor, int circle = 0) {
        TourStepView v;
        v.anchor = anchor;
        v.circle = circle;
        return v;
    }
    Hole holeOf(const TourStepView& v) {
        overlay().showStep(v);
        return tour->impl().holeRect();
    }
    std::unique_ptr<QWidget> window;
    TourOverlay* tour = nullptr;
};

TEST_F(TourGeometry, HolesAroundTargets) {
    auto* rounded = child<QPushButton>(QRect(40, 200, 120, 40));
    rounded->setStyleSheet(QStringLiteral("border-radius: 12px;"));
    auto* combo = child<QComboBox>(QRect(40, 300, 200, 30));
    auto* plain = child<QLabel>(QRect(200, 200, 100, 40));
    auto* hidden = child<QLabel>(QRect(40, 400, 100, 40));
    hidden->hide();
    window->show();

    // Button (40,200,120,40) gains 7 px on each side, giving 33..167 by 193..247, and its 12 px
    // style radius plus 7 gives 19. The combo's 10 and the label's 8 grow the same way, to 17 and
    // 15.
    expectHole(holeOf(view(rounded)), {33, 193, 134, 54, 19}, "a 12 px style radius plus the padding");
    expectHole(holeOf(view(combo)), {33, 293, 214, 44, 17}, "a combo box counts as 10 px");
    expectHole(holeOf(view(plain)), {193, 193, 114, 54, 15}, "nothing known: 8 px");
    TourStepView both = view(rounded);
    both.targets = {plain};
    // The union of 40..160 and 200..300, padded, runs from 33 to 307, 274 wide, and keeps the
    // button's 19.
    expectHole(holeOf(both), {33, 193, 274, 54, 19}, "the union of all targets, the first radius known");
    TourStepView tight = view(plain);
    tight.padding = 4.0;
    // Padding 4 acts vertically only: 200 − 4 = 196 and 40 + 8 = 48, while x stays 7 px out, and
    // the radius is 8 + 4 = 12.
    expectHole(holeOf(tight), {193, 196, 114, 48, 12}, "a smaller vertical padding");
    const Hole circle = holeOf(view(plain, 1));
    // The label's centre is (250,220) and its longer side 100 plus 12 gives a 112 px diameter, so
    // the radius is 56 and the corner (194,164).
    expectHole(circle, {194, 164, 112, 112, 56}, "a circle around the longer side plus 12");
    expectHole(holeOf(view(hidden)), {}, "a hidden target gives no spotlight");
    expectHole(holeOf(TourStepView{}), {}, "no target, no spotlight");
    // After the delete, the step is built with nullptr for the anchor that no longer exists.
    delete rounded;
    expectHole(holeOf(view(nullptr)), {}, "a target that is gone");
}

// The button's window rect is (28,106,150,40), padded to (21,99,164,54) with radius 15. The named
// card snaps the top from 99 to 101, 1 px inside its top at 100, which leaves a height of 52, and
// the snapped corner takes 14 − 1 = 13.
TEST_F(TourGeometry, HoleSnapsToItsRoundedContainer) {
    auto* card = child<QWidget>(QRect(20, 100, 340, 200));
    card->setObjectName(QStringLiteral("card"));
    card->setStyleSheet(QStringLiteral("QWidget#card{border-radius:14px;}"));
    auto* inside = child<QPushButton>(QRect(8, 6, 150, 40), card);
    window->show();
    expectHole(holeOf(view(inside)), {21, 101, 164, 52, 13}, "top and left snap, the corner takes 14 - 1");
    // Without the #card selector the padded hole stays as computed: (21,99,164,54,15).
    card->setStyleSheet(QStringLiteral("border-radius:14px;"));
    expectHole(holeOf(view(inside)), {21, 99, 164, 54, 15}, "a container that does not name itself does not count");
}

// In high contrast a hole in the top-left corner gets radius 13, the value clampHoleToOverlay
// gives with a 3 px ring.
TEST_F(TourGeometry, HighContrastCornerRadius) {
    sv::host::SystemParameters p = sv::host::systemParameters();
    p.highContrast = true;
    ASSERT_TRUE(sv::host::setSystemParameters(p));
    auto* corner = child<QLabel>(QRect(0, 0, 60, 30));
    corner->setStyleSheet(QStringLiteral("border-radius: 2px;"));
    window->show();
    EXPECT_TRUE(overlay().impl().highContrast);
    EXPECT_NEAR(holeOf(view(corner)).radius, 13.0, 1e-9);
}

TEST_F(TourGeometry, BubblePlacementAndSize) {
    auto* target = child<QPushButton>(QRect(40, 280, 300, 40));
    auto* hidden = child<QLabel>(QRect(40, 100, 40, 40));
    hidden->hide();
    window->show();
    TourStepView v = view(target);
    v.text = QStringLiteral("Here you pick where you listen. Automatic is usually right.");
    v.index = 3;
    v.count = 9;
    v.withNext = true;
    overlay().showStep(v);
    TourOverlay::Impl& d = tour->impl();
    const Hole hole = d.holeRect();
    const TovBubble b = d.bubbleFor(hole);
    ASSERT_TRUE(b.valid);
    EXPECT_EQ(b.side, tl::kBelow) << "equal room: below";
    // The bubble below starts 16 px under the hole's bottom edge.
    EXPECT_NEAR(b.rect.top(), hole.y + hole.height + 16.0, 1e-9);
    EXPECT_GE(b.rect.width(), 236.0) << "never narrower than the footer minimum";
    EXPECT_NEAR(b.rect.height(), d.bubbleHeightFor(b.rect.width()), 1e-9);

    // The cache follows the overlay's width.
    const QString key = d.layoutKey;
    // Widening the window to 420 must change the cached layout key on the next bubbleFor.
    window->resize(420, 620);
    (void)d.bubbleFor(d.holeRect());
    EXPECT_NE(d.layoutKey, key);

    // No spotlight: centred on the given area, at least as tall as it plus 12.
    TourStepView pointed = view(hidden);
    pointed.text = v.text;
    // The label is hidden, so there is no hole, and the bubble centres on this rect at 400 + 80 /
    // 2 = 440, at least 80 + 12 = 92 tall.
    pointed.rect = QRectF(30, 400, 300, 80);
    overlay().showStep(pointed);
    const TovBubble onRect = d.bubbleFor(d.holeRect());
    EXPECT_EQ(onRect.side, tl::kCentred);
    EXPECT_GE(onRect.rect.height(), 92.0);
    EXPECT_NEAR(onRect.rect.center().y(), 440.0, 1.0);
    pointed.rect = QRectF();
    overlay().showStep(pointed);
    const TovBubble centred = d.bubbleFor(d.holeRect());
    EXPECT_EQ(centred.side, tl::kCentred);
    // With no rect the bubble centres on the overlay, which is now 420 wide after the resize
    // above: 210.
    EXPECT_NEAR(centred.rect.center().x(), 210.0, 1.0);
    pointed.text.clear();
    overlay().showStep(pointed);
    EXPECT_FALSE(d.bubbleFor(d.holeRect()).valid) << "no caption, no bubble";
}

// The card sits at (18,200) and is 344 wide. The lower button spans window y 370 to 414, so the
// bubble below is stretched over it to 414 + 6 = 420 and takes the card's left edge and width.
TEST_F(TourGeometry, BubbleSpansTheFocusAreaOverControlsItWouldCut) {
    // The focus card under the spotlight: a bubble below would end in the
    // middle of a button further down.
    auto* card = child<QWidget>(QRect(18, 200, 344, 300));
    auto* target = child<QPushButton>(QRect(16, 14, 312, 40), card);
    auto* lower = child<QPushButton>(QRect(16, 170, 150, 44), card);
    window->show();
    TourStepView v = view(target);
    v.text = QStringLiteral("Choose how firmly Sonvari evens things out: Light, Normal or Strong. Normal suits almost "
                            "everything.");
    v.withNext = true;
    v.focus = card;
    overlay().showStep(v);
    TourOverlay::Impl& d = tour->impl();
    const TovBubble b = d.bubbleFor(d.holeRect());
    ASSERT_TRUE(b.valid);
    ASSERT_EQ(b.side, tl::kBelow);
    EXPECT_NEAR(b.rect.left(), 18.0, 1e-9) << "as wide as the focus area";
    EXPECT_NEAR(b.rect.width(), 344.0, 1e-9);
    EXPECT_GT(b.textWidth, 0.0);
    EXPECT_NEAR(b.rect.bottom(), 414.0 + 6.0, 1e-9) << "the cut button is covered with 6 px to spare";

    // A control that would stretch the bubble by more than 60 px: no fitting.
    lower->setGeometry(16, 170, 150, 120);
    overlay().showStep(v);
    const TovBubble plain = d.bubbleFor(d.holeRect());
    EXPECT_EQ(plain.textWidth, 0.0);
    EXPECT_LT(plain.rect.width(), 344.0);
}

}  // namespace
