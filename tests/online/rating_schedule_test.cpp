// The rating's start-up schedule on a manual clock: the counters, the
// episodes, when the card is pinned and what waits it out, and the minute
// counter.
#include <QDateTime>
#include <QSettings>
#include <memory>

#include "online/rating_schedule.h"
#include "online/rating_state.h"
#include "online/schedule_clock.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

namespace K = Sonvari::RatingKeys;
using Sonvari::RatingSchedule;

// Drives RatingSchedule through its start-up path on a ManualScheduleClock, so timers fire only
// when a test advances the clock. The fixture gives the schedule hooks that read plain member
// flags and record into members. Each test decides whether the window is on screen, a modal dialog
// is up, or the message centre or card exists, and every pinned episode, flush and log line is
// kept. Tests seed the rating QSettings, call start, advance time in exact steps, then check the
// stored counters, the pin and flush timers and the log. Table tests call TearDown and SetUp
// themselves, so each case starts with fresh flags, a fresh clock and a fresh schedule.
const QDateTime kScheduleStart(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
// One day in milliseconds, used to move the manual clock on between two starts.
constexpr qint64 kDayMs = 86400LL * 1000;

class RatingScheduleTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
        // A table of cases runs SetUp again for each case.
        onScreen = true;
        modal = false;
        centre = true;
        card = false;
        pinned.clear();
        flushes = 0;
        logs.clear();
        // A new clock at kScheduleStart for every case, created before the schedule that receives
        // a raw pointer to it, so each case sees the same now.
        clock = std::make_unique<Sonvari::ManualScheduleClock>(kScheduleStart);
        RatingSchedule::Hooks hooks;
        hooks.windowOnScreen = [this] { return onScreen; };
        hooks.modalActive = [this] { return modal; };
        hooks.centreExists = [this] { return centre; };
        hooks.cardExists = [this] { return card; };
        // pinCard also sets card, so a later cardExists check finds the pinned card present.
        hooks.pinCard = [this](int episode) {
            pinned.push_back(episode);
            card = true;
        };
        hooks.flushPending = [this] { ++flushes; };
        // The schedule keeps only the raw clock pointer, which is why TearDown destroys the
        // schedule before the clock.
        schedule = std::make_unique<RatingSchedule>(std::move(hooks), clock.get(), nullptr);
        // log is set after construction, so only lines written from start onward are captured.
        schedule->log = [this](const QString& line) { logs << line; };
    }
    void TearDown() override {
        schedule.reset();
        clock.reset();
        HostRootTest::TearDown();
    }

    // The same settings and time format the schedule itself uses, so seeded values and expected
    // strings match what it stores.
    static QSettings settings() { return Sonvari::ratingSettings(); }
    static QString iso(const QDateTime& t) { return Sonvari::ratingIsoTime(t); }
    // A user of eight days with four earlier starts: this start makes the prompt due.
    void seedDueUser() {
        QSettings s = settings();
        s.setValue(K::firstLaunchAt, iso(kScheduleStart.addDays(-8)));
        s.setValue(K::launchCount, 4);
    }
    // args defaults to the bare program name, so no demonstration option is seen.
    void start(bool hidden = false, const QStringList& args = {QStringLiteral("sonvari")}) {
        schedule->start(args, hidden, QStringLiteral("2.6.50"));
    }
    // Matches a whole log line exactly, not a substring.
    bool logged(const QString& line) const { return logs.contains(line); }

    std::unique_ptr<Sonvari::ManualScheduleClock> clock;
    std::unique_ptr<RatingSchedule> schedule;
    bool onScreen = true;
    bool modal = false;
    bool centre = true;
    bool card = false;
    std::vector<int> pinned;
    int flushes = 0;
    QStringList logs;
};

TEST_F(RatingScheduleTest, FirstStartCountsAndIsNotDue) {
    start();
    QSettings s = settings();
    EXPECT_EQ(s.value(K::firstLaunchAt).toString(), iso(kScheduleStart));
    EXPECT_EQ(s.value(K::launchCount).toInt(), 1);
    EXPECT_FALSE(s.value(K::episodeOpen, true).toBool());
    // When the prompt is not due, start creates no pin timer and logs nothing.
    EXPECT_EQ(schedule->pinTimer(), nullptr);
    EXPECT_TRUE(logs.isEmpty());

    // The second start keeps the first launch and counts on.
    clock->advanceMs(kDayMs);
    // A second schedule with empty hooks shares the clock and settings and stands for the next
    // launch. Empty hooks are enough because this start is not due either.
    RatingSchedule again({}, clock.get(), nullptr);
    again.start({QStringLiteral("sonvari")}, false, QStringLiteral("2.6.50"));
    EXPECT_EQ(settings().value(K::firstLaunchAt).toString(), iso(kScheduleStart));
    EXPECT_EQ(settings().value(K::launchCount).toInt(), 2);
}

TEST_F(RatingScheduleTest, ANewEpisodeCountsAPromptAndPinsAfterThreeSeconds) {
    seedDueUser();
    // One earlier prompt, so the new episode moves the count from 1 to 2.
    settings().setValue(K::promptCount, 1);
    start();
    QSettings s = settings();
    EXPECT_EQ(s.value(K::promptCount).toInt(), 2);
    EXPECT_EQ(s.value(K::lastPromptAt).toString(), iso(kScheduleStart));
    EXPECT_TRUE(s.value(K::episodeOpen).toBool());
    // launches=5 is the four seeded starts plus this one.
    EXPECT_TRUE(logged(QStringLiteral("RATING: due (status=none launches=5 minutes=0 prompts=2 newEpisode=yes)")));

    ASSERT_NE(schedule->pinTimer(), nullptr);
    // A new episode waits kFreshPinDelayMs. Advancing exactly that far fires the single timer.
    EXPECT_EQ(schedule->pinTimer()->remainingMs(), RatingSchedule::kFreshPinDelayMs);
    clock->advanceMs(RatingSchedule::kFreshPinDelayMs);
    // The episode passed to pinCard is the prompt count just stored, 2.
    EXPECT_EQ(pinned, std::vector<int>{2});
    EXPECT_TRUE(logged(QStringLiteral("RATING: card pinned, new episode")));
    // A fresh pin leaves autoOpenedRating unwritten. Only the dot-only pins in the next test store
    // it.
    EXPECT_FALSE(settings().contains(K::autoOpenedRating));
    // Once the timer has fired, the schedule no longer holds it.
    EXPECT_EQ(schedule->pinTimer(), nullptr);
}

TEST_F(RatingScheduleTest, AnOpenEpisodeIsShownAgainWithoutCounting) {
    struct Case {
        const char* what;
        int episodeAgeDays;
        bool hidden;
        bool newEpisode;
        // The delay the pin timer is expected to hold right after start.
        qint64 pinAfterMs;
    };
    const Case cases[] = {
        {"open episode of 10 days", 10, false, false, RatingSchedule::kRepeatPinDelayMs},
        {"open episode of 30 days ages out", 30, false, true, RatingSchedule::kFreshPinDelayMs},
        {"new episode while started in the tray", -1, true, true, RatingSchedule::kRepeatPinDelayMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        seedDueUser();
        {
            QSettings s = settings();
            s.setValue(K::promptCount, 1);
            if (c.episodeAgeDays >= 0) {
                s.setValue(K::episodeOpen, true);
                s.setValue(K::lastPromptAt, iso(kScheduleStart.addDays(-c.episodeAgeDays)));
            }
        }
        start(c.hidden);
        // The aged-out line appears exactly when the open episode is at least 30 days old.
        EXPECT_EQ(logged(QStringLiteral("RATING: unanswered episode aged out, counting the next prompt")),
                  c.episodeAgeDays >= 30);
        // Only a new episode raises promptCount. Reshowing an open one keeps it at 1.
        EXPECT_EQ(settings().value(K::promptCount).toInt(), c.newEpisode ? 2 : 1);
        EXPECT_TRUE(logged(QStringLiteral("RATING: due (status=none launches=5 minutes=0 prompts=%1 newEpisode=%2)")
                               .arg(c.newEpisode ? 2 : 1)
                               .arg(c.newEpisode ? QStringLiteral("yes") : QStringLiteral("no"))));
        ASSERT_NE(schedule->pinTimer(), nullptr);
        EXPECT_EQ(schedule->pinTimer()->remainingMs(), c.pinAfterMs);

        // In the hidden case the window is still off screen when the first timer fires.
        onScreen = !c.hidden;
        clock->advanceMs(c.pinAfterMs);
        if (c.hidden) {
            // Waits in steps of 30 s until the window is on screen.
            EXPECT_TRUE(pinned.empty());
            clock->advanceMs(2 * RatingSchedule::kHiddenRetryMs);
            EXPECT_TRUE(pinned.empty());
            onScreen = true;
            clock->advanceMs(RatingSchedule::kHiddenRetryMs);
        }
        ASSERT_EQ(pinned.size(), 1u);
        // Only a new episode pinned while visible counts as fresh. A reopened episode and one
        // started in the tray both pin with the dot only and store the pinned episode in
        // autoOpenedRating.
        const bool fresh = c.newEpisode && !c.hidden;
        EXPECT_TRUE(logged(fresh ? QStringLiteral("RATING: card pinned, new episode")
                                 : QStringLiteral("RATING: card pinned, dot only")));
        EXPECT_EQ(settings().value(K::autoOpenedRating, -1).toInt(), fresh ? -1 : pinned[0]);
    }
}

TEST_F(RatingScheduleTest, NotDueClosesTheEpisodeAndThreePromptsAreTheEnd) {
    seedDueUser();
    {
        QSettings s = settings();
        // Three prompts with status none make the due rule say no, so start closes the open
        // episode and leaves the count at 3.
        s.setValue(K::promptCount, 3);
        s.setValue(K::episodeOpen, true);
    }
    start();
    EXPECT_FALSE(settings().value(K::episodeOpen).toBool());
    EXPECT_EQ(settings().value(K::promptCount).toInt(), 3);
    EXPECT_EQ(schedule->pinTimer(), nullptr);
}

TEST_F(RatingScheduleTest, DemonstrationsLeaveTheCountersAlone) {
    // Each option must skip counting, the flush and the pin, even for a due user with a comment
    // waiting.
    for (const char* option : {"--demo-mini", "--preview-onboarding"}) {
        TearDown();
        SetUp();
        seedDueUser();
        settings().setValue(K::pendingComment, QStringLiteral("waiting"));
        start(false, {QStringLiteral("sonvari"), QString::fromLatin1(option)});
        EXPECT_EQ(settings().value(K::launchCount).toInt(), 4) << option;
        EXPECT_EQ(schedule->flushTimer(), nullptr) << option;
        EXPECT_EQ(schedule->pinTimer(), nullptr) << option;
    }
}

TEST_F(RatingScheduleTest, WhatWaitsIsSentEightSecondsAfterTheStart) {
    struct Case {
        const QString& key;
        QVariant value;
        // Expected flush calls. A store click stored as false counts as nothing waiting.
        int flushes;
    };
    const Case cases[] = {
        {K::pendingJson, QStringLiteral("{\"stars\":4}"), 1},
        {K::pendingComment, QStringLiteral("nice"), 1},
        {K::pendingStoreClick, true, 1},
        {K::pendingStoreClick, false, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        settings().setValue(c.key, c.value);
        start();
        // No user is seeded here, so the flush does not depend on the prompt being due. One
        // millisecond short of kFlushDelayMs nothing is sent, and the last millisecond sends it
        // once.
        clock->advanceMs(RatingSchedule::kFlushDelayMs - 1);
        EXPECT_EQ(flushes, 0);
        clock->advanceMs(1);
        EXPECT_EQ(flushes, c.flushes) << c.key.toStdString();
    }
}

TEST_F(RatingScheduleTest, ThePinWaitsAndGivesUpAsItShould) {
    seedDueUser();
    start();
    // A modal dialog postpones in steps of 1.5 s.
    modal = true;
    clock->advanceMs(RatingSchedule::kFreshPinDelayMs);
    ASSERT_NE(schedule->pinTimer(), nullptr);
    // The same pin timer is rescheduled for kModalRetryMs instead of pinning.
    EXPECT_EQ(schedule->pinTimer()->remainingMs(), RatingSchedule::kModalRetryMs);
    modal = false;
    // No message centre: waited for once, then given up.
    centre = false;
    clock->advanceMs(RatingSchedule::kModalRetryMs);
    ASSERT_NE(schedule->pinTimer(), nullptr);
    EXPECT_EQ(schedule->pinTimer()->remainingMs(), RatingSchedule::kNoCentreRetryMs);
    // pinRetriedNoCentre records that the one wait has been spent. The next miss logs and drops
    // the timer.
    EXPECT_TRUE(schedule->pinRetriedNoCentre);
    clock->advanceMs(RatingSchedule::kNoCentreRetryMs);
    EXPECT_EQ(schedule->pinTimer(), nullptr);
    EXPECT_TRUE(logged(QStringLiteral("RATING: message centre missing, card not pinned")));
    EXPECT_TRUE(pinned.empty());
}

TEST_F(RatingScheduleTest, AnAnswerOrACardBeforeThePinEndsIt) {
    seedDueUser();
    start();
    // Rated on the rate page meanwhile.
    {
        QSettings s = settings();
        s.setValue(K::status, QStringLiteral("done"));
        s.setValue(K::stars, 5);
        s.setValue(K::doneAt, iso(kScheduleStart));
        // These keys are written after start, so the pin only sees the answer if it rereads the
        // settings when its timer fires.
        s.setValue(K::episodeOpen, false);
    }
    clock->advanceMs(RatingSchedule::kFreshPinDelayMs);
    EXPECT_TRUE(logged(QStringLiteral("RATING: answered before the pin, card not pinned")));
    EXPECT_TRUE(pinned.empty());

    TearDown();
    SetUp();
    seedDueUser();
    start();
    // A card that already exists when the timer fires stops the pin without the new-episode line.
    card = true;
    clock->advanceMs(RatingSchedule::kFreshPinDelayMs);
    EXPECT_TRUE(pinned.empty());
    EXPECT_EQ(schedule->pinTimer(), nullptr);
    EXPECT_FALSE(logged(QStringLiteral("RATING: card pinned, new episode")));
}

TEST_F(RatingScheduleTest, MinutesCountOnlyWhileProcessingIsOn) {
    bool processing = true;
    // The predicate is asked once a minute, and only minutes where it returns true are added to
    // runtimeMinutes.
    schedule->startMinuteCounter([&] { return processing; });
    clock->advanceMs(3 * RatingSchedule::kMinuteMs);
    processing = false;
    clock->advanceMs(2 * RatingSchedule::kMinuteMs);
    processing = true;
    // Three counted minutes, two skipped, then the sixth counts only at its full length: 3 before
    // the last millisecond, 4 after it.
    clock->advanceMs(RatingSchedule::kMinuteMs - 1);
    EXPECT_EQ(settings().value(K::runtimeMinutes).toInt(), 3);
    clock->advanceMs(1);
    EXPECT_EQ(settings().value(K::runtimeMinutes).toInt(), 4);
}

}  // namespace
