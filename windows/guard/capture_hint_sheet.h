#pragma once
// The sheet over the lower part of the main window that tells the user what
// is wrong with a default device and offers one fix and "leave it". The cable
// compatibility notice uses the same sheet under another object name.
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

class CaptureHintSheet : public QWidget {
public:
    explicit CaptureHintSheet(QWidget* parent);

    void setContent(const QString& title, const QString& body, const QString& buttonText, const QString& tooltip,
                    const QString& keepText);
    // Covers the parent from the provider's top edge (kept between 60 px from
    // the top and 200 px from the bottom) to its bottom.
    void placeInParent();

    std::function<void()> onPrimary;
    std::function<void()> onKeep;
    std::function<int()> topProvider;
    QLabel* titleLabel = nullptr;
    QLabel* bodyLabel = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* keepButton = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Where the capture sheet starts in the window: the top of the mode card that
// holds `modeLightButton`, or 352 px above the window's bottom.
int captureSheetTop(QWidget* window, QWidget* modeLightButton);
