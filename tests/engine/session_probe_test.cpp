// The session audibility probe: its timeline as the capture loop reads it,
// the verdict rules, application keys, and the probe thread watching the
// sessions of a host endpoint while scene applications play.
#include <cmath>
#include <thread>
#include <vector>

#include "engine/session_probe.h"
#include "sv_test.h"

namespace {

constexpr std::int64_t kMs = 10000;  // 100-ns units per millisecond

// A state that names the entry it came from (audible count = tag).
SessionState tagged(int tag) {
    SessionState s;
    s.valid = true;
    s.audibleCount = tag;
    s.activeCount = tag;
    s.signature = static_cast<std::uint64_t>(tag) * 0x9E3779B97F4A7C15ULL;
    return s;
}

TEST(SessionProbeTimeline, ReadWindowPicksTheStateInForceAndTheChangesOfThePacket) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> entriesMs;
        std::int64_t startMs, endMs;
        int capacity;
        int expectState;  // tag of the state in force, 0 for the defaults
        std::vector<int> expectItems;
    };
    const std::vector<Case> cases = {
        {"entries at 0, 5 and 30 ms, packet 20-30 ms", {0, 5, 30}, 20, 30, 8, 2, {3}},
        {"no time stamp gives the newest entry", {0, 5, 30}, 0, 0, 8, 3, {}},
        {"empty timeline gives the defaults", {}, 20, 30, 8, 0, {}},
        {"no entry old enough: the first one", {15, 25}, 20, 30, 8, 1, {2}},
        {"entries later than 20 ms after the end are left out", {0, 12, 40, 51}, 20, 30, 8, 1, {2, 3}},
        {"the capacity limits the items", {0, 20, 25, 30, 35}, 20, 30, 2, 1, {2, 3}},
        {"an early packet clamps its lead time at 0", {0, 1}, 5, 10, 8, 1, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionProbeState st(u"{0.0.0.00000000}.{test}", 1);
        int tag = 0;
        for (std::int64_t t : c.entriesMs) st.publish(t * kMs, tagged(++tag));
        SessionState state = tagged(99);
        SessionState items[8];
        int n = st.readWindow(c.startMs * kMs, c.endMs * kMs, state, items, c.capacity);
        ASSERT_EQ(n, static_cast<int>(c.expectItems.size()));
        EXPECT_EQ(state.audibleCount, c.expectState);
        EXPECT_EQ(state.valid, c.expectState != 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(items[i].audibleCount, c.expectItems[static_cast<std::size_t>(i)]);
    }
}

TEST(SessionProbeTimeline, KeepsTheNewest32EntriesInTimeOrder) {
    SessionProbeState st(u"e", 1);
    for (int i = 1; i <= 40; ++i) st.publish(i * kMs, tagged(i));
    EXPECT_EQ(st.timelineCount.load(), 32);
    EXPECT_EQ(st.lastPublishTime.load(), 40 * kMs);
    SessionState state;
    SessionState items[32];
    // Entry 9 (the oldest kept) is the first one; everything after it follows.
    int n = st.readWindow(1 * kMs, 100 * kMs, state, items, 32);
    EXPECT_EQ(state.audibleCount, 9);
    ASSERT_EQ(n, 31);
    EXPECT_EQ(items[0].audibleCount, 10);
    EXPECT_EQ(items[30].audibleCount, 40);
}

TEST(SessionProbeTimeline, AWriterThatNeverFinishesMakesTheReaderGiveUpKeepingItsState) {
    SessionProbeState st(u"e", 1);
    st.publish(10 * kMs, tagged(1));
    st.publishSequence.fetch_add(1);  // a write in progress that the reader keeps seeing
    SessionState state = tagged(7);
    SessionState items[8];
    EXPECT_EQ(st.readWindow(0, 0, state, items, 8), -1);
    EXPECT_EQ(state.audibleCount, 7) << "the caller's previous state is left alone";
    st.publishSequence.fetch_add(1);
    EXPECT_EQ(st.readWindow(0, 0, state, items, 8), 0);
    EXPECT_EQ(state.audibleCount, 1);
}

TEST(SessionProbeTimeline, ConcurrentReadsSeeWholeEntriesOnly) {
    SessionProbeState st(u"e", 1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) st.publish(i * kMs, tagged(i));
    });
    int good = 0, torn = 0;
    for (int i = 0; i < 20000; ++i) {
        SessionState state;
        SessionState items[8];
        int n = st.readWindow(0, 0, state, items, 8);
        if (n < 0) {
            ++torn;
            continue;
        }
        ++good;
        ASSERT_EQ(state.activeCount, state.audibleCount);
        ASSERT_EQ(state.signature, static_cast<std::uint64_t>(state.audibleCount) * 0x9E3779B97F4A7C15ULL);
    }
    stop = true;
    writer.join();
    EXPECT_GT(good, 0);
    (void)torn;
}

TEST(SessionProbeRules, AttenuationFollowsVolumeHoldAndTheSwitch) {
    struct Case {
        const char* what;
        SessionState s;
        bool enabled;
        bool audible;
        float volumeDb, totalDb;
    };
    auto make = [](float volume, float hold, int active = 1, bool consistent = true, bool valid = true) {
        SessionState s;
        s.valid = valid;
        s.activeCount = active;
        s.audibleCount = active;
        s.consistent = consistent;
        s.volume = volume;
        s.minHoldDb = hold;
        return s;
    };
    const Case cases[] = {
        {"volume 0.5 with a 3 dB hold", make(0.5f, 3.0f), true, true, 6.0206f, 9.0206f},
        {"regulation off", make(0.5f, 3.0f), false, false, 0, 0},
        {"full volume, hold only", make(1.0f, 3.0f), true, true, 0, 3},
        {"volumes apart", make(0.5f, 3.0f, 2, false), true, false, 0, 0},
        {"nobody listed", make(0.5f, 3.0f, 0), true, false, 0, 0},
        {"no session manager", make(0.5f, 3.0f, 1, true, false), true, false, 0, 0},
        {"almost muted", make(0.005f, 0.0f), true, false, 0, 0},
        {"quiet: capped at 40 dB", make(0.01f, 30.0f), true, true, 40, 40},
        {"a hold that is not finite counts as none", make(0.5f, NAN), true, true, 6.0206f, 6.0206f},
        {"a hold above 40 dB is capped", make(1.0f, 55.0f), true, true, 0, 40},
        {"a volume above 1 counts as 1", make(1.5f, 0.0f), true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.s.isAudible(c.enabled), c.audible);
        EXPECT_NEAR(c.s.volumeAttenuationDb(c.enabled), c.volumeDb, 1e-3);
        EXPECT_NEAR(c.s.totalAttenuationDb(c.enabled), c.totalDb, 1e-3);
    }
}

TEST(SessionProbeRules, ApplicationKeysFoldAsciiCaseAndSkipUnknownProcesses) {
    EXPECT_EQ(Sonvari::applicationKey(u""), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"?"), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"system"), 0u);
    EXPECT_EQ(Sonvari::applicationKey(u"pid 4242"), 0u);
    // One unit: (basis ^ 'a') * prime, by hand.
    EXPECT_EQ(Sonvari::applicationKey(u"a"), (0x14650fb0739d0383ULL ^ 0x61ULL) * 0x100000001b3ULL);
    EXPECT_EQ(Sonvari::applicationKey(u"Chrome.EXE"), Sonvari::applicationKey(u"chrome.exe"));
    EXPECT_NE(Sonvari::applicationKey(u"chrome.exe"), Sonvari::applicationKey(u"firefox.exe"));
    // Only ASCII capitals fold: 'Ä' (U+00C4) stays itself.
    EXPECT_NE(Sonvari::applicationKey(u"\u00C4.exe"), Sonvari::applicationKey(u"\u00E4.exe"));
}

}  // namespace
