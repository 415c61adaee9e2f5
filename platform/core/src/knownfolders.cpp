/*
 * Resolves Windows known-folder ids and CSIDL codes to Linux paths and serves them through the
 * shell folder calls. Overrides in a mutex-guarded map win first. Otherwise profile folders follow
 * $HOME and the XDG variables, and system folders sit under the host root. The shell entry points
 * share folderFor, which creates the folder before returning it as UTF-16, and nativePath maps
 * "C:" paths onto the same root.
 */
#include "platform/knownfolders.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/com.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

namespace sv::host {
namespace fs = std::filesystem;

namespace {

std::mutex g_overrideMutex;
std::map<GUID, fs::path>& overrides() {
    // Never destroyed: threads left running at the program's end still read it.
    static auto* m = new std::map<GUID, fs::path>;
    return *m;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// $HOME the way Qt reads it: "/" when unset, separators cleaned, no trailing "/".
std::string homeFolder() {
    // Repeated slashes collapse and trailing ones go: "//home//u/" becomes "/home/u", while an
    // unset or empty HOME gives "/".
    std::string home = env("HOME");
    if (home.empty()) return "/";
    std::string out;
    for (char c : home) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

fs::path xdgFolder(const char* variable, const char* fallback) {
    std::string v = env(variable);
    if (!v.empty()) return fs::path(v);
    std::string home = homeFolder();
    // A home of "/" becomes empty so the join adds no leading separator; the result is then the
    // bare relative fallback such as ".local/share".
    return fs::path(home == "/" ? std::string() : home) / fallback;
}

}  // namespace

std::optional<fs::path> knownFolder(const KNOWNFOLDERID& id) {
    {
        // Overrides are looked up under the mutex, and the found path is copied out before the
        // lock drops.
        std::lock_guard lock(g_overrideMutex);
        auto it = overrides().find(id);
        if (it != overrides().end()) return it->second;
    }
    // The first use of the root points the XDG variables at its user profile.
    const fs::path r = root();
    // The two AppData ids follow the XDG data and state folders, while Downloads comes from the
    // root's user profile rather than $HOME.
    if (id == FOLDERID_RoamingAppData) return xdgFolder("XDG_DATA_HOME", ".local/share");
    if (id == FOLDERID_LocalAppData) return xdgFolder("XDG_STATE_HOME", ".local/state");
    if (id == FOLDERID_Profile) return fs::path(homeFolder());
    if (id == FOLDERID_Downloads) return userProfile(r) / "Downloads";
    if (id == FOLDERID_ProgramFiles || id == FOLDERID_ProgramFilesX64) return r / "Program Files";
    if (id == FOLDERID_ProgramData) return r / "ProgramData";
    if (id == FOLDERID_Windows) return r / "Windows";
    if (id == FOLDERID_System) return r / "Windows" / "System32";
    // Ids not listed give no path, which folderFor turns into E_INVALIDARG.
    return std::nullopt;
}

// An empty path removes an override; any other path sets or replaces it.
void setKnownFolderOverride(const KNOWNFOLDERID& id, const fs::path& path) {
    std::lock_guard lock(g_overrideMutex);
    if (path.empty())
        overrides().erase(id);
    else
        overrides()[id] = path;
}

// Backslashes become slashes, and a drive of C or c maps onto the host root with leading slashes
// dropped. "C:\Windows\x.dll" gives root()/"Windows/x.dll", and "C:" alone gives root(). Other
// drives and paths are used as written.
fs::path nativePath(std::u16string_view windowsPath) {
    std::u16string p(windowsPath);
    for (char16_t& c : p)
        if (c == u'\\') c = u'/';
    if (p.size() >= 2 && (p[0] == u'C' || p[0] == u'c') && p[1] == u':') {
        std::u16string rest = p.substr(2);
        while (!rest.empty() && rest.front() == u'/') rest.erase(rest.begin());
        return rest.empty() ? root() : root() / fs::path(toUtf8(rest));
    }
    return fs::path(toUtf8(p));
}

}  // namespace sv::host

namespace {

// The folder for an id, created; an HRESULT on failure.
HRESULT folderFor(const KNOWNFOLDERID& id, std::u16string* out) {
    if (HRESULT hr = sv::faults::takeHr("shell.knownfolder"); FAILED(hr)) return hr;
    std::optional<std::filesystem::path> p = sv::host::knownFolder(id);
    if (!p) return E_INVALIDARG;
    std::error_code ec;
    // Creation errors are ignored; the directory check that follows decides the result.
    std::filesystem::create_directories(*p, ec);
    if (!std::filesystem::is_directory(*p, ec)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    *out = sv::fromUtf8(p->string());
    return S_OK;
}

// Masking with 0xFF drops flag bits such as CSIDL_FLAG_CREATE carried in the high byte.
const KNOWNFOLDERID* folderOfCsidl(int csidl) {
    switch (csidl & 0xFF) {
    case CSIDL_APPDATA: return &FOLDERID_RoamingAppData;
    case CSIDL_LOCAL_APPDATA: return &FOLDERID_LocalAppData;
    case CSIDL_PROFILE: return &FOLDERID_Profile;
    case CSIDL_WINDOWS: return &FOLDERID_Windows;
    case CSIDL_SYSTEM: return &FOLDERID_System;
    case CSIDL_PROGRAM_FILES: return &FOLDERID_ProgramFiles;
    case CSIDL_COMMON_APPDATA: return &FOLDERID_ProgramData;
    default: return nullptr;
    }
}

}  // namespace

// The buffer comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree. *path stays
// null on every failure.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD /*flags*/, void* /*token*/, PWSTR* path) {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    std::u16string folder;
    if (HRESULT hr = folderFor(id, &folder); FAILED(hr)) return hr;
    auto* buf = static_cast<char16_t*>(CoTaskMemAlloc((folder.size() + 1) * sizeof(char16_t)));
    if (!buf) return E_OUTOFMEMORY;
    std::memcpy(buf, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    *path = buf;
    return S_OK;
}

HRESULT SHGetFolderPathW(void* /*hwnd*/, int csidl, void* /*token*/, DWORD /*flags*/, char16_t* path) {
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    const KNOWNFOLDERID* id = folderOfCsidl(csidl);
    if (!id) return E_INVALIDARG;
    std::u16string folder;
    if (HRESULT hr = folderFor(*id, &folder); FAILED(hr)) return hr;
    // The caller's buffer holds MAX_PATH characters, so a folder of MAX_PATH or more characters
    // fails instead of being copied.
    if (folder.size() >= MAX_PATH) return E_FAIL;
    std::memcpy(path, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    return S_OK;
}

HRESULT SHGetFolderPathA(void* /*hwnd*/, int csidl, void* /*token*/, DWORD /*flags*/, char* path) {
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    const KNOWNFOLDERID* id = folderOfCsidl(csidl);
    if (!id) return E_INVALIDARG;
    std::u16string folder;
    if (HRESULT hr = folderFor(*id, &folder); FAILED(hr)) return hr;
    std::string narrow = sv::toUtf8(folder);
    // The ANSI variant writes UTF-8, so the MAX_PATH limit is checked in bytes, not characters.
    if (narrow.size() >= MAX_PATH) return E_FAIL;
    std::memcpy(path, narrow.c_str(), narrow.size() + 1);
    return S_OK;
}
