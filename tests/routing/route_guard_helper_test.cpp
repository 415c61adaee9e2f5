// The route-guard helper mode: its command line, its exit codes, and the
// restore it runs, with the built program as the helper.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "route_guard_support.h"
#include "routing/route_guard_helper.h"

// Declared so that posix_spawn can hand this process's own environment to each child, so spawned
// programs see the same settings as the test.
extern char** environ;

namespace {

using guardtest::kConsoleRestored;
using guardtest::kMultimediaRestored;
namespace fs = std::filesystem;

// The built program, looked up beside the test binaries; the tests below run it as a route-guard
// helper.
fs::path program() { return svtest::binDir() / "sonvari"; }

// Words are taken by value so that the pointers collected from them stay valid until posix_spawn
// returns. posix_spawn does no PATH search, so words[0] must be a full path. The result is -1 when
// the spawn fails.
pid_t spawnWords(std::vector<std::string> words) {
    std::vector<char*> argv;
    // data() gives the writable char* that argv needs, and the strings live in the words vector
    // for the whole call.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Exit code of a spawned process, -1 when it did not end within timeoutMs.
int waitExit(pid_t pid, int timeoutMs) {
    int status = 0;
    // waitpid with WNOHANG returns the pid only once the child has ended, so this polls until the
    // child ends or timeoutMs runs out.
    const bool ended = svtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) {
        // A child that overstays is killed and then reaped with a blocking wait, so it leaves no
        // zombie behind; the caller gets -1.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal maps to 128 plus the signal number, the way shells report it; for
    // example SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Table of command lines and their parse results. Mode 0 means no helper switch, mode 1 a usage
// error, 2 watch, 3 restore-now, 4 snapshot-defaults and 5 restore-after-cable. From the cases:
// the switches match in any case, but the ready name matches only in exact case. The watch pid
// must be 1 to 4294967295, with at most 10 digits, leading zeros included. The ready name must
// carry the watched pid and may add "_counter" (no leading zero, not 0, within 32 bits) and then
// "_" with 16 lowercase hex digits.
TEST(RouteGuardArgs, CommandLineTable) {
    const std::u16string ready1234 = u"Local\\SonvariRouteGuardReady_1234";
    struct Case {
        std::vector<std::u16string> words;  // after the program path
        int mode;
        bool dryRun;
        std::uint32_t pid;
    };
    const Case cases[] = {
        {{}, 0, false, 0},
        {{u"--minimized"}, 0, false, 0},
        {{u"--route-guard"}, 1, false, 0},
        {{u"--route-guard", u"--dry-run"}, 1, true, 0},
        {{u"--minimized", u"--route-guard"}, 1, false, 0},
        {{u"--minimized", u"--route-guardX"}, 1, false, 0},
        {{u"--ROUTE-GUARD", u"--Watch", u"1234"}, 2, false, 1234},
        {{u"--route-guard", u"--dry-run", u"--restore-now"}, 3, true, 0},
        {{u"--route-guard", u"--snapshot-defaults"}, 4, false, 0},
        {{u"--route-guard", u"--Restore-After-Cable"}, 5, false, 0},
        {{u"--route-guard", u"--restore-now", u"x"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"0"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"4294967296"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"4294967295"}, 2, false, 4294967295u},
        {{u"--route-guard", u"--watch", u"00000000042"}, 1, false, 0},  // 11 digits
        {{u"--route-guard", u"--watch", u"0042"}, 2, false, 42},
        {{u"--route-guard", u"--watch", u"12a4"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234}, 2, false, 1234},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_2"}, 2, false, 1234},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_4294967295"}, 2, false, 1234},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_2_0123456789abcdef"}, 2, false, 1234},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_02"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_0"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_4294967296"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", u"Local\\SonvariRouteGuardReady_1235_2"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", u"local\\sonvarirouteguardready_1234"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_2_0123456789ABCDEF"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"_2_0123"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--ready", ready1234 + u"__0123456789abcdef"}, 1, false, 0},
        {{u"--route-guard", u"--watch", u"1234", u"--wait", ready1234}, 1, false, 0},
    };
    for (const Case& c : cases) {
        // argv[0] is a program path with spaces; the parser is expected to skip it and read only
        // the words after it.
        std::vector<const char16_t*> argv{u"C:\\Program Files\\Sonvari\\sonvari.exe"};
        // The words joined into one line, shown with any failed expectation so the failing case
        // can be identified.
        std::string shown;
        for (const auto& w : c.words) {
            argv.push_back(w.c_str());
            shown += " " + sv::toUtf8(w);
        }
        const RouteGuardArgs a = parseRouteGuardArgs(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(a.mode, c.mode) << shown;
        EXPECT_EQ(a.dryRun, c.dryRun) << shown;
        EXPECT_EQ(a.watchedPid, c.pid) << shown;
        // readyEventName is checked only for watch mode. It is empty when the case has no --ready
        // word (three words) and equals the fifth word otherwise.
        if (c.mode == 2) {
            EXPECT_EQ(a.readyEventName, c.words.size() == 5 ? c.words[4] : u"") << shown;
        }
    }
    // A null argument or argument array.
    const char16_t* withNull[] = {u"sonvari.exe", u"--route-guard", nullptr};
    // A null entry inside argc still parses as a usage error rather than a crash, and a null array
    // counts as no helper switch.
    EXPECT_EQ(parseRouteGuardArgs(3, withNull).mode, 1);
    EXPECT_EQ(parseRouteGuardArgs(3, nullptr).mode, 0);
}

TEST(RouteGuardArgs, EventNames) {
    // Counter 0 drops the counter from the ready name, and a token is always written as 16
    // lowercase hex digits with its leading zeros, as 0x00ab00000000cd01 shows.
    EXPECT_EQ(routeGuardInstanceEventName(5120), u"Local\\SonvariRouteGuardInstance_5120");
    EXPECT_EQ(routeGuardReadyEventName(4312, 0), u"Local\\SonvariRouteGuardReady_4312");
    EXPECT_EQ(routeGuardReadyEventName(4312, 1), u"Local\\SonvariRouteGuardReady_4312_1");
    EXPECT_EQ(routeGuardReadyEventName(4312, 1, 0x00ab00000000cd01ull),
              u"Local\\SonvariRouteGuardReady_4312_1_00ab00000000cd01");
}

class RouteGuardProgram : public guardtest::RouteGuardTest {};

// Usage errors and dry runs end at once with their codes and leave no trace.
TEST_F(RouteGuardProgram, ExitCodesWithoutEffects) {
    // The cable is made the default for both roles; the checks at the end prove that no run moved
    // it.
    const std::u16string cable = enterCableMode(speakers());
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Usage errors end with 64. A dry run ends with 40 plus its mode: watch 42, restore-now 43,
    // snapshot-defaults 44 and restore-after-cable 45. A dry watch of pid 1 returns at once
    // instead of watching.
    const Case cases[] = {
        {{"--route-guard"}, 64},
        {{"--route-guard", "--dry-run"}, 64},
        {{"--minimized", "--route-guard"}, 64},
        {{"--route-guard", "--watch", "0"}, 64},
        {{"--route-guard", "--restore-now", "--now"}, 64},
        {{"--route-guard", "--dry-run", "--watch", "1"}, 42},
        {{"--route-guard", "--dry-run", "--restore-now"}, 43},
        {{"--route-guard", "--dry-run", "--snapshot-defaults"}, 44},
        {{"--route-guard", "--dry-run", "--restore-after-cable"}, 45},
    };
    for (const Case& c : cases) {
        std::string out;
        // The last argument and the captured output go with a failure, so the failing case can be
        // identified.
        EXPECT_EQ(svtest::runProgram(program(), c.args, &out, 30000), c.code) << c.args.back() << out;
    }
    // No dry run or usage error may create the log or change either default.
    EXPECT_FALSE(fs::exists(logPath()));
    EXPECT_EQ(renderDefault(0), cable);
    EXPECT_EQ(renderDefault(1), cable);
}

// Each case starts with multimedia on the cable and, when cableHoldsConsole is set, console too,
// and sets three stored ids. It checks that both roles end on the speakers and that a console
// restore is logged only when console was on the cable.
TEST_F(RouteGuardProgram, RestoreNowChoosesATargetPerRole) {
    struct Case {
        const char* what;
        bool cableHoldsConsole;        // else only multimedia
        const char16_t* activeCable;   // "cable", or empty
        const char16_t* restoreConsole;  // "cable", "speakers" or a missing id
        const char16_t* realDevice;
    };
    const Case cases[] = {
        {"restore ids point at the speakers", true, u"cable", u"speakers", u"speakers"},
        {"a restore id that names the cable falls to realDeviceId", true, u"cable", u"cable", u"speakers"},
        {"unusable ids fall to the best endpoint", true, u"cable", u"{0.0.0.00000000}.{gone}", u""},
        {"console on a real device without activeCableId is left alone", false, u"", u"speakers", u"speakers"},
    };
    for (const Case& c : cases) {
        // SetUp and TearDown are called by hand for each case, so every case starts from fresh
        // devices and settings.
        SetUp();
        const std::u16string spk = speakers();
        const std::u16string cable = sv::audio::addCablePair().first;
        // "cable" and "speakers" become the ids made for this case; any other word, such as a
        // missing id, is written as it stands.
        auto pick = [&](const std::u16string& w) { return w == u"cable" ? cable : w == u"speakers" ? spk : w; };
        // Without cableHoldsConsole the console role stays on the speakers, which is why the
        // fourth case logs no console restore.
        if (c.cableHoldsConsole) sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleConsole, cable);
        sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleMultimedia, cable);
        writeCable(u"activeCableId", pick(c.activeCable));
        writeCable(u"restoreConsoleId", pick(c.restoreConsole));
        writeCable(u"realDeviceId", pick(c.realDevice));

        std::string out;
        ASSERT_EQ(svtest::runProgram(program(), {"--route-guard", "--restore-now"}, &out, 30000), 0) << out;
        EXPECT_EQ(renderDefault(0), spk) << c.what;
        EXPECT_EQ(renderDefault(1), spk) << c.what;
        const std::string text = log();
        // The console line is expected exactly when the cable held console; the multimedia line is
        // expected in every case.
        EXPECT_EQ(text.find(kConsoleRestored) != std::string::npos, c.cableHoldsConsole) << c.what << text;
        EXPECT_NE(text.find(kMultimediaRestored), std::string::npos) << c.what << text;
        TearDown();
    }
}

TEST_F(RouteGuardProgram, FailedSetIsLoggedAsSuch) {
    const std::u16string cable = enterCableMode(speakers());
    // Every attempt of both roles fails.
    sv::audio::modify([](sv::audio::DeviceState& s) {
        // Per the comment above, every attempt of both roles is made to fail.
        s.policy.failNext = 6;
        return true;
    });
    std::string out;
    // A failed set still ends the helper with 0. The default stays on the cable, and the log line
    // names both devices by their friendly names with the FAILED mark.
    ASSERT_EQ(svtest::runProgram(program(), {"--route-guard", "--restore-now"}, &out, 30000), 0) << out;
    EXPECT_EQ(renderDefault(0), cable);
    EXPECT_NE(log().find("| ROUTE_GUARD render console restore FAILED from 'CABLE Input (VB-Audio Virtual Cable)' "
                         "to 'Speakers (Realtek(R) Audio)'\r\n"),
              std::string::npos)
        << log();
}

// The scene with the program itself as the helper: the watched
// process dies by SIGKILL while the cable is the default.
TEST_F(RouteGuardProgram, WatchSignalsReadyAndRestoresWhenTheWatchedProcessIsKilled) {
    const std::u16string spk = speakers();
    const std::u16string cable = enterCableMode(spk);
    // A long sleep stands in for the watched program, so it can be killed at a chosen moment.
    const pid_t watched = spawnWords({"/bin/sleep", "60"});
    ASSERT_GT(watched, 0);
    // Counter 1 and a fixed token give the ready name that the helper is told to signal.
    const std::u16string readyName =
        routeGuardReadyEventName(static_cast<std::uint32_t>(watched), 1, 0x5eed5eed5eed5eedull);
    // The auto-reset event exists before the helper starts, so the helper finds it when it opens
    // the name.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, readyName.c_str());
    ASSERT_NE(ready, nullptr);
    const pid_t helper = spawnWords({program().string(), "--route-guard", "--watch", std::to_string(watched),
                                     "--ready", sv::toUtf8(readyName)});
    ASSERT_GT(helper, 0);
    EXPECT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    CloseHandle(ready);
    // While it watches, the helper can be recognised as a route guard; once it has ended, it no
    // longer can (checked after it exits).
    EXPECT_TRUE(isRouteGuardProcess(static_cast<DWORD>(helper)));
    EXPECT_EQ(renderDefault(0), cable);  // nothing happens while the program lives

    // The sleeper is killed and then reaped, so its death is final before the restore timing
    // starts.
    kill(watched, SIGKILL);
    waitpid(watched, nullptr, 0);
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(svtest::waitFor([&] { return renderDefault(0) == spk && renderDefault(1) == spk; }, 15000));
    // The time from the kill until both roles are back on the speakers is stored as a test
    // property.
    RecordProperty("restoreMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - killedAt)
                                                     .count()));
    EXPECT_EQ(waitExit(helper, 20000), 0);
    EXPECT_FALSE(isRouteGuardProcess(static_cast<DWORD>(helper)));
    // It asked to end among the last at a shutdown and gave its memory back
    // before the long wait.
    const std::string records = svtest::slurp(sv::host::pathIn("processes.log"));
    const std::string who = std::to_string(helper) + " ";
    // processes.log holds the platform calls each process made, prefixed with its pid. These lines
    // show the shutdown parameters 0x100 with flag 1, and the working-set trim.
    EXPECT_NE(records.find(who + "SetProcessShutdownParameters 0x100 1\n"), std::string::npos) << records;
    EXPECT_NE(records.find(who + "SetProcessWorkingSetSize trim\n"), std::string::npos) << records;
    EXPECT_NE(log().find(kConsoleRestored), std::string::npos) << log();
    EXPECT_NE(log().find(kMultimediaRestored), std::string::npos) << log();
}

TEST_F(RouteGuardProgram, WatchOfAnEndedProcessRestoresWithoutReadySignal) {
    const std::u16string spk = speakers();
    enterCableMode(spk);
    // /bin/true is reaped at once, so its pid names a process that has already ended when the
    // helper is told to watch it.
    const pid_t gone = spawnWords({"/bin/true"});
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, routeGuardReadyEventName(gone, 0).c_str());
    std::string out;
    EXPECT_EQ(svtest::runProgram(program(),
                                 {"--route-guard", "--watch", std::to_string(gone), "--ready",
                                  sv::toUtf8(routeGuardReadyEventName(gone, 0))},
                                 &out, 30000),
              0)
        << out;
    // The ready event must still be unsignalled: the helper restores at once and exits 0 without
    // ever signalling ready.
    EXPECT_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(ready);
    EXPECT_EQ(renderDefault(0), spk);
    EXPECT_NE(log().find(kConsoleRestored), std::string::npos) << log();
}

}  // namespace
