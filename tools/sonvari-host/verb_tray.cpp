/*
 * Implements the tray verb. log and clear work on the notification area's record, while click and
 * balloon-click act on one program's icon, optionally picked by --pid. takePid removes --pid from
 * a copy of the arguments before the remaining words are matched against the subcommands. reached
 * turns a click's error code into an exit code and a message.
 */
#include <charconv>
#include <cstdio>

#include "platform/tray_record.h"
#include "verbs.h"

namespace {

// Takes "--pid PID" out of the arguments; false when it is malformed.
bool takePid(sv::tool::Args& args, DWORD* pid) {
    // Only the first --pid is taken out; a second one stays in the arguments, and no subcommand
    // pattern then matches.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--pid") continue;
        unsigned long value = 0;
        // --pid as the last word, with no value after it, counts as malformed.
        if (i + 1 >= args.size()) return false;
        const std::string& text = args[i + 1];
        const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
        // The value must be a decimal number filling the whole word and must not be zero. "12x"
        // fails because parsing stops at x, "0" is rejected, and a number too large for unsigned
        // long fails with an out-of-range error.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value == 0) return false;
        *pid = static_cast<DWORD>(value);
        // Removes both words, so "--pid 42 click Quit" becomes "click Quit".
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    // Without --pid, *pid is left as the caller set it.
    return true;
}

// Error code 0 means success and gives exit code 0. Any other code prints why together with the
// code and gives 1.
int reached(DWORD code, const std::string& why) {
    if (code == 0) return 0;
    std::fprintf(stderr, "sonvari-host: %s (error %u)\n", why.c_str(), static_cast<unsigned>(code));
    return 1;
}

int runTray(const sv::tool::Args& given) {
    // A copy is made because takePid removes words from the list it is given.
    sv::tool::Args args = given;
    // Stays 0 when no --pid is given, and is then passed on as 0 to the click calls. With log or
    // clear, any --pid is accepted and ignored.
    DWORD pid = 0;
    if (!takePid(args, &pid)) return sv::tool::usageError("--pid needs a process id");
    if (args.size() == 1 && args[0] == "log") {
        for (const auto& e : sv::host::trayRecord()) std::printf("%s\n", sv::host::trayEventText(e).c_str());
        return 0;
    }
    if (args.size() == 1 && args[0] == "clear") return sv::host::clearTrayRecord() ? 0 : 1;
    std::string why;
    // The click functions fill why with the reason that reached reports.
    if (args.size() == 2 && args[0] == "click") return reached(sv::host::clickTrayMenuEntry(pid, args[1], &why), why);
    if (args.size() == 1 && args[0] == "balloon-click") return reached(sv::host::clickTrayBalloon(pid, &why), why);
    return sv::tool::usageError("tray log | tray clear | tray [--pid PID] click ENTRY | tray [--pid PID] balloon-click");
}

const sv::tool::Verb kTray{
    "tray", "tray log | clear | [--pid PID] click ENTRY | [--pid PID] balloon-click",
    "The notification area. log: its record, what the programs showed there (icon shown or\n"
    "hidden, tool tips, menu entries, balloons), one event per line with the process id;\n"
    "clear: forgets the record. What a user does to a program's icon (the newest shown\n"
    "icon, or that of PID): click chooses the entry of its menu with the text ENTRY, as\n"
    "the record shows it without its check mark (e.g. click Quit, click \"Show Sonvari\");\n"
    "balloon-click clicks its last balloon. Exit code 1 when the icon or entry is not\n"
    "there (or the entry is disabled).",
    &runTray};
SV_TOOL_VERB(kTray);

}  // namespace
