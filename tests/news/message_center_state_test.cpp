/*
 * Checks which cards a centre shows, and how read, seen and rating state become its dots and
 * notifications. CardState answers every timer-driven fetch with a 304, so cards come only from
 * loadFeed through load(). The manual clock drives the card timer, which fires 250 ms after each
 * window edge and never waits longer than kCardTimerMaxMs. Read state is checked both through the
 * centre and directly in the settings it writes under messages/.
 */
#include <QJsonArray>

#include "centre_fixture.h"
#include "platform/faults.h"

namespace {

using namespace newstest;
using svtest::HttpResponse;

// Window edges go into targeting as ISO text.
QString iso(const QDateTime& t) { return t.toString(Qt::ISODate); }

class CardState : public CentreTest {
protected:
    void SetUp() override {
        CentreTest::SetUp();
        // Fetches that the timers start get an empty answer.
        server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::withStatus(304); });
    }
    // Starts the centre unless started is false, counts dotsChanged calls, and loads the cards as
    // the centre's feed.
    MessageCenter& load(const QJsonArray& cards, bool started = true) {
        MessageCenter& c = make();
        c.dotsChanged = [this] { ++dotsCalls; };
        if (started) c.start();
        EXPECT_TRUE(c.loadFeed(feed(cards), false));
        return c;
    }
    int dotsCalls = 0;
};

TEST_F(CardState, EligibilityTable) {
    const QDateTime now = clock->nowUtc();
    struct Case {
        const char* name;
        QJsonObject targeting;
        const char* channel;  // the installation's
        bool visible;
    };
    // A channel must match exactly unless the card says all, and an empty install channel sees no
    // store card. Versions compare as numbers, so 2.6 is below 2.6.50, and an unreadable bound is
    // ignored. At the current time startsAt is inclusive and endsAt exclusive.
    const Case cases[] = {
        {"plain", {}, "website", true},
        {"store card, website install", {{"channel", "store"}}, "website", false},
        {"store card, store install", {{"channel", "store"}}, "store", true},
        {"store card, unknown install", {{"channel", "store"}}, "", false},
        {"all channels", {{"channel", "all"}}, "store", true},
        {"everyone", {{"audience", "everyone"}}, "website", true},
        {"beta audience", {{"audience", "beta"}}, "website", false},
        {"min = app", {{"minVersion", "2.6.50"}, {"maxVersion", "2.6.50"}}, "website", true},
        {"max 2.6", {{"maxVersion", "2.6"}}, "website", false},
        {"min 2.7", {{"minVersion", "2.7"}}, "website", false},
        {"unreadable min", {{"minVersion", "2.7-beta"}}, "website", true},
        {"starts in 10 min", {{"startsAt", iso(now.addSecs(600))}}, "website", false},
        {"started", {{"startsAt", iso(now.addSecs(-1))}}, "website", true},
        {"starts now", {{"startsAt", iso(now)}}, "website", true},
        {"ended", {{"endsAt", iso(now.addSecs(-60))}}, "website", false},
        {"ends now", {{"endsAt", iso(now)}}, "website", false},
        {"ends later", {{"endsAt", iso(now.addSecs(1))}}, "website", true},
    };
    for (const Case& k : cases) {
        MessageCenter& c = load({withTargeting(card("card-a"), k.targeting)});
        auto context = c.requestContext();
        context.channel = k.channel;
        c.setRequestContext(context);
        EXPECT_EQ(c.isEligible(c.cards()[0]), k.visible) << k.name;
        EXPECT_EQ(c.visibleCards().size(), k.visible ? 1 : 0) << k.name;
        centres.clear();
    }
}

TEST_F(CardState, AnUnreadableAppVersionTestsNoBounds) {
    MessageCenter& c = load({withTargeting(card("card-a"), {{"minVersion", "9.0"}})});
    auto context = c.requestContext();
    // With an app version that does not parse, even a minimum of 9.0 does not hide the card.
    context.version = "dev-build";
    c.setRequestContext(context);
    EXPECT_EQ(c.visibleCards().size(), 1);
}

TEST_F(CardState, ShowOnceCardsLeaveWhenSeen) {
    // Cards are show-once unless their behaviour says otherwise: seeing revision 1 hides once,
    // while always stays. Republishing once as revision 2 shows it again and makes it the only
    // unread card, as always keeps its unchanged revision.
    MessageCenter& c = load({card("once"), withBehavior(card("always"), {{"showOnce", false}})});
    c.markSeen("once", 1);
    c.markSeen("always", 1);
    EXPECT_EQ(keys(c.visibleCards()), QStringList{"always"});
    QJsonObject republished = card("once");
    republished["revision"] = 2;
    ASSERT_TRUE(c.loadFeed(feed({republished, withBehavior(card("always"), {{"showOnce", false}})}), false));
    EXPECT_EQ(keys(c.visibleCards()), (QStringList{"once", "always"}));
    EXPECT_EQ(keys(c.unreadVisibleCards()), QStringList{"once"});
}

TEST_F(CardState, TheCardTimerFollowsTheNextWindowEdge) {
    const QDateTime now = clock->nowUtc();
    MessageCenter& c = load({withTargeting(card("later"), {{"startsAt", iso(now.addSecs(600))}}),
                             withTargeting(card("far"), {{"endsAt", iso(now.addDays(3))}})});
    QList<SvCard::Card> fresh;
    c.newCards = [&](const QList<SvCard::Card>& cards) { fresh = cards; };
    clock->advanceMs(6000);  // the first fetch (an empty answer)
    ASSERT_TRUE(settle(c));
    const int before = dotsCalls;
    EXPECT_EQ(keys(c.visibleCards()), QStringList{"far"});
    // At 600249 ms the start edge at 600000 has passed, and visibleCards, computed on demand,
    // already shows it. dotsChanged waits for the card timer, which fires 250 ms after the edge.
    clock->advanceMs(600000 - 6000 + 249);
    EXPECT_EQ(keys(c.visibleCards()), (QStringList{"later", "far"})) << "the window is open";
    EXPECT_EQ(dotsCalls, before) << "but the timer has not run yet";
    clock->advanceMs(1);
    EXPECT_EQ(dotsCalls, before + 1);
    EXPECT_TRUE(fresh.isEmpty()) << "a timer is no fetch";
    // Next: the poll, restarted by the first fetch; the card timer waits a day.
    EXPECT_EQ(clock->nextDueInMs(), MessageCenter::kPollIntervalMs + 6000 - 600250);
    // The poll, restarted by the fetch at 6000 ms, is due at kPollIntervalMs + 6000 while the
    // clock stands at 600250. Standby stops the poll and leaves the card timer, whose next edge,
    // the end of far three days on, lies beyond the cap.
    c.enterStandby();
    EXPECT_EQ(clock->nextDueInMs(), MessageCenter::kCardTimerMaxMs);
}

TEST_F(CardState, TheCardTimerRunsAtLeastDaily) {
    MessageCenter& c = make();
    c.start();
    c.enterStandby();  // leaves only the card timer
    EXPECT_EQ(clock->nextDueInMs(), MessageCenter::kCardTimerMaxMs);
    const QDateTime now = clock->nowUtc();
    struct Case {
        QJsonObject targeting;
        qint64 due;
    };
    // Each load replaces the feed and re-arms the timer at the nearest future edge plus 250 ms,
    // capped at kCardTimerMaxMs. A start 1 s ahead gives 1250, a start now or a past end has no
    // future edge, and an end two days on is capped. With a start in two days and an end in one
    // hour, the end wins at 3600250.
    const Case cases[] = {
        {{{"startsAt", iso(now.addSecs(1))}}, 1250},
        {{{"startsAt", iso(now)}}, MessageCenter::kCardTimerMaxMs},
        {{{"endsAt", iso(now.addSecs(-5))}}, MessageCenter::kCardTimerMaxMs},
        {{{"endsAt", iso(now.addDays(2))}}, MessageCenter::kCardTimerMaxMs},
        {{{"startsAt", iso(now.addDays(2))}, {"endsAt", iso(now.addSecs(3600))}}, 3600250},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c.loadFeed(feed({withTargeting(card("timed"), k.targeting)}), false));
        EXPECT_EQ(clock->nextDueInMs(), k.due);
    }
    int changes = 0;
    c.stateChanged = [&] { ++changes; };
    clock->advanceMs(3600250);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(clock->nextDueInMs(), MessageCenter::kCardTimerMaxMs) << "the start two days ahead is beyond a day";
}

TEST_F(CardState, DotsTable) {
    QJsonObject low = withBehavior(card("low-one"), {{"priority", "low"}});
    QJsonObject high = withBehavior(card("high-one"), {{"priority", "high"}});
    QJsonObject normal = card("normal-one");
    QJsonObject goal = card("goal-one", "goal");
    MessageCenter& c = load({low, goal, high, normal});
    // Of the four cards, the goal card is not counted as unread and the low-priority one is not
    // important, which leaves high-one first of the two important ones.
    NewsDots::Dots d = c.dots();
    EXPECT_EQ(d.unread, 3);
    EXPECT_EQ(d.important, 2);
    EXPECT_TRUE(d.hasImportant);
    EXPECT_EQ(d.firstImportant.key, "high-one");
    EXPECT_TRUE(d.menuDot);
    EXPECT_TRUE(d.newsDot);
    EXPECT_FALSE(d.goalsDot);
    EXPECT_FALSE(d.ratingDot);
    EXPECT_EQ(MessageCenter::dotsSignature(d), "1|3|0|2|high-one@1");

    // Viewing keys skips any key with no card, so nothing is written for missing; the goal card
    // marked viewed counts as read at its revision.
    c.markViewedKeys({"high-one", "missing", "goal-one"});
    d = c.dots();
    EXPECT_EQ(d.unread, 2);
    EXPECT_EQ(d.firstImportant.key, "normal-one");
    EXPECT_TRUE(c.isCardRead("goal-one", 1));
    EXPECT_FALSE(settings()->contains("messages/viewed/missing"));

    c.markAllViewed(false);
    EXPECT_EQ(MessageCenter::dotsSignature(c.dots()), "0|0|0|0|@0");
}

TEST_F(CardState, FirstNotificationAlwaysReportsTheDots) {
    MessageCenter& c = make();
    c.dotsChanged = [this] { ++dotsCalls; };
    // The first notification reports the dots even though every count is zero; a second one with
    // the same signature reports nothing.
    c.notifyChanged(false);
    EXPECT_EQ(dotsCalls, 1);
    EXPECT_EQ(MessageCenter::dotsSignature(c.dots()), "0|0|0|0|@0");
    c.notifyChanged(false);
    EXPECT_EQ(dotsCalls, 1);
}

TEST_F(CardState, ReadStateFollowsTheRevision) {
    MessageCenter& c = load({card("news-a")});
    // The viewed setting holds the revision that was read, and a card republished at a higher
    // revision is unread again. A balloon shown through markNotified leaves it unread, while an
    // autoOpened setting at the same revision counts as read.
    c.markViewed("news-a", 1);
    EXPECT_EQ(settings()->value("messages/viewed/news-a").toInt(), 1);
    const int calls = dotsCalls;
    c.markViewed("news-a", 1);  // already read: nothing
    EXPECT_EQ(dotsCalls, calls);
    QJsonObject r3 = card("news-a");
    r3["revision"] = 3;
    ASSERT_TRUE(c.loadFeed(feed({r3}), false));
    EXPECT_FALSE(c.isCardRead("news-a", 3));
    EXPECT_EQ(c.dots().unread, 1);
    c.markNotified("news-a", 3);
    EXPECT_FALSE(c.isCardRead("news-a", 3)) << "a balloon does not read the card";
    settings()->setValue("messages/autoOpened/news-a", 3);
    EXPECT_TRUE(c.isCardRead("news-a", 3));
}

TEST_F(CardState, NewCardsAfterAFetchAreTheUnreadVisibleOnes) {
    MessageCenter& c = make();
    QList<SvCard::Card> fresh;
    c.newCards = [&](const QList<SvCard::Card>& cards) { fresh = cards; };
    c.markViewed("read-one", 1);  // no such card yet: written anyway by markViewed
    server->setHandler([](const svtest::HttpRequest&) {
        return HttpResponse::ok(feed({card("read-one"), card("new-one"), card("goal-one", "goal")}));
    });
    // newCards gets the unread visible cards of the fetched feed in feed order, goal cards
    // included, which leaves out read-one.
    ASSERT_TRUE(fetchNow(c));
    EXPECT_EQ(keys(fresh), (QStringList{"new-one", "goal-one"}));
}

TEST_F(CardState, AStoreThatCannotBeWrittenKeepsStateForTheSession) {
    MessageCenter& c = load({card("card-a"), card("card-b"), card("card-c")});
    // Every settings write now fails. The centre warns only once, naming the first key, and keeps
    // each viewed state in memory, so all three cards still count as read for the session.
    sv::faults::arm("registry.set", 5 /* ERROR_ACCESS_DENIED */, -1);
    c.markViewed("card-a", 1);
    c.markViewed("card-b", 1);
    c.markViewed("card-c", 1);
    int warnings = 0;
    for (const QString& line : logs)
        if (line.startsWith("MESSAGES: settings not writable (status ")) ++warnings;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(logs.filter("settings not writable").value(0).endsWith(", messages/viewed/card-a), kept for this session only"));
    for (const char* key : {"card-a", "card-b", "card-c"}) EXPECT_TRUE(c.isCardRead(key, 1)) << key;
    EXPECT_EQ(c.dots().unread, 0);
    sv::faults::disarm("registry.set");
    c.markSeen("card-a", 1);
    EXPECT_EQ(settings()->value("messages/seen/card-a").toInt(), 1);
}

TEST_F(CardState, TheRatingCardEpisode) {
    MessageCenter& c = load({});
    // The stored episode 2 is older than the card's episode 3, so the rating dot shows; it lights
    // the menu dot but adds nothing to unread.
    settings()->setValue("messages/ratingViewedEpisode", 2);
    int changes = 0;
    c.stateChanged = [&] { ++changes; };
    auto rating = std::make_unique<QObject>();
    c.setRatingCard(rating.get(), 3);
    EXPECT_EQ(changes, 1);
    NewsDots::Dots d = c.dots();
    EXPECT_TRUE(d.ratingDot);
    EXPECT_TRUE(d.menuDot);
    EXPECT_EQ(d.unread, 0);
    c.setRatingCard(rating.get(), 3);
    EXPECT_EQ(changes, 1) << "same card and episode: nothing";

    // Viewing stores the card's episode number, which hides the dot until a higher episode is set.
    c.markRatingQuestionViewed();
    EXPECT_EQ(settings()->value("messages/ratingViewedEpisode").toInt(), 3);
    EXPECT_FALSE(c.dots().ratingDot);
    c.setRatingCard(rating.get(), 4);
    EXPECT_TRUE(c.dots().ratingDot) << "a new episode asks again";

    // Without an episode the flag holds it for the session.
    c.setRatingCard(rating.get(), 0);
    EXPECT_TRUE(c.dots().ratingDot);
    c.markRatingQuestionViewed();
    EXPECT_FALSE(c.dots().ratingDot);

    c.setRatingCard(nullptr, 5);
    EXPECT_EQ(c.ratingEpisode(), 0);
    EXPECT_FALSE(c.dots().ratingDot);
}

// The pinned card may go away before the centre does.
TEST_F(CardState, ADestroyedRatingCardIsNoLongerPinned) {
    MessageCenter& c = load({});
    auto rating = std::make_unique<QObject>();
    c.setRatingCard(rating.get(), 1);
    EXPECT_TRUE(c.dots().ratingDot);
    // Destroying the QObject unpins it without any call to the centre, and viewing afterwards
    // writes no episode.
    rating.reset();
    EXPECT_EQ(c.ratingCard(), nullptr);
    EXPECT_FALSE(c.dots().ratingDot);
    EXPECT_FALSE(c.ratingViewedThisEpisode());
    c.markRatingQuestionViewed();
    EXPECT_FALSE(settings()->contains("messages/ratingViewedEpisode"));
}

}  // namespace
