#pragma once
// The loudness ring of the main view: a thin circular track with an arc that
// swings from 12 o'clock to the left for a boost and to the right for a cut,
// gliding to each new gain over 120 ms.
#include <QWidget>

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
    void setAnimValue(float value);

    // The arc colour for a gain: a deep cut warns, a cut, a boost and "about
    // 0 dB" each have their own.
    static QColor arcColor(float gainDb);

    // The last gain given to setGainDb; the tour's demonstration writes it too.
    float gainDb = 0.0f;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float animValue_ = 0.0f;
    QPropertyAnimation* animation_ = nullptr;
};
