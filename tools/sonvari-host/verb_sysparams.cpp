/*
 * Implements sysparams. With no arguments it prints the three accessibility flags from
 * systemParameters. With "set" followed by KEY on|off pairs it reads the current parameters,
 * changes the named flags and writes them all back with a single setSystemParameters call.
 */
#include <cstdio>
#include <string>

#include "platform/sysparams.h"
#include "verbs.h"

namespace {

const char* onOff(bool v) { return v ? "on" : "off"; }

int printParameters() {
    const sv::host::SystemParameters p = sv::host::systemParameters();
    std::printf("high-contrast = %s\n", onOff(p.highContrast));
    std::printf("animation = %s\n", onOff(p.clientAreaAnimation));
    std::printf("screen-reader = %s\n", onOff(p.screenReader));
    return 0;
}

int runSysparams(const sv::tool::Args& args) {
    if (args.empty()) return printParameters();
    // Needs "set" plus an even number of further words, at least two. For example, "set animation
    // off screen-reader on" has 5 arguments and (5-1)%2 is 0, so it is accepted; "set animation"
    // is rejected.
    if (args[0] != "set" || args.size() < 3 || (args.size() - 1) % 2 != 0)
        return sv::tool::usageError("sysparams set KEY on|off [KEY on|off...]");
    // Starts from the current values, so keys that are not named keep their state. A key named
    // twice takes its last value.
    sv::host::SystemParameters p = sv::host::systemParameters();
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        // A bad value or key returns before anything is written, so one wrong pair leaves all
        // settings unchanged.
        if (value != "on" && value != "off") return sv::tool::usageError("a setting is on or off, not '" + value + "'");
        const bool on = value == "on";
        if (key == "high-contrast") p.highContrast = on;
        else if (key == "animation") p.clientAreaAnimation = on;
        else if (key == "screen-reader") p.screenReader = on;
        else return sv::tool::usageError("unknown setting '" + key + "'");
    }
    // Exit code 1 when the new settings cannot be stored.
    if (!sv::host::setSystemParameters(p)) {
        std::fprintf(stderr, "sonvari-host: the settings could not be written\n");
        return 1;
    }
    return 0;
}

const sv::tool::Verb kSysparams{
    "sysparams", "sysparams [set KEY on|off...]",
    "The accessibility settings the programs see through SystemParametersInfo:\n"
    "high-contrast, animation (client-area animation; off asks for reduced motion)\n"
    "and screen-reader. Without arguments they are printed; set changes them.",
    &runSysparams};
SV_TOOL_VERB(kSysparams);

}  // namespace
