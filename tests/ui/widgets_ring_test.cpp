#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QtTest/QTest>
#include <cmath>

#include "tests/ui/widgets_support.h"
#include "widgets/lufs_ring.h"
#include "widgets/mini_pill_painter.h"
#include "widgets/theme.h"

namespace {

class RingTest : public ::testing::Test {
protected:
    void SetUp() override { svtest::ensureQtApp(); }
};

TEST_F(RingTest, AnimatesToAClampedTwelfthOfTheGain) {
    struct Case {
        float gain;
        float end;
    } cases[] = {{6.0f, 0.5f}, {-9.0f, -0.75f}, {20.0f, 1.0f}, {-30.0f, -1.0f}};
    for (const Case& c : cases) {
        LufsRing ring;
        ring.resize(170, 170);
        ring.show();
        ring.setGainDb(c.gain);
        auto* animation = ring.findChild<QPropertyAnimation*>();
        ASSERT_NE(animation, nullptr);
        EXPECT_EQ(animation->duration(), 120);
        EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
        EXPECT_EQ(animation->state(), QAbstractAnimation::Running) << c.gain;
        EXPECT_FLOAT_EQ(animation->endValue().toFloat(), c.end) << c.gain;
        EXPECT_FLOAT_EQ(ring.gainDb, c.gain);
    }
}

TEST_F(RingTest, ANewGainContinuesFromWhereTheArcIs) {
    LufsRing ring;
    ring.show();
    ring.setAnimValue(0.3f);
    ring.setGainDb(-6.0f);
    auto* animation = ring.findChild<QPropertyAnimation*>();
    EXPECT_FLOAT_EQ(animation->startValue().toFloat(), 0.3f);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ring.animValue() == -0.5f; }, 10000));
}

TEST_F(RingTest, AGainThatMovedLessThanTheEyeSeesLeavesTheGlideAlone) {
    LufsRing ring;
    ring.show();
    auto* animation = ring.findChild<QPropertyAnimation*>();
    ring.setGainDb(6.0f);
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    ring.setGainDb(6.02f);  // a hundredth of a degree: the glide goes on to 0.5
    EXPECT_FLOAT_EQ(animation->endValue().toFloat(), 0.5f);
    EXPECT_FLOAT_EQ(animation->startValue().toFloat(), 0.0f);
    ring.setGainDb(7.2f);  // a real move: a new glide from where the arc is
    EXPECT_FLOAT_EQ(animation->endValue().toFloat(), 0.6f);
    EXPECT_TRUE(QTest::qWaitFor([&] { return animation->state() == QAbstractAnimation::Stopped; }, 10000));
    ring.setGainDb(7.2f);  // at rest on the value: nothing starts
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);
}

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    QRect lastRect;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            lastRect = static_cast<QPaintEvent*>(event)->rect();
        }
        return false;
    }
};

TEST_F(RingTest, HiddenRingTakesTheValueAtOnceAndPaintsNothing) {
    LufsRing ring;
    ring.resize(170, 170);
    PaintCounter counter;
    ring.installEventFilter(&counter);
    for (float gain : {3.0f, -9.0f, 14.0f, 0.0f, 6.0f}) {
        ring.setGainDb(gain);
        EXPECT_FLOAT_EQ(ring.animValue(), std::clamp(gain / 12.0f, -1.0f, 1.0f)) << gain;
        EXPECT_NE(ring.findChild<QPropertyAnimation*>()->state(), QAbstractAnimation::Running);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);

    // Shown, a step of the arc repaints the stretch it swept, not the ring.
    ring.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 5000));
    counter.paints = 0;
    ring.setAnimValue(0.55f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 5000));
    EXPECT_EQ(counter.paints, 1);
    EXPECT_LT(counter.lastRect.width() * counter.lastRect.height(), 170 * 170 / 4);
    counter.paints = 0;
    ring.setAnimValue(0.55f);  // the same span: nothing to paint
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
}

TEST_F(RingTest, ArcColourFollowsTheGain) {
    struct Case {
        float gain;
        QColor color;
    } cases[] = {{-20.0f, ThemeColors::warn},  {-8.0f, ThemeColors::warn},       {-7.9f, ThemeColors::accentHover},
                 {-0.06f, ThemeColors::accentHover}, {-0.03f, ThemeColors::muted}, {0.05f, ThemeColors::muted},
                 {0.06f, ThemeColors::accent},  {20.0f, ThemeColors::accent}};
    for (const Case& c : cases) EXPECT_EQ(LufsRing::arcColor(c.gain), c.color) << c.gain;
}

// The colour on the ring's centre line at an angle (degrees, counter-clockwise
// from 3 o'clock) in a 170 x 170 ring.
QColor ringPixel(const QImage& image, double degrees) {
    const double s = 170, w = s * 0.06, d = w * 2.2;
    const double radius = (s - 2 * d) / 2;
    const double a = degrees * M_PI / 180.0;
    return image.pixelColor(int(85 + radius * std::cos(a)), int(85 - radius * std::sin(a)));
}

TEST_F(RingTest, ArcRunsRightForACutAndLeftForABoost) {
    LufsRing ring;
    ring.resize(170, 170);

    ring.gainDb = -9.0f;  // a deep cut: warning colour, clockwise from 12 o'clock
    ring.setAnimValue(-0.75f);
    QImage image = svtest::paintWidget(ring);
    EXPECT_TRUE(svtest::near(ringPixel(image, 45), ThemeColors::warn)) << ringPixel(image, 45).name().toStdString();
    EXPECT_TRUE(svtest::near(ringPixel(image, 135), ThemeColors::border));

    ring.gainDb = 6.0f;  // a boost: accent, counter-clockwise
    ring.setAnimValue(0.5f);
    image = svtest::paintWidget(ring);
    EXPECT_TRUE(svtest::near(ringPixel(image, 120), ThemeColors::accent));
    EXPECT_TRUE(svtest::near(ringPixel(image, 60), ThemeColors::border));

    ring.gainDb = -0.03f;  // about 0 dB: only the track
    ring.setAnimValue(-0.005f);
    image = svtest::paintWidget(ring);
    EXPECT_TRUE(svtest::near(ringPixel(image, 90), ThemeColors::border));
}

TEST_F(RingTest, NonSquareRingStaysCentredOnTheShortSide) {
    LufsRing ring;
    ring.resize(300, 170);
    const QImage image = svtest::paintWidget(ring);
    const double s = 170, w = s * 0.06, d = w * 2.2;
    const int top = int(d + 0.5);  // the track's centre line at 12 o'clock
    EXPECT_TRUE(svtest::near(image.pixelColor(150, top), ThemeColors::border));
    EXPECT_TRUE(svtest::near(image.pixelColor(150, 85), Qt::black));
}

// ---- mini pill ----

QImage paintPill(float gain, bool active, int adoptMark) {
    QImage image(92, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter p(&image);
    paintMiniPill(p, image.rect(), gain, active, adoptMark);
    return image;
}

TEST_F(RingTest, PillDotColourFollowsTheGain) {
    struct Case {
        float gain;
        bool active;
        QColor dot;
    } cases[] = {{-9.0f, true, QColor(0x3fb950)},  {-0.5f, true, QColor(0x3fb950)}, {0.0f, true, QColor(0x58a6ff)},
                 {0.49f, true, QColor(0x58a6ff)},  {0.5f, true, QColor(0xd29922)},  {20.0f, true, QColor(0xd29922)},
                 {-9.0f, false, QColor(0x8b949e)}};
    for (const Case& c : cases) {
        EXPECT_EQ(miniPillStatusColor(c.gain, c.active), c.dot) << c.gain;
        const QImage image = paintPill(c.gain, c.active, 0);
        EXPECT_TRUE(svtest::near(image.pixelColor(13, 16), c.dot)) << c.gain;
    }
}

TEST_F(RingTest, PillAdoptMarksReplaceTheDot) {
    // Volume kept: a green check (its corner at (12, cy + 3)) in place of the
    // grey dot of a switched-off pill.
    QImage kept = paintPill(20.0f, false, 2);
    EXPECT_TRUE(svtest::anyNear(kept, QRect(10, 17, 3, 3), QColor(0x3fb950), 20));
    EXPECT_FALSE(svtest::anyNear(kept, QRect(12, 15, 2, 2), QColor(0x8b949e), 20));
    // Waiting: a blue ring (radius 3.2) with an empty centre.
    QImage waiting = paintPill(0.0f, true, 1);
    auto blue = [&](int x, int y) {
        const QColor c = waiting.pixelColor(x, y);
        return c.blue() - c.red() > 80;
    };
    EXPECT_TRUE(blue(12, 12) || blue(13, 12));
    EXPECT_FALSE(blue(12, 15) || blue(13, 16));
}

}  // namespace
