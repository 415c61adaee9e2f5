#include <cstdio>

#include "platform/tray_record.h"
#include "verbs.h"

namespace {
int runTray(const sv::tool::Args& args) {
    if (args.size() == 1 && args[0] == "log") {
        for (const auto& e : sv::host::trayRecord()) std::printf("%s\n", sv::host::trayEventText(e).c_str());
        return 0;
    }
    if (args.size() == 1 && args[0] == "clear") return sv::host::clearTrayRecord() ? 0 : 1;
    return sv::tool::usageError("tray log | tray clear");
}
const sv::tool::Verb kTray{"tray", "tray log | tray clear",
                           "The notification area's record: what the programs showed there (icon shown or\n"
                           "hidden, tool tips, menu entries, balloons), one event per line with the process id.",
                           &runTray};
SV_TOOL_VERB(kTray);
}  // namespace
