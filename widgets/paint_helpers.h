#pragma once
// Small painting steps that several widgets share.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <type_traits>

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

// A picture kept for a widget's layer that does not change from frame to
// frame. When it is not of `size` at the screen scale `dpr` (the first use, a
// resize, a move to another screen), it is made anew, transparent, and true
// is returned: the caller draws the layer into it then.
template <class Picture>
bool renewLayer(Picture& layer, const QSize& size, qreal dpr) {
    const QSize pixels = (QSizeF(size) * dpr).toSize();
    if (!layer.isNull() && layer.size() == pixels && layer.devicePixelRatio() == dpr) return false;
    if constexpr (std::is_same_v<Picture, QImage>) layer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    else layer = Picture(pixels);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    return true;
}

// A filled circle without outline (the hover disc of the icon buttons); leaves
// the painter without pen or brush.
inline void paintDisc(QPainter& p, const QRectF& bounds, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(bounds);
    p.setBrush(Qt::NoBrush);
}
