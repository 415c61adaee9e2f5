#pragma once
// The rating question as a card: "How happy are you with Sonvari?", one to
// five stars, the hand-over to the store, then a comment box, a problem
// report, a retry of the store page and the deletion of the rating. It keeps
// no rating data: it reports the user's actions through its callbacks and
// shows what the rating flows report back (RatingView). The message centre
// pins it; the news page shows it at the top of its stack.
#include <QFrame>
#include <QString>
#include <functional>

#include "online/rating_view.h"

class QFontMetrics;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace Sonvari {

class RatingStars;

class RatingCard : public QFrame, public RatingView {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 200;
    static constexpr int kFramedInset = 36;
    static constexpr int kMouseHandOverMs = 400;
    static constexpr int kKeyboardHandOverMs = 1200;
    static constexpr int kMaxCommentChars = 500;

    // embedded: without frame and margins (a card inside another surface).
    RatingCard(QWidget* parent, int width, bool embedded);
    ~RatingCard() override;

    // Each empty until wired. While busy none but onRate and onComment fire.
    std::function<void(int)> onRate;
    std::function<void(const QString&)> onComment;
    std::function<void()> onLater;
    std::function<void()> onNever;
    std::function<void()> onRetryStore;
    std::function<void()> onReportProblem;
    std::function<void()> onDelete;

    int cardWidth = kMinWidth;
    int innerWidth = kMinWidth;
    bool busy = false;
    bool lastInputKeyboard = false;
    bool notStoreChannel = false;
    bool storeProtocol = true;
    bool storeFailed = false;
    bool sendDeferred = false;
    bool commentBuffered = false;
    bool commentSending = false;
    bool commentDone = false;

    QLabel* questionLabel = nullptr;
    QTimer* handOverTimer = nullptr;
    QWidget* inputPage = nullptr;
    QLabel* introLabel = nullptr;
    QLabel* statusLabel = nullptr;
    RatingStars* inputStars = nullptr;
    QPushButton* laterButton = nullptr;
    QPushButton* neverButton = nullptr;
    QWidget* thanksPage = nullptr;
    RatingStars* displayStars = nullptr;
    QLabel* commentPrompt = nullptr;
    QPlainTextEdit* commentBox = nullptr;
    QLabel* counterLabel = nullptr;
    QPushButton* submitButton = nullptr;
    QPushButton* reportButton = nullptr;
    QWidget* storeRow = nullptr;
    QPushButton* storeButton = nullptr;
    QLabel* noteStoreOnly = nullptr;   // not installed from the store
    QLabel* noteStoreWeb = nullptr;    // the store app is missing or did not open
    QLabel* notePending = nullptr;     // waits for the network
    QPushButton* deleteButton = nullptr;

    // What the rating flows report.
    void showRated(int stars, bool notStoreChannel, bool storeProtocol) override;
    void setStoreFailed(bool failed) override;
    void setSendDeferred(bool deferred) override;
    void setCommentBuffered() override;
    void setCommentSending(bool on) override;
    void commentFinished(bool ok, bool deferred) override;
    void commentGivenUp() override;
    void setBusy(bool on) override;

    void fitHeight();
    void layoutButtons();
    void fixStatusHeight();
    void updateCounter();
    void updateCommentControls();
    void resetStatus();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildInputPage();
    void buildThanksPage();
    void chooseStars(int stars);
};

// "color:<color>;font-size:13px;background:transparent;"
QString ratingLabelStyle(const QString& color);
// The text with its best blank turned into a line break (the longer of the
// two lines as short as possible) when it is wider than limit; unchanged when
// it fits or has no blank to break at.
QString balanceTwoLines(const QString& text, const QFontMetrics& metrics, int limit);
// A transparent widget with height-for-width and a vertical layout without
// margins or spacing (the card's pages, the rate page).
QWidget* makeHeightForWidthColumn(QWidget* parent);
// A card button: pointing-hand cursor, tab focus, the given style.
QPushButton* makeCardButton(const QString& text, const QString& style, QWidget* parent);

}  // namespace Sonvari
