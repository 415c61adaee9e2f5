#pragma once
// Shared by the widget tests: the application object and painting a widget
// into an image for pixel probes.
#include <QColor>
#include <QImage>
#include <QSettings>
#include <QWidget>
#include <cstdlib>

#include "qt_app.h"

namespace svtest {

// The program's own settings, as the window keeps them.
inline QSettings appSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// Paints the widget (and its children) as it would appear on screen over an
// opaque black background, so that translucent widgets show their own colours.
inline QImage paintWidget(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Whether two colours differ by at most `tolerance` in every channel.
inline bool near(const QColor& a, const QColor& b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of the area is near the colour (for thin antialiased strokes).
inline bool anyNear(const QImage& image, const QRect& area, const QColor& color, int tolerance = 12) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (near(image.pixelColor(x, y), color, tolerance)) return true;
    return false;
}

}  // namespace svtest
