/*
 * Keeps the simulated host's monitor layout in a text file under the host root, and turns compact
 * layout strings into Monitor records. parseMonitors reads space-separated specs such as
 * "1920x1080+0+0:40" and names the monitors \\.\DISPLAY1, \\.\DISPLAY2 and so on, in order.
 * monitors reads full rectangles from the file and falls back to defaultMonitors when the result
 * is unusable. setMonitors writes a set back under a file lock. The shared gate is valid: every
 * set that is parsed, loaded or stored passes through it.
 */
#include "platform/display.h"

#include <charconv>

#include "platform/hostroot.h"
#include "platform/sysparams.h"
#include "window_internal.h"

namespace sv::host {
namespace {

std::filesystem::path monitorsPath() { return pathIn("monitors.txt"); }

// Empty or inverted rectangles count as having no area, so a monitor 0 pixels wide, or a taskbar
// as tall as the screen, is rejected.
bool hasArea(const RECT& r) { return r.right > r.left && r.bottom > r.top; }
bool inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// A set needs at least one monitor. Each monitor needs a real work area inside its bounds and a
// name without whitespace, because the file separates fields with spaces.
bool valid(const std::vector<Monitor>& set) {
    if (set.empty()) return false;
    for (const Monitor& m : set)
        if (!hasArea(m.bounds) || !hasArea(m.work) || !inside(m.work, m.bounds) || m.name.empty() ||
            m.name.find_first_of(" \t\r\n") != std::string::npos)
            return false;
    return true;
}

// Reads a leading decimal number and consumes it from text, leaving the rest for the caller. A
// missing digit or a value that does not fit in LONG fails.
bool number(std::string_view& text, LONG* out) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *out);
    if (ec != std::errc() || p == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    return true;
}

std::string displayName(std::size_t index) { return "\\\\.\\DISPLAY" + std::to_string(index + 1); }

// "WxH[+X+Y][:TASKBAR[side]]"
std::optional<Monitor> parseOne(std::string_view word, std::size_t index) {
    Monitor m;
    m.name = displayName(index);
    LONG w = 0, h = 0, x = 0, y = 0, bar = 0;
    // The width comes first and must be followed by a lowercase 'x'.
    if (!number(word, &w) || word.empty() || word.front() != 'x') return std::nullopt;
    word.remove_prefix(1);
    if (!number(word, &h)) return std::nullopt;
    // The position is optional; without it the monitor sits at 0,0.
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
        if (!number(word, &x) || word.empty() || word.front() != '+') return std::nullopt;
        word.remove_prefix(1);
        if (!number(word, &y)) return std::nullopt;
    }
    m.bounds = RECT{x, y, x + w, y + h};
    m.work = m.bounds;
    if (!word.empty()) {
        if (word.front() != ':') return std::nullopt;
        word.remove_prefix(1);
        if (!number(word, &bar) || bar < 0) return std::nullopt;
        // The taskbar trims the work area on one side, and no side word means bottom. Example:
        // "1920x1080:40" gives bounds 0,0,1920,1080 and work area 0,0,1920,1040.
        if (word.empty() || word == "bottom") m.work.bottom -= bar;
        else if (word == "top") m.work.top += bar;
        else if (word == "left") m.work.left += bar;
        else if (word == "right") m.work.right -= bar;
        else return std::nullopt;
    }
    // A taskbar at least as large as the monitor leaves no work area, and the spec is rejected.
    if (!hasArea(m.bounds) || !hasArea(m.work)) return std::nullopt;
    return m;
}

}  // namespace

// The dereference relies on this fixed spec always parsing.
std::vector<Monitor> defaultMonitors() { return *parseMonitors("1920x1080:40"); }

std::optional<std::vector<Monitor>> parseMonitors(std::string_view text) {
    std::vector<Monitor> set;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = text.size();
        // The index is the number of specs parsed so far, so the first spec becomes DISPLAY1 and
        // the next DISPLAY2.
        std::optional<Monitor> m = parseOne(text.substr(start, end - start), set.size());
        // One bad spec rejects the whole text rather than keeping the good ones.
        if (!m) return std::nullopt;
        set.push_back(*m);
        at = end;
    }
    if (!valid(set)) return std::nullopt;
    return set;
}

std::vector<Monitor> monitors() {
    std::vector<Monitor> set;
    // Each line is a name followed by eight numbers. Lines with missing or unreadable numbers are
    // skipped without a log line; only an unusable final set is logged.
    for (const std::string& text : detail::readLines(root() / "monitors.txt")) {
        if (text.empty() || text.front() == '#') continue;
        std::size_t sp = text.find(' ');
        if (sp == std::string::npos) continue;
        Monitor m;
        m.name = text.substr(0, sp);
        std::string_view rest = std::string_view(text).substr(sp);
        LONG v[8] = {};
        bool ok = true;
        for (LONG& n : v) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            if (!number(rest, &n)) ok = false;
        }
        if (!ok) continue;
        m.bounds = RECT{v[0], v[1], v[2], v[3]};
        m.work = RECT{v[4], v[5], v[6], v[7]};
        set.push_back(m);
    }
    // A missing file gives an empty set, so the default is used without any log line.
    if (!valid(set)) {
        if (!set.empty()) log("monitors.txt: not a usable monitor set; the default monitor is used");
        return defaultMonitors();
    }
    return set;
}

bool setMonitors(const std::vector<Monitor>& set) {
    if (!valid(set)) return false;
    std::string out = "# Monitors of the simulated host, the primary first:\n"
                      "# name left top right bottom workLeft workTop workRight workBottom\n";
    for (const Monitor& m : set) {
        out += m.name;
        for (LONG n : {m.bounds.left, m.bounds.top, m.bounds.right, m.bounds.bottom, m.work.left, m.work.top,
                       m.work.right, m.work.bottom})
            out += ' ' + std::to_string(n);
        out += '\n';
    }
    // The lock orders writers of monitors.txt across processes.
    FileLock lock(pathIn("monitors.lock"));
    return writeFileAtomic(monitorsPath(), out);
}

}  // namespace sv::host
