#pragma once
// Machine-wide hotkeys. A key combination belongs to one registration on the
// whole host: a second RegisterHotKey of the same combination, from any
// process, fails with ERROR_HOTKEY_ALREADY_REGISTERED, and so does one that the
// host marks as taken by a program outside it. Registrations of a process that
// ended, or of a window that was destroyed, are dropped.
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

// RegisterHotKey modifiers.
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
constexpr UINT MOD_NOREPEAT = 0x4000;

// A null window ties the hotkey to the calling thread's queue (WM_HOTKEY then
// arrives with a null hwnd). The window must belong to the calling process.
BOOL RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk);
BOOL UnregisterHotKey(HWND hwnd, int id);

namespace sv::host {

struct HotkeyRegistration {
    HWND hwnd = nullptr;
    int id = 0;
    UINT modifiers = 0;  // as registered, MOD_NOREPEAT included
    UINT vk = 0;
    DWORD processId = 0;
};
struct KeyCombination {
    UINT modifiers = 0;  // MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN
    UINT vk = 0;
    friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

std::vector<HotkeyRegistration> hotkeys();

// Combinations held by programs outside the host (a game, a chat tool).
bool markHotkeyTaken(KeyCombination combination);
bool unmarkHotkeyTaken(KeyCombination combination);
std::vector<KeyCombination> takenHotkeys();

// The user presses a combination: WM_HOTKEY (wParam = id, lParam = modifiers
// in the low word, key in the high word) goes to the registration that holds
// it. False when nobody in the host holds it.
bool pressHotkey(KeyCombination combination);
// WM_HOTKEY for every registration with this id (of one process when
// processId is not 0); returns how many were reached.
int postHotkey(int id, DWORD processId = 0);

// "Ctrl+Alt+Shift+L", "Win+F12", "Ctrl+0x6B"; parsing accepts the same forms,
// without regard to case, and the words Control and Windows.
std::string hotkeyText(KeyCombination combination);
bool parseHotkey(std::string_view text, KeyCombination* out);

}  // namespace sv::host
