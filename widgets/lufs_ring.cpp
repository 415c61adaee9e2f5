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
// degree; about a pixel at the window's ring); where it comes to rest is
// always painted exactly.
constexpr int kGlideStep = 16;
// The repaint band along an arc is made of boxes around pieces this long
// (degrees): small enough that the boxes hug the circle.
constexpr double kBandPiece = 8.0;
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
    update(arcArea(shownSpan_, span));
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

QRegion LufsRing::arcArea(int spanA, int spanB) const {
    const Geometry g = geometry();
    const double radius = g.ring.width() / 2.0;
    const QPointF centre = g.ring.center();
    auto at = [&](double degrees) {
        const double a = degrees * M_PI / 180.0;
        return QPointF(centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a));
    };
    // Qt draws an arc as Bézier pieces that depend on its span: a new span
    // moves the antialiased edge a little everywhere along the arc, not only
    // at its end. Both arcs are repainted whole, from 12 o'clock on.
    const double from = (kTop + std::min({0, spanA, spanB})) / 16.0;
    const double to = (kTop + std::max({0, spanA, spanB})) / 16.0;
    // The widest glow's half width, which is also its round cap's reach past
    // either end; the bulge of the circle beyond a piece's chord; and a pixel
    // for the antialiased edge.
    const double pad = g.width * kGlowWidth / 2.0 + radius * (1.0 - std::cos(kBandPiece / 2.0 * M_PI / 180.0)) + 2.0;
    // A band along the arcs, one box per short piece, not the box around
    // the circle.
    QRegion band;
    QPointF previous = at(from);
    for (double degrees = from; degrees < to;) {
        degrees = std::min(to, degrees + kBandPiece);
        const QPointF next = at(degrees);
        band += QRectF(previous, next).normalized().adjusted(-pad, -pad, pad, pad).toAlignedRect();
        previous = next;
    }
    if (band.isEmpty()) band = QRectF(previous, previous).adjusted(-pad, -pad, pad, pad).toAlignedRect();
    return band & rect();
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
    if (span == 0 || !event->region().intersects(arcArea(span, span))) return;
    p.setRenderHint(QPainter::Antialiasing);
    const Geometry g = geometry();
    const QColor color = shownColor_;
    for (int n = kGlowPasses; n >= 1; --n) {
        const double m = n / double(kGlowPasses);
        QColor glow = color;
        glow.setAlpha(static_cast<int>(std::exp(-(m * m) / 0.32) * 45.0));
        p.setPen(QPen(glow, (1.0 + 1.3 * m) * g.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        p.drawArc(g.ring, kTop, span);
    }
    p.setPen(QPen(color, g.width, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    p.drawArc(g.ring, kTop, span);
}
