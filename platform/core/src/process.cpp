// Processes of the simulated host: start, open, wait, exit codes, terminate,
// the process list, image paths and the command line.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "platform/cmdline.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

extern char** environ;

namespace sv::kernel::detail {
namespace fs = std::filesystem;

namespace {
// --- Image paths ---------------------------------------------------------------------------
std::string readLink(const std::string& path) {
    // readlink writes no terminator, so the buffer is shrunk to the returned length. An error or
    // an empty result gives an empty string.
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    // A running executable whose file was removed or replaced reads as "<path> (deleted)";
    // stripping the suffix keeps the image path usable.
    const std::string deleted = " (deleted)";
    if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
        buf.resize(buf.size() - deleted.size());
    return buf;
}

std::string ownExecutable() { return readLink("/proc/self/exe"); }

// True only for a regular file the caller may execute; a directory fails even when searchable.
bool isExecutableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// --- Exit records ------------------------------------------------------------------------------
// A process of ours writes "<root>/kernel/exits/<pid>-<start>" with its exit
// code when it ends. The root is remembered in a plain buffer, because the
// record is written while the process is being torn down.
char g_exitRoot[4096] = {};
std::mutex g_exitRootMutex;
std::once_flag g_exitHookOnce;

// Pid 1234 started at 5678 gives "1234-5678". The start time keeps a reused pid from picking up an
// older process's code.
std::string exitRecordName(int pid, std::uint64_t start) {
    return std::to_string(pid) + "-" + std::to_string(start);
}

// Uses only snprintf, mkdir, open, write and rename, with no allocation, so it can run while the
// process is exiting. The record is written to a temporary file named after the writing pid, then
// renamed into place. Readers see either no record or a complete one, and a failed write removes
// the temporary.
void writeExitRecordRaw(const char* root, int pid, std::uint64_t start, DWORD code) noexcept {
    if (!root || !*root) return;
    char dir[4200], path[4300], tmp[4400], text[32];
    std::snprintf(dir, sizeof dir, "%s/kernel", root);
    ::mkdir(dir, 0700);
    std::snprintf(dir, sizeof dir, "%s/kernel/exits", root);
    ::mkdir(dir, 0700);
    std::snprintf(path, sizeof path, "%s/%d-%llu", dir, pid, static_cast<unsigned long long>(start));
    std::snprintf(tmp, sizeof tmp, "%s.tmp.%d", path, static_cast<int>(::getpid()));
    // The text is the code in decimal plus a newline, so code 259 gives "259\n".
    int len = std::snprintf(text, sizeof text, "%u\n", code);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::close(fd);
    if (ok)
        ::rename(tmp, path);
    else
        ::unlink(tmp);
}

// The root as noteHostUse last set it, read under its mutex: a thread the
// program left running may be setting it while the process exits.
void writeOwnExitRecord(int pid, std::uint64_t start, DWORD code) noexcept {
    std::lock_guard lock(g_exitRootMutex);
    writeExitRecordRaw(g_exitRoot, pid, start, code);
}

// on_exit hands over the int passed to exit, so the whole code reaches the record and not only its
// low 8 bits. The hook runs on exit or a return from main, not on _exit or a fatal signal.
void onProcessExit(int status, void*) {
    writeOwnExitRecord(static_cast<int>(::getpid()), processStartTime(static_cast<int>(::getpid())),
                       static_cast<DWORD>(status));
}

// Old records of processes long gone are dropped now and then.
void pruneExitRecords(const fs::path& dir) {
    // Errors are ignored. An entry whose modification time is more than 24 hours old is removed.
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto t = fs::last_write_time(e.path(), ec);
        if (!ec && now - t > std::chrono::hours(24)) fs::remove(e.path(), ec);
    }
}

// --- Simulated processes -------------------------------------------------------------------
// "<root>/processes/simulated/<pid>" holds "<runner pid> <runner start>\n<image path>"; the
// entry counts while its runner lives.
fs::path simulatedEntryPath(DWORD pid) { return host::root() / "processes" / "simulated" / std::to_string(pid); }

// text is the whole entry, kept to be compared again later; image is everything after the first
// line.
struct SimulatedEntry {
    std::string text;
    std::u16string image;
};

// The entry counts only if its first line parses to a positive runner pid and a start time
// matching that runner's current one. "4321 99\nC:/x.exe" counts while process 4321 still has
// start time 99.
std::optional<SimulatedEntry> simulatedEntry(DWORD pid) {
    std::optional<std::string> text = host::readFile(simulatedEntryPath(pid));
    if (!text) return std::nullopt;
    std::size_t eol = text->find('\n');
    if (eol == std::string::npos) return std::nullopt;
    int runner = 0;
    unsigned long long start = 0;
    if (std::sscanf(text->substr(0, eol).c_str(), "%d %llu", &runner, &start) != 2 || runner <= 0)
        return std::nullopt;
    if (processStartTime(runner) != start) return std::nullopt;  // its runner has ended
    return SimulatedEntry{*text, fromUtf8(std::string_view(*text).substr(eol + 1))};
}
}  // namespace

// Called by every facility that involves the host root in this process's
// life: from then on the process records its exit code there.
void noteHostUse() {
    // The root is copied into the fixed buffer under the mutex for the exit hook. call_once
    // registers the hook once, however many facilities call this.
    std::string root = host::root().string();
    {
        std::lock_guard lock(g_exitRootMutex);
        std::snprintf(g_exitRoot, sizeof g_exitRoot, "%s", root.c_str());
    }
    std::call_once(g_exitHookOnce, [] { ::on_exit(&onProcessExit, nullptr); });
}

namespace {
// A process started for this host (the root in its environment) records its
// exit from the start, whatever it goes on to use.
const bool g_exitHookAtLoad = [] {
    // Runs during static initialisation, so a process started by CreateProcessW, which puts the
    // root in the child's environment, records its exit even if it never touches the root itself.
    const char* root = std::getenv("SONVARI_HOST_ROOT");
    if (!root || !*root) return false;
    std::snprintf(g_exitRoot, sizeof g_exitRoot, "%s", root);
    std::call_once(g_exitHookOnce, [] { ::on_exit(&onProcessExit, nullptr); });
    return true;
}();

// Reads the leading decimal digits and stops at the first other character, so "3\n" gives 3. A
// missing or empty file gives no value.
std::optional<DWORD> readExitRecord(int pid, std::uint64_t start) {
    auto text = host::readFile(host::root() / "kernel" / "exits" / exitRecordName(pid, start));
    if (!text || text->empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + unsigned(c - '0');
    }
    return static_cast<DWORD>(v);
}

// Records the code of another process. Every 16th call in this process, starting with the first,
// also prunes stale records.
void writeExitRecord(int pid, std::uint64_t start, DWORD code) {
    std::string root = host::root().string();
    writeExitRecordRaw(root.c_str(), pid, start, code);
    static std::atomic<int> writes{0};
    if (writes.fetch_add(1) % 16 == 0) pruneExitRecords(host::root() / "kernel" / "exits");
}

// What Windows would show for a process that ended on a signal.
DWORD codeForSignal(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;  // access violation
    case SIGILL: return 0xC000001Du;  // illegal instruction
    case SIGFPE: return 0xC0000094u;  // integer divide by zero
    case SIGABRT: return 3;           // abort()
    default: return 1;                // ended from outside
    }
}

// A normal exit gives WEXITSTATUS, the low 8 bits of the exit value; a signal goes through
// codeForSignal; anything else gives 1.
DWORD codeForStatus(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return codeForSignal(WTERMSIG(status));
    return 1;
}

// Children started by CreateProcessW whose handles were closed before they
// ended; reaped later so that they do not stay zombies.
std::mutex g_reapMutex;
std::vector<int>* g_unreaped = nullptr;

// Drops a pending pid once waitpid reaps it, or once ECHILD shows there is no such child left to
// wait for; pids still running stay listed. CreateProcessW, OpenProcess and
// CreateToolhelp32Snapshot call it first.
void reapPending() {
    std::lock_guard lock(g_reapMutex);
    if (!g_unreaped) return;
    auto& v = *g_unreaped;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](int pid) {
                               int st = 0;
                               pid_t r = ::waitpid(pid, &st, WNOHANG);
                               return r == pid || (r < 0 && errno == ECHILD);
                           }),
            v.end());
}

// Gives -1 when the build lacks pidfd_open or the call fails. Callers then fall back to start-time
// checks and timed sleeps.
int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Sleeps until an absolute monotonic time. An early return on a signal only makes the caller's
// loop check again.
void napUntil(std::int64_t realNs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(realNs / 1000000000LL);
    ts.tv_nsec = static_cast<long>(realNs % 1000000000LL);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}
}  // namespace

// --- The process object ----------------------------------------------------------------------
class ProcessObject final : public Object {
public:
    // The current process.
    ProcessObject() : pid_(static_cast<int>(::getpid())), self_(true) {
        // The current process takes its own start time and image; ended() always reports it as
        // running.
        start_ = processStartTime(pid_);
        image_ = sv::process::windowsImagePath(ownExecutable());
    }
    // Takes ownership of pidfd, which the destructor closes. child is true for processes spawned
    // here, which may be reaped with waitpid.
    ProcessObject(int pid, std::uint64_t start, int pidfd, bool child, std::u16string image)
        : pid_(pid), start_(start), pidfd_(pidfd), child_(child), image_(std::move(image)) {}
    // A simulated process, alive while its entry stays as it was read.
    ProcessObject(int pid, std::u16string image, std::string entry)
        : pid_(pid), image_(std::move(image)), simulated_(true), entry_(std::move(entry)) {}
    // A child not yet reaped is queued for reapPending so it does not stay a zombie. If the list
    // cannot be allocated, the pid is not queued.
    ~ProcessObject() override {
        if (pidfd_ >= 0) ::close(pidfd_);
        if (child_ && !reaped_) {
            std::lock_guard lock(g_reapMutex);
            if (!g_unreaped) g_unreaped = new (std::nothrow) std::vector<int>();
            if (g_unreaped) g_unreaped->push_back(pid_);
        }
    }
    const char* kind() const noexcept override { return "process"; }
    bool waitable() const noexcept override { return true; }
    // Taking never consumes: an ended process stays signalled for every waiter.
    Take tryTake() noexcept override { return ended() ? Take::Yes : Take::No; }

    // Loops until the process ends or the deadline passes. With a pidfd it polls until the fd is
    // readable or the slice ends; without one it sleeps in 5 ms steps, capped at the slice end.
    Take waitUntil(std::int64_t deadlineNs) noexcept override {
        for (;;) {
            if (ended()) return Take::Yes;
            if (deadlinePassed(deadlineNs)) return Take::No;
            std::int64_t end = realSliceEnd(deadlineNs);
            if (pidfd_ >= 0) {
                int ms = -1;
                // The remaining time is rounded up to whole milliseconds: 1200000 ns left gives 2
                // ms. An end below zero keeps -1, which makes poll wait with no limit.
                if (end >= 0) ms = static_cast<int>(std::max<std::int64_t>(0, (end - monotonicNs() + 999999) / 1000000));
                pollfd p{pidfd_, POLLIN, 0};
                ::poll(&p, 1, ms);
            } else {
                std::int64_t slice = monotonicNs() + 5'000'000;
                napUntil(end < 0 || slice < end ? slice : end);
            }
        }
    }

    // Decides whether the process has ended and latches a yes in exited_. The current process
    // never ends. A simulated one ends when its entry is gone or changed, and a child of ours when
    // waitpid reaps it. Another process ends when its pidfd polls readable or, without one, when
    // its start time changes.
    bool ended() noexcept {
        if (self_) return false;
        if (exited_.load(std::memory_order_acquire)) return true;
        if (simulated_) {
            bool gone = true;
            try {
                std::optional<SimulatedEntry> e = simulatedEntry(static_cast<DWORD>(pid_));
                // gone starts true, so an exception while reading the entry counts as ended.
                gone = !e || e->text != entry_;
            } catch (...) {
            }
            if (gone) exited_.store(true, std::memory_order_release);
            return gone;
        }
        // The mutex serialises waitpid, so only one thread reaps the child and stores its status.
        std::lock_guard lock(mutex_);
        if (exited_.load(std::memory_order_relaxed)) return true;
        bool gone = false;
        if (child_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                haveStatus_ = true;
                reaped_ = true;
                gone = true;
            } else if (r < 0) {
                gone = processStartTime(pid_) != start_;  // reaped by someone else
                reaped_ = true;
            }
        } else if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            gone = ::poll(&p, 1, 0) > 0;
        } else {
            gone = processStartTime(pid_) != start_;
        }
        if (gone) exited_.store(true, std::memory_order_release);
        return gone;
    }

    // While running, gives STILL_ACTIVE; a simulated process always gives 0. Otherwise the code
    // comes from, in order: an exit record, the status waitpid returned, a non-reaping waitid, and
    // finally 1. The first answer is cached in code_.
    DWORD exitCode() noexcept {
        if (!ended()) return STILL_ACTIVE;
        if (simulated_) return 0;
        std::lock_guard lock(mutex_);
        if (!code_) {
            std::optional<DWORD> rec;
            try {
                rec = readExitRecord(pid_, start_);
            } catch (...) {
            }
            if (rec) {
                code_ = *rec;
            } else if (haveStatus_) {
                code_ = codeForStatus(status_);
            } else {
                // A child of ours that someone else started: its status can be
                // read without reaping it.
                siginfo_t info{};
                // WNOWAIT leaves the child waitable for whoever else waits on it.
                if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == pid_)
                    code_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                       : codeForSignal(info.si_status);
                else
                    code_ = 1;
            }
        }
        return *code_;
    }

    // Ends the process with a code. False (ERROR_ACCESS_DENIED, as Windows)
    // when it has ended already.
    bool terminate(DWORD code) noexcept {
        // For the current process the full code is recorded by hand, because _exit skips the
        // on_exit hook, and only its low 8 bits reach the OS. Code 259 (0x103) exits with status 3
        // while the record keeps 259.
        if (self_) {
            noteHostUse();
            writeOwnExitRecord(pid_, start_, code);
            ::_exit(static_cast<int>(code & 0xFF));
        }
        if (simulated_ || ended()) return false;
        try {
            // The record is written before the kill, so a later reader finds the given code
            // instead of the 1 that codeForSignal gives for SIGKILL.
            writeExitRecord(pid_, start_, code);
        } catch (...) {
        }
        // With a pidfd the signal reaches exactly the opened process even if its pid was reused;
        // without one it goes to the pid.
        bool ok = pidfd_ >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0
                              : ::kill(pid_, SIGKILL) == 0;
        return ok;
    }

    int pid() const noexcept { return pid_; }
    const std::u16string& image() const noexcept { return image_; }

private:
    int pid_;
    // Stays 0 for simulated processes, which are tracked through their entry instead.
    std::uint64_t start_ = 0;
    int pidfd_ = -1;
    bool child_ = false;
    bool self_ = false;
    std::u16string image_;
    bool simulated_ = false;
    // The whole entry text as read at open; any difference later means the simulated process
    // ended.
    std::string entry_;
    std::mutex mutex_;
    // Once set, it is never cleared.
    std::atomic<bool> exited_{false};
    // Set when this object reaped the child or found it gone, so the destructor does not queue it.
    bool reaped_ = false;
    bool haveStatus_ = false;
    int status_ = 0;
    // Filled on the first exitCode call after the end and returned unchanged afterwards.
    std::optional<DWORD> code_;
};

Ref<Object> currentProcessObject() noexcept {
    // Built on first use and never deleted here; every call hands out the same object.
    static ProcessObject* self = new (std::nothrow) ProcessObject();  // lives for the process
    return Ref<Object>::share(self);
}

std::u16string ownImagePathW() { return sv::process::windowsImagePath(ownExecutable()); }

// --- Threads ---------------------------------------------------------------------------------
class ThreadObject final : public Signal {
public:
    // A suspended thread blocks in waitUntilResumed before running its start routine.
    ThreadObject(bool suspended) : Signal(true, false), suspended_(suspended) {}
    const char* kind() const noexcept override { return "thread"; }
    // Holds STILL_ACTIVE until the start routine returns.
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<int> tid{0};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

    void waitUntilResumed() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !suspended_; });
    }
    // Returns the previous suspend count, 1 if it was suspended and 0 otherwise; the count never
    // exceeds 1.
    DWORD resume() {
        std::lock_guard lock(m_);
        DWORD previous = suspended_ ? 1 : 0;
        suspended_ = false;
        cv_.notify_all();
        return previous;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool suspended_;
};

}  // namespace sv::kernel::detail

// =====================================================================================================
namespace sv::process {

// Appends ".exe" when the file name has no dot: "/usr/bin/app" gives "/usr/bin/app.exe", while
// "/opt/x/tool.bin" stays as it is. The separators stay forward slashes.
std::u16string windowsImagePath(const std::string& linuxPath) {
    if (linuxPath.empty()) return {};
    std::string leaf = std::filesystem::path(linuxPath).filename().string();
    std::u16string out = fromUtf8(linuxPath);
    if (leaf.find('.') == std::string::npos) out += u".exe";
    return out;
}

// Tries the path as given, then without a trailing ".exe" of any case. "/usr/bin/app.EXE" resolves
// to "/usr/bin/app" when only that file is executable. Empty when neither is an executable regular
// file.
std::string linuxExecutable(std::u16string_view windowsPath) {
    std::string p = toUtf8(windowsPath);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty()) return {};
    if (kernel::detail::isExecutableFile(p)) return p;
    if (p.size() > 4 && asciiLower(std::string_view(p).substr(p.size() - 4)) == ".exe") {
        std::string bare = p.substr(0, p.size() - 4);
        if (kernel::detail::isExecutableFile(bare)) return bare;
    }
    return {};
}

namespace {
std::mutex g_recordMutex;
Records g_records;

// Appends "<pid> <line>" to processes.log under the host root. O_APPEND and a single write per
// line keep lines from several processes apart, and every error is swallowed.
void logRecord(const std::string& line) {
    try {
        kernel::detail::noteHostUse();
        std::string text = std::to_string(::getpid()) + " " + line + "\n";
        std::filesystem::path p = host::pathIn("processes.log");
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, text.data(), text.size());
            (void)ignored;
            ::close(fd);
        }
    } catch (...) {
    }
}
}  // namespace

// Returns a copy taken under the lock.
Records records() {
    std::lock_guard lock(g_recordMutex);
    return g_records;
}

// Writes "<this pid> <this start>\n<image>" atomically. The entry counts as long as this process,
// its runner, keeps that start time.
void registerSimulated(DWORD processId, std::u16string_view imagePath) {
    kernel::detail::noteHostUse();
    const int self = static_cast<int>(::getpid());
    std::string text = std::to_string(self) + " " + std::to_string(kernel::detail::processStartTime(self)) + "\n" +
                       toUtf8(imagePath);
    host::writeFileAtomic(host::pathIn("processes/simulated/" + std::to_string(processId)), text);
}

// Errors are ignored, so removing an entry that does not exist is harmless.
void unregisterSimulated(DWORD processId) {
    std::error_code ec;
    std::filesystem::remove(kernel::detail::simulatedEntryPath(processId), ec);
}

}  // namespace sv::process

// =====================================================================================================
using namespace sv::kernel;
using namespace sv::kernel::detail;

namespace {
// Finds a process object behind the handle and checks that it holds at least one of the needed
// rights; needed 0 skips the check. On failure it returns an empty reference and sets *error.
Ref<ProcessObject> processOf(HANDLE h, DWORD needed, DWORD* error) noexcept {
    Ref<ProcessObject> p = objectAs<ProcessObject>(h);
    if (!p) {
        *error = ERROR_INVALID_HANDLE;
        return p;
    }
    if (needed && !(accessOf(h) & needed)) {
        *error = ERROR_ACCESS_DENIED;
        return Ref<ProcessObject>();
    }
    return p;
}

// Either right suffices, since the check accepts any matching bit.
constexpr DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// Reads a Windows environment block of terminated strings that ends with an empty one:
// "A=1\0B=2\0\0" gives {"A=1", "B=2"}.
std::vector<std::string> parseEnvironment(LPVOID env, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        const char16_t* p = static_cast<const char16_t*>(env);
        while (*p) {
            std::size_t n = sv::u16len(p);
            out.push_back(sv::toUtf8(std::u16string_view(p, n)));
            p += n + 1;
        }
    } else {
        const char* p = static_cast<const char*>(env);
        while (*p) {
            std::size_t n = std::strlen(p);
            out.emplace_back(p, n);
            p += n + 1;
        }
    }
    return out;
}

// Removes every entry for the name, then appends one, so exactly one remains. The prefix includes
// "=", so setting "PATH" leaves "PATHEXT=..." alone.
void setVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              env.end());
    env.push_back(prefix + value);
}

// Where Windows looks for a program named without a folder: the folder of the
// starting program, the current folder, then PATH.
std::string findProgram(const std::u16string& name) {
    std::string n = sv::toUtf8(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    // A name containing a separator is resolved as a path only, with no search.
    if (n.find('/') != std::string::npos) return sv::process::linuxExecutable(name);
    std::vector<std::string> dirs;
    dirs.push_back(std::filesystem::path(ownExecutable()).parent_path().string());
    std::error_code ec;
    dirs.push_back(std::filesystem::current_path(ec).string());
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        std::size_t start = 0;
        // Splits PATH on ':' and skips empty parts: "/a::/b" gives /a and /b. The loop runs while
        // start <= size, so the last part is included.
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) dirs.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& d : dirs) {
        // The first folder with a match wins, in the order they were collected.
        std::string hit = sv::process::linuxExecutable(sv::fromUtf8(d + "/" + n));
        if (!hit.empty()) return hit;
    }
    return {};
}

// Explains why nothing was found. An existing directory gives access denied, any other existing
// file gives a bad format, and a missing path gives not found.
DWORD missingProgramError(const std::u16string& name) {
    std::string p = sv::toUtf8(name);
    std::replace(p.begin(), p.end(), '\\', '/');
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
    return ERROR_FILE_NOT_FOUND;
}
}  // namespace

// Starts a Linux program for a Windows create call. It resolves the program, builds argv by CRT
// rules from the command line, and passes the exact line and the host root in the environment.
// After posix_spawn it returns a process handle and a thread handle, both to one ProcessObject.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL /*inheritHandles*/, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW /*startupInfo*/, LPPROCESS_INFORMATION info) noexcept {
    if (std::int64_t code = sv::faults::take("process.create")) return fail(static_cast<DWORD>(code), FALSE);
    if (!info || ((!applicationName || !*applicationName) && (!commandLine || !*commandLine)))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    try {
        noteHostUse();
        reapPending();
        std::u16string line = commandLine && *commandLine ? std::u16string(commandLine) : std::u16string();
        // Without an application name, the program is the first word of the line split by shell
        // rules; without a command line, the quoted program becomes the line.
        std::u16string program = applicationName && *applicationName ? std::u16string(applicationName)
                                                                      : sv::cmdline::splitShell(line)[0];
        if (line.empty()) line = sv::cmdline::quoteProgram(program);
        // An explicit application name is resolved as a path only, while a program taken from the
        // line is also searched for in folders.
        std::string exe = applicationName && *applicationName ? sv::process::linuxExecutable(program)
                                                              : findProgram(program);
        if (exe.empty()) return fail(missingProgramError(program), FALSE);

        // The child's main sees what the C runtime would give it.
        std::vector<std::u16string> args = sv::cmdline::splitCrt(line);
        // argv[0] is the resolved Linux path, not the line's first word; the remaining arguments
        // follow CRT splitting.
        std::vector<std::string> argv{exe};
        for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(sv::toUtf8(args[i]));

        std::vector<std::string> env;
        if (environment)
            env = parseEnvironment(environment, creationFlags & CREATE_UNICODE_ENVIRONMENT);
        else
            for (char** e = environ; *e; ++e) env.emplace_back(*e);
        // The exact line lets GetCommandLineW in the child return it unchanged. The root lets the
        // child's exit hook register when it loads.
        setVar(env, "SONVARI_COMMAND_LINE", sv::toUtf8(line));
        setVar(env, "SONVARI_HOST_ROOT", sv::host::root().string());

        // These pointers point into the strings of argv and env, which must not change until
        // posix_spawn returns.
        std::vector<char*> argvp, envp;
        for (auto& a : argv) argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        std::string cwd;
        if (currentDirectory && *currentDirectory) {
            cwd = sv::toUtf8(currentDirectory);
            std::replace(cwd.begin(), cwd.end(), '\\', '/');
            struct stat st {};
            // A current directory that is missing or not a directory fails with ERROR_DIRECTORY
            // before anything is spawned.
            if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                posix_spawn_file_actions_destroy(&actions);
                posix_spawnattr_destroy(&attr);
                return fail(ERROR_DIRECTORY, FALSE);
            }
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        }
        // The child starts with an empty signal mask and every signal at its default action, so
        // signals this process blocks or ignores do not carry over.
        short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Only standard input is redirected; standard output and error are inherited.
        if (creationFlags & (CREATE_NO_WINDOW | DETACHED_PROCESS))
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // A Windows program started this way shares no console with its
        // starter (the programs here are of the GUI subsystem, which have
        // none): a Ctrl+C typed in the terminal that started the starter
        // never reaches it. Each process gets a process group of its own.
        if (creationFlags & DETACHED_PROCESS) {
            // A detached process gets a session of its own; any other gets its own process group,
            // since group 0 means the child's pid.
            spawnFlags |= POSIX_SPAWN_SETSID;
        } else {
            spawnFlags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, spawnFlags);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argvp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            // Maps the posix_spawn error to a Windows one; unlisted errors become
            // ERROR_INVALID_PARAMETER.
            DWORD e = rc == ENOENT ? ERROR_FILE_NOT_FOUND
                      : rc == EACCES ? ERROR_ACCESS_DENIED
                      : rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                      : rc == ENOMEM  ? ERROR_NOT_ENOUGH_MEMORY
                                      : ERROR_INVALID_PARAMETER;
            return fail(e, FALSE);
        }
        // The pid is a child of this process and cannot be reused before someone waits for it, so
        // the pidfd and start time taken now refer to the new child.
        int pidfd = pidfdOpen(pid);
        std::uint64_t start = processStartTime(pid);
        Ref<ProcessObject> proc(new ProcessObject(pid, start, pidfd, true, sv::process::windowsImagePath(exe)));
        HANDLE hp = insertHandle(Ref<Object>(proc), PROCESS_ALL_ACCESS);
        // Both handles refer to the same object, and the thread handle gets thread rights. If the
        // second insert fails, the first handle is closed again.
        HANDLE ht = hp ? insertHandle(Ref<Object>(proc), THREAD_ALL_ACCESS) : nullptr;
        if (!hp || !ht) {
            if (hp) CloseHandle(hp);
            return fail(ERROR_NO_SYSTEM_RESOURCES, FALSE);
        }
        info->hProcess = hp;
        info->hThread = ht;
        info->dwProcessId = static_cast<DWORD>(pid);
        info->dwThreadId = static_cast<DWORD>(pid);  // the main thread's id is the process id
        ::SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

// The own pid gives the shared current-process object. Next come simulated entries, then real
// processes found through /proc.
HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) noexcept {
    if (std::int64_t code = sv::faults::take("process.open")) return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    if (processId == 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    try {
        noteHostUse();
        reapPending();
        int pid = static_cast<int>(processId);
        if (pid == static_cast<int>(::getpid()))
            return insertHandle(currentProcessObject(), desiredAccess);
        if (std::optional<SimulatedEntry> e = simulatedEntry(processId)) {
            Ref<Object> p(new ProcessObject(pid, std::move(e->image), std::move(e->text)));
            HANDLE h = insertHandle(std::move(p), desiredAccess);
            if (h) ::SetLastError(ERROR_SUCCESS);
            return h;
        }
        std::uint64_t start = processStartTime(pid);
        // Ids above 0x7FFFFFFF would turn negative as an int, and a zero start time is taken as no
        // such process.
        if (processId > 0x7FFFFFFFu || start == 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
        // kill with signal 0 probes permission without signalling. EPERM denies only the rights
        // that act on the process, so a query-only open still succeeds.
        if (::kill(pid, 0) != 0 && errno == EPERM &&
            (desiredAccess & (PROCESS_TERMINATE | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_SET_QUOTA)))
            return fail(ERROR_ACCESS_DENIED, HANDLE(nullptr));
        int pidfd = pidfdOpen(pid);
        // The descriptor may belong to a process that took over the pid in between.
        if (processStartTime(pid) != start) {
            if (pidfd >= 0) ::close(pidfd);
            return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
        }
        // An unreadable exe link gives an empty image, and QueryFullProcessImageNameW then fails
        // with access denied.
        std::u16string image = sv::process::windowsImagePath(readLink("/proc/" + std::to_string(pid) + "/exe"));
        Ref<Object> p(new ProcessObject(pid, start, pidfd, false, std::move(image)));
        HANDLE h = insertHandle(std::move(p), desiredAccess);
        if (h) ::SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    }
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) noexcept {
    DWORD error = 0;
    // Needs one of the query rights; a null output pointer then gives ERROR_NOACCESS.
    Ref<ProcessObject> p = processOf(process, kQueryRights, &error);
    if (!p) return fail(error, FALSE);
    if (!exitCode) return fail(ERROR_NOACCESS, FALSE);
    *exitCode = p->exitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept {
    if (std::int64_t code = sv::faults::take("process.terminate")) return fail(static_cast<DWORD>(code), FALSE);
    DWORD error = 0;
    Ref<ProcessObject> p = processOf(process, PROCESS_TERMINATE, &error);
    if (!p) return fail(error, FALSE);
    // terminate returns false for simulated or already ended processes, and for a failed kill.
    if (!p->terminate(exitCode)) return fail(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
}

void ExitProcess(UINT exitCode) noexcept {
    noteHostUse();
    // noteHostUse makes sure the on_exit hook exists, and std::exit runs it, so onProcessExit
    // records the code.
    std::exit(static_cast<int>(exitCode));  // the exit hook records the full code
}

DWORD GetProcessId(HANDLE process) noexcept {
    DWORD error = 0;
    Ref<ProcessObject> p = processOf(process, 0, &error);
    if (!p) return fail(error, DWORD(0));
    return static_cast<DWORD>(p->pid());
}

DWORD GetCurrentProcessId() noexcept { return static_cast<DWORD>(::getpid()); }

namespace {
// Copies a string into a caller's buffer the way most Windows calls do: the
// size in characters in, the length without the terminator out.
BOOL copyOut(const std::u16string& text, LPWSTR buffer, PDWORD size) noexcept {
    // *size must exceed the length: a 5-character text needs 6, and on success *size becomes 5.
    if (!size || !buffer) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (*size <= text.size()) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    *size = static_cast<DWORD>(text.size());
    return TRUE;
}
}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD /*flags*/, LPWSTR exeName, PDWORD size) noexcept {
    DWORD error = 0;
    Ref<ProcessObject> p = processOf(process, kQueryRights, &error);
    if (!p) return fail(error, FALSE);
    if (p->image().empty()) return fail(ERROR_ACCESS_DENIED, FALSE);  // not ours to read
    return copyOut(p->image(), exeName, size);
}

namespace {
// base is the module handle read as an address; path receives the name of the matching object.
struct ModuleSearch {
    std::uintptr_t base;
    std::string path;
};

// Matches when the handle equals the object's load bias or the address of its first PT_LOAD
// segment. Returning 1 stops dl_iterate_phdr and becomes its result, so a result of 0 means no
// match.
int findModule(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    std::uintptr_t first = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            first = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
        }
    if (search->base != info->dlpi_addr && search->base != first) return 0;
    search->path = info->dlpi_name ? info->dlpi_name : "";
    return 1;
}
}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept {
    std::u16string path;
    try {
        if (!module) {
            path = ownImagePathW();
        } else {
            ModuleSearch search{reinterpret_cast<std::uintptr_t>(module), {}};
            if (!::dl_iterate_phdr(&findModule, &search)) return fail(ERROR_MOD_NOT_FOUND, DWORD(0));
            // The main program reports an empty name, so it falls back to the own image path.
            path = search.path.empty() ? ownImagePathW() : sv::fromUtf8(search.path);
        }
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(0));
    }
    if (path.empty()) return fail(ERROR_FILE_NOT_FOUND, DWORD(0));
    if (!fileName || size == 0) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    // A path too long is truncated to size-1 characters plus a terminator and returns size with
    // ERROR_INSUFFICIENT_BUFFER. A 10-character path with size 4 copies 3 characters and returns
    // 4.
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), (size - 1) * sizeof(char16_t));
        fileName[size - 1] = 0;
        return fail(ERROR_INSUFFICIENT_BUFFER, size);
    }
    std::memcpy(fileName, path.data(), path.size() * sizeof(char16_t));
    fileName[path.size()] = 0;
    ::SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

LPWSTR GetCommandLineW() noexcept {
    // Computed once on first call and kept for the process's life.
    static std::u16string* line = [] {
        auto* out = new (std::nothrow) std::u16string();
        if (!out) return out;
        try {
            std::vector<std::u16string> argv;
            // /proc/self/cmdline holds the arguments separated by NUL bytes.
            if (auto raw = sv::host::readFile("/proc/self/cmdline")) {
                std::size_t start = 0;
                while (start < raw->size()) {
                    std::size_t end = raw->find('\0', start);
                    if (end == std::string::npos) end = raw->size();
                    argv.push_back(sv::fromUtf8(std::string_view(*raw).substr(start, end - start)));
                    start = end + 1;
                }
            }
            // The line CreateProcessW gave, as long as it still describes
            // this process's arguments (the variable is inherited further).
            if (const char* given = std::getenv("SONVARI_COMMAND_LINE")) {
                std::u16string g = sv::fromUtf8(given);
                std::vector<std::u16string> split = sv::cmdline::splitCrt(g);
                // Compares every argument except argv[0], which here is the resolved Linux path
                // rather than the Windows name. The counts must match as well.
                if (!argv.empty() && split.size() == argv.size() &&
                    std::equal(split.begin() + 1, split.end(), argv.begin() + 1)) {
                    *out = g;
                    return out;
                }
            }
            // Otherwise the line is rebuilt from the Windows image path and the remaining
            // arguments.
            std::vector<std::u16string> rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
            *out = sv::cmdline::join(ownImagePathW(), rest);
        } catch (...) {
        }
        return out;
    }();
    // If the string could not be allocated, a static empty string is returned instead.
    static char16_t empty[1] = {0};
    return line ? line->data() : empty;
}

BOOL SetProcessShutdownParameters(DWORD level, DWORD flags) noexcept {
    // A level above 0x4FF, or any flag other than SHUTDOWN_NORETRY, is rejected. Valid values are
    // only stored and logged.
    if (level > 0x4FF || (flags & ~SHUTDOWN_NORETRY)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    {
        std::lock_guard lock(sv::process::g_recordMutex);
        sv::process::g_records.shutdownLevel = level;
        sv::process::g_records.shutdownFlags = flags;
    }
    char text[96];
    std::snprintf(text, sizeof text, "SetProcessShutdownParameters 0x%X %u", level, flags);
    sv::process::logRecord(text);
    return TRUE;
}

BOOL GetProcessShutdownParameters(LPDWORD level, LPDWORD flags) noexcept {
    if (!level || !flags) return fail(ERROR_NOACCESS, FALSE);
    std::lock_guard lock(sv::process::g_recordMutex);
    *level = sv::process::g_records.shutdownLevel;
    *flags = sv::process::g_records.shutdownFlags;
    return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) noexcept {
    DWORD error = 0;
    Ref<ProcessObject> p = processOf(process, PROCESS_SET_QUOTA, &error);
    if (!p) return fail(error, FALSE);
    // (SIZE_T)-1 for both values means a trim. Just one of them at -1, or a minimum above the
    // maximum, is invalid: (-1, -1) counts a trim, while (100, 50) fails.
    const SIZE_T trim = static_cast<SIZE_T>(-1);
    if ((minimum == trim) != (maximum == trim) || (minimum != trim && minimum > maximum))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (minimum == trim) {
        std::lock_guard lock(sv::process::g_recordMutex);
        ++sv::process::g_records.workingSetTrims;
    }
    sv::process::logRecord(minimum == trim ? "SetProcessWorkingSetSize trim"
                                           : "SetProcessWorkingSetSize " + std::to_string(minimum) + " " +
                                                 std::to_string(maximum));
    return TRUE;
}

// --- The process list ------------------------------------------------------------------------------
namespace {
// Holds the process list copied and sorted at creation. next is the iteration cursor, guarded by
// mutex.
class Snapshot final : public Object {
public:
    const char* kind() const noexcept override { return "snapshot"; }
    std::vector<PROCESSENTRY32W> entries;
    std::mutex mutex;
    std::size_t next = 0;
};

// Parses /proc/<pid>/stat after the last ')' because the name may hold spaces or parentheses. f[0]
// is field 3 (state), f[1] field 4 (ppid) and f[17] field 20 (threads). Zombies and dead entries
// are skipped.
bool statFields(int pid, int* ppid, int* threads) {
    auto text = sv::host::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    std::size_t close = text->rfind(')');
    if (close == std::string::npos) return false;
    // Fields after the name: 3 state, 4 ppid, ... 20 num_threads.
    std::vector<std::string> f;
    // close + 2 steps over the ")" and the following space.
    std::size_t i = close + 2;
    while (i < text->size()) {
        std::size_t j = text->find(' ', i);
        if (j == std::string::npos) j = text->size();
        f.push_back(text->substr(i, j - i));
        i = j + 1;
    }
    if (f.size() < 18 || f[0] == "Z" || f[0] == "X") return false;
    *ppid = std::atoi(f[1].c_str());
    *threads = std::atoi(f[17].c_str());
    return true;
}

// dwSize must cover the whole structure. The caller's dwSize is put back after the copy, since the
// copy overwrites it.
bool fillEntry(const Ref<Snapshot>& s, std::size_t index, LPPROCESSENTRY32W entry) noexcept {
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) return fail(ERROR_BAD_LENGTH, false);
    if (index >= s->entries.size()) return fail(ERROR_NO_MORE_FILES, false);
    DWORD size = entry->dwSize;
    *entry = s->entries[index];
    entry->dwSize = size;
    return true;
}
}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) noexcept {
    if (std::int64_t code = sv::faults::take("process.snapshot")) return fail(static_cast<DWORD>(code), INVALID_HANDLE_VALUE);
    if (!(flags & TH32CS_SNAPPROCESS)) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    try {
        reapPending();
        Ref<Snapshot> snap(new Snapshot());
        DIR* d = ::opendir("/proc");
        if (!d) return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Skips /proc entries that are not purely numeric, such as "self".
            if (!end || *end || pid <= 0) continue;
            int ppid = 0, threads = 0;
            if (!statFields(static_cast<int>(pid), &ppid, &threads)) continue;
            if (pid == 2 || ppid == 2) continue;  // kernel threads are no processes on Windows
            std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
            std::u16string leaf;
            if (!exe.empty()) {
                std::u16string full = sv::process::windowsImagePath(exe);
                // Keeps the part after the last '/'; with no '/', npos + 1 wraps to 0 and the
                // whole string is kept.
                leaf = full.substr(full.find_last_of(u'/') + 1);
            } else if (auto comm = sv::host::readFile("/proc/" + std::to_string(pid) + "/comm")) {
                std::string c = *comm;
                while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
                leaf = sv::process::windowsImagePath(c);
            }
            PROCESSENTRY32W pe{};
            pe.dwSize = sizeof pe;
            pe.th32ProcessID = static_cast<DWORD>(pid);
            pe.th32ParentProcessID = static_cast<DWORD>(ppid);
            pe.cntThreads = static_cast<DWORD>(threads);
            pe.pcPriClassBase = 8;
            // szExeFile holds MAX_PATH characters, so at most 259 are copied, leaving room for the
            // terminator.
            std::size_t n = std::min<std::size_t>(leaf.size(), 259);
            std::memcpy(pe.szExeFile, leaf.data(), n * sizeof(char16_t));
            pe.szExeFile[n] = 0;
            snap->entries.push_back(pe);
        }
        ::closedir(d);
        std::sort(snap->entries.begin(), snap->entries.end(),
                  [](const PROCESSENTRY32W& a, const PROCESSENTRY32W& b) { return a.th32ProcessID < b.th32ProcessID; });
        // The handle is inserted with the default access of insertHandle.
        HANDLE h = insertHandle(Ref<Object>(std::move(snap)));
        if (!h) return INVALID_HANDLE_VALUE;
        ::SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}

// Resets the cursor to 0, and on success moves it to 1; on failure it stays 0.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept {
    Ref<Snapshot> s = objectAs<Snapshot>(snapshot);
    if (!s) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard lock(s->mutex);
    s->next = 0;
    if (!fillEntry(s, 0, entry)) return FALSE;
    s->next = 1;
    return TRUE;
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept {
    Ref<Snapshot> s = objectAs<Snapshot>(snapshot);
    if (!s) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard lock(s->mutex);
    // The cursor advances only on success, so after ERROR_NO_MORE_FILES later calls keep failing.
    if (!fillEntry(s, s->next, entry)) return FALSE;
    ++s->next;
    return TRUE;
}

// --- Threads -----------------------------------------------------------------------------------
namespace {
// Priority kept for the GetCurrentThread pseudo-handle, one value per thread.
thread_local int t_priority = THREAD_PRIORITY_NORMAL;
bool isCurrentThread(HANDLE h) { return h == GetCurrentThread(); }
bool validPriority(int p) {
    // Accepts IDLE, TIME_CRITICAL and the levels from -2 to 2.
    return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL || (p >= -2 && p <= 2);
}
}  // namespace

// Runs the start routine on a detached std::thread that holds its own reference to the
// ThreadObject. The handle becomes signalled when the routine returns.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) noexcept {
    if (std::int64_t code = sv::faults::take("thread.create")) return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    if (!startAddress) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    try {
        Ref<ThreadObject> t(new ThreadObject(creationFlags & CREATE_SUSPENDED));
        HANDLE h = insertHandle(Ref<Object>(t), THREAD_ALL_ACCESS);
        if (!h) return nullptr;
        // started lives on the creator's stack, and the creator spins until the new thread stores
        // 1. The thread never touches it after that store.
        std::atomic<int> started{0};
        try {
            std::thread([t, startAddress, parameter, &started] {
                t->tid.store(static_cast<int>(::gettid()));
                started.store(1);  // the last touch of the creator's frame
                t->waitUntilResumed();
                DWORD r = startAddress(parameter);
                t->exitCode.store(r);
                // The exit code is stored before the signal, so a woken waiter reads the final
                // code.
                t->signal();
            }).detach();
        } catch (...) {
            CloseHandle(h);
            return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
        }
        // Windows gives the id at once; here it is known once the thread runs.
        while (!started.load()) std::this_thread::yield();
        // tid was stored before started, so the value read here is the new thread's.
        if (threadId) *threadId = static_cast<DWORD>(t->tid.load());
        ::SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    }
}

DWORD ResumeThread(HANDLE thread) noexcept {
    Ref<ThreadObject> t = objectAs<ThreadObject>(thread);
    // DWORD(-1) is the failure value of ResumeThread.
    if (!t) return fail(ERROR_INVALID_HANDLE, DWORD(-1));
    return t->resume();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept {
    if (!exitCode) return fail(ERROR_NOACCESS, FALSE);
    // The pseudo-handle of the calling thread always reports STILL_ACTIVE.
    if (isCurrentThread(thread)) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    if (Ref<ThreadObject> t = objectAs<ThreadObject>(thread)) {
        *exitCode = t->exitCode.load();
        return TRUE;
    }
    if (Ref<ProcessObject> p = objectAs<ProcessObject>(thread)) {  // a process's main thread
        *exitCode = p->exitCode();
        return TRUE;
    }
    return fail(ERROR_INVALID_HANDLE, FALSE);
}

DWORD GetCurrentThreadId() noexcept { return static_cast<DWORD>(::gettid()); }

DWORD GetThreadId(HANDLE thread) noexcept {
    if (isCurrentThread(thread)) return GetCurrentThreadId();
    if (Ref<ThreadObject> t = objectAs<ThreadObject>(thread)) return static_cast<DWORD>(t->tid.load());
    // A process handle stands for its main thread, whose id is the pid, matching dwThreadId from
    // CreateProcessW.
    if (Ref<ProcessObject> p = objectAs<ProcessObject>(thread)) return static_cast<DWORD>(p->pid());
    return fail(ERROR_INVALID_HANDLE, DWORD(0));
}

BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
    if (!validPriority(priority)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Priorities are only recorded, never applied to the OS thread.
    if (isCurrentThread(thread)) {
        t_priority = priority;
        return TRUE;
    }
    Ref<ThreadObject> t = objectAs<ThreadObject>(thread);
    if (!t) return fail(ERROR_INVALID_HANDLE, FALSE);
    t->priority.store(priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) noexcept {
    if (isCurrentThread(thread)) return t_priority;
    Ref<ThreadObject> t = objectAs<ThreadObject>(thread);
    if (!t) return fail(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
    return t->priority.load();
}
