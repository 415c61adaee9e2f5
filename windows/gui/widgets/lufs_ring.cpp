/*
 * Draws a loudness ring whose arc follows the latest gain. setGainDb keeps the gain for the colour
 * and animates the "animValue" property toward gain/12. Each animation step goes through
 * setAnimValue, which stores the value and schedules a repaint. paintEvent draws the track, then,
 * when the value is far enough from zero, soft glow strokes and the arc.
 */
#include "windows/gui/widgets/lufs_ring.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <algorithm>
#include <cmath>

#include "windows/gui/widgets/theme.h"

LufsRing::LufsRing(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    animation_ = new QPropertyAnimation(this, "animValue", this);
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
}

void LufsRing::setGainDb(float gain) {
    gainDb = gain;
    // ±12 dB gives a full swing. For example, 6 dB gives 0.5 and -20 dB is clamped to -1.
    const float target = std::clamp(gain / 12.0f, -1.0f, 1.0f);
    animation_->stop();
    // Starting from the current value makes a new target picked up mid-glide continue smoothly.
    animation_->setStartValue(QVariant::fromValue(animValue_));
    animation_->setEndValue(QVariant::fromValue(std::isnan(target) ? 0.0f : target));
    animation_->start();
}

void LufsRing::setAnimValue(float value) {
    animValue_ = value;
    update();
}

QColor LufsRing::arcColor(float gain) {
    if (gain <= -8.0f) return ThemeColors::warn;
    if (gain < -0.05f) return ThemeColors::accentHover;
    if (gain > 0.05f) return ThemeColors::accent;
    return ThemeColors::muted;
}

void LufsRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const int s = std::min(width(), height());
    const double w = s * 0.06;
    const double d = w * 2.2;
    const QRectF ring((width() - s) / 2 + d, (height() - s) / 2 + d, s - 2 * d, s - 2 * d);
    const QColor color = arcColor(gainDb);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ThemeColors::border, w, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    p.drawEllipse(ring);

    if (std::fabs(animValue_) <= 0.008f) return;
    // Qt angles are in 1/16 degree, so a value of 1 spans 2160, that is 135°, counter-clockwise
    // (left) from 12 o'clock. Negative values swing right.
    const int span = static_cast<int>(animValue_ * 135.0f * 16.0f);
    constexpr int kTop = 90 * 16;
    for (int n = 11; n >= 1; --n) {
        const double m = n / 11.0;
        QColor glow = color;
        // The outer strokes are wide and faint, the inner ones narrow and stronger. n=11 gives
        // alpha 1 at 2.3×w; n=1 gives about 43 at about 1.1×w.
        glow.setAlpha(static_cast<int>(std::exp(-(m * m) / 0.32) * 45.0));
        p.setPen(QPen(glow, (1.0 + 1.3 * m) * w, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
        p.drawArc(ring, kTop, span);
    }
    p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    p.drawArc(ring, kTop, span);
}
