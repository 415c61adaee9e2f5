/*
 * Builds and drives the drawer's rate page. The constructor lays out every part, and the update*
 * methods then recompute visibility, enabled state and texts from the public boolean flags. Each
 * setter the rating flows call changes one flag and runs only the updates that depend on it.
 * Choosing stars does not report at once: it starts a single-shot hand-over timer, and only the
 * timer's timeout passes the value to onRate, so a quicker second choice replaces the first.
 * RatePageHideWatch is a separate filter object that turns a Hide event into a callback.
 */
#include "online/widgets/rate_page_view.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/i18n_tables.h"
#include "online/rating_state.h"
#include "online/store_review.h"
#include "online/widgets/comment_box.h"
#include "online/widgets/rating_stars.h"
#include "widgets/theme.h"

namespace Sonvari {

QPushButton* makePageLinkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // Tab focus only, so clicking a link does not move the keyboard focus.
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(mutedLinkButtonStyle());
    return button;
}

RatePageView::RatePageView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("svRateView"));
    const i18n_msg::Strings& m = i18n_msg::strings();
    const i18n_rate::Strings& r = i18n_rate::strings();
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);

    questionLabel = makeBodyLabel(m.rateQuestion, this);
    questionLabel->setAlignment(Qt::AlignHCenter);
    questionLabel->setContentsMargins(0, 2, 0, 10);
    box->addWidget(questionLabel);

    stars = new RatingStars(this);
    stars->setObjectName(QStringLiteral("svRateStars"));
    stars->scale = kStarsScale;
    stars->setFixedSize(stars->sizeHint());
    stars->update();
    stars->setAccessibleName(m.rateStarsOf.arg(0));
    // The filter lets eventFilter record whether the stars were last driven by keyboard or mouse.
    // That choice picks the hand-over delay in chooseStars.
    stars->installEventFilter(this);
    stars->onChosen = [this](int n) { chooseStars(n); };
    box->addWidget(stars, 0, Qt::AlignHCenter);

    hintLabel = makeHintLabel(r.ratePageStarsHint, this);
    hintLabel->setAlignment(Qt::AlignHCenter);
    hintLabel->setContentsMargins(0, 4, 0, 0);
    box->addWidget(hintLabel);

    statusLabel = makeHintLabel(QString(), this);
    statusLabel->setAlignment(Qt::AlignHCenter);
    statusLabel->hide();
    box->addWidget(statusLabel);

    storeButton = makePageLinkButton(m.rateOnStore, this);
    storeButton->setStyleSheet(accentLinkButtonStyle());
    storeButton->hide();
    box->addWidget(storeButton, 0, Qt::AlignLeft);

    separator = makeSeparatorLine(this, false);
    box->addWidget(separator);

    commentBox = makeCommentBox(r.ratePageComment, kMaxCommentChars, this);
    commentBox->setStyleSheet(inputFieldStyle() + scrollBarStyle());
    setCommentBoxLook(commentBox, 18, ThemeColors::disabled);
    // This slot is connected after the guard inside makeCommentBox, so the counter and the submit
    // button see the text after it has been cut.
    connect(commentBox, &QPlainTextEdit::textChanged, this, [this] {
        updateCounter();
        updateCommentControls();
    });
    box->addWidget(commentBox);

    commentRow = new QWidget(this);
    commentRow->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* row = new QHBoxLayout(commentRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    submitButton = makePageLinkButton(m.rateSubmit, commentRow);
    row->addWidget(submitButton, 0, Qt::AlignVCenter);
    row->addStretch();
    counterLabel = makeHintLabel(QString(), commentRow);
    counterLabel->setWordWrap(false);
    counterLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(counterLabel);
    box->addWidget(commentRow);

    thanksLabel = makeHintLabel(m.rateGotIt, this);
    thanksLabel->hide();
    box->addWidget(thanksLabel);

    subtleSeparator = makeSeparatorLine(this, true);
    box->addWidget(subtleSeparator);

    deleteButton = makePageLinkButton(m.rateDelete, this);
    box->addWidget(deleteButton, 0, Qt::AlignLeft);

    handOverTimer = new QTimer(this);
    handOverTimer->setSingleShot(true);
    connect(handOverTimer, &QTimer::timeout, this, [this] {
        // A value below 1 means no star was chosen, so nothing is reported. updateHint runs first:
        // the timer is no longer active, so the hint leaves its hand-over text.
        if (stars->value < 1) return;
        updateHint();
        if (onRate) onRate(stars->value);
    });

    connect(submitButton, &QPushButton::clicked, this, [this] {
        // The same four flags that make the box read-only, checked again when the click arrives.
        if (deleting || commentDone || commentBuffered || commentSending) return;
        const QString text = commentBox->toPlainText().trimmed();
        // Only the trimmed text is sent, and a blank or whitespace-only comment sends nothing.
        if (!text.isEmpty() && onComment) onComment(text);
    });
    connect(storeButton, &QPushButton::clicked, this, [this] {
        if (!deleting && onRetryStore) onRetryStore();
    });
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (!deleting && onDelete) onDelete();
    });

    // rated starts false, so updateVisibility hides every rated-only part. The empty box leaves
    // the counter blank and the submit button disabled.
    updateCounter();
    updateCommentControls();
    stars->tooltipFormat = starsTooltipFormat();
    updateVisibility();
    updateHint();
    updateStatus();
}

RatePageView::~RatePageView() = default;

void RatePageView::chooseStars(int n) {
    if (deleting) return;
    if (rated && n == storedRatingStars()) {
        // The same stars again: nothing is sent; the store is offered instead.
        showStoreButton = true;
        updateStoreButton();
        return;
    }
    // For example, 0 becomes 1 and 7 becomes 5.
    n = std::clamp(n, 1, 5);
    stars->value = n;
    // While the pointer hovers, the shown value stays on the hovered star; only the stored value
    // changes.
    if (stars->hover == 0) stars->setDisplayValue(n, true);
    stars->update();
    updateStarsAccessibleName();
    // Clears the "updated" status until markUpdated sets it again.
    updated = false;
    // Restarting a running timer drops the earlier choice: with the mouse, a second click within
    // 400 ms replaces the first; with the keyboard, the window is 1200 ms.
    handOverTimer->start(lastInputKeyboard ? kKeyboardHandOverMs : kMouseHandOverMs);
    // Runs after start, so isActive is true and the hint shows the saving or handing-over text.
    updateHint();
    updateStatus();
}

bool RatePageView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stars) noteStarsInput(event, lastInputKeyboard);
    // The event is only noted, never consumed.
    return QWidget::eventFilter(watched, event);
}

void RatePageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // hintLabel is null until the constructor creates it, so an early font change skips the hint.
    if (event->type() == QEvent::FontChange && hintLabel) updateHint();
}

void RatePageView::updateVisibility() {
    separator->setVisible(rated);
    subtleSeparator->setVisible(rated);
    deleteButton->setVisible(rated);
    // The comment box and its row show only while rated and not yet commented. After that, the
    // thanks label takes their place.
    commentBox->setVisible(rated && !commentDone);
    commentRow->setVisible(rated && !commentDone);
    thanksLabel->setVisible(rated && commentDone);
    updateStoreButton();
}

void RatePageView::updateStoreButton() { storeButton->setVisible(rated && (storeFailed || showStoreButton)); }

void RatePageView::updateCommentControls() {
    // Read-only rather than disabled while a comment is buffered, sending or done, so the text can
    // still be scrolled. Only deleting disables the box.
    const bool editable = !(deleting || commentDone || commentBuffered || commentSending);
    commentBox->setReadOnly(!editable);
    commentBox->setEnabled(!deleting);
    submitButton->setEnabled(editable && !commentBox->toPlainText().trimmed().isEmpty());
}

void RatePageView::updateCounter() {
    const qsizetype n = commentBox->toPlainText().size();
    // An empty box shows no counter at all rather than a zero.
    counterLabel->setText(n == 0 ? QString() : i18n_msg::strings().rateCounter.arg(n));
}

void RatePageView::updateStarsAccessibleName() { stars->setAccessibleName(i18n_msg::strings().rateStarsOf.arg(stars->value)); }

void RatePageView::updateHint() {
    const i18n_rate::Strings& r = i18n_rate::strings();
    const QString& handingOver = i18n_msg::strings().rateHandingOver;
    // Clears any fixed height left from the unrated branch, so rated texts size freely.
    hintLabel->setMinimumHeight(0);
    hintLabel->setMaximumHeight(QWIDGETSIZE_MAX);
    QString text;
    // Picks one of four texts: if the timer is active, the saving text when rated or the
    // handing-over text otherwise; if idle, the us-only note when rated or the stars hint
    // otherwise.
    if (handOverTimer->isActive())
        text = rated ? r.ratePageSaving : handingOver;
    else
        text = rated ? r.ratePageUsOnly : r.ratePageStarsHint;
    if (!rated) {
        // As high as the taller of its two texts, so that the page does not
        // jump during the hand-over.
        hintLabel->ensurePolished();
        hintLabel->setText(r.ratePageStarsHint);
        const int plain = hintLabel->heightForWidth(kHintWidth);
        hintLabel->setText(handingOver);
        const int handing = hintLabel->heightForWidth(kHintWidth);
        hintLabel->setText(text);
        hintLabel->setFixedHeight(std::max(plain, handing));
    } else {
        hintLabel->setText(text);
    }
}

void RatePageView::updateStatus() {
    const i18n_rate::Strings& r = i18n_rate::strings();
    // The send error is read from the rating settings on every call, not cached.
    const bool sendError = !ratingSettings().value(RatingKeys::lastSendError).toString().isEmpty();
    QString text;
    // The first matching case wins: a send error, then pending, then a store failure, then
    // "updated". If no case matches, the text is empty and the label hides.
    if (rated && sendError)
        text = r.ratePageSendFailed;
    else if (sendDeferred || commentBuffered)
        text = i18n_msg::strings().ratePending;
    else if (rated && storeFailed)
        text = r.ratePageStoreFailed;
    else if (updated)
        text = r.ratePageUpdated;
    statusLabel->setText(text);
    statusLabel->setVisible(!text.isEmpty());
}

void RatePageView::refreshHintAndStatus() {
    updateHint();
    updateStatus();
}

// The three values are ignored, and the page takes the same rated look as showRated().
void RatePageView::showRated(int /*stars*/, bool /*notStoreChannel*/, bool /*storeProtocol*/) { showRated(); }

void RatePageView::showRated() { showRatedLook(true); }

void RatePageView::showUnrated() { showRatedLook(false); }

void RatePageView::showRatedLook(bool on) {
    // Stopping the timer keeps a choice made before this report from reaching onRate afterwards.
    handOverTimer->stop();
    rated = on;
    updated = false;
    showStoreButton = false;
    questionLabel->setText(on ? i18n_msg::strings().rateThanksRating : i18n_msg::strings().rateQuestion);
    // A rated page gets the "change" tooltip instead of the choosing one.
    stars->tooltipFormat = on ? i18n_rate::strings().ratePageStarsChange : starsTooltipFormat();
    updateVisibility();
    updateHint();
    updateStatus();
}

void RatePageView::markUpdated() {
    updated = true;
    // A just-updated rating also offers the store button, even though the store did not fail.
    showStoreButton = true;
    updateStatus();
    updateStoreButton();
}

void RatePageView::setStoreFailed(bool failed) {
    storeFailed = failed;
    updateStoreButton();
    updateStatus();
}

void RatePageView::setSendDeferred(bool deferred) {
    sendDeferred = deferred;
    updateStatus();
}

void RatePageView::setCommentBuffered() {
    commentBuffered = true;
    updateCommentControls();
    updateStatus();
}

void RatePageView::setCommentSending(bool on) {
    commentSending = on;
    updateCommentControls();
}

void RatePageView::commentFinished(bool ok, bool deferred) {
    // A success, or a failure that was not deferred, both end the comment. Only a deferred failure
    // keeps it buffered: ok=false with deferred=false still marks it done.
    if (ok || !deferred) {
        commentDone = true;
        commentBuffered = false;
        thanksLabel->setText(i18n_msg::strings().rateGotIt);
        updateVisibility();
    } else {
        commentBuffered = true;
    }
    updateCommentControls();
    updateStatus();
}

void RatePageView::commentGivenUp() {
    commentBuffered = false;
    updateCommentControls();
    updateStatus();
}

void RatePageView::markCommentDone() {
    commentDone = true;
    commentBuffered = false;
    thanksLabel->setText(i18n_msg::strings().rateGotIt);
    updateVisibility();
    updateCommentControls();
    updateStatus();
}

void RatePageView::setDeleting(bool on) {
    deleting = on;
    // Stars, store and delete are disabled here; the comment box and submit button follow through
    // updateCommentControls.
    stars->setEnabled(!on);
    storeButton->setEnabled(!on);
    deleteButton->setEnabled(!on);
    updateCommentControls();
}

void RatePageView::setShownStars(int n, bool animate) {
    // The range is 0 to 5 here, unlike chooseStars, so 0 can show no stars at all. No timer starts
    // and nothing is reported.
    stars->value = std::clamp(n, 0, 5);
    if (stars->hover == 0) stars->setDisplayValue(stars->value, animate);
    stars->update();
    updateStarsAccessibleName();
}

RatePageHideWatch::RatePageHideWatch(std::function<void()> onHide, QObject* parent)
    : QObject(parent), onHide_(std::move(onHide)) {}

RatePageHideWatch::~RatePageHideWatch() = default;

bool RatePageHideWatch::eventFilter(QObject* watched, QEvent* event) {
    // Reacts to a Hide event of any object this filter is installed on, then passes the event on
    // unchanged.
    if (event->type() == QEvent::Hide && onHide_) onHide_();
    return QObject::eventFilter(watched, event);
}

}  // namespace Sonvari
