#pragma once
// What a window really shows, for tests of partial repaints: the pixels its
// backing store holds (everything earlier paints left there, not a fresh
// render), its pending paints run at once, and Qt's animations on a clock
// the test moves.
#include <QAnimationDriver>
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QWidget>

namespace svtest {

// Qt's animations (QPropertyAnimation and the like) advance only when the
// test moves this clock. Installed for its lifetime.
class AnimationClock : public QAnimationDriver {
public:
    AnimationClock() { install(); }
    ~AnimationClock() override { uninstall(); }
    AnimationClock(const AnimationClock&) = delete;
    AnimationClock& operator=(const AnimationClock&) = delete;

    qint64 elapsed() const override { return ms_; }
    // Moves the clock in frames of at most `frameMs`, as a display would.
    void advanceMs(qint64 ms, qint64 frameMs = 16) {
        while (ms > 0) {
            const qint64 step = ms < frameMs ? ms : frameMs;
            ms_ += step;
            ms -= step;
            advance();
        }
    }

private:
    qint64 ms_ = 0;
};

// Runs the paints the window has pending, now, into its backing store.
inline void flushPaints(QWidget* widget) {
    QWidget* top = widget->window();
    QCoreApplication::sendPostedEvents();
    QEvent request(QEvent::UpdateRequest);
    QApplication::sendEvent(top, &request);
}

// The window's pixels as its backing store holds them after its pending
// paints (the offscreen platform's screen grab reads the backing store).
// That store has no alpha channel: where a translucent window paints nothing
// (a rounded frame's corners) it keeps what was painted there before, which a
// desktop clears to transparent before each paint.
inline QImage screenPixels(QWidget* widget) {
    QWidget* top = widget->window();
    flushPaints(top);
    QScreen* screen = top->screen();
    if (!screen) return {};
    return screen->grabWindow(top->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The number of pixels in which two pictures differ (every pixel when the
// sizes differ), leaving out those in `ignore`; `where` gets their bounds.
inline int differingPixels(const QImage& a, const QImage& b, QRect* where = nullptr, const QRegion& ignore = {}) {
    if (a.size() != b.size()) return a.width() * a.height() + 1;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int n = 0;
    QRect box;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if (p[col] == q[col] || ignore.contains(QPoint(col, row))) continue;
            ++n;
            box |= QRect(col, row, 1, 1);
        }
    }
    if (where) *where = box;
    return n;
}

}  // namespace svtest
