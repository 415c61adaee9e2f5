#include "platform/hostroot.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::host {
namespace fs = std::filesystem;

namespace {
std::mutex g_rootMutex;
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
fs::path& g_root = *new fs::path;
std::atomic<std::uint64_t> g_generation{1};
std::mutex g_rootHooksMutex;
std::vector<void (*)()>& g_rootHooks = *new std::vector<void (*)()>;
// The XDG_RUNTIME_DIR this process pointed into its root (empty: none).
std::string g_ownRuntimeDir;

fs::path defaultRoot() {
    if (const char* env = std::getenv("SONVARI_HOST_ROOT"); env && *env) return fs::path(env);
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return fs::path(state) / "sonvari-host";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "sonvari-host";
}

// The simulated user's folders belong to the simulated PC. Libraries that
// place their files by the XDG variables (Qt's QStandardPaths above all) are
// pointed there, so the program's own files and the known folders land in the
// root, one set per root. A process that inherits the variables for its root
// (marked by SONVARI_HOST_USER_FOLDERS) keeps them as its parent set them.
// Called while no other thread of the process reads the environment: at the
// first use of the root, which is early, and when tests change the root.
void exportUserFolders(const fs::path& r) {
    const std::string rootText = r.string();
    if (const char* marker = std::getenv("SONVARI_HOST_USER_FOLDERS"); marker && rootText == marker) return;
    const fs::path appData = userProfile(r) / "AppData";
    ::setenv("XDG_DATA_HOME", (appData / "Roaming").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (appData / "Local").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (appData / "Local" / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (appData / "Local").c_str(), 1);
    // A desktop session names the user's runtime folder; started by hand
    // outside one, the process gets a private one in the simulated user's
    // temporary folder rather than Qt's complaint about a missing one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime || g_ownRuntimeDir == runtime) {
        const fs::path dir = appData / "Local" / "Temp" / "runtime";
        std::error_code ec;
        fs::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        g_ownRuntimeDir = dir.string();
    }
    // Children of this process find the same root, although XDG_STATE_HOME,
    // which names the default one, now points into it.
    ::setenv("SONVARI_HOST_ROOT", rootText.c_str(), 1);
    ::setenv("SONVARI_HOST_USER_FOLDERS", rootText.c_str(), 1);
}
}  // namespace

fs::path userProfile(const fs::path& r) { return r / "Users" / "User"; }

namespace faultsdetail {
void loadFromRoot(const fs::path& root);
}

fs::path root() {
    fs::path r;
    bool fresh = false;
    {
        std::lock_guard lock(g_rootMutex);
        if (g_root.empty()) {
            g_root = defaultRoot();
            fresh = true;
        }
        r = g_root;
    }
    if (fresh) {
        std::error_code ec;
        fs::create_directories(r, ec);
        exportUserFolders(r);
        faultsdetail::loadFromRoot(r);
    }
    return r;
}

void setRoot(const fs::path& dir) {
    {
        std::lock_guard lock(g_rootMutex);
        g_root = dir;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    exportUserFolders(dir);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    faultsdetail::loadFromRoot(dir);
    std::vector<void (*)()> hooks;
    {
        std::lock_guard lock(g_rootHooksMutex);
        hooks = g_rootHooks;
    }
    for (auto* fn : hooks) fn();
}

void onRootChange(void (*fn)()) {
    std::lock_guard lock(g_rootHooksMutex);
    g_rootHooks.push_back(fn);
}

std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

fs::path pathIn(std::string_view relative) {
    fs::path p = root() / fs::path(std::string(relative));
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    return p;
}

bool writeFileAtomic(const fs::path& path, std::string_view bytes, bool ownerOnly) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> readFile(const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return std::nullopt;
    return out;
}

FileLock::FileLock(const fs::path& lockFile) {
    std::error_code ec;
    fs::create_directories(lockFile.parent_path(), ec);
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void log(std::string_view line) {
    fs::path p = pathIn("host.log");
    FILE* f = std::fopen(p.c_str(), "ab");
    if (!f) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(f, "%s [%d] %.*s\n", stamp, static_cast<int>(::getpid()), static_cast<int>(line.size()),
                 line.data());
    std::fclose(f);
}

}  // namespace sv::host
