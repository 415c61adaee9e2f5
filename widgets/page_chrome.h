#pragma once
// The chrome shared by the slide-in menu pages and the window itself: the
// window background, the page panel with its back button, a row of text tabs
// and a check box row. Page widgets reach the window through callables set by
// the page builders, not through signals.
#include <QAbstractButton>
#include <QList>
#include <QPushButton>
#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "widgets/icon_buttons.h"

class QPainter;

// The frameless main window's background: a rounded (16 px) frame with a
// vertical gradient and a faint blue light from the top centre. It is drawn
// once per size and screen scale and then copied; with `dirty`, only that
// part of it is copied (what a paint event asks for).
void paintWindowFrame(QPainter& painter, const QRect& rect, const QRect& dirty = QRect());

// The page panel's background for a widget laid over the window (also the
// capture hint sheet): continues the window's gradient, square top corners,
// rounded bottom corners.
void paintPageSurface(QPainter& painter, const QWidget& widget);
// The same with a square bottom right corner and the panel edge along the
// right side when `roundBottomRight` is false (the side drawer).
void paintOverlayPanel(QPainter& painter, const QWidget& widget, bool roundBottomRight);

class PageTabs : public QWidget {
    Q_OBJECT
public:
    PageTabs(const QStringList& labels, QWidget* parent = nullptr);

    // One rectangle per label: tab font 12 px, weight 600; tab i is
    // (x_i, 0, advance_i, height - 6), x_(i+1) = x_i + advance_i + 22.
    QList<QRectF> tabRects() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    std::function<void(int)> onChanged;  // the user picked another tab
    QStringList labels;
    int current = 0;   // may be written directly (then repaint; no callback)
    int hovered = -1;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int tabAt(const QPointF& pos) const;
};

PageTabs* makePageTabs(QWidget* parent, const QString& first, const QString& second, const QString& third,
                       const QString& objectName, std::function<void(int)> onChanged);

class PageCheck : public QAbstractButton {
    Q_OBJECT
public:
    explicit PageCheck(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class PageSurface : public QWidget {
    Q_OBJECT
public:
    explicit PageSurface(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The page panel's round back arrow (26 x 26).
class PageBackButton : public IconButton {
    Q_OBJECT
public:
    explicit PageBackButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
