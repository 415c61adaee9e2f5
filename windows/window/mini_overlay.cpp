/*
 * Runs the mini pill as a frameless tool window that never takes focus. setReading and
 * setAdoptMark store the shown state and request a repaint only when it changes, and paintEvent
 * hands that state to paintMiniPill. A left press starts a drag, moves follow the cursor, and the
 * release snaps the pill into a corner through snapPosition, using the work area of the screen
 * under it. Hovering raises the opacity, and a double click emits restoreRequested.
 */
#include "windows/window/mini_overlay.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cmath>

#include "widgets/mini_pill_painter.h"
#include "platform/qt/screens.h"

MiniOverlay::MiniOverlay() : QWidget(nullptr) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kWidth, kHeight);
    setCursor(Qt::SizeAllCursor);
    // The same German text in both languages, as the pill always had.
    setToolTip(QStringLiteral("Sonvari \u2014 Doppelklick \u00f6ffnet das Fenster"));
    setWindowOpacity(kRestingOpacity);
}

void MiniOverlay::setReading(float gainDb, bool active) {
    // Example: with -3.00 dB stored, -3.04 is dropped but -3.06 is stored and repainted. Dropped
    // values are not kept, so the threshold is measured from the last stored reading.
    if (std::fabs(gainDb - gainDb_) < 0.05f && active == active_) return;
    gainDb_ = gainDb;
    active_ = active;
    update();
}

void MiniOverlay::setAdoptMark(int mark) {
    if (mark == adoptMark_) return;
    adoptMark_ = mark;
    update();
}

// The pill snaps only when it is near both a horizontal and a vertical edge. Example: in an area
// of (0,0) to (1919,1039), a frame at left 1800, top 20, width 92 has dr 28 and dt 20, so it goes
// to (1815, 12). When both side edges are near, the right-edge checks run last and win.
std::optional<QPoint> MiniOverlay::snapPosition(const QRect& frame, const QRect& available) {
    // QRect's right() and bottom() are the last pixel inside, as the edge
    // distances here count them.
    const int dl = frame.left() - available.left();
    const int dr = available.right() - frame.right();
    const int dt = frame.top() - available.top();
    const int db = available.bottom() - frame.bottom();
    const bool nearX = dl < kSnapDistance || dr < kSnapDistance;
    const bool nearY = dt < kSnapDistance || db < kSnapDistance;
    if (!nearX || !nearY) return std::nullopt;
    QPoint to = frame.topLeft();
    if (dl < kSnapDistance) to.setX(available.left() + kCornerMargin);
    if (dr < kSnapDistance) to.setX(available.right() - frame.width() - kCornerMargin);
    if (dt < kSnapDistance) to.setY(available.top() + kCornerMargin);
    if (db < kSnapDistance) to.setY(available.bottom() - frame.height() - kCornerMargin);
    return to;
}

QPoint MiniOverlay::startPosition(const QRect& available) {
    // right() is the last pixel inside, so the pill's right edge lies kCornerMargin+1 pixels
    // inside the area.
    return {available.right() - kWidth - kCornerMargin, available.top() + kCornerMargin};
}

void MiniOverlay::snapToCorner() {
    const QRect frame = frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    if (const auto to = snapPosition(frame, sv::qt::availableGeometry(screen))) move(*to);
}

void MiniOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    // The grab point is kept relative to the frame, so the pill does not jump to the cursor while
    // it is dragged.
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void MiniOverlay::mouseReleaseEvent(QMouseEvent* /*event*/) {
    // Only a release that ends a left-button drag snaps, so releasing any other button leaves the
    // pill where it is.
    if (!dragging_) return;
    dragging_ = false;
    snapToCorner();
}

void MiniOverlay::mouseDoubleClickEvent(QMouseEvent* /*event*/) { emit restoreRequested(); }

void MiniOverlay::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) move(event->globalPosition().toPoint() - dragOffset_);
}

void MiniOverlay::enterEvent(QEnterEvent* /*event*/) { setWindowOpacity(1.0); }

void MiniOverlay::leaveEvent(QEvent* /*event*/) { setWindowOpacity(kRestingOpacity); }

void MiniOverlay::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    paintMiniPill(painter, rect(), gainDb_, active_, adoptMark_);
}
