#pragma once
// Small painting steps that several widgets share.
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

// A rounded card filled with a vertical gradient from `top` to `bottom` and
// outlined with `edge`; returns the fill so that a caller can reuse it.
inline QLinearGradient paintRoundedCard(QPainter& p, const QRectF& card, qreal radius, const QColor& top,
                                        const QColor& bottom, const QPen& edge) {
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    QLinearGradient fill(card.topLeft(), card.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(path, fill);
    p.strokePath(path, edge);
    return fill;
}

// A filled circle without outline (the hover disc of the icon buttons); leaves
// the painter without pen or brush.
inline void paintDisc(QPainter& p, const QRectF& bounds, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(bounds);
    p.setBrush(Qt::NoBrush);
}
