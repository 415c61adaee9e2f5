/*
 * Implements the windows verb. It prints a header, then one line for each entry of
 * sv::host::windows: the handle, process and thread ids, and the class name and title converted to
 * UTF-8. The window equal to the foreground handle, read once before the loop, is marked.
 */
#include <cstdio>

#include "platform/window.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {
int runWindows(const sv::tool::Args& args) {
    if (!args.empty()) return sv::tool::usageError("windows takes no arguments");
    HWND foreground = GetForegroundWindow();
    // The header uses the same column widths as the row format below, so the columns line up.
    std::printf("%-10s %8s %8s  %-24s %s\n", "handle", "pid", "thread", "class", "title");
    for (const auto& w : sv::host::windows()) {
        std::printf("%-10s %8u %8u  %-24s %s%s\n", sv::host::hwndText(w.hwnd).c_str(),
                    static_cast<unsigned>(w.processId), static_cast<unsigned>(w.threadId),
                    sv::toUtf8(w.className).c_str(), sv::toUtf8(w.title).c_str(),
                    w.hwnd == foreground ? "  (foreground)" : "");
    }
    return 0;
}
const sv::tool::Verb kWindows{"windows", "windows",
                              "Lists the top-level windows of the running programs, newest first:\n"
                              "handle, process, thread, class and title.",
                              &runWindows};
SV_TOOL_VERB(kWindows);
}  // namespace
