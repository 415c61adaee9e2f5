// The window's side of the news: the message centre made with the news page
// and its callbacks, the unread dots of the menu button, the drawer rows and
// the tray, the news and goals pages with their refresh buttons, the rule
// that counts a page as viewed after a second on screen, and the tray
// balloon for an important new card while the window is hidden.
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "news/card_widgets.h"
#include "news/message_center.h"
#include "news/news_stack.h"
#include "news/preview_feed.h"
#include "online/rating_state.h"
#include "online/schedule_clock.h"
#include "platform/qt/tray.h"
#include "windows/window/news_ui_state.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/icon_buttons.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"
#include "widgets/tray_balloons.h"

namespace {

// A feed older than this is fetched again when a page opens.
constexpr qint64 kStaleMs = 900000;
// The view time after which an open page's cards count as viewed.
constexpr qint64 kPageViewMs = 1000;
// No balloon in the first two minutes after the centre was made: the cached
// cards of a fresh start are not news to the user yet.
constexpr qint64 kBalloonGraceMs = 120000;
// Links the window to a MessageCenter. newsEnsureCenter makes it once and wires its callbacks, so
// changes to dots, state, fetch results and new cards flow back into the dot refresh, page
// rebuilds, the refresh buttons and the balloon check. Opening the news or goals page clears this
// visit's viewed set, rebuilds the page and fetches only when the feed is stale. The 200 ms timer
// that openMenuPage starts then drives onNewsPageViewTimer, which marks the page viewed once the
// panel has been seen for a second. High-priority unread cards become a balloon only while the
// window is hidden and after a grace period.
constexpr qint64 kBalloonGraceSlackMs = 500;
// Floor for the grace retry delay; with elapsed 119800 ms the computed 700 ms is raised to 1000
// ms.
constexpr qint64 kBalloonMinRetryMs = 1000;
constexpr int kBalloonShowMs = 8000;
// A click on a balloon older than this belongs to another balloon.
constexpr qint64 kBalloonClickMs = 15000;
// The page's probe point lies at most this far below the panel's top.
constexpr int kProbeMaxDepth = 160;


}  // namespace

// With no newsLog set, the line is dropped.
void UserWindow::newsSay(const QString& line) const {
    if (newsLog) newsLog(line);
}

// A clock injected through newsSeams takes precedence, which makes the grace period, the view
// second and the click window follow that clock.
Sonvari::ScheduleClock* UserWindow::newsClock() const {
    return newsSeams.clock ? newsSeams.clock : &Sonvari::systemScheduleClock();
}

MessageCenter::RequestContext UserWindow::newsRequestContext() const {
    MessageCenter::RequestContext context;
    context.version = QCoreApplication::applicationVersion();
    context.lang = languageCode();
    context.channel = Sonvari::readInstallChannel() ? QStringLiteral("store") : QStringLiteral("website");
    context.audience = QStringList{QStringLiteral("everyone")};
    return context;
}

void UserWindow::newsEnsureCenter() {
    // Made only once; buildMenuPage calls this for both the news and the goals page, and the
    // second call returns here.
    if (messageCenter) return;
    auto* centre = new MessageCenter(this, QString(), QStringLiteral("Sonvari"), QStringLiteral("Sonvari"), QString(),
                                     QString(), newsSeams);
    messageCenter = centre;
    centre->log = [this](const QString& line) { newsSay(line); };
    centre->setRequestContext(newsRequestContext());
    centre->notifyChanged(false);
    centre->audienceProvider = [] { return QStringList{QStringLiteral("everyone")}; };
    // Start of the balloon grace period, read later from the same clock in newsShowBalloon.
    newsCenterCreatedMs = newsClock()->nowMs();

    // The balloon check is posted through a zero-delay timer, so it runs after the callback that
    // asked for it has returned.
    auto balloonSoon = [this] { QTimer::singleShot(0, this, [this] { newsShowBalloon(); }); };
    centre->dotsChanged = [this, balloonSoon] {
        newsRefreshDots();
        balloonSoon();
    };
    centre->stateChanged = [this] {
        newsRefreshDots();
        // Only an open news or goals page is rebuilt. The visit's viewed set is passed along so
        // cards seen on this visit keep their dots, and the view count starts again for the
        // rebuilt cards.
        if (!pageOpen) return;
        if (currentPage == PageNews || currentPage == PageGoals) {
            newsRebuildStack(messageCenter, currentPage == PageGoals ? goalsPage : newsPage, currentPage == PageGoals,
                             newsViewedThisVisit);
            newsRestartViewTimer();
        }
    };
    centre->fetchFinished = [this] {
        // The centre is read again at call time, so a callback that arrives without a centre does
        // nothing.
        MessageCenter* c = messageCenter;
        if (!c) return;
        const NewsDots::Dots dots = c->dots();
        newsSay(QStringLiteral("NEWS: fetch %1 http=%2, %3 card(s), %4 new message(s)%5")
                      .arg(c->lastFetchFailed() ? QStringLiteral("failed (cache kept)") : QStringLiteral("ok"))
                      .arg(c->lastHttpStatus())
                      .arg(c->cards().size())
                      .arg(dots.unread)
                      .arg(dots.ratingDot ? QStringLiteral(", rating new") : QString()));
        // Both pages' refresh buttons follow the finished fetch, whichever page is open.
        newsUpdateActionButton(c, newsPage);
        newsUpdateActionButton(c, goalsPage);
        // The offline hint joins the open page.
        if (pageOpen && c->lastFetchFailed() && (currentPage == PageNews || currentPage == PageGoals))
            newsRebuildStack(c, currentPage == PageGoals ? goalsPage : newsPage, currentPage == PageGoals,
                             newsViewedThisVisit);
    };
    // The card list is ignored; newsShowBalloon works out its own candidates from the visible
    // cards.
    centre->newCards = [balloonSoon](const QList<SvCard::Card>&) { balloonSoon(); };

    // A preview loads the built-in feed and returns before start() and before the ready line is
    // logged.
    if (uiPreviewOptions().enabled) {
        centre->loadFeed(SvCard::previewFeed(), false);
        return;
    }
    centre->start();
    const NewsDots::Dots dots = centre->dots();
    const MessageCenter::RequestContext& context = centre->requestContext();
    newsSay(QStringLiteral("NEWS: centre ready, %1 cached card(s), %2 new message(s), ch=%3 aud=%4 base=%5")
                  .arg(centre->cards().size())
                  .arg(dots.unread)
                  .arg(context.channel, context.audience.join(QLatin1Char(',')), centre->apiBase()));
}

// The action name goes both onto the page as a property and onto the refresh button as its object
// name; buildMenuPage finds the button by that name to connect its click.
QWidget* UserWindow::buildNewsPage(QWidget* parent, const QString& actionName) {
    auto* page = new QWidget(parent);
    page->setStyleSheet(QStringLiteral("background:transparent;"));
    page->setProperty(kNewsActionProperty, actionName);
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(0, 6, 0, 0);
    box->setSpacing(0);

    auto* placeholder = new QWidget(page);
    placeholder->setObjectName(QLatin1String(kNewsStackName));
    placeholder->setStyleSheet(QStringLiteral("background:transparent;"));
    box->addWidget(placeholder);

    auto* row = new QWidget(page);
    row->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* rowBox = new QHBoxLayout(row);
    rowBox->setContentsMargins(0, 18, 0, 0);
    rowBox->setSpacing(0);
    rowBox->addStretch();
    auto* refresh = new QPushButton(i18n_news::strings().newsRefresh, row);
    refresh->setObjectName(actionName);
    refresh->setFixedHeight(28);
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setStyleSheet(mutedLinkButtonStyle());
    rowBox->addWidget(refresh);
    box->addWidget(row);
    box->addStretch();
    return page;
}

void UserWindow::newsOpenPage() {
    MessageCenter* c = messageCenter;
    if (!c || !newsPage) return;
    // Clearing first drops the dots kept from any earlier visit.
    newsViewedThisVisit.clear();
    newsRebuildStack(c, newsPage, false, newsViewedThisVisit);
    // True only when fetchIfStale began a fetch; it serves only the log line, and a preview never
    // fetches.
    const bool fetching = !uiPreviewOptions().enabled && c->fetchIfStale(kStaleMs);
    newsUpdateActionButton(c, newsPage);
    // The news page counts the visible non-goal cards, and newsOpenGoals counts the goal cards.
    int listed = 0;
    for (const SvCard::Card& card : c->visibleCards())
        if (!isGoalCard(card)) ++listed;
    newsSay(QStringLiteral("NEWS: page open, %1 message(s) listed, %2 new%3%4")
                  .arg(listed)
                  .arg(c->dots().unread)
                  .arg(c->ratingCard() ? QStringLiteral(", rating pinned") : QString(),
                       fetching ? QStringLiteral(", fetching (stale)") : QString()));
}

void UserWindow::newsOpenGoals() {
    MessageCenter* c = messageCenter;
    if (!c || !goalsPage) return;
    newsViewedThisVisit.clear();
    newsRebuildStack(c, goalsPage, true, newsViewedThisVisit);
    if (!uiPreviewOptions().enabled) c->fetchIfStale(kStaleMs);
    newsUpdateActionButton(c, goalsPage);
    int listed = 0;
    for (const SvCard::Card& card : c->visibleCards())
        if (isGoalCard(card)) ++listed;
    newsSay(QStringLiteral("NEWS: goals open, %1 goal(s) listed").arg(listed));
}

// A refresh fetches whatever the feed's age; fetchFinished updates the button again when the
// answer comes.
void UserWindow::onNewsRefreshClicked() {
    if (!messageCenter || uiPreviewOptions().enabled) return;
    newsSay(QStringLiteral("NEWS: refresh requested"));
    messageCenter->fetch();
    newsUpdateActionButton(messageCenter, newsPage);
}

void UserWindow::onGoalsRefreshClicked() {
    if (!messageCenter || uiPreviewOptions().enabled) return;
    newsSay(QStringLiteral("NEWS: refresh requested (goals)"));
    messageCenter->fetch();
    newsUpdateActionButton(messageCenter, goalsPage);
}

// Pushes the centre's dots to the drawer rows, the menu button, the news line and the tray
// tooltip. Each write is compared first, so repeat calls with unchanged dots cause no repaint or
// tooltip reset.
void UserWindow::newsRefreshDots() {
    MessageCenter* c = messageCenter;
    if (!c) return;
    const NewsDots::Dots dots = c->dots();
    if (drawerSurface) {
        if (auto* goals = drawerSurface->findChild<DrawerRow*>(QStringLiteral("menuGoals"))) goals->setBadge(dots.goalsDot);
        if (auto* news = drawerSurface->findChild<DrawerRow*>(QStringLiteral("menuNews"))) news->setBadge(dots.menuDot);
    }
    if (menuButton) {
        if (menuButton->property("unread").toBool() != dots.newsDot) {
            menuButton->setProperty("unread", dots.newsDot);
            menuButton->update();
        }
        const QString tip = dots.newsDot ? i18n_msg::strings().msgNewMessages : i18n_main::strings().accountTitle;
        if (menuButton->toolTip() != tip) {
            menuButton->setToolTip(tip);
            menuButton->setAccessibleName(tip);
        }
    }
    NewsUiState::refreshLine(*this);
    const QString badge = newsBadgeText();
    if (badge != newsBadge) {
        newsBadge = badge;
        updateTrayToolTip();
    }
}

// Empty with no centre or no unread cards; one unread gives newsBadgeOne, and 3 gives
// newsBadgeMany with 3 filled in.
QString UserWindow::newsBadgeText() const {
    if (!messageCenter) return QString();
    const int unread = messageCenter->dots().unread;
    if (unread <= 0) return QString();
    const i18n_news::Strings& texts = i18n_news::strings();
    return unread == 1 ? texts.newsBadgeOne : texts.newsBadgeMany.arg(unread);
}

void UserWindow::newsRefreshIfStale() {
    newsRefreshDots();
    if (messageCenter && !uiPreviewOptions().enabled) messageCenter->fetchIfStale(kStaleMs);
}

// Runs on each tick of the view timer. The timer stops when the page closed or is neither news nor
// goals, and also when nothing on the open page is left to view. Otherwise the page must stay seen
// for a whole second.
void UserWindow::onNewsPageViewTimer() {
    MessageCenter* c = messageCenter;
    const bool newsOpen = currentPage == PageNews;
    if (!pageOpen || !(newsOpen || currentPage == PageGoals) || !c) {
        if (newsViewTimer) newsViewTimer->stop();
        return;
    }
    // The unviewed rating question counts as pending only on the news page.
    bool pending = newsOpen && c->ratingCard() && !c->ratingViewedThisEpisode();
    if (!pending) {
        for (const SvCard::Card& card : c->visibleCards()) {
            // Skips the other page's cards: on the news page newsOpen is true, so goal cards are
            // passed over.
            if (isGoalCard(card) == newsOpen) continue;
            if (!c->isCardRead(card.key, card.revision)) {
                pending = true;
                break;
            }
        }
    }
    if (!pending) {
        if (newsViewTimer) newsViewTimer->stop();
        return;
    }
    // Once marked, later ticks do nothing until newsRestartViewTimer or a new opening resets the
    // flag.
    if (newsPageViewedDone) return;

    // Seen means a shown, unminimised window with no tour, no modal dialog and the panel not
    // hidden.
    bool seen = isVisible() && !isMinimized() && !(windowState() & Qt::WindowMinimized) && !NewsUiState::tourRunning(*this) &&
                QApplication::activeModalWidget() == nullptr && pageHost && !pageHost->isHidden();
    if (seen) {
        const QRect panel = pageHost->geometry();
        // The probe sits mid-width and half the panel's height down, capped at 160. With the
        // panel's top at 44, a height of 500 gives y 204 and a height of 200 gives y 144.
        const QPoint probe(panel.center().x(), panel.top() + std::min(panel.height() / 2, kProbeMaxDepth));
        // childAt returns the topmost child at the probe, so anything covering the panel there
        // makes the page count as unseen.
        QWidget* hit = rect().contains(probe) ? childAt(probe) : nullptr;
        seen = hit && (hit == pageHost || pageHost->isAncestorOf(hit));
    }
    if (!seen) {
        // Any interruption resets the count, so the second must be unbroken.
        newsVisibleSinceMs = -1;
        return;
    }
    const qint64 now = newsClock()->nowMs();
    // First seen at 10000 ms: the tick at 10800 returns, and the one at 11000 (difference 1000,
    // not below 1000) marks the page.
    if (newsVisibleSinceMs < 0) newsVisibleSinceMs = now;
    if (now - newsVisibleSinceMs < kPageViewMs) return;
    newsPageViewedDone = true;
    if (newsViewTimer) newsViewTimer->stop();
    newsMarkPageViewed();
}

// Unread cards of the open page go into the visit's viewed set before they are marked, so stacks
// rebuilt during this visit keep their dots. Then the centre marks them, and the rating question
// on the news page.
void UserWindow::newsMarkPageViewed() {
    MessageCenter* c = messageCenter;
    if (!c) return;
    const bool goals = currentPage == PageGoals;
    const QList<SvCard::Card> visible = c->visibleCards();
    int count = 0;
    for (const SvCard::Card& card : visible) {
        if (isGoalCard(card) != goals || c->isCardRead(card.key, card.revision)) continue;
        ++count;
        newsViewedThisVisit.insert(revisionKey(card));
    }
    // Taken before the cards are marked, and only for the news page.
    const bool ratingPending = !goals && c->ratingCard() && !c->ratingViewedThisEpisode();
    c->markViewedKeys(newsCardKeys(visible, goals));
    if (ratingPending) c->markRatingQuestionViewed();
    newsSay(QStringLiteral("NEWS: %1 page viewed for 1 s, %2 card(s) now viewed%3")
                  .arg(goals ? QStringLiteral("goals") : QStringLiteral("news"))
                  .arg(count)
                  .arg(ratingPending ? QStringLiteral(", rating question viewed") : QString()));
}

void UserWindow::newsRestartViewTimer() {
    newsVisibleSinceMs = -1;
    newsPageViewedDone = false;
    if (newsViewTimer && pageOpen) newsViewTimer->start();
}

void UserWindow::newsShowBalloon() {
    MessageCenter* c = messageCenter;
    if (!c || !trayIcon || uiPreviewOptions().enabled) return;
    QList<SvCard::Card> candidates;
    for (const SvCard::Card& card : c->visibleCards()) {
        // Candidates are non-goal cards of priority high that are unread and not yet notified.
        if (isGoalCard(card) || card.priority != QLatin1String("high")) continue;
        if (c->isCardRead(card.key, card.revision)) continue;
        if (c->cardStateIs(QStringLiteral("notified"), card.key, card.revision)) continue;
        candidates.append(card);
    }
    if (candidates.isEmpty()) return;
    auto markAll = [c, &candidates] {
        for (const SvCard::Card& card : candidates) c->markNotified(card.key, card.revision);
    };
    // The user sees the window (and soon the line and the dots): no balloon.
    if (isVisible() && !isMinimized()) {
        // Marking every candidate notified means none of them ever makes a balloon later.
        markAll();
        return;
    }
    const qint64 now = newsClock()->nowMs();
    const qint64 elapsed = now - newsCenterCreatedMs;
    // Within the grace period one retry is scheduled for half a second after it ends: elapsed
    // 30000 ms gives 120000 + 500 - 30000 = 90500 ms.
    if (elapsed < kBalloonGraceMs) {
        if (!balloonRetryTimer) {
            balloonRetryTimer = new Sonvari::ScheduleTimer(newsClock(), this);
            balloonRetryTimer->setSingleShot(true);
            connect(balloonRetryTimer, &Sonvari::ScheduleTimer::timeout, this, [this] { newsShowBalloon(); });
        }
        // A pending retry is left alone, so repeat calls during the grace do not push it back.
        if (!balloonRetryTimer->isActive())
            balloonRetryTimer->start(std::max(kBalloonGraceMs + kBalloonGraceSlackMs - elapsed, kBalloonMinRetryMs));
        return;
    }
    // Only the first candidate's title and text are shown, yet all candidates are marked notified
    // below.
    const SvCard::Card& first = candidates.first();
    const QString lang = SvCard::displayLanguage(first, languageCode());
    const SvCard::Body body = SvCard::bodyFor(first, lang);
    showNewsBalloonMessage(body.title, SvCard::balloonText(body));
    // Starts the window in which a click on the balloon is honoured.
    lastBalloonMs = now;
    markAll();
    newsSay(QStringLiteral("NEWS: balloon %1 (window hidden, %2 s after start)")
                  .arg(revisionKey(first))
                  .arg(elapsed / 1000));
}

void UserWindow::onNewsBalloonClicked() {
    const qint64 now = newsClock()->nowMs();
    // Zero means no balloon is waiting for a click; a click more than 15 s later is ignored.
    // Resetting to zero makes a second click do nothing.
    if (lastBalloonMs <= 0 || now - lastBalloonMs > kBalloonClickMs) return;
    lastBalloonMs = 0;
    newsSay(QStringLiteral("NEWS: balloon clicked, news page"));
    NewsUiState::openNewsPage(*this);
}

// Through the icon's dispatcher, so that a click reaches this balloon's
// action only while it is the last one shown.
void UserWindow::showNewsBalloonMessage(const QString& title, const QString& text) {
    if (TrayBalloons* balloons = TrayBalloons::of(trayIcon))
        balloons->show(TrayBalloons::Source::News, title, text, QSystemTrayIcon::Information, kBalloonShowMs, this,
                       [this] { onNewsBalloonClicked(); });
}
