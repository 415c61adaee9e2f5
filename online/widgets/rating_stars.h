#pragma once
// The rating's five stars: painted with a partial fill, a preview of the
// hovered count, mouse and keyboard input and a focus ring for keyboard
// users. It tells its owner the chosen count through one callable and knows
// nothing of the rating; owners decide what a choice means.
#include <QPointF>
#include <QString>
#include <QWidget>
#include <functional>

class QEvent;
class QVariantAnimation;

namespace Sonvari {

class RatingStars : public QWidget {
    Q_OBJECT
public:
    // Geometry in unscaled pixels.
    static constexpr int kWidth = 164;
    static constexpr int kHeight = 28;
    static constexpr int kCell = 34;
    static constexpr int kFillMs = 120;

    explicit RatingStars(QWidget* parent = nullptr);
    ~RatingStars() override;

    // The user's choice (clamped to 1 to 5): the fill follows, and onChosen
    // runs, also for the count already chosen.
    void setValue(int n);
    void setHover(int star);
    // The star 1 to 5 under a point in widget coordinates, or 0.
    int hitTest(const QPointF& pos) const;
    void setDisplayValue(double x, bool animate);
    bool animating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    std::function<void(int)> onChosen;
    double scale = 1.0;  // set before fixing the size to the size hint
    int value = 0;       // owners may write it to show a count without choosing it
    int hover = 0;
    bool keyboardFocus = false;
    double displayValue = 0.0;
    QString tooltipFormat = QStringLiteral("%1 / 5");

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* fill_ = nullptr;
};

// "%1 of 5" in English, "%1 von 5" in German.
QString starsTooltipFormat();
// For owners that watch their stars: a key press on them sets `keyboard`, a
// mouse press clears it (the hand-over waits longer after keys).
void noteStarsInput(const QEvent* event, bool& keyboard);

}  // namespace Sonvari
