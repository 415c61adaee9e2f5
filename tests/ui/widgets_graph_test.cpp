/*
 * Checks LevelGraph's handling of pushed samples: smoothing, skipping silent or missing input, and
 * keeping the newest 600. It also covers frozen history, the threshold for target changes, and how
 * the static buildSegments turns a series into polylines inside a plot rectangle. Painted results
 * check where the target line sits, the dash shown for empty output, and that the legend can be
 * set and cleared. Every fixture makes sure a Qt application exists first.
 */
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <cmath>
#include <limits>

#include "tests/ui/widgets_support.h"
#include "widgets/level_graph.h"

namespace {

// A NaN sample stands for a missing reading.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class LevelGraphTest : public ::testing::Test {
protected:
    void SetUp() override { svtest::ensureQtApp(); }
};

TEST_F(LevelGraphTest, FirstSampleIsTakenAsIsThenSmoothed) {
    LevelGraph graph;
    // The first sample is stored unchanged; smoothing applies only from the second sample on.
    graph.pushSample(-20.0f, -17.0f);
    ASSERT_EQ(graph.liveInput.size(), 1);
    EXPECT_FLOAT_EQ(graph.liveInput[0], -20.0f);
    EXPECT_FLOAT_EQ(graph.liveOutput[0], -17.0f);

    // Input: -20 + (-16 - -20) * 0.25 = -19. The gain is -16 - -16 = 0, so output moves 15 % from
    // -17 towards -19, giving -17.3.
    graph.pushSample(-16.0f, -16.0f);  // input moves a quarter, output follows smoothed input + gain by 15 %
    EXPECT_FLOAT_EQ(graph.liveInput[1], -19.0f);
    EXPECT_FLOAT_EQ(graph.liveOutput[1], -17.0f + (-19.0f - -17.0f) * 0.15f);
}

TEST_F(LevelGraphTest, SilentOrMissingInputLeavesEverythingUnchanged) {
    LevelGraph graph;
    graph.pushSample(-20.0f, -18.0f);
    // NaN, -70 and -90 are all treated as silent, including exactly -70. Each must append nothing
    // and leave both smoothed values as they were.
    for (float silent : {kNaN, -70.0f, -90.0f}) {
        graph.pushSample(silent, -18.0f);
        EXPECT_EQ(graph.liveInput.size(), 1) << silent;
        EXPECT_FLOAT_EQ(graph.smoothedInput, -20.0f);
        EXPECT_FLOAT_EQ(graph.smoothedOutput, -18.0f);
    }
}

TEST_F(LevelGraphTest, KeepsTheNewest600Samples) {
    LevelGraph graph;
    // After 601 pushes the first is dropped. The oldest kept output is then -15 + (-20 - -15) *
    // 0.15 = -15.75, which is below -15.
    for (int i = 0; i < 601; ++i) graph.pushSample(-20.0f, -20.0f + (i == 0 ? 5.0f : 0.0f));
    EXPECT_EQ(graph.liveInput.size(), 600);
    EXPECT_EQ(graph.liveOutput.size(), 600);
    EXPECT_LT(graph.liveOutput.first(), -15.0f);  // the first push's -15 is gone
}

TEST_F(LevelGraphTest, FrozenGraphStillCollectsLiveSamples) {
    LevelGraph graph;
    QList<float> longSeries;
    for (int i = 0; i < 700; ++i) longSeries.append(float(-i));
    // The series runs 0, -1, ... -699. Keeping the newest 600 drops 0 to -99, so the kept history
    // starts at -100.
    graph.setHistory(longSeries, {-20.0f, -21.0f}, -15.0f);
    EXPECT_TRUE(graph.frozen);
    ASSERT_EQ(graph.historyInput.size(), 600);
    EXPECT_FLOAT_EQ(graph.historyInput.first(), -100.0f);  // the newest 600 of 700
    EXPECT_EQ(graph.historyOutput.size(), 2);
    EXPECT_FLOAT_EQ(graph.historyTarget, -15.0f);

    // While frozen, pushes still go to the live lists and the history stays as it was.
    graph.pushSample(-21.0f, -18.5f);
    EXPECT_EQ(graph.liveInput.size(), 1);
    EXPECT_EQ(graph.historyInput.size(), 600);
}

TEST_F(LevelGraphTest, TargetChangesBelowAQuarterLufsAreIgnored) {
    struct Case {
        float value;
        float expected;
    } cases[] = {{-18.2f, -18.0f}, {-17.8f, -18.0f}, {-18.25f, -18.25f}, {-13.0f, -13.0f}, {kNaN, -18.0f}};
    for (const Case& c : cases) {
        LevelGraph graph;
        graph.setTargetLufs(c.value);
        EXPECT_FLOAT_EQ(graph.liveTarget, c.expected) << c.value;
    }
}

struct SegmentCase {
    const char* name;
    QList<float> series;
    QList<int> pointsPerLine;
};

TEST_F(LevelGraphTest, SegmentsBreakAtGapsAndDropSinglePoints) {
    // In each case, plot range -30..-6, a gap (NaN or silence) ends a line and a line of only one
    // point is dropped. In "two pieces", -70 splits the series into lines of 2 and 3 points.
    const SegmentCase cases[] = {
        {"gap after a single point", {-20, kNaN, -21, -22}, {2}},
        {"one entry", {-20}, {}},
        {"empty", {}, {}},
        {"silence throughout", {-80, -75, -70}, {}},
        {"lone loud value between silence", {-80, -20, -80}, {}},
        {"two pieces", {-20, -21, -70, -22, -23, -24}, {2, 3}},
    };
    // A width of 599 puts consecutive entries exactly 1 px apart.
    const QRectF plot(10, 20, 599, 100);
    for (const SegmentCase& c : cases) {
        const QList<QPolygonF> lines = LevelGraph::buildSegments(c.series, plot, -30, -6);
        QList<int> sizes;
        for (const QPolygonF& line : lines) sizes.append(int(line.size()));
        EXPECT_EQ(sizes, c.pointsPerLine) << c.name;
    }
}

TEST_F(LevelGraphTest, SegmentGeometry) {
    const QRectF plot(10, 20, 599, 100);
    // The newest entry sits on the right edge, one entry per 1/599 of the width.
    const QPolygonF line = LevelGraph::buildSegments({-30, -18, -6}, plot, -30, -6).first();
    EXPECT_DOUBLE_EQ(line[2].x(), plot.right());
    EXPECT_DOUBLE_EQ(line[1].x(), plot.right() - 1.0);
    EXPECT_DOUBLE_EQ(line[0].y(), plot.bottom());
    EXPECT_DOUBLE_EQ(line[1].y(), plot.bottom() - 50.0);
    EXPECT_DOUBLE_EQ(line[2].y(), plot.top());

    // Out of range values stick to the edges.
    const QPolygonF clamped = LevelGraph::buildSegments({0, -50}, plot, -30, -6).first();
    EXPECT_DOUBLE_EQ(clamped[0].y(), plot.top());
    EXPECT_DOUBLE_EQ(clamped[1].y(), plot.bottom());

    // 600 entries span the plot exactly; older ones fall off the left.
    QList<float> full(600, -20.0f);
    // With 600 entries the oldest lies at right - 599, which is the left edge. A 601st entry is
    // dropped, so the line still has 600 points.
    EXPECT_DOUBLE_EQ(LevelGraph::buildSegments(full, plot, -30, -6).first().first().x(), plot.left());
    full.prepend(-20.0f);
    const QPolygonF longer = LevelGraph::buildSegments(full, plot, -30, -6).first();
    EXPECT_EQ(longer.size(), 600);
    EXPECT_DOUBLE_EQ(longer.first().x(), plot.left());
}

// The row of the dashed target line in the middle of the plot: the most
// green-dominant pixel of a few columns.
int targetLineRow(const QImage& image) {
    int bestRow = -1;
    int bestScore = 0;
    for (int x = image.width() / 2 - 6; x < image.width() / 2 + 6; ++x) {
        for (int y = 0; y < image.height(); ++y) {
            const QColor c = image.pixelColor(x, y);
            const int score = c.green() - std::max(c.red(), c.blue());
            if (score > bestScore) {
                bestScore = score;
                bestRow = y;
            }
        }
    }
    return bestRow;
}

TEST_F(LevelGraphTest, TargetLineSitsAtItsLoudness) {
    // Plot: card inset 1, plot top 24 + 1, bottom 170 - 1 - 12; -30..-6 LUFS.
    const double plotTop = 25, plotBottom = 157;
    for (float target : {-18.0f, -12.0f, -27.0f, -40.0f}) {
        LevelGraph graph;
        graph.resize(340, 170);
        graph.setTargetLufs(target);
        const float clamped = std::clamp(target, -30.0f, -6.0f);
        const double expected = plotBottom - (plotBottom - plotTop) * (clamped + 30.0) / 24.0;
        const int row = targetLineRow(svtest::paintWidget(graph));
        // Up to 1.5 px of difference is allowed for antialiasing of the dashed line.
        EXPECT_NEAR(row, expected, 1.5) << target;
    }
}

TEST_F(LevelGraphTest, EmptyOutputShowsADashInTheMiddle) {
    LevelGraph graph;
    graph.resize(340, 170);
    // This counts dash-coloured pixels in a 20x20 square around the middle of the 340x170 widget.
    auto dashPixels = [&] {
        const QImage image = svtest::paintWidget(graph);
        int count = 0;
        for (int y = 80; y < 100; ++y)
            for (int x = 160; x < 180; ++x)
                if (svtest::near(image.pixelColor(x, y), QColor(0x3a5a64), 30)) ++count;
        return count;
    };
    EXPECT_GT(dashPixels(), 3);
    // buildSegments drops a lone point, so two samples are pushed to give the output a line. The
    // dash must then be gone.
    graph.pushSample(-20.0f, -20.0f);
    graph.pushSample(-20.0f, -20.0f);
    EXPECT_EQ(dashPixels(), 0);
}

TEST_F(LevelGraphTest, LegendReplacesTheTwoEntriesOnlyOnChange) {
    LevelGraph graph;
    graph.setLegend(QStringLiteral("VOLUME KEPT"), QColor(0x3fb950));
    EXPECT_EQ(graph.legendText, QStringLiteral("VOLUME KEPT"));
    // An empty text together with an invalid colour clears the legend.
    graph.setLegend(QString(), QColor());
    EXPECT_TRUE(graph.legendText.isEmpty());
    EXPECT_FALSE(graph.legendColor.isValid());
}

}  // namespace
