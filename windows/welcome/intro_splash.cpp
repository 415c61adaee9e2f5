/*
 * Plays the animated logo intro over the main window. The free functions are a pure timeline:
 * given the seconds elapsed (or waited), they return an IntroFrame of reveal, growth, scale,
 * presence and opacity values, and the paint methods only read that frame. The widget moves
 * through phases. Waiting shows a breathing logo after 1 s while ready() returns false, for at
 * most 6 s. Running takes its time from the clock plus an offset set by the sound's lead. Pinned
 * has its time set from outside through setIntroClock. UserWindow creates the splash, wires its
 * ready, startSound and done callbacks, and on done deletes it and runs the stored continuation.
 */
#include "windows/welcome/intro_splash.h"

#include <QDateTime>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "platform/sysparams.h"
#include "windows/tour/tour_layout.h"
#include "windows/tour/tour_run.h"
#include "windows/tour/tour_voices.h"
#include "windows/window/user_window.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The disc is 132 px across for its 1808 artwork units.
constexpr double kArtworkScale = 132.0 / 1808.0;
// Qt resource path of the logo artwork; the painting code looks up its elements "disc", "bars" and
// "bar0" to "bar12" by id.
const char* const kLogoResource = ":/intro/sonvari_logo.svg";

// Easing curves over a clamped 0..1 input, so any time before a step starts gives 0 and any time
// after it ends gives 1. For example, sm(0.5) = 0.5, outCubic(0.5) = 0.875 and outQuart(0.5) =
// 0.9375.
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double sm(double x) { return 0.5 - 0.5 * std::cos(kPi * clamp01(x)); }
double outCubic(double x) { return 1.0 - std::pow(1.0 - clamp01(x), 3.0); }
double outQuart(double x) { return 1.0 - std::pow(1.0 - clamp01(x), 4.0); }

// An out-of-range sound index falls back to the nearest of rows 0..3: -1 gives row 0 and 7 gives
// row 3.
const IntroSoundRow& soundRow(int sound) { return kIntroSounds[static_cast<std::size_t>(std::clamp(sound, 0, 3))]; }

// When the logo counts as complete: the last bar has fully risen.
double settleTimeFor(bool calm, int sound) { return calm ? 0.35 : soundRow(sound).barsStart + 0.545; }

QLinearGradient introLogoGradient(double width, double height) {
    const double angle = 0.8813912722571354;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // The gradient axis passes through the centre at the fixed angle. half is the projection of
    // the half-size onto that axis, so when c and s are positive, stops 0 and 1 land on two
    // opposite corners.
    const double half = width / 2.0 * c + height / 2.0 * s;
    const QPointF centre(width / 2.0, height / 2.0);
    QLinearGradient g(centre - half * QPointF(c, s), centre + half * QPointF(c, s));
    g.setColorAt(0.0, QColor::fromRgbF(0.1961f, 0.0941f, 0.6776f));
    g.setColorAt(0.354, QColor::fromRgbF(0.2275f, 0.1286f, 0.7718f));
    g.setColorAt(0.7389, QColor::fromRgbF(0.1961f, 0.3420f, 0.8125f));
    g.setColorAt(1.0, QColor::fromRgbF(0.2400f, 0.4925f, 0.8376f));
    return g;
}

// Length of the transform's first column, i.e. the horizontal device scale (2.0 on a 200%
// display). The 0.01 floor keeps paintBars' px = 1 / k finite.
double deviceScale(const QPainter& painter) {
    const QTransform& m = painter.deviceTransform();
    return std::max(std::hypot(m.m11(), m.m12()), 0.01);
}

// Element bounds in document coordinates, with the element's own transform applied.
QRectF elementBounds(QSvgRenderer* renderer, const QString& id) {
    return renderer->transformForElement(id).mapRect(renderer->boundsOnElement(id));
}

}  // namespace

// ---- the timeline ----

IntroFrame introFrame(double t, bool calm, double skipTime, int sound) {
    IntroFrame f;
    if (calm) {
        // In calm mode everything fades in together over 0.25 s from t = 0.1, with the bars
        // already at full length. At t = 0.225, r = sm(0.5) = 0.5.
        const double r = sm((t - 0.1) * 4.0);
        f.discReveal = r;
        f.barAlpha.fill(r);
        f.barGrowth.fill(1.0);
        f.nameReveal = r;
        // Ground and logo fade over 1.35 to 1.55 s, then the whole splash over 1.55 to 1.85 s,
        // which is the calm totalDuration.
        f.ground = f.presence = 1.0 - sm((t - 1.35) / 0.2);
        f.opacity = 1.0 - sm((t - 1.55) / 0.3);
    } else {
        const IntroSoundRow& row = soundRow(sound);
        f.discReveal = outCubic((t - row.logoStart) / 0.45);
        for (int i = 0; i < 13; ++i) {
            // The middle bar first, the outer ones 0.27 s later.
            const double d = introBarDelay(i) + row.barsStart;
            // Each bar grows over 0.55 s, but its alpha is full after half that time. At t - d =
            // 0.275, alpha = outCubic(1) = 1 while growth is outQuart(0.5) = 0.9375.
            f.barGrowth[static_cast<std::size_t>(i)] = outQuart((t - d) / 0.55);
            f.barAlpha[static_cast<std::size_t>(i)] = outCubic(2.0 * (t - d) / 0.55);
        }
        // The logo scales from 0.9 to 1.0 over 1.1 s, then shrinks by 4% during the 0.45 s exit.
        f.scale = (0.9 + 0.1 * outCubic((t - row.logoStart) / 1.1)) * (1.0 - 0.04 * sm((t - row.exitStart) / 0.45));
        f.presence = 1.0 - sm((t - row.exitStart) / 0.45);
        // The name starts when the last bar is fully grown (the settle time) and takes 0.5 s.
        f.nameReveal = outCubic(2.0 * (t - (row.barsStart + 0.545)));
        f.ground = 1.0 - sm(2.0 * (t - (row.exitStart + 0.05)));
        // The final fade runs from exitStart + 0.45 to exitStart + 1.0, which is where
        // totalDuration ends in full mode.
        f.opacity = 1.0 - Sonvari::TourLayout::easeInOutCubic((t - (row.exitStart + 0.45)) / 0.55);
    }
    // A negative skipTime means no skip. A skip fades presence and opacity over 0.28 s, matching
    // totalDuration's skipTime + 0.28.
    if (skipTime >= 0.0) {
        const double k = 1.0 - sm((t - skipTime) / 0.28);
        f.presence *= k;
        f.opacity *= k;
    }
    return f;
}

IntroFrame introSettledFrame(double t, bool calm, int sound, double settleTime) {
    // Clamping t to settleTime keeps every time-driven value at or past the complete logo; the
    // reveal and bar values are then forced to full in any case.
    IntroFrame f = introFrame(std::max(t, settleTime), calm, -1.0, sound);
    f.discReveal = 1.0;
    f.barGrowth.fill(1.0);
    f.barAlpha.fill(1.0);
    return f;
}

IntroFrame introWaitingFrame(double w, bool calm, int sound) {
    IntroFrame f = introSettledFrame(settleTimeFor(calm, sound), calm, sound);
    // For the first second of waiting nothing of the logo shows.
    if (w <= 1.0) {
        f.presence = 0.0;
        return f;
    }
    // In full mode presence dips by up to 14% on a 2.8 s cycle starting at w = 1.4. At w = 2.8 the
    // cosine term is 1, so breath = 0.86.
    const double breath = calm ? 1.0 : 1.0 - 0.14 * (0.5 - 0.5 * std::cos(2.0 * kPi * std::max(w - 1.4, 0.0) / 2.8));
    f.presence = sm((w - 1.0) / 0.4) * breath;
    return f;
}

QRectF logoElementRect(const QRectF& a, double k) {
    // Shifts by 1024 artwork units on each axis, then scales by k, so an artwork x of 1024 maps to
    // 0 and the disc is centred on the logo origin.
    return QRectF((a.x() - 1024.0) * k, (a.y() - 1024.0) * k, a.width() * k, a.height() * k);
}

// ---- the widget ----

IntroSplash::IntroSplash(QWidget* window, const sv::Clock* clock)
    : QWidget(window), clock_(clock ? clock : &sv::platformClock()) {
    setAttribute(Qt::WA_NoSystemBackground);
    // Strong focus lets keyPressEvent receive Escape.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Sonvari"));
    renderer = new QSvgRenderer(QString::fromLatin1(kLogoResource), this);
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(16);
    connect(timer, &QTimer::timeout, this, [this] { tick(); });
    if (window) {
        setGeometry(window->rect());
        window->installEventFilter(this);
    }
}

IntroSplash::~IntroSplash() = default;

bool IntroSplash::rendererValid() const { return renderer && renderer->isValid(); }

// Returns 0 until restartAnimationClock has set an origin.
double IntroSplash::animationSeconds() const {
    if (animationOriginMs_ < 0) return 0.0;
    return static_cast<double>(clock_->nowMs() - animationOriginMs_) / 1000.0;
}

void IntroSplash::restartAnimationClock(double offsetSeconds) {
    clockOffset = offsetSeconds;
    animationOriginMs_ = clock_->nowMs();
}

void IntroSplash::tick() {
    if (phase == Waiting) {
        QWidget* window = parentWidget();
        // Waiting does not advance while the window is hidden. A negative waitOriginMs_ starts the
        // wait clock at the first visible tick.
        if (!window || !window->isVisible()) return;
        if (waitOriginMs_ < 0) waitOriginMs_ = clock_->nowMs();
        const double elapsed = static_cast<double>(clock_->nowMs() - waitOriginMs_) / 1000.0;
        // Keeps waiting while ready() returns false, for at most 6 s. Repaints happen only around
        // or past 1 s, because before then the waiting frame has no presence.
        if (ready && !ready() && elapsed < 6.0) {
            const double before = waited;
            waited = elapsed;
            if (before > 1.0 || waited > 1.0) update();
            return;
        }
        waited = elapsed;
        // Only a visible breathing logo (more than 1 s waited) needs endWait, so that frameAt
        // blends from it instead of replaying the reveal.
        if (waited > 1.0) endWait();
        const int lead = startSound ? std::max(startSound(), 0) : 0;
        phase = Running;
        // The picture waits for the sound to be heard.
        restartAnimationClock(-lead / 1000.0);
    }
    if (phase == Running) {
        time = animationSeconds() + clockOffset;
        update();
        // finish runs once the timeline reaches its end, whether normally or 0.28 s after a skip.
        if (totalDuration() <= time) finish();
    }
}

double IntroSplash::totalDuration() const {
    // Each branch ends where the matching fade in introFrame reaches zero.
    if (skipTime >= 0.0) return skipTime + 0.28;
    if (calm) return 1.85;
    return soundRow(sound).exitStart + 1.0;
}

void IntroSplash::endWait() {
    settleTime = settleTimeFor(calm, sound);
    // A non-negative settleTime switches frameAt to the settled branch. waitPresence is the
    // breathing level from which the blend begins.
    waitPresence = introWaitingFrame(waited, calm, sound).presence;
    blendStart = -1.0;
}

void IntroSplash::skip() {
    // Repeated skips and skips after finishing are ignored.
    if (finished || skipTime >= 0.0) return;
    skipped = true;
    // A splash that is not yet running starts its timeline at 0, so the 0.28 s fade has a clock.
    // Any sound lead is dropped.
    if (phase == Waiting || phase == Idle) {
        if (phase == Waiting && waited > 1.0) endWait();
        phase = Running;
        restartAnimationClock(0.0);
        time = 0.0;
        timer->start();
    }
    // time may be negative during the lead, or -1 as set by runIntroSplash, hence the floor at 0.
    // A skip at time 1.2 finishes at 1.48.
    skipTime = std::max(time, 0.0);
    update();
}

void IntroSplash::finish() {
    // Idempotent. done is called last because it can schedule deletion and run the continuation.
    if (finished) return;
    finished = true;
    timer->stop();
    hide();
    if (done) done();
}

void IntroSplash::showWaitingAt(double waitedSeconds) {
    // Pinned stops tick from changing anything, so the waiting look holds at the given wait time.
    phase = Pinned;
    waitingLook = true;
    waited = waitedSeconds;
    update();
}

// Not const, because it latches blendStart on the first settled frame.
IntroFrame IntroSplash::frameAt() {
    if (waitingLook || phase == Waiting) return introWaitingFrame(waited, calm, sound);
    if (settleTime < 0.0) return introFrame(time, calm, skipTime, sound);
    // After a long wait the logo stays complete; the breathing one joins it.
    IntroFrame f = introSettledFrame(time, calm, sound, settleTime);
    if (blendStart < 0.0) blendStart = time;
    // Presence blends from waitPresence to full over 0.3 s. With waitPresence 0.86, after 0.15 s
    // it is 0.5 × 0.14 + 0.86 = 0.93.
    f.presence *= sm((time - blendStart) / 0.3) * (1.0 - waitPresence) + waitPresence;
    // The skip fade is applied here again, because the settled frame was built with no skip time.
    if (skipTime >= 0.0) {
        const double k = 1.0 - sm((time - skipTime) / 0.28);
        f.opacity *= k;
        f.presence *= k;
    }
    return f;
}

// Rounded to whole pixels; the wordmark's baseline uses the same y.
QPointF IntroSplash::logoCentre() const { return QPointF(width() / 2.0, std::round(height() * 0.425)); }

bool IntroSplash::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the parent handle its own resize as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

void IntroSplash::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        skip();
        event->accept();
        return;
    // While the intro plays, activation keys are swallowed so they do not reach widgets
    // underneath. Once it has finished, they propagate.
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!finished) {
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    event->ignore();
}

// Ignored mouse events propagate to the parent widget.
void IntroSplash::mousePressEvent(QMouseEvent* event) { event->ignore(); }
void IntroSplash::mouseReleaseEvent(QMouseEvent* event) { event->ignore(); }
void IntroSplash::mouseMoveEvent(QMouseEvent* event) { event->ignore(); }

bool IntroSplash::focusNextPrevChild(bool next) {
    // Keeps Tab from moving focus away while the intro plays.
    if (!finished) return true;
    return QWidget::focusNextPrevChild(next);
}

// ---- drawing ----

void IntroSplash::paintEvent(QPaintEvent*) {
    const IntroFrame f = frameAt();
    // At zero opacity nothing is drawn at all.
    if (f.opacity <= 0.0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    paintBackground(p, f);
    if (f.presence > 0.0) {
        paintLogo(p, f);
        if (f.nameReveal > 0.0) paintWordmark(p, f);
    }
}

void IntroSplash::paintBackground(QPainter& p, const IntroFrame& f) {
    const double w = width();
    const double h = height();
    p.setOpacity(f.opacity);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16.0, 16.0);
    QLinearGradient base(0.0, 0.0, 0.0, h);
    base.setColorAt(0.0, QColor(0x10, 0x15, 0x1c));
    base.setColorAt(1.0, QColor(0x0d, 0x11, 0x17));
    p.fillPath(path, base);
    QRadialGradient glow(QPointF(w / 2.0, 0.0), 0.6 * w);
    glow.setColorAt(0.0, QColor(88, 166, 255, 15));
    glow.setColorAt(1.0, QColor(88, 166, 255, 0));
    p.fillPath(path, glow);

    // Backdrop 0 is the full gradient, 1 a radial glow around the logo, and any other value the
    // cached gradient image that fades downwards.
    if (f.ground > 0.0) {
        p.setOpacity(f.ground * f.opacity);
        if (backdrop == 0) {
            p.fillPath(path, introLogoGradient(w, h));
        } else if (backdrop == 1) {
            QRadialGradient g(logoCentre(), 0.95 * w);
            g.setColorAt(0.0, QColor(69, 39, 232, 92));
            g.setColorAt(0.22, QColor(66, 58, 230, 62));
            g.setColorAt(0.48, QColor(59, 79, 224, 26));
            g.setColorAt(0.75, QColor(59, 91, 224, 7));
            g.setColorAt(1.0, QColor(59, 91, 224, 0));
            p.fillPath(path, g);
        } else {
            p.drawImage(QPointF(0.0, 0.0), groundImage(p));
        }
    }
    // Backdrop 1 keeps the grey edge. The others cross-fade the edge to dark violet as the ground
    // rises: at ground 0.25, grey is drawn at 0.75 and violet at 0.25.
    const double g = backdrop == 1 ? 0.0 : f.ground;
    QPainterPath edge;
    // The half-pixel inset puts the 1 px stroke on pixel centres.
    edge.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16.0, 16.0);
    p.setBrush(Qt::NoBrush);
    p.setOpacity((1.0 - g) * f.opacity);
    p.setPen(QPen(QColor(0x30, 0x36, 0x3d), 1.0));
    p.drawPath(edge);
    if (g > 0.0) {
        p.setOpacity(g * f.opacity);
        p.setPen(QPen(QColor(28, 16, 96), 1.0));
        p.drawPath(edge);
    }
    p.setOpacity(f.opacity);
}

const QImage& IntroSplash::groundImage(QPainter& painter) {
    const double k = deviceScale(painter);
    const QSize size(static_cast<int>(std::ceil(width() * k)), static_cast<int>(std::ceil(height() * k)));
    // The cache is rebuilt only when the size or the device scale changes. A 400×600 widget at k =
    // 1.5 gives a 600×900 image.
    if (ground.size() == size && std::abs(ground.devicePixelRatio() - k) < 1e-6) return ground;
    ground = QImage(size, QImage::Format_ARGB32_Premultiplied);
    ground.setDevicePixelRatio(k);
    ground.fill(Qt::transparent);
    QPainter g(&ground);
    g.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0.0, 0.0, width(), height()), 16.0, 16.0);
    g.fillPath(path, introLogoGradient(width(), height()));
    // The logo's colours fade out downwards.
    QLinearGradient fade(0.0, 0.0, 0.0, height());
    fade.setColorAt(0.0, QColor(0, 0, 0, 255));
    fade.setColorAt(0.3, QColor(0, 0, 0, 215));
    fade.setColorAt(0.62, QColor(0, 0, 0, 85));
    fade.setColorAt(0.9, QColor(0, 0, 0, 10));
    fade.setColorAt(1.0, QColor(0, 0, 0, 0));
    // DestinationIn keeps the gradient only as far as the fade's alpha: fully at the top, nothing
    // at the bottom.
    g.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    g.fillRect(QRectF(0.0, 0.0, width(), height()), fade);
    return ground;
}

void IntroSplash::paintLogo(QPainter& p, const IntroFrame& f) {
    p.save();
    p.translate(logoCentre());
    p.scale(f.scale, f.scale);
    const double reveal = f.discReveal;
    if (reveal > 0.0 && rendererValid()) {
        if (backdrop == 0) {
            // Cubing the reveal makes the shadow arrive after the disc. It is a ring, transparent
            // within 0.7 of its 79.2 px radius, drawn 4.62 px below the centre.
            p.setOpacity(reveal * reveal * reveal * f.presence);
            p.setPen(Qt::NoPen);
            const QPointF c(0.0, 4.62);
            QRadialGradient shadow(c, 79.2);
            shadow.setColorAt(0.0, QColor(16, 8, 58, 0));
            shadow.setColorAt(0.7, QColor(16, 8, 58, 0));
            shadow.setColorAt(0.74, QColor(16, 8, 58, 88));
            shadow.setColorAt(0.8, QColor(16, 8, 58, 80));
            shadow.setColorAt(0.88, QColor(16, 8, 58, 30));
            shadow.setColorAt(1.0, QColor(16, 8, 58, 0));
            p.setBrush(shadow);
            p.drawEllipse(c, 79.2, 79.2);
        }
        p.setOpacity(reveal * f.presence);
        // 132 px square centred on the origin, matching kArtworkScale.
        renderer->render(&p, QStringLiteral("disc"), QRectF(-66.0, -66.0, 132.0, 132.0));
    }
    paintBars(p, f);
    p.restore();
}

void IntroSplash::paintBars(QPainter& p, const IntroFrame& f) {
    if (!rendererValid()) return;
    // Nothing is drawn while every bar is transparent.
    if (std::none_of(f.barAlpha.begin(), f.barAlpha.end(), [](double a) { return a > 0.0; })) return;
    const QRectF bars = logoElementRect(elementBounds(renderer, QStringLiteral("bars")), kArtworkScale);
    const double k = deviceScale(p);
    const double px = 1.0 / k;
    // Three device pixels of margin on each side leave room for antialiasing and for the pills,
    // which are 1 px wider on each side than the bars.
    const QRectF grown = bars.adjusted(-3.0 * px, -3.0 * px, 3.0 * px, 3.0 * px);
    const QTransform device = p.deviceTransform();
    const QRectF onDevice = device.mapRect(grown);
    // The layer origin is snapped to a whole device pixel, so drawing the layers back needs no
    // resampling.
    const QPointF origin =
        device.inverted().map(QPointF(std::floor(onDevice.left()), std::floor(onDevice.top())));
    // The extra 2 px cover the shift from flooring the origin. Empty or oversized layers skip the
    // bars entirely.
    const int w = static_cast<int>(std::ceil(grown.width() * k)) + 2;
    const int h = static_cast<int>(std::ceil(grown.height() * k)) + 2;
    if (w < 1 || h < 1 || w > 8192 || h > 8192) return;

    // Two layers in device pixels over the bars' area, drawn in logo coordinates.
    const auto layer = [&] {
        QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(k);
        image.fill(Qt::transparent);
        return image;
    };
    const auto begin = [&](QPainter& painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        // With the image's device pixel ratio k, this translation places logo coordinates into the
        // layer.
        painter.translate(-origin);
    };
    // Each bar grows from a round dot to its full length: a mask of pills
    // over the artwork's bars.
    QImage mask = layer();
    {
        QPainter m(&mask);
        begin(m);
        m.setPen(Qt::NoPen);
        for (int i = 0; i < 13; ++i) {
            const double alpha = f.barAlpha[static_cast<std::size_t>(i)];
            if (alpha <= 0.0) continue;
            const QRectF r = logoElementRect(elementBounds(renderer, QStringLiteral("bar%1").arg(i)), kArtworkScale);
            const double bw = r.width() + 2.0 * px;
            const double full = r.height() + 2.0 * px;
            // Pill height runs from bw (a round dot) to the full height. With bw 6, full 40 and
            // growth 0.5, the height is 34 × 0.5 + 6 = 23.
            const double bh = (full - bw) * f.barGrowth[static_cast<std::size_t>(i)] + bw;
            // The mask's alpha becomes each bar's opacity.
            m.setBrush(QColor(255, 255, 255, static_cast<int>(std::lround(alpha * 255.0))));
            m.drawRoundedRect(QRectF(r.center().x() - bw / 2.0, r.center().y() - bh / 2.0, bw, bh), bw / 2.0, bw / 2.0);
        }
    }
    QImage content = layer();
    {
        QPainter c(&content);
        begin(c);
        renderer->render(&c, QStringLiteral("bars"), bars);
        // The mask is already in the layer's pixel layout, so it is drawn untransformed.
        c.resetTransform();
        // The artwork stays only where the mask's pills cover it.
        c.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        c.drawImage(QPointF(0.0, 0.0), mask);
    }
    p.setOpacity(f.presence);
    p.drawImage(origin, content);
}

void IntroSplash::paintWordmark(QPainter& p, const IntroFrame& f) {
    QFont font = this->font();
    font.setPixelSize(26);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    const QFontMetricsF metrics(font);
    const QString first = QStringLiteral("Son");
    const QString second = QStringLiteral("vari");
    const double a1 = metrics.horizontalAdvance(first);
    const double a2 = metrics.horizontalAdvance(second);
    // Centres both parts together. The 0.6 removes the letter spacing after the last letter.
    const double x = std::round(width() / 2.0 - (a1 + a2 - 0.6) / 2.0);
    const double baseline =
        std::round(height() * 0.425) + metrics.capHeight() + 66.0 + 30.0 + (1.0 - f.nameReveal) * 8.0;
    p.save();
    p.setFont(font);
    p.setOpacity(f.presence * f.nameReveal);
    p.setPen(QColor(244, 246, 251));
    p.drawText(QPointF(x, baseline), first);
    p.setPen(backdrop == 0 ? QColor(212, 181, 255) : QColor(110, 168, 255));
    p.drawText(QPointF(x + a1, baseline), second);
    p.restore();
}

// ---- the window's side ----

void UserWindow::runIntroSplash(std::function<void()> continuation) {
    // A running splash is cancelled first, and its continuation is dropped.
    if (introSplash) cancelIntroSplash();
    introContinuation = std::move(continuation);
    introSkipped = false;
    introSoundPlayed = false;

    auto* splash = new IntroSplash(this, clock);
    introSplash = splash;
    const UiPreviewOptions& preview = uiPreviewOptions();
    BOOL animation = TRUE;
    // Calm only when the system has client-area animation turned off and preview is off. A failed
    // query leaves full motion.
    splash->calm = !preview.enabled && SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animation, 0) && !animation;
    splash->backdrop = 1;
    splash->sound = 3;
    if (preview.enabled) {
        // Preview letters a to c select 0 to 2; otherwise backdrop 1 and sound 3 are used.
        if (preview.introBackground >= 'a' && preview.introBackground <= 'c') splash->backdrop = preview.introBackground - 'a';
        if (preview.introSound >= 'a' && preview.introSound <= 'c') splash->sound = preview.introSound - 'a';
    }
    if (!splash->rendererValid())
        appendLog(QStringLiteral("TOUR_INTRO: logo resource missing (%1)").arg(QLatin1String(kLogoResource)));

    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    splash->ready = [this] { return tourRouteReady(); };
    splash->startSound = [this, t0] { return introStartSound(t0); };
    // Capturing splash lets introFinished tell a stale splash from the current one.
    splash->done = [this, splash] { introFinished(splash); };
    appendLog(QStringLiteral("TOUR_INTRO: start motion=%1 virtual=%2 ground=%3 sound=%4")
                  .arg(splash->calm ? QStringLiteral("calm") : QStringLiteral("full"),
                       introClock >= 0.0 ? QString::number(introClock, 'f', 3) : QStringLiteral("no"),
                       QString(QLatin1Char(static_cast<char>('A' + splash->backdrop))),
                       QLatin1String(kIntroSounds[static_cast<std::size_t>(splash->sound)].file)));

    // With a virtual clock already set, the splash is shown pinned at that time, without a timer
    // or focus.
    if (introClock >= 0.0) {
        splash->show();
        splash->raise();
        setIntroClock(introClock);
        return;
    }
    splash->phase = IntroSplash::Waiting;
    splash->time = -1.0;
    splash->skipTime = -1.0;
    splash->skipped = false;
    splash->settleTime = -1.0;
    splash->waited = 0.0;
    splash->resetWaitClock();
    splash->show();
    splash->raise();
    splash->setFocus(Qt::OtherFocusReason);
    splash->timer->start();
    // The first tick runs at once rather than 16 ms later.
    splash->tick();
}

void UserWindow::cancelIntroSplash() {
    IntroSplash* splash = introSplash;
    if (!splash) return;
    // Clearing the pointer and the continuation first means the continuation never runs. finished
    // = true blocks later finish and skip calls.
    introSplash = nullptr;
    introContinuation = nullptr;
    splash->timer->stop();
    splash->finished = true;
    splash->hide();
    splash->deleteLater();
    appendLog(QStringLiteral("TOUR_INTRO: cancelled"));
}

void UserWindow::setIntroClock(double seconds) {
    introClock = seconds;
    IntroSplash* splash = introSplash;
    if (!splash) return;
    // The sound plays at most once per splash.
    if (seconds >= 0.0 && uiPreviewOptions().enabled && !introSoundPlayed) {
        // The preview's recording hears the sound through the sound hook.
        introSoundPlayed = true;
        playTourSound(introSoundPath());
    }
    if (splash->finished) return;
    splash->waitingLook = false;
    // A negative time releases a pinned splash to run on from its pinned time, since
    // restartAnimationClock takes that time as its offset.
    if (seconds < 0.0) {
        if (splash->phase == IntroSplash::Pinned) {
            splash->phase = IntroSplash::Running;
            splash->restartAnimationClock(std::max(splash->time, 0.0));
            splash->timer->start();
        }
        return;
    }
    splash->phase = IntroSplash::Pinned;
    splash->timer->stop();
    if (splash->isHidden()) {
        splash->show();
        splash->raise();
    }
    splash->time = seconds;
    splash->update();
    // Pinning at or past the end finishes the splash.
    if (splash->totalDuration() <= seconds) splash->finish();
}

// Returns the lead in milliseconds that the picture waits for the sound: 0 in preview or when the
// sound did not start, 200 over the cable route, 40 otherwise.
int UserWindow::introStartSound(qint64 startMs) {
    const QString path = introSoundPath();
    const bool cable = engine && engine->cableActive.load(std::memory_order_acquire);
    const bool started = playTourSound(path);
    appendLog(QStringLiteral("TOUR_INTRO: sound %1 after %2 ms (%3) %4")
                  .arg(started ? QStringLiteral("started") : QStringLiteral("NOT played"))
                  .arg(QDateTime::currentMSecsSinceEpoch() - startMs)
                  .arg(cable ? QStringLiteral("cable") : QStringLiteral("direct"))
                  .arg(QFileInfo::exists(path) ? QString() : QStringLiteral("missing ") + path));
    if (!started) return 0;
    const int lead = uiPreviewOptions().enabled ? 0 : (cable ? 200 : 40);
    const int length = wavDurationMs(path);
    // The first voice line waits until the intro's sound is over.
    if (tourRun)
        tourRun->voiceNotBefore = tourRun->now() + std::max((length >= 1 ? lead + length : lead) / 1000.0, 0.0);
    return lead;
}

void UserWindow::introFinished(IntroSplash* splash) {
    introSkipped = splash->skipped;
    appendLog(QStringLiteral("TOUR_INTRO: %1").arg(splash->skipped ? QStringLiteral("skipped (Esc)") : QStringLiteral("done")));
    // Only the current splash clears the pointer. A stale one is still deleted.
    if (introSplash == splash) introSplash = nullptr;
    splash->deleteLater();
    // An install row held back while the splash played comes now, before
    // whatever follows the intro lays itself out over the window.
    if (!introSplash) refreshCableEndpointState();
    // The continuation is moved out before it is called, so a continuation that starts another
    // intro can set its own without it being cleared.
    std::function<void()> continuation = std::move(introContinuation);
    introContinuation = nullptr;
    if (continuation) continuation();
}
