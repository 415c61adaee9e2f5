// The seven global hotkeys: registered once on the window's native handle.
// A combination another program holds stays out (logged, shown as taken on
// the shortcuts page); the native event filter carries their presses, the
// power and session-end messages and a second start's wake-up.
#include <QCoreApplication>

#include "app/program_log.h"
#include "platform/hotkey.h"
#include "platform/qt/window_pump.h"
#include "windows/window/hotkey_filter.h"
#include "windows/window/user_window.h"

namespace {

struct HotkeyRow {
    int id;
    UINT modifiers;
    UINT vk;
    const char* label;
};

// Ids 1 and 2 repeat while held; the others act once per press.
constexpr UINT kCtrlAlt = MOD_CONTROL | MOD_ALT;
constexpr UINT kCtrlAltShiftOnce = MOD_NOREPEAT | MOD_SHIFT | MOD_CONTROL | MOD_ALT;
constexpr HotkeyRow kHotkeys[] = {
    {1, kCtrlAlt, 0x41, "Ctrl+Alt+A"},
    {2, kCtrlAlt, 0x4D, "Ctrl+Alt+M"},
    {3, MOD_NOREPEAT | kCtrlAlt, 0x4C, "Ctrl+Alt+L"},
    {4, kCtrlAltShiftOnce, 0x31, "Ctrl+Alt+Shift+1"},
    {5, kCtrlAltShiftOnce, 0x32, "Ctrl+Alt+Shift+2"},
    {6, kCtrlAltShiftOnce, 0x33, "Ctrl+Alt+Shift+3"},
    {7, kCtrlAltShiftOnce, 0x4C, "Ctrl+Alt+Shift+L"},
};

}  // namespace

void UserWindow::setupHotkeys() {
    const HWND hwnd = sv::qt::nativeWindow(this);
    for (const HotkeyRow& row : kHotkeys) {
        const bool ok = RegisterHotKey(hwnd, row.id, row.modifiers, row.vk) != FALSE;
        hotkeyRegistered[row.id] = ok;
        if (!ok)
            appendLog(QStringLiteral("HOTKEY: %1 not available (error %2)")
                          .arg(QLatin1String(row.label))
                          .arg(static_cast<unsigned long>(GetLastError())));
    }
    adoptHotkeyRegistered = hotkeyRegistered[3];
    adoptResetHotkeyRegistered = hotkeyRegistered[7];
    hotkeyFilter = std::make_unique<HotkeyFilter>(this);
    QCoreApplication::instance()->installNativeEventFilter(hotkeyFilter.get());
    refreshAdoptToolTips();
}
