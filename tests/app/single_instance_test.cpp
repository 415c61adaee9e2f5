// Single instance: the built program against windows, mutexes and processes
// the test makes itself.
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/wstring.h"
#include "program_runner.h"

namespace {

using svtest::Program;
using svtest::Running;
namespace fs = std::filesystem;

class SingleInstance : public Program {};

// The process list is the machine's: a program of another host root (another
// test run) counts as a running instance too.
bool otherProgramRuns(pid_t except) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID != static_cast<DWORD>(except) &&
            sv::equalsIgnoreAsciiCase(entry.szExeFile, u"sonvari.exe"))
            found = true;
    CloseHandle(snapshot);
    return found;
}

// Another program's window with "Sonvari" in its title is no instance: with the
// mutex held by someone else, the start searches in vain and runs as the program.
TEST_F(SingleInstance, WindowOfAnotherProgramIsIgnored) {
    HANDLE held = CreateMutexW(nullptr, FALSE, u"Local\\Sonvari_User_Instance");
    ASSERT_NE(held, nullptr);
    HWND fan = sv::host::registerWindow(u"FanClass", u"Sonvari fan page");
    Running start({"--minimized"});
    // Other tests start the program too, and the process list is the
    // machine's: one of theirs that runs while this start searches counts.
    bool otherSeen = false;
    const bool started = waitForStart(start.pid(), [&] { otherSeen = otherSeen || otherProgramRuns(start.pid()); });
    if (!started) {
        EXPECT_TRUE(otherSeen) << "ended without a running instance";
    }
    MSG msg{};
    EXPECT_FALSE(sv::host::waitForPostedMessage(&msg, 0));
    DestroyWindow(fan);
    CloseHandle(held);
}

// While the first instance has no window yet, its process in the list is
// enough: the second start ends with 0 after its search.
TEST_F(SingleInstance, RunningProgramWithoutWindowStillCounts) {
    HANDLE held = CreateMutexW(nullptr, FALSE, u"Local\\Sonvari_User_Instance");
    ASSERT_NE(held, nullptr);
    const fs::path image = root() / "bin" / "Sonvari";
    fs::create_directories(image.parent_path());
    fs::copy_file("/bin/sleep", image);
    std::vector<std::string> words{image.string(), "60"};
    std::vector<char*> argv{words[0].data(), words[1].data(), nullptr};
    pid_t sleeper = -1;
    ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    std::string out;
    EXPECT_EQ(run({}, &out), 0) << out;
    EXPECT_TRUE(sv::host::windows().empty());
    kill(sleeper, SIGKILL);
    int status = 0;
    waitpid(sleeper, &status, 0);
    CloseHandle(held);
}

}  // namespace
