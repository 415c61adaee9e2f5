/*
 * Prepares a per-user crash folder, trims old dumps in it and installs an unhandled-exception
 * filter that writes a minidump there. crashFolderPath fills a caller's buffer with the folder,
 * pruneCrashDumps trims that folder, and installCrashFilter copies the path into static storage
 * before it sets the filter. The filter reads only that copy and the two atomics, and it builds
 * its file name from the local time in stack buffers. It then hands the exception on to the filter
 * it replaced, or continues the search when there was none.
 */
#include "app/crash_dumps.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/com.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPath = 260;
constexpr std::size_t kMaxListed = 32;
constexpr std::size_t kKept = 3;
constexpr std::size_t kMaxName = 259;

// Set before the filter is installed and never changed afterwards, so the
// filter reads them without any lock.
char16_t g_folder[kMaxPath] = {};
std::atomic<bool> g_haveFolder{false};
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_previous{nullptr};

bool endsWithIgnoreCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && sv::asciiLower(std::string_view(s).substr(s.size() - n)) == suffix;
}

// Ten characters is the shortest "crash_" plus ".dmp". Both ends are compared case-insensitively.
bool isDumpName(const std::string& name) {
    return name.size() >= 10 && sv::asciiLower(std::string_view(name).substr(0, 6)) == "crash_" &&
           endsWithIgnoreCase(name, ".dmp");
}

// Appends ASCII text; false when it does not fit with the terminating zero.
bool append(char16_t* out, std::size_t& n, std::size_t capacity, const char* text) {
    for (const char* p = text; *p; ++p) {
        if (n + 1 >= capacity) return false;
        out[n++] = static_cast<char16_t>(*p);
    }
    out[n] = 0;
    return true;
}

// Writes exactly width digits from the right, zero-padded, with no terminator: 7 at width 2 gives
// "07", and 123 at width 2 gives "23".
void putDigits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

bool crashFolderPath(char16_t* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    PWSTR roaming = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)) || !roaming)
        return false;
    std::u16string path(roaming);
    CoTaskMemFree(roaming);
    path += u"\\Sonvari\\crashes";
    if (path.size() + 1 > capacity) {
        buffer[0] = 0;
        return false;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    std::error_code ec;
    fs::create_directories(sv::host::nativePath(path), ec);  // an existing folder is fine
    return true;
}

void pruneCrashDumps(const char16_t* folder) {
    if (!folder || !*folder) return;
    const fs::path dir = sv::host::nativePath(folder);
    struct Entry {
        fs::file_time_type written;
        std::string name;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!isDumpName(name)) continue;
        std::error_code timeError;
        fs::file_time_type written = it->last_write_time(timeError);
        // An unreadable time sorts as the oldest, so such a dump is among the first removed.
        if (timeError) written = fs::file_time_type::min();
        if (name.size() > kMaxName) name.resize(kMaxName);
        entries.push_back({written, std::move(name)});
        if (entries.size() == kMaxListed) break;  // the rest wait for later starts
    }
    if (entries.size() <= kKept) return;
    // Newest first; entries with equal times keep their listing order.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (entries[j].written > entries[i].written) std::swap(entries[i], entries[j]);
    for (std::size_t i = kKept; i < entries.size(); ++i) {
        std::error_code removeError;
        fs::remove(dir / entries[i].name, removeError);
    }
}

LONG topLevelExceptionFilter(EXCEPTION_POINTERS* exceptionInfo) {
    if (g_haveFolder.load(std::memory_order_acquire)) {
        SYSTEMTIME t;
        sv::host::crashLocalTime(&t);
        // A backslash plus "crash_" is 7 characters, so the year fills offsets 7 to 10, and month,
        // day, hour, minute and second start at 12, 15, 18, 21 and 24. For 5 March 2024 14:07:09
        // the name is "\crash_2024-03-05_14-07-09.dmp".
        char name[] = "\\crash_0000-00-00_00-00-00.dmp";
        putDigits(name + 7, t.wYear, 4);
        putDigits(name + 12, t.wMonth, 2);
        putDigits(name + 15, t.wDay, 2);
        putDigits(name + 18, t.wHour, 2);
        putDigits(name + 21, t.wMinute, 2);
        putDigits(name + 24, t.wSecond, 2);
        char16_t path[kMaxPath];
        std::size_t n = 0;
        bool fits = true;
        for (const char16_t* p = g_folder; *p && fits; ++p) {
            if (n + 1 >= kMaxPath) fits = false;
            else path[n++] = *p;
        }
        path[n] = 0;
        // If the folder and the name do not fit in 260 characters with the zero, no dump is
        // written, but the exception is still passed on.
        if (fits && append(path, n, kMaxPath, name)) {
            MINIDUMP_EXCEPTION_INFORMATION info{0, exceptionInfo, FALSE};
            sv::host::writeMiniDump(path, MiniDumpNormal, &info);
        }
    }
    LPTOP_LEVEL_EXCEPTION_FILTER previous = g_previous.load(std::memory_order_acquire);
    return previous ? previous(exceptionInfo) : EXCEPTION_CONTINUE_SEARCH;
}

void installCrashFilter(const char16_t* folder) {
    std::size_t n = 0;
    if (folder) {
        for (; folder[n] && n + 1 < kMaxPath; ++n) g_folder[n] = folder[n];
    }
    g_folder[n] = 0;
    // Dumps are enabled only for a non-empty folder copied in full. A folder of 260 or more
    // characters disables them instead of writing into a cut-off path.
    g_haveFolder.store(n > 0 && (!folder || folder[n] == 0), std::memory_order_release);
    // The filter returned here becomes the one topLevelExceptionFilter hands on to.
    g_previous.store(SetUnhandledExceptionFilter(&topLevelExceptionFilter), std::memory_order_release);
}

LPTOP_LEVEL_EXCEPTION_FILTER previousExceptionFilter() { return g_previous.load(std::memory_order_acquire); }
