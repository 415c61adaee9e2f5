/*
 * Builds the rating card, a fixed-width frame that is either bordered or embedded without a
 * border. A question label sits above two pages stacked in one column: the input page with its
 * status line, stars and Later/Never buttons, and the thanks page with read-only stars, the
 * comment box, counter, buttons, notes and delete. Choosing stars shows the hand-over text and
 * starts a single-shot timer whose timeout reports through onRate. The rating flows then call
 * showRated, which swaps the pages, and setters that change flags and toggle the notes. After each
 * change, fitHeight recomputes the heights from the fixed inner width.
 */
#include "online/widgets/rating_card.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/i18n_tables.h"
#include "online/widgets/comment_box.h"
#include "online/widgets/rating_stars.h"
#include "widgets/theme.h"

namespace Sonvari {

namespace {

// Gives "#rrggbb" text for use in style sheets.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

QLabel* makeWrappedLabel(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

QLabel* makeCardNote(const QString& text, QWidget* parent) {
    QLabel* note = makeWrappedLabel(
        text, QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(hex(CardColors::muted)), parent);
    note->setContentsMargins(0, 10, 0, 0);
    // Each note starts hidden; the flow setters show it.
    note->hide();
    return note;
}

void setStarsAccessibleName(RatingStars* stars) {
    stars->setAccessibleName(i18n_msg::strings().rateStarsOf.arg(stars->value));
}

}  // namespace

QWidget* makeHeightForWidthColumn(QWidget* parent) {
    auto* column = new QWidget(parent);
    column->setStyleSheet(QStringLiteral("background:transparent;"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets wrapped labels inside the column take their height from the width they
    // get.
    policy.setHeightForWidth(true);
    column->setSizePolicy(policy);
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    return column;
}

QString ratingLabelStyle(const QString& color) {
    return QStringLiteral("color:%1;font-size:%2px;background:transparent;").arg(color).arg(13);
}

// Returns the text unchanged if it fits within limit or has at most 2 characters. Otherwise, it
// turns into a line break the one space that makes the wider of the two lines narrowest. Text
// without such a space is returned as it is.
QString balanceTwoLines(const QString& text, const QFontMetrics& metrics, int limit) {
    if (metrics.horizontalAdvance(text) <= limit || text.size() <= 2) return text;
    qsizetype best = -1;
    int bestCost = 0;
    // Indices run from 1 to size-2, so a leading or trailing space is never chosen and neither
    // line can be empty.
    for (qsizetype i = 1; i <= text.size() - 2; ++i) {
        if (text.at(i) != QLatin1Char(' ')) continue;
        const int cost = std::max(metrics.horizontalAdvance(text.left(i)), metrics.horizontalAdvance(text.mid(i + 1)));
        // With strict "<", a tie keeps the earlier space.
        if (best < 0 || cost < bestCost) {
            best = i;
            bestCost = cost;
        }
    }
    if (best < 0) return text;
    QString out = text;
    out[best] = QLatin1Char('\n');
    return out;
}

QPushButton* makeCardButton(const QString& text, const QString& style, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(style);
    return button;
}

RatingCard::RatingCard(QWidget* parent, int width, bool embedded) : QFrame(parent) {
    // A width below kMinWidth is raised to it. Embedded cards use the full width inside, and
    // framed ones subtract kFramedInset; every height measurement below uses innerWidth.
    cardWidth = std::max(width, kMinWidth);
    innerWidth = embedded ? cardWidth : cardWidth - kFramedInset;
    setObjectName(QStringLiteral("svCard"));
    setFrameShape(QFrame::NoFrame);
    setFixedWidth(cardWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (embedded)
        setStyleSheet(QStringLiteral("QFrame#svCard{background:transparent;border:none;}"));
    else
        setStyleSheet(QStringLiteral("QFrame#svCard{background:%1;border:%2px solid %3;border-left:%4px solid "
                                     "%5;border-radius:%6px;}")
                          .arg(hex(CardColors::background))
                          .arg(1)
                          .arg(hex(CardColors::border))
                          .arg(3)
                          .arg(hex(CardColors::accent))
                          .arg(10));

    auto* box = new QVBoxLayout(this);
    if (embedded)
        box->setContentsMargins(0, 0, 0, 0);
    else
        box->setContentsMargins(16, 14, 16, 14);
    box->setSpacing(0);

    const i18n_msg::Strings& t = i18n_msg::strings();
    questionLabel = makeWrappedLabel(
        t.rateQuestion,
        QStringLiteral("color:%1;font-size:%2px;font-weight:700;background:transparent;").arg(hex(CardColors::text)).arg(15),
        this);
    box->addWidget(questionLabel);
    box->addSpacing(6);

    // Both pages are built before handOverTimer exists. The build code does not touch the timer.
    buildInputPage();
    buildThanksPage();
    box->addWidget(inputPage);
    box->addWidget(thanksPage);
    // Only the input page shows at first, and fitHeight sizes visible pages only.
    thanksPage->hide();

    handOverTimer = new QTimer(this);
    handOverTimer->setSingleShot(true);
    connect(handOverTimer, &QTimer::timeout, this, [this] {
        // A value of 0 reports nothing. The status line keeps its handing-over text until
        // resetStatus or showRated.
        if (inputStars->value > 0 && onRate) onRate(inputStars->value);
    });

    updateCommentControls();
    updateCounter();
    fitHeight();
}

RatingCard::~RatingCard() = default;

void RatingCard::buildInputPage() {
    const i18n_msg::Strings& t = i18n_msg::strings();
    inputPage = makeHeightForWidthColumn(this);
    // The static_cast holds because makeHeightForWidthColumn always installs a QVBoxLayout.
    auto* box = static_cast<QVBoxLayout*>(inputPage->layout());

    introLabel = makeWrappedLabel(t.rateIntro, ratingLabelStyle(hex(CardColors::muted)), inputPage);
    box->addWidget(introLabel);
    box->addSpacing(8);

    statusLabel = makeWrappedLabel(t.rateStarsHint, ratingLabelStyle(hex(CardColors::muted)), inputPage);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    box->addWidget(statusLabel);
    // The height is fixed to the taller of the two status texts, so switching between them never
    // moves the stars below.
    fixStatusHeight();
    box->addSpacing(12);

    inputStars = new RatingStars(inputPage);
    inputStars->tooltipFormat = starsTooltipFormat();
    setStarsAccessibleName(inputStars);
    // The filter records keyboard or mouse input, which sets the hand-over delay in chooseStars.
    inputStars->installEventFilter(this);
    inputStars->onChosen = [this](int n) { chooseStars(n); };
    box->addWidget(inputStars, 0, Qt::AlignLeft);
    box->addSpacing(14);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    laterButton = makeCardButton(t.rateLater, cardOutlineButtonStyleStates(), inputPage);
    neverButton = makeCardButton(t.rateNever, cardOutlineButtonStyleStates(), inputPage);
    row->addWidget(laterButton);
    row->addStretch();
    row->addWidget(neverButton);
    box->addLayout(row);

    connect(laterButton, &QPushButton::clicked, this, [this] {
        if (busy) return;
        // resetStatus stops a pending hand-over, so a star chosen just before dismissing is never
        // reported.
        resetStatus();
        if (onLater) onLater();
    });
    connect(neverButton, &QPushButton::clicked, this, [this] {
        if (busy) return;
        resetStatus();
        if (onNever) onNever();
    });
}

void RatingCard::buildThanksPage() {
    const i18n_msg::Strings& t = i18n_msg::strings();
    thanksPage = makeHeightForWidthColumn(this);
    auto* box = static_cast<QVBoxLayout*>(thanksPage->layout());

    box->addSpacing(4);
    displayStars = new RatingStars(thanksPage);
    // Display only: the stars ignore the mouse and cannot take focus.
    displayStars->setAttribute(Qt::WA_TransparentForMouseEvents);
    displayStars->setFocusPolicy(Qt::NoFocus);
    displayStars->setCursor(Qt::ArrowCursor);
    box->addWidget(displayStars, 0, Qt::AlignLeft);
    box->addSpacing(12);

    commentPrompt = makeWrappedLabel(t.rateAddWords, ratingLabelStyle(hex(CardColors::muted)), thanksPage);
    box->addWidget(commentPrompt);
    box->addSpacing(10);

    commentBox = makeCommentBox(t.rateCommentPlaceholder, kMaxCommentChars, thanksPage);
    commentBox->setStyleSheet(
        QStringLiteral(
            "QPlainTextEdit{background:#0a1e22;border:1px solid #1a3a44;border-radius:10px;padding:%2px 8px;"
            "color:#e0f4f0;font-size:%3px;selection-background-color:#1f6feb;}"
            "QPlainTextEdit:focus{border:2px solid %1;background:#0e2a30;}"
            "QPlainTextEdit:disabled{color:#3a6a70;}"
            "QScrollBar:vertical{background:transparent;width:8px;margin:6px 1px;}"
            "QScrollBar::handle:vertical{background:#2a5a64;border-radius:4px;min-height:24px;}"
            "QScrollBar::handle:vertical:hover{background:%1;}"
            "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
            "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}")
            .arg(hex(CardColors::link))
            .arg(4)
            .arg(12));
    setCommentBoxLook(commentBox, 10, QColor(0x3a6a70));
    connect(commentBox, &QPlainTextEdit::textChanged, this, [this] {
        updateCounter();
        updateCommentControls();
    });
    box->addWidget(commentBox);
    box->addSpacing(4);

    // Unlike the rate page, this counter shows a value even when the box is empty.
    counterLabel = new QLabel(thanksPage);
    counterLabel->setTextFormat(Qt::PlainText);
    counterLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    counterLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:%2px;background:transparent;").arg(hex(CardColors::muted)).arg(11));
    box->addWidget(counterLabel);
    box->addSpacing(10);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    submitButton = makeCardButton(t.rateSubmit, cardFilledButtonStyleStates(CardColors::accent), thanksPage);
    reportButton = makeCardButton(t.rateReportProblem, cardOutlineButtonStyleStates(), thanksPage);
    row->addWidget(submitButton);
    row->addWidget(reportButton);
    row->addStretch();
    box->addLayout(row);

    storeRow = new QWidget(thanksPage);
    storeRow->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* storeBox = new QHBoxLayout(storeRow);
    storeBox->setContentsMargins(0, 8, 0, 0);
    storeBox->setSpacing(0);
    storeButton = makeCardButton(t.rateOnStore, cardOutlineButtonStyleStates(), storeRow);
    storeBox->addWidget(storeButton);
    storeBox->addStretch();
    // The store row stays hidden until setStoreFailed or showRated sees a failure.
    storeRow->hide();
    box->addWidget(storeRow);

    // Needs the submit, report and store buttons, so it runs after all three exist.
    layoutButtons();

    noteStoreOnly = makeCardNote(t.rateStoreOnly, thanksPage);
    noteStoreWeb = makeCardNote(t.rateStoreWeb, thanksPage);
    notePending = makeCardNote(t.ratePending, thanksPage);
    box->addWidget(noteStoreOnly);
    box->addWidget(noteStoreWeb);
    box->addWidget(notePending);
    box->addSpacing(10);

    deleteButton = new QPushButton(t.rateDelete, thanksPage);
    deleteButton->setFlat(true);
    deleteButton->setCursor(Qt::PointingHandCursor);
    deleteButton->setFocusPolicy(Qt::TabFocus);
    deleteButton->setStyleSheet(
        QStringLiteral("QPushButton{background:transparent;border:none;padding:0;text-align:left;color:%1;font-size:11px;}"
                       "QPushButton:hover{color:%2;text-decoration:underline;}QPushButton:disabled{color:%3;}")
            .arg(hex(CardColors::muted), hex(CardColors::text), hex(CardColors::border)));
    box->addWidget(deleteButton, 0, Qt::AlignLeft);

    connect(submitButton, &QPushButton::clicked, this, [this] {
        // Trimmed text only; a blank comment sends nothing.
        if (busy || commentDone || commentBuffered) return;
        const QString text = commentBox->toPlainText().trimmed();
        if (!text.isEmpty() && onComment) onComment(text);
    });
    connect(reportButton, &QPushButton::clicked, this, [this] {
        if (!busy && onReportProblem) onReportProblem();
    });
    connect(storeButton, &QPushButton::clicked, this, [this] {
        if (!busy && onRetryStore) onRetryStore();
    });
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (!busy && onDelete) onDelete();
    });
}

void RatingCard::chooseStars(int stars) {
    if (busy) return;
    // For example, 0 becomes 1 and 9 becomes 5.
    stars = std::clamp(stars, 1, 5);
    inputStars->value = stars;
    if (inputStars->hover == 0) inputStars->setDisplayValue(stars, true);
    inputStars->update();
    setStarsAccessibleName(inputStars);
    statusLabel->setText(i18n_msg::strings().rateHandingOver);
    // While handing over, the status line switches from the muted colour to the text colour.
    statusLabel->setStyleSheet(ratingLabelStyle(hex(CardColors::text)));
    // Restarting drops an earlier pending choice. The delay is 400 ms for the mouse and 1200 ms
    // for the keyboard.
    handOverTimer->start(lastInputKeyboard ? kKeyboardHandOverMs : kMouseHandOverMs);
    fitHeight();
}

bool RatingCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == inputStars) noteStarsInput(event, lastInputKeyboard);
    return QFrame::eventFilter(watched, event);
}

void RatingCard::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // The buttons exist only after buildThanksPage, so an earlier font change only refits the
        // height.
        if (submitButton && reportButton && storeButton) {
            layoutButtons();
            fixStatusHeight();
        }
        fitHeight();
    } else if (event->type() == QEvent::StyleChange) {
        fitHeight();
    }
}

void RatingCard::resetStatus() {
    handOverTimer->stop();
    // Restores the stars hint in the muted colour that chooseStars replaced.
    statusLabel->setText(i18n_msg::strings().rateStarsHint);
    statusLabel->setStyleSheet(ratingLabelStyle(hex(CardColors::muted)));
    fitHeight();
}

void RatingCard::showRated(int stars, bool notStore, bool protocol) {
    // Stops the timer, so a pending choice does not report again after the flow has already shown
    // the result.
    handOverTimer->stop();
    notStoreChannel = notStore;
    storeProtocol = protocol;
    questionLabel->setText(i18n_msg::strings().rateThanksRating);
    displayStars->value = std::clamp(stars, 0, 5);
    // No animation: the stored rating appears at once.
    if (displayStars->hover == 0) displayStars->setDisplayValue(displayStars->value, false);
    displayStars->update();
    setStarsAccessibleName(displayStars);
    // storeFailed may already be set by setStoreFailed. With protocol=true and storeFailed=false,
    // both the web note and the store row stay hidden.
    noteStoreOnly->setVisible(notStoreChannel);
    noteStoreWeb->setVisible(!storeProtocol || storeFailed);
    storeRow->setVisible(storeFailed);
    inputPage->hide();
    thanksPage->show();
    fitHeight();
}

void RatingCard::setStoreFailed(bool failed) {
    storeFailed = failed;
    noteStoreWeb->setVisible(failed || !storeProtocol);
    storeRow->setVisible(failed);
    fitHeight();
}

void RatingCard::setSendDeferred(bool deferred) {
    sendDeferred = deferred;
    // The pending note shows while either the rating send or the comment waits.
    notePending->setVisible(sendDeferred || commentBuffered);
    fitHeight();
}

void RatingCard::setCommentBuffered() {
    commentBuffered = true;
    updateCommentControls();
    notePending->setVisible(true);
    fitHeight();
}

void RatingCard::setCommentSending(bool on) {
    commentSending = on;
    updateCommentControls();
}

void RatingCard::commentFinished(bool ok, bool deferred) {
    // A success, or a failure that was not deferred, ends the comment: the prompt becomes the
    // thanks text, and the box, counter and submit button hide.
    if (ok || !deferred) {
        commentDone = true;
        commentBuffered = false;
        commentPrompt->setText(i18n_msg::strings().rateGotIt);
        commentBox->hide();
        counterLabel->hide();
        submitButton->hide();
    } else {
        // A deferred failure keeps the text in the box, now read-only, with the pending note
        // shown.
        commentBuffered = true;
        updateCommentControls();
    }
    notePending->setVisible(sendDeferred || commentBuffered);
    fitHeight();
}

void RatingCard::setBusy(bool on) {
    busy = on;
    // Stars, Later, Never, store, report and delete are disabled; the comment box and submit
    // button follow through updateCommentControls.
    for (QWidget* w : {static_cast<QWidget*>(inputStars), static_cast<QWidget*>(laterButton),
                       static_cast<QWidget*>(neverButton), static_cast<QWidget*>(storeButton),
                       static_cast<QWidget*>(reportButton), static_cast<QWidget*>(deleteButton)})
        w->setEnabled(!on);
    updateCommentControls();
}

void RatingCard::commentGivenUp() {
    commentBuffered = false;
    updateCommentControls();
    // With the comment no longer buffered, only a deferred rating send keeps the note visible.
    notePending->setVisible(sendDeferred);
    fitHeight();
}

void RatingCard::updateCommentControls() {
    // Both pointers are null until buildThanksPage has run.
    if (!commentBox || !submitButton) return;
    const bool editable = !(busy || commentDone || commentBuffered || commentSending);
    commentBox->setReadOnly(!editable);
    // Read-only keeps the text scrollable, and only busy disables the box outright.
    commentBox->setEnabled(!busy);
    submitButton->setEnabled(editable && !commentBox->toPlainText().trimmed().isEmpty());
}

void RatingCard::updateCounter() {
    // QString::size counts UTF-16 units, untrimmed: "  hi" counts 4, and a character outside the
    // Basic Multilingual Plane counts 2.
    if (counterLabel) counterLabel->setText(i18n_msg::strings().rateCounter.arg(commentBox->toPlainText().size()));
}

void RatingCard::fixStatusHeight() {
    if (!statusLabel) return;
    const i18n_msg::Strings& t = i18n_msg::strings();
    statusLabel->ensurePolished();
    // Measures both texts that the line can show at innerWidth, restores the current text, and
    // fixes the height to the taller result.
    const QString own = statusLabel->text();
    statusLabel->setMinimumHeight(0);
    statusLabel->setMaximumHeight(QWIDGETSIZE_MAX);
    statusLabel->setText(t.rateStarsHint);
    const int hint = statusLabel->heightForWidth(innerWidth);
    statusLabel->setText(t.rateHandingOver);
    const int handing = statusLabel->heightForWidth(innerWidth);
    statusLabel->setText(own);
    statusLabel->setFixedHeight(std::max(hint, handing));
}

void RatingCard::layoutButtons() {
    const i18n_msg::Strings& t = i18n_msg::strings();
    // Half the inner width less the 8 px spacing: an innerWidth of 300 gives b = 146 and a text
    // limit of 114.
    const int b = (innerWidth - 8) / 2;
    QFont font = submitButton->font();
    // Text widths are measured with a 12 px bold copy of the button font.
    font.setPixelSize(12);
    font.setWeight(QFont::Bold);
    const QFontMetrics metrics(font);
    submitButton->setText(balanceTwoLines(t.rateSubmit, metrics, b - 32));
    reportButton->setText(balanceTwoLines(t.rateReportProblem, metrics, b - 32));
    storeButton->setText(balanceTwoLines(t.rateOnStore, metrics, b - 32));
    for (QPushButton* button : {submitButton, reportButton, storeButton}) button->setFixedWidth(b);
    // Submit and report share one height so their row lines up; the store button keeps its own
    // height.
    const int h = std::max(submitButton->sizeHint().height(), reportButton->sizeHint().height());
    submitButton->setFixedHeight(h);
    reportButton->setFixedHeight(h);
}

void RatingCard::fitHeight() {
    for (QWidget* page : {inputPage, thanksPage}) {
        if (!page || !page->layout()) continue;
        QLayout* layout = page->layout();
        // Both pages are invalidated, but only visible ones get a new fixed height. A hidden page
        // keeps its last one until it is shown and refit.
        layout->invalidate();
        if (!page->isVisibleTo(this)) continue;
        const int forWidth = layout->hasHeightForWidth() ? layout->heightForWidth(innerWidth) : -1;
        // Takes the larger of the height-for-width at innerWidth and the layout's total size hint,
        // so wrapped labels are never cut.
        page->setFixedHeight(std::max(forWidth, layout->totalSizeHint().height()));
    }
    if (QLayout* own = layout()) {
        own->invalidate();
        // Activating at once passes the new page heights to the card before updateGeometry.
        own->activate();
    }
    updateGeometry();
    // Without a parent layout, nothing else would resize the card, so it resizes itself.
    if (!parentWidget() || !parentWidget()->layout()) resize(sizeHint());
}

QSize RatingCard::sizeHint() const {
    const QLayout* own = layout();
    if (!own) return {cardWidth, 0};
    // With the frame's own border, so that it is never clipped.
    const int h = own->hasHeightForWidth() ? own->totalHeightForWidth(cardWidth) : own->totalSizeHint().height();
    return {cardWidth, h};
}

// A minimum equal to the hint keeps layouts from squeezing the card below its content.
QSize RatingCard::minimumSizeHint() const { return sizeHint(); }

}  // namespace Sonvari
