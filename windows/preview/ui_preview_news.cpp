// The UI preview's news states: the message centre filled with a built-in
// feed, then the dots, the news line and the pages that result, reported in
// the log.
#include "windows/preview/ui_preview_news.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "news/message_center.h"
#include "news/news_line.h"
#include "news/preview_feed.h"
#include "online/schedule_clock.h"
#include "windows/preview/ui_preview.h"
#include "windows/window/user_window.h"
#include "widgets/icon_buttons.h"
#include "windows/ui_common.h"

namespace {

using uicommon::bit;

// Invalid JSON or a missing "cards" key yields an empty array.
QJsonArray feedCards(const QByteArray& feed) { return QJsonDocument::fromJson(feed).object().value(u"cards").toArray(); }

// The news line's cards with the preview feed's update card as the third.
QByteArray pageViewedFeed() {
    QJsonArray cards = feedCards(SvCard::newsLinePreviewFeed());
    for (const QJsonValue& card : feedCards(SvCard::previewFeed())) {
        if (card.toObject().value(u"key").toString() != QLatin1String("update-2-6-48")) continue;
        // Inserts at index min(2, size): third place, or at the end when there are fewer than two
        // cards, e.g. index 1 with one card; each card with that key is inserted.
        cards.insert(std::min<qsizetype>(2, cards.size()), card);
    }
    // Wrapped with "ok": true like a feed response, in compact form.
    return QJsonDocument(QJsonObject{{"ok", true}, {"cards", cards}}).toJson(QJsonDocument::Compact);
}

// 1.5 s after the news page opened: the page must count as viewed by now.
void checkNewsViewed(UserWindow* window) {
    MessageCenter* centre = window->messageCenter;
    const NewsDots::Dots dots = centre ? centre->dots() : NewsDots::Dots{};
    int below = 0;
    if (auto* area = window->pageStack ? qobject_cast<QScrollArea*>(window->pageStack->currentWidget()) : nullptr) {
        if (QWidget* content = area->widget()) {
            // A card whose top is at or below the viewport's bottom edge is counted as not yet
            // scrolled into view.
            const int edge = area->viewport()->height();
            for (QWidget* card : content->findChildren<QWidget*>(QStringLiteral("svCard")))
                if (card->mapTo(area->viewport(), QPoint(0, 0)).y() >= edge) ++below;
        }
    }
    appendLog(QStringLiteral("UI_PREVIEW news viewed after 1.5 s: hamburger=%1 newsRow=%2 new=%3 keptCardDots=%4 "
                             "cardsBelowEdge=%5")
                  .arg(bit(dots.newsDot), bit(dots.menuDot))
                  .arg(dots.unread)
                  .arg(window->newsViewedThisVisit.size())
                  .arg(below));
    // The news dot still lit means the page was not counted as viewed.
    if (dots.newsDot) window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED news page not viewed after 1.5 s"));
}

}  // namespace

Sonvari::ScheduleClock* previewViewClock() {
    class RunningClock final : public Sonvari::ScheduleClock {
    public:
        RunningClock() { started_.start(); }
        // Preview time plus the milliseconds since the clock was first requested, e.g. 2500 ms
        // after the first call it reads previewNowUtc plus 2500.
        qint64 nowMs() const override { return previewNowUtc().toMSecsSinceEpoch() + started_.elapsed(); }

    private:
        QElapsedTimer started_;
    };
    // One clock for the process, started on the first call.
    static RunningClock clock;
    return &clock;
}

PreviewNewsState previewNewsState(UserWindow* window) {
    PreviewNewsState state;
    // False when the window has no news line or it is not visible.
    state.lineVisible = window->newsLine && window->newsLine->isVisible();
    if (MessageCenter* centre = window->messageCenter) {
        const NewsDots::Dots dots = centre->dots();
        state.important = dots.hasImportant;
        state.unread = dots.unread;
        state.menuDot = dots.newsDot;
    }
    return state;
}

PreviewNewsLineTarget previewNewsLineTarget(UserWindow* window) {
    PreviewNewsLineTarget target;
    if (NewsLine* line = window->newsLine) {
        target.widget = line;
        // The link centre in the news line's own coordinates; both fields keep their defaults when
        // there is no line.
        target.linkCentre = line->layout().linkRect.center();
    }
    return target;
}

QWidget* UserWindow::applyNewsPreviewState(const QString& state) {
    newsEnsureCenter();
    MessageCenter* centre = messageCenter;
    // Without a message centre nothing is loaded and nothing is logged.
    if (!centre) return nullptr;
    const QByteArray previewFeed = SvCard::previewFeed();
    if (state == QLatin1String("news_line")) {
        centre->loadFeed(SvCard::newsLinePreviewFeed(), false);
        previewShowsNewsLine = true;
    } else if (state == QLatin1String("news_line_count")) {
        centre->loadFeed(previewFeed, false);
        previewShowsNewsLine = true;
    } else if (state == QLatin1String("news_menu_nothing_new") || state == QLatin1String("news_menu_news_new") ||
               state == QLatin1String("news_menu_goal_only") || state == QLatin1String("news_menu_rating_new")) {
        centre->loadFeed(previewFeed, false);
        // nothing_new and rating_new mark everything viewed with true, goal_only with false;
        // news_new leaves the feed unviewed.
        if (state == QLatin1String("news_menu_nothing_new") || state == QLatin1String("news_menu_rating_new"))
            centre->markAllViewed(true);
        else if (state == QLatin1String("news_menu_goal_only"))
            centre->markAllViewed(false);
        if (state == QLatin1String("news_menu_rating_new")) {
            // Any pinned object lights the rating dot; the card itself is not pictured.
            auto* pinned = new QWidget(this);
            pinned->hide();
            centre->setRatingCard(pinned, 1);
        }
        openDrawer();
        newsRefreshIfStale();
    } else if (state == QLatin1String("news_page_viewed")) {
        centre->loadFeed(pageViewedFeed(), false);
        openMenuPage(PageNews);
        // Bound to the window as context, so the check does not run if the window is gone within
        // the 1.5 s.
        QTimer::singleShot(1500, this, [this] { checkNewsViewed(this); });
    } else if (state == QLatin1String("news_hamburger_tip")) {
        centre->loadFeed(previewFeed, false);
        // Falls back to 30,30 in window coordinates when there is no menu button.
        const QPoint anchor = menuButton ? menuButton->mapTo(this, menuButton->rect().center()) : QPoint(30, 30);
        placePreviewTip(this, anchor, menuButton ? menuButton->toolTip() : QString(), false);
    } else {
        flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED unknown news state: ") + state);
        return nullptr;
    }

    // Dots are refreshed before they are read so the log line matches what is shown.
    newsRefreshDots();
    const NewsDots::Dots dots = centre->dots();
    appendLog(QStringLiteral("UI_PREVIEW news state=%1 hamburger=%2 newsRow=%3 goalsRow=%4 new=%5 rating=%6 line=%7 "
                             "lineCount=%8")
                  .arg(state, bit(dots.newsDot), bit(dots.menuDot), bit(dots.goalsDot))
                  .arg(dots.unread)
                  .arg(bit(dots.ratingDot), bit(newsLine && !newsLine->isHidden()))
                  .arg(dots.important));
    appendLog(QStringLiteral("UI_PREVIEW news hamburger tooltip=\"%1\" accessible=\"%2\" trayHint=\"%3\"")
                  .arg(menuButton ? menuButton->toolTip() : QString(),
                       menuButton ? menuButton->accessibleName() : QString(), newsBadgeText()));
    return nullptr;
}
