#pragma once
// The intro before the first tour step: the program's mark builds itself on a
// dark, softly coloured backdrop (the disc, then thirteen bars growing from
// their centres in a wave, then the name) while a short start sound plays,
// and everything fades away. It waits up to 6 s for the audio route first.
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "platform/time.h"
#include "windows/tour_audio/intro_sounds.h"

class QSvgRenderer;
class QTimer;

// What one picture shows; all in [0, 1] but the scale.
struct IntroFrame {
    double opacity = 1.0;
    double ground = 1.0;    // the coloured backdrop layer
    double presence = 0.0;  // logo, bars and name
    double scale = 1.0;
    double discReveal = 0.0;
    std::array<double, 13> barGrowth{};
    std::array<double, 13> barAlpha{};
    double nameReveal = 0.0;
};

IntroFrame introFrame(double t, bool calm, double skipTime, int sound);
// The frame with the logo complete, from the settle time on.
IntroFrame introSettledFrame(double t, bool calm, int sound, double settleTime = -1.0);
// The waiting picture: the backdrop alone for a second, then the complete
// logo fading in and breathing.
IntroFrame introWaitingFrame(double waited, bool calm, int sound);
// Artwork units (2048 box centred on 1024) to logo coordinates at scale k.
QRectF logoElementRect(const QRectF& artwork, double k);

class IntroSplash : public QWidget {
public:
    enum Phase { Idle = 0, Waiting = 1, Running = 2, Pinned = 3 };

    // `clock` drives the wait and the animation (the window's monotonic clock).
    explicit IntroSplash(QWidget* window, const sv::Clock* clock = nullptr);
    ~IntroSplash() override;

    void tick();
    // Escape: ends the splash 0.28 s later; before the sound, without it.
    void skip();
    void finish();
    double totalDuration() const;
    IntroFrame frameAt();
    void endWait();
    // The UI preview's waiting picture.
    void showWaitingAt(double waitedSeconds);
    bool rendererValid() const;
    // Restarts the animation clock so that it reads `offsetSeconds` now.
    void restartAnimationClock(double offsetSeconds);
    void resetWaitClock() { waitOriginMs_ = -1; }

    std::function<bool()> ready;
    std::function<int()> startSound;
    std::function<void()> done;

    QSvgRenderer* renderer = nullptr;
    QImage ground;
    QTimer* timer = nullptr;
    int phase = Idle;
    int backdrop = 1;  // A, B, C
    int sound = 3;
    double time = -1.0;
    double clockOffset = 0.0;
    double skipTime = -1.0;
    double waited = 0.0;
    double settleTime = -1.0;
    double waitPresence = 1.0;
    double blendStart = -1.0;
    bool waitingLook = false;
    bool calm = false;
    bool skipped = false;
    bool finished = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void paintBackground(QPainter& painter, const IntroFrame& frame);
    void paintLogo(QPainter& painter, const IntroFrame& frame);
    void paintBars(QPainter& painter, const IntroFrame& frame);
    void paintWordmark(QPainter& painter, const IntroFrame& frame);
    const QImage& groundImage(QPainter& painter);
    QPointF logoCentre() const;
    double animationSeconds() const;

    const sv::Clock* clock_;
    std::int64_t animationOriginMs_ = -1;  // -1: not started
    std::int64_t waitOriginMs_ = -1;
};
