#include "widgets/lufs_ring.h"

#include <QPaintEvent>
#include <QPainter>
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
// degree; about a pixel at the window's ring) and this much of the glide's
// time passed since the last repaint: with a new glide every tick the ring
// would otherwise repaint at the display's rate without pause, and each
// frame of the window costs far more than the arc's few pixels. Where it
// comes to rest is always painted exactly.
constexpr int kGlideStep = 16;
constexpr int kGlideFrameMs = 33;
// The repaint band along an arc is made of boxes around pieces this long
// (1/16 degree; 8 degrees): short enough that the boxes hug the circle.
constexpr int kBandPiece = 8 * 16;
// The glow's opacity table has this many steps per device pixel of distance.
constexpr int kGlowSteps = 32;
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
    glidePaintedAt_ = 0;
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
    if (animation_->state() == QAbstractAnimation::Running) {
        if (span != 0 && shownSpan_ != 0 && std::abs(span - shownSpan_) < kGlideStep) return;
        if (animation_->currentTime() - glidePaintedAt_ < kGlideFrameMs) return;
        glidePaintedAt_ = animation_->currentTime();
    }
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
    // On one side a pixel's distance to the two arcs differs only where the
    // longer one is nearer: within the glow's reach of the stretch between
    // the two ends.
    const int shorter = std::min(std::abs(spanA), std::abs(spanB));
    const int longer = std::max(std::abs(spanA), std::abs(spanB));
    const int sign = spanA < 0 ? -1 : 1;
    return band(kTop + sign * shorter, kTop + sign * longer);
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
    // A new span rewrites only where the arc changed, in a picture that
    // holds the rest already: a glide's step writes a sliver, the readout's
    // repaints copy.
    const bool whole = renewed || color != arcColor_;
    const int from = arcSpan_;
    arcSpan_ = span;
    arcColor_ = color;
    if (whole) {
        arc_.fill(Qt::transparent);
        for (const QRect& r : arcArea(span)) writeArc(r, span, color);
        return;
    }
    for (const QRect& r : changedArea(from, span)) writeArc(r, span, color);
}

void LufsRing::writeArc(const QRect& area, int span, const QColor& color) {
    // The arc with its glow is eleven glow strokes and the arc's own, each
    // with round caps, laid over one another. Every one of them covers a
    // pixel by how far the pixel lies from the arc's centre line, so the
    // stack is a table of opacity by that distance; a pixel's distance is
    // the one to the circle within the arc's angles, and to the nearer end
    // outside them. Written pixel by pixel, the picture at a span is the same
    // whichever spans came before, and a step of a glide costs the few
    // hundred pixels it changes, not twelve strokes.
    const Geometry g = geometry();
    const qreal dpr = arc_.devicePixelRatio();
    const int alpha = color.alpha();
    if (glowWidth_ != g.width * dpr || glowAlpha_ != alpha) {
        glowWidth_ = g.width * dpr;
        glowAlpha_ = alpha;
        const double reach = glowWidth_ * kGlowWidth / 2.0 + 0.5;
        glow_.assign(static_cast<size_t>(std::ceil(reach * kGlowSteps)) + 1, 0);
        for (size_t i = 0; i < glow_.size(); ++i) {
            const double d = double(i) / kGlowSteps;
            // An antialiased edge: a pixel half inside the pen is half covered.
            const auto cover = [&](double penWidth) { return std::clamp(penWidth / 2.0 + 0.5 - d, 0.0, 1.0); };
            double clear = 1.0;
            for (int n = kGlowPasses; n >= 1; --n) {
                const double m = n / double(kGlowPasses);
                const int glowAlpha = static_cast<int>(std::exp(-(m * m) / 0.32) * 45.0);
                clear *= 1.0 - glowAlpha / 255.0 * cover((1.0 + 1.3 * m) * glowWidth_);
            }
            clear *= 1.0 - alpha / 255.0 * cover(glowWidth_);
            glow_[i] = static_cast<quint8>(std::lround((1.0 - clear) * 255.0));
        }
    }
    const QRect pixels = QRect(QPoint(std::floor(area.left() * dpr), std::floor(area.top() * dpr)),
                               QPoint(std::ceil((area.right() + 1) * dpr) - 1, std::ceil((area.bottom() + 1) * dpr) - 1))
                             .intersected(arc_.rect());
    if (pixels.isEmpty()) return;
    if (span == 0) {
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            std::fill_n(reinterpret_cast<QRgb*>(arc_.scanLine(y)) + pixels.left(), pixels.width(), QRgb(0));
        return;
    }
    // Device pixels, with y upwards as the angles run.
    const double cx = g.ring.center().x() * dpr;
    const double cy = g.ring.center().y() * dpr;
    const double radius = g.ring.width() / 2.0 * dpr;
    const double endAngle = (kTop + span) / 16.0 * M_PI / 180.0;
    const double ex = radius * std::cos(endAngle);
    const double ey = radius * std::sin(endAngle);
    const int turn = 360 * 16;
    const bool ccw = span > 0;
    const int extent = std::abs(span);
    const double steps = kGlowSteps;
    const QRgb rgb = color.rgb();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(arc_.scanLine(y));
        const double uy = cy - (y + 0.5);
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const double ux = x + 0.5 - cx;
            // Within the arc's angles: 12 o'clock is (0, 1); the two sides'
            // tests against the start and the end.
            const double fromStart = ccw ? -ux : ux;
            const double toEnd = ccw ? ux * ey - uy * ex : uy * ex - ux * ey;
            const bool within = extent >= turn ||
                                (extent <= turn / 2 ? fromStart >= 0 && toEnd >= 0 : fromStart >= 0 || toEnd >= 0);
            const double d = within ? std::fabs(std::hypot(ux, uy) - radius)
                                    : std::min(std::hypot(ux, uy - radius), std::hypot(ux - ex, uy - ey));
            const double index = d * steps;
            const quint8 a = index < double(glow_.size()) ? glow_[static_cast<size_t>(index)] : 0;
            line[x] = a == 0 ? 0 : qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), a));
        }
    }
}
