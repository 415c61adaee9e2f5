/*
 * Paints the mini pill in one pass inside a save and restore pair, so the caller's painter comes
 * back unchanged. It draws a filled and stroked rounded outline, then the adopt mark or the status
 * dot at a fixed spot 13 px from the left, then the gain text centred in the room to the right of
 * that spot.
 */
#include "widgets/mini_pill_painter.h"

#include <QPainter>
#include <QPainterPath>

#include "widgets/readout_text.h"

// The thresholds are inclusive: -0.5 dB takes the first colour, while -0.49 falls through to the
// last. A NaN gain fails both tests and also gets the last colour.
QColor miniPillStatusColor(float gainDb, bool active) {
    if (!active) return QColor(0x8b949e);
    if (gainDb <= -0.5f) return QColor(0x3fb950);
    if (gainDb >= 0.5f) return QColor(0xd29922);
    return QColor(0x58a6ff);
}

void paintMiniPill(QPainter& p, const QRect& rect, float gainDb, bool active, int adoptMark) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 10, 10);
    p.fillPath(pill, QColor(8, 20, 24, 205));
    p.strokePath(pill, QPen(QColor(48, 54, 61, 190), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));

    const double cy = rect.top() + rect.height() / 2;
    const double x0 = rect.left();
    p.setBrush(Qt::NoBrush);
    // Any adoptMark other than 1 or 2 draws the status dot.
    if (adoptMark == 2) {
        p.setPen(QPen(QColor(0x3fb950), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF check[] = {{x0 + 9.5, cy + 0.5}, {x0 + 12, cy + 3}, {x0 + 17, cy - 3}};
        p.drawPolyline(check, 3);
    } else if (adoptMark == 1) {
        p.setPen(QPen(QColor(0x58a6ff), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        p.drawEllipse(QPointF(x0 + 13, cy), 3.2, 3.2);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(miniPillStatusColor(gainDb, active));
        p.drawEllipse(QPointF(x0 + 13, cy), 3.0, 3.0);
        p.setBrush(Qt::NoBrush);
    }

    QFont font = p.font();
    font.setPixelSize(13);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(active ? QColor(0xe6edf3) : QColor(0x8b949e));
    const QString text = active ? signedOneDecimal(gainDb) + QStringLiteral(" dB") : QStringLiteral("—");
    p.drawText(rect.adjusted(22, 0, -8, 0), Qt::AlignCenter, text);
    p.restore();
}
