// The built program on the simulated PC: global hotkeys against another
// process that holds one of them, sleep and wake-up, and the end of the
// session, all delivered by the host as Windows would send them.
#include <string>

#include "platform/audio_devices.h"
#include "platform/hotkey.h"
#include "platform/sysmsg.h"
#include "tests/app/program_runner.h"

namespace {

using svtest::countOf;

using svtest::Running;


class WindowPowerProgram : public svtest::Program {
protected:
    std::string log() const { return svtest::slurp(logPath()); }
    bool waitForLog(const std::string& needle, int timeoutMs = 30000) {
        return svtest::waitFor([&] { return log().find(needle) != std::string::npos; }, timeoutMs);
    }
    static std::string defaultRender() {
        return sv::audio::snapshot().defaults[static_cast<int>(sv::audio::Flow::Render)][0];
    }
};

TEST_F(WindowPowerProgram, AHotkeyHeldElsewhereIsLoggedAndTheOthersReachTheirActions) {
    // This test process holds Ctrl+Alt+L, as another program would.
    ASSERT_TRUE(RegisterHotKey(nullptr, 50, MOD_CONTROL | MOD_ALT, 0x4C));
    struct Release {
        ~Release() { UnregisterHotKey(nullptr, 50); }
    } release;
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    EXPECT_TRUE(waitForLog("HOTKEY: Ctrl+Alt+L not available (error 1409)"));
    auto ours = [&] {
        int n = 0;
        for (const auto& r : sv::host::hotkeys()) n += r.processId == static_cast<DWORD>(p.pid());
        return n;
    };
    // Every other registration goes on (the log line comes before the last ones).
    EXPECT_TRUE(svtest::waitFor([&] { return ours() == 6; }));
    EXPECT_EQ(countOf(log(), "HOTKEY: "), 1);

    // Normal at the first start: the next mode is Strong, then Light directly.
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT, 0x4D}));
    EXPECT_TRUE(waitForLog("Mode changed to 2, target=-18 LUFS"));
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT | MOD_SHIFT, 0x31}));
    EXPECT_TRUE(waitForLog("Mode changed to 0, target=-13 LUFS"));
    // The reset of the kept volume, with nothing to reset yet.
    ASSERT_TRUE(sv::host::pressHotkey({MOD_CONTROL | MOD_ALT | MOD_SHIFT, 0x4C}));
    EXPECT_TRUE(waitForLog("ADOPT reset request source=hotkey"));
}

TEST_F(WindowPowerProgram, SleepAndWakeFollowTheGenerationRule) {
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    const DWORD pid = static_cast<DWORD>(p.pid());
    ASSERT_EQ(sv::host::postSuspend(pid), 1);
    EXPECT_TRUE(waitForLog("SUSPEND cleanup complete (gen=1)"));
    EXPECT_NE(log().find("SYSTEM SUSPEND (gen=1) \xE2\x80\x94 laptop closing / going to sleep"), std::string::npos);
    ASSERT_EQ(sv::host::postResume(pid), 1);
    EXPECT_TRUE(waitForLog("RESUME complete (gen=1) \xE2\x80\x94 normal operation restored"));
    // Both resume events of one wake: one resume, one duplicate, one step.
    EXPECT_EQ(countOf(log(), "SYSTEM RESUME (gen=1)"), 1);
    EXPECT_EQ(countOf(log(), "SYSTEM RESUME duplicate ignored (gen=1)"), 1);
    EXPECT_EQ(countOf(log(), "RESUME (gen=1) \xE2\x80\x94 reconnecting IPC + restarting audio engine"), 1);

    // Asleep again before the wake's step ran: that step is stale.
    sv::host::postSuspend(pid);
    sv::host::postResume(pid);
    sv::host::postSuspend(pid);
    EXPECT_TRUE(waitForLog("RESUME lambda gen=2 stale (current=3) \xE2\x80\x94 aborting"));
    EXPECT_EQ(countOf(log(), "RESUME complete"), 1);
}

TEST_F(WindowPowerProgram, SessionEndInCableModePutsTheDefaultBackOnce) {
    const std::string speakers = defaultRender();
    sv::audio::addCablePair();
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    ASSERT_TRUE(svtest::waitFor([&] { return defaultRender() != speakers; }, 30000));
    const DWORD pid = static_cast<DWORD>(p.pid());
    sv::host::postEndSession(false, 0, pid);  // cancelled: nothing
    sv::host::postEndSession(true, 0, pid);
    sv::host::postEndSession(true, 0, pid);
    // A later message marks the point where both ends have been handled.
    sv::host::postSuspend(pid);
    ASSERT_TRUE(waitForLog("SYSTEM SUSPEND (gen=1)"));
    EXPECT_EQ(countOf(log(), "SESSION_END: Windows is signing out or shutting down - putting the default playback "
                             "device back now (the process ends right after this message)"),
              1);
    EXPECT_EQ(defaultRender(), speakers);
}

}  // namespace
