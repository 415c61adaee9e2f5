// Processes and threads: start, command lines, waits on children and
// non-children, exit codes, terminate, the process list, recorded settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {
namespace fs = std::filesystem;
using svtest::HostRootTest;

// Shorthand that turns UTF-8 test strings into the UTF-16 strings the Windows-style calls take.
std::u16string u(const std::string& s) { return sv::fromUtf8(s); }

// The Windows name of this test program (".exe" appended).
std::u16string selfImage() { return sv::process::windowsImagePath(svtest::selfExe().string()); }

// Starts this test program through CreateProcessW as child `name` with more
// arguments already quoted for the command line.
bool startSelf(const std::string& name, const std::u16string& more, PROCESS_INFORMATION* pi, DWORD flags = 0,
               LPCWSTR cwd = nullptr) {
    // The program name is quoted so a path with spaces stays one token, and the child name follows
    // the --sv-child marker; `more` is appended verbatim, so callers quote its arguments
    // themselves.
    std::u16string line = sv::cmdline::quoteProgram(selfImage()) + u" --sv-child " + u(name);
    // An empty `more` adds nothing, so the line does not end in a stray space.
    if (!more.empty()) line += u" " + more;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // No window or handle settings are passed; the image is also given as the application name, so
    // the program is not looked up from the first token.
    si.dwFlags = STARTF_FORCEOFFFEEDBACK;
    std::u16string app = selfImage();
    // CreateProcessW gets a writable buffer through line.data(), handles are not inherited and no
    // environment block is passed; on false the caller reads GetLastError.
    return CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si, pi) == TRUE;
}

// Closes whichever handles are set and zeroes the struct, so closing the same struct again closes
// nothing.
void closeInfo(PROCESS_INFORMATION& pi) {
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    pi = {};
}

DWORD exitCodeOf(HANDLE h) {
    // The starting value is one no test expects, so a failed GetExitCodeProcess also fails the
    // caller's comparison.
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    return code;
}

// Adds nothing of its own; tests reach the host root through root() from HostRootTest.
class ProcessTest : public HostRootTest {};

// --- Children of the tests ---------------------------------------------------------------------

SV_CHILD(process_exit) {
    // args[0] is the exit code in decimal, parsed as unsigned so codes above the int range, such
    // as 3221225781, still fit the DWORD.
    DWORD code = static_cast<DWORD>(std::stoul(args.at(0)));
    // With "return" as a second argument the code leaves through main's return value instead of
    // ExitProcess, so both ways out are tested.
    if (args.size() > 1 && args[1] == "return") return static_cast<int>(code);
    ExitProcess(code);
}

// Waits for the named event (set by the test), then ends with 5.
SV_CHILD(process_wait) {
    // The event is opened with SYNCHRONIZE only; exit 2 means it did not exist, 3 means the
    // 60-second wait ran out, 5 means the test set it.
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, u(args.at(0)).c_str());
    if (!e) return 2;
    return WaitForSingleObject(e, 60000) == WAIT_OBJECT_0 ? 5 : 3;
}

// Writes the command line it was given and the arguments main received.
SV_CHILD(process_echo) {
    // First line: the command line as GetCommandLineW reports it; then each parsed argument
    // followed by \x1f, so an empty argument still shows as a separator of its own.
    std::string text = sv::toUtf8(GetCommandLineW()) + "\n";
    for (const auto& a : args) text += a + "\x1f";
    // Exit 1 when echo.txt in the host root cannot be written.
    return sv::host::writeFileAtomic(sv::host::pathIn("echo.txt"), text) ? 0 : 1;
}

// Starts a grandchild that waits for the event, tells its pid and ends, so
// that the grandchild is nobody's child of the test.
SV_CHILD(process_orphan) {
    PROCESS_INFORMATION pi{};
    // The grandchild's only extra argument is the event name, so it waits on that event.
    if (!startSelf("process_wait", u(args.at(0)), &pi)) return 2;
    // The pid is written before this child ends, so once runChild returns the test can read it;
    // the handles are then closed and the grandchild is left without its parent.
    sv::host::writeFileAtomic(sv::host::pathIn("orphan.txt"), std::to_string(pi.dwProcessId));
    closeInfo(pi);
    return 0;
}

// Ends with 9 while another thread goes on using the host (each use notes the
// root for the exit record) until the very end.
SV_CHILD(process_exit_while_host_used) {
    // The thread creates and closes a named event in an endless loop, so the host is still in use
    // when main returns and the exit handlers run; it is detached because nothing ever joins it.
    std::thread([] {
        for (;;) {
            HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Local\\svExitWhileUsed");
            if (e) CloseHandle(e);
        }
    }).detach();
    // Gives the thread time to enter its loop before the return starts the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 9;
}

// --- Starting and exit codes ------------------------------------------------------------------

TEST_F(ProcessTest, ExitCodesKeepAllTheirBits) {
    // Each case is the argument text after the child name and the exit code the parent must read
    // back.
    struct Case {
        std::u16string args;
        DWORD code;
    } cases[] = {
        {u"0", 0},
        {u"7 return", 7},         // returned from main
        {u"65", 65},              // ExitProcess
        {u"3221225781", 0xC0000135u},  // more than Linux's eight bits
        {u"300 return", 300},
    };
    for (const Case& c : cases) {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(startSelf("process_exit", c.args, &pi)) << GetLastError();
        EXPECT_NE(pi.dwProcessId, 0u);
        // The pid from CreateProcessW and the pid of the handle must agree.
        EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        // A zero timeout: once the process has ended, its primary thread's handle must already be
        // signalled.
        EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
        // The case's argument text is printed when a code does not match.
        EXPECT_EQ(exitCodeOf(pi.hProcess), c.code) << sv::toUtf8(c.args);
        closeInfo(pi);
    }
}

TEST_F(ProcessTest, StartedProgramsHaveAProcessGroupOfTheirOwn) {
    // A Ctrl+C in the terminal that started the test (its process group)
    // does not reach the programs it starts, as on Windows, where a program
    // without a console never gets its starter's console events.
    for (DWORD flags : {0u, CREATE_NO_WINDOW, CREATE_NEW_PROCESS_GROUP}) {
        // A manual-reset event created before the child starts, so the child's OpenEventW finds
        // it; each round creates and closes its own.
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvGroupTest");
        ASSERT_NE(go, nullptr);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(startSelf("process_wait", u"Local\\SvGroupTest", &pi, flags));
        // The Windows process id is used directly as the Linux pid in the group checks.
        const pid_t child = static_cast<pid_t>(pi.dwProcessId);
        // For all three creation flags, not only CREATE_NEW_PROCESS_GROUP, the child must lead a
        // process group of its own.
        EXPECT_EQ(::getpgid(child), child) << flags;
        EXPECT_NE(::getpgid(child), ::getpgrp()) << flags;
        // The child is released only after the checks, so it is still alive while getpgid queries
        // it.
        SetEvent(go);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        EXPECT_EQ(exitCodeOf(pi.hProcess), 5u);
        closeInfo(pi);
        CloseHandle(go);
    }
}

// The exit record is written from the exit handlers while a thread that was
// not stopped may still set the root it is written under: it takes the same
// lock, and the code arrives whole.
TEST_F(ProcessTest, ExitRecordWhileAnotherThreadUsesTheHost) {
    // Three rounds, because the overlap of the exit handlers with the looping thread may not
    // happen on every run.
    for (int i = 0; i < 3; ++i) {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(startSelf("process_exit_while_host_used", u"", &pi)) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
        EXPECT_EQ(exitCodeOf(pi.hProcess), 9u);
        closeInfo(pi);
    }
}

TEST_F(ProcessTest, ChildSeesItsWindowsCommandLine) {
    PROCESS_INFORMATION pi{};
    // The arguments hold a quoted space, an escaped quote, backslashes outside quotes and an empty
    // quoted argument.
    std::u16string more = uR"("a b" "c\"d" e\\f "")";
    ASSERT_TRUE(startSelf("process_echo", more, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(pi.hProcess), 0u);
    closeInfo(pi);
    auto text = sv::host::readFile(root() / "echo.txt");
    ASSERT_TRUE(text);
    std::string expectedLine =
        sv::toUtf8(sv::cmdline::quoteProgram(selfImage())) + " --sv-child process_echo " + sv::toUtf8(more);
    // The child's raw command line must equal the line startSelf built, character for character.
    EXPECT_EQ(text->substr(0, text->find('\n')), expectedLine);
    // Parsed by Windows rules: "a b" stays one argument, c"d loses its escape, e\\f keeps both
    // backslashes since no quote follows them, and "" gives an empty argument.
    EXPECT_EQ(text->substr(text->find('\n') + 1), "a b\x1f" "c\"d\x1f" "e\\\\f\x1f\x1f");
}

TEST_F(ProcessTest, ProgramFoundFromTheCommandLineAndErrors) {
    // No application name: the first token of the line names the program.
    std::u16string line = sv::cmdline::quoteProgram(selfImage()) + u" --sv-child process_exit 9";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With a null application name, CreateProcessW must find the program from the quoted first
    // token of the line.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(pi.hProcess), 9u);
    closeInfo(pi);

    std::u16string missing = u(root().string()) + u"\\nothing.exe";
    std::u16string missingLine = u"nothing.exe";
    // Cleared so the code checked below comes from this call; the application name is a path in
    // the host root that does not exist.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(missing.c_str(), missingLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    std::u16string badDir = u(root().string()) + u"/no/such/dir";
    // A current directory that does not exist fails the start with ERROR_DIRECTORY, not a
    // file-not-found code.
    EXPECT_FALSE(startSelf("process_exit", u"0", &pi, 0, badDir.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

    // With the create fault point armed, the next start fails with the armed code.
    sv::faults::arm("process.create", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(startSelf("process_exit", u"0", &pi));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ProcessTest, CurrentDirectoryOfTheChild) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvCwdGo");
    PROCESS_INFORMATION pi{};
    std::u16string dir = u(root().string());
    ASSERT_TRUE(startSelf("process_wait", u"Local\\SvCwdGo", &pi, 0, dir.c_str()));
    std::error_code ec;
    // /proc/<pid>/cwd gives the child's real directory; comparing with the canonical root means a
    // symlink in the root's path does not matter.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pi.dwProcessId) + "/cwd", ec), fs::canonical(root()));
    // Checked while the child still blocks on the event, so it must be STILL_ACTIVE.
    EXPECT_EQ(exitCodeOf(pi.hProcess), STILL_ACTIVE);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(pi.hProcess), 5u);
    closeInfo(pi);
    CloseHandle(go);
}

// --- Waits on processes ------------------------------------------------------------------------

TEST_F(ProcessTest, WaitOnAProcessThatIsNotOurChild) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvOrphanGo");
    // runChild returns after process_orphan has ended, while its grandchild still waits on this
    // event.
    ASSERT_EQ(svtest::runChild("process_orphan", {"Local\\SvOrphanGo"}), 0);
    auto text = sv::host::readFile(root() / "orphan.txt");
    ASSERT_TRUE(text);
    DWORD pid = static_cast<DWORD>(std::stoul(*text));

    // The grandchild is no child of this process, yet it can be opened, waited on, queried and
    // named by its Windows image.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(exitCodeOf(h), STILL_ACTIVE);
    WCHAR image[4096];
    DWORD size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, image, &size));
    EXPECT_EQ(std::u16string(image, size), selfImage());

    // The wait ends when the process does, with the process's own exit code.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The unnamed auto-reset event is never set, so only the process handle at index 1 can end the
    // wait.
    HANDLE both[] = {other, h};
    // The event is set from another thread so the wait can already be running when the grandchild
    // ends; in either order the wait returns WAIT_OBJECT_0 + 1.
    std::thread setter([&] { SetEvent(go); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
    setter.join();
    // Once the handle has signalled, any later wait returns at once.
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(h), 5u);
    CloseHandle(h);
    CloseHandle(other);
    CloseHandle(go);

    // Once it has gone, it cannot be opened.
    EXPECT_TRUE(svtest::waitFor([&] {
        // Polled for up to 10000 ms rather than checked once; success is the first OpenProcess
        // that returns null.
        HANDLE again = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (again) CloseHandle(again);
        return again == nullptr;
    }, 10000));
    // This error comes from the last OpenProcess in the loop, the one that failed.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, WaitForReadyEventOrProcessEnd) {
    // The launcher's pattern: a ready event and the helper's process handle.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvReadyOrEnd");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(startSelf("process_exit", u"64", &pi));
    HANDLE both[] = {ready, pi.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(exitCodeOf(pi.hProcess), 64u);
    closeInfo(pi);
    CloseHandle(ready);
}

TEST_F(ProcessTest, OpenProcessErrorsAndRights) {
    SetLastError(0);
    // Pid 0 and a pid that no live process has both fail with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvRightsGo");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(startSelf("process_wait", u"Local\\SvRightsGo", &pi));
    // A handle with SYNCHRONIZE alone can wait, but cannot read the exit code or terminate.
    HANDLE sync = OpenProcess(SYNCHRONIZE, FALSE, pi.dwProcessId);
    ASSERT_NE(sync, nullptr);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(sync, &code));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(TerminateProcess(sync, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Query rights without SYNCHRONIZE give the reverse: a wait fails with WAIT_FAILED and
    // ERROR_ACCESS_DENIED.
    HANDLE query = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
    EXPECT_EQ(WaitForSingleObject(query, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetEvent(go);
    // The SYNCHRONIZE-only handle still sees the end once the event is set.
    EXPECT_EQ(WaitForSingleObject(sync, 20000), WAIT_OBJECT_0);
    CloseHandle(sync);
    CloseHandle(query);
    closeInfo(pi);
    CloseHandle(go);
}

TEST_F(ProcessTest, TheCurrentProcessPseudoHandle) {
    // The pseudo-handle of the running process is never signalled while the test runs.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(exitCodeOf(GetCurrentProcess()), STILL_ACTIVE);
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    // Windows process ids here are the Linux pids.
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    HANDLE self = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    // A real handle opened by the own pid behaves like the pseudo-handle.
    EXPECT_EQ(WaitForSingleObject(self, 10), WAIT_TIMEOUT);
    CloseHandle(self);
}

// --- Terminate ------------------------------------------------------------------------------------

TEST_F(ProcessTest, TerminateEndsAChildOrAnyProcessWithTheCode) {
    // This event is never set, so the child can only end by being terminated.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvNever");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(startSelf("process_wait", u"Local\\SvNever", &pi));
    // The code passed to TerminateProcess becomes the exit code read back below.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 65));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(pi.hProcess), 65u);
    // Ended already: Windows refuses.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    closeInfo(pi);

    // A process opened by id (the child of another starter).
    svtest::Child c = svtest::startChild("process_wait", {"Local\\SvNever"});
    HANDLE h = nullptr;
    // startChild may return before the child can be opened by id, so the open is retried until it
    // returns a handle.
    ASSERT_TRUE(svtest::waitFor([&] { return (h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE |
                                                                   PROCESS_QUERY_INFORMATION,
                                                               FALSE, static_cast<DWORD>(c.pid))) != nullptr; }));
    ASSERT_TRUE(TerminateProcess(h, 0xC000013Au));
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    // Through the Windows handle the exit code is exactly the one passed to TerminateProcess.
    EXPECT_EQ(exitCodeOf(h), 0xC000013Au);
    CloseHandle(h);
    // The harness that started the child expects 128 + 9 instead, the form of an end by signal 9,
    // not the Windows code.
    EXPECT_EQ(svtest::waitChild(c), 128 + 9);
    CloseHandle(never);
}

// --- Image names and the process list -----------------------------------------------------------

TEST_F(ProcessTest, ImagePathsHaveWindowsNames) {
    WCHAR buf[4096];
    // With a null module the call names the running program: the Linux path with ".exe" appended.
    DWORD len = GetModuleFileNameW(nullptr, buf, 4096);
    ASSERT_GT(len, 0u);
    std::u16string self(buf, len);
    EXPECT_EQ(self, u(svtest::selfExe().string()) + u".exe");
    // linuxExecutable maps the Windows name back, with forward or back slashes; a name with no
    // program behind it gives an empty string.
    EXPECT_EQ(sv::process::linuxExecutable(self), svtest::selfExe().string());
    std::u16string backslashed = self;
    std::replace(backslashed.begin(), backslashed.end(), u'/', u'\\');
    EXPECT_EQ(sv::process::linuxExecutable(backslashed), svtest::selfExe().string());
    EXPECT_EQ(sv::process::linuxExecutable(u"/no/such/program.exe"), "");
    // The path of a shared library is returned unchanged, with no ".exe" added.
    EXPECT_EQ(sv::process::windowsImagePath("/usr/lib/libx.so.6"), u"/usr/lib/libx.so.6");

    // Too small a buffer: truncated, terminated, the size returned.
    WCHAR small[8];
    SetLastError(0);
    // With room for 8 characters the call returns 8, writes 7 characters and a terminator, and
    // sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[7], 0);
    EXPECT_EQ(std::u16string(small), self.substr(0, 7));

    DWORD size = 8;
    // QueryFullProcessImageNameW fails outright on too small a buffer instead of truncating.
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // size is in and out, so it is reset to the full buffer before the retry; on success it holds
    // the length without the terminator.
    size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, buf, &size));
    EXPECT_EQ(std::u16string(buf, size), self);
}

// Writes the image path of process args[0] to "nameof.txt"; 3 when it cannot be opened.
SV_CHILD(process_name_of) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(std::stoul(args.at(0))));
    // Exit 3 when the process cannot be opened, 4 when the name query fails, 1 when the file
    // cannot be written.
    if (!h) return 3;
    WCHAR buf[1024];
    DWORD size = 1024;
    BOOL ok = QueryFullProcessImageNameW(h, 0, buf, &size);
    CloseHandle(h);
    if (!ok) return 4;
    return sv::host::writeFileAtomic(sv::host::pathIn("nameof.txt"), sv::toUtf8(std::u16string(buf, size))) ? 0 : 1;
}

// Registers a simulated process and ends without taking it back.
SV_CHILD(process_simulate) {
    // The registration is never removed; the child simply ends.
    sv::process::registerSimulated(static_cast<DWORD>(std::stoul(args.at(0))), u"C:\\Games\\left.exe");
    return 0;
}

TEST_F(ProcessTest, ASimulatedProcessIsOpenableWithItsImageWhileRegistered) {
    const DWORD pid = 4242424;
    const std::u16string image = u"C:\\Program Files\\Player\\player.exe";
    sv::process::registerSimulated(pid, image);
    // A registered simulated process opens with PROCESS_ALL_ACCESS and reports the image, pid and
    // running state it was given.
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    ASSERT_NE(h, nullptr);
    WCHAR buf[1024];
    DWORD size = 1024;
    ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, buf, &size));
    EXPECT_EQ(std::u16string(buf, size), image);
    EXPECT_EQ(GetProcessId(h), pid);
    EXPECT_EQ(exitCodeOf(h), STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetLastError(0);
    // Even with all access it cannot be terminated: ERROR_ACCESS_DENIED.
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Every process of the host root sees it.
    ASSERT_EQ(svtest::runChild("process_name_of", {std::to_string(pid)}), 0);
    // value_or("") turns a missing file into a plain mismatch.
    EXPECT_EQ(sv::host::readFile(sv::host::pathIn("nameof.txt")).value_or(""), sv::toUtf8(image));

    // Unregistered, it has ended: waits return, new opens fail.
    sv::process::unregisterSimulated(pid);
    // The handle opened while it was registered signals once it is removed, with exit code 0.
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(h), 0u);
    CloseHandle(h);
    // New opens fail both here and in a child, which ends with 3.
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), nullptr);
    EXPECT_EQ(svtest::runChild("process_name_of", {std::to_string(pid)}), 3);

    // A registration whose runner has ended does not count.
    ASSERT_EQ(svtest::runChild("process_simulate", {std::to_string(pid + 1)}), 0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid + 1), nullptr);
}

TEST_F(ProcessTest, ProcessListShowsLeafNamesAndParents) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SvListGo");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(startSelf("process_wait", u"Local\\SvListGo", &pi));
    // The leaf name is everything after the last '/' of the Windows image.
    std::u16string leaf = selfImage().substr(selfImage().find_last_of(u'/') + 1);

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W pe{};
    pe.dwSize = 8;  // callers must set the size
    // A wrong dwSize fails with ERROR_BAD_LENGTH before any entry is read.
    EXPECT_FALSE(Process32FirstW(snap, &pe));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    pe.dwSize = sizeof pe;
    bool sawSelf = false, sawChild = false;
    int count = 0;
    // The loop ends when Process32NextW returns FALSE, which must leave ERROR_NO_MORE_FILES.
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
        ++count;
        if (pe.th32ProcessID == GetCurrentProcessId()) {
            sawSelf = true;
            // The own entry must match the leaf exactly; the child's entry is compared ignoring
            // ASCII case.
            EXPECT_EQ(std::u16string(pe.szExeFile), leaf);
            EXPECT_GE(pe.cntThreads, 1u);
        }
        if (pe.th32ProcessID == pi.dwProcessId) {
            sawChild = true;
            EXPECT_EQ(pe.th32ParentProcessID, GetCurrentProcessId());
            EXPECT_TRUE(sv::equalsIgnoreAsciiCase(pe.szExeFile, leaf));
        }
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawChild);
    EXPECT_GE(count, 2);
    CloseHandle(snap);

    // With the snapshot fault point armed, the snapshot fails with the armed code.
    sv::faults::arm("process.snapshot", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    SetEvent(go);
    // Releases the child; the wait result is not checked.
    WaitForSingleObject(pi.hProcess, 20000);
    closeInfo(pi);
    CloseHandle(go);
}

// --- Recorded settings -----------------------------------------------------------------------------

TEST_F(ProcessTest, ShutdownPriorityAndWorkingSetTrimAreRecorded) {
    // Level 0x100 with SHUTDOWN_NORETRY is stored and read back; level 0x500 is refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_TRUE(SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY));
    DWORD level = 0, flags = 0;
    ASSERT_TRUE(GetProcessShutdownParameters(&level, &flags));
    EXPECT_EQ(level, 0x100u);
    EXPECT_EQ(flags, SHUTDOWN_NORETRY);
    EXPECT_FALSE(SetProcessShutdownParameters(0x500, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The count is read first, so the check holds whatever earlier tests recorded.
    int before = sv::process::records().workingSetTrims;
    // (SIZE_T)-1 for both minimum and maximum asks for a trim; mixing it with a real size is
    // refused.
    const SIZE_T trim = static_cast<SIZE_T>(-1);
    EXPECT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), trim, trim));
    EXPECT_EQ(sv::process::records().workingSetTrims, before + 1);
    EXPECT_FALSE(SetProcessWorkingSetSize(GetCurrentProcess(), trim, 4096));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Each call is logged to processes.log with the pid and call name; the shutdown flag appears
    // as a plain number.
    auto log = sv::host::readFile(root() / "processes.log");
    ASSERT_TRUE(log);
    std::string pid = std::to_string(::getpid());
    EXPECT_NE(log->find(pid + " SetProcessShutdownParameters 0x100 1"), std::string::npos) << *log;
    EXPECT_NE(log->find(pid + " SetProcessWorkingSetSize trim"), std::string::npos) << *log;
}

// --- Threads ------------------------------------------------------------------------------------------

DWORD threadMain(LPVOID p) {
    // Stores its own thread id, so the test can tell the body ran on the created thread; 42
    // becomes the thread's exit code.
    auto* flag = static_cast<std::atomic<int>*>(p);
    flag->store(static_cast<int>(GetCurrentThreadId()));
    return 42;
}

TEST_F(ProcessTest, ThreadHandlesAreSignalledAtTheEndWithTheExitCode) {
    std::atomic<int> ran{0};
    DWORD tid = 0;
    // Created suspended, so the priority and still-active checks run before the body can.
    HANDLE t = CreateThread(nullptr, 0, &threadMain, &ran, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(GetThreadId(t), tid);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
    // 7 is refused as a priority level.
    EXPECT_FALSE(SetThreadPriority(t, 7));
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);  // still suspended
    EXPECT_EQ(ran.load(), 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the previous suspend count, 1 for a thread created suspended.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    // After the handle signals, `ran` holds the created thread's id.
    EXPECT_EQ(ran.load(), static_cast<int>(tid));
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
}

}  // namespace
