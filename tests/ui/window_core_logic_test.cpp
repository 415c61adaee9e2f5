// The main window's decisions without widgets: the mode table, the rule that
// watches the audio processing object's counter, the readouts of the tick,
// the throttles of its log lines and the engine status line.
#include <QSettings>

#include <cstring>

#include "app/i18n_tables.h"
#include "engine/audio_engine.h"
#include "platform/qt/settings.h"
#include "sv_test.h"
#include "qt_app.h"
#include "windows/window/user_window.h"
#include "windows/window/user_window_core.h"

namespace {

using windowcore::Liveness;

TEST(WindowCoreModeTable, RowsAndUnknownIndices) {
    struct Case {
        int mode;
        float target, offset, boost;
    };
    // Modes 0 to 2 each have their own row, while 3, 7 and -1 all get the row of mode 1 (-15 LUFS,
    // 2 dB, 10 dB), so any index outside 0 to 2 falls back to that row.
    const Case cases[] = {{0, -13, 4, 7}, {1, -15, 2, 10}, {2, -18, 0, 13}, {3, -15, 2, 10}, {7, -15, 2, 10}, {-1, -15, 2, 10}};
    for (const Case& c : cases) {
        const windowcore::ModeRow row = windowcore::modeRow(c.mode);
        EXPECT_EQ(row.targetLufs, c.target) << c.mode;
        EXPECT_EQ(row.cruiseOffsetDb, c.offset) << c.mode;
        EXPECT_EQ(row.maxBoostDb, c.boost) << c.mode;
    }
    // The mode log line's numbers: shortest form, no locale.
    EXPECT_EQ(windowcore::shortestNumber(-13.0f), "-13");
    EXPECT_EQ(windowcore::shortestNumber(4.0f), "4");
    // Fractions keep only the digits they need: -18.3f prints as "-18.3", and whole values drop
    // the ".0", as "-13" and "4" show.
    EXPECT_EQ(windowcore::shortestNumber(-18.3f), "-18.3");
}

// Runs `ticks` ticks with an unchanged counter; returns the tick (1-based) on
// which the fallback was asked for, 0 when never.
int ticksUntilFallback(Sonvari::ApoWatch& watch, int ticks, std::int32_t counter = 0) {
    // Counting starts at 1, so the returned value is the number of the tick that asked, not the
    // count of ticks before it.
    for (int i = 1; i <= ticks; ++i)
        if (windowcore::livenessStep(watch, counter, false, false) == Liveness::StartFallback) return i;
    return 0;
}

// The counter stays at 0 from the first tick, so the first 50 unchanged ticks pass quietly and
// tick 51 asks for the fallback.
TEST(WindowCoreLiveness, FallbackOnThe51stUnchangedTick) {
    Sonvari::ApoWatch watch;
    EXPECT_EQ(ticksUntilFallback(watch, 60), 51);
}

TEST(WindowCoreLiveness, ObjectSeenOnceNeverStartsTheFallbackUntilReconnection) {
    Sonvari::ApoWatch watch;
    EXPECT_EQ(windowcore::livenessStep(watch, 1, false, false), Liveness::None);
    EXPECT_TRUE(watch.apoSeen);
    // Once apoSeen is set, the same unchanged counter held for 500 ticks never asks for the
    // fallback.
    EXPECT_EQ(ticksUntilFallback(watch, 500, 1), 0);
    // A new connection forgets the object (as the link's connect does).
    watch = Sonvari::ApoWatch{1, 0, false};
    // The watch is rebuilt with apoSeen false and the counter at 1, so the count starts again and
    // the fallback comes on tick 51 once more.
    EXPECT_EQ(ticksUntilFallback(watch, 60, 1), 51);
}

TEST(WindowCoreLiveness, CounterChangeStopsARunningEngine) {
    Sonvari::ApoWatch watch;
    EXPECT_EQ(windowcore::livenessStep(watch, 0, false, true), Liveness::None);
    // The fourth argument says the engine is running. A counter move from 0 to 5 then asks to stop
    // it and records 5 as the last counter.
    EXPECT_EQ(windowcore::livenessStep(watch, 5, false, true), Liveness::StopEngine);
    EXPECT_EQ(watch.lastUpdateCounter, 5);
    // The counter is unchanged and the engine is not running, so no action follows.
    EXPECT_EQ(windowcore::livenessStep(watch, 5, false, false), Liveness::None);
}

TEST(WindowCoreLiveness, CableRouteStartsAtOnceAndCounterChangesDoNotStopIt) {
    Sonvari::ApoWatch watch;
    // With the cable route available, the engine is asked to start on the very first tick, without
    // the 50-tick wait.
    EXPECT_EQ(windowcore::livenessStep(watch, 0, true, false), Liveness::StartForCable);
    for (std::int32_t c = 1; c < 20; ++c) EXPECT_EQ(windowcore::livenessStep(watch, c, true, true), Liveness::None);
    // While the cable route is in use, a changing counter is still recorded but never stops the
    // engine and never sets apoSeen.
    EXPECT_EQ(watch.lastUpdateCounter, 19);
    EXPECT_FALSE(watch.apoSeen);
}

TEST(WindowCoreReadouts, ObjectBranchGainAndLoudnessColours) {
    struct Gain {
        float gain;
        const char* text;
        const char* color;
    };
    // A magnitude below 0.3 dB reads "Optimal", so -0.29 still counts. From 0.3 dB up the gain is
    // shown; positive values are blue and negative ones amber.
    const Gain gains[] = {{0.2f, "Optimal", "#58a6ff"}, {-0.29f, "Optimal", "#58a6ff"}, {0.3f, "+0.3 dB", "#58a6ff"},
                          {-0.3f, "-0.3 dB", "#d29922"}, {4.0f, "+4.0 dB", "#58a6ff"}};
    for (const Gain& g : gains) {
        const windowcore::Readout r = windowcore::objectGainReadout(g.gain);
        EXPECT_EQ(r.text, QString::fromUtf8(g.text)) << g.gain;
        EXPECT_EQ(r.color, QString::fromUtf8(g.color)) << g.gain;
    }
    struct Line {
        float lufs;
        const char* color;
    };
    // Target -18: 2 below is the middle colour, 2.1 below the low one, 4 above the high one.
    const Line lines[] = {{-20.0f, "#40e8d0"}, {-20.1f, "#00d4aa"}, {-14.0f, "#f5a623"}, {-14.1f, "#40e8d0"}};
    for (const Line& l : lines) {
        const windowcore::Readout r = windowcore::objectLoudnessLine(l.lufs, -18.0f);
        EXPECT_EQ(r.color, QString::fromUtf8(l.color)) << l.lufs;
        EXPECT_EQ(r.text, QString::number(static_cast<double>(l.lufs), 'f', 1) + " LUFS");
    }
}

TEST(WindowCoreReadouts, EngineBranchGainReadout) {
    svtest::ensureQtApp();
    struct Case {
        float gain;
        bool applying, cruise;
        const char* text;
        const char* color;
    };
    // Without applying or cruise, +0.5 dB turns amber but +0.4 stays blue. Applying turns the
    // readout green. In cruise, a near-zero gain shows the optimal text, unless the engine is
    // applying, which shows "+0.0 dB" instead.
    const Case cases[] = {{0.5f, false, false, "+0.5 dB", "#d29922"}, {0.4f, false, false, "+0.4 dB", "#58a6ff"},
                          {-3.0f, false, false, "-3.0 dB", "#58a6ff"}, {2.0f, true, false, "+2.0 dB", "#3fb950"},
                          {0.0f, false, false, "+0.0 dB", "#58a6ff"}, {0.04f, false, true, nullptr, "#3fb950"},
                          {0.04f, true, true, "+0.0 dB", "#3fb950"}};
    for (const Case& c : cases) {
        const windowcore::Readout r = windowcore::engineGainReadout(c.gain, c.applying, c.cruise);
        if (c.text) EXPECT_EQ(r.text, QString::fromUtf8(c.text)) << c.gain;
        else EXPECT_EQ(r.text, i18n_main::strings().statusOptimal);
        EXPECT_EQ(r.color, QString::fromUtf8(c.color)) << c.gain;
    }
    // "Calibrating..." while no cruise level exists 1.5 s after switching on,
    // or while the engine says so.
    EXPECT_FALSE(windowcore::engineCalibratingView(false, 1499, 0));
    // The 1.5 s limit is inclusive: 1499 ms is not yet calibrating, while 1500 ms is.
    EXPECT_TRUE(windowcore::engineCalibratingView(false, 1500, 0));
    EXPECT_FALSE(windowcore::engineCalibratingView(true, 99999, 0));
    EXPECT_TRUE(windowcore::engineCalibratingView(true, 0, 1));
}

TEST(WindowCoreLogRules, EngineLineOnFirstMoveOrTenSeconds) {
    windowcore::EngineLogThrottle t;
    // The first call always writes, and it sets the reference values for the later moves.
    EXPECT_TRUE(t.due(-20.0f, 1.0f, 1000));
    // A move of 0.9 LUFS and 0.4 dB after 1 s is below both limits, so nothing is written.
    EXPECT_FALSE(t.due(-20.9f, 1.4f, 2000));
    EXPECT_TRUE(t.due(-21.0f, 1.0f, 3000));   // 1 LUFS moved
    EXPECT_TRUE(t.due(-21.0f, 1.5f, 3100));   // 0.5 dB moved
    // The 10 s are measured from the last written line at 3100, so 13099 is still early.
    EXPECT_FALSE(t.due(-21.0f, 1.5f, 13099));
    EXPECT_TRUE(t.due(-21.0f, 1.5f, 13100));  // 10 s
}

TEST(WindowCoreLogRules, RepeatedLineOnceThenEveryTenSecondsWithItsCount) {
    windowcore::RepeatThrottle t(10000);
    int held = -1;
    // The first call writes at once and reports no held lines.
    EXPECT_TRUE(t.due(0, held));
    EXPECT_EQ(held, 0);
    int written = 0;
    for (std::int64_t ms = 100; ms <= 30000; ms += 100) {
        if (t.due(ms, held)) {
            ++written;
            // Every 10 s there are 100 calls of 100 ms each, and one of them is the written one.
            // This gives 99 held calls and writes at 10000, 20000 and 30000.
            EXPECT_EQ(held, 99) << ms;  // the ticks of 10 s without the written one
        }
    }
    EXPECT_EQ(written, 3);
    t.reset();
    // After reset the next call writes at once, as if it were the first.
    EXPECT_TRUE(t.due(30100, held));
    EXPECT_EQ(held, 0);
}

TEST(WindowCoreLogRules, EngineMessagesCollapseRepeats) {
    windowcore::EngineErrorLog log;
    EXPECT_EQ(log.lines("a"), QStringList{"ENGINE_ERROR: a"});
    EXPECT_TRUE(log.lines("a").isEmpty());
    EXPECT_TRUE(log.lines("a").isEmpty());
    // A different message first reports how many repeats were held back, then writes itself.
    EXPECT_EQ(log.lines("b"), (QStringList{"ENGINE_ERROR: (previous repeated 2x)", "ENGINE_ERROR: b"}));
    // "a" counts as new again because the last message seen was "b".
    EXPECT_EQ(log.lines("a"), QStringList{"ENGINE_ERROR: a"});
}

TEST(WindowCoreLogRules, SharedMemLineEveryFiftiethCopyAndWords) {
    std::vector<int> logged;
    for (int i = 1; i <= 160; ++i)
        if (windowcore::sharedMemCopyLogged(i)) logged.push_back(i);
    // Copy 1 is written, then every 50th copy after it.
    EXPECT_EQ(logged, (std::vector<int>{1, 51, 101, 151}));
    EXPECT_STREQ(windowcore::adoptSourceWord(1), "hotkey");
    EXPECT_STREQ(windowcore::adoptSourceWord(2), "tray");
    EXPECT_STREQ(windowcore::adoptSourceWord(0), "button");
    // Source values other than 1 and 2 read "button", and phases other than 1 and 2 read "idle".
    EXPECT_STREQ(windowcore::adoptSourceWord(9), "button");
    EXPECT_STREQ(windowcore::adoptPhaseWord(0), "idle");
    EXPECT_STREQ(windowcore::adoptPhaseWord(1), "pending");
    EXPECT_STREQ(windowcore::adoptPhaseWord(2), "adopted");
    EXPECT_STREQ(windowcore::adoptPhaseWord(7), "idle");
}

class WindowCoreStatusLine : public svtest::HostRootTest {
protected:
    void SetUp() override {
        // The base fixture's SetUp runs first, before the Qt application and the settings format
        // are set up.
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        sv::qt::installRegistrySettingsFormat();
    }
};

std::uint64_t adoptWord(std::uint32_t phase, float delta) {
    std::uint32_t bits = 0;
    // The float's bit pattern is copied into a 32-bit integer. It goes into the high half of the
    // word, and the phase goes into the low half.
    std::memcpy(&bits, &delta, sizeof bits);
    return (static_cast<std::uint64_t>(bits) << 32) | phase;
}

TEST_F(WindowCoreStatusLine, WithAndWithoutSessionStatistics) {
    Sonvari::AudioEngine engine;
    engine.statusHoldDb = -3.24f;
    engine.statusPreDb = 1.0f;
    engine.statusLevel = 0.5f;
    engine.statusRefineSec = 12.6f;
    engine.statusApps = 3;
    engine.adoptStatus = adoptWord(7, -2.0f);
    // Without valid statistics the line starts with "sess=n/a" and leaves out same, v, comp and
    // mirrors. Values are rounded: hold -3.24 shows as -3.2, and refine 12.6 s shows as 13s. Phase
    // 7 is not known, so it reads "idle".
    EXPECT_EQ(UserWindow::engineStatusLine(engine),
              "sess=n/a hold=-3.2 pre=1.0 level=0.5 refine=13s apps=3 adopt=idle:-2.0");

    engine.adoptStatus = adoptWord(2, 1.5f);
    engine.statusValid = true;
    engine.statusAudible = 2;
    engine.statusSessions = 4;
    engine.statusSame = -1;
    engine.statusVolume = 0.5f;
    engine.statusCompDb = -6.0f;
    engine.statusMirrors = 1;
    // With statusValid set, sess shows audible/sessions as 2/4. An empty sessions text shows as
    // "[-]".
    EXPECT_EQ(UserWindow::engineStatusLine(engine),
              "sess=2/4 same=-1 v=0.50 comp=-6.0 mirrors=1 hold=-3.2 pre=1.0 level=0.5 refine=13s apps=3 "
              "adopt=adopted:1.5 [-]");
    {
        // The block scope releases the lock before engineStatusLine reads the engine.
        QMutexLocker lock(&engine.textMutex);
        engine.sessionsText = "player.exe";
    }
    EXPECT_TRUE(UserWindow::engineStatusLine(engine).endsWith(" [player.exe]"));
}

}  // namespace
