// The run command (scripts/run.sh) as a newcomer uses it: a Ctrl+C in its
// terminal ends the program the way the tray's Quit does, so that the program
// itself puts the default devices back after a cable route, and then ends the
// demo.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/hostroot.h"
#include "platform/tray_record.h"
#include "sv_test.h"
#include "tests/app/program_runner.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The run command started as from a terminal: a process group of its own
// (the terminal's foreground group) and the default reaction to Ctrl+C.
class RunCommand {
public:
    RunCommand(const std::vector<std::string>& options, const std::filesystem::path& output) {
        std::vector<std::string> words{"/bin/bash", std::string(SV_SOURCE_DIR) + "/scripts/run.sh"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, SV_SOURCE_DIR);
        const std::string log = output.string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~RunCommand() {
        if (pid_ <= 0) return;
        // The program and the demo run in sessions of their own, which a kill
        // of this group leaves running: the script ends them, when it can.
        interrupt();
        if (waitForEnd(std::chrono::milliseconds(60000)) >= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // What a Ctrl+C in the terminal does: SIGINT to the foreground group.
    void interrupt() { kill(-pid_, SIGINT); }
    // The exit status, or -1 when it did not end in time.
    int waitForEnd(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

class RunCommandTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        // No display needed: the program draws offscreen, the script starts no Xvfb.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override {
        unsetenv("QT_QPA_PLATFORM");
        svtest::HostRootTest::TearDown();
    }
    static std::string renderDefault(int role) {
        return sv::audio::snapshot().defaults[static_cast<int>(sv::audio::Flow::Render)][role];
    }
};

TEST_F(RunCommandTest, CtrlCEndsTheProgramAsTheTrayQuitDoesAndLeavesTheDefaultsAsTheyWere) {
    const std::string speakers = renderDefault(0);
    ASSERT_FALSE(speakers.empty());
    RunCommand run({"--cable", "--no-build"}, root() / "run.out");
    ASSERT_GT(run.pid(), 0);
    // The program takes the cable route: the cable becomes the default output,
    // the demo's applications follow it, and the tray icon is there.
    std::string missing;
    const bool routed = svtest::waitFor(
        [&] {
            const sv::audio::DeviceState s = sv::audio::snapshot();
            const sv::audio::Endpoint* e = s.find(s.defaults[0][0]);
            if (!e || e->friendlyName.find(u"CABLE Input") == std::u16string::npos) {
                missing = "the cable as the default output";
                return false;
            }
            bool tray = false;
            for (const auto& t : sv::host::trayRecord()) tray = tray || t.kind == "menu";
            if (!tray) {
                missing = "the tray menu";
                return false;
            }
            std::string sessions;
            svtest::runProgram(svtest::binDir() / "sonvari-host", {"sessions", "CABLE Input (VB-Audio Virtual Cable)"},
                               &sessions);
            missing = "the demo's podcast on the cable: " + sessions;
            return sessions.find("pid 7101") != std::string::npos;
        },
        90000);
    ASSERT_TRUE(routed) << "missing " << missing << "\n"
                        << svtest::slurp(root() / "run.out") << "\nprogram log:\n"
                        << svtest::slurp(sv::host::userProfile(root()) / "AppData/Roaming/Sonvari/Sonvari/sonvari.log");

    run.interrupt();
    EXPECT_EQ(run.waitForEnd(120000ms), 0) << svtest::slurp(root() / "run.out");
    for (int role = 0; role < 3; ++role) EXPECT_EQ(renderDefault(role), speakers) << role;
    // The program put them back itself, in its normal shut-down.
    const std::string log =
        svtest::slurp(sv::host::userProfile(root()) / "AppData/Roaming/Sonvari/Sonvari/sonvari.log");
    EXPECT_NE(log.find("DEFAULT_RESTORED"), std::string::npos) << log;
    EXPECT_NE(svtest::slurp(root() / "run.out").find("Ending the program as its tray menu's Quit does"),
              std::string::npos);
}

}  // namespace
