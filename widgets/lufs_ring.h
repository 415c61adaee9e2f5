#pragma once
// The loudness ring of the main view: a thin circular track with an arc that
// swings from 12 o'clock to the left for a boost and to the right for a cut,
// gliding to each new gain over 120 ms.
//
// The window's tick hands it a gain ten times a second, so it paints little:
// the track comes from a picture made once per size and screen scale, the
// arc from one kept up to date where it changed, a gain that moved less than
// the eye sees leaves a running glide alone, a glide repaints at most about
// thirty times a second and only the stretch of arc it changed, and nothing
// moves while the ring is hidden.
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QWidget>
#include <vector>

class QPropertyAnimation;

class LufsRing : public QWidget {
    Q_OBJECT
    Q_PROPERTY(float animValue READ animValue WRITE setAnimValue)
public:
    explicit LufsRing(QWidget* parent = nullptr);

    // Stores the gain (it picks the arc colour) and animates the arc from where
    // it is now to gain / 12, clamped to -1..1.
    void setGainDb(float gainDb);

    float animValue() const { return animValue_; }
    // Writing the arc's extent repaints what it changed.
    void setAnimValue(float value);

    // The arc colour for a gain: a deep cut warns, a cut, a boost and "about
    // 0 dB" each have their own.
    static QColor arcColor(float gainDb);

    // How wide a line of text may be that spans the heights top..bottom
    // (widget coordinates) and keeps clear of the track.
    double textRoom(double top, double bottom) const;

    // The last gain given to setGainDb; the tour's demonstration writes it too.
    float gainDb = 0.0f;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Geometry {
        QRectF ring;   // the track's centre line
        double width;  // the track's and the arc's pen width
    };
    Geometry geometry() const;
    // The arc's extent in Qt's 1/16 degree units; 0 while it is too short to show.
    static int spanOf(float animValue);
    // The point of the track's centre line at an angle (1/16 degree).
    static QPointF pointAt(const Geometry& g, int angle);
    // The pixels that any arc along the circle between two angles (1/16
    // degree) may touch: a band as wide as the widest glow, reaching past
    // each end as far as its round cap.
    QRegion band(int fromAngle, int toAngle) const;
    // Every pixel that the arc, its glow or its round caps touch at a span.
    QRegion arcArea(int span) const;
    // Every pixel in which the arc at one span and at the other differ.
    QRegion changedArea(int spanA, int spanB) const;
    void ensureTrack();
    // Brings the picture of the arc with its glow to a span and colour.
    void ensureArc(int span, const QColor& color);
    // Writes the arc's pixels at a span within `area` (widget coordinates)
    // into the picture.
    void writeArc(const QRect& area, int span, const QColor& color);

    float animValue_ = 0.0f;
    QPropertyAnimation* animation_ = nullptr;
    // What the last repaint request showed: the arc's span and colour.
    int shownSpan_ = 0;
    // Where in the running glide the arc was last repainted (ms).
    int glidePaintedAt_ = 0;
    QColor shownColor_;
    QPixmap track_;
    // The arc with its glow, and the span and colour it shows.
    QImage arc_;
    int arcSpan_ = 0;
    QColor arcColor_;
    // The arc's opacity by distance from its centre line (in 1/kGlowSteps
    // device pixels), for the pen width and colour opacity it was made for.
    std::vector<quint8> glow_;
    double glowWidth_ = 0.0;
    int glowAlpha_ = -1;
};
