/*
 * Paints the main view's 24 x 24 icon buttons with QPainter. IconButton makes each button flat and
 * transparent and repaints it on enter and leave, so the subclasses' paintEvent can read
 * underMouse() and isDown() to choose the backdrop disc and the glyph colour. The two adopt
 * buttons share a setup that keeps them out of keyboard focus and names them for accessibility,
 * and they share the backdrop disc. AdoptButton's glyph follows visualState; ViewToggleButton's
 * follows kind.
 */
#include "widgets/icon_buttons.h"

#include <QPainter>
#include <QVariant>
#include <cmath>

#include "app/i18n_tables.h"
#include "widgets/paint_helpers.h"
#include "widgets/theme.h"

namespace {

// Without focus, a click leaves keyboard focus where it was; the accessible name stands in for the
// button text, which is never set.
void setUpAdoptButton(QPushButton* button, const QString& accessibleName) {
    button->setFocusPolicy(Qt::NoFocus);
    button->setAccessibleName(accessibleName);
}

QPen glyphPen(const QColor& color, double width = 1.7) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The hover (or pressed) disc behind an adopt glyph.
void paintAdoptBackdrop(QPainter& p, const QPushButton& button) {
    // Pressed takes precedence over hover for the disc's colour; an idle button gets no disc.
    const bool pressed = button.isDown();
    if (pressed || button.underMouse())
        paintDisc(p, QRectF(1, 1, 22, 22), pressed ? QColor(0x1a3a44) : QColor(0x1a2e32));
}

}  // namespace

IconButton::IconButton(QWidget* parent) : QPushButton(parent) {
    setFixedSize(24, 24);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
}

void IconButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    update();
}

void IconButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    update();
}

AdoptButton::AdoptButton(QWidget* parent) : IconButton(parent) {
    setUpAdoptButton(this, i18n_main::strings().adoptKeep);
}

void AdoptButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintAdoptBackdrop(p, *this);

    // Kept (2): only a check in the ok colour is drawn, whatever the hover state.
    if (visualState == 2) {
        p.setPen(glyphPen(ThemeColors::ok));
        const QPointF check[] = {{7, 12.5}, {10.5, 16}, {17, 8.5}};
        p.drawPolyline(check, 3);
        return;
    }
    // Pressed wins, then hover or waiting (1); otherwise the glyph is muted.
    const QColor color = isDown()                           ? ThemeColors::accentHover
                         : (underMouse() || visualState == 1) ? ThemeColors::accent
                                                              : ThemeColors::muted;
    p.setPen(glyphPen(color));
    const QPointF speaker[] = {{4.5, 9.8}, {7.2, 9.8}, {11, 6.5}, {11, 17.5}, {7.2, 14.2}, {4.5, 14.2}};
    p.drawPolygon(speaker, 6);
    const QPointF tick[] = {{13.8, 12.6}, {16.2, 15}, {20, 9.6}};
    p.drawPolyline(tick, 3);
}

AdoptResetButton::AdoptResetButton(QWidget* parent) : IconButton(parent) {
    setUpAdoptButton(this, adoptResetTexts().adoptResetLabel);
}

void AdoptResetButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintAdoptBackdrop(p, *this);

    const QColor color = isDown() ? ThemeColors::accentHover : underMouse() ? ThemeColors::accent : ThemeColors::muted;
    p.setPen(glyphPen(color));
    // Angles are in sixteenths of a degree: the arc starts at 170 and sweeps 290
    // counter-clockwise, ending at 460 (that is, 100 degrees), around centre (12, 12.6) with
    // radius 5.6.
    p.drawArc(QRectF(6.4, 7, 11.2, 11.2), 170 * 16, 290 * 16);
    // Arrow head at the arc's end (100 degrees), two strokes back along it.
    constexpr double kPi = 3.14159265358979323846;
    auto rad = [](double deg) { return deg * kPi / 180.0; };
    // The sine is subtracted because screen y grows downward; the tip lands near (11.03, 7.09).
    const QPointF tip(12 + 5.6 * std::cos(rad(100)), 12.6 - 5.6 * std::sin(rad(100)));
    // Two 3 px strokes at 32 and -52 degrees in screen coordinates, 42 degrees either side of -10.
    for (double dir : {-10.0 + 42.0, -10.0 - 42.0})
        p.drawLine(tip, tip + QPointF(3 * std::cos(rad(dir)), 3 * std::sin(rad(dir))));
}

ViewToggleButton::ViewToggleButton(int k, QWidget* parent) : IconButton(parent), kind(k) {}

void ViewToggleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hovered = underMouse();
    if (hovered) paintDisc(p, QRectF(1, 1, 22, 22), QColor(0x1a2e32));
    p.setPen(glyphPen(hovered ? ThemeColors::accent : ThemeColors::muted));
    // Menu and any unknown kind fall to default: three bars, plus the dot while "unread" is true.
    switch (kind) {
    case ToGraph: {
        const QPointF zigzag[] = {{5, 12}, {8.5, 7.5}, {12, 17}, {15.5, 8.5}, {19, 12}};
        p.drawPolyline(zigzag, 5);
        break;
    }
    case ToRing:
        p.drawEllipse(QRectF(7.5, 7.5, 9, 9));
        break;
    case Mini: {
        p.drawLine(QPointF(9.5, 14.5), QPointF(15, 9));
        const QPointF head[] = {{11.5, 9}, {15, 9}, {15, 12.5}};
        p.drawPolyline(head, 3);
        break;
    }
    default:
        for (double y : {8.5, 12.0, 15.5}) p.drawLine(QPointF(6.5, y), QPointF(17.5, y));
        if (property("unread").toBool()) {
            // The dot's outline in the background colour separates it from the bar it overlaps.
            p.setPen(QPen(ThemeColors::background, 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            p.setBrush(ThemeColors::accentHover);
            p.drawEllipse(QPointF(18, 6), 3, 3);
        }
        break;
    }
}
