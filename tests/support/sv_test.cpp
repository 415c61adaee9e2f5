/*
 * Test support used by every test executable: temporary folders, a fixture that gives each test
 * its own host root, child processes, running a built program, writing ZIP archives, and small
 * polling and text helpers. Child processes are this same executable started again as "<exe>
 * --sv-child NAME args...". SV_CHILD entries fill a shared name-to-function map during static
 * initialization, before main runs. main hands such a start to runChildMain, which looks the name
 * up in that map. startChild and runProgram both go through one posix_spawn helper, and waitChild
 * reaps the process and reports its end to childEnded.
 */
#include "sv_test.h"

#include "child_races.h"

#include <fstream>
#include <iterator>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/hostroot.h"

// Passed to posix_spawn so that children inherit the current environment, including the host root
// and API variables set in SetUp.
extern char** environ;

namespace svtest {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, which is why the
    // string's own writable buffer is passed.
    std::string pattern = (fs::temp_directory_path() / "sonvari-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? fs::path(made) : fs::temp_directory_path();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Any value of SONVARI_KEEP_TEST_DIRS, even an empty one, keeps the folder for inspection; the
    // error_code overload keeps the destructor from throwing when removal fails.
    if (!std::getenv("SONVARI_KEEP_TEST_DIRS")) fs::remove_all(path_, ec);
}

// The folder is exported in the environment before the in-process root is set, so that both this
// process and any child it starts see the same root.
void HostRootTest::SetUp() {
    dir_ = std::make_unique<TempDir>();
    ::setenv("SONVARI_HOST_ROOT", dir_->path().c_str(), 1);
    // No test reaches the internet: a window's update checker (and the
    // program a test starts) asks a closed loopback port unless a test
    // points it at its own server.
    ::setenv("SONVARI_API_BASE", "http://127.0.0.1:9", 1);
    ::setenv("SONVARI_RELEASE_API_BASE", "http://127.0.0.1:9", 1);
    // Faults are cleared at both ends of a test, so a fault armed by one test cannot reach the
    // next one.
    sv::faults::clearAll();
    sv::host::setRoot(dir_->path());
}

void HostRootTest::TearDown() {
    sv::faults::clearAll();
    // Destroying the TempDir removes the test's host root unless the keep variable is set.
    dir_.reset();
}

namespace {
// A function-local static is built on first call, so SV_CHILD registrations in other translation
// units work whatever their initialization order.
std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> m;
    return m;
}

// Returns the new process id, or -1 when posix_spawn fails.
int spawn(const fs::path& exe, const std::vector<std::string>& args, int outFd) {
    std::vector<char*> argv;
    std::string exeStr = exe.string();
    argv.push_back(exeStr.data());
    // posix_spawn wants char* arguments, so the const arguments are copied; the pointers into
    // exeStr and copy stay valid because neither changes before posix_spawn returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative outFd leaves stdout and stderr inherited; otherwise both go to the same file.
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    // argv[0] is the executable path itself, and environ hands over this process's whole
    // environment.
    int rc = posix_spawn(&pid, exeStr.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}
}  // namespace

// Returns true only so that SV_CHILD can use the call to initialize a static bool; registering a
// name twice keeps the later function.
bool registerChild(const std::string& name, ChildMain fn) {
    children()[name] = std::move(fn);
    return true;
}

// main has already checked argv[1] and argc >= 3, so argv[2] is the child's name and argv[3]
// onward are its arguments; an unknown name returns 97 without running anything.
int runChildMain(int argc, char** argv) {
    auto it = children().find(argv[2]);
    if (it == children().end()) return 97;
    std::vector<std::string> args(argv + 3, argv + argc);
    // A freshly started process has no host root set in memory, so it takes the one that
    // HostRootTest exported into the environment.
    if (const char* root = std::getenv("SONVARI_HOST_ROOT")) sv::host::setRoot(root);
    return it->second(args);
}

fs::path selfExe() { return fs::read_symlink("/proc/self/exe"); }
fs::path binDir() { return selfExe().parent_path(); }

// For example, startChild("x", {"a"}) runs "<selfExe> --sv-child x a", with output left on the
// parent's streams.
Child startChild(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--sv-child", name};
    all.insert(all.end(), args.begin(), args.end());
    return Child{spawn(selfExe(), all, -1)};
}

// Polls waitpid with WNOHANG every 2 ms until the child has ended, waitpid fails, or the deadline
// passes.
int waitChild(Child& child, int timeoutMs) {
    if (child.pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // waitpid returns 0 while the child is still running, which falls through to the deadline
        // check.
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) break;
        if (r < 0) return -1;
        // On time-out the child is killed and then reaped with a blocking waitpid, so no zombie is
        // left, and its end is reported as -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            childEnded(child.pid, -1);
            child.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // For example, exit(3) gives 3 and death by SIGKILL (9) gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    childEnded(child.pid, code);
    // Resetting pid makes a second waitChild return -1 and makes killChild do nothing.
    child.pid = -1;
    return code;
}

int runChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs) {
    Child c = startChild(name, args);
    return waitChild(c, timeoutMs);
}

void killChild(Child& child, int signal) {
    if (child.pid > 0) ::kill(child.pid, signal);
}

// The output file lives in a TempDir of its own, which is removed when the function returns, after
// the file has been read.
int runProgram(const fs::path& exe, const std::vector<std::string>& args, std::string* output, int timeoutMs) {
    TempDir tmp;
    fs::path outPath = tmp.path() / "out.txt";
    // O_CLOEXEC keeps this descriptor out of other spawned processes; the dup2 copies on 1 and 2
    // in spawn do not carry the flag, so the child can still write.
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Child c{spawn(exe, args, fd)};
    // The parent closes its copy right after spawning, and the child keeps its own.
    if (fd >= 0) ::close(fd);
    int code = waitChild(c, timeoutMs);
    // The file is read only after waitChild, so it holds everything the program wrote; an
    // unreadable file gives an empty string.
    if (output) {
        auto text = sv::host::readFile(outPath);
        *output = text ? *text : std::string();
    }
    return code;
}

// Mode 0 marks every entry as a plain file.
bool writeZip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ZipEntry> plain;
    for (const auto& [name, content] : entries) plain.push_back({name, content, 0});
    return writeZipEntries(zip, plain);
}

bool writeZipEntries(const fs::path& zip, const std::vector<ZipEntry>& entries) {
    // Entries travel as files of a scratch folder, named by index, so that no
    // name or content is ever part of the script text.
    TempDir tmp;
    // Under python -c, sys.argv[1] is the zip path and the rest come in triples of name, content
    // file and mode, hence the loop from 2 in steps of 3; a nonzero mode is stored in the high 16
    // bits of external_attr.
    std::vector<std::string> args{"-c",
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                  "    for i in range(2, len(sys.argv), 3):\n"
                                  "        data = open(sys.argv[i + 1], 'rb').read()\n"
                                  "        mode = int(sys.argv[i + 2])\n"
                                  "        if mode:\n"
                                  "            info = zipfile.ZipInfo(sys.argv[i])\n"
                                  "            info.create_system = 3\n"
                                  "            info.external_attr = mode << 16\n"
                                  "            z.writestr(info, data)\n"
                                  "        else:\n"
                                  "            z.writestr(sys.argv[i], data)\n",
                                  zip.string()};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        fs::path f = tmp.path() / std::to_string(i);
        // Written in binary, so the content reaches the archive byte for byte.
        std::ofstream(f, std::ios::binary) << entries[i].content;
        args.push_back(entries[i].name);
        args.push_back(f.string());
        args.push_back(std::to_string(entries[i].mode));
    }
    std::string out;
    // Succeeds only when python3 exits with 0; the captured output is not used.
    return runProgram("/usr/bin/python3", args, &out) == 0;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened gives an empty string, because the stream iterator starts at
    // its end.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // Each search starts after the end of the last match, so "aaaa" holds "aa" twice, not three
    // times.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        // cond is checked once more after the deadline, so a condition that became true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace svtest
