/*
 * Draws the five rating stars and turns mouse, hover and key input into a chosen count. Input
 * lands in setValue or setHover, and both aim the one fill animation at a target through
 * setDisplayValue. The animation writes displayValue and asks for a repaint, and paintEvent fills
 * each star by how far displayValue reaches past it. value is the chosen count and hover the
 * previewed one; when the hover ends, the fill falls back to value. keyboardFocus decides whether
 * the focus ring is drawn.
 */
#include "online/widgets/rating_stars.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "app/language.h"
#include "widgets/theme.h"

namespace Sonvari {

namespace {

constexpr double kOuterRadius = 12.0;
constexpr double kInnerRadius = 5.0;
constexpr double kFillWidth = 28.0;  // the star's own width within its cell

// Star centres are kCell apart, so star 3 (i = 2) is centred at x = 34 * 2 + 14.5 = 82.5.
QPointF starCentre(int i) { return {RatingStars::kCell * i + 14.5, 15.5}; }

// Ten points from straight up, clockwise on screen: outer and inner radius in turn.
QPainterPath starPath(int i) {
    const QPointF c = starCentre(i);
    QPainterPath path;
    // k = 0 points straight up at -90 degrees and each step turns 36 degrees. Even k use
    // kOuterRadius and odd k use kInnerRadius, so the ten steps make five tips and five notches.
    for (int k = 0; k < 10; ++k) {
        const double angle = (-90.0 + 36.0 * k) * M_PI / 180.0;
        const double r = (k % 2 == 0) ? kOuterRadius : kInnerRadius;
        const QPointF p(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
        if (k == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// Round caps and joins soften the star's sharp tips in both the outline and the filled edge.
QPen starPen(const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

}  // namespace

QString starsTooltipFormat() { return isEnglish() ? QStringLiteral("%1 of 5") : QStringLiteral("%1 von 5"); }

// Any other event type leaves `keyboard` as it was.
void noteStarsInput(const QEvent* event, bool& keyboard) {
    if (event->type() == QEvent::KeyPress)
        keyboard = true;
    else if (event->type() == QEvent::MouseButtonPress)
        keyboard = false;
}

RatingStars::RatingStars(QWidget* parent) : QWidget(parent) {
    setFixedSize(kWidth, kHeight);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QString());
    fill_ = new QVariantAnimation(this);
    fill_->setDuration(kFillMs);
    fill_->setEasingCurve(QEasingCurve::OutCubic);
    // Start and end stay at zero until the first setDisplayValue call aims the animation.
    fill_->setStartValue(0.0);
    fill_->setEndValue(0.0);
    // Each animation step becomes displayValue and a repaint; paintEvent reads the fill from
    // nothing else.
    connect(fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        displayValue = v.toDouble();
        update();
    });
}

RatingStars::~RatingStars() = default;

QSize RatingStars::sizeHint() const {
    // The hint is scaled and rounded up: at scale 1.25 it is 205 by 35.
    return {static_cast<int>(std::ceil(kWidth * scale)), static_cast<int>(std::ceil(kHeight * scale))};
}

QSize RatingStars::minimumSizeHint() const { return sizeHint(); }

int RatingStars::hitTest(const QPointF& pos) const {
    const double x = pos.x() / scale;
    const double y = pos.y() / scale;
    // The point is first brought back to unscaled pixels; anything outside the 164 by 28 area
    // gives 0.
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
    // Each kCell-wide cell maps to one star, gap included: x = 40 gives floor(40 / 34) + 1 = 2,
    // and the min keeps the last cell at 5.
    return std::min(static_cast<int>(std::floor(x / kCell)) + 1, 5);
}

void RatingStars::setDisplayValue(double x, bool animate) {
    // Stopping first lets a new target start from wherever an interrupted animation had reached.
    fill_->stop();
    // A hidden widget jumps straight to x, since no frames would be seen.
    if (animate && isVisible()) {
        fill_->setStartValue(displayValue);
        fill_->setEndValue(x);
        fill_->start();
    } else {
        displayValue = x;
        update();
    }
}

bool RatingStars::animating() const { return fill_->state() == QAbstractAnimation::Running; }

void RatingStars::setValue(int n) {
    // Out-of-range counts are clamped, so 0 becomes 1 and 9 becomes 5.
    n = std::clamp(n, 1, 5);
    value = n;
    setDisplayValue(n, true);
    update();
    if (onChosen) onChosen(n);
}

void RatingStars::setHover(int star) {
    // An unchanged hover does nothing, so mouse moves within one cell do not restart the
    // animation.
    if (star == hover) return;
    hover = star;
    double target = 0;
    // Below 1 (off the stars), the fill returns to the chosen count and the tooltip is cleared.
    if (star < 1) {
        setToolTip(QString());
        target = value;
    } else {
        setToolTip(tooltipFormat.arg(star));
        target = star;
    }
    setDisplayValue(target, true);
    update();
}

void RatingStars::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A click ends keyboard mode, so no focus ring is drawn after mouse input.
    keyboardFocus = false;
    const int star = hitTest(event->position());
    // A click outside the stars chooses nothing but is still accepted.
    if (star > 0) setValue(star);
    event->accept();
}

void RatingStars::mouseMoveEvent(QMouseEvent* event) {
    setHover(hitTest(event->position()));
    QWidget::mouseMoveEvent(event);
}

void RatingStars::enterEvent(QEnterEvent* event) {
    setHover(hitTest(event->position()));
    QWidget::enterEvent(event);
}

void RatingStars::leaveEvent(QEvent* event) {
    if (hover != 0) {
        hover = 0;
        setToolTip(QString());
        setDisplayValue(value, true);
        update();
    }
    QWidget::leaveEvent(event);
}

void RatingStars::keyPressEvent(QKeyEvent* event) {
    int next = -1;
    const int key = event->key();
    // Qt::Key_1 to Key_5 are consecutive codes, so Key_3 minus Key_0 gives 3. From value 0, both
    // Left and Right give 1.
    if (key >= Qt::Key_1 && key <= Qt::Key_5)
        next = key - Qt::Key_0;
    else if (key == Qt::Key_Home)
        next = 1;
    else if (key == Qt::Key_End)
        next = 5;
    else if (key == Qt::Key_Left || key == Qt::Key_Down)
        next = std::max(value - 1, 1);
    else if (key == Qt::Key_Right || key == Qt::Key_Up)
        next = std::min(value + 1, 5);
    // Keys that pick no count go on to QWidget, so Tab still moves focus.
    if (next < 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // A key that names the current count only repaints, to show the focus ring; it does not run
    // onChosen.
    keyboardFocus = true;
    if (next == value)
        update();
    else
        setValue(next);
}

void RatingStars::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason r = event->reason();
    // Only tab, backtab and shortcut focus count as keyboard focus; a mouse click gives none.
    keyboardFocus = r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void RatingStars::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

void RatingStars::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (scale != 1.0) p.scale(scale, scale);
    // Disabled stars are drawn at 45 percent opacity, and the hover dimming below multiplies on
    // top of that.
    if (!isEnabled()) p.setOpacity(0.45);

    for (int i = 0; i < 5; ++i) {
        // This is how much of star i is filled: displayValue 2.5 gives 1, 1, 0.5, 0 and 0.
        const double fill = std::clamp(displayValue - i, 0.0, 1.0);
        const QPainterPath star = starPath(i);
        // Every star that is not fully filled gets its outline first, so a partial fill sits over
        // it.
        if (fill < 1.0) {
            p.setPen(starPen(CardColors::border, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawPath(star);
        }
        if (fill > 0.0) {
            p.save();
            // A hover preview beyond the chosen count is drawn lighter.
            if (hover > 0 && i >= value) p.setOpacity(p.opacity() * 0.75);
            // A partial fill is clipped from the cell's left edge: fill 0.5 keeps 14 of the star's
            // 28 pixels.
            if (fill < 1.0) p.setClipRect(QRectF(kCell * i, 0, kFillWidth * fill, kHeight));
            const QPointF c = starCentre(i);
            // The vertical gradient runs from 3.5 to 27.5, which is the centre's 15.5 minus and
            // plus kOuterRadius.
            QLinearGradient gradient(QPointF(c.x(), 3.5), QPointF(c.x(), 27.5));
            gradient.setColorAt(0.0, CardColors::starLight);
            gradient.setColorAt(1.0, ThemeColors::warn);
            p.setBrush(gradient);
            p.setPen(starPen(CardColors::starEdge, 1.0));
            p.drawPath(star);
            p.restore();
        }
    }

    // The ring marks the hovered star, or else the chosen one; with neither, it sits on the first
    // cell.
    if (hasFocus() && keyboardFocus) {
        const int c = hover > 0 ? hover : value;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(CardColors::accent, 1.0));
        p.drawRoundedRect(QRectF(kCell * std::max(c - 1, 0) + 0.5, 0.5, 27, 27), 5, 5);
    }
}

}  // namespace Sonvari
