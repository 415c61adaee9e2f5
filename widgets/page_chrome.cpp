/*
 * Paints the window and page chrome and implements the tab row, the check box, the page surface
 * and the back button. paintWindowFrame draws the rounded frame once into a static image for each
 * size and screen scale, then copies only the requested part. paintOverlayPanel fills a panel with
 * the same gradient laid out in its parent's coordinates, so a panel lying over the window
 * continues the window's light. In PageTabs, hit testing, size hints and painting all go through
 * tabRects, which is recomputed from the labels' text widths on each call, so the three always
 * agree. PageTabs, PageCheck and PageBackButton paint themselves entirely and repaint on mouse
 * entry, movement or leave to show hover.
 */
#include "widgets/page_chrome.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

#include "widgets/paint_helpers.h"
#include "widgets/theme.h"

namespace {

// The window's light: a vertical gradient and a faint blue glow from the top
// centre, laid out in the coordinates of a rectangle whose top is `top`.
void fillWindowLight(QPainter& p, const QPainterPath& path, double top, double height, double centreX,
                     double width) {
    // The gradient spans from top to top + height, so a caller that passes its parent's extent
    // gets the same colour on a given window row as the frame does.
    QLinearGradient shade(QPointF(0, top), QPointF(0, top + height));
    shade.setColorAt(0, QColor(0x10151c));
    shade.setColorAt(1, QColor(0x0d1117));
    p.fillPath(path, shade);
    // The glow's radius is 60% of the width: for an 800 px wide window it fades out 480 px from
    // the top centre.
    QRadialGradient glow(QPointF(centreX, top), width * 0.6);
    glow.setColorAt(0, QColor(88, 166, 255, 15));
    glow.setColorAt(1, QColor(88, 166, 255, 0));
    p.fillPath(path, glow);
}

QPen edgePen(const QColor& color) { return QPen(color, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin); }

// Measuring in tabRects and drawing in paintEvent both use this font, so the drawn text fills
// exactly the measured rectangles.
QFont tabFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

void paintWindowFrame(QPainter& p, const QRect& rect, const QRect& dirty) {
    // One window, one cache: an image, which needs no application object to
    // outlive.
    static QImage cache;
    // A painter with no device falls back to a scale of 1.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Only a change of size or scale redraws the frame; it is drawn at the origin, so moving rect
    // alone reuses the image.
    if (renewLayer(cache, rect.size(), dpr)) {
        QPainter frame(&cache);
        frame.setRenderHint(QPainter::Antialiasing);
        const QRect local(QPoint(0, 0), rect.size());
        QPainterPath path;
        path.addRoundedRect(QRectF(local), 16, 16);
        fillWindowLight(frame, path, 0, local.height(), local.width() / 2, local.width());
        frame.strokePath(path, edgePen(ThemeColors::border));
    }
    // Example: rect (10,10,800,600) and dirty (0,0,100,100) give part (10,10,90,90) and source
    // (0,0,90,90), read from image pixels (0,0,180,180) at scale 2.
    const QRect part = dirty.isNull() ? rect : (dirty & rect);
    const QRect source = part.translated(-rect.topLeft());
    p.drawImage(part, cache, QRectF(QPointF(source.topLeft()) * dpr, QSizeF(source.size()) * dpr));
}

void paintPageSurface(QPainter& p, const QWidget& widget) { paintOverlayPanel(p, widget, true); }

void paintOverlayPanel(QPainter& p, const QWidget& widget, bool roundBottomRight) {
    const double w = widget.width();
    const double h = widget.height();
    const double y = widget.y();
    const QWidget* parent = widget.parentWidget();
    // Without a parent, the gradient is spread over 0 to the widget's bottom and over its own
    // width.
    const double parentHeight = parent ? parent->height() : h + y;
    const double parentWidth = parent ? parent->width() : w;

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(w, 0);
    if (roundBottomRight) {
        path.lineTo(w, h - 16);
        path.quadTo(w, h, w - 16, h);
    } else {
        path.lineTo(w, h);
    }
    path.lineTo(16, h);
    path.quadTo(0, h, 0, h - 16);
    path.closeSubpath();
    // A top of -y starts the gradient at the parent's top: a panel at y 40 starts it 40 px above
    // itself, matching the light behind it.
    fillWindowLight(p, path, -y, parentHeight, parentWidth * 0.5, parentWidth);

    // The window's border colour on the sides that meet the window's frame,
    // the panel edge along the top (and along a right side that stands free).
    QPainterPath edge;
    // The half-pixel offsets put the 1 px pen on pixel centres inside the widget; this path never
    // runs along the top.
    edge.moveTo(0.5, 0);
    edge.lineTo(0.5, h - 16);
    edge.quadTo(0.5, h - 0.5, 16, h - 0.5);
    if (roundBottomRight) {
        edge.lineTo(w - 16, h - 0.5);
        edge.quadTo(w - 0.5, h - 0.5, w - 0.5, h - 16);
        edge.lineTo(w - 0.5, 0);
    } else {
        edge.lineTo(w, h - 0.5);
    }
    p.strokePath(edge, edgePen(ThemeColors::border));
    // The top edge is drawn after the border stroke, in the panel edge colour.
    p.setPen(edgePen(ThemeColors::panelEdge));
    p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
    if (!roundBottomRight) p.drawLine(QPointF(w - 0.5, 0), QPointF(w - 0.5, h));
    p.restore();
}

// ---- PageTabs ----

PageTabs::PageTabs(const QStringList& tabLabels, QWidget* parent) : QWidget(parent), labels(tabLabels) {
    // Of the 30 px, tabRects gives the text 24 (height - 6); the underline sits at 24 and the base
    // line at 25.5.
    setFixedHeight(30);
    setCursor(Qt::PointingHandCursor);
    // Tracking delivers mouseMoveEvent with no button held, which drives the hover colour.
    setAttribute(Qt::WA_MouseTracking);
    setStyleSheet(QStringLiteral("background:transparent;"));
}

// Example: advances 40 and 55 at height 30 give (0,0,40,24) and (62,0,55,24).
QList<QRectF> PageTabs::tabRects() const {
    const QFontMetricsF fm(tabFont(font()));
    QList<QRectF> rects;
    rects.reserve(labels.size());
    double x = 0;
    for (const QString& label : labels) {
        const double advance = fm.horizontalAdvance(label);
        rects.append(QRectF(x, 0, advance, height() - 6));
        x += advance + 22;
    }
    return rects;
}

QSize PageTabs::sizeHint() const {
    const QList<QRectF> rects = tabRects();
    // With the example above the last right edge is 117, so the hinted width is 119; no labels
    // give width 0.
    const int width = rects.isEmpty() ? 0 : int(std::ceil(rects.last().right())) + 2;
    return QSize(width, height());
}

QSize PageTabs::minimumSizeHint() const { return sizeHint(); }

int PageTabs::tabAt(const QPointF& pos) const {
    const QList<QRectF> rects = tabRects();
    for (int i = 0; i < rects.size(); ++i)
        if (rects[i].adjusted(-8, 0, 8, 6).contains(pos)) return i;
    return -1;
}

void PageTabs::mousePressEvent(QMouseEvent* event) {
    const int index = tabAt(event->position());
    // A click on the current tab or on no tab changes nothing and calls nothing.
    if (index < 0 || index == current) return;
    current = labels.isEmpty() ? 0 : std::clamp(index, 0, int(labels.size()) - 1);
    update();
    // The callback runs after current has changed and a repaint is queued.
    if (onChanged) onChanged(index);
}

void PageTabs::mouseMoveEvent(QMouseEvent* event) {
    const int index = tabAt(event->position());
    if (index == hovered) return;
    hovered = index;
    update();
}

void PageTabs::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered = -1;
    update();
}

void PageTabs::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.setPen(edgePen(QColor(255, 255, 255, 16)));
    p.drawLine(QPointF(0, height() - 4.5), QPointF(width(), height() - 4.5));

    p.setFont(tabFont(font()));
    const QList<QRectF> rects = tabRects();
    for (int i = 0; i < rects.size(); ++i) {
        // The current tab's colour wins over hover, and hover over the rest.
        p.setPen(i == current ? ThemeColors::text : i == hovered ? QColor(0xb1bac4) : ThemeColors::muted);
        p.drawText(rects[i], Qt::AlignLeft | Qt::AlignVCenter, labels[i]);
    }
    // current can be written directly with any value, so it is range-checked before the underline
    // is drawn.
    if (current >= 0 && current < rects.size()) {
        const QRectF& tab = rects[current];
        p.fillRect(QRectF(tab.left(), height() - 6, tab.width(), 2), ThemeColors::accentHover);
    }
}

PageTabs* makePageTabs(QWidget* parent, const QString& first, const QString& second, const QString& third,
                       const QString& objectName, std::function<void(int)> onChanged) {
    auto* tabs = new PageTabs({first, second, third}, parent);
    tabs->setObjectName(objectName);
    tabs->onChanged = std::move(onChanged);
    return tabs;
}

// ---- PageCheck ----

PageCheck::PageCheck(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setText(text);
    setAttribute(Qt::WA_Hover);
    QFont f = font();
    f.setPixelSize(12);
    setFont(f);
    setFixedHeight(22);
}

// The 32 px cover the 15 px box, the 9 px gap before the text and a small margin after it.
QSize PageCheck::sizeHint() const { return QSize(fontMetrics().horizontalAdvance(text()) + 32, 22); }

void PageCheck::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    update();
}

void PageCheck::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

void PageCheck::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0.5, (height() - 15) / 2.0, 15, 15);
    const bool checked = isChecked();
    p.setBrush(ThemeColors::surface);
    // Checked wins over hover for the box border.
    p.setPen(edgePen(checked ? ThemeColors::accent : underMouse() ? QColor(0x484f58) : ThemeColors::border));
    p.drawRoundedRect(box, 2, 2);
    if (checked) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ThemeColors::accentHover, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath mark;
        // With height 22 the box is (0.5,3.5,15,15) and the mark runs (4,11), (6.7,14.9),
        // (12.5,7.5).
        mark.moveTo(box.left() + 3.5, box.center().y());
        mark.lineTo(box.left() + 6.2, box.bottom() - 3.6);
        mark.lineTo(box.right() - 3, box.top() + 4);
        p.drawPath(mark);
    }
    p.setPen(checked ? ThemeColors::text : ThemeColors::muted);
    p.drawText(QRectF(box.right() + 9, 0, width() - box.right() - 9, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

// ---- PageSurface and PageBackButton ----

PageSurface::PageSurface(QWidget* parent) : QWidget(parent) {}

void PageSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintPageSurface(p, *this);
}

PageBackButton::PageBackButton(QWidget* parent) : IconButton(parent) { setFixedSize(26, 26); }

void PageBackButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hovered = underMouse();
    // The disc behind the arrow is painted only while the mouse is over the button.
    if (hovered) paintDisc(p, QRectF(0.5, 0.5, 25, 25), QColor(0x21262d));
    p.setPen(QPen(hovered ? ThemeColors::text : ThemeColors::muted, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A left-pointing chevron centred on y 13 of the 26 px button.
    const QPointF chevron[] = {{15, 8}, {10.5, 13}, {15, 18}};
    p.drawPolyline(chevron, 3);
}
