#include <gtest/gtest.h>

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/ui/screen_support.h"
#include "tests/ui/widgets_support.h"
#include "widgets/lufs_ring.h"
#include "widgets/mini_pill_painter.h"
#include "widgets/readout_text.h"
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

// The ring on a dark card with a reading laid over it, as the window's view
// shows it; the card is the top-level window whose backing store keeps what
// every paint left.
struct RingCard {
    QWidget card;
    LufsRing* ring;
    QLabel* reading;
    RingCard() {
        card.setAttribute(Qt::WA_StyledBackground);
        card.setStyleSheet(QStringLiteral("QWidget{background:#0d1117;}"));
        card.setFixedSize(190, 190);
        ring = new LufsRing(&card);
        ring->setGeometry(10, 10, 170, 170);
        // Wider than the room inside the track, as the window's lines are.
        reading = new QLabel(&card);
        reading->setGeometry(16, 58, 158, 38);
        reading->setAlignment(Qt::AlignCenter);
    }
    // As the window sets its readout: fitted inside the track.
    void read(const QString& text, const QString& lineStyle = QStringLiteral("color:#3fb950;font-size:22px;background:transparent;")) {
        style = lineStyle;
        setRingLine(reading, text, style, ring);
    }
    QString style;
    void show() {
        card.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    }
    QImage pixels() { return svtest::screenPixels(&card); }
};

// A new card painted once with the ring at this gain and arc.
QImage freshRing(float gain, float arc, const QString& reading, const QString& style) {
    RingCard fresh;
    fresh.read(reading, style);
    fresh.ring->gainDb = gain;
    fresh.ring->setAnimValue(arc);
    fresh.show();
    return fresh.pixels();
}

// One thing that happens to a ring: a gain from the tick, the animation
// clock moving, the tour's demonstration writing gain and arc directly, the
// reading over it changing (which repaints the ring below the label) or
// turning to the warning colour with the same text, the ring hidden or shown.
struct RingStep {
    enum Kind { Gain, Clock, Demo, Reading, Warn, Hide, Show } kind;
    float value = 0.0f;  // dB, or ms for the clock
};

class RingRepaint : public RingTest {
protected:
    void SetUp() override {
        RingTest::SetUp();
        clock = std::make_unique<svtest::AnimationClock>();
        card = std::make_unique<RingCard>();
    }
    void TearDown() override {
        card.reset();
        clock.reset();
    }
    void run(const char* what, const std::vector<RingStep>& steps) {
        for (const RingStep& s : steps) {
            switch (s.kind) {
                case RingStep::Gain: card->ring->setGainDb(s.value); break;
                case RingStep::Clock: clock->advanceMs(static_cast<qint64>(s.value)); break;
                case RingStep::Demo:
                    // As the tour's demonstration writes it: no glide.
                    for (auto* a : card->ring->findChildren<QAbstractAnimation*>()) a->stop();
                    card->ring->gainDb = s.value;
                    card->ring->setAnimValue(std::clamp(s.value / 12.0f, -1.0f, 1.0f));
                    break;
                case RingStep::Reading:
                    card->read(QStringLiteral("%1 dB").arg(static_cast<double>(s.value), 0, 'f', 1));
                    break;
                case RingStep::Warn:
                    card->read(card->reading->text(), QStringLiteral("color:#d29922;font-size:22px;background:transparent;"));
                    break;
                case RingStep::Hide: card->ring->hide(); break;
                case RingStep::Show: card->ring->show(); break;
            }
            // Every step reaches the screen, as frames would; wherever the
            // arc is at rest, the screen must hold nothing else.
            svtest::flushPaints(&card->card);
            const bool gliding = card->ring->findChild<QPropertyAnimation*>()->state() == QAbstractAnimation::Running;
            if (card->ring->isVisible() && !gliding) expectLikeFresh(what);
        }
    }
    // The screen's pixels against a fresh ring at the same gain and arc.
    void expectLikeFresh(const char* what) {
        const QImage shown = card->pixels();
        const QImage fresh = freshRing(card->ring->gainDb, card->ring->animValue(), card->reading->text(), card->style);
        QRect where;
        const int n = svtest::differingPixels(shown, fresh, &where);
        EXPECT_EQ(n, 0) << what << ": gain " << card->ring->gainDb << " arc " << card->ring->animValue() << ", "
                        << n << " pixels differ in " << where.x() << "," << where.y() << " " << where.width() << "x"
                        << where.height();
        if (n != 0 && qEnvironmentVariableIsSet("SV_TEST_PICTURES")) {
            shown.save(QStringLiteral("%1/ring-shown.png").arg(qEnvironmentVariable("SV_TEST_PICTURES")));
            fresh.save(QStringLiteral("%1/ring-fresh.png").arg(qEnvironmentVariable("SV_TEST_PICTURES")));
        }
    }

    std::unique_ptr<svtest::AnimationClock> clock;
    std::unique_ptr<RingCard> card;
};

TEST_F(RingRepaint, WhatTheScreenShowsEqualsAFreshRingAtTheSameValue) {
    using S = RingStep;
    const struct {
        const char* what;
        std::vector<RingStep> steps;
    } cases[] = {
        {"glides that end, back to 0 dB",
         {{S::Gain, 6.0f}, {S::Clock, 300}, {S::Gain, -9.0f}, {S::Clock, 300}, {S::Gain, 14.0f}, {S::Clock, 300},
          {S::Gain, 0.0f}, {S::Clock, 300}}},
        {"glides interrupted midway",
         {{S::Gain, 12.0f}, {S::Clock, 40}, {S::Gain, -12.0f}, {S::Clock, 33}, {S::Gain, 3.0f}, {S::Clock, 16},
          {S::Gain, -4.0f}, {S::Clock, 50}, {S::Gain, 0.0f}, {S::Clock, 300}}},
        {"a glide cut short ends on a small cut",
         {{S::Gain, -10.0f}, {S::Clock, 50}, {S::Gain, -0.5f}, {S::Clock, 300}}},
        {"the tour's demonstration readings, then the tick's silence",
         {{S::Demo, -4.5f}, {S::Demo, -4.3f}, {S::Demo, -3.9f}, {S::Demo, -3.2f}, {S::Demo, -3.6f},
          {S::Demo, -5.1f}, {S::Demo, -5.9f}, {S::Gain, 0.0f}, {S::Clock, 300}}},
        {"demonstration readings a degree apart",
         {{S::Demo, -4.0f}, {S::Demo, -4.05f}, {S::Demo, -4.1f}, {S::Demo, -4.2f}, {S::Demo, -4.15f}}},
        {"hidden midway, shown again",
         {{S::Gain, 8.0f}, {S::Clock, 40}, {S::Hide}, {S::Gain, -2.0f}, {S::Show}, {S::Clock, 300},
          {S::Gain, -9.0f}, {S::Clock, 30}, {S::Hide}, {S::Show}, {S::Gain, 0.0f}, {S::Clock, 300}}},
        {"readings over a still arc, and over a glide",
         {{S::Gain, -9.0f}, {S::Clock, 300}, {S::Reading, -9.0f}, {S::Reading, -8.9f}, {S::Gain, 4.0f},
          {S::Clock, 33}, {S::Reading, 4.0f}, {S::Clock, 300}, {S::Reading, 4.1f}, {S::Gain, 12.0f}, {S::Clock, 300},
          {S::Reading, 12.0f}}},
        {"the same reading in the warning colour over a glide",
         {{S::Reading, -9.0f}, {S::Gain, -9.0f}, {S::Clock, 33}, {S::Warn}, {S::Clock, 300}}},
        {"a tiny arc below what shows",
         {{S::Gain, 5.0f}, {S::Clock, 300}, {S::Gain, 0.05f}, {S::Clock, 300}}},
    };
    card->show();
    for (const auto& c : cases) {
        run(c.what, c.steps);
    }
}

// The window's tick starts a glide ten times a second: a full swing, frame by
// frame, repaints the arc about thirty times a second, and exactly where it
// comes to rest.
TEST_F(RingRepaint, AGlideRepaintsAtMostThirtyTimesASecondAndEndsExact) {
    card->show();
    PaintCounter counter;
    card->ring->installEventFilter(&counter);
    for (float gain : {12.0f, -12.0f, 1.0f}) {
        // Qt's animation timer reads a restarted clock from its zero.
        clock.reset();
        clock = std::make_unique<svtest::AnimationClock>();
        counter.paints = 0;
        card->ring->setGainDb(gain);
        int frames = 0;
        while (card->ring->findChild<QPropertyAnimation*>()->state() == QAbstractAnimation::Running) {
            clock->advanceMs(16, 16);
            svtest::flushPaints(&card->card);
            ++frames;
        }
        EXPECT_GE(frames, 7) << gain;
        EXPECT_GE(counter.paints, 3) << gain << ": the arc glides";
        // Every 33 ms of the 120 ms, at rest, and once for the new colour.
        EXPECT_LE(counter.paints, 5) << gain;
        expectLikeFresh("at rest after a glide");
    }
}

// A line over the ring paints from a picture of itself: it must look as the
// label painting itself does, after any change of text or style.
TEST_F(RingTest, ARingLinePaintsAsTheLabelItself) {
    RingCard card;
    RingCard plain;
    card.show();
    plain.show();
    const struct {
        const char* text;
        const char* style;
    } lines[] = {{"-14.2 LUFS", "color:#3fb950;font-size:22px;background:transparent;"},
                 {"-14.3 LUFS", "color:#3fb950;font-size:22px;background:transparent;"},
                 {"-14.3 LUFS", "color:#d29922;font-size:22px;font-weight:700;background:transparent;"},
                 {"Switched off", "color:#8b949e;font-size:22px;background:transparent;"},
                 {"", "color:#8b949e;font-size:22px;background:transparent;"},
                 {"+3.0 dB", "color:#8b949e;font-size:14px;background:transparent;"}};
    for (const auto& line : lines) {
        card.read(QString::fromUtf8(line.text), QString::fromLatin1(line.style));
        // The plain label as the line left it: the fitted size in its style.
        plain.reading->setText(card.reading->text());
        plain.reading->setStyleSheet(card.reading->styleSheet());
        // A repaint of a part first, then of the whole, as the ring's glide and a new text give.
        card.reading->update(0, 0, 40, 10);
        svtest::flushPaints(&card.card);
        card.reading->update();
        svtest::flushPaints(&card.card);
        svtest::flushPaints(&plain.card);
        QRect where;
        EXPECT_EQ(svtest::differingPixels(card.pixels(), plain.pixels(), &where), 0)
            << line.text << " " << line.style << " at " << where.x() << "," << where.y();
    }
    card.reading->resize(120, 38);
    plain.reading->resize(120, 38);
    svtest::flushPaints(&card.card);
    svtest::flushPaints(&plain.card);
    EXPECT_EQ(svtest::differingPixels(card.pixels(), plain.pixels()), 0) << "after a resize";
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
