#pragma once
// The record of the notification area. The simulated host always has a tray
// (Windows does); when the desktop it runs on shows none, what programs put
// there (icon shown or hidden, tool tip, menu entries, balloons) is written to
// "tray.log" in the host root, one event per line, for tests and for
// 'sonvari-host tray log'.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"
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

// What the notification area does to a program's icon when the user acts on
// it. As on Windows, the icon belongs to a message-only window of the program
// (class kTrayWindowClass), which gets the icon's messages posted:
// - kTrayCallbackMessage with lParam kTrayBalloonClick: the user clicked the
//   balloon on show (Windows' NIN_BALLOONUSERCLICK);
// - kTrayMenuMessage: the user chose entry wParam of the icon's menu as the
//   record lists it (separators counted), lParam the trayEntryHash of the
//   entry's text: an entry of another text is never acted on, and when the
//   menu changed meanwhile (an entry above it shown or hidden), the entry of
//   that text is chosen where it stands now.
inline constexpr char16_t kTrayWindowClass[] = u"SvTrayIconMessageWindow";
constexpr UINT kTrayCallbackMessage = WM_APP + 0x101;
constexpr UINT kTrayMenuMessage = WM_APP + 0x102;
constexpr LPARAM kTrayBalloonClick = WM_USER + 5;

// The text of a menu entry of the record without its check mark ("[x] ",
// "[ ] ") and marks after it (" [disabled]", " >").
std::string trayEntryText(std::string_view recorded);
bool trayEntryDisabled(std::string_view recorded);
// FNV-1a of the entry's text (UTF-8), 32 bits.
std::uint32_t trayEntryHash(std::string_view text);

// The control tool's tray verbs. They act on the newest process whose icon is
// shown (or on `pid`), through its tray window; 0 on success, else a Win32
// error with `why` saying what was missing.
DWORD clickTrayMenuEntry(DWORD pid, std::string_view entry, std::string* why);
DWORD clickTrayBalloon(DWORD pid, std::string* why);

}  // namespace sv::host
