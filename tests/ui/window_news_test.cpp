// The news in the built window, fed from the local server: the news and goals
// pages with the pinned rating card on top, the unread dots of the drawer, the
// menu button and the tray, a page counted as viewed after one second on the
// injected clock (and never while covered), the news line waiting for the
// tour, the one balloon for important cards while the window is hidden, and
// the centre's standby across sleep.
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "app/ui_preview_options.h"
#include "http_fixture.h"
#include "news/card_widgets.h"
#include "news/message_center.h"
#include "news/news_line.h"
#include "news/news_stack.h"
#include "online/reachability.h"
#include "online/schedule_clock.h"
#include "online/widgets/rating_card.h"
#include "platform/qt/tray.h"
#include "tests/news/card_builders.h"
#include "tests/ui/window_view_support.h"
#include "windows/window/news_ui_state.h"
#include "windows/tour/tour_run.h"
#include "widgets/drawer_widgets.h"
#include "widgets/icon_buttons.h"

namespace {

using svtest::HttpResponse;

// Puts the same title and blocks under both "de" and "en", so the card reads the same whichever
// language the window uses; revision defaults to 1 and the priority goes into "behavior".
QJsonObject newsCard(const QString& key, const QString& type, const QString& priority, const QString& title,
                     int revision = 1, const QJsonArray& blocks = {newstest::paragraph("Text")}) {
    QJsonObject c = newstest::card(key, type);
    c["revision"] = revision;
    c["content"] = QJsonObject{{"de", newstest::body(title, blocks)}, {"en", newstest::body(title, blocks)}};
    c["behavior"] = QJsonObject{{"priority", priority}};
    return c;
}

// Runs the window's news on a manual clock and manual reachability, fed from a local HttpFixture
// whose answer is whatever `served` holds when a request arrives, with every news log line
// collected in `logs`.
class WindowNews : public svtest::WindowViewTest {
protected:
    void SetUp() override {
        WindowViewTest::SetUp();
        // The previous application version is kept so TearDown can put it back for later tests.
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        // The tests move this clock only through advanceMs, so fetch delays, view seconds and
        // balloon waits depend only on those steps.
        clock = std::make_unique<Sonvari::ManualScheduleClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
        network = std::make_unique<Sonvari::ManualNetworkReachability>(true);
        server = std::make_unique<svtest::HttpFixture>(1);
        // Only /api/messages is answered; any other path gets 404. The lambda returns `served` at
        // request time, so a later serve() or assignment changes the next answer without a new
        // handler.
        server->setHandler([this](const svtest::HttpRequest& r) {
            if (r.path != QLatin1String("/api/messages")) return HttpResponse::withStatus(404);
            return served;
        });
        // The feed's base when no setting names one.
        ::setenv("SONVARI_API_BASE", server->base().toUtf8().constData(), 1);
        // The centre again, on the manual clock, logging into the test.
        w().newsLog = [this](const QString& line) { logs << line; };
        // The centre the window built is dropped, and the log hook and seams are set before
        // newsEnsureCenter builds the new one, so its "centre ready" line reaches `logs` and it
        // runs on the manual clock.
        delete w().messageCenter;
        w().messageCenter = nullptr;
        w().newsSeams = MessageCenterSeams{clock.get(), network.get()};
        w().newsEnsureCenter();
    }
    // The window goes first because its centre was given raw pointers to the clock and network;
    // both must outlive it.
    void TearDown() override {
        window.reset();
        server.reset();
        network.reset();
        clock.reset();
        QCoreApplication::setApplicationVersion(previousVersion);
        WindowViewTest::TearDown();
    }
    UserWindow& w() { return *window; }
    MessageCenter& centre() { return *w().messageCenter; }
    void serve(const QJsonArray& cards) { served = HttpResponse::ok(newstest::feed(cards)); }
    // Fetches now and waits for the answer and what it sets off.
    void fetch() {
        centre().fetch();
        ASSERT_TRUE(svtest::waitForQt([&] { return !centre().isFetching(); }));
        QCoreApplication::processEvents();
    }
    bool logged(const QString& line) const { return logs.contains(line); }
    int loggedCount(const QString& line) const { return static_cast<int>(logs.count(line)); }
    // A page's first layout item is taken to be its card stack.
    QWidget* stackOf(QWidget* page) const { return page->layout()->itemAt(0)->widget(); }
    // The cards of a page's stack, in order: their titles, "*" when the dot shows.
    QStringList stackCards(QWidget* page) const {
        QStringList out;
        QLayout* box = stackOf(page)->layout();
        for (int i = 0; box && i < box->count(); ++i) {
            QWidget* widget = box->itemAt(i)->widget();
            if (!widget) continue;
            if (qobject_cast<Sonvari::RatingCard*>(widget)) {
                out << QStringLiteral("rating");
            } else if (widget->objectName() == QLatin1String("svCard")) {
                QString title;
                // The title is the last label whose font is not 10 px; 10 px labels are passed
                // over.
                for (QLabel* l : widget->findChildren<QLabel*>())
                    if (l->font().pixelSize() != 10) title = l->text();
                const auto* dot = widget->findChild<SvCard::UnreadDot*>(QLatin1String(SvCard::kUnreadDotName));
                // isHidden rather than isVisible, so a dot counts as shown even when the page
                // itself is off screen.
                out << title + (dot && !dot->isHidden() ? QStringLiteral("*") : QString());
            }
        }
        return out;
    }
    // The card is parented to the window, which owns it, and is 344 px wide like the pages; the
    // centre gets it with its episode number.
    Sonvari::RatingCard* pinRatingCard(int episode) {
        auto* card = new Sonvari::RatingCard(window.get(), 344, false);
        card->hide();
        w().ratingCard = card;
        centre().setRatingCard(card, episode);
        return card;
    }
    // Waits up to 3 s for the page slide to stop, so view ticks and pictures see the page in its
    // final place.
    bool pageSettled() {
        return QTest::qWaitFor([this] { return w().pageAnimation->state() == QAbstractAnimation::Stopped; }, 3000);
    }
    // One tick of the view time after the clock moved on by ms.
    void viewTick(qint64 ms) {
        clock->advanceMs(ms);
        w().onNewsPageViewTimer();
    }
    void savePicture(const QString& name) {
        // Pictures are saved only when SV_PAGE_PICTURES names a folder; otherwise nothing is
        // written.
        const QString dir = qEnvironmentVariable("SV_PAGE_PICTURES");
        if (!dir.isEmpty()) w().grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }

    std::unique_ptr<Sonvari::ManualScheduleClock> clock;
    std::unique_ptr<Sonvari::ManualNetworkReachability> network;
    std::unique_ptr<svtest::HttpFixture> server;
    // An empty feed by default, so a fetch before any serve() still gets 200.
    HttpResponse served = HttpResponse::ok(newstest::feed({}));
    QStringList logs;
    QString previousVersion;
};

TEST_F(WindowNews, TheFetchedFeedFillsTheNewsAndGoalsPagesWithTheRatingCardOnTop) {
    ASSERT_NE(w().newsPage, nullptr);
    ASSERT_NE(w().goalsPage, nullptr);
    // Each page sits in a scroll area of the page stack, and its content is 344 px wide.
    for (int page : {UserWindow::PageNews, UserWindow::PageGoals}) {
        auto* area = qobject_cast<QScrollArea*>(w().pageStack->widget(page));
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->widget(), page == UserWindow::PageNews ? w().newsPage : w().goalsPage);
        EXPECT_EQ(area->widget()->width(), 344);
    }
    // Logged by the centre built in SetUp, before any fetch, so nothing is cached yet.
    EXPECT_TRUE(logged(QStringLiteral("NEWS: centre ready, 0 cached card(s), 0 new message(s), ch=website aud=everyone "
                                      "base=%1")
                           .arg(server->base())));

    // Four cards, two of them goals, so the fetch log counts 2 new messages: goals are not counted
    // as messages.
    serve({newsCard("release", "update", "high", "Version 2.7 ist da", 1,
                    {QJsonObject{{"kind", "badge"}, {"text", "Update"}}, newstest::paragraph("Neu in dieser Version."),
                     QJsonObject{{"kind", "button"}, {"label", "Mehr"}, {"url", "https://sonvari.app/neu"}, {"style", "primary"}},
                     QJsonObject{{"kind", "divider"}}, newstest::paragraph("Danke!")}),
           newsCard("tip", "info", "low", "Ein Tipp", 1,
                    {newstest::paragraph("Mit Strg+Alt+A hältst du die Lautstärke einer App fest."),
                     QJsonObject{{"kind", "list"}, {"items", QJsonArray{"Im Menü unter Tastenkürzel", "Auch im Tray"}}}}),
           newsCard("goal-tv", "goal", "low", "Auf den Fernseher", 1,
                    {QJsonObject{{"kind", "badge"}, {"text", "Geplant"}},
                     newstest::paragraph("Sonvari auf dem Fernseher und auf weiteren Systemen.")}),
           newsCard("goal-app", "goal", "low", "Jede App für sich", 1,
                    {QJsonObject{{"kind", "badge"}, {"text", "In Arbeit"}, {"color", "amber"}},
                     newstest::paragraph("Jede App einzeln messen und regeln.")})});
    fetch();
    ASSERT_EQ(server->requestCount(), 1);
    EXPECT_EQ(server->requests()[0].query.queryItemValue("aud"), "everyone");
    EXPECT_EQ(server->requests()[0].query.queryItemValue("ch"), "website");
    EXPECT_TRUE(logged("NEWS: fetch ok http=200, 4 card(s), 2 new message(s)"));
    pinRatingCard(1);

    w().openMenuPage(UserWindow::PageNews);
    // The rating card comes first, then the two non-goal cards in feed order, both still carrying
    // dots.
    EXPECT_EQ(stackCards(w().newsPage), (QStringList{"rating", "Version 2.7 ist da*", "Ein Tipp*"}));
    EXPECT_TRUE(logged("NEWS: page open, 2 message(s) listed, 2 new, rating pinned"));
    EXPECT_TRUE(w().ratingCard->isVisible());
    ASSERT_TRUE(pageSettled());
    savePicture(QStringLiteral("news_page"));

    w().openMenuPage(UserWindow::PageGoals);
    EXPECT_EQ(stackCards(w().goalsPage), (QStringList{"Auf den Fernseher", "Jede App für sich"}));
    EXPECT_TRUE(logged("NEWS: goals open, 2 goal(s) listed"));
    ASSERT_TRUE(pageSettled());
    savePicture(QStringLiteral("goals_page"));

    // A failed refresh keeps the cards and adds the offline hint to the open page.
    served = HttpResponse::withStatus(503);
    w().findChild<QPushButton*>("goalsRefresh")->click();
    EXPECT_EQ(w().findChild<QPushButton*>("goalsRefresh")->text(), i18n_news::strings().newsChecking);
    ASSERT_TRUE(svtest::waitForQt([&] { return !centre().isFetching(); }));
    EXPECT_TRUE(logged("NEWS: refresh requested (goals)"));
    EXPECT_TRUE(logged("NEWS: fetch failed (cache kept) http=503, 4 card(s), 2 new message(s), rating new"));
    EXPECT_EQ(w().findChild<QPushButton*>("goalsRefresh")->text(), i18n_news::strings().newsRetry);
    bool offline = false;
    for (QLabel* l : stackOf(w().goalsPage)->findChildren<QLabel*>()) offline |= l->text() == i18n_news::strings().newsOffline;
    EXPECT_TRUE(offline);
}

TEST_F(WindowNews, UnreadDotsReachTheDrawerTheMenuButtonAndTheTray) {
    const auto* newsRow = w().findChild<DrawerRow*>("menuNews");
    const auto* goalsRow = w().findChild<DrawerRow*>("menuGoals");
    ASSERT_TRUE(newsRow && goalsRow);
    const i18n_news::Strings& texts = i18n_news::strings();
    // Builds the expected tool tip from the window's own regulation and norm state, so only the
    // badge part differs between checks.
    auto trayTip = [&](const QString& badge) {
        return UserWindow::trayToolTipText(w().regulationEnabled, w().normMode, badge).toStdString();
    };
    EXPECT_FALSE(w().menuButton->property("unread").toBool());

    // Two unread non-goal cards give the "many" badge with 2. The high-priority goal adds no dot
    // to the goals row.
    serve({newsCard("one", "info", "low", "Eins"), newsCard("two", "update", "normal", "Zwei"),
           newsCard("goal", "goal", "high", "Ziel")});
    fetch();
    EXPECT_TRUE(newsRow->badge());
    EXPECT_FALSE(goalsRow->badge()) << "goals never carry a dot";
    EXPECT_TRUE(w().menuButton->property("unread").toBool());
    EXPECT_EQ(w().menuButton->toolTip(), i18n_msg::strings().msgNewMessages);
    EXPECT_EQ(w().menuButton->accessibleName(), i18n_msg::strings().msgNewMessages);
    EXPECT_EQ(w().newsBadgeText(), texts.newsBadgeMany.arg(2));
    EXPECT_EQ(lastTrayEvent("tooltip"), trayTip(texts.newsBadgeMany.arg(2)));

    // One of the two is read, leaving one, so the single-message badge text is used.
    centre().markViewed("one", 1);
    EXPECT_EQ(w().newsBadgeText(), texts.newsBadgeOne);
    EXPECT_EQ(lastTrayEvent("tooltip"), trayTip(texts.newsBadgeOne));

    // With nothing unread, the menu button's tool tip goes back to the account title and the tray
    // badge is empty.
    centre().markAllViewed(false);
    EXPECT_FALSE(newsRow->badge());
    EXPECT_FALSE(w().menuButton->property("unread").toBool());
    EXPECT_EQ(w().menuButton->toolTip(), i18n_main::strings().accountTitle);
    EXPECT_EQ(lastTrayEvent("tooltip"), trayTip(QString()));

    // A rating question alone lights the menu, but adds no badge to the tray.
    pinRatingCard(2);
    EXPECT_TRUE(newsRow->badge());
    EXPECT_TRUE(w().menuButton->property("unread").toBool());
    EXPECT_TRUE(w().newsBadgeText().isEmpty());
}

TEST_F(WindowNews, APageCountsAsViewedAfterOneSecondOnScreen) {
    serve({newsCard("card-a", "info", "normal", "A"), newsCard("card-b", "update", "low", "B"),
           newsCard("goal-g", "goal", "low", "G")});
    fetch();
    pinRatingCard(3);
    w().openMenuPage(UserWindow::PageNews);
    ASSERT_NE(w().newsViewTimer, nullptr);
    EXPECT_TRUE(w().newsViewTimer->isActive());
    // The view timer polls every 200 ms; the tests drive its slot through viewTick instead.
    EXPECT_EQ(w().newsViewTimer->interval(), 200);
    ASSERT_TRUE(pageSettled());

    viewTick(0);
    viewTick(999);
    EXPECT_FALSE(centre().isCardRead("card-a", 1));
    // 0 + 999 + 1 ms: exactly one second, so both news cards and the rating question count as
    // viewed, but not the goal.
    viewTick(1);
    EXPECT_TRUE(centre().isCardRead("card-a", 1));
    EXPECT_TRUE(centre().isCardRead("card-b", 1));
    EXPECT_FALSE(centre().isCardRead("goal-g", 1)) << "the goals page counts its own cards";
    EXPECT_TRUE(centre().ratingViewedThisEpisode());
    EXPECT_TRUE(logged("NEWS: news page viewed for 1 s, 2 card(s) now viewed, rating question viewed"));
    EXPECT_FALSE(w().newsViewTimer->isActive());
    EXPECT_FALSE(w().menuButton->property("unread").toBool());

    // The cards keep their dots while the page stays open, also through a rebuild.
    centre().notifyChanged(false);
    EXPECT_EQ(stackCards(w().newsPage), (QStringList{"rating", "A*", "B*"}));
    w().closeMenuPage(false);
    EXPECT_TRUE(w().newsViewedThisVisit.isEmpty());
    w().openMenuPage(UserWindow::PageNews);
    EXPECT_EQ(stackCards(w().newsPage), (QStringList{"rating", "A", "B"}));
    // The 200 ms timer's first tick finds nothing left to count and stops it
    // (waited for: a busy machine may run that tick late).
    EXPECT_TRUE(QTest::qWaitFor([this] { return !w().newsViewTimer->isActive(); }, 30000))
        << "nothing left to count: the first tick stops it";

    // The goals page: its goal, and no rating question.
    w().openMenuPage(UserWindow::PageGoals);
    ASSERT_TRUE(pageSettled());
    viewTick(0);
    viewTick(1000);
    EXPECT_TRUE(centre().isCardRead("goal-g", 1));
    EXPECT_TRUE(logged("NEWS: goals page viewed for 1 s, 1 card(s) now viewed"));
}

TEST_F(WindowNews, ACoveredPageIsNeverCountedAndItsSecondStartsAgain) {
    struct Case {
        const char* name;
        // Each cover step returns the step that undoes it, so one loop can run every case.
        std::function<std::function<void()>(UserWindow&)> cover;  // returns the uncover step
    };
    const Case cases[] = {
        {"modal dialog",
         [](UserWindow& win) {
             auto* dialog = new QDialog(&win);
             dialog->setModal(true);
             dialog->show();
             return std::function<void()>([dialog] { delete dialog; });
         }},
        {"running tour",
         [](UserWindow& win) {
             // A running tour counts as cover; the run object is reused, so uncovering only clears
             // `running`.
             TourRun* run = win.tourEnsureRun();
             run->running = true;
             return std::function<void()>([run] { run->running = false; });
         }},
        {"another widget at the probe point",
         [](UserWindow& win) {
             // Covers everything below the 52 px header and is raised above the page, so the
             // page's probe point lands on this widget.
             auto* cover = new QWidget(&win);
             cover->setGeometry(0, 52, win.width(), win.height() - 52);
             cover->show();
             cover->raise();
             return std::function<void()>([cover] { delete cover; });
         }},
        {"hidden window",
         [](UserWindow& win) {
             win.hide();
             // Captures the window by reference; the window outlives the loop.
             return std::function<void()>([&win] { win.show(); });
         }},
    };
    int revision = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new revision per case makes the same key "card" unread again, so each case starts from
        // an unread card.
        ++revision;
        serve({newsCard("card", "info", "normal", "Karte", revision)});
        fetch();
        w().openMenuPage(UserWindow::PageNews);
        ASSERT_TRUE(pageSettled());
        const std::function<void()> uncover = k.cover(w());
        viewTick(0);
        // 5000 ms pass while covered, yet nothing counts, and the start mark is cleared to -1.
        viewTick(5000);
        EXPECT_FALSE(centre().isCardRead("card", revision));
        EXPECT_EQ(w().newsVisibleSinceMs, -1);
        uncover();
        QCoreApplication::processEvents();
        // After uncovering, the timing restarts: 999 ms is not enough, and the 1000th ms marks the
        // card read.
        viewTick(0);
        viewTick(999);
        EXPECT_FALSE(centre().isCardRead("card", revision)) << "the full second again";
        viewTick(1);
        EXPECT_TRUE(centre().isCardRead("card", revision));
        // Closing the page lets the next case reopen it from a fresh start.
        w().closeMenuPage(false);
    }
}

TEST_F(WindowNews, TheNewsLineWaitsForTheFirstStartTour) {
    const i18n_news::Strings& texts = i18n_news::strings();
    // A first-start tour is due: start-up items queue behind it.
    TourRun* run = w().tourEnsureRun();
    // An armed tour queues start-up items, so after the fetch the line stays hidden and is queued
    // exactly once.
    w().tourArmed = true;
    serve({newsCard("release", "update", "high", "Version 2.7 ist da"), newsCard("quiet", "info", "low", "Leise")});
    fetch();
    EXPECT_TRUE(w().newsLine == nullptr || w().newsLine->isHidden());
    EXPECT_TRUE(w().newsLineTourDeferred);
    EXPECT_EQ(run->deferred.size(), 1u);
    // A second refresh while deferred must not queue the line again; the queue stays at one item.
    NewsUiState::refreshLine(w());
    EXPECT_EQ(run->deferred.size(), 1u) << "queued once";

    // Running the queued items shows the line: one new high-priority card, so the "new" pattern
    // with its title. The low-priority card is not counted ("1 new message(s)").
    w().runDeferredStartupItems();
    ASSERT_NE(w().newsLine, nullptr);
    EXPECT_TRUE(w().newsLine->isVisible());
    EXPECT_FALSE(w().newsLineTourDeferred);
    EXPECT_EQ(w().newsLine->pattern(), texts.newsLineNew);
    EXPECT_EQ(w().newsLine->title(), "Version 2.7 ist da");
    EXPECT_EQ(w().newsLine->linkText(), texts.newsRead);
    // An 18 px margin on each side gives width - 36; the line is 20 px high, placed at 54.
    EXPECT_EQ(w().newsLine->geometry(), QRect(18, 54, w().width() - 36, 20));
    EXPECT_TRUE(logged("NEWS: line shown, 1 new message(s), first release@1"));

    // A later tour (its deferral already queued the line once): the rule runs
    // again every 3 s while it lasts.
    w().tourArmed = true;
    run->running = true;
    w().newsLineTourDeferred = true;
    NewsUiState::refreshLine(w());
    EXPECT_TRUE(w().newsLine->isHidden());
    EXPECT_TRUE(logged("NEWS: line hidden (tour)"));
    EXPECT_TRUE(w().newsLineTourRetry);
    run->running = false;
    w().tourArmed = false;
    w().newsLineTourDeferred = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w().newsLineTourRetry; }, 5000));
    EXPECT_TRUE(w().newsLine->isVisible());
}

TEST_F(WindowNews, TheNewsLineMakesWayAndItsLinkOpensTheNewsPage) {
    serve({newsCard("one", "update", "high", "Eins"), newsCard("two", "info", "normal", "Zwei")});
    fetch();
    ASSERT_NE(w().newsLine, nullptr);
    EXPECT_TRUE(w().newsLine->isVisible());
    // Two non-low cards: the count pattern with 2 and no single title.
    EXPECT_EQ(w().newsLine->pattern(), i18n_news::strings().newsLineCount.arg(2));
    EXPECT_TRUE(w().newsLine->title().isEmpty());

    w().openDrawer();
    EXPECT_TRUE(w().newsLine->isHidden());
    EXPECT_TRUE(logged("NEWS: line hidden (menu)"));
    w().closeDrawer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().newsLine->isVisible(); }, 3000)) << "back once the scrim is hidden";

    // "Read": the news page opens.
    ASSERT_TRUE(w().newsLine->clicked);
    w().newsLine->clicked();
    EXPECT_TRUE(logged("NEWS: line \"Lesen\" clicked"));
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().currentPage, UserWindow::PageNews);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().newsLine->isHidden(); }, 3000));
    EXPECT_TRUE(logged("NEWS: line hidden (page)"));

    // Only unread cards of low priority: the dot shows, the line does not.
    w().closeMenuPage(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().newsLine->isVisible(); }, 3000));
    serve({newsCard("low", "info", "low", "Leise")});
    fetch();
    EXPECT_TRUE(w().menuButton->property("unread").toBool());
    EXPECT_TRUE(w().newsLine->isHidden());
    EXPECT_TRUE(logged("NEWS: line hidden (nothing new)"));
}

TEST_F(WindowNews, AnImportantCardWhileHiddenRaisesOneBalloonThatOpensTheNewsPage) {
    w().hide();
    const QString longText(230, QChar(u'x'));
    serve({newsCard("first", "update", "high", "Version 2.7 ist da", 1, {newstest::paragraph(longText)}),
           newsCard("second", "warning", "high", "Achtung"), newsCard("normal", "info", "normal", "Normal"),
           newsCard("goal", "goal", "high", "Ziel")});
    // The first fetch, 6 s after the start; 30 s in, the balloon still waits.
    clock->advanceMs(6000);
    ASSERT_TRUE(svtest::waitForQt([&] { return server->requestCount() == 1 && !centre().isFetching(); }));
    QCoreApplication::processEvents();
    clock->advanceMs(24000);
    EXPECT_TRUE(trayEvents("balloon").empty());
    ASSERT_NE(w().balloonRetryTimer, nullptr);
    EXPECT_EQ(w().balloonRetryTimer->remainingMs(), 90500);

    clock->advanceMs(90500);
    const auto balloons = trayEvents("balloon");
    ASSERT_EQ(balloons.size(), 1u);
    // The body is cut to 197 characters plus "...", 200 in all; then come the icon kind and an
    // 8000 ms display time.
    const std::string expected = "Version 2.7 ist da|" + longText.left(197).toStdString() + "...|information|8000";
    EXPECT_EQ(balloons[0], expected);
    EXPECT_TRUE(logged("NEWS: balloon first@1 (window hidden, 120 s after start)"));
    // Both high-priority non-goal cards become notified, yet only one balloon is raised, for the
    // first. The normal card and the goal are not notified.
    for (const char* key : {"first", "second"}) EXPECT_TRUE(centre().cardStateIs("notified", key, 1)) << key;
    for (const char* key : {"normal", "goal"}) EXPECT_FALSE(centre().cardStateIs("notified", key, 1)) << key;

    // A click within 15 s opens the news page once.
    clock->advanceMs(14000);
    w().trayIcon->simulateMessageClick();
    EXPECT_TRUE(logged("NEWS: balloon clicked, news page"));
    EXPECT_TRUE(w().isVisible());
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().currentPage, UserWindow::PageNews);
    w().trayIcon->simulateMessageClick();
    EXPECT_EQ(loggedCount("NEWS: balloon clicked, news page"), 1);

    // Once the grace is over, a new card while hidden is announced at once,
    // and a click 20 s later does nothing.
    w().closeMenuPage(false);
    w().hide();
    serve({newsCard("third", "offer", "high", "Angebot")});
    fetch();
    ASSERT_EQ(trayEvents("balloon").size(), 2u);
    EXPECT_EQ(trayEvents("balloon")[1], "Angebot|Text|information|8000");
    // 20 s is past the click window, so the click neither logs nor shows the window.
    clock->advanceMs(20000);
    w().trayIcon->simulateMessageClick();
    EXPECT_EQ(loggedCount("NEWS: balloon clicked, news page"), 1);
    EXPECT_FALSE(w().isVisible());

    // While the window is on screen a new card only becomes notified.
    w().show();
    serve({newsCard("fourth", "offer", "high", "Sichtbar")});
    fetch();
    EXPECT_EQ(trayEvents("balloon").size(), 2u);
    EXPECT_TRUE(centre().cardStateIs("notified", "fourth", 1));
}

TEST_F(WindowNews, TheCentreRestsWhileThePcSleepsAndFetchesAfterTheWakeUp) {
    // The no-op scheduler keeps the engine's resume steps from running, so only the centre's
    // standby is exercised.
    w().scheduleStep = [](int, QObject*, std::function<void()>) {};  // the engine's resume steps are not under test
    serve({});
    w().onSystemSuspend();
    EXPECT_TRUE(logged("MESSAGES: standby, fetch timers stopped"));
    centre().fetch();
    EXPECT_TRUE(logged("MESSAGES: fetch ignored, the PC is in standby"));
    // A minute in standby brings no request, not even the first fetch that would come at 6 s.
    clock->advanceMs(60000);
    EXPECT_EQ(server->requestCount(), 0) << "not even the first fetch";

    w().onSystemResume();
    EXPECT_TRUE(logged("MESSAGES: resume, fetch in 15.0 s"));
    // Resume waits 15 s: 14 999 ms brings no request, and the next millisecond sends the fetch.
    clock->advanceMs(14999);
    EXPECT_EQ(server->requestCount(), 0);
    clock->advanceMs(1);
    EXPECT_TRUE(logged("MESSAGES: resume fetch"));
    EXPECT_TRUE(server->waitForRequests(1));
}

TEST_F(WindowNews, OpeningTheDrawerFetchesOnlyAStaleFeed) {
    serve({newsCard("one", "info", "low", "Eins")});
    fetch();
    ASSERT_EQ(server->requestCount(), 1);
    // 600 000 ms (ten minutes) old is fresh enough that opening the drawer does not fetch; after
    // 300 001 more, 900 001 ms in all, it does.
    clock->advanceMs(600000);
    w().openDrawer();
    EXPECT_FALSE(centre().isFetching()) << "ten minutes old";
    w().closeDrawer();
    clock->advanceMs(300001);
    w().openDrawer();
    EXPECT_TRUE(centre().isFetching());
    ASSERT_TRUE(server->waitForRequests(2));
}

TEST_F(WindowNews, ThePreviewShowsItsBuiltInFeedAndNeverFetches) {
    UiPreviewOptions& preview = uiPreviewOptions();
    preview.enabled = true;
    // Restore switches the preview off when the test leaves, even through a failed ASSERT.
    struct Restore {
        UiPreviewOptions& p;
        ~Restore() { p.enabled = false; }
    } restore{preview};
    // The centre is rebuilt so it starts in preview mode with the four built-in cards.
    delete w().messageCenter;
    w().messageCenter = nullptr;
    w().newsEnsureCenter();
    ASSERT_EQ(centre().cards().size(), 4);
    EXPECT_EQ(centre().cards()[0].key, "update-2-6-48");
    EXPECT_EQ(centre().cards()[1].key, "goal-per-app");
    EXPECT_TRUE(w().menuButton->property("unread").toBool());
    EXPECT_TRUE(w().newsLine == nullptr || w().newsLine->isHidden()) << "the line waits for a preview state";

    // Neither the refresh button, the balloon request nor ten minutes of clock send anything to
    // the server.
    w().findChild<QPushButton*>("newsRefresh")->click();
    w().openMenuPage(UserWindow::PageNews);
    const QStringList news = stackCards(w().newsPage);
    ASSERT_EQ(news.size(), 1);
    EXPECT_TRUE(news[0].startsWith("Version 2.6.48")) << news[0].toStdString();
    w().openMenuPage(UserWindow::PageGoals);
    EXPECT_EQ(stackCards(w().goalsPage).size(), 3);
    w().hide();
    w().newsShowBalloon();
    clock->advanceMs(600000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(trayEvents("balloon").empty());
    EXPECT_EQ(server->requestCount(), 0);

    // The line appears in preview only when previewShowsNewsLine asks for it.
    w().previewShowsNewsLine = true;
    w().closeMenuPage(false);
    w().show();
    NewsUiState::refreshLine(w());
    ASSERT_NE(w().newsLine, nullptr);
    EXPECT_TRUE(w().newsLine->isVisible());
}

}  // namespace
