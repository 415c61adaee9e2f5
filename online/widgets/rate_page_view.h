#pragma once
// The view of the drawer's rate page: the question, the stars (larger than
// the card's), a hint, a status line, the store button, the comment box and
// the deletion. It lets the user rate at any time, change a rating, comment,
// open the store review again and delete the rating; it reports through its
// callbacks and shows what the rating flows report back (RatingView). The
// window replaces the whole view after a deletion.
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

#include "online/rating_view.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace Sonvari {

class RatingStars;

class RatePageView : public QWidget, public RatingView {
    Q_OBJECT
public:
    static constexpr double kStarsScale = 1.35;
    static constexpr int kHintWidth = 344;
    static constexpr int kMouseHandOverMs = 400;
    static constexpr int kKeyboardHandOverMs = 1200;
    static constexpr int kMaxCommentChars = 500;

    explicit RatePageView(QWidget* parent = nullptr);
    ~RatePageView() override;

    std::function<void(int)> onRate;
    std::function<void(const QString&)> onComment;
    std::function<void()> onRetryStore;
    std::function<void()> onDelete;

    bool rated = false;
    bool updated = false;          // the stored rating was just changed
    bool showStoreButton = false;  // wanted although the store did not fail
    bool deleting = false;
    bool lastInputKeyboard = false;
    bool storeFailed = false;
    bool sendDeferred = false;
    bool commentBuffered = false;
    bool commentSending = false;
    bool commentDone = false;

    QLabel* questionLabel = nullptr;
    RatingStars* stars = nullptr;
    QLabel* hintLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* storeButton = nullptr;
    QFrame* separator = nullptr;
    QPlainTextEdit* commentBox = nullptr;
    QWidget* commentRow = nullptr;
    QPushButton* submitButton = nullptr;
    QLabel* counterLabel = nullptr;
    QLabel* thanksLabel = nullptr;
    QFrame* subtleSeparator = nullptr;
    QPushButton* deleteButton = nullptr;
    QTimer* handOverTimer = nullptr;

    // What the rating flows report.
    void showRated(int stars, bool notStoreChannel, bool storeProtocol) override;
    void markUpdated() override;
    void setStoreFailed(bool failed) override;
    void setSendDeferred(bool deferred) override;
    void setCommentBuffered() override;
    void setCommentSending(bool on) override;
    void commentFinished(bool ok, bool deferred) override;
    void commentGivenUp() override;
    void setBusy(bool on) override { setDeleting(on); }
    void refreshHintAndStatus() override;

    void showRated();
    void showUnrated();
    void setShownStars(int n, bool animate);
    void markCommentDone();
    void setDeleting(bool on);
    void updateVisibility();
    void updateStoreButton();
    void updateCommentControls();
    void updateStarsAccessibleName();
    void updateCounter();
    void updateHint();
    void updateStatus();
    // A star chosen on the page (the stars' own choice, or replayed).
    void chooseStars(int n);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showRatedLook(bool on);
};

// Calls its callable when the watched widget is hidden; the event goes on.
class RatePageHideWatch : public QObject {
    Q_OBJECT
public:
    RatePageHideWatch(std::function<void()> onHide, QObject* parent);
    ~RatePageHideWatch() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> onHide_;
};

// A flat link button of the pages: pointing-hand cursor, tab focus, muted.
QPushButton* makePageLinkButton(const QString& text, QWidget* parent);

}  // namespace Sonvari
