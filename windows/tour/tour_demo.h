#pragma once
// The tour's demonstration readings: while the tour runs, the ring turns with
// a slowly wandering gain, the readouts show a plausible gain and loudness and
// the level graph a minute of a film-like loudness curve with its regulated
// output, all computed from one demo clock, so that the same time always
// gives the same picture.
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <limits>
#include <utility>

class QColor;
class QLabel;
class QTimer;

// Gain (dB, -6 ... -3) and loudness (LUFS) of the ring at a demo time (s).
std::pair<float, float> tourDemoRingReading(double seconds);
// Level (LUFS) and gain (dB, -14 ... +5) of one graph tick (10 a second); a
// cycle of 600 ticks with four loud swings and a quiet dip.
std::pair<float, float> tourDemoSample(std::int64_t tick);
// The graph's two 600-point series (input, output) ending at `tick`, smoothed
// as the graph smooths live samples.
void fillTourDemoHistory(std::int64_t tick, QList<float>& input, QList<float>& output);
// "rgba(r,g,b,a)" with the alpha as 0-255.
QString rgbaStyleColor(const QColor& colour, double alpha);
// Sets a style (unless null) and a text only when they differ, so that frames
// do not re-polish unchanged labels.
void setLabelIfChanged(QLabel* label, const QString& text, const QString& style);

class TourDemoState : public QObject {
public:
    explicit TourDemoState(QObject* parent) : QObject(parent) {}

    // The readouts' opacity at a demo time (eased over 0.14 s towards the target).
    double readoutOpacity(double seconds) const;
    // The clock the demo draws at: the pinned value, else the stopwatch.
    double clockSeconds() const;

    QTimer* timer = nullptr;
    QElapsedTimer stopwatch;
    double pinnedClock = -1.0;
    std::int64_t lastGraphTick = std::numeric_limits<std::int64_t>::min();
    QList<float> input;
    QList<float> output;
    QString savedGainText, savedGainStyle;
    QString savedLufsText, savedLufsStyle;
    QString savedCaptionText, savedCaptionStyle;
    float savedRingGain = 0.0f;
    bool statusWasVisible = false;
    double timeOffset = 0.0;
    double fadeFrom = 1.0;
    double fadeTarget = 1.0;
    double fadeStart = -1e9;
};
