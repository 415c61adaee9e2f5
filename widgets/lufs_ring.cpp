#include "widgets/lufs_ring.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <algorithm>
#include <cmath>

#include "widgets/paint_helpers.h"
#include "widgets/theme.h"

namespace {

// Arcs start at 12 o'clock; a positive span runs counter-clockwise.
constexpr int kTop = 90 * 16;
constexpr int kGlowPasses = 11;
// The widest glow pass, in pen widths.
constexpr double kGlowWidth = 2.3;
// A new gain that moves the arc's end by less than this (in 1/16 degree: one
// degree, about a pixel at the window's ring, a tenth of a dB) leaves a
// running glide alone: the eye cannot tell, and the tick would otherwise
// restart the glide every 100 ms.
constexpr int kStillSpan = 16;
// While a glide runs, its end is repainted once it moved this far (1/16
// degree; about a pixel at the window's ring); where it comes to rest is
// always painted exactly.
constexpr int kGlideStep = 16;
// The arc's corners, in 1/16 degree: one every 4 degrees, where the chord
// strays from the circle by under a twentieth of a pixel.
constexpr int kCorner = 4 * 16;
// The repaint band along an arc is made of boxes around pieces this long
// (1/16 degree; 8 degrees): short enough that the boxes hug the circle.
constexpr int kBandPiece = 8 * 16;
// A glide step's sliver is drawn in bands this many device pixel rows high:
// a stroke's fill within one stays under the size at which Qt hands it to
// its thread pool.
constexpr int kBandRows = 12;
// Text keeps this far from the track's inner edge.
constexpr double kTextClearance = 3.0;

}  // namespace

LufsRing::LufsRing(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    animation_ = new QPropertyAnimation(this, "animValue", this);
    // Short enough to follow the 100 ms tick, long enough that a jump glides.
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    shownColor_ = arcColor(gainDb);
    connect(animation_, &QAbstractAnimation::finished, this, [this] { setAnimValue(animValue_); });
}

int LufsRing::spanOf(float value) {
    if (!(std::fabs(value) > 0.008f)) return 0;
    return static_cast<int>(value * 135.0f * 16.0f);
}

void LufsRing::setGainDb(float gain) {
    gainDb = gain;
    const float clamped = std::clamp(gain / 12.0f, -1.0f, 1.0f);
    const float target = std::isnan(clamped) ? 0.0f : clamped;
    const QColor color = arcColor(gain);
    if (color != shownColor_) {
        shownColor_ = color;
        update();
    }
    if (!isVisible() || (window() && window()->isMinimized())) {
        // Nobody watches a hidden ring glide: its arc stands at the value at once.
        animation_->stop();
        setAnimValue(target);
        return;
    }
    const bool running = animation_->state() == QAbstractAnimation::Running;
    const int to = spanOf(target);
    const int heading = spanOf(running ? animation_->endValue().toFloat() : animValue_);
    if (to == heading || (to != 0 && heading != 0 && std::abs(to - heading) < kStillSpan)) return;
    animation_->stop();
    animation_->setStartValue(QVariant::fromValue(animValue_));
    animation_->setEndValue(QVariant::fromValue(target));
    animation_->start();
}

void LufsRing::setAnimValue(float value) {
    animValue_ = value;
    const int span = spanOf(value);
    const QColor color = arcColor(gainDb);
    if (color != shownColor_) {
        shownColor_ = color;
        shownSpan_ = span;
        update();
        return;
    }
    if (span == shownSpan_) return;
    const bool gliding = animation_->state() == QAbstractAnimation::Running;
    if (gliding && span != 0 && shownSpan_ != 0 && std::abs(span - shownSpan_) < kGlideStep) return;
    update(changedArea(shownSpan_, span));
    shownSpan_ = span;
}

void LufsRing::hideEvent(QHideEvent* event) {
    // A glide that nobody sees ends at once.
    if (animation_->state() == QAbstractAnimation::Running) {
        const float end = animation_->endValue().toFloat();
        animation_->stop();
        setAnimValue(end);
    }
    QWidget::hideEvent(event);
}

QColor LufsRing::arcColor(float gain) {
    if (gain <= -8.0f) return ThemeColors::warn;
    if (gain < -0.05f) return ThemeColors::accentHover;
    if (gain > 0.05f) return ThemeColors::accent;
    return ThemeColors::muted;
}

LufsRing::Geometry LufsRing::geometry() const {
    const int s = std::min(width(), height());
    const double w = s * 0.06;
    const double d = w * 2.2;
    return {QRectF((width() - s) / 2 + d, (height() - s) / 2 + d, s - 2 * d, s - 2 * d), w};
}

double LufsRing::textRoom(double top, double bottom) const {
    const Geometry g = geometry();
    const double inner = g.ring.width() / 2.0 - g.width / 2.0 - kTextClearance;
    const double cy = g.ring.center().y();
    const double far = std::max(std::fabs(top - cy), std::fabs(bottom - cy));
    return far >= inner ? 0.0 : 2.0 * std::sqrt(inner * inner - far * far);
}

QPointF LufsRing::pointAt(const Geometry& g, int angle) {
    const double a = angle / 16.0 * M_PI / 180.0;
    const QPointF centre = g.ring.center();
    const double radius = g.ring.width() / 2.0;
    return QPointF(centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a));
}

QPainterPath LufsRing::arcPath(const Geometry& g, int span, int skip) {
    // Corners at fixed angles from 12 o'clock, whatever the span, then the
    // end: the arc's edge is the same pixels from one span to the next up to
    // the last corner before the end. (Qt's own arcs are Bézier pieces fitted
    // to the whole span, whose antialiased edge moves a little all along the
    // arc whenever the span changes.)
    const int sign = span < 0 ? -1 : 1;
    QPainterPath path(pointAt(g, kTop + sign * skip));
    for (int step = skip + kCorner; step < std::abs(span); step += kCorner) path.lineTo(pointAt(g, kTop + sign * step));
    path.lineTo(pointAt(g, kTop + span));
    return path;
}

int LufsRing::cornerBefore(const Geometry& g, int span, const QRect& area) const {
    // A stroke's pixels lie within half the widest pen (and an antialiased
    // pixel) of its centre line, so the pieces before the first one whose
    // padded box meets `area`, and the round cap that replaces the join at
    // that piece's start (within the padded box of the piece before), stay
    // outside it. The rasterizer's coverage is exact integer arithmetic:
    // an outline changed only away from a pixel leaves that pixel as it was.
    const double pad = g.width * kGlowWidth / 2.0 + 2.0;
    const QRectF target(area);
    const int sign = span < 0 ? -1 : 1;
    QPointF previous = pointAt(g, kTop);
    int skip = 0;
    for (int step = kCorner; step < std::abs(span); step += kCorner) {
        const QPointF next = pointAt(g, kTop + sign * step);
        if (QRectF(previous, next).normalized().adjusted(-pad, -pad, pad, pad).intersects(target)) break;
        skip = step;
        previous = next;
    }
    return skip;
}

QRegion LufsRing::band(int fromAngle, int toAngle) const {
    const Geometry g = geometry();
    const int from = std::min(fromAngle, toAngle);
    const int to = std::max(fromAngle, toAngle);
    // The widest glow's half width, which is also its round cap's reach past
    // an end; the bulge of the circle beyond a piece's chord; and a pixel for
    // the antialiased edge.
    const double radius = g.ring.width() / 2.0;
    const double pad = g.width * kGlowWidth / 2.0 + radius * (1.0 - std::cos(kBandPiece / 32.0 * M_PI / 180.0)) + 2.0;
    // One box per short piece, hugging the circle.
    QRegion area;
    QPointF previous = pointAt(g, from);
    for (int angle = from; angle < to;) {
        angle = std::min(to, angle + kBandPiece);
        const QPointF next = pointAt(g, angle);
        area += QRectF(previous, next).normalized().adjusted(-pad, -pad, pad, pad).toAlignedRect();
        previous = next;
    }
    if (area.isEmpty()) area = QRectF(previous, previous).adjusted(-pad, -pad, pad, pad).toAlignedRect();
    return area & rect();
}

QRegion LufsRing::arcArea(int span) const { return band(kTop, kTop + span); }

QRegion LufsRing::changedArea(int spanA, int spanB) const {
    // On both sides of 12 o'clock, or one of them without an arc: both arcs whole.
    if (spanA == 0 || spanB == 0 || (spanA < 0) != (spanB < 0)) return arcArea(spanA) + arcArea(spanB);
    // On one side the two arcs share their corners up to the last one before
    // the shorter arc's end; from that corner on (its join included) they differ.
    const int shorter = std::min(std::abs(spanA), std::abs(spanB));
    const int longer = std::max(std::abs(spanA), std::abs(spanB));
    const int shared = (shorter - 1) / kCorner * kCorner;
    const int sign = spanA < 0 ? -1 : 1;
    return band(kTop + sign * shared, kTop + sign * longer);
}

void LufsRing::ensureTrack() {
    if (!renewLayer(track_, size(), devicePixelRatioF())) return;
    const Geometry g = geometry();
    QPainter p(&track_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ThemeColors::border, g.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    p.drawEllipse(g.ring);
}

void LufsRing::paintEvent(QPaintEvent* event) {
    // A gain written straight into the member (the tour does) shows its colour
    // on the whole arc, not on the part that happens to be repainted.
    if (arcColor(gainDb) != shownColor_) {
        shownColor_ = arcColor(gainDb);
        update();
    }
    ensureTrack();
    QPainter p(this);
    const QRect dirty = event->rect();
    const qreal dpr = track_.devicePixelRatio();
    p.drawPixmap(dirty, track_, QRectF(QPointF(dirty.topLeft()) * dpr, QSizeF(dirty.size()) * dpr));

    // The span the last repaint request was made for: what the rest of the
    // widget shows already.
    const int span = shownSpan_;
    // The readout's lines over the ring repaint it below them: most of the
    // time the arc is nowhere near.
    if (span == 0 || !event->region().intersects(arcArea(span))) return;
    ensureArc(span, shownColor_);
    p.drawImage(dirty, arc_, QRectF(QPointF(dirty.topLeft()) * dpr, QSizeF(dirty.size()) * dpr));
}

void LufsRing::ensureArc(int span, const QColor& color) {
    const bool renewed = renewLayer(arc_, size(), devicePixelRatioF());
    if (!renewed && span == arcSpan_ && color == arcColor_) return;
    // A new span redraws only where the arc changed, into a picture that
    // holds the rest already: the glide's steps blend a sliver, the
    // readout's repaints copy.
    // One rectangle: a clip of several makes the rasterizer walk (and hand
    // to its threads) every span of the whole arc before clipping them.
    const bool whole = renewed || color != arcColor_;
    const QRect area = whole ? rect() : changedArea(arcSpan_, span).boundingRect();
    arcSpan_ = span;
    arcColor_ = color;
    QPainter p(&arc_);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(area, Qt::transparent);
    if (span == 0) return;
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const Geometry g = geometry();
    // A glide step redraws a sliver near the end: the pieces of the arc far
    // from it are left out of the strokes, which keeps each of the twelve
    // strokes a few pieces long however long the arc.
    const QPainterPath arc = arcPath(g, span, whole ? 0 : cornerBefore(g, span, area));
    // The sliver is drawn in bands a few pixel rows high: Qt hands a stroke
    // whose fill has more than about a hundred spans to its thread pool,
    // and waking those threads for every one of the twelve strokes of every
    // glide frame costs more than the strokes. The bands' edges map to the
    // same device rows from both sides, so they tile the area exactly.
    const qreal dpr = arc_.devicePixelRatio();
    const int rows = whole ? area.height() : std::max(1, static_cast<int>(kBandRows / dpr));
    for (int top = area.top(); top <= area.bottom(); top += rows) {
        p.setClipRect(QRect(area.left(), top, area.width(), std::min(rows, area.bottom() + 1 - top)));
        for (int n = kGlowPasses; n >= 1; --n) {
            const double m = n / double(kGlowPasses);
            QColor glow = color;
            glow.setAlpha(static_cast<int>(std::exp(-(m * m) / 0.32) * 45.0));
            p.setPen(QPen(glow, (1.0 + 1.3 * m) * g.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
            p.drawPath(arc);
        }
        p.setPen(QPen(color, g.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        p.drawPath(arc);
    }
}
