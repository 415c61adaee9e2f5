#pragma once
// The mini pill: a small always-on-top window that stands in for the main
// window in mini mode. It shows the regulation gain (or the bypass look) and
// the adopt mark, can be dragged anywhere, snaps into a screen corner when
// dropped near one, and asks for the main window back on a double click.
#include <QPoint>
#include <QWidget>
#include <optional>

class MiniOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 92;
    static constexpr int kHeight = 32;
    static constexpr int kSnapDistance = 64;  // closer than this to an edge counts as near it
    static constexpr int kCornerMargin = 12;  // distance from the edges in a corner
    static constexpr qreal kRestingOpacity = 0.65;

    MiniOverlay();

    // The tick's reading; repaints only when the gain moved by 0.05 dB or more
    // or the on/off state changed.
    void setReading(float gainDb, bool active);
    // 0 none, 1 an adopt waits for sound, 2 the volume is kept.
    void setAdoptMark(int mark);

    float gainDb() const { return gainDb_; }
    bool active() const { return active_; }
    int adoptMark() const { return adoptMark_; }

    // Where a pill with frame `frame` dropped on a screen with available area
    // `available` goes: a corner position when it lies near a corner, none
    // when it stays where it was dropped.
    static std::optional<QPoint> snapPosition(const QRect& frame, const QRect& available);
    // The corner a pill takes when mini mode starts: the top right of `available`.
    static QPoint startPosition(const QRect& available);

signals:
    void restoreRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void snapToCorner();

    bool dragging_ = false;
    QPoint dragOffset_;
    float gainDb_ = 0.0f;
    bool active_ = false;
    int adoptMark_ = 0;
};
