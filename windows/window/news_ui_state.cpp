/*
 * Decides on each refresh whether the window's news line is shown or hidden, and schedules a later
 * refresh when a tour blocks an important card. refreshLine reads the message centre's dots and
 * checks what covers the main view. When a tour blocks the card, it queues one refresh for the
 * tour's end or starts one 3 s retry; two window flags keep repeated refreshes from stacking these
 * up. ensureWatch puts a single NewsWatcher on the window, the drawer scrim and the page host, and
 * the watcher turns their show, hide and state events into one refreshLine call on the next
 * event-loop turn. The line's click reaches the page through openNewsPage.
 */
#include "windows/window/news_ui_state.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "news/message_center.h"
#include "news/news_line.h"
#include "news/news_stack.h"
#include "windows/window/mini_overlay.h"
#include "windows/tour/tour_run.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/page_chrome.h"

namespace {

// The line spans the window width minus kLineX on each side; for a 380 px window that is 380 - 2 *
// 18 = 344 px.
constexpr int kLineX = 18;
constexpr int kLineY = 54;
constexpr int kLineHeight = 20;
constexpr int kTourRetryMs = 3000;

// Many shows and hides in one event-loop turn (the drawer and its scrim, a
// page and the panel) give one refresh on the next turn.
class NewsWatcher : public QObject {
public:
    NewsWatcher(std::function<void()> callback, QObject* parent) : QObject(parent), callback_(std::move(callback)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type t = event->type();
        // Only the first matching event of a turn schedules a refresh. pending_ is cleared before
        // the callback runs, so events the refresh itself causes schedule another one.
        if ((t == QEvent::Show || t == QEvent::Hide || t == QEvent::WindowStateChange) && !pending_ && callback_) {
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                pending_ = false;
                callback_();
            });
        }
        // The base filter returns false, so the watched object still gets every event.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> callback_;
    bool pending_ = false;
};


}  // namespace

bool NewsUiState::tourDeferring(const UserWindow& window) { return window.tourArmed && window.tourRun; }

bool NewsUiState::tourRunning(const UserWindow& window) { return window.tourRun && window.tourRun->running; }

void NewsUiState::ensureWatch(UserWindow& window) {
    if (!window.newsWatcher) {
        // The callback checks the QPointer so that a refresh queued just before the window's
        // destruction does nothing.
        QPointer<UserWindow> self(&window);
        window.newsWatcher = new NewsWatcher(
            [self] {
                if (self) refreshLine(*self);
            },
            &window);
    }
    // The scrim and page host may still be null on early refreshes. This runs on every refresh, so
    // each is watched once it exists.
    QObject* const candidates[] = {&window, window.drawerScrim, window.pageHost};
    for (QObject* object : candidates) {
        if (!object) continue;
        bool known = false;
        // A destroyed object's QPointer reads null and matches nothing, so a dead entry never
        // hides a new object.
        for (const QPointer<QObject>& watched : window.newsWatched) known = known || watched == object;
        if (known) continue;
        object->installEventFilter(window.newsWatcher);
        window.newsWatched.append(object);
    }
}

void NewsUiState::refreshLine(UserWindow& w) {
    MessageCenter* centre = w.messageCenter;
    // Without a centre nothing happens, not even the watching.
    if (!centre) return;
    ensureWatch(w);
    const NewsDots::Dots dots = centre->dots();
    const bool important = dots.hasImportant;

    const bool tour = w.tourActive();
    const bool mini = w.miniOverlay && !w.miniOverlay->isHidden();
    const bool preview = uiPreviewOptions().enabled && !w.previewShowsNewsLine;
    const bool show = important && !tour && !w.drawerOpen && !w.pageOpen && !mini && !preview;

    // An armed tour queues one refresh for its end. A running tour without that queue polls every
    // kTourRetryMs instead. Each flag is cleared inside its callback before the refresh, so a
    // still-running tour re-arms it.
    if (important && tour) {
        QPointer<UserWindow> self(&w);
        if (tourDeferring(w) && !w.newsLineTourDeferred) {
            w.newsLineTourDeferred = true;
            w.deferUntilTourEnd([self] {
                if (!self) return;
                self->newsLineTourDeferred = false;
                refreshLine(*self);
            });
        } else if (tourRunning(w) && !w.newsLineTourRetry) {
            w.newsLineTourRetry = true;
            QTimer::singleShot(kTourRetryMs, &w, [self] {
                if (!self) return;
                self->newsLineTourRetry = false;
                refreshLine(*self);
            });
        }
    }

    NewsLine* line = w.newsLine;
    if (show) {
        if (!line) {
            line = new NewsLine(&w);
            QPointer<UserWindow> self(&w);
            line->clicked = [self] {
                if (!self) return;
                self->newsSay(QStringLiteral("NEWS: line \"Lesen\" clicked"));
                openNewsPage(*self);
            };
            w.newsLine = line;
        }
        const i18n_news::Strings& texts = i18n_news::strings();
        // With exactly one important card, its title shows in the card's display language, or no
        // title when none is found. Otherwise the count text shows, for example "3" filled into
        // newsLineCount.
        if (dots.important == 1) {
            const SvCard::Card& card = dots.firstImportant;
            const QString lang = SvCard::displayLanguage(card, languageCode());
            const QString title = lang.isEmpty() ? QString() : SvCard::bodyFor(card, lang).title;
            line->setTexts(texts.newsLineNew, title, texts.newsRead);
        } else {
            line->setTexts(texts.newsLineCount.arg(dots.important), QString(), texts.newsRead);
        }
        line->setGeometry(kLineX, kLineY, w.width() - 2 * kLineX, kLineHeight);
        // Keeping the line under the scrim lets an opening drawer cover it.
        if (w.drawerScrim) line->stackUnder(w.drawerScrim);
        // The log line is written only on the change from hidden to shown.
        if (line->isHidden()) {
            line->show();
            w.newsSay(QStringLiteral("NEWS: line shown, %1 new message(s), first %2")
                          .arg(dots.important)
                          .arg(revisionKey(dots.firstImportant)));
        }
        // New texts, a new size and the show repaint it; nothing else does.
        return;
    }
    if (!line || line->isHidden()) return;
    line->hide();
    // The reasons are checked in the order of the show condition. When an important card is
    // blocked by none of the earlier causes, the preview must be the cause.
    const char* reason = !important ? "nothing new"
                         : tour     ? "tour"
                         : w.drawerOpen ? "menu"
                         : w.pageOpen   ? "page"
                         : mini         ? "mini"
                                        : "preview";
    w.newsSay(QStringLiteral("NEWS: line hidden (%1)").arg(QLatin1String(reason)));
}

void NewsUiState::openNewsPage(UserWindow& w) {
    // The window is brought forward at once. The page opening itself goes through
    // deferUntilTourEnd, so it waits behind a tour that queues items.
    if (!w.isVisible() || w.isMinimized()) w.bringToFront();
    QPointer<UserWindow> self(&w);
    w.deferUntilTourEnd([self] {
        if (self) self->openMenuPage(UserWindow::PageNews);
    });
}
