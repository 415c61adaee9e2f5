#pragma once
// The monitors of the simulated host: where each screen lies on the desktop
// and its work area (the screen less the taskbar), as GetMonitorInfo's
// rcMonitor and rcWork give them on Windows. SPI_GETWORKAREA reports the
// primary monitor's work area.
//
// A fresh host has one 1920x1080 monitor with a 40-pixel taskbar along the
// bottom (work area 1920x1040). The set is kept in the host root
// ("monitors.txt") and changed with setMonitors or `sonvari-host screens set`.
// Qt learns of it through platform/qt/screens.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
};

constexpr UINT SPI_SETWORKAREA = 0x002F;
constexpr UINT SPI_GETWORKAREA = 0x0030;

namespace sv::host {

struct Monitor {
    std::string name;  // "\\.\DISPLAYn"
    RECT bounds;       // virtual-desktop coordinates; the primary starts at 0,0
    RECT work;         // inside bounds
};

// The monitors, the primary first.
std::vector<Monitor> monitors();
// Replaces the set. Refused (false) when it is empty, a work area lies
// outside its monitor, or a monitor has no area.
bool setMonitors(const std::vector<Monitor>& set);
std::vector<Monitor> defaultMonitors();

// The text form of a set, for the control tool and tests: one monitor per
// word, "WxH[+X+Y][:TASKBAR[top|bottom|left|right]]", e.g.
// "1920x1080:40 1280x1024+1920+0" (a taskbar of 40 pixels along the bottom of
// the first, none on the second). Names follow the order (DISPLAY1, ...).
// nullopt for a malformed text.
std::optional<std::vector<Monitor>> parseMonitors(std::string_view text);

}  // namespace sv::host
