#pragma once
// The level graph of the main view: one minute (600 ticks) of smoothed loudness
// before ("ORIGINAL") and after ("SONVARI") processing, with the target line.
// The tour's demonstration freezes it on a prepared history; live samples go on
// collecting meanwhile but do not repaint it.
#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QPixmap>
#include <QPolygonF>
#include <QString>
#include <QWidget>

class LevelGraph : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxPoints = 600;

    explicit LevelGraph(QWidget* parent = nullptr);

    // One tick's momentary input loudness and the loudness after processing
    // (input plus the present gain). Silence (NaN, <= -70) is not recorded.
    void pushSample(float inputLufs, float outputLufs);
    // Changes of less than 0.25 LUFS are ignored.
    void setTargetLufs(float lufs);
    // Freezes the graph on the newest 600 entries of each series.
    void setHistory(const QList<float>& input, const QList<float>& output, float targetLufs);
    // Replaces the two-entry legend while the text is not empty; repaints only
    // on a change.
    void setLegend(const QString& text, const QColor& color);

    // One series as the polylines to stroke: entry i of n at
    // x = right - width * (n - 1 - i) / 599, gaps (NaN, <= -70) break a line,
    // lines of fewer than two points are dropped; low/high are the LUFS at the
    // bottom and top edge.
    static QList<QPolygonF> buildSegments(const QList<float>& series, const QRectF& rect, float low, float high);

    // State, oldest entries first. The tour's owner clears `frozen` and both
    // history series when its demonstration ends.
    QList<float> liveInput;
    QList<float> liveOutput;
    bool frozen = false;
    QList<float> historyInput;
    QList<float> historyOutput;
    float historyTarget = -18.0f;
    float smoothedInput;
    float smoothedOutput;
    float liveTarget = -18.0f;
    QString legendText;
    QColor legendColor;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QLinearGradient cardFill(const QRectF& card);
    // The height of a loudness in the plot rectangle (clamped to its range).
    static double plotY(const QRectF& plot, float lufs);
    // The card and its grid, drawn once per size and screen scale.
    void ensureCardLayer();
    QPixmap cardLayer_;
};
