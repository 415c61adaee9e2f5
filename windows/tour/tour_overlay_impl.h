#pragma once
// The tour overlay's state and geometry, shared by the overlay, the tour demo
// (which keeps its readouts out of the bubbles) and the tests.
#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>

#include "windows/tour/tour_layout.h"
#include "windows/tour/tour_overlay.h"

class QTimer;

// One placed bubble.
struct TovBubble {
    QString text;
    int index = 0;
    int count = 0;
    bool withNext = false;
    bool last = false;
    QRectF rect;  // the body, without its arrow
    int side = Sonvari::TourLayout::kCentred;
    double arrowOffset = 0.0;
    double textWidth = 0.0;  // 0: the bubble width minus 32
    bool valid = false;
};

struct TourOverlay::Impl {
    using Hole = Sonvari::TourLayout::Hole;

    TourOverlay* owner = nullptr;
    QPointer<QWidget> window;
    QElapsedTimer clock;
    double virtualTimeMs = -1.0;
    QTimer* timer = nullptr;

    TourStepView step;
    QPointer<QWidget> anchor;
    QPointer<QWidget> focus;
    QList<QPointer<QWidget>> targets;
    bool showing = false;

    Hole fromHole;
    double morphStart = -1e12;
    double fadeInStart = -1e12;
    double bubbleStart = -1e12;
    bool fading = false;
    double fadeOutStart = -1e12;
    double fadeOutLevel = 1.0;
    TovBubble outgoing;
    bool glide = false;
    QRectF glideRect;
    double glideArrowOffset = 0.0;

    // Measurement cache: three candidate widths and their heights.
    QString layoutKey;
    double widths[3] = {0.0, 0.0, 0.0};
    double heights[3] = {0.0, 0.0, 0.0};

    int hovered = 0;  // 1 Next, 2 Skip
    int pressed = 0;
    // A press in the title strip went on to the window: so do the moves and
    // the release that follow, so that the window can be dragged.
    bool passThrough = false;
    QRectF nextRect;
    QRectF skipRect;
    QRectF paintedBubble;
    QPointer<QWidget> previousFocus;
    bool appFilterInstalled = false;
    QString customNext;
    QString customSkip;
    bool customTexts = false;
    Hole lastTargetHole;
    Hole lastShownHole;
    bool reducedMotion = false;
    bool highContrast = false;
    QColor accent{0x58, 0xa6, 0xff};

    // Milliseconds on the overlay clock.
    double now() const;
    double fadeInMs() const { return reducedMotion ? 120.0 : 280.0; }
    double fadeOutDelayMs() const { return reducedMotion ? 60.0 : 120.0; }
    double fadeOutMs() const { return reducedMotion ? 120.0 : 250.0; }
    double opacityAt(double t) const;
    double morphProgress(double t) const;
    Hole shownHole(double t, const Hole& target) const;
    double spotlightStrength(double t, const Hole& target) const;
    void animationTick();
    void ensureTimer();
    void reset();

    Hole holeRect() const;
    TovBubble bubbleFor(const Hole& hole);
    double bubbleHeightFor(double width) const;
    void prepareBubbleLayout();
    QString nextButtonText(bool last) const;
    QString skipButtonText(bool last) const;
    void fitBubbleToFocus(TovBubble& bubble, const Hole& hole, const QRectF& bounds);

private:
    double measureHeight(double width) const;
};
