#pragma once
// The host root: the folder that plays the simulated PC (registry hives,
// kernel-object names, device state, credentials, system folders).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sv::host {

// The root folder: $SONVARI_HOST_ROOT, else $XDG_STATE_HOME/sonvari-host, else
// ~/.local/state/sonvari-host. Created on first use.
//
// The simulated user's profile lies in the root (userProfile), and the first
// use of a root (and setRoot) points the process's XDG variables at it:
//   XDG_DATA_HOME    <profile>/AppData/Roaming  (%APPDATA%, Qt's GenericDataLocation)
//   XDG_CONFIG_HOME  <profile>/AppData/Local    (Qt's GenericConfigLocation, as on Windows)
//   XDG_CACHE_HOME   <profile>/AppData/Local/cache
//   XDG_STATE_HOME   <profile>/AppData/Local    (%LOCALAPPDATA%)
// and exports SONVARI_HOST_ROOT, so that QStandardPaths, the known folders and
// child processes all agree: the program's files ("sonvari.log",
// "telemetry.csv", the crash folder, the preferences) are per root. Variables a
// process inherits for its own root from a parent are left as they are, so a
// test may still point them elsewhere for its children.
std::filesystem::path root();
// The simulated user's profile folder in a root ("C:\Users\User").
std::filesystem::path userProfile(const std::filesystem::path& root);
// Point this process at another root (tests give each case its own). Bumps
// generation() so that facilities with caches reload.
void setRoot(const std::filesystem::path& dir);
// Changes whenever setRoot is called; facilities that cache state compare it.
std::uint64_t generation();
// Has fn called after every later setRoot, on the thread that calls it, once
// generation() has moved: threads that sleep on a root's state wake and move
// along. fn must not call setRoot.
void onRootChange(void (*fn)());
// A path inside the root, its parent folders created.
std::filesystem::path pathIn(std::string_view relative);

// Writes a file so that a reader (or a crash) sees the old or the new content,
// never a part: temporary file, flush, rename. Returns false on failure.
bool writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                     bool ownerOnly = false);
// Whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// An exclusive advisory lock on a lock file beside the state it guards; held
// for the object's lifetime. Serialises read-modify-write between processes.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The host's own diagnostics ("host.log" in the root): problems with the
// simulated PC's files, such as a corrupt hive, are reported here.
void log(std::string_view line);

}  // namespace sv::host
