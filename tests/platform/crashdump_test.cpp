#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/crashdump.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

class CrashDumps : public svtest::HostRootTest {};

// What a program prepares before anything can crash: the dump folder in a
// fixed buffer, and the filter it replaced.
char16_t g_folder[260];
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
char g_marker[512];  // a file the earlier handlers touch, to show they ran

void touchMarker(const char* text) {
    int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
}

// The program's filter: "<folder>\crash_<local time>.dmp", then the previous filter.
LONG dumpingFilter(EXCEPTION_POINTERS* ep) {
    SYSTEMTIME t;
    sv::host::crashLocalTime(&t);
    char16_t path[400];
    std::size_t n = 0;
    for (const char16_t* p = g_folder; *p && n < 300; ++p) path[n++] = *p;
    char name[64];
    // Digits by hand: snprintf is not async-signal-safe.
    auto two = [&](char* at, int v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(name, "\\crash_0000-00-00_00-00-00.dmp", 31);
    two(name + 7, t.wYear / 100);
    two(name + 9, t.wYear % 100);
    two(name + 12, t.wMonth);
    two(name + 15, t.wDay);
    two(name + 18, t.wHour);
    two(name + 21, t.wMinute);
    two(name + 24, t.wSecond);
    for (const char* p = name; *p; ++p) path[n++] = static_cast<char16_t>(*p);
    path[n] = 0;
    MINIDUMP_EXCEPTION_INFORMATION info{0, ep, FALSE};
    sv::host::writeMiniDump(path, MiniDumpNormal, &info);
    return g_previousFilter ? g_previousFilter(ep) : EXCEPTION_CONTINUE_SEARCH;
}

LONG earlierFilter(EXCEPTION_POINTERS* ep) {
    touchMarker(ep->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? "earlier-filter av\n"
                                                                                    : "earlier-filter\n");
    return EXCEPTION_CONTINUE_SEARCH;
}

void previousSignalHandler(int sig) {
    touchMarker(sig == SIGSEGV ? "previous-handler SIGSEGV\n" : "previous-handler\n");
    ::_exit(42);
}

void prepare(const std::vector<std::string>& args) {
    std::u16string folder = sv::fromUtf8(args.at(0));
    std::copy(folder.begin(), folder.end(), g_folder);
    std::snprintf(g_marker, sizeof g_marker, "%s", args.at(1).c_str());
}

// A real access violation: a write to a page without access.
[[noreturn]] void crashWithAccessViolation() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::printf("%p\n", page);
    std::fflush(stdout);
    *static_cast<volatile int*>(page) = 1;
    std::abort();
}

// args: folder, marker. A handler of the process was there first.
SV_CHILD(crash_with_previous_handler) {
    prepare(args);
    struct sigaction sa {};
    sa.sa_handler = &previousSignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    g_previousFilter = SetUnhandledExceptionFilter(&dumpingFilter);
    crashWithAccessViolation();
}

// args: folder, marker. Two filters chained; nothing but the system after them.
SV_CHILD(crash_with_filter_chain) {
    prepare(args);
    if (SetUnhandledExceptionFilter(&earlierFilter) != nullptr) return 10;
    g_previousFilter = SetUnhandledExceptionFilter(&dumpingFilter);
    if (g_previousFilter != &earlierFilter) return 11;
    crashWithAccessViolation();
}

// args: folder, marker, signal. The signal is raised (abort() for SIGABRT).
SV_CHILD(crash_by_signal) {
    prepare(args);
    g_previousFilter = SetUnhandledExceptionFilter(&dumpingFilter);
    int sig = std::atoi(args.at(2).c_str());
    if (sig == SIGABRT) std::abort();
    ::raise(sig);
    return 0;
}

LONG continueFilter(EXCEPTION_POINTERS* ep) {
    touchMarker(ep->ContextRecord->Signal == SIGFPE ? "continue SIGFPE\n" : "continue\n");
    return EXCEPTION_CONTINUE_EXECUTION;
}

SV_CHILD(crash_and_continue) {
    prepare(args);
    SetUnhandledExceptionFilter(&continueFilter);
    ::raise(SIGFPE);
    return 7;  // went on after the filter
}

// Deep enough to overflow any thread stack; the bound only keeps compilers
// from calling it endless.
int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth > 100000000) return frame[0];
    return recurse(depth + 1) + frame[0];
}

// args: folder, marker. A worker thread overflows its stack.
SV_CHILD(crash_by_stack_overflow) {
    prepare(args);
    g_previousFilter = SetUnhandledExceptionFilter(&dumpingFilter);
    std::thread worker([] {
        if (!sv::host::prepareCrashStackForThisThread()) std::_Exit(10);
        std::_Exit(recurse(0) == 0 ? 11 : 12);
    });
    worker.join();
    return 13;
}

std::vector<fs::path> dumps(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("crash_", 0) == 0) out.push_back(e.path());
    return out;
}

std::string read(const fs::path& p) { return sv::host::readFile(p).value_or(""); }

TEST_F(CrashDumps, CrashLeavesItsDumpAndThePreviousHandlerStillRuns) {
    fs::path folder = root() / "Sonvari" / "crashes";
    fs::create_directories(folder);
    fs::path marker = root() / "marker.txt";
    std::string childOut;
    int code = svtest::runProgram(svtest::selfExe(),
                                  {"--sv-child", "crash_with_previous_handler", folder.string(), marker.string()},
                                  &childOut);
    EXPECT_EQ(code, 42) << childOut;
    EXPECT_EQ(read(marker), "previous-handler SIGSEGV\n");

    auto files = dumps(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_EQ(name.size(), std::string("crash_2026-12-14_05-40-00.dmp").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".dmp");
    std::string dump = read(files[0]);
    EXPECT_EQ(dump.rfind("SONVARI-HOST-DUMP 1\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("exception 0xC0000005\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("signal 11 SIGSEGV"), std::string::npos) << dump;
    // The address written to is the page the child printed.
    std::string page = childOut.substr(0, childOut.find('\n'));
    std::uint64_t address = std::strtoull(page.c_str(), nullptr, 16);
    char expect[64];
    std::snprintf(expect, sizeof expect, "access write 0x%016llX\n", static_cast<unsigned long long>(address));
    EXPECT_NE(dump.find(expect), std::string::npos) << expect << dump;
    // A backtrace with frames, and the module list with this executable.
    std::size_t bt = dump.find("backtrace\n"), mods = dump.find("modules\n");
    ASSERT_NE(bt, std::string::npos);
    ASSERT_NE(mods, std::string::npos);
    EXPECT_GT(mods - bt, 40u) << dump;
    EXPECT_NE(dump.find(svtest::selfExe().filename().string(), mods), std::string::npos) << dump;
    EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
}

TEST_F(CrashDumps, FilterChainRunsAndTheSystemEndsTheProcess) {
    SV_SKIP_UNDER_TSAN("it takes over a fatal signal passed on to the system and ends the process itself");
    fs::path folder = root() / "crashes";
    fs::create_directories(folder);
    fs::path marker = root() / "marker.txt";
    int code = svtest::runChild("crash_with_filter_chain", {folder.string(), marker.string()});
    // Killed by the signal (a sanitizer in the way turns it into an abort).
    EXPECT_TRUE(code == 128 + SIGSEGV || code == 128 + SIGABRT) << code;
    EXPECT_EQ(read(marker), "earlier-filter av\n");
    EXPECT_EQ(dumps(folder).size(), 1u);
}

TEST_F(CrashDumps, EachFatalSignalGetsWindowsExceptionCode) {
    SV_SKIP_UNDER_TSAN("it takes over a fatal signal passed on to the system and ends the process itself");
    struct Case {
        int sig;
        const char* code;
    };
    for (const Case& c : {Case{SIGABRT, "exception 0x40000015\n"}, Case{SIGFPE, "exception 0xC0000094\n"},
                          Case{SIGILL, "exception 0xC000001D\n"}, Case{SIGBUS, "exception 0xC0000006\n"},
                          Case{SIGSEGV, "exception 0xC0000005\n"}}) {
        fs::path folder = root() / ("sig" + std::to_string(c.sig));
        fs::create_directories(folder);
        int code = svtest::runChild("crash_by_signal",
                                    {folder.string(), (root() / "m").string(), std::to_string(c.sig)});
        // A sanitizer that handled the signal before us ends the process with an abort.
        EXPECT_TRUE(code == 128 + c.sig || code == 128 + SIGABRT) << c.sig << " " << code;
        auto files = dumps(folder);
        ASSERT_EQ(files.size(), 1u) << c.sig;
        std::string dump = read(files[0]);
        EXPECT_NE(dump.find(c.code), std::string::npos) << dump;
        EXPECT_NE(dump.find("signal " + std::to_string(c.sig) + " "), std::string::npos) << dump;
    }
}

TEST_F(CrashDumps, StackOverflowOnAnotherThreadIsStillDumped) {
    SV_SKIP_UNDER_TSAN("it takes over a fatal signal passed on to the system and ends the process itself");
    fs::path folder = root() / "overflow";
    fs::create_directories(folder);
    int code = svtest::runChild("crash_by_stack_overflow", {folder.string(), (root() / "m").string()});
    EXPECT_TRUE(code == 128 + SIGSEGV || code == 128 + SIGABRT) << code;
    auto files = dumps(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string dump = read(files[0]);
    EXPECT_NE(dump.find("exception 0xC0000005\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("modules\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
}

TEST_F(CrashDumps, FilterMayLetTheThreadGoOn) {
    fs::path marker = root() / "marker.txt";
    EXPECT_EQ(svtest::runChild("crash_and_continue", {root().string(), marker.string()}), 7);
    EXPECT_EQ(read(marker), "continue SIGFPE\n");
}

TEST_F(CrashDumps, DumpWriterAndClockOutsideACrash) {
    // No folder: no file, and a plain false.
    std::u16string missing = sv::fromUtf8((root() / "no" / "such" / "dir" / "x.dmp").string());
    EXPECT_FALSE(sv::host::writeMiniDump(missing.c_str(), MiniDumpNormal, nullptr));
    // Windows separators are folder separators.
    std::u16string mixed = sv::fromUtf8(root().string()) + u"\\sub.dmp";
    ASSERT_TRUE(sv::host::writeMiniDump(mixed.c_str(), MiniDumpNormal, nullptr));
    EXPECT_NE(read(root() / "sub.dmp").find("backtrace\n"), std::string::npos);

    // The crash clock is the host's local time (which a test clock or time scale
    // earlier in this process may have moved ahead of the wall clock).
    SYSTEMTIME ref;
    GetLocalTime(&ref);
    SYSTEMTIME t;
    sv::host::crashLocalTime(&t);
    EXPECT_EQ(t.wYear, ref.wYear);
    EXPECT_EQ(t.wMonth, ref.wMonth);
    EXPECT_EQ(t.wDayOfWeek, ref.wDayOfWeek);
    int secs = t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    int expect = ref.wHour * 3600 + ref.wMinute * 60 + ref.wSecond;
    EXPECT_LE(std::abs(secs - expect) % 86398, 2) << secs << " " << expect;
}

}  // namespace
