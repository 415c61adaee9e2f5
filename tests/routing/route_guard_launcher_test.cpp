// The launcher, each case in a child process of its own (a fresh launcher, and
// helpers that end by themselves when that child ends). The launcher starts
// its own executable, so this test executable stands in for the program: the
// first thing it does, as the program's main does, is to offer its command
// line to the helper mode. Switches in the environment make the stand-in
// helper slow or make it end at once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/cmdline.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/process.h"
#include "platform/time.h"
#include "route_guard_support.h"
#include "routing/route_guard_helper.h"
#include "routing/route_guard_launcher.h"

namespace {

using svtest::slurp;
namespace fs = std::filesystem;

// Appends this process's command line to helpers.txt under the host root. Tests count the helpers
// started and inspect their arguments through this file. Nothing is written when SONVARI_HOST_ROOT
// is unset.
void recordHelperLine() {
    const char* root = std::getenv("SONVARI_HOST_ROOT");
    if (!root) return;
    std::ofstream(fs::path(root) / "helpers.txt", std::ios::app) << sv::toUtf8(GetCommandLineW()) << "\n";
}

// The older separate helper: "--watch pid --ready name", nothing else.
[[noreturn]] void runOldHelperStandIn(int argc, LPWSTR* argv) {
    recordHelperLine();
    if (argc == 5) {
        HANDLE watched = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(sv::toUtf8(argv[2]))));
        if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4])) {
            SetEvent(ready);
            CloseHandle(ready);
        }
        if (watched) WaitForSingleObject(watched, INFINITE);
    }
    ExitProcess(0);
}

// Runs while statics are built, before main and the test runner, so a copy of this executable
// started as a helper acts as one and ends instead of running tests. The old "--watch" form is
// checked first. The environment switches, set by a child with setenv and inherited by the helper
// it starts, either end the helper with a given code or delay it before the real helper code runs.
[[maybe_unused]] const int kHelperStandIn = [] {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 0;
    if (argc >= 2 && std::u16string_view(argv[1]) == u"--watch") runOldHelperStandIn(argc, argv);
    const bool helper = parseRouteGuardArgs(argc, argv).mode != kRouteGuardNotHelper;
    LocalFree(argv);
    if (!helper) return 0;
    // The line is recorded before the exit switch, so even a helper that exits at once appears in
    // helpers.txt.
    recordHelperLine();
    if (const char* code = std::getenv("SV_TEST_HELPER_EXIT")) ExitProcess(static_cast<UINT>(std::atoi(code)));
    if (const char* delay = std::getenv("SV_TEST_HELPER_DELAY_MS")) Sleep(static_cast<DWORD>(std::atoi(delay)));
    int exitCode = 0;
    if (runRouteGuardIfRequested(exitCode)) ExitProcess(static_cast<UINT>(exitCode));
    return 0;
}();

// Children report the first failed check on stderr and end with its line.
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            return __LINE__;                                             \
        }                                                                \
    } while (0)
// Compares a UTF-16 text with an expected UTF-8 string. On a mismatch it prints both and returns
// the line number, which becomes the child's non-zero exit code and fails runCase.
#define CHECK_TEXT(text, expected)                                                                        \
    do {                                                                                                  \
        const std::string got_ = sv::toUtf8(text);                                                        \
        if (got_ != (expected)) {                                                                         \
            std::fprintf(stderr, "line %d: '%s' is not '%s'\n", __LINE__, got_.c_str(), std::string(expected).c_str()); \
            return __LINE__;                                                                              \
        }                                                                                                 \
    } while (0)

std::string self() { return std::to_string(GetCurrentProcessId()); }

// The pid in "... pid N ..." of a result text.
DWORD pidIn(const std::u16string& text) {
    // stoul stops at the first non-digit, so "pid 7000 kept)" gives 7000; a text with no "pid "
    // gives 0.
    const std::size_t at = text.find(u"pid ");
    return at == std::u16string::npos ? 0 : static_cast<DWORD>(std::stoul(sv::toUtf8(text.substr(at + 4))));
}

std::vector<std::string> helperLines() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(sv::host::root() / "helpers.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// True when the line ends with counted, "_" and exactly 16 lowercase hex digits, as in
// "..._1234_1_00ab00000000cd01". rfind takes the last occurrence, and the length check rejects any
// trailing text.
bool endsWithToken(const std::string& line, const std::string& counted) {
    const std::size_t at = line.rfind(counted + "_");
    if (at == std::string::npos || line.size() != at + counted.size() + 1 + 16) return false;
    return line.find_first_not_of("0123456789abcdef", at + counted.size() + 1) == std::string::npos;
}

SV_CHILD(launcherStartsReusesAndReplaces) {
    RouteGuardLauncher& l = RouteGuardLauncher::instance();
    RouteGuardStartResult r = l.ensureRunning(15000);
    CHECK(r.running);
    CHECK(r.error.empty());
    // A fresh start reports the helper's pid and its ready time in detail; reuse later reports an
    // empty detail.
    CHECK(r.detail.starts_with(u"self pid ") && r.detail.find(u" ready after ") != std::u16string::npos);
    const DWORD first = pidIn(r.detail);
    CHECK(isRouteGuardProcess(first));
    auto lines = helperLines();
    CHECK(lines.size() == 1);
    CHECK(lines[0].find("--route-guard --watch " + self() + " --ready ") != std::string::npos);
    // The first start uses counter 1 in the ready name, followed by a random token.
    CHECK(endsWithToken(lines[0], "Local\\SonvariRouteGuardReady_" + self() + "_1"));

    // A running guard is reused as it is.
    r = l.ensureRunning(15000);
    CHECK(r.running && r.detail.empty() && r.error.empty());
    CHECK(l.startCounter == 1);
    CHECK(l.currentAlive());

    // A guard that ended is forgotten and the next start replaces it.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
    CHECK(h && TerminateProcess(h, 9));
    WaitForSingleObject(h, 15000);
    CloseHandle(h);
    CHECK(!l.currentAlive());
    CHECK(l.current.process == nullptr);
    r = l.ensureRunning(15000);
    CHECK(r.running && pidIn(r.detail) != first);
    // The replacement counts as the second start, so its ready name carries counter 2.
    CHECK(endsWithToken(helperLines().back(), "Local\\SonvariRouteGuardReady_" + self() + "_2"));
    return 0;
}

// A fixed token makes the ready name predictable, so the test can create it first.
std::uint64_t fixedToken() { return 0x1234; }

SV_CHILD(launcherRefusesAReadyEventThatExists) {
    RouteGuardLauncher& l = RouteGuardLauncher::instance();
    l.readyTokenSource = &fixedToken;
    const std::u16string name = routeGuardReadyEventName(GetCurrentProcessId(), 1, 0x1234);
    // An event with that name already exists, so the launcher refuses to use it and reports error
    // 183, the Windows code for an object that already exists. No helper is started at all.
    HANDLE squatter = CreateEventW(nullptr, FALSE, TRUE, name.c_str());
    CHECK(squatter);
    RouteGuardStartResult r = l.ensureRunning(3000);
    CHECK(!r.running);
    CHECK_TEXT(r.error, "helper could not be started (error 183)");
    CHECK(helperLines().empty());
    // With an unguessable name the next start works.
    l.readyTokenSource = nullptr;
    r = l.ensureRunning(15000);
    CHECK(r.running);
    CloseHandle(squatter);
    return 0;
}

SV_CHILD(launcherAcceptsASlowHelperLate) {
    RouteGuardLauncher& l = RouteGuardLauncher::instance();
    ::setenv("SV_TEST_HELPER_DELAY_MS", "2500", 1);
    RouteGuardStartResult r = l.ensureRunning(200);
    CHECK(!r.running);
    CHECK(r.error.starts_with(u"helper not ready after ") && r.error.ends_with(u" kept)"));
    const DWORD pid = pidIn(r.error);
    CHECK(pid != 0 && l.pending.pid == pid);
    CHECK(svtest::waitFor([&] { return isRouteGuardProcess(pid); }, 20000));
    Sleep(1000);  // its ready signal follows right after the instance event
    // The second call adopts the pending helper instead of starting another, so startCounter stays
    // 1.
    r = l.ensureRunning(5000);
    CHECK(r.running);
    CHECK(r.detail.starts_with(u"self pid " + sv::fromUtf8(std::to_string(pid))));
    CHECK(l.startCounter == 1);
    return 0;
}

// On a frozen clock: the silent helper's age is exactly what the test moved.
SV_CHILD(launcherEndsASilentHelper) {
    // The frozen clock makes the waited time exactly 0 ms and the helper's age exactly the amount
    // advanced.
    sv::host::TestClock clock;
    ::setenv("SV_TEST_HELPER_DELAY_MS", "600000", 1);
    RouteGuardLauncher& l = RouteGuardLauncher::instance();
    RouteGuardStartResult r = l.ensureRunning(0);
    CHECK(!r.running);
    const DWORD silent = pidIn(r.error);
    CHECK_TEXT(r.error, "helper not ready after 0 ms, still starting (pid " + std::to_string(silent) + " kept)");
    HANDLE watch = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, silent);
    CHECK(watch);
    ::unsetenv("SV_TEST_HELPER_DELAY_MS");

    // At 29999 ms the silent helper is still waited for. At 30000 ms it is ended with exit code 65
    // and replaced, and a note saying so is added to detail.
    clock.advanceMs(29999);  // still young: waited for again, not replaced
    r = l.ensureRunning(0);
    CHECK(!r.running && pidIn(r.error) == silent && l.startCounter == 1);
    clock.advanceMs(1);
    r = l.ensureRunning(1500);
    CHECK(r.running);
    CHECK(r.detail.ends_with(u"; earlier helper pid " + sv::fromUtf8(std::to_string(silent)) +
                             u" gave no signal in 30000 ms and was ended"));
    CHECK(l.startCounter == 2);
    CHECK(WaitForSingleObject(watch, 0) == WAIT_OBJECT_0);
    DWORD code = 0;
    CHECK(GetExitCodeProcess(watch, &code) && code == 65);
    CloseHandle(watch);
    return 0;
}

SV_CHILD(launcherSecondCallerWhileStarting) {
    ::setenv("SV_TEST_HELPER_DELAY_MS", "1500", 1);
    RouteGuardLauncher& l = RouteGuardLauncher::instance();
    RouteGuardStartResult first;
    // The output-parameter overload runs in a thread; the helper's 1.5 s delay keeps that start in
    // progress.
    std::thread starter([&] { l.ensureRunning(first, 20000); });
    // starting is read under the launcher's own mutex, so the second call is made only once the
    // first has surely begun.
    const bool waiting = svtest::waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(l.mutex);
            return l.starting;
        },
        20000);
    // The second caller is refused at once instead of waiting or starting a second helper.
    const RouteGuardStartResult second = l.ensureRunning(20000);
    // The join comes before any CHECK, because returning early with a joinable std::thread would
    // call std::terminate.
    starter.join();
    CHECK(waiting);
    CHECK(!second.running);
    CHECK_TEXT(second.error, "helper start already in progress");
    CHECK(first.running && l.startCounter == 1);
    return 0;
}

SV_CHILD(launcherReportsAHelperThatEnds) {
    ::setenv("SV_TEST_HELPER_EXIT", "64", 1);
    RouteGuardStartResult r = RouteGuardLauncher::instance().ensureRunning(15000);
    CHECK(!r.running);
    CHECK_TEXT(r.error, "helper ended before it was ready (pid " + std::to_string(pidIn(r.error)) + ", exit code 64)");
    return 0;
}

SV_CHILD(launcherReportsAFailedStart) {
    // The armed fault makes process creation fail, and its error code, 5, appears in the result
    // text.
    sv::faults::arm("process.create", 5, 1);
    RouteGuardStartResult r = RouteGuardLauncher::instance().ensureRunning(3000);
    CHECK(!r.running);
    CHECK_TEXT(r.error, "helper could not be started (error 5)");
    return 0;
}

SV_CHILD(launcherFallsBackToTheOldHelper) {
    ::setenv("SV_TEST_HELPER_EXIT", "64", 1);
    RouteGuardStartResult r = RouteGuardLauncher::instance().ensureRunning(15000);
    // The parent passes "old" only when a real old helper file sits beside the program; otherwise
    // it passes "none".
    const std::string expect = args.at(0);
    if (expect == "none") {
        CHECK(!r.running);
        CHECK(r.error.starts_with(u"helper ended before it was ready"));
        CHECK(r.error.find(u"old SonvariRouteGuard.exe") == std::u16string::npos);
        return 0;
    }
    CHECK(r.running);
    // In a fallback, detail describes the old helper's start and carries the self guard's own
    // failure in parentheses.
    const std::u16string own = r.detail.substr(r.detail.find(u"(fallback, self guard: "));
    CHECK(r.detail.starts_with(u"old helper pid ") && r.detail.find(u" ready after ") != std::u16string::npos);
    CHECK_TEXT(own, "(fallback, self guard: helper ended before it was ready (pid " +
                        std::to_string(pidIn(own)) + ", exit code 64))");
    CHECK(RouteGuardLauncher::instance().current.oldHelper);
    const auto lines = helperLines();
    // The second recorded line is the old helper's: the quoted program path, then "--watch pid
    // --ready name", with no --route-guard switch.
    CHECK(lines.size() == 2 && lines[1].find("--route-guard") == std::string::npos);
    CHECK(lines[1].find("\" --watch " + self() + " --ready ") != std::string::npos);
    return 0;
}

// The program killed while the cable is the default: it started its guard
// before the takeover, and the guard puts the defaults back.
SV_CHILD(cableProgram) {
    RouteGuardStartResult r = RouteGuardLauncher::instance().ensureRunning(15000);
    CHECK(r.running);
    // The pid is written with a trailing newline, so the parent knows the file is complete once it
    // sees one.
    std::ofstream(sv::host::root() / "guard-pid.txt") << pidIn(r.detail) << "\n";
    // The child sleeps so that the parent can kill it while its guard is watching.
    Sleep(600000);
    return 0;
}

class Launcher : public guardtest::RouteGuardTest {
protected:
    // Runs this executable again with "--sv-child name" plus args and a 60 s limit; exit 0 means
    // every check in that child passed.
    void runCase(const char* name, const std::vector<std::string>& args = {}) {
        std::vector<std::string> words{"--sv-child", name};
        words.insert(words.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(svtest::runProgram(svtest::selfExe(), words, &out, 60000), 0) << name << ": " << out;
    }
};

TEST_F(Launcher, StartsReusesAndReplacesItsHelper) { runCase("launcherStartsReusesAndReplaces"); }
TEST_F(Launcher, RefusesAReadyEventThatAlreadyExists) { runCase("launcherRefusesAReadyEventThatExists"); }
TEST_F(Launcher, AcceptsASlowHelperLate) { runCase("launcherAcceptsASlowHelperLate"); }
TEST_F(Launcher, EndsAHelperSilentForThirtySeconds) { runCase("launcherEndsASilentHelper"); }
TEST_F(Launcher, SecondCallerDoesNotStartASecondHelper) { runCase("launcherSecondCallerWhileStarting"); }
TEST_F(Launcher, ReportsAHelperThatEndsBeforeReady) { runCase("launcherReportsAHelperThatEnds"); }
TEST_F(Launcher, ReportsAFailedStart) { runCase("launcherReportsAFailedStart"); }

// A copy of this executable as "the program", with or without the older
// helper beside it; a folder of that name does not count.
TEST_F(Launcher, FallsBackToTheOldHelperBesideTheProgram) {
    struct Case {
        const char* what;
        const char* oldHelper;  // "file", "folder" or "none"
    };
    for (const Case c : {Case{"old helper present", "file"}, Case{"a folder of that name", "folder"},
                         Case{"no old helper", "none"}}) {
        const fs::path dir = root() / (std::string("prog-") + c.oldHelper);
        fs::create_directories(dir);
        fs::copy_file(svtest::selfExe(), dir / "guardprog");
        fs::create_symlink(svtest::binDir() / "libsv_platform.so", dir / "libsv_platform.so");
        if (std::string(c.oldHelper) == "file") fs::create_symlink(svtest::selfExe(), dir / "SonvariRouteGuard");
        if (std::string(c.oldHelper) == "folder") {
            fs::create_directories(dir / "SonvariRouteGuard");
            fs::create_directories(dir / "SonvariRouteGuard.exe");
        }
        fs::remove(root() / "helpers.txt");
        std::string out;
        EXPECT_EQ(svtest::runProgram(dir / "guardprog",
                                     {"--sv-child", "launcherFallsBackToTheOldHelper",
                                      std::string(c.oldHelper) == "file" ? "old" : "none"},
                                     &out, 60000),
                  0)
            << c.what << ": " << out;
    }
}

TEST_F(Launcher, KilledProgramGetsTheDefaultsBackFromItsGuard) {
    const std::u16string spk = speakers();
    const std::u16string cable = enterCableMode(spk);
    // The child starts its guard and writes the guard's pid to guard-pid.txt, which is read once a
    // newline appears.
    svtest::Child program = svtest::startChild("cableProgram");
    const fs::path pidFile = root() / "guard-pid.txt";
    ASSERT_TRUE(svtest::waitFor([&] { return slurp(pidFile).find('\n') != std::string::npos; }, 30000));
    const DWORD guard = static_cast<DWORD>(std::stoul(slurp(pidFile)));
    HANDLE guardProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, guard);
    ASSERT_NE(guardProcess, nullptr);
    EXPECT_TRUE(isRouteGuardProcess(guard));
    EXPECT_EQ(renderDefault(0), cable);

    // Killing the program with SIGKILL gives it no chance to clean up, so only its guard can put
    // both roles back; the guard then ends with 0.
    svtest::killChild(program, SIGKILL);
    svtest::waitChild(program, 20000);
    EXPECT_TRUE(svtest::waitFor([&] { return renderDefault(0) == spk && renderDefault(1) == spk; }, 15000));
    ASSERT_EQ(WaitForSingleObject(guardProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(guardProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(guardProcess);
    EXPECT_FALSE(isRouteGuardProcess(guard));
    EXPECT_NE(log().find(guardtest::kConsoleRestored), std::string::npos) << log();
    EXPECT_NE(log().find(guardtest::kMultimediaRestored), std::string::npos) << log();
}

TEST(LauncherTexts, KindsAndPaths) {
    // Kinds 1 to 3 give the three start texts, and any other kind gives an empty text.
    EXPECT_EQ(routeGuardStartText(1, 7000, 0, 1502), u"helper not ready after 1502 ms, still starting (pid 7000 kept)");
    EXPECT_EQ(routeGuardStartText(2, 7000, 64, 0), u"helper ended before it was ready (pid 7000, exit code 64)");
    EXPECT_EQ(routeGuardStartText(3, 0, 4294967295u, 0), u"helper could not be started (error 4294967295)");
    EXPECT_EQ(routeGuardStartText(4, 1, 2, 3), u"");
    // directoryOf cuts at the last backslash or slash, and a bare file name gives an empty
    // directory.
    EXPECT_EQ(directoryOf(u"C:\\Program Files\\Sonvari\\sonvari.exe"), u"C:\\Program Files\\Sonvari");
    EXPECT_EQ(directoryOf(u"/opt/x/y"), u"/opt/x");
    EXPECT_EQ(directoryOf(u"sonvari.exe"), u"");
    EXPECT_TRUE(ownExecutablePath().ends_with(u"test_routing.exe"));
    EXPECT_EQ(oldHelperExecutablePath(), directoryOf(ownExecutablePath()) + u"\\SonvariRouteGuard.exe");

    RouteGuardStartResult out;
    // appendNote adds "; note" to detail when the result is running. Otherwise it sets the note as
    // the error and running stays false.
    RouteGuardLauncher::appendNote(out, RouteGuardStartResult{true, u"self pid 1 ready after 2 ms", {}}, u"n");
    EXPECT_EQ(out.detail, u"self pid 1 ready after 2 ms; n");
    RouteGuardLauncher::appendNote(out, RouteGuardStartResult{false, {}, {}}, u"n");
    EXPECT_EQ(out.error, u"n");
    EXPECT_FALSE(out.running);
}

}  // namespace
