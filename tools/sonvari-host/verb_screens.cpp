// The monitors of the simulated host: where each lies and its work area.
#include <cstdio>
#include <string>

#include "platform/display.h"
#include "verbs.h"

namespace {

using sv::tool::Args;
using sv::tool::usageError;

// Prints a rectangle as WxH+X+Y. For example, left 1920, top 0, right 3840, bottom 1080 prints
// "1920x1080+1920+0".
void print(const RECT& r) {
    std::printf("%ldx%ld+%ld+%ld", static_cast<long>(r.right - r.left), static_cast<long>(r.bottom - r.top),
                static_cast<long>(r.left), static_cast<long>(r.top));
}

// Accepts three forms: no arguments lists the monitors, "reset" restores the defaults, and "set
// SPEC..." replaces the monitor set. Any other form is a usage error.
int runScreens(const Args& args) {
    if (args.empty()) {
        // The first monitor in the list is marked primary and no other is.
        bool primary = true;
        for (const sv::host::Monitor& m : sv::host::monitors()) {
            std::printf("%s  ", m.name.c_str());
            print(m.bounds);
            std::printf("  work area ");
            print(m.work);
            std::printf("%s\n", primary ? "  primary" : "");
            primary = false;
        }
        return 0;
    }
    // "reset" counts only when it is the sole argument; "reset x" falls through to the usage error
    // below.
    if (args[0] == "reset" && args.size() == 1)
        return sv::host::setMonitors(sv::host::defaultMonitors()) ? 0 : 1;
    if (args[0] != "set" || args.size() < 2) return usageError("screens [set SPEC... | reset]");
    std::string text;
    // Joins the specs with a space after each one. For "set 2560x1440:48 1920x1080+2560+0" the
    // text is "2560x1440:48 1920x1080+2560+0 ", and the error message below trims the trailing
    // space.
    for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + " ";
    auto set = sv::host::parseMonitors(text);
    if (!set) return usageError("'" + text.substr(0, text.size() - 1) + "' is no monitor set (WxH[+X+Y][:TASKBAR[side]] ...)");
    // Returns exit code 1 when the parsed set cannot be stored.
    return sv::host::setMonitors(*set) ? 0 : 1;
}

const sv::tool::Verb kScreens{
    "screens", "screens [set SPEC... | reset]",
    "Lists the monitors (size, position, work area), sets them or goes back to the one 1920x1080 monitor\n"
    "with a 40-pixel taskbar. SPEC is WxH[+X+Y][:TASKBAR[top|bottom|left|right]], the primary first, e.g.\n"
    "'screens set 2560x1440:48 1920x1080+2560+0'. A program takes the screens when it starts and\n"
    "follows changes of the work areas while it runs.",
    &runScreens};
SV_TOOL_VERB(kScreens);

}  // namespace
