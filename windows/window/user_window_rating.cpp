// The window's side of the rating: the rate page with its view, the rating
// card pinned into the message centre, and the window members through which
// both reach the rating's schedule and web client.
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "news/message_center.h"
#include "online/rating_client.h"
#include "online/rating_schedule.h"
#include "online/rating_state.h"
#include "online/schedule_clock.h"
#include "online/store_review.h"
#include "online/widgets/rate_page_view.h"
#include "online/widgets/rating_card.h"
#include "online/widgets/rating_stars.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"

namespace {

// Width given to every rating card that the pinCard hook builds.
constexpr int kRatingCardWidth = 344;

}  // namespace

// Creates the rating client and the schedule together on the first call. ratingClient is the only
// guard, so every later call returns at once, which lets each action wrapper below call it freely.
// The client's views are gathered anew on each call from whichever of the card and the page view
// exist then, card first, so a removed one is not handed out.
void UserWindow::ensureRatingFlows() {
    if (ratingClient) return;
    ratingClient = new Sonvari::RatingClient(this);
    ratingClient->log = programLogCallback();
    ratingClient->previewMode = uiPreviewOptions().enabled;
    ratingClient->views = [this] {
        std::vector<Sonvari::RatingView*> views;
        if (ratingCard) views.push_back(ratingCard);
        if (ratePageView) views.push_back(ratePageView);
        return views;
    };
    // After a deletion the card goes, and the page view is rebuilt and then refreshed from the
    // stored settings.
    ratingClient->deleted = [this] {
        removeRatingCard();
        rebuildRatePageView();
        refreshRatePage();
    };

    Sonvari::RatingSchedule::Hooks hooks;
    // The window counts as on screen only when it is visible, not minimised, and the mini overlay
    // is not showing.
    hooks.windowOnScreen = [this] {
        return isVisible() && !isMinimized() && !(miniOverlay && miniOverlay->isVisible());
    };
    hooks.modalActive = [] { return QApplication::activeModalWidget() != nullptr; };
    hooks.centreExists = [this] { return messageCenter != nullptr; };
    hooks.cardExists = [this] { return ratingCard != nullptr; };
    // Builds a hidden card parented to the window and hands it to the message centre with the
    // episode; without a centre the card stays a hidden child. The destroyed handler clears
    // ratingCard only while it still points at this card, so a replaced card that is deleted later
    // cannot null out its successor.
    hooks.pinCard = [this](int episode) {
        auto* card = new Sonvari::RatingCard(this, kRatingCardWidth, false);
        // Shown by the news page's stack, never over the window.
        card->hide();
        ratingCard = card;
        connect(card, &QObject::destroyed, this, [this, card] {
            if (ratingCard == card) ratingCard = nullptr;
        });
        wireRatingCard(card);
        if (messageCenter) messageCenter->setRatingCard(card, episode);
    };
    hooks.flushPending = [this] { flushPendingRating(); };
    ratingSchedule = new Sonvari::RatingSchedule(std::move(hooks), nullptr, this);
    ratingSchedule->log = programLogCallback();
}

// The stretches of 2 above and 3 below place the rating column a little above the middle.
// rebuildRatePageView returns at once without ratePageContainer, so the container must be set
// first. The preview returns before the minute counter and the schedule start.
QWidget* UserWindow::buildRatePage(QWidget* parent) {
    QWidget* page = Sonvari::makeHeightForWidthColumn(parent);
    page->setObjectName(QStringLiteral("menuPageRate"));
    auto* box = static_cast<QVBoxLayout*>(page->layout());
    box->setContentsMargins(0, 6, 0, 0);
    ratePageContainer = Sonvari::makeHeightForWidthColumn(page);
    box->addStretch(2);
    box->addWidget(ratePageContainer);
    box->addStretch(3);

    ensureRatingFlows();
    rebuildRatePageView();
    if (uiPreviewOptions().enabled) return page;

    // The counter gets a predicate, so regulationEnabled is read at each count rather than once
    // here. The schedule starts from the event loop, after this page has been returned to its
    // caller.
    ratingMinuteTimer = ratingSchedule->startMinuteCounter([this] { return regulationEnabled; });
    QTimer::singleShot(0, this, [this] { startRatingSchedule(); });
    return page;
}

// Replaces the page view: the old one is hidden at once and deleted later. The pointer is cleared
// first, so the old view's destroyed handler, which compares pointers, leaves the new view in
// place.
void UserWindow::rebuildRatePageView() {
    if (!ratePageContainer) return;
    if (ratePageView) {
        ratePageView->hide();
        ratePageView->deleteLater();
        ratePageView = nullptr;
    }
    auto* view = new Sonvari::RatePageView(ratePageContainer);
    view->onRate = [this](int stars) { rateAndOpenStore(stars); };
    view->onComment = [this](const QString& comment) { submitRatingComment(comment); };
    view->onRetryStore = [this] { retryStoreReview(); };
    view->onDelete = [this] { deleteRating(); };

    // Leaving the page during the hand-over drops the click; hiding or
    // minimising the whole window does not.
    auto* watch = new Sonvari::RatePageHideWatch(
        [this, view] {
            // isVisibleTo(window) stays true while only the whole window is hidden or minimised.
            // The click is therefore dropped only when the page itself is left while the hand-over
            // timer runs, and the stars then fall back to the stored rating.
            if (view->isVisibleTo(view->window()) || !view->handOverTimer->isActive()) return;
            view->handOverTimer->stop();
            view->setShownStars(Sonvari::storedRatingStars(), false);
            view->updateHint();
            view->updateStatus();
            if (ratingClient) ratingClient->say(QStringLiteral("RATING: page left during the hand-over, click dropped"));
        },
        view);
    view->installEventFilter(watch);
    connect(view, &QObject::destroyed, this, [this, view] {
        if (ratePageView == view) ratePageView = nullptr;
    });
    ratePageContainer->layout()->addWidget(view);
    ratePageView = view;
}

// In the preview, a value starting with done first writes a finished 4-star rating so that the
// rated layout can be seen; the comment counts as sent only for done_sent.
void UserWindow::refreshRatePage() {
    Sonvari::RatePageView* view = ratePageView;
    if (!view) return;
    namespace K = Sonvari::RatingKeys;
    const bool preview = uiPreviewOptions().enabled;
    const QString previewValue = preview ? qEnvironmentVariable("SONVARI_UI_PREVIEW_RATING") : QString();
    if (preview && previewValue.startsWith(QLatin1String("done"))) {
        QSettings seed = Sonvari::ratingSettings();
        seed.setValue(K::status, QStringLiteral("done"));
        seed.setValue(K::stars, 4);
        seed.setValue(K::doneAt, Sonvari::ratingIsoTime(Sonvari::systemScheduleClock().nowUtc()));
        seed.setValue(K::doneVersion, QCoreApplication::applicationVersion());
        seed.setValue(K::commentSent, previewValue == QLatin1String("done_sent"));
    }

    QSettings settings = Sonvari::ratingSettings();
    // Without a stored rating the view shows 0 stars, unrated, and nothing else is read. With a
    // stored rating, a non-empty pending JSON marks the send as deferred, and an unsent pending
    // comment is put back in the box, cut to kMaxCommentChars.
    if (!Sonvari::hasStoredRating(settings)) {
        view->setShownStars(0, false);
        view->showUnrated();
        return;
    }
    view->setShownStars(settings.value(K::stars, 0).toInt(), false);
    view->showRated();
    view->storeFailed = false;
    view->updateStoreButton();
    view->sendDeferred = !settings.value(K::pendingJson).toString().isEmpty();
    if (settings.value(K::commentSent, false).toBool()) {
        view->markCommentDone();
    } else {
        const QString pending = settings.value(K::pendingComment).toString();
        if (!pending.isEmpty()) {
            view->commentBox->setPlainText(cutText(pending, Sonvari::RatePageView::kMaxCommentChars));
            view->commentBuffered = true;
            view->updateCommentControls();
        }
    }
    view->updateHint();
    view->updateStatus();

    // These cases apply only in the preview. done_updated re-rates with 5 stars, done_same feeds
    // the stored stars to the star row's chosen callback, and done_fallback shows the failed store
    // state. Every done_ value except done_sent then logs the status text and whether the store
    // link shows (1) or not (0).
    if (!preview) return;
    if (previewValue == QLatin1String("done_updated")) {
        view->setShownStars(5, false);
        rateAndOpenStore(5);
    } else if (previewValue == QLatin1String("done_same")) {
        if (view->stars->onChosen) view->stars->onChosen(Sonvari::storedRatingStars());
    } else if (previewValue == QLatin1String("done_fallback")) {
        view->storeFailed = true;
        view->storeButton->setVisible(true);
        view->updateStatus();
    }
    if (previewValue.startsWith(QLatin1String("done_")) && previewValue != QLatin1String("done_sent") && ratingClient)
        ratingClient->say(QStringLiteral("RATING: preview %1 status=\"%2\" storeLink=%3")
                              .arg(previewValue, view->statusLabel->isHidden() ? QString() : view->statusLabel->text())
                              .arg(view->storeButton->isHidden() ? 0 : 1));
}

// Does nothing until ensureRatingFlows has built the schedule.
void UserWindow::startRatingSchedule() {
    if (!ratingSchedule) return;
    ratingSchedule->start(QCoreApplication::arguments(), startedHidden, QCoreApplication::applicationVersion());
}

void UserWindow::pinRatingCard(Sonvari::ScheduleTimer* timer, bool freshEpisode, const QString& appVersion) {
    if (ratingSchedule) ratingSchedule->pin(timer, freshEpisode, appVersion);
}

// The settings object lives only in this block, so its destructor writes the answer out before the
// card is removed and an open rate page is closed.
void UserWindow::answerRatingPrompt(Sonvari::RatingStatus status, const char* word) {
    {
        QSettings settings = Sonvari::ratingSettings();
        Sonvari::recordRatingAnswer(settings, status);
    }
    if (ratingClient) ratingClient->say(QStringLiteral("RATING: %1").arg(QString::fromLatin1(word)));
    removeRatingCard();
    if (pageOpen && currentPage == PageRate) closeMenuPage(true);
}

// Rating, comment, retry and delete take the same window paths as the page view. Later and Never
// record an answer, and reporting a problem opens the feedback page with kind 1 and the stored
// stars.
void UserWindow::wireRatingCard(Sonvari::RatingCard* card) {
    card->onRate = [this](int stars) { rateAndOpenStore(stars); };
    card->onComment = [this](const QString& comment) { submitRatingComment(comment); };
    card->onLater = [this] { answerRatingPrompt(Sonvari::RatingStatus::Later, "later"); };
    card->onNever = [this] { answerRatingPrompt(Sonvari::RatingStatus::Never, "never"); };
    card->onRetryStore = [this] { retryStoreReview(); };
    card->onReportProblem = [this] {
        feedbackRating = Sonvari::storedRatingStars();
        setFeedbackKind(1);
        openMenuPage(PageFeedback);
    };
    card->onDelete = [this] { deleteRating(); };
}

// Reparenting to the window takes the card out of the news stack before it is deleted, and the
// centre's slot is emptied only while it still holds this card. With no card, the method only
// clears ratingCard.
void UserWindow::removeRatingCard() {
    Sonvari::RatingCard* card = ratingCard;
    if (card) {
        // Out of the news stack, back to the window.
        card->hide();
        card->setParent(this);
    }
    if (messageCenter && card && messageCenter->ratingCard() == card) messageCenter->setRatingCard(nullptr, 0);
    if (card) card->deleteLater();
    ratingCard = nullptr;
}

// Each action wrapper builds the rating flows first, so it also works before the rate page exists.
void UserWindow::rateAndOpenStore(int stars) {
    ensureRatingFlows();
    ratingClient->rateAndOpenStore(stars);
}

void UserWindow::submitRatingComment(const QString& comment) {
    ensureRatingFlows();
    ratingClient->submitComment(comment);
}

void UserWindow::deleteRating() {
    ensureRatingFlows();
    ratingClient->deleteRating();
}

void UserWindow::flushPendingRating() {
    ensureRatingFlows();
    ratingClient->flushPending();
}

void UserWindow::retryStoreReview() {
    ensureRatingFlows();
    ratingClient->retryStore();
}
