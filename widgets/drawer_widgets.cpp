/*
 * Paints the side drawer's widgets with QPainter: menu rows, the scrim, the panel, an on/off
 * switch and the account avatar, plus an e-mail field whose completer opens by itself. Each
 * DrawerRow setter stores one display flag and repaints. paintEvent then lays the row out from the
 * right edge inward: chevron or value text first, then the label elided into what remains, then
 * the unread dot after the label. Hover looks come from underMouse() read at paint time, so the
 * enter and leave handlers only trigger a repaint. The e-mail field opens its suggestions one
 * event-loop turn after gaining focus, and on a click while the popup is closed.
 */
#include "widgets/drawer_widgets.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cmath>

#include "widgets/page_chrome.h"
#include "widgets/paint_helpers.h"
#include "widgets/theme.h"

namespace {

// Round caps and joins soften the ends and corners of the thin glyph strokes.
QPen roundPen(const QColor& color, double width) {
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Starts from the given font so its family and other settings carry over; the size is given in
// pixels.
QFont sizedFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Draws the points as an unclosed line; an initializer list's elements are contiguous, so its
// begin() can serve as the point array.
void drawOpenPath(QPainter& p, std::initializer_list<QPointF> points) {
    p.drawPolyline(points.begin(), int(points.size()));
}

}  // namespace

// ---- DrawerRow ----

DrawerRow::DrawerRow(int kind, const QString& label, bool interactive, QWidget* parent)
    : QPushButton(parent), kind_(kind), label_(label), interactive_(interactive) {
    // Flat, with a transparent style sheet, so nothing but paintEvent draws the row; the label is
    // never handed to QPushButton, so no button text shows either.
    setFlat(true);
    setFixedHeight(44);
    // Only interactive rows show the hand cursor, and only they get the hover tint in paintEvent.
    setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    setAttribute(Qt::WA_Hover);
}

void DrawerRow::setValueText(const QString& text) {
    valueText_ = text;
    update();
}
void DrawerRow::setSeparatorAbove(bool on) {
    separatorAbove_ = on;
    update();
}
void DrawerRow::setDimLabel(bool on) {
    dimLabel_ = on;
    update();
}
void DrawerRow::setChevron(bool on) {
    chevron_ = on;
    update();
}
void DrawerRow::setBadge(bool on) {
    badge_ = on;
    update();
}

// A repaint is all that is needed: paintEvent reads underMouse() to choose the hover tint and
// colours.
void DrawerRow::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    update();
}

void DrawerRow::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    update();
}

// The glyph occupies x 11..27 and y g..g+18; the pen is already set.
void DrawerRow::paintGlyph(QPainter& p, double g) const {
    switch (kind_) {
        case Report: {
            // The wider pen stays on the painter, so later drawing in paintEvent sets its own pen
            // again.
            QPen pen = p.pen();
            pen.setWidthF(2.2);
            p.setPen(pen);
            p.drawLine(QPointF(14, g + 14), QPointF(14, g + 9.5));
            p.drawLine(QPointF(19, g + 14), QPointF(19, g + 4));
            p.drawLine(QPointF(24, g + 14), QPointF(24, g + 7));
            break;
        }
        case SignOut:
            drawOpenPath(p, {{18, g + 2.5}, {13.5, g + 2.5}, {13.5, g + 15.5}, {18, g + 15.5}});
            p.drawLine(QPointF(17.5, g + 9), QPointF(26, g + 9));
            drawOpenPath(p, {{22.5, g + 5.5}, {26, g + 9}, {22.5, g + 12.5}});
            break;
        case News: {
            QPainterPath bell;
            bell.moveTo(13, g + 13);
            bell.lineTo(25, g + 13);
            bell.lineTo(23.5, g + 11);
            bell.lineTo(23.5, g + 7.5);
            bell.cubicTo(QPointF(23.5, g + 4.5), QPointF(21.5, g + 2.5), QPointF(19, g + 2.5));
            bell.cubicTo(QPointF(16.5, g + 2.5), QPointF(14.5, g + 4.5), QPointF(14.5, g + 7.5));
            bell.lineTo(14.5, g + 11);
            bell.closeSubpath();
            p.drawPath(bell);
            p.drawLine(QPointF(17.5, g + 15.5), QPointF(20.5, g + 15.5));
            break;
        }
        case Goals:
            p.drawLine(QPointF(14, g + 2.5), QPointF(14, g + 15.5));
            drawOpenPath(p, {{14, g + 3}, {24.5, g + 3}, {22, g + 6.5}, {24.5, g + 10}, {14, g + 10}});
            break;
        case Rate: {
            QPolygonF star;
            // Ten points alternate between an outer radius of 7.5 and an inner one of 3.3, 36
            // degrees apart, starting straight up: k = 0 gives (19, g + 2.1), the top tip.
            for (int k = 0; k < 10; ++k) {
                const double angle = k * M_PI / 5 - M_PI / 2;
                const double radius = k % 2 == 0 ? 7.5 : 3.3;
                star << QPointF(19 + radius * std::cos(angle), g + 9.6 + radius * std::sin(angle));
            }
            p.drawPolygon(star);
            break;
        }
        case Feedback:
            p.drawRoundedRect(QRectF(12, g + 3, 14, 10), 3, 3);
            p.drawLine(QPointF(16, g + 13), QPointF(16, g + 16));
            p.drawLine(QPointF(16, g + 16), QPointF(19.5, g + 13));
            break;
        case Shortcuts:
            p.drawRoundedRect(QRectF(11.5, g + 4.5, 15, 10), 2, 2);
            p.drawPoint(QPointF(15.5, g + 8));
            p.drawPoint(QPointF(19, g + 8));
            p.drawPoint(QPointF(22.5, g + 8));
            p.drawLine(QPointF(15.5, g + 11.5), QPointF(22.5, g + 11.5));
            break;
        case Settings:
            for (int j = 0; j < 3; ++j) p.drawLine(QPointF(12.5, g + 4 + 5 * j), QPointF(25.5, g + 4 + 5 * j));
            // The knobs are filled so each hides the slider line running through it; the brush is
            // cleared again because the painter is shared with the rest of the row.
            p.setBrush(QColor(0x10151c));
            p.drawEllipse(QPointF(21.5, g + 4), 2.2, 2.2);
            p.drawEllipse(QPointF(16, g + 9), 2.2, 2.2);
            p.drawEllipse(QPointF(19.5, g + 14), 2.2, 2.2);
            p.setBrush(Qt::NoBrush);
            break;
        case Help: {
            const QRectF box(11.5, g + 1.5, 15, 15);
            p.drawEllipse(box);
            p.setFont(sizedFont(font(), 11, QFont::Bold));
            p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
        default:
            break;
    }
}

void DrawerRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();

    // c is the top of the content area: 6 px below the hairline when there is one, so the tint,
    // glyph and text all start there.
    double c = 0;
    if (separatorAbove_) {
        p.setPen(QPen(QColor(255, 255, 255, 18), 1));
        p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
        c = 6;
    }
    const bool hovered = interactive_ && underMouse();
    if (hovered) p.fillRect(QRectF(0, c, w, h - c), QColor(255, 255, 255, 10));

    const QColor glyphColor = hovered ? ThemeColors::text : ThemeColors::muted;
    const QColor labelColor = dimLabel_ && !hovered ? ThemeColors::muted : ThemeColors::text;
    const QPen glyphPen = roundPen(glyphColor, 1.7);
    // e centres the content in the part below c: with the 44 px height and a separator, e = 25,
    // and the 18 px glyph spans y 16 to 34.
    const double e = (h + c) / 2;

    p.setPen(glyphPen);
    p.setBrush(Qt::NoBrush);
    paintGlyph(p, e - 9);

    // t is the right end of the label's room, starting 12 px in from the edge; a chevron or the
    // value text each take space from it.
    double t = w - 12;
    // An interactive row with a chevron shows no value text, even when one is set.
    if (interactive_ && chevron_) {
        // Resets the pen because the Report glyph leaves a wider one on the painter.
        p.setPen(glyphPen);
        drawOpenPath(p, {{w - 16, e - 4}, {w - 12, e}, {w - 16, e + 4}});
        t = w - 26;
    } else if (!valueText_.isEmpty()) {
        const QFont valueFont = sizedFont(font(), 12, QFont::Normal);
        const double a = QFontMetricsF(valueFont).horizontalAdvance(valueText_);
        p.setFont(valueFont);
        p.setPen(ThemeColors::muted);
        // Right-aligned so the value ends at t; t then moves past it plus a 12 px gap. With w =
        // 280 and a 40 px value, the value spans 228 to 268 and t becomes 216.
        p.drawText(QRectF(t - a, c, a, h - c), Qt::AlignRight | Qt::AlignVCenter, valueText_);
        t = t - a - 12;
    }

    const QFont labelFont = sizedFont(font(), 13, QFont::Medium);
    const QFontMetricsF metrics(labelFont);
    // The label starts at x 40, after the glyph; a badge reserves 14 px after it, and negative
    // room is clamped to zero before eliding.
    const double room = t - 40 - (badge_ ? 14 : 0);
    const QString shown = metrics.elidedText(label_, Qt::ElideRight, std::max(0.0, room));
    p.setFont(labelFont);
    p.setPen(labelColor);
    p.drawText(QRectF(40, c, std::max(0.0, t - 40), h - c), Qt::AlignLeft | Qt::AlignVCenter, shown);

    // A 6 px dot centred 9 px after the end of the label as shown (possibly elided) and 1 px above
    // the row's centre line.
    if (badge_) paintDisc(p, QRectF(40 + metrics.horizontalAdvance(shown) + 9 - 3, e - 1 - 3, 6, 6),
                          ThemeColors::accentHover);
}

// ---- DrawerScrim ----

DrawerScrim::DrawerScrim(QWidget* parent) : QPushButton(parent) {}

// Only a translucent black rounded rectangle is drawn, so the button shows neither text nor frame.
void DrawerScrim::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    p.fillPath(path, QColor(0, 0, 0, 96));
}

// ---- DrawerSurface ----

DrawerSurface::DrawerSurface(QWidget* parent) : QWidget(parent) {}

void DrawerSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintOverlayPanel(p, *this, false);
}

// ---- DrawerSwitch ----

DrawerSwitch::DrawerSwitch(QWidget* parent) : QAbstractButton(parent) { setCheckable(true); }

// Matches the 37 x 21 track, drawn at a half-pixel offset, plus its 1 px border.
QSize DrawerSwitch::sizeHint() const { return QSize(38, 22); }

void DrawerSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    p.setPen(QPen(on ? ThemeColors::accentHover : QColor(0x2a4a54), 1));
    p.setBrush(on ? ThemeColors::accentHover : QColor(0x132a30));
    // The half-pixel offset puts the 1 px border on pixel centres, and the 10.5 radius makes both
    // ends semicircles.
    p.drawRoundedRect(QRectF(0.5, 0.5, 37, 21), 10.5, 10.5);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? ThemeColors::background : ThemeColors::muted);
    // The knob sits at the right end when checked and at the left when not; no position in between
    // is drawn.
    p.drawEllipse(on ? QPointF(27, 11) : QPointF(11, 11), 7, 7);
}

// ---- AccountAvatar ----

void AccountAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // Inset so the ring's pen stays inside the 38 x 38 widget.
    const QRectF ring(0.75, 0.75, 36.5, 36.5);
    // An empty letter means signed out; the ring is then dimmer and thinner.
    const bool signedIn = !letter.isEmpty();
    QPen ringPen(signedIn ? QColor(0x79c0ff) : QColor(0x1a3a44), signedIn ? 1.6 : 1.2, Qt::SolidLine, Qt::SquareCap,
                 Qt::BevelJoin);
    p.setPen(ringPen);
    p.setBrush(QColor(0x0a1e22));
    p.drawEllipse(ring);
    // Signed out: a head circle and a curved shoulder line replace the letter, and nothing more is
    // drawn.
    if (!signedIn) {
        p.setBrush(Qt::NoBrush);
        p.setPen(roundPen(ThemeColors::muted, 1.7));
        p.drawEllipse(QRectF(14.5, 11, 9, 9));
        QPainterPath shoulders(QPointF(10.5, 28.5));
        shoulders.quadTo(QPointF(19, 21.5), QPointF(27.5, 28.5));
        p.drawPath(shoulders);
        return;
    }
    p.setFont(sizedFont(font(), 15, QFont::DemiBold));
    p.setPen(QColor(0x79c0ff));
    p.drawText(ring, Qt::AlignCenter, letter);
}

// ---- AccountEmailEdit ----

void AccountEmailEdit::showSuggestions() {
    QCompleter* suggestions = completer();
    // Does nothing without a completer, without a model, or when the model has no rows.
    if (!suggestions || !suggestions->model() || suggestions->model()->rowCount() < 1) return;
    // The prefix is the trimmed text, so surrounding spaces do not hide matches; an empty
    // rectangle leaves the popup's place and width to the completer.
    suggestions->setCompletionPrefix(text().trimmed());
    suggestions->complete(QRect());
}

void AccountEmailEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Focus given back by the popup itself would open it again.
    if (event->reason() == Qt::PopupFocusReason) return;
    // Deferred to the next event-loop turn so the line edit finishes its own focus handling first;
    // focus may have moved on by then, hence the hasFocus() check.
    QTimer::singleShot(0, this, [this] {
        if (hasFocus()) showSuggestions();
    });
}

void AccountEmailEdit::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    // A click while the popup is open leaves it as it is rather than opening it again.
    if (completer() && completer()->popup() && completer()->popup()->isVisible()) return;
    showSuggestions();
}
