/*
 * Paints the hearing report with a QPainter at fixed offsets from the area's top-left corner:
 * gauge and caption at the top, three tiles at +180, the chart frame at +248 and an optional
 * footnote at +436. reportChartLevels bins the view's series points into columns and turns each
 * column's summed energies into a smoothed reduction in dB. smoothPath turns those column points
 * into a curve, and drawDoseGauge draws the ring and its number. Progress drives the gauge's arc,
 * the number counting up, and a clip that uncovers the chart from left to right. The helpers set
 * pen, font and brush on the shared painter and never restore them, so each drawing step sets what
 * it needs first.
 */
#include "history/report/report_drawing.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QLinearGradient>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "widgets/theme.h"

namespace {

QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

QPen plainPen(const QColor& colour, double width, Qt::PenStyle style, Qt::PenCapStyle cap, Qt::PenJoinStyle join) {
    QPen pen(colour);
    pen.setWidthF(width);
    pen.setStyle(style);
    pen.setCapStyle(cap);
    pen.setJoinStyle(join);
    return pen;
}

void drawTextIn(QPainter& p, const QRectF& rect, const QFont& font, const QColor& colour, int flags,
                const QString& text) {
    p.setFont(font);
    p.setPen(colour);
    p.drawText(rect, flags, text);
}

// Measures with the painter's current font, so the caller must set the font that will draw the
// text before calling; drawReport does so just before each use.
QString elided(const QPainter& p, const QString& text, int width) {
    return QFontMetricsF(p.font()).elidedText(text, Qt::ElideRight, width);
}

// fromMSecsSinceEpoch gives local time of the process, so the axis ends are shown in the machine's
// zone.
QString axisLabel(double ms, const QString& format) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms)).toString(format);
}

}  // namespace

// Each point goes to column floor((startMs − axisFromMs) / columnMs), clamped to 0..columns−1, and
// a non-finite position goes to column 0. For an axis of 0..60000 ms and 4 columns, columnMs is
// 15000, so a point at 37000 ms lands at 2.47, which is column 2.
std::vector<float> reportChartLevels(const ReportView& view, int columns) {
    columns = std::max(columns, 1);
    const auto n = static_cast<std::size_t>(columns);
    // Sample counts in 64 bits: a column may gather more rows than a 32-bit
    // sum holds.
    std::vector<std::int64_t> counts(n, 0);
    std::vector<float> raw(n, 0.0f), smooth(n, 0.0f);
    std::vector<double> sumIn(n, 0.0), sumOut(n, 0.0);
    // The negated comparison also rejects NaN axis ends; the result is then all zeros of the
    // requested length.
    if (view.series.empty() || !(view.axisToMs > view.axisFromMs)) return smooth;
    const double columnMs = (view.axisToMs - view.axisFromMs) / columns;
    for (const ReportSeriesPoint& point : view.series) {
        const double at = (point.startMs - view.axisFromMs) / columnMs;
        const auto c = static_cast<std::size_t>(std::isfinite(at) ? std::clamp(at, 0.0, columns - 1.0) : 0.0);
        sumIn[c] += point.energyIn;
        sumOut[c] += point.energyOut;
        counts[c] += point.count;
    }
    // Reduction is 10·log10(in/out) floored at 0 dB: for sumIn 100 and sumOut 10 it is 10 dB. A
    // column whose output energy is zero keeps 0.
    for (std::size_t c = 0; c < n; ++c)
        if (counts[c] != 0 && sumOut[c] > 0.0)
            raw[c] = static_cast<float>(std::max(10.0 * std::log10(sumIn[c] / sumOut[c]), 0.0));
    // Smoothing is the mean over columns c−2..c+2, cut at the ends, counting only columns with
    // samples. Empty columns stay 0 and do not pull neighbours down: raw 4, empty, 6 gives column
    // 0 the value (4+6)/2 = 5.
    for (std::size_t c = 0; c < n; ++c) {
        if (counts[c] <= 0) continue;
        float sum = 0.0f;
        int members = 0;
        for (std::size_t j = c >= 2 ? c - 2 : 0; j <= std::min(c + 2, n - 1); ++j) {
            if (counts[j] <= 0) continue;
            sum += raw[j];
            ++members;
        }
        smooth[c] = members ? sum / static_cast<float>(members) : 0.0f;
    }
    return smooth;
}

QFont reportFont(const QPainter& painter, int pixelSize, int weight) {
    QFont font = painter.font();
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return font;
}

// Each segment p1→p2 becomes a cubic with control points p1+(p2−p0)/6 and p2−(p3−p1)/6. At the
// ends the clamped indices repeat the first or last point. A single point yields a path with only
// a moveTo.
QPainterPath smoothPath(const QVector<QPointF>& points) {
    QPainterPath path;
    if (points.isEmpty()) return path;
    const qsizetype n = points.size();
    path.moveTo(points[0]);
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const QPointF p0 = points[std::max<qsizetype>(i - 1, 0)];
        const QPointF p1 = points[i];
        const QPointF p2 = points[i + 1];
        const QPointF p3 = points[std::min<qsizetype>(i + 2, n - 1)];
        path.cubicTo(p1 + (p2 - p0) / 6.0, p2 - (p3 - p1) / 6.0, p2);
    }
    return path;
}

void drawDoseGauge(QPainter& p, const QRectF& r, double valuePercent, const QString& number, const QString& unit,
                   double progress) {
    // The stroke is 7.1% of the rect's width, and the track is inset by 0.9 of it. For the 132 px
    // gauge, w ≈ 9.4 px and the inset is ≈ 8.4 px, so the plain stroke stays inside r.
    const double w = r.width() * 0.071;
    const QRectF track = r.adjusted(0.9 * w, 0.9 * w, -0.9 * w, -0.9 * w);
    p.setBrush(Qt::NoBrush);
    p.setPen(plainPen(withAlpha(Qt::white, 22), w, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
    p.drawEllipse(track);

    const double value = std::isfinite(valuePercent) ? valuePercent : 0.0;
    // Value and progress are each clamped to 0..1 and multiplied: 60% at progress 0.5 fills 0.3 of
    // the ring.
    const double f = std::clamp(value / 100.0, 0.0, 1.0) * std::clamp(progress, 0.0, 1.0);
    if (f > 0.004) {
        // Qt angles are in 1/16 degree: 1440 is 90°, the top of the ring, and a negative span runs
        // clockwise. For f = 0.3 the span is −1728.
        const int start = 1440;
        const int span = static_cast<int>(f * -360.0 * 16.0);
        // The glow: the widest and faintest pass first.
        for (int k = 8; k >= 1; --k) {
            const float t = static_cast<float>(k) * 0.125f;
            const int alpha = static_cast<int>(34.0f * std::exp(-(t * t) / 0.3528f));
            p.setPen(plainPen(withAlpha(ThemeColors::accentHover, alpha), w * (1.0 + 0.9 * t), Qt::SolidLine,
                              Qt::RoundCap, Qt::BevelJoin));
            p.drawArc(track, start, span);
        }
        p.setPen(plainPen(ThemeColors::accentHover, w, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        p.drawArc(track, start, span);
    }

    const QFont big = reportFont(p, 40, 600);
    const QFont small = reportFont(p, 15, 600);
    const QFontMetricsF bigMetrics(big);
    const QFontMetricsF smallMetrics(small);
    const double a = bigMetrics.horizontalAdvance(number);
    // The baseline sits half a cap height below the centre, so the digits' capitals are centred
    // vertically. Only the number is centred horizontally; the unit hangs to its right after a gap
    // of 0.42 of a digit's width.
    const double y = r.center().y() + 0.5 * bigMetrics.capHeight();
    const double x = r.center().x() - a / 2.0;
    p.setFont(big);
    p.setPen(ThemeColors::text);
    p.drawText(QPointF(x, y), number);
    if (!unit.isEmpty()) {
        p.setFont(small);
        p.setPen(withAlpha(ThemeColors::text, 130));
        p.drawText(QPointF(x + a + 0.42 * smallMetrics.horizontalAdvance(QLatin1Char('0')), y), unit);
    }
}

void drawReport(QPainter& p, const QRectF& area, const ReportView& view, const QString& chartTitle, bool footnote,
                double progress) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const double L = area.left(), T = area.top(), W = area.width();
    // A non-finite progress counts as finished (1.0) here; drawDoseGauge gets the raw value and
    // clamps it itself.
    const double pr = std::clamp(std::isfinite(progress) ? progress : 1.0, 0.0, 1.0);

    // Gauge, its caption and the tiles.
    const QRectF gauge(L + (W - 132.0) / 2.0, T, 132.0, 132.0);
    // During the reveal the number counts up as pr × percent with no decimals: 42% at pr 0.5 shows
    // "21". From 0.999 on, or without data, the view's preformatted percentText is shown.
    const QString number = (view.hasData && pr < 0.999) ? QString::number(pr * view.lessEnergyPercent, 'f', 0)
                                                         : view.percentText;
    drawDoseGauge(p, gauge, view.hasData ? view.lessEnergyPercent : 0.0, number, view.percentUnit, progress);
    drawTextIn(p, QRectF(L, gauge.bottom() + 9.0, W, 18.0), reportFont(p, 12, 400), ThemeColors::muted,
               Qt::AlignHCenter | Qt::AlignTop, view.gaugeCaption);
    for (int i = 0; i < 3; ++i) {
        const double x = L + i * W / 3.0;
        drawTextIn(p, QRectF(x, T + 180.0, W / 3.0, 22.0), reportFont(p, 17, 600), ThemeColors::text,
                   Qt::AlignCenter, view.tileValues[i]);
        p.setFont(reportFont(p, 10, 400));
        drawTextIn(p, QRectF(x, T + 204.0, W / 3.0, 14.0), p.font(), ThemeColors::muted, Qt::AlignCenter,
                   elided(p, view.tileCaptions[i], static_cast<int>(W / 3.0 - 6.0)));
    }

    // The chart: frame (L, T+248, W, 176), plot below a 14 px title row and a
    // 6 px gap, 18 px of axis labels under it.
    const QRectF plot(L, T + 268.0, W, 138.0);
    const bool hasSeries = view.hasData && !view.series.empty() && view.axisToMs > view.axisFromMs;
    // About one column per 8 px of plot width, kept within 24..96: 600 px gives 75, and 100 px
    // gives 24.
    const int columns = std::clamp(static_cast<int>(plot.width() * 0.125), 24, 96);
    const std::vector<float> levels = hasSeries ? reportChartLevels(view, columns) : std::vector<float>(columns, 0.0f);
    const float peak = levels.empty() ? 0.0f : *std::max_element(levels.begin(), levels.end());
    // The scale's top is 1.35 × the highest level, at least 3 dB, so the peak reaches about 74% of
    // the plot height. A 10 dB peak gives a 13.5 dB top.
    const float top = std::max(1.35f * peak, 3.0f);

    const QFont titleFont = reportFont(p, 10, 600);
    drawTextIn(p, QRectF(L, T + 248.0, W / 2.0, 14.0), titleFont, ThemeColors::muted,
               Qt::AlignLeft | Qt::AlignVCenter, chartTitle);
    const double reduction = view.stats.reductionDb;
    if (view.hasData && reduction > 0.05)
        drawTextIn(p, QRectF(L + W / 2.0, T + 248.0, W / 2.0, 14.0), titleFont, withAlpha(kReportGreen, 220),
                   Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("\u00d8 %1 dB").arg(reduction, 0, 'f', 1));

    p.setPen(plainPen(withAlpha(Qt::white, 26), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p.drawLine(QPointF(plot.left(), plot.bottom() + 0.5), QPointF(plot.right(), plot.bottom() + 0.5));

    if (!hasSeries) {
        drawTextIn(p, plot, reportFont(p, 12, 400), withAlpha(ThemeColors::muted, 120), Qt::AlignCenter,
                   QStringLiteral("\u2014"));
    } else {
        // The clip widens with pr from the plot's left edge. It reaches 2 px left, 8 px above and
        // 2 px below the plot so the 1.6 px stroke is not cut at the edges.
        p.setClipRect(QRectF(plot.left() - 2.0, plot.top() - 8.0, plot.width() * pr + 2.0, plot.height() + 10.0),
                      Qt::ReplaceClip);
        QVector<QPointF> points;
        points.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            const float v = levels[static_cast<std::size_t>(c)];
            const double x = plot.left() + plot.width() * (c + 0.5) / columns;
            const double y = plot.bottom() - plot.height() * std::clamp(v, 0.0f, top) / top;
            points.push_back(QPointF(x, y));
        }
        const QPainterPath curve = smoothPath(points);
        QPainterPath fill = curve;
        // The fill closes the curve down to the baseline under the first and last column centres.
        fill.lineTo(points.back().x(), plot.bottom());
        fill.lineTo(points.front().x(), plot.bottom());
        fill.closeSubpath();
        QLinearGradient gradient(QPointF(0.0, plot.top()), QPointF(0.0, plot.bottom()));
        gradient.setColorAt(0.0, withAlpha(kReportGreen, 105));
        gradient.setColorAt(1.0, withAlpha(kReportGreen, 10));
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawPath(fill);
        p.setBrush(Qt::NoBrush);
        p.setPen(plainPen(withAlpha(kReportGreen, 235), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(curve);
        // Clipping is switched off before the reference line and axis labels, so these appear at
        // any progress.
        p.setClipping(false);

        // The dashed mean-reduction line is drawn only when it lies at least 0.4 dB below the
        // scale's top, so it never touches the upper edge.
        if (reduction > 0.05 && top - 0.4f > reduction) {
            p.setPen(plainPen(withAlpha(Qt::white, 34), 1.0, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
            const double y =
                plot.bottom() - plot.height() * std::clamp(static_cast<float>(reduction), 0.0f, top) / top;
            p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        }
        const QFont axisFont = reportFont(p, 9, 600);
        drawTextIn(p, QRectF(plot.left(), plot.bottom() + 5.0, 90.0, 12.0), axisFont, ThemeColors::muted,
                   Qt::AlignLeft | Qt::AlignVCenter, axisLabel(view.axisFromMs, view.timeFormat));
        drawTextIn(p, QRectF(plot.right() - 90.0, plot.bottom() + 5.0, 90.0, 12.0), axisFont, ThemeColors::muted,
                   Qt::AlignRight | Qt::AlignVCenter, axisLabel(view.axisToMs, view.timeFormat));
    }

    // The footnote row ends at T+450, the height kReportHeightWithNote reserves.
    if (footnote) {
        p.setFont(reportFont(p, 9, 400));
        drawTextIn(p, QRectF(L, T + 436.0, W, 14.0), p.font(), withAlpha(ThemeColors::muted, 160),
                   Qt::AlignLeft | Qt::AlignVCenter, elided(p, view.basisNote, static_cast<int>(W)));
    }
}
