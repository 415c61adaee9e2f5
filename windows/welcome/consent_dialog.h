#pragma once
// The telemetry consent question: a frameless modal dialog laid over the main
// window with three unticked tiers, "Done", a close button and the privacy
// policy link. Ticking nothing, closing and Escape all mean "no" to every
// tier. Opened right after the tour it ignores keys for its first 600 ms, so
// that a key meant for the tour's last bubble does not answer it.
#include <QDialog>
#include <QElapsedTimer>
#include <QPoint>

class PageCheck;

namespace Sonvari {

class ConsentDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr qint64 kKeyGuardMs = 600;
    // The size over a hidden or minimised window.
    static constexpr int kFallbackWidth = 380;
    static constexpr int kFallbackHeight = 620;

    ConsentDialog(QWidget* parent, bool afterTour);
    ~ConsentDialog() override;

    // The answer, all false until "Done" is pressed.
    bool anonymous() const { return answerAnonymous_; }
    bool extended() const { return answerExtended_; }
    bool aiTraining() const { return answerAiTraining_; }
    bool keyGuardArmed() const { return keyGuardArmed_; }
    // How long the key guard holds; tests shorten or lengthen it.
    qint64 keyGuardMs = kKeyGuardMs;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
    void disarmKeyGuard();

    // The three tier rows (check rows that underline themselves when focused).
    PageCheck* anonymousCheck_ = nullptr;
    PageCheck* extendedCheck_ = nullptr;
    PageCheck* aiTrainingCheck_ = nullptr;
    bool answerAnonymous_ = false;
    bool answerExtended_ = false;
    bool answerAiTraining_ = false;
    QElapsedTimer stopwatch_;
    bool keyGuardArmed_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};

}  // namespace Sonvari
