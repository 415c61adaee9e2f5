/*
 * Inspects the host's table of machine-wide hotkeys and the key combinations marked as held
 * outside the host. The list subcommand prints each registration of a running program, followed by
 * every taken combination. The taken subcommands parse a combination with parseHotkey, then add it
 * to or remove it from the taken set. Any argument shape that matches none of these falls through
 * to a single usage error.
 */
#include <cstdio>

#include "platform/hotkey.h"
#include "verbs.h"

namespace {

int runHotkey(const sv::tool::Args& args) {
    if (args.size() == 1 && args[0] == "list") {
        for (const auto& r : sv::host::hotkeys())
            std::printf("%-20s id %-4d window %s pid %u%s\n",
                        sv::host::hotkeyText({r.modifiers & ~MOD_NOREPEAT, r.vk}).c_str(), r.id,
                        sv::host::hwndText(r.hwnd).c_str(), static_cast<unsigned>(r.processId),
                        (r.modifiers & MOD_NOREPEAT) ? " norepeat" : "");
        for (const auto& k : sv::host::takenHotkeys()) std::printf("%-20s taken\n", sv::host::hotkeyText(k).c_str());
        return 0;
    }
    if (args.size() >= 2 && args[0] == "taken") {
        if (args[1] == "list" && args.size() == 2) {
            for (const auto& k : sv::host::takenHotkeys()) std::printf("%s\n", sv::host::hotkeyText(k).c_str());
            return 0;
        }
        if ((args[1] == "add" || args[1] == "remove") && args.size() == 3) {
            sv::host::KeyCombination k;
            // Both add and remove parse the keys first, so a malformed combination is a usage
            // error before the table is touched.
            if (!sv::host::parseHotkey(args[2], &k)) return sv::tool::usageError("keys like Ctrl+Alt+Shift+L expected");
            if (args[1] == "add") {
                if (!sv::host::markHotkeyTaken(k)) {
                    std::fprintf(stderr, "sonvari-host: cannot write the hotkey table\n");
                    return 1;
                }
                return 0;
            }
            // Removing a combination that was never marked fails with exit 1 instead of succeeding
            // silently.
            if (!sv::host::unmarkHotkeyTaken(k)) {
                std::fprintf(stderr, "sonvari-host: %s was not marked taken\n", sv::host::hotkeyText(k).c_str());
                return 1;
            }
            return 0;
        }
    }
    return sv::tool::usageError("hotkey list | hotkey taken add|remove KEYS | hotkey taken list");
}

const sv::tool::Verb kHotkey{
    "hotkey", "hotkey list | hotkey taken add|remove KEYS | hotkey taken list",
    "Machine-wide hotkeys. 'list' shows the registrations of the running programs and the\n"
    "combinations marked taken; 'taken add' marks a combination (Ctrl+Alt+A, Win+F12, Ctrl+0x6B)\n"
    "as held by a program outside the host, so RegisterHotKey fails with error 1409;\n"
    "'taken remove' frees it again.",
    &runHotkey};
SV_TOOL_VERB(kHotkey);

}  // namespace
