/*
 * Checks the level statistics in Sonvari: percentileOf on unordered lists, how
 * ReferenceLevelTracker establishes a reference and later moves it after sustained deviations, and
 * how LevelPairHistory filters, trims and turns its readings into ceiling suggestions and bounds.
 * The tests drive the objects only through update, push, ceilingSuggestion and boundCeiling, then
 * read their public counters and flags. Trackers for the move tests are first established by
 * establishedAt with timestamps near 1000 ms, so later readings at 200 s and beyond are well past
 * the three-minute spacing. ceilingSuggestion answers 1 for no ceiling and 2 for an unsettled
 * history, and the randomised test skips both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dsp/level_statistics.h"
#include "test_signals.h"

namespace {

using Sonvari::LevelPairHistory;
using Sonvari::ReferenceLevelTracker;

TEST(LevelStatistics, PercentileOf)
{
    // Filled in descending order, so the cases pass only if percentileOf orders the values itself
    // before picking one.
    std::vector<float> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(static_cast<float>(i));
    struct Case {
        std::vector<float> values;
        float q;
        float expected;
    } cases[] = {
        {hundred, 0.5f, 51.0f},             // the median of 100 values is the 51st smallest
        {hundred, 0.0f, 1.0f},
        {hundred, 1.0f, 100.0f},            // capped at the last index
        {hundred, 0.95f, 95.0f},            // 100 * 0.95f lies just under 95
        {{3.0f}, 0.5f, 3.0f},
        {{5.0f, -1.0f, 2.0f, 9.0f}, 0.25f, 2.0f},
        {{}, 0.5f, 0.0f},
    };
    // Every expected value is the element at index size * q of the sorted list, truncated and
    // capped at the last index: 100 * 0.5 picks index 50, the value 51; for the four values the
    // sorted list is -1, 2, 5, 9 and 4 * 0.25 = 1 picks 2; an empty list gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(Sonvari::percentileOf(c.values, c.q), c.expected) << c.values.size() << " values, q " << c.q;
}

TEST(LevelStatistics, TrackerEstablishesAtFifteenthReadingWithLoudStreak)
{
    ReferenceLevelTracker t;
    // A reading at -50.5 is refused: update returns false and the window stays empty, so it counts
    // toward neither the fifteen readings nor a streak.
    EXPECT_FALSE(t.update(-50.5f, 0));
    EXPECT_TRUE(t.window.empty());
    for (int i = 0; i < 14; ++i) {
        EXPECT_TRUE(t.update(-30.0f, 1000 * i));
        EXPECT_FALSE(t.established) << "reading " << i + 1;
    }
    // The fifteenth accepted reading, ending a run of loud ones, sets the reference and stamps
    // referenceSetMs and lastReadingMs with its time, while lastSwitchMs stays 0 because no switch
    // has happened yet.
    EXPECT_TRUE(t.update(-30.0f, 14000));
    EXPECT_TRUE(t.established);
    EXPECT_EQ(t.referenceLufs, -30.0f);
    EXPECT_EQ(t.referenceSetMs, 14000);
    EXPECT_EQ(t.lastSwitchMs, 0);
    EXPECT_EQ(t.lastReadingMs, 14000);
    EXPECT_EQ(t.pendingReadings, 15);
}

TEST(LevelStatistics, TrackerWithoutLoudStreakEstablishesAtHundredthClamped)
{
    ReferenceLevelTracker t;
    // Alternating quiet readings (under -45) never make a loud streak of five.
    for (int i = 0; i < 99; ++i) {
        t.update(i % 2 ? -48.0f : -47.0f, i);
        ASSERT_FALSE(t.established) << i;
    }
    // The hundredth reading establishes a reference of -40 although every reading was -47 or -48,
    // so the level is raised to -40; by then the window holds its 40 newest readings.
    t.update(-48.0f, 99);
    EXPECT_TRUE(t.established);
    EXPECT_EQ(t.referenceLufs, -40.0f);
    EXPECT_EQ(t.window.size(), 40u);
}

TEST(LevelStatistics, TrackerLowerQuartile)
{
    ReferenceLevelTracker t;
    // Sorted, the window is -40, -35, -30, -25, -20, -15, -12, -10.
    for (float v : {-10.0f, -20.0f, -30.0f, -40.0f, -15.0f, -25.0f, -35.0f, -12.0f})
        t.update(v, 0);
    EXPECT_EQ(t.lowerQuartile(), -30.0f);  // index 8 / 4 = 2 of the sorted window
}

// Feeds 40 equal readings, one millisecond apart from 1000 ms: enough to establish at the
// fifteenth and to fill the 40-reading window with the level.
ReferenceLevelTracker establishedAt(float level)
{
    ReferenceLevelTracker t;
    for (int i = 0; i < 40; ++i)
        t.update(level, 1000 + i);
    EXPECT_TRUE(t.established);
    return t;
}

TEST(LevelStatistics, TrackerMovesAfterSustainedBigDeviationOnlyEveryThreeMinutes)
{
    ReferenceLevelTracker t = establishedAt(-30.0f);
    int64_t now = 200000;
    // 40 readings fill the window so that the quartile sits 10 dB up, then the run counts.
    for (int i = 0; i < 40; ++i)
        t.update(-20.0f, now++);
    // How many of the 40 readings were counted depends on when the quartile crossed 10 dB above
    // the reference, so the test reads the count instead of predicting it.
    const int counted = t.bigCount;
    EXPECT_GT(counted, 0);
    EXPECT_EQ(t.bigSign, 1);
    for (int i = counted; i < 79; ++i)
        t.update(-20.0f, now++);
    EXPECT_EQ(t.bigCount, 79);
    EXPECT_EQ(t.referenceLufs, -30.0f);
    // The eightieth counted reading moves the reference to the new level, stamps both times and
    // empties the run; the last switch was long before, so the three-minute spacing allows it.
    t.update(-20.0f, now);
    EXPECT_EQ(t.referenceLufs, -20.0f);
    EXPECT_EQ(t.lastSwitchMs, now);
    EXPECT_EQ(t.referenceSetMs, now);
    EXPECT_EQ(t.bigCount, 0);

    // Back down: a full run of 80 within three minutes does not move it.
    int guard = 0;
    // Readings at -35 lie 15 dB under the new reference; the guard stops the loop after 200
    // readings if the downward run never reaches 79.
    while (t.bigSign != -1 || t.bigCount < 79) {
        t.update(-35.0f, ++now);
        ASSERT_LT(++guard, 200);
    }
    // This eightieth reading comes milliseconds after the switch, so the move is refused, but the
    // run is still cleared.
    t.update(-35.0f, ++now);
    EXPECT_EQ(t.referenceLufs, -20.0f);
    EXPECT_EQ(t.bigCount, 0) << "the run was spent on the refused move";
    EXPECT_EQ(t.bigSign, 0);
}

TEST(LevelStatistics, TrackerOppositeDeviationRestartsTheRun)
{
    ReferenceLevelTracker t = establishedAt(-30.0f);
    int64_t now = 300000;
    for (int i = 0; i < 50; ++i)
        t.update(-20.0f, now++);
    ASSERT_EQ(t.bigSign, 1);
    const int32_t upRun = t.bigCount;
    ASSERT_GT(upRun, 10);
    // Ten quieter readings leave the quartile up; the eleventh flips it 10 dB under the reference.
    for (int i = 0; i < 10; ++i)
        t.update(-40.0f, now++);
    EXPECT_EQ(t.bigCount, upRun + 10);
    t.update(-40.0f, now++);
    EXPECT_EQ(t.bigSign, -1);
    EXPECT_EQ(t.bigCount, 1);
    EXPECT_EQ(t.referenceLufs, -30.0f);
}

TEST(LevelStatistics, TrackerMidDeviationNeedsThreeHundredReadings)
{
    ReferenceLevelTracker t = establishedAt(-30.0f);
    int64_t now = 500000;
    // Five dB above the reference counts toward the mid run rather than the big one.
    for (int i = 0; i < 40; ++i)
        t.update(-25.0f, now++);
    ASSERT_EQ(t.midSign, 1);
    while (t.midCount < 299)
        t.update(-25.0f, now++);
    EXPECT_EQ(t.referenceLufs, -30.0f);
    // The three-hundredth mid reading moves the reference and clears the mid run and its sign.
    t.update(-25.0f, now);
    EXPECT_EQ(t.referenceLufs, -25.0f);
    EXPECT_EQ(t.midCount, 0);
    EXPECT_EQ(t.midSign, 0);
}

TEST(LevelStatistics, PushIgnoresReadingsAtTheFloors)
{
    LevelPairHistory h;
    struct Case {
        float momentary, shortTerm;
        bool kept;
    } cases[] = {{-20.0f, -42.0f, false}, {-50.0f, -20.0f, false}, {-49.99f, -41.99f, true}};
    for (const auto& c : cases) {
        const size_t before = h.shortTermLevels.size();
        h.push(c.momentary, c.shortTerm);
        EXPECT_EQ(h.shortTermLevels.size(), before + (c.kept ? 1 : 0)) << c.momentary << " " << c.shortTerm;
        EXPECT_EQ(h.momentaryLevels.size(), h.shortTermLevels.size());
    }
}

TEST(LevelStatistics, HistoryKeepsSixHundredAndDropsOldWhenRecentMedianMoves)
{
    LevelPairHistory h;
    // The tiny steps keep the values distinct without moving the median; 700 pushes leave the
    // newest 600.
    for (int i = 0; i < 700; ++i)
        h.push(-20.0f, -25.0f + 0.001f * static_cast<float>(i % 7));
    EXPECT_EQ(h.shortTermLevels.size(), 600u);
    // A new level 10 dB up: once the last 100 readings' median is more than 5 dB
    // from the whole list's median, only the last 100 remain.
    int pushes = 0;
    while (h.shortTermLevels.size() > 100 && pushes < 600) {
        h.push(-10.0f, -15.0f);
        ++pushes;
    }
    EXPECT_EQ(h.shortTermLevels.size(), 100u);
    EXPECT_EQ(h.momentaryLevels.size(), 100u);
    EXPECT_EQ(h.shortTermLevels.back(), -15.0f);
    // The 600-push cap only ends the loop if the trim never comes; reaching it fails the test.
    EXPECT_LT(pushes, 600);
}

TEST(LevelStatistics, SuggestionNeedsOneHundredFiftyReadings)
{
    LevelPairHistory h;
    for (int i = 0; i < 149; ++i)
        h.push(i % 10 == 0 ? -12.0f : -25.0f, -25.0f + static_cast<float>(i % 10));
    h.active = true;
    // With 149 readings ceilingSuggestion answers 1, clears active and leaves lowPercentileLufs at
    // 1, showing no statistics were taken; the 150th reading makes it compute them and suggest a
    // negative ceiling.
    EXPECT_EQ(h.ceilingSuggestion(3.0f), 1.0f);
    EXPECT_FALSE(h.active);
    EXPECT_EQ(h.lowPercentileLufs, 1.0f);
    h.push(-25.0f, -25.0f);
    const float s = h.ceilingSuggestion(3.0f);
    EXPECT_NE(h.lowPercentileLufs, 1.0f) << "evaluated at 150";
    EXPECT_LT(s, 0.0f);
}

TEST(LevelStatistics, UnsettledHistoryAnswersTwoAndKeepsActive)
{
    for (bool wasActive : {false, true}) {
        LevelPairHistory h;
        for (int i = 0; i < 100; ++i)
            h.push(-25.0f, -30.0f);
        for (int i = 0; i < 100; ++i)
            h.push(-21.0f, -26.0f);  // 4 dB up: unsettled, but under the 5 dB trim
        ASSERT_EQ(h.shortTermLevels.size(), 200u);
        h.active = wasActive;
        // An unsettled history answers 2 and leaves active as it was, whether it started on or
        // off.
        EXPECT_EQ(h.ceilingSuggestion(2.0f), 2.0f);
        EXPECT_EQ(h.active, wasActive);
    }
}

TEST(LevelStatistics, SuggestionTable)
{
    // Each history: 300 readings built from a repeating pattern.
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> pattern;  // (momentary, shortTerm)
        bool startActive;
        float margin;
        float expected;
        bool activeAfter;
    };
    const auto rep = [](std::initializer_list<std::pair<float, float>> p) { return std::vector<std::pair<float, float>>(p); };
    const Case cases[] = {
        // Narrow spread and no loud moments: no ceiling.
        {"steady", rep({{-24.0f, -24.0f}}), false, 3.0f, 1.0f, false},
        // Loud moments in 5 % of the readings switch it on; ceiling p20 + margin.
        {"some loud moments", rep({{-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f},
                                   {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f},
                                   {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f},
                                   {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f},
                                   {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-24.0f, -24.0f}, {-10.0f, -24.0f}}),
         false, 3.0f, -21.0f, true},
        // Mostly loud: the material is simply loud, no ceiling.
        {"loud share", rep({{-10.0f, -24.0f}, {-24.0f, -24.0f}}), true, 3.0f, 1.0f, false},
        // Active, then steady and calm again: switched off.
        {"calms down", rep({{-24.0f, -24.0f}}), true, 3.0f, 1.0f, false},
        // A wide spread keeps it active; the ceiling is clamped to -18.
        {"wide spread, loud base", rep({{-12.0f, -12.0f}, {-12.0f, -12.0f}, {-12.0f, -12.0f}, {-12.0f, -4.0f}}),
         false, 3.0f, -18.0f, true},
        // Quiet base under -36 with a small loud share: margin - 36.
        {"quiet base", rep({{-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f},
                            {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f},
                            {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f},
                            {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f},
                            {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-40.0f, -40.0f}, {-30.0f, -40.0f}}),
         false, 4.0f, -32.0f, true},
    };
    for (const auto& c : cases) {
        LevelPairHistory h;
        for (int i = 0; i < 300; ++i) {
            // Index i modulo the pattern length repeats the pattern, so the last reading is the
            // entry at 299 % size: for the wide-spread case the entry with short-term -4.
            const auto& [mo, st] = c.pattern[static_cast<size_t>(i) % c.pattern.size()];
            h.push(mo, st);
        }
        h.active = c.startActive;
        // Worked examples: with some loud moments, p20 of short-term -24 plus margin 3 gives -21;
        // with a wide spread, -12 + 3 = -9 is clamped to -18, and the last reading -4 minus 8
        // gives -12, which does not lift it; with the quiet base, p20 -40 lies under -36, so 4 -
        // 36 = -32.
        EXPECT_EQ(h.ceilingSuggestion(c.margin), c.expected) << c.name;
        EXPECT_EQ(h.active, c.activeAfter) << c.name;
    }
}

TEST(LevelStatistics, EveryCeilingLiesInRangeAndNearTheLastReading)
{
    // Random programmes: quiet and loud stretches, single peaks, level jumps.
    svtest::Rng rng(11);
    int ceilings = 0;
    for (int run = 0; run < 60; ++run) {
        LevelPairHistory h;
        float base = static_cast<float>(-40.0 + 30.0 * (rng.uniform() + 1.0) / 2.0);
        for (int i = 0; i < 900; ++i) {
            // About one reading in 200 jumps to a new base level, making level changes that the
            // history must trim or refuse.
            if (rng.next() % 200 == 0)
                base = static_cast<float>(-40.0 + 30.0 * (rng.uniform() + 1.0) / 2.0);
            const float st = base + static_cast<float>(3.0 * rng.uniform());
            // One reading in ten has momentary 12 dB above short-term, giving the loud moments
            // that can switch a ceiling on.
            const float mo = st + static_cast<float>(rng.next() % 10 == 0 ? 12.0 : 2.0 * rng.uniform());
            h.push(mo, st);
            if (i % 10 != 0)
                continue;
            const float c = h.ceilingSuggestion(static_cast<float>(2.0 + rng.uniform()));
            // Any answer other than 1 or 2 is a ceiling: it must lie in -32..-18, not below the
            // lower of -18 and the last short-term reading minus 8, and leave active set.
            if (c == 1.0f || c == 2.0f)
                continue;
            ++ceilings;
            ASSERT_GE(c, -32.0f);
            ASSERT_LE(c, -18.0f);
            ASSERT_GE(c, std::min(-18.0f, h.shortTermLevels.back() - 8.0f));
            ASSERT_TRUE(h.active);
        }
    }
    // Requiring more than 50 ceilings over the 60 runs keeps the range checks above from passing
    // without ever running.
    EXPECT_GT(ceilings, 50);
}

TEST(LevelStatistics, BoundCeilingStaysInRangeAndNearTheLastReading)
{
    LevelPairHistory h;
    // With no readings the input comes back unchanged, even outside -32..-18.
    EXPECT_EQ(h.boundCeiling(-50.0f), -50.0f) << "no readings: unchanged";
    struct Case {
        float last, x, expected;
    } cases[] = {{-20.0f, -30.0f, -28.0f}, {-40.0f, -30.0f, -30.0f}, {-5.0f, -25.0f, -18.0f}, {-41.0f, -40.0f, -32.0f}};
    // Per case: last -20 lifts -30 to -20 - 8 = -28; last -40 leaves -30, above -48; last -5 caps
    // -25 at -18, the lower of -18 and -13; last -41 lifts -40 to the -32 floor.
    for (const auto& c : cases) {
        h.push(-20.0f, c.last);
        EXPECT_EQ(h.boundCeiling(c.x), c.expected) << c.last << " " << c.x;
    }
}

}  // namespace
