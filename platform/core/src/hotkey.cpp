/*
 * Keeps the simulated host's hotkey table in a text file under the host root, which every process
 * shares. Each change takes an exclusive lock file, reads the table, drops registrations whose
 * process or window is gone, edits it and rewrites it atomically. The pure readers (hotkeys,
 * takenHotkeys, pressHotkey, postHotkey) read without the lock and write nothing back. "taken"
 * entries stand for combinations held outside the host, and RegisterHotKey refuses those as well
 * as registered ones. A press becomes a WM_HOTKEY message sent to the owning process. hotkeyText
 * and parseHotkey convert between combinations and text such as "Ctrl+Alt+F5".
 */
#include "platform/hotkey.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"
#include "window_internal.h"

namespace fs = std::filesystem;

namespace sv::host {
namespace {
using detail::ProcessId;

// Comparisons use only these four bits, so MOD_NOREPEAT never makes two otherwise equal
// combinations differ.
constexpr UINT kCombinationMods = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN;

struct Registration {
    // The window as a 32-bit value; 0 marks a registration tied to no window.
    std::uint32_t hwnd = 0;
    int id = 0;
    UINT modifiers = 0;
    UINT vk = 0;
    // The table stores both the pid and the process start value, and liveness checks test the
    // pair.
    ProcessId owner;
};

struct Table {
    std::vector<Registration> registrations;
    // These entries have no owner, and prune never removes them; only unmarkHotkeyTaken does.
    std::vector<KeyCombination> taken;
};

fs::path tablePath() { return pathIn("hotkeys.txt"); }
fs::path hotkeysLockPath() { return pathIn("hotkeys.lock"); }

HWND handleOf(std::uint32_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }
std::uint32_t handleValue(HWND h) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h)); }

KeyCombination combinationOf(const Registration& r) { return {r.modifiers & kCombinationMods, r.vk}; }

// Splits on single spaces and drops the empty fields that runs of spaces make. For example, "taken
// 2 41" gives three fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) sp = line.size();
        if (sp > pos) out.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return out;
}

// Any line whose first field is neither "taken" nor "hotkey", or whose field count or numbers are
// wrong, is skipped silently; this includes the '#' header lines.
Table readTable() {
    Table t;
    for (const std::string& line : detail::readLines(tablePath())) {
        auto f = fields(line);
        std::uint64_t v[6] = {};
        if (f.size() == 3 && f[0] == "taken") {
            if (detail::parseNumber(f[1], &v[0]) && detail::parseNumber(f[2], &v[1]))
                t.taken.push_back({static_cast<UINT>(v[0]) & kCombinationMods, static_cast<UINT>(v[1])});
        } else if (f.size() == 7 && f[0] == "hotkey") {
            bool ok = true;
            // Stops parsing at the first bad number, and the whole line is then dropped.
            for (int i = 0; i < 6; ++i) ok = ok && detail::parseNumber(f[static_cast<std::size_t>(i) + 1], &v[i]);
            if (!ok) continue;
            Registration r;
            r.modifiers = static_cast<UINT>(v[0]);
            r.vk = static_cast<UINT>(v[1]);
            r.hwnd = static_cast<std::uint32_t>(v[2]);
            r.id = static_cast<int>(v[3]);
            r.owner = {static_cast<DWORD>(v[4]), v[5]};
            t.registrations.push_back(r);
        }
    }
    return t;
}

// The whole file is replaced through writeFileAtomic, so an unlocked reader sees either the old
// table or the new one.
bool writeTable(const Table& t) {
    std::string out =
        "# Hotkeys of the simulated host.\n"
        "# hotkey <modifiers> <key> <window> <id> <pid> <process start>\n"
        "# taken <modifiers> <key>   (held by a program outside the host)\n";
    for (const auto& k : t.taken) out += "taken " + detail::hex32(k.modifiers) + " " + detail::hex32(k.vk) + "\n";
    for (const auto& r : t.registrations)
        out += "hotkey " + detail::hex32(r.modifiers) + " " + detail::hex32(r.vk) + " " + detail::hex32(r.hwnd) + " " +
               std::to_string(r.id) + " " + std::to_string(r.owner.pid) + " " + std::to_string(r.owner.start) + "\n";
    return writeFileAtomic(tablePath(), out);
}

// A registration lives while its process does and, when it names a window,
// while that window does.
bool live(const Registration& r, const std::vector<detail::LiveWindow>& windows) {
    // The process is checked first. A window registration also needs a live window with the same
    // handle value that belongs to the same pid.
    if (!detail::processAlive(r.owner)) return false;
    if (r.hwnd == 0) return true;
    return std::any_of(windows.begin(), windows.end(), [&](const detail::LiveWindow& w) {
        return handleValue(w.hwnd) == r.hwnd && w.owner.pid == r.owner.pid;
    });
}

// The registrations that still live.
std::vector<Registration> liveRegistrations(const Table& t) {
    // Windows are enumerated once for the whole table, not once per registration.
    auto windows = detail::liveWindows();
    std::vector<Registration> out;
    for (const auto& r : t.registrations)
        if (live(r, windows)) out.push_back(r);
    return out;
}

// Removes only dead registrations; taken entries stay.
void prune(Table& t) { t.registrations = liveRegistrations(t); }

DWORD deliver(const Registration& r) {
    MSG m;
    m.hwnd = handleOf(r.hwnd);
    m.message = WM_HOTKEY;
    m.wParam = static_cast<WPARAM>(r.id);
    // The low word holds the modifiers and the high word the key. For example, Ctrl+Alt (2|1) with
    // 'K' (0x4B) gives 0x004B0003.
    m.lParam = static_cast<LPARAM>(((r.vk & 0xFFFFu) << 16) | (r.modifiers & kCombinationMods));
    return detail::sendToProcess(r.owner, m);
}

struct KeyName {
    UINT vk;
    const char* name;
};
// Names for keys that are neither letters, digits nor F-keys. Formatting uses them as written, and
// parsing matches them lowercased.
constexpr KeyName kKeyNames[] = {
    {0x08, "Backspace"}, {0x09, "Tab"},    {0x0D, "Enter"},    {0x13, "Pause"},  {0x1B, "Esc"},
    {0x20, "Space"},     {0x21, "PgUp"},   {0x22, "PgDown"},   {0x23, "End"},    {0x24, "Home"},
    {0x25, "Left"},      {0x26, "Up"},     {0x27, "Right"},    {0x28, "Down"},   {0x2C, "Print"},
    {0x2D, "Ins"},       {0x2E, "Del"},    {0xAD, "VolumeMute"}, {0xAE, "VolumeDown"}, {0xAF, "VolumeUp"},
};

}  // namespace

// Reports only live registrations, but the file keeps the dead ones until a locked writer prunes
// them.
std::vector<HotkeyRegistration> hotkeys() {
    std::vector<HotkeyRegistration> out;
    for (const auto& r : liveRegistrations(readTable()))
        out.push_back({handleOf(r.hwnd), r.id, r.modifiers, r.vk, r.owner.pid});
    return out;
}

// The modifiers are masked so that the stored entry compares the way RegisterHotKey compares. A
// combination already taken is not added twice, and a combination a host process has registered
// can still be marked.
bool markHotkeyTaken(KeyCombination k) {
    k.modifiers &= kCombinationMods;
    FileLock lock(hotkeysLockPath());
    Table t = readTable();
    prune(t);
    if (std::find(t.taken.begin(), t.taken.end(), k) == t.taken.end()) t.taken.push_back(k);
    return writeTable(t);
}

// Returns true only when the entry existed and the rewrite succeeded. The pruned table is written
// even when nothing was removed.
bool unmarkHotkeyTaken(KeyCombination k) {
    k.modifiers &= kCombinationMods;
    FileLock lock(hotkeysLockPath());
    Table t = readTable();
    prune(t);
    bool had = std::erase(t.taken, k) > 0;
    return writeTable(t) && had;
}

std::vector<KeyCombination> takenHotkeys() { return readTable().taken; }

// The first live registration in table order with the same combination receives the message. The
// result is true only if sendToProcess returned ERROR_SUCCESS.
bool pressHotkey(KeyCombination k) {
    k.modifiers &= kCombinationMods;
    for (const auto& r : liveRegistrations(readTable()))
        if (combinationOf(r) == k) return deliver(r) == ERROR_SUCCESS;
    return false;
}

// A processId of 0 matches every owner. The count covers only deliveries that succeeded.
int postHotkey(int id, DWORD processId) {
    int reached = 0;
    for (const auto& r : liveRegistrations(readTable())) {
        if (r.id != id || (processId && r.owner.pid != processId)) continue;
        if (deliver(r) == ERROR_SUCCESS) ++reached;
    }
    return reached;
}

// Modifiers are always written in the order Win, Ctrl, Alt, Shift. For example,
// {MOD_CONTROL|MOD_SHIFT, 0x71} gives "Ctrl+Shift+F2", and an unnamed 0xBB gives "0xBB".
std::string hotkeyText(KeyCombination k) {
    std::string out;
    if (k.modifiers & MOD_WIN) out += "Win+";
    if (k.modifiers & MOD_CONTROL) out += "Ctrl+";
    if (k.modifiers & MOD_ALT) out += "Alt+";
    if (k.modifiers & MOD_SHIFT) out += "Shift+";
    // Digits and capital letters have key codes equal to their ASCII values.
    if ((k.vk >= '0' && k.vk <= '9') || (k.vk >= 'A' && k.vk <= 'Z')) {
        out += static_cast<char>(k.vk);
    } else if (k.vk >= 0x70 && k.vk <= 0x87) {
        out += "F" + std::to_string(k.vk - 0x70 + 1);
    } else {
        auto it = std::find_if(std::begin(kKeyNames), std::end(kKeyNames), [&](const KeyName& n) { return n.vk == k.vk; });
        if (it != std::end(kKeyNames)) {
            out += it->name;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02X", k.vk & 0xFFu);
            out += buf;
        }
    }
    return out;
}

bool parseHotkey(std::string_view text, KeyCombination* out) {
    KeyCombination k;
    bool haveKey = false;
    std::size_t pos = 0;
    // Splits on '+'. Empty text, "Ctrl+" and "Ctrl++" all produce an empty word and fail.
    while (pos <= text.size()) {
        std::size_t plus = text.find('+', pos);
        // "Ctrl++" is not a thing; a '+' key is written by its code.
        if (plus == std::string_view::npos) plus = text.size();
        std::string word = sv::asciiLower(text.substr(pos, plus - pos));
        pos = plus + 1;
        if (word.empty()) return false;
        // A word after the key fails, as in "A+Ctrl".
        if (haveKey) return false;  // the key comes last
        if (word == "ctrl" || word == "control") {
            k.modifiers |= MOD_CONTROL;
        } else if (word == "alt") {
            k.modifiers |= MOD_ALT;
        } else if (word == "shift") {
            k.modifiers |= MOD_SHIFT;
        } else if (word == "win" || word == "windows") {
            k.modifiers |= MOD_WIN;
        } else {
            haveKey = true;
            // A single letter or digit becomes its uppercase ASCII code, so "k" gives 0x4B. A lone
            // "f" lands here too and gives 0x46.
            if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) {
                k.vk = static_cast<UINT>(std::toupper(static_cast<unsigned char>(word[0])));
            } else if (word.size() >= 2 && word[0] == 'f' && std::all_of(word.begin() + 1, word.end(), ::isdigit)) {
                int n = std::stoi(word.substr(1));
                if (n < 1 || n > 24) return false;
                k.vk = static_cast<UINT>(0x70 + n - 1);
            } else if (word.rfind("0x", 0) == 0) {
                std::uint64_t v = 0;
                // The same 1 to 0xFE range that RegisterHotKey enforces. The word is already
                // lowercased, so "0X1B" is accepted too.
                if (!detail::parseNumber(word, &v) || v == 0 || v > 0xFE) return false;
                k.vk = static_cast<UINT>(v);
            } else {
                // Lowercased names are compared, so "PgDown" and "pgdown" both give 0x22.
                auto it = std::find_if(std::begin(kKeyNames), std::end(kKeyNames),
                                       [&](const KeyName& n) { return sv::asciiLower(n.name) == word; });
                if (it == std::end(kKeyNames)) return false;
                k.vk = it->vk;
            }
        }
        if (plus == text.size()) break;
    }
    // A text made only of modifiers is refused.
    if (!haveKey) return false;
    *out = k;
    return true;
}

namespace detail {
// Removes every registration naming the window, whatever its owner or id, and then prunes. Because
// the count is compared after the prune, a write also happens when only dead entries went away.
void dropWindowHotkeys(HWND hwnd) {
    FileLock lock(hotkeysLockPath());
    Table t = readTable();
    std::size_t before = t.registrations.size();
    std::erase_if(t.registrations, [&](const Registration& r) { return r.hwnd == handleValue(hwnd); });
    prune(t);
    if (t.registrations.size() != before) writeTable(t);
}
}  // namespace detail

}  // namespace sv::host

using namespace sv::host;

// A pending injected fault returns its code before anything else runs. The parameter and window
// checks come next, outside the lock. The duplicate check and the write share one lock so that two
// processes cannot both claim a combination.
BOOL RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk) {
    if (std::int64_t code = sv::faults::take("hotkey.register")) {
        SetLastError(static_cast<DWORD>(code));
        return FALSE;
    }
    // Only the four modifiers and MOD_NOREPEAT are allowed, and the key must be in 1 to 0xFE.
    if ((modifiers & ~(kCombinationMods | MOD_NOREPEAT)) != 0 || vk == 0 || vk > 0xFE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::ProcessId self = detail::currentProcess();
    if (hwnd) {
        detail::ProcessId owner;
        if (!detail::windowOwner(hwnd, &owner)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the pid is compared, so any window of the calling process is accepted.
        if (owner.pid != self.pid) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return FALSE;
        }
    } else if (!detail::ensureQueue()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    FileLock lock(hotkeysLockPath());
    Table t = readTable();
    prune(t);
    // The duplicate check ignores MOD_NOREPEAT, while the stored modifiers keep it.
    KeyCombination k{modifiers & kCombinationMods, vk};
    bool held = std::find(t.taken.begin(), t.taken.end(), k) != t.taken.end() ||
                std::any_of(t.registrations.begin(), t.registrations.end(),
                            [&](const Registration& r) { return combinationOf(r) == k; });
    if (held) {
        SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
    }
    Registration r;
    r.hwnd = handleValue(hwnd);
    r.id = id;
    r.modifiers = modifiers;
    r.vk = vk;
    r.owner = self;
    t.registrations.push_back(r);
    if (!writeTable(t)) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}

// A registration is removed only when the window value, the id and the caller's pid all match. A
// null hwnd therefore removes the caller's windowless registration with that id.
BOOL UnregisterHotKey(HWND hwnd, int id) {
    detail::ProcessId self = detail::currentProcess();
    if (hwnd && !detail::windowOwner(hwnd, nullptr)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    FileLock lock(hotkeysLockPath());
    Table t = readTable();
    prune(t);
    std::size_t removed = std::erase_if(t.registrations, [&](const Registration& r) {
        return r.hwnd == handleValue(hwnd) && r.id == id && r.owner.pid == self.pid;
    });
    if (removed == 0) {
        SetLastError(ERROR_HOTKEY_NOT_REGISTERED);
        return FALSE;
    }
    if (!writeTable(t)) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}
