#pragma once
// The guided tour's layer over the main window: it dims the window, leaves a
// rounded spotlight with a pulsing ring around the current step's controls
// and shows a speech bubble with the caption, a step counter and the Next and
// Skip buttons. It animates every change, follows the system's reduced-motion
// and high-contrast settings, takes the keyboard and the mouse while a step
// shows, and can run on a virtual clock for recorded frames.
#include <QRectF>
#include <QWidget>
#include <memory>

#include "windows/tour/tour_steps.h"

class TourOverlay : public QWidget {
    Q_OBJECT
public:
    struct Impl;

    explicit TourOverlay(QWidget* window);
    ~TourOverlay() override;

    // Shows a step, animating from whatever is on screen.
    void showStep(const TourStepView& step);
    // Fades out, then resets and hides itself.
    void fadeOut();
    // Seconds >= 0 pin the overlay clock; a negative value returns to real time.
    void setVirtualTime(double seconds);
    // Puts every running animation at its end.
    void settleAnimations();
    void setButtonTexts(const QString& next, const QString& skip);

    bool showingStep() const;
    bool fadingOut() const;
    // Where the bubbles are or are about to be (the painted one, the outgoing
    // one while it fades, the one placed for the current target); empty
    // without a shown step. The tour demo keeps its readouts out of it.
    QRectF bubbleArea() const;

    Impl& impl() { return *d; }
    const Impl& impl() const { return *d; }

signals:
    void nextRequested();
    void skipRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    std::unique_ptr<Impl> d;
};
