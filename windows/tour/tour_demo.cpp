/*
 * Computes the tour's demonstration readings and drives the ring, its three readouts and the level
 * graph with them. Each reading is a pure function of a demo time: the ring's gain and loudness of
 * seconds, and the graph's level and gain of a tick at ten a second, so a given time always yields
 * the same picture. The window's side saves the readouts when the demo starts and restores them
 * when it stops. applyTourDemo draws one frame, either from a 33 ms timer reading a stopwatch or
 * once at a pinned clock, and fades the readouts while a tour bubble covers them.
 */
#include "windows/tour/tour_demo.h"

#include <QAbstractAnimation>
#include <QFontMetricsF>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "windows/tour/tour_overlay.h"
#include "windows/window/user_window.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/theme.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Each readout style takes one colour argument: a plain colour name, or an rgba() value while the
// readouts are fading.
const char* const kGainStyle = "color:%1;font-size:22px;font-weight:700;background:transparent;";
const char* const kLufsStyle = "color:%1;font-size:12px;font-weight:500;background:transparent;";
const char* const kCaptionStyle = "color:%1;font-size:9px;font-weight:600;letter-spacing:2px;background:transparent;";

// The readout's text box in window coordinates: its height, centred, as wide
// as the text plus 6 px but never wider than the label.
QRectF textBox(const QLabel* label, const QWidget* window) {
    // The 6 px pad widens the box around the text, and capping it at the label's width keeps a
    // long text from giving a box wider than the widget.
    const double textWidth = QFontMetricsF(label->font()).horizontalAdvance(label->text()) + 6.0;
    const double width = std::min(textWidth, static_cast<double>(label->width()));
    const QRectF r(QPointF(label->mapTo(window, QPoint(0, 0))), QSizeF(label->size()));
    return QRectF(r.center().x() - width / 2.0, r.top(), width, r.height());
}

// Stops the ring's own animations so that the gain written directly each frame is the one drawn.
void stopAnimations(QObject* widget) {
    for (QAbstractAnimation* a : widget->findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly)) a->stop();
}

}  // namespace

// The gain is two sines with periods of 13 s and 4.7 s around -4.5 dB. The loudness wanders about
// -19.1 LUFS by at most 0.42, with periods of 8.3 s and 3.1 s.
std::pair<float, float> tourDemoRingReading(double t) {
    const double w = 2.0 * kPi * t;
    const double gain = std::clamp(1.1 * std::sin(w / 13.0 + 0.4) - 4.5 + 0.35 * std::sin(w / 4.7 + 1.9), -6.0, -3.0);
    const double lufs = 0.3 * std::sin(w / 8.3 + 0.7) - 19.1 + 0.12 * std::sin(w / 3.1 + 2.3);
    return {static_cast<float>(gain), static_cast<float>(lufs)};
}

std::pair<float, float> tourDemoSample(std::int64_t tick) {
    const float x = static_cast<float>(tick);
    float level = 1.1f * std::sin(x / 19.0f) - 19.6f + 0.7f * std::sin(x / 5.3f) + 0.4f * std::sin(x / 2.1f);
    // The double modulo keeps the cycle position in 0 ... 599 for negative ticks too: tick -1
    // gives ((-1 % 600) + 600) % 600 = 599.
    const float m = static_cast<float>(((tick % 600) + 600) % 600);
    static constexpr struct {
        float start, width, amplitude;
    } kBumps[] = {{30.0f, 60.0f, 9.0f}, {140.0f, 70.0f, 12.5f}, {245.0f, 45.0f, 8.0f}, {320.0f, 55.0f, -7.5f},
                  {405.0f, 60.0f, 11.0f}};
    // Each bump adds a half sine over its open interval, peaking at its amplitude halfway: at m =
    // 175 the second bump adds the full 12.5.
    for (const auto& b : kBumps)
        if (m > b.start && m < b.start + b.width) level += b.amplitude * std::sin((m - b.start) / b.width * 3.14159f);
    // The gain pulls the level towards -18 at 90 % strength. At the base level of -19.6 it is (-18
    // + 19.6) x 0.9 = +1.44 dB; near the second bump's peak of about -7.1 it is about -9.8 dB.
    const float gain = std::clamp((-18.0f - level) * 0.9f, -14.0f, 5.0f);
    return {level, gain};
}

void fillTourDemoHistory(std::int64_t tick, QList<float>& input, QList<float>& output) {
    input.resize(600);
    output.resize(600);
    float in = 0.0f;
    float out = 0.0f;
    // Starts 80 ticks before the 600 shown so both smoothers have settled, and seeds them with the
    // first sample rather than zero. The result therefore depends only on tick, and any frame can
    // be drawn without the ones before it.
    for (std::int64_t t = tick - 679; t <= tick; ++t) {
        const auto [level, gain] = tourDemoSample(t);
        const bool first = t == tick - 679;
        in = first ? level : in + (level - in) * 0.25f;
        const float raw = gain + in;
        out = first ? raw : out + (raw - out) * 0.15f;
        if (t >= tick - 599) {
            // t = tick - 599 lands in slot 0, and t = tick in slot 599.
            const auto i = static_cast<qsizetype>(t - tick + 599);
            input[i] = in;
            output[i] = out;
        }
    }
}

QString rgbaStyleColor(const QColor& c, double alpha) {
    // Alphas outside 0 ... 1 are clamped first; 0.5 gives lround(127.5) = 128.
    const long a = std::lround(std::clamp(alpha, 0.0, 1.0) * 255.0);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(a);
}

void setLabelIfChanged(QLabel* label, const QString& text, const QString& style) {
    if (!label) return;
    // A null style leaves the style sheet alone, while an empty one clears it.
    if (!style.isNull() && label->styleSheet() != style) label->setStyleSheet(style);
    if (label->text() != text) label->setText(text);
}

double TourDemoState::readoutOpacity(double t) const {
    // u runs from 0 to 1 over 0.14 s from fadeStart and is eased by the in-out cubic; u = 0.5
    // gives 0.5, midway between fadeFrom and fadeTarget. With fadeStart at -1e9, u is 1 and the
    // result is simply fadeTarget.
    const double u = std::clamp((t - fadeStart) / 0.14, 0.0, 1.0);
    const double eased = u < 0.5 ? 4.0 * u * u * u : 1.0 - std::pow(2.0 - 2.0 * u, 3.0) / 2.0;
    return fadeFrom + (fadeTarget - fadeFrom) * eased;
}

double TourDemoState::clockSeconds() const {
    // A negative pinnedClock means no pin, and an unstarted stopwatch reads 0.
    if (pinnedClock >= 0.0) return pinnedClock;
    return stopwatch.isValid() ? stopwatch.elapsed() / 1000.0 : 0.0;
}

// ---- the window's side ----

TourDemoState* UserWindow::tourDemoState() {
    // Created on first use and owned by the window as its QObject parent.
    if (!tourDemo) tourDemo = new TourDemoState(this);
    return tourDemo;
}

void UserWindow::setTourDemo(bool on) {
    // A call that repeats the current state does nothing, and so does a call made before the ring
    // widgets exist.
    if (on == tourDemoOn) return;
    if (!ring || !levelGraph || !ringValueLabel || !ringLufsLabel || !ringCaptionLabel) return;
    TourDemoState* state = tourDemoState();
    if (!on) {
        tourDemoOn = false;
        if (state->timer) state->timer->stop();
        if (levelGraph->frozen) {
            levelGraph->frozen = false;
            levelGraph->historyInput.clear();
            levelGraph->historyOutput.clear();
            levelGraph->update();
        }
        // The caption style is restored in both branches, because the demo replaces it with its
        // own fading style.
        ringCaptionLabel->setStyleSheet(state->savedCaptionStyle);
        // While the live tick timer runs, the next tick rewrites the texts and the ring, so only
        // the default opaque styles go back. Otherwise every saved text, style, ring gain and
        // status label is restored.
        if (tickTimer && tickTimer->isActive()) {
            ringValueLabel->setStyleSheet(QString::fromLatin1(kGainStyle).arg(ThemeColors::ok.name()));
            ringLufsLabel->setStyleSheet(QString::fromLatin1(kLufsStyle).arg(ThemeColors::muted.name()));
            appendLog(QStringLiteral("TOUR demo off restored=%1").arg(QStringLiteral("next-tick")));
        } else {
            ring->setGainDb(state->savedRingGain);
            ringValueLabel->setText(state->savedGainText);
            ringValueLabel->setStyleSheet(state->savedGainStyle);
            ringLufsLabel->setText(state->savedLufsText);
            ringLufsLabel->setStyleSheet(state->savedLufsStyle);
            ringCaptionLabel->setText(state->savedCaptionText);
            if (state->statusWasVisible && engineStatusLabel) engineStatusLabel->show();
            appendLog(QStringLiteral("TOUR demo off restored=%1").arg(QStringLiteral("saved")));
        }
        return;
    }

    // The timer is made once and reused. At 33 ms it gives about 30 frames a second, and it draws
    // nothing while the window is hidden.
    if (!state->timer) {
        state->timer = new QTimer(state);
        state->timer->setInterval(33);
        connect(state->timer, &QTimer::timeout, this, [this] {
            if (tourDemoOn && isVisible()) applyTourDemo(tourDemo->stopwatch.elapsed() / 1000.0);
        });
    }
    state->savedGainText = ringValueLabel->text();
    state->savedGainStyle = ringValueLabel->styleSheet();
    state->savedLufsText = ringLufsLabel->text();
    state->savedLufsStyle = ringLufsLabel->styleSheet();
    state->savedCaptionText = ringCaptionLabel->text();
    state->savedCaptionStyle = ringCaptionLabel->styleSheet();
    state->savedRingGain = ring->gainDb;
    state->statusWasVisible = engineStatusLabel && !engineStatusLabel->isHidden();
    // The minimum tick never equals a real tick, so the first frame always fills the graph. A
    // fadeStart far in the past makes the readouts fully opaque at once.
    state->lastGraphTick = std::numeric_limits<std::int64_t>::min();
    state->timeOffset = 0.0;
    state->fadeFrom = state->fadeTarget = 1.0;
    state->fadeStart = -1e9;
    tourDemoOn = true;
    state->stopwatch.start();
    // A pinned clock draws one still frame and leaves the timer off.
    if (state->pinnedClock >= 0.0) {
        applyTourDemo(state->pinnedClock);
    } else {
        state->timer->start();
        applyTourDemo(0.0);
    }
    appendLog(QStringLiteral("TOUR demo on clock=%1")
                  .arg(state->pinnedClock >= 0.0 ? QString::number(state->pinnedClock, 'f', 3) : QStringLiteral("real")));
}

void UserWindow::setTourDemoClock(double seconds) {
    TourDemoState* state = tourDemoState();
    // Any negative value unpins. The pin is stored even while the demo is off and takes effect
    // when the demo starts.
    state->pinnedClock = seconds >= 0.0 ? seconds : -1.0;
    if (!tourDemoOn) return;
    if (state->pinnedClock >= 0.0) {
        if (state->timer) state->timer->stop();
        applyTourDemo(state->pinnedClock);
    } else {
        if (state->timer && !state->timer->isActive()) state->timer->start();
        // Unpinning resumes from the stopwatch, which has run since the demo started, not from the
        // pinned time.
        applyTourDemo(state->stopwatch.elapsed() / 1000.0);
    }
}

void UserWindow::applyTourDemo(double s) {
    if (!tourDemoOn || !ring || !levelGraph) return;
    TourDemoState* state = tourDemoState();
    // s drives the fade and d, shifted by timeOffset, drives the readings; both are kept at or
    // above 0.
    s = std::max(0.0, s);
    const double d = std::max(0.0, s + state->timeOffset);

    // Readouts step aside wherever a bubble would cover them.
    double target = 1.0;
    if (tourOverlay && tourOverlay->isVisible() && tourOverlay->showingStep()) {
        const QRectF area = tourOverlay->bubbleArea();
        if (!area.isEmpty()) {
            QRectF boxes;
            for (const QLabel* label : {ringValueLabel, ringLufsLabel, ringCaptionLabel}) {
                if (!label || label->isHidden()) continue;
                const QRectF box = textBox(label, this);
                boxes = boxes.isNull() ? box : boxes.united(box);
            }
            // The bubble area, grown by 8 px on each side, is tested against the union of the
            // visible readouts' text boxes.
            if (!boxes.isNull() && area.adjusted(-8.0, -8.0, 8.0, 8.0).intersects(boxes)) target = 0.0;
        }
    }
    // A new target starts its fade from the opacity shown now, so a reversal mid-fade continues
    // without a jump.
    if (target != state->fadeTarget) {
        state->fadeFrom = state->readoutOpacity(s);
        state->fadeTarget = target;
        state->fadeStart = s;
    }
    const double opacity = state->readoutOpacity(s);

    const auto [gain, lufs] = tourDemoRingReading(d);
    Q_UNUSED(lufs);
    stopAnimations(ring);
    ring->gainDb = gain;
    // Here the gain is -6 ... -3 dB, so the animation value stays within -0.5 ... -0.25.
    ring->setAnimValue(std::clamp(gain / 12.0f, -1.0f, 1.0f));

    // The texts change at most four times a second.
    const double q = std::floor(4.0 * d + 1e-9) * 0.25;
    const auto [g4, l4] = tourDemoRingReading(q);
    // Fully opaque readouts get a plain colour name, and fading ones an rgba() with the current
    // alpha.
    auto colour = [opacity](const QColor& c) { return opacity >= 1.0 ? c.name() : rgbaStyleColor(c, opacity); };
    setLabelIfChanged(ringValueLabel, QStringLiteral("%1 dB").arg(static_cast<double>(g4), 0, 'f', 1),
                      QString::fromLatin1(kGainStyle).arg(colour(ThemeColors::ok)));
    setLabelIfChanged(ringLufsLabel, QStringLiteral("%1 LUFS").arg(static_cast<double>(l4), 0, 'f', 1),
                      QString::fromLatin1(kLufsStyle).arg(colour(ThemeColors::muted)));
    // At full opacity the caption gets back the style saved when the demo started.
    setLabelIfChanged(ringCaptionLabel, i18n_main::strings().classFilm.toUpper(),
                      opacity >= 1.0 ? state->savedCaptionStyle
                                     : QString::fromLatin1(kCaptionStyle).arg(rgbaStyleColor(ThemeColors::muted, opacity)));
    if (engineStatusLabel && !engineStatusLabel->isHidden()) engineStatusLabel->hide();

    // There are ten graph ticks per demo second, offset by 230, so d = 0 shows the window ending
    // at tick 230 and d = 2.05 the one ending at tick 250.
    const std::int64_t tick = static_cast<std::int64_t>(std::floor(10.0 * d + 1e-9)) + 230;
    // Frames come about three times as often as ticks, so most frames repeat the last tick and are
    // skipped while the graph stays frozen.
    if (tick == state->lastGraphTick && levelGraph->frozen) return;
    fillTourDemoHistory(tick, state->input, state->output);
    // -18 is the level that the samples' gain steers towards.
    levelGraph->setHistory(state->input, state->output, -18.0f);
    state->lastGraphTick = tick;
}
