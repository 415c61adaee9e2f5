// The report painter and the picture card, rendered offscreen: size, format,
// the gauge's arc, the chart's green, and the PNG as pngcheck reads it.
// Set SV_REPORT_IMAGES to a folder to keep the pictures for a look.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>

#include "history_test_support.h"
#include "history/report/report_drawing.h"
#include "history/report/report_image.h"
#include "history/report/report_view.h"
#include "report_test_support.h"
#include "sv_test.h"

using namespace reporttest;

namespace {

bool isBlueArc(QRgb c) { return qBlue(c) > 200 && qRed(c) < 160 && qGreen(c) > 150; }
bool isGreen(QRgb c) { return qGreen(c) > qRed(c) + 25 && qGreen(c) > qBlue(c) + 25; }

// How many pixels of a rectangle (in image pixels) pass the test.
int count(const QImage& image, const QRect& r, bool (*test)(QRgb)) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}

std::filesystem::path keep(const svtest::TempDir& dir, const char* name) {
    const QByteArray where = qgetenv("SV_REPORT_IMAGES");
    return where.isEmpty() ? dir.path() / name : std::filesystem::path(where.toStdString()) / name;
}

struct DrawingFixture : ::testing::Test {
    void SetUp() override { ensureGuiApp(); }
    PreparedReport report(int period, bool withData) {
        const QDateTime now(QDate(2026, 3, 29), QTime(14, 0), berlin());
        std::vector<Sonvari::HearingHistoryRow> rows;
        std::vector<Sonvari::ReportTick> raw;
        if (withData) {
            for (int q = 0; q < 24; ++q)  // six hours of history the day before, cuts growing
                rows.push_back(row(berlinMs(2026, 3, 28, 12, 0) + q * kQuarterHourMs, 9000, -16, -0.5f * (q % 9)));
            raw = ticks(berlinMs(2026, 3, 29, 9, 0), 6000, -14, -4);
            append(raw, ticks(berlinMs(2026, 3, 29, 11, 0), 6000, -24, -1));
        }
        return prepareReport(period, now, berlin(), rows, raw, i18n_main::englishStrings());
    }
    svtest::TempDir dir;
};

TEST_F(DrawingFixture, PictureWithDataPassesPngcheckAndShowsGaugeAndChart) {
    const PreparedReport r = report(1, true);
    ASSERT_TRUE(r.view.hasData);
    const QImage image = renderReportImage(r.view, QFont(), i18n_main::englishStrings(), QString());
    EXPECT_EQ(image.size(), QSize(1440, 1144));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(image.devicePixelRatio(), 2.0);
    // The card's background near the bottom corner.
    const QColor corner = image.pixelColor(4, 1140);
    EXPECT_NEAR(corner.red(), 0x0d, 3);
    EXPECT_NEAR(corner.green(), 0x11, 3);
    EXPECT_NEAR(corner.blue(), 0x17, 3);
    // The gauge arc starts at twelve o'clock: ring top at card (360, 78 + 0.9 w).
    EXPECT_GT(count(image, QRect(700, 160, 40, 30), isBlueArc), 50);
    // The chart's green fill and curve in the plot (card y 346..484).
    EXPECT_GT(count(image, QRect(80, 692, 1280, 276), isGreen), 2000);

    const auto file = keep(dir, "report-7days.png");
    ASSERT_TRUE(saveReportImage(image, histtest::qpath(file)));
    std::string out;
    EXPECT_EQ(run("pngcheck -v '" + file.string() + "'", &out), 0) << out;
    EXPECT_NE(out.find("1440 x 1144"), std::string::npos) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
}

TEST_F(DrawingFixture, PictureWithoutDataHasTrackOnlyAndNoCurve) {
    const PreparedReport r = report(0, false);
    const QImage image = renderReportImage(r.view, QFont(), i18n_main::englishStrings(), QString());
    EXPECT_EQ(count(image, QRect(560, 150, 320, 270), isBlueArc), 0);
    EXPECT_EQ(count(image, QRect(80, 692, 1280, 276), isGreen), 0);
    // With the program icon: the icon at (40, 26, 26, 26), the title moved right.
    QImage icon(128, 128, QImage::Format_ARGB32);
    icon.fill(QColor(0xff, 0x80, 0x00));
    const auto icoPath = dir.path() / "sonvari.ico";
    ASSERT_TRUE(icon.save(histtest::qpath(icoPath), "ICO"));
    const QImage withIcon = renderReportImage(r.view, QFont(), i18n_main::englishStrings(), histtest::qpath(icoPath));
    EXPECT_EQ(withIcon.pixelColor(106, 78), QColor(0xff, 0x80, 0x00));
    EXPECT_NE(image.pixelColor(106, 78), QColor(0xff, 0x80, 0x00));
    const auto file = keep(dir, "report-nodata.png");
    ASSERT_TRUE(saveReportImage(withIcon, histtest::qpath(keep(dir, "report-nodata-icon.png"))));
    ASSERT_TRUE(saveReportImage(image, histtest::qpath(file)));
    std::string out;
    EXPECT_EQ(run("pngcheck '" + file.string() + "'", &out), 0) << out;
}

TEST_F(DrawingFixture, RevealProgressAndGaugeLimits) {
    const PreparedReport r = report(1, true);
    auto paint = [&](double progress) {
        QImage image(640, 450, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(0x0d, 0x11, 0x17));
        QPainter p(&image);
        drawReport(p, QRectF(0, 0, 640, 450), r.view, QStringLiteral("Reduction"), true, progress);
        return image;
    };
    // At 0 the chart is clipped to 2 pixels and the gauge has no arc.
    const QImage start = paint(0.0);
    EXPECT_EQ(count(start, QRect(4, 268, 630, 138), isGreen), 0);
    EXPECT_EQ(count(start, QRect(0, 0, 640, 140), isBlueArc), 0);
    // Half way the curve covers the left half only.
    const QImage half = paint(0.5);
    EXPECT_EQ(count(half, QRect(330, 260, 300, 150), isGreen), 0);
    const QImage done = paint(1.0);
    EXPECT_GT(count(done, QRect(330, 260, 300, 150), isGreen), 0);

    auto gauge = [](double percent) {
        QImage image(132, 132, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        drawDoseGauge(p, QRectF(0, 0, 132, 132), percent, QStringLiteral("7"), QStringLiteral("%"), 1.0);
        return image;
    };
    EXPECT_EQ(count(gauge(0.4), QRect(0, 0, 132, 132), isBlueArc), 0);
    EXPECT_GT(count(gauge(0.5), QRect(55, 0, 22, 20), isBlueArc), 0);
    // 100 % and more close the circle: the ring's bottom is lit too.
    EXPECT_GT(count(gauge(150), QRect(55, 112, 22, 20), isBlueArc), 0);
    EXPECT_EQ(count(gauge(40), QRect(55, 112, 22, 20), isBlueArc), 0);
}

TEST(ReportDrawing, ChartColumnsSumTheirSamplesWithoutOverflow) {
    // 214,749 history points of 10,000 samples each fall in one column: more
    // than a 32-bit sum holds. The column still shows its 3 dB reduction.
    ReportView view;
    view.axisFromMs = 0.0;
    view.axisToMs = 24.0 * 3600000.0;
    ReportSeriesPoint point;
    point.startMs = 60000.0;
    point.count = 10000;
    point.energyIn = 2.0;
    point.energyOut = 1.0;
    view.series.assign(214749, point);
    ReportSeriesPoint later = point;
    later.startMs = view.axisToMs - 60000.0;
    later.count = 10;
    view.series.push_back(later);
    const std::vector<float> levels = reportChartLevels(view, 24);
    ASSERT_EQ(levels.size(), 24u);
    EXPECT_NEAR(levels.front(), 3.0103, 1e-3);
    EXPECT_NEAR(levels.back(), 3.0103, 1e-3);
    EXPECT_EQ(levels[12], 0.0f);  // no samples there
    // Without a series or an axis there is nothing to draw.
    EXPECT_EQ(reportChartLevels(ReportView(), 24), std::vector<float>(24, 0.0f));
}

TEST(ReportDrawing, SmoothPathRunsThroughItsPoints) {
    EXPECT_EQ(smoothPath({QPointF(3, 4)}).elementCount(), 1);
    const QVector<QPointF> points = {QPointF(0, 10), QPointF(10, 0), QPointF(20, 10), QPointF(30, 5)};
    const QPainterPath path = smoothPath(points);
    ASSERT_EQ(path.elementCount(), 1 + 3 * 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(QPointF(path.elementAt(i == 0 ? 0 : 3 * i)), points[i]);
    // The first control point: p1 + (p2 - p0) / 6 with p0 = p1.
    EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(10.0 / 6, 10 - 10.0 / 6));
}

}  // namespace
