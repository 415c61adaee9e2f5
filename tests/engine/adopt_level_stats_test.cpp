// Adopt level statistics: the hold derived from a stable level, requests that
// find none, flat stretches, the robust level of the refinement, the clock of
// blocks without audio, and the whole update path without allocations.
#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "engine/adopt_level_stats.h"
#include "engine/app_volume_hold.h"
#include "sv_test.h"

using namespace Sonvari;

namespace {

// Feeds levels that move a little around `level` straight into the
// statistics, one tick each, and runs the state machine.
void feed(AdoptLevelStats& s, double level, int ticks) {
    // Each pass advances the tick by hand, pushes one value and then steps the state machine, so a
    // call with n ticks equals n measurement periods.
    for (int i = 0; i < ticks; ++i) {
        ++s.tick;
        // The first value alternates between level + 0.3 and level - 0.3 by tick parity, unlike
        // the constant values of the flat-stretch test. The second argument is the centre level
        // itself.
        s.push(level + ((s.tick % 2) ? 0.3 : -0.3), level);
        s.step();
    }
}

}  // namespace

TEST(AdoptLevelStats, StableLevelBecomesTheHoldAgainstTheReference) {
    struct Case {
        double level;
        float hold;
    };
    // With a reference of -18, the hold is the reference minus the level, clamped to 0..40. -24
    // gives 6, -10 gives 0 because it is already louder, and -70 would give 52, so it is capped at
    // 40.
    for (const Case c : {Case{-24.0, 6.0f}, Case{-10.0, 0.0f}, Case{-70.0, 40.0f}}) {
        AppVolumeHoldTable table;
        AdoptLevelStats s(table, -18.0f);
        s.currentKey = 0x42;
        s.arm();
        // The 13-entry window is full at tick 13, and ticks 13 to 21 give 9 candidates. The 10th,
        // at tick 22, adopts.
        feed(s, c.level, 21);  // the 13-entry window fills, then 9 candidates
        EXPECT_EQ(s.state, AdoptLevelStats::Waiting) << c.level;
        feed(s, c.level, 1);  // the 10th candidate since arming
        EXPECT_EQ(s.state, AdoptLevelStats::Adopted) << c.level;
        EXPECT_FLOAT_EQ(table.holdFor(0x42), c.hold) << c.level;
        // The key had no hold before, so the change is simply the negative of the new hold.
        EXPECT_FLOAT_EQ(s.holdChangeDb, -c.hold) << "from no hold to the new one";
        EXPECT_FLOAT_EQ(s.measuredLevelDb, static_cast<float>(c.level));
        EXPECT_TRUE(s.rederiving);
        EXPECT_EQ(s.adoptedKey, 0x42u);
        EXPECT_EQ(s.candidateLevels.size(), 0u);
        // After adoption the state stays Adopted for 20 ticks of display and then returns to Idle.
        feed(s, c.level, 20);  // the kept display lasts 20 ticks
        EXPECT_EQ(s.state, AdoptLevelStats::Idle);
    }
}

TEST(AdoptLevelStats, RequestWithoutStableLevelEndsIdleAfter3001Ticks) {
    // Silence, and a level frozen at one value.
    const std::vector<double> levels = {-100.0, -24.0};
    for (double level : levels) {
        AppVolumeHoldTable table;
        AdoptLevelStats s(table, -18.0f);
        // Updates before arm() do not count toward the timeout. After arming, 3000 updates still
        // leave the request Waiting, and the 3001st ends it without storing any hold.
        for (int i = 0; i < 50; ++i) s.update(level, 7, true);
        s.arm();
        for (int i = 0; i < 3000; ++i) s.update(level, 7, true);
        EXPECT_EQ(s.state, AdoptLevelStats::Waiting) << level;
        s.update(level, 7, true);
        EXPECT_EQ(s.state, AdoptLevelStats::Idle) << level;
        EXPECT_EQ(table.liveCount(), 0u);
    }
}

TEST(AdoptLevelStats, FlatStretchMarksTheTimeAndTheNext30TicksGiveNoCandidates) {
    AppVolumeHoldTable table;
    AdoptLevelStats s(table, -18.0f);
    // Twenty constant pushes without step(). The last full 13-entry window spans ticks 8 to 20,
    // whose centre is tick 14.
    for (int i = 0; i < 20; ++i) {
        ++s.tick;
        s.push(-30.0, -30.0);
    }
    const double flat = s.lastFlatTick;
    EXPECT_EQ(flat, 14.0);  // centre of the last full window
    feed(s, -30.0, 60);
    ASSERT_GT(s.candidateTicks.size(), 0u);
    // The first candidate comes more than 30 ticks after the last flat tick, and the flat mark
    // never moves backwards.
    EXPECT_GT(s.candidateTicks.at(0) - s.lastFlatTick, 30.0);
    EXPECT_GE(s.lastFlatTick, flat);
}

TEST(AdoptLevelStats, RobustLevelOfTheRefinementHistory) {
    // Builds a history from runs of (count, level), for example {{2, -30}} gives two values of
    // -30.
    auto series = [](std::initializer_list<std::pair<int, double>> runs) {
        std::vector<double> v;
        for (auto [n, level] : runs) v.insert(v.end(), static_cast<std::size_t>(n), level);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<double> values;
        double expected;
    };
    // The cases tie the result to run lengths. A loud stretch after quiet values does not
    // dominate. A quiet gap of 20 values separates two loud stretches, while 19 does not. Values
    // 10 dB or more under the loud end are skipped.
    const Case cases[] = {
        {"constant", series({{2000, -27.5}}), -27.5},
        {"a loud stretch counts with its first 600 values", series({{1000, -30}, {1000, -10}}), -30},
        {"20 quiet values end a loud stretch", series({{980, -30}, {500, -10}, {20, -30}, {500, -10}}), -22},
        {"19 quiet values do not", series({{981, -30}, {500, -10}, {19, -30}, {500, -10}}), -30},
        {"values 10 dB under the loud end are skipped", series({{800, -40}, {400, -30}, {800, -29}}), -29},
    };
    AppVolumeHoldTable table;
    AdoptLevelStats s(table, -18.0f);
    // A single object serves every case, because robustLevel works only on the vector passed to
    // it.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(s.robustLevel(c.values), c.expected) << c.what;
}

TEST(AdoptLevelStats, RefinementSavesSmallChangesOnlyAtTheEnd) {
    AppVolumeHoldTable table;
    AdoptLevelStats s(table, -18.0f);
    s.currentKey = 9;
    s.arm();
    feed(s, -24.0, 22);
    ASSERT_EQ(s.state, AdoptLevelStats::Adopted);
    // The generation counter is recorded so that later stores into the table can be detected.
    const std::uint32_t g = table.generation.load();

    auto refine = [&](int values) {
        for (int i = 0; i < values; ++i) {
            // Values go straight into the refinement ring, bypassing the window and candidates,
            // and step() decides when to re-derive.
            s.rederiveRing.push(-24.2);
            s.step();
        }
    };
    // After 1808 values the hold is still the adopted 6 dB. The 1809th value brings the first
    // refinement, to 6.2 dB for the -24.2 level.
    refine(1799 + 9);  // starts at 1800 values, then every tenth step
    EXPECT_FLOAT_EQ(table.holdFor(9), 6.0f);
    refine(1);
    EXPECT_NEAR(table.holdFor(9), 6.2f, 1e-5);
    EXPECT_NEAR(s.measuredLevelDb, -24.2f, 1e-5);
    // The table already holds the refined 6.2 dB, but a 0.2 dB change is too small to bump the
    // generation.
    EXPECT_EQ(table.generation.load(), g) << "0.2 dB is below the saving threshold";
    // This brings the total to 6000 values, where refinement stops and its final store is made
    // regardless of size.
    refine(6000 - 1809);
    EXPECT_FALSE(s.rederiving);
    EXPECT_EQ(table.generation.load(), g + 1) << "the final store is forced";
}

TEST(AdoptLevelStats, BlocksWithoutAudioMoveTheClock) {
    struct Case {
        std::int32_t state;
        std::uint64_t steps;
        std::int32_t after;
    };
    // Adopted ends after 20 steps and Waiting after 3001, the same limits as in the ticking tests.
    // The tick clock is capped at 36000, so 100000 steps leave the tick at 36000.
    const Case cases[] = {{AdoptLevelStats::Adopted, 19, AdoptLevelStats::Adopted},
                          {AdoptLevelStats::Adopted, 20, AdoptLevelStats::Idle},
                          {AdoptLevelStats::Waiting, 3000, AdoptLevelStats::Waiting},
                          {AdoptLevelStats::Waiting, 3001, AdoptLevelStats::Idle},
                          {AdoptLevelStats::Waiting, 100000, AdoptLevelStats::Idle}};
    for (const Case& c : cases) {
        AppVolumeHoldTable table;
        AdoptLevelStats s(table, -18.0f);
        s.state = c.state;
        s.advanceClock(c.steps);
        EXPECT_EQ(s.state, c.after) << c.state << " " << c.steps;
        EXPECT_EQ(s.tick, std::min<std::uint64_t>(c.steps, 36000));
    }
    // Skipped blocks count against a waiting request too.
    AppVolumeHoldTable table;
    AdoptLevelStats s(table, -18.0f);
    s.arm();
    // Each skipped block counts as one tick, so 3001 of them end a waiting request just as 3001
    // updates would.
    for (int i = 0; i < 3000; ++i) s.markSkipped();
    EXPECT_EQ(s.state, AdoptLevelStats::Waiting);
    s.markSkipped();
    EXPECT_EQ(s.state, AdoptLevelStats::Idle);
}

// The cable-mode pass calls update ten times a second from its capture loop:
// adoption and refinement run there without a single allocation.
TEST(AdoptLevelStats, UpdatePathAdoptsAndRefinesWithoutAllocating) {
    SV_SKIP_UNDER_TSAN("its runtime brings the allocation functions, so nothing is counted");
    AppVolumeHoldTable table;
    AdoptLevelStats s(table, -18.0f);
    svtest::AllocationCounter counter;
    s.arm();
    // The levels alternate between -25 and -23 dB. Their energy mean is 10 log10((10^-2.5 +
    // 10^-2.3) / 2) ≈ -23.9 dB, giving a hold of -18 - (-23.9) ≈ 5.9 dB.
    for (int i = 0; i < 2500; ++i) s.update(-24.0 + ((i % 2) ? 1.0 : -1.0), 0x77, true);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_NEAR(table.holdFor(0x77), 5.9f, 0.15f);  // energy mean of -23 and -25 dB
    // 2500 updates put more than 1800 values into the ring, which is past the point where
    // refinement starts.
    EXPECT_GT(s.rederiveRing.size(), 1800u);
    EXPECT_NEAR(s.measuredLevelDb, -23.9f, 0.15f) << "refinement has run";
    // refineSeconds is the ring size times 0.1 s, which matches ten updates per second.
    EXPECT_NEAR(s.refineSeconds(), static_cast<float>(s.rederiveRing.size()) * 0.1f, 1e-3f);
}

TEST(AdoptLevelStats, StatusWordCarriesStateAndDeltaInOneValue) {
    for (auto [state, delta] : {std::pair{0, 0.0f}, std::pair{2, -6.0f}, std::pair{1, 12.25f}}) {
        // Packing and unpacking must round-trip exactly, including a negative delta and a
        // fractional one such as 12.25.
        const std::uint64_t w = packAdoptStatus(state, delta);
        EXPECT_EQ(adoptStatusState(w), state);
        EXPECT_EQ(adoptStatusDelta(w), delta);
    }
}
