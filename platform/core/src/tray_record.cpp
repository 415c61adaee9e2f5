/*
 * Records tray-icon events as lines in a shared log under the host root, reads them back, and acts
 * on a shown icon by posting a message to its tray window. Each line holds a process id, an event
 * kind and its value words. findShownIcon replays the whole log to choose a live process whose
 * latest show/hide event was a show, along with its last menu and balloon state. The click
 * functions then find that process's tray message window and post either the index of the menu
 * entry or a balloon click. Menu entries may carry check and disabled marks, which trayEntryText
 * strips before matching.
 */
#include "platform/tray_record.h"

#include <unistd.h>

#include "platform/hostroot.h"
#include "window_internal.h"

namespace sv::host {
namespace {
std::filesystem::path recordPath() { return pathIn("tray.log"); }
std::filesystem::path trayLockPath() { return pathIn("tray.log.lock"); }
}  // namespace

// The line is the decimal process id followed by the kind and each value, every word passed
// through quoteWord and separated by single spaces; trayRecord splits it back into words.
std::string trayEventText(const TrayEvent& e) {
    std::string line = std::to_string(e.processId) + " " + detail::quoteWord(e.kind);
    for (const auto& v : e.values) line += " " + detail::quoteWord(v);
    return line;
}

bool appendTrayEvent(std::string_view kind, const std::vector<std::string>& values) {
    // The record always names the calling process, so each process can only append events for
    // itself.
    TrayEvent e{static_cast<DWORD>(::getpid()), std::string(kind), values};
    return detail::appendLine(recordPath(), trayEventText(e));
}

std::vector<TrayEvent> trayRecord() {
    std::vector<TrayEvent> out;
    for (const std::string& line : detail::readLines(root() / "tray.log")) {
        auto words = detail::splitWords(line);
        std::uint64_t pid = 0;
        // A line with fewer than two words or a non-numeric first word is skipped silently, so one
        // damaged line does not hide the rest of the record.
        if (words.size() < 2 || !detail::parseNumber(words[0], &pid)) continue;
        TrayEvent e;
        e.processId = static_cast<DWORD>(pid);
        e.kind = words[1];
        // The values are every word after the kind, and there may be none.
        e.values.assign(words.begin() + 2, words.end());
        out.push_back(std::move(e));
    }
    return out;
}

std::string trayEntryText(std::string_view recorded) {
    std::string text(recorded);
    // For "[x] Sub > [disabled]", the prefix goes first, giving "Sub > [disabled]". The loop then
    // removes " [disabled]" before " >", leaving "Sub". With the two marks checked in the other
    // order, " >" would not be at the end when it is checked.
    if (text.rfind("[x] ", 0) == 0 || text.rfind("[ ] ", 0) == 0) text.erase(0, 4);
    for (std::string_view mark : {std::string_view(" [disabled]"), std::string_view(" >")})
        if (text.size() >= mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0)
            text.erase(text.size() - mark.size());
    return text;
}

bool trayEntryDisabled(std::string_view recorded) {
    constexpr std::string_view mark = " [disabled]";
    return recorded.size() >= mark.size() && recorded.substr(recorded.size() - mark.size()) == mark;
}

// This is 32-bit FNV-1a (offset basis, then xor and multiply by the prime for each byte). Empty
// text yields the offset basis unchanged.
std::uint32_t trayEntryHash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

namespace {

// The icon a user would act on: the newest process (of `pid` when given) whose
// icon is shown, with its record.
struct ShownIcon {
    DWORD pid = 0;
    std::vector<std::string> menu;
    bool balloon = false;
};

// Only events of `pid` are replayed when it is nonzero. A process's menu is its latest "menu"
// event. The balloon flag stays set once any "balloon" event appears, and a later hide does not
// clear it.
bool findShownIcon(DWORD pid, ShownIcon* out) {
    std::vector<ShownIcon> icons;  // in the order of their first event
    auto slot = [&](DWORD p) -> ShownIcon& {
        for (auto& i : icons)
            if (i.pid == p) return i;
        icons.push_back({p, {}, false});
        return icons.back();
    };
    std::vector<std::pair<DWORD, bool>> shown;
    for (const TrayEvent& e : trayRecord()) {
        if (pid && e.processId != pid) continue;
        ShownIcon& icon = slot(e.processId);
        if (e.kind == "menu") icon.menu = e.values;
        if (e.kind == "balloon") icon.balloon = true;
        if (e.kind == "show" || e.kind == "hide") {
            // Dropping the process's earlier entry and appending a new one keeps at most one entry
            // per process, ordered by its latest show/hide. For example, "show 1, show 2, hide 2"
            // leaves [(1,shown),(2,hidden)], so the reverse walk below skips 2 and picks 1 if that
            // process is still running.
            std::erase_if(shown, [&](const auto& s) { return s.first == e.processId; });
            shown.emplace_back(e.processId, e.kind == "show");
        }
    }
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (!it->second || !detail::processAlive({it->first, 0})) continue;
        *out = slot(it->first);
        return true;
    }
    return false;
}

HWND trayWindowOf(DWORD pid) {
    // Returns the first message window of that process with the tray class, or null when the
    // process has none.
    for (const WindowInfo& w : messageWindows())
        if (w.processId == pid && w.className == kTrayWindowClass) return w.hwnd;
    return nullptr;
}

// Stores the reason only when the caller asked for one, and passes the error code through so a
// caller can return it in one line.
DWORD fail(DWORD code, std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return code;
}

}  // namespace

DWORD clickTrayMenuEntry(DWORD pid, std::string_view entry, std::string* why) {
    ShownIcon icon;
    if (!findShownIcon(pid, &icon)) return fail(ERROR_NOT_FOUND, why, "no program shows a tray icon");
    const HWND window = trayWindowOf(icon.pid);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, why, "the tray icon's window is gone");
    // The first entry whose stripped text matches wins. Its position becomes the message's wParam
    // and the hash of the text its lParam. If that entry is disabled, the search stops there, and
    // any later entry with the same text is never tried.
    for (std::size_t i = 0; i < icon.menu.size(); ++i) {
        if (trayEntryText(icon.menu[i]) != entry) continue;
        if (trayEntryDisabled(icon.menu[i])) return fail(ERROR_INVALID_STATE, why, "the entry is disabled");
        const DWORD code = postMessage(window, kTrayMenuMessage, i, static_cast<LPARAM>(trayEntryHash(entry)));
        return code == ERROR_SUCCESS ? code : fail(code, why, "the program did not take the message");
    }
    return fail(ERROR_NOT_FOUND, why, "the tray menu has no such entry");
}

DWORD clickTrayBalloon(DWORD pid, std::string* why) {
    ShownIcon icon;
    if (!findShownIcon(pid, &icon)) return fail(ERROR_NOT_FOUND, why, "no program shows a tray icon");
    // The click is refused unless the record shows a balloon for this process at some point.
    if (!icon.balloon) return fail(ERROR_NOT_FOUND, why, "the icon has shown no balloon");
    const HWND window = trayWindowOf(icon.pid);
    if (!window) return fail(ERROR_INVALID_WINDOW_HANDLE, why, "the tray icon's window is gone");
    const DWORD code = postMessage(window, kTrayCallbackMessage, 0, kTrayBalloonClick);
    return code == ERROR_SUCCESS ? code : fail(code, why, "the program did not take the message");
}

bool clearTrayRecord() {
    // The log is replaced by an empty file while the lock file is held.
    FileLock lock(trayLockPath());
    return writeFileAtomic(recordPath(), "");
}

}  // namespace sv::host
