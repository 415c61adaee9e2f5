/*
 * Posts simulated system messages to the top-level windows of the running programs. runPost first
 * strips the --pid and --class options from anywhere in the arguments. It then matches the first
 * remaining word against power broadcasts, end of session, hotkeys, a wake message and a raw
 * message, and each case checks its own count of positional arguments. The sv::host helpers return
 * how many windows they reached, and reached turns that count into the printed line, with exit
 * code 1 when it is zero.
 */
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/hotkey.h"
#include "platform/sysmsg.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {

// Accepts decimal, or hex after a 0x or 0X prefix, and requires the whole text to be consumed.
// "0x1F" gives 31; "0x" alone is read as decimal and fails at the 'x'; "12a" fails because the 'a'
// is left over.
bool parseUnsigned(const std::string& text, std::uint64_t* out) {
    std::string_view t = text;
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    auto r = std::from_chars(t.data(), t.data() + t.size(), *out, base);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool parseSigned(const std::string& text, std::int64_t* out) {
    // A leading '-' is parsed as an unsigned magnitude and then negated, so "-1" yields -1, while
    // "--1" fails because the remaining "-1" is not unsigned.
    if (!text.empty() && text[0] == '-') {
        std::uint64_t v = 0;
        if (!parseUnsigned(text.substr(1), &v)) return false;
        *out = -static_cast<std::int64_t>(v);
        return true;
    }
    std::uint64_t v = 0;
    if (!parseUnsigned(text, &v)) return false;
    *out = static_cast<std::int64_t>(v);
    return true;
}

int reached(int count, const char* what) {
    if (count == 0) {
        std::fprintf(stderr, "sonvari-host: no window to post %s to\n", what);
        return 1;
    }
    // The plural 's' is dropped only for exactly one window.
    std::printf("posted %s to %d window%s\n", what, count, count == 1 ? "" : "s");
    return 0;
}

int runPost(const sv::tool::Args& all) {
    sv::tool::Args args;
    DWORD pid = 0;
    std::string className;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::uint64_t v = 0;
        if (all[i] == "--pid") {
            // A pid of 0 is refused, so 0 can keep its meaning of no process filter in the wake
            // loop below.
            if (i + 1 >= all.size() || !parseUnsigned(all[i + 1], &v) || v == 0)
                return sv::tool::usageError("--pid needs a process id");
            pid = static_cast<DWORD>(v);
            ++i;
        } else if (all[i] == "--class") {
            if (i + 1 >= all.size()) return sv::tool::usageError("--class needs a window class");
            className = all[++i];
        } else {
            // Anything that is not an option is kept in order as a positional argument, so options
            // may come before, between or after the verb words.
            args.push_back(all[i]);
        }
    }
    if (args.empty()) return sv::tool::usageError("post needs what to post");
    const std::string& what = args[0];
    // noMore(n) allows at most n positional arguments, counting the word that names what to post.
    auto noMore = [&](std::size_t n) { return args.size() <= n; };

    if (what == "suspend" && noMore(1)) return reached(sv::host::postPowerBroadcast(PBT_APMSUSPEND, pid), "suspend");
    if (what == "resume" && noMore(1))
        return reached(sv::host::postPowerBroadcast(PBT_APMRESUMESUSPEND, pid), "resume");
    if (what == "resume-auto" && noMore(1))
        return reached(sv::host::postPowerBroadcast(PBT_APMRESUMEAUTOMATIC, pid), "resume-auto");
    if (what == "endsession" && noMore(2)) {
        // With no second word, endsession acts as a shutdown.
        std::string how = args.size() > 1 ? args[1] : "shutdown";
        if (how == "shutdown") return reached(sv::host::postEndSession(true, 0, pid), "endsession");
        if (how == "logoff") return reached(sv::host::postEndSession(true, ENDSESSION_LOGOFF, pid), "endsession");
        if (how == "cancel") return reached(sv::host::postEndSession(false, 0, pid), "endsession (cancelled)");
        return sv::tool::usageError("endsession takes shutdown, logoff or cancel");
    }
    if (what == "hotkey" && args.size() == 2) {
        std::uint64_t id = 0;
        // Text that parses as a number is taken as a registration id, so keys are tried only when
        // it does not parse. pressHotkey's success is reported as one window reached.
        if (parseUnsigned(args[1], &id)) return reached(sv::host::postHotkey(static_cast<int>(id), pid), "hotkey");
        sv::host::KeyCombination k;
        if (!sv::host::parseHotkey(args[1], &k)) return sv::tool::usageError("hotkey needs an id or keys like Ctrl+Alt+A");
        return reached(sv::host::pressHotkey(k) ? 1 : 0, "hotkey");
    }
    if (what == "wake" && noMore(2)) {
        // The program's window: the newest whose title holds the text (and of
        // the class, when given), as a second start of the program looks for it.
        std::u16string part = sv::fromUtf8(args.size() > 1 ? args[1] : "Sonvari");
        for (const auto& w : sv::host::windows()) {
            // A zero pid leaves the process filter off, and the class comparison ignores ASCII
            // case.
            if (pid && w.processId != pid) continue;
            if (!className.empty() && !sv::equalsIgnoreAsciiCase(w.className, sv::fromUtf8(className))) continue;
            if (w.title.find(part) == std::u16string::npos) continue;
            // Foreground rights go to the target process before posting, so it can bring its
            // window forward when it handles the message.
            AllowSetForegroundWindow(w.processId);
            if (!PostMessageW(w.hwnd, WM_USER + 1, 0, 0)) {
                std::fprintf(stderr, "sonvari-host: posting to %s failed (error %u)\n", sv::host::hwndText(w.hwnd).c_str(),
                             static_cast<unsigned>(GetLastError()));
                return 1;
            }
            // Only the first match, in the order windows() returns, is posted to; the loop ends
            // there.
            return reached(1, "wake");
        }
        return reached(0, "wake");
    }
    if (what == "message" && (args.size() >= 3 && args.size() <= 5)) {
        std::uint64_t msg = 0, w = 0;
        std::int64_t l = 0;
        HWND h = sv::host::hwndFromText(args[1]);
        // WPARAM is read unsigned and LPARAM signed, so an lParam such as -1 can be given
        // directly. Omitted values stay 0.
        if (!h || !parseUnsigned(args[2], &msg) || (args.size() > 3 && !parseUnsigned(args[3], &w)) ||
            (args.size() > 4 && !parseSigned(args[4], &l)))
            return sv::tool::usageError("message needs HANDLE MESSAGE [WPARAM [LPARAM]]");
        if (!PostMessageW(h, static_cast<UINT>(msg), static_cast<WPARAM>(w), static_cast<LPARAM>(l))) {
            std::fprintf(stderr, "sonvari-host: posting failed (error %u)\n", static_cast<unsigned>(GetLastError()));
            return 1;
        }
        return reached(1, "message");
    }
    return sv::tool::usageError("cannot post '" + what + "' with these arguments");
}

const sv::tool::Verb kPost{
    "post",
    "post [--pid PID] suspend|resume|resume-auto|endsession [shutdown|logoff|cancel]|hotkey ID|KEYS|wake [TITLE]"
    "|message HANDLE MSG [W [L]]",
    "Posts a message to the running programs' top-level windows (those of PID only with --pid):\n"
    "  suspend      WM_POWERBROADCAST PBT_APMSUSPEND (the machine goes to sleep)\n"
    "  resume       WM_POWERBROADCAST PBT_APMRESUMESUSPEND (woken by the user)\n"
    "  resume-auto  WM_POWERBROADCAST PBT_APMRESUMEAUTOMATIC (woken, no user yet)\n"
    "  endsession   WM_QUERYENDSESSION then WM_ENDSESSION (TRUE; FALSE with cancel;\n"
    "               lParam ENDSESSION_LOGOFF with logoff)\n"
    "  hotkey       WM_HOTKEY to the window that registered the id, or the keys pressed\n"
    "               (Ctrl+Alt+A) to whoever holds them\n"
    "  wake         WM_USER+1 to the newest window whose title holds TITLE (default\n"
    "               Sonvari; --class CLASS narrows it), as a second start does\n"
    "  message      any message to one window by handle\n"
    "Exit code 1 when no window was reached.",
    &runPost};
SV_TOOL_VERB(kPost);

}  // namespace
