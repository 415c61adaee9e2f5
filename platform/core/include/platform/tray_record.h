#pragma once
// The record of the notification area. The simulated host always has a tray
// (Windows does); when the desktop it runs on shows none, what programs put
// there (icon shown or hidden, tool tip, menu entries, balloons) is written to
// "tray.log" in the host root, one event per line, for tests and for
// 'sonvari-host tray log'.
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace sv::host {

struct TrayEvent {
    DWORD processId = 0;
    std::string kind;                 // show, hide, icon, tooltip, menu, balloon, ...
    std::vector<std::string> values;  // UTF-8
};

bool appendTrayEvent(std::string_view kind, const std::vector<std::string>& values);
std::vector<TrayEvent> trayRecord();
// One line as it stands in the file: pid, kind, then the values (quoted when
// they hold spaces or quotes).
std::string trayEventText(const TrayEvent& event);
bool clearTrayRecord();

}  // namespace sv::host
