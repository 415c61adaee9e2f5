/*
 * Helpers for tests that start the built program as a process of its own. Running spawns the
 * program with this process's environment and kills it with SIGKILL when stopped or destroyed.
 * Program is a fixture that points XDG_DATA_HOME into the test root and forces Qt's offscreen
 * platform. It also offers runs that wait for an exit code, the log and crash-folder paths, and
 * dump makers and counters. Window lookups use the host's window list. Because Running passes
 * environ at spawn, a test sets its variables before it starts a program.
 */
#pragma once
// Runs the built desktop program as a separate process with the test's host
// root, its own data folder and the offscreen platform.
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/window.h"
#include "sv_test.h"

// environ goes to posix_spawn so the program sees the variables the fixture and the test set.
extern char** environ;

namespace svtest {

namespace fs = std::filesystem;

inline fs::path program() { return svtest::binDir() / "sonvari"; }


// A program proper that keeps running until the test ends it.
class Running {
public:
    // argv points into words, which lives until the spawn returns. A failed spawn leaves pid_ at
    // -1, which alive and stop treat as no process.
    explicit Running(const std::vector<std::string>& args) {
        std::vector<std::string> words{program().string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Running() { stop(); }
    pid_t pid() const { return pid_; }
    // With WNOHANG, waitpid returns 0 only while the child still runs. Once the child has ended
    // and been reaped, later calls return nonzero, so alive stays false.
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    // SIGKILL gives the program no shut-down. The blocking waitpid reaps it, and pid_ = -1 makes a
    // second stop, as from the destructor, do nothing.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class Program : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        data_ = root() / "data";
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Previews are on only in tests that set this variable themselves.
        unsetenv("SONVARI_UI_PREVIEW");
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("SONVARI_UI_PREVIEW");
        svtest::HostRootTest::TearDown();
    }
    int run(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::string ignored;
        // When the caller passes no out, the output goes to a throwaway string.
        return svtest::runProgram(program(), args, out ? out : &ignored, 60000);
    }
    fs::path logPath() const { return data_ / "Sonvari" / "Sonvari" / "sonvari.log"; }
    fs::path crashFolder() const { return data_ / "Sonvari" / "crashes"; }
    // Each dump's modification time is 100 + i seconds in the past, so a higher i is older. For
    // example, n = 5 gives ages 100 to 104 s under fixed names, and a second call rewrites the
    // same files.
    void makeDumps(int n) {
        fs::create_directories(crashFolder());
        for (int i = 0; i < n; ++i) {
            fs::path p = crashFolder() / ("crash_2020-01-01_00-00-0" + std::to_string(i) + ".dmp");
            std::ofstream(p) << "dump";
            fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(100 + i));
        }
    }
    std::size_t dumpCount() const {
        std::size_t n = 0;
        std::error_code ec;
        // Only .dmp files count. A missing folder sets ec and yields 0 instead of throwing.
        for (auto& e : fs::directory_iterator(crashFolder(), ec)) n += e.path().extension() == ".dmp";
        return n;
    }
    // Waits until the running program has built its window.
    // `eachPoll` runs at every look, for what a test must observe meanwhile.
    bool waitForStart(pid_t pid, const std::function<void()>& eachPoll = {}) {
        return svtest::waitFor(
            [&] {
                if (eachPoll) eachPoll();
                // The start counts as done only when a window with the program's title belongs to
                // this pid.
                for (const auto& w : sv::host::windows())
                    if (w.processId == static_cast<DWORD>(pid) && w.title == u"Sonvari") return true;
                return false;
            },
            30000);
    }
    // Returns the first window of the pid whatever its title, or nullptr when it has none.
    HWND windowOf(pid_t pid) {
        for (const auto& w : sv::host::windows())
            if (w.processId == static_cast<DWORD>(pid)) return w.hwnd;
        return nullptr;
    }
    // These are the preview options every preview test needs: the folder, a shot file inside it,
    // and no delay. Extra options go after them.
    std::vector<std::string> previewArgs(const fs::path& dir, std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"--ui-preview", "--ui-preview-dir=" + dir.string(),
                                   "--ui-preview-out=" + (dir / "shot.png").string(), "--ui-preview-delay=0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    fs::path data_;
};

}  // namespace svtest
