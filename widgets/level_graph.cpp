/*
 * Draws two loudness curves, input and output, with a dashed target line on a rounded card. In
 * live use, pushSample smooths each sample and appends it to two lists capped at kMaxPoints, and
 * setTargetLufs moves the target line. setHistory sets frozen and shows the series and target it
 * is given instead; while frozen is set, live samples are still collected but are neither drawn
 * nor repainted. Each series is placed along x by age, newest at the right, split at gaps and
 * smoothed into curves. The card and its grid are cached in a pixmap, so only the curves and
 * labels are painted each time.
 */
#include "widgets/level_graph.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <limits>

#include "widgets/paint_helpers.h"

namespace {

// Samples that are NaN or at most -70 count as gaps; the plot spans -30 to -6 LUFS, and values
// outside that range are clamped to its edges.
constexpr float kGap = -70.0f;
constexpr float kLow = -30.0f;
constexpr float kHigh = -6.0f;
const QColor kInputColor(248, 96, 88);
const QColor kOutputColor(63, 217, 96);
const QColor kTargetColor(63, 185, 80);

bool isGap(float v) { return std::isnan(v) || v <= kGap; }

QList<float> newest(const QList<float>& series) {
    if (series.size() <= LevelGraph::kMaxPoints) return series;
    return series.mid(series.size() - LevelGraph::kMaxPoints);
}

// A uniform Catmull-Rom curve through the points, as cubic Bézier pieces.
QPainterPath smoothPath(const QPolygonF& pts) {
    QPainterPath path(pts.first());
    const qsizetype n = pts.size();
    // Indices past either end are clamped, so the first and last pieces reuse the end point as
    // their missing neighbour. For (0,0), (10,0), (20,10), the first piece gets controls (1.67, 0)
    // and (6.67, -1.67).
    auto at = [&](qsizetype i) { return pts[std::clamp<qsizetype>(i, 0, n - 1)]; };
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const QPointF c1 = at(i) + (at(i + 1) - at(i - 1)) / 6.0;
        const QPointF c2 = at(i + 1) - (at(i + 2) - at(i)) / 6.0;
        path.cubicTo(c1, c2, at(i + 1));
    }
    return path;
}

QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

}  // namespace

LevelGraph::LevelGraph(QWidget* parent)
    : QWidget(parent),
      smoothedInput(std::numeric_limits<float>::quiet_NaN()),
      smoothedOutput(std::numeric_limits<float>::quiet_NaN()) {
    setAttribute(Qt::WA_TranslucentBackground);
    liveInput.reserve(kMaxPoints);
    liveOutput.reserve(kMaxPoints);
}

void LevelGraph::pushSample(float in, float out) {
    // A gap input is dropped entirely, so the live input list holds no gaps.
    if (isGap(in)) return;
    // The first sample seeds the smoothing, and each later one moves it a quarter of the way: -20
    // followed by -16 gives -19.
    smoothedInput = std::isnan(smoothedInput) ? in : smoothedInput + (in - smoothedInput) * 0.25f;
    // The output curve is the sample's gain (out minus in) added to the smoothed input, then
    // smoothed at 0.15; a NaN out becomes a gap point, and the next good sample restarts the
    // smoothing.
    const float v = (out - in) + smoothedInput;
    smoothedOutput = std::isnan(smoothedOutput) ? v : smoothedOutput + (v - smoothedOutput) * 0.15f;
    liveInput.append(smoothedInput);
    liveOutput.append(smoothedOutput);
    // Both lists grow together, so dropping the oldest entry from each keeps them the same length.
    if (liveInput.size() > kMaxPoints) {
        liveInput.removeFirst();
        liveOutput.removeFirst();
    }
    if (isVisible() && !frozen) update();
}

void LevelGraph::setTargetLufs(float lufs) {
    // A target that is not a number would take the line and its label away.
    if (std::isnan(lufs) || std::fabs(lufs - liveTarget) < 0.25f) return;
    liveTarget = lufs;
    if (isVisible() && !frozen) update();
}

void LevelGraph::setHistory(const QList<float>& input, const QList<float>& output, float targetLufs) {
    frozen = true;
    historyInput = newest(input);
    historyOutput = newest(output);
    historyTarget = targetLufs;
    update();
}

void LevelGraph::setLegend(const QString& text, const QColor& color) {
    if (text == legendText && color == legendColor) return;
    legendText = text;
    legendColor = color;
    update();
}

QList<QPolygonF> LevelGraph::buildSegments(const QList<float>& series, const QRectF& rect, float low, float high) {
    QList<QPolygonF> result;
    QPolygonF line;
    const qsizetype n = series.size();
    for (qsizetype i = 0; i < n; ++i) {
        const float value = series[i];
        if (isGap(value)) {
            // A run of a single point cannot be drawn as a line and is dropped.
            if (line.size() > 1) result.append(line);
            line.clear();
            continue;
        }
        // x counts back from the right edge by age: the newest point sits at rect.right(), and
        // each older one width / (kMaxPoints - 1) further left, so a short series fills only the
        // right part.
        const double x = rect.right() - rect.width() * double(n - 1 - i) / double(kMaxPoints - 1);
        if (x < rect.left()) continue;
        const float c = std::clamp(value, low, high);
        // y is linear from low at the bottom to high at the top: with -30 and -6, a value of -18
        // lands halfway up.
        line.append(QPointF(x, rect.bottom() - rect.height() * double(c - low) / double(high - low)));
    }
    if (line.size() > 1) result.append(line);
    return result;
}

QLinearGradient LevelGraph::cardFill(const QRectF& card) {
    QLinearGradient fill(card.topLeft(), card.bottomLeft());
    fill.setColorAt(0, QColor(0x0a2026));
    fill.setColorAt(1, QColor(0x081418));
    return fill;
}

void LevelGraph::ensureCardLayer() {
    // Redraws only when renewLayer returns true; otherwise the cached picture is kept.
    if (!renewLayer(cardLayer_, size(), devicePixelRatioF())) return;
    QPainter p(&cardLayer_);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    paintRoundedCard(p, card, 14, QColor(0x0a2026), QColor(0x081418),
                     QPen(QColor(0x1a3a44), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, 14, 14);
    p.setClipPath(cardPath);
    // The plot leaves 24 px at the top for the legend and 12 px on the other sides; the grid lines
    // mark -18 and -26.
    const QRectF plot = card.adjusted(12, 24, -12, -12);
    p.setPen(QPen(QColor(26, 58, 68, 90), 1, Qt::DashLine));
    for (float v : {-18.0f, -26.0f}) {
        const double y = plotY(plot, v);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
}

double LevelGraph::plotY(const QRectF& plot, float lufs) {
    // Clamped, so a value outside -30 to -6 sits on the plot's bottom or top edge.
    const float c = std::clamp(lufs, kLow, kHigh);
    return plot.bottom() - plot.height() * double(c - kLow) / double(kHigh - kLow);
}

void LevelGraph::paintEvent(QPaintEvent*) {
    // The card and its grid do not change from one sample to the next: they
    // come from a picture made once per size and screen scale.
    ensureCardLayer();
    QPainter p(this);
    p.drawPixmap(0, 0, cardLayer_);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    const QLinearGradient cardFill = LevelGraph::cardFill(card);
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, 14, 14);

    const QRectF plot = card.adjusted(12, 24, -12, -12);
    // Clipping to the rounded card keeps the curves and glows inside its corners.
    p.setClipPath(cardPath);
    auto yOf = [&](float v) { return plotY(plot, v); };

    const float target = frozen ? historyTarget : liveTarget;
    const double targetY = yOf(target);
    QPen targetPen(withAlpha(kTargetColor, 170), 1.2);
    targetPen.setDashPattern({5, 4});
    p.setPen(targetPen);
    p.drawLine(QPointF(plot.left(), targetY), QPointF(plot.right(), targetY));

    const QList<float>& input = frozen ? historyInput : liveInput;
    const QList<float>& output = frozen ? historyOutput : liveOutput;

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(kInputColor, 195), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const QPolygonF& line : buildSegments(input, plot, kLow, kHigh)) p.drawPath(smoothPath(line));

    QLinearGradient areaFill(QPointF(0, plot.top()), QPointF(0, plot.bottom()));
    areaFill.setColorAt(0, withAlpha(kOutputColor, 46));
    areaFill.setColorAt(1, withAlpha(kOutputColor, 0));
    for (const QPolygonF& line : buildSegments(output, plot, kLow, kHigh)) {
        const QPainterPath curve = smoothPath(line);
        // Runs of more than two points get a fill from the curve down to the plot's bottom, fading
        // to transparent.
        if (line.size() > 2) {
            QPainterPath area = curve;
            area.lineTo(line.last().x(), plot.bottom());
            area.lineTo(line.first().x(), plot.bottom());
            area.closeSubpath();
            p.fillPath(area, areaFill);
        }
        // Three strokes, from wide and faint to narrow and opaque, give the output curve its glow.
        const struct { double width; int alpha; } passes[] = {{7, 36}, {3.6, 90}, {1.8, 255}};
        for (const auto& pass : passes) {
            p.setPen(QPen(withAlpha(kOutputColor, pass.alpha), pass.width, Qt::SolidLine, Qt::RoundCap,
                          Qt::RoundJoin));
            p.drawPath(curve);
        }
    }

    QFont labelFont = p.font();
    labelFont.setPixelSize(8);
    labelFont.setWeight(QFont::DemiBold);
    p.setFont(labelFont);
    // Whole targets show no decimals: -14 reads "-14 LUFS", while -14.5 reads "-14.5 LUFS".
    const int decimals = std::fabs(target - std::round(target)) < 0.01f ? 0 : 1;
    const QString label = QStringLiteral("%1 LUFS").arg(static_cast<double>(target), 0, 'f', decimals);
    const QFontMetricsF lm(labelFont);
    // The label sits 10 px below the target line at the plot's left; its backing is filled with
    // the card gradient to hide the lines beneath it.
    const QPointF anchor(plot.left() + 2, targetY + 10);
    QPainterPath labelBack;
    labelBack.addRoundedRect(QRectF(anchor.x() - 3, anchor.y() - lm.ascent() - 3, lm.horizontalAdvance(label) + 6,
                                    lm.ascent() + lm.descent() + 6),
                             3, 3);
    p.fillPath(labelBack, cardFill);
    p.setPen(withAlpha(kTargetColor, 200));
    p.drawText(anchor, label);

    p.setClipping(false);
    QFont legendFont = p.font();
    legendFont.setPixelSize(9);
    legendFont.setWeight(QFont::DemiBold);
    legendFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    p.setFont(legendFont);
    const QPointF legend(card.left() + 14, card.top() + 14);
    // With no legend text set, a two-entry legend with a dot for each is drawn; the second entry
    // starts 24 px past the width of the first word.
    if (legendText.isEmpty()) {
        const QString original = QStringLiteral("ORIGINAL");
        const int w = QFontMetrics(legendFont).horizontalAdvance(original);
        p.setPen(Qt::NoPen);
        p.setBrush(kInputColor);
        p.drawEllipse(QPointF(legend.x(), legend.y() - 3), 3, 3);
        p.setBrush(kOutputColor);
        p.drawEllipse(QPointF(legend.x() + w + 24, legend.y() - 3), 3, 3);
        p.setBrush(Qt::NoBrush);
        p.setPen(withAlpha(kInputColor, 220));
        p.drawText(QPointF(legend.x() + 8, legend.y()), original);
        p.setPen(kOutputColor);
        p.drawText(QPointF(legend.x() + w + 32, legend.y()), QStringLiteral("SONVARI"));
    } else {
        p.setPen(legendColor);
        p.drawText(legend, legendText);
    }

    // A dash marks an empty output series.
    if (output.isEmpty()) {
        QFont dashFont = font();
        dashFont.setPixelSize(11);
        p.setFont(dashFont);
        p.setPen(QColor(0x3a5a64));
        p.drawText(plot, Qt::AlignCenter, QStringLiteral("—"));
    }
}
