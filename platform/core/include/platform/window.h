#pragma once
// Top-level windows and posted messages of the simulated host.
//
// Every process's top-level windows are listed in the host root, so another
// process can enumerate them, read their titles and owners and post messages
// to them. A posted message travels over a real socket to the owning process,
// where it waits in that process's queue until PeekMessageW (or the Qt message
// pump, which hands it to the native event filters) takes it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

// A queued window message, laid out as Windows' MSG.
struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
    DWORD lPrivate = 0;
};

using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lParam);

// Window messages that travel through the host.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// WM_POWERBROADCAST events (wParam).
constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0000;
constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMRESUMECRITICAL = 0x0006;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 0x000A;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;

// WM_QUERYENDSESSION / WM_ENDSESSION lParam flags.
constexpr LPARAM ENDSESSION_CLOSEAPP = 0x00000001;
constexpr LPARAM ENDSESSION_CRITICAL = 0x40000000;
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

// PostMessageW to every top-level window.
inline HWND const HWND_BROADCAST = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0xFFFF));

// PeekMessageW removal flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// AllowSetForegroundWindow: every process.
constexpr DWORD ASFW_ANY = static_cast<DWORD>(-1);

// The calling thread's last error, as declared with the kernel objects
// (repeated here so this header does not pull in the kernel's names).
DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
// Exact match of class and title, ignoring ASCII case; a null argument
// matches every window. The topmost match (the newest window) is returned.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount);
int GetWindowTextLengthW(HWND hwnd);
int GetClassNameW(HWND hwnd, LPWSTR buffer, int maxCount);
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
BOOL IsWindow(HWND hwnd);
// Only the owner may destroy a window (ERROR_ACCESS_DENIED otherwise). The
// window's hotkeys are released with it.
BOOL DestroyWindow(HWND hwnd);
// Queues the message for the window's owner and returns at once. A window that
// no longer exists (its process ended) gives FALSE with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Takes the next message of this process's queue that matches the window
// (null: any) and the message range (0, 0: any).
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL AllowSetForegroundWindow(DWORD processId);
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();

namespace sv::host {

struct WindowInfo {
    HWND hwnd = nullptr;
    DWORD processId = 0;
    DWORD threadId = 0;
    std::u16string className;
    std::u16string title;
};

// Creates a top-level window of this process in the host's window list (what
// CreateWindowExW does for a program's main window). The window lives until
// DestroyWindow or the end of the process.
HWND registerWindow(std::u16string_view className, std::u16string_view title);
// A message-only window (CreateWindowExW with HWND_MESSAGE as parent): it
// receives posted messages but is neither listed by EnumWindows and
// FindWindowW nor reached by broadcasts. A program's tray icon talks to the
// notification area through one.
HWND registerMessageWindow(std::u16string_view className, std::u16string_view title);
// The live windows, topmost (newest) first.
std::vector<WindowInfo> windows();
// The live message-only windows, newest first (what FindWindowExW with
// HWND_MESSAGE searches).
std::vector<WindowInfo> messageWindows();
bool windowInfo(HWND hwnd, WindowInfo* out);

// Host-side posting: the same as PostMessageW but with the sender's error kept
// in the result (ERROR_SUCCESS on success).
DWORD postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// This process's queue. The descriptor becomes readable when messages arrived;
// read it (8 bytes) to clear it, then drain the queue with PeekMessageW. It is
// created with the first window of the process.
int postedMessageNotifyFd();
// Waits up to timeoutMs for a message of this process's queue and takes it.
bool waitForPostedMessage(MSG* msg, int timeoutMs);

// Foreground permission and changes, in order ("allow <pid> by <pid>",
// "foreground <hwnd> by <pid> granted|refused").
std::vector<std::string> foregroundRecord();

// Handle values in text: "0x" and 8 hex digits.
std::string hwndText(HWND hwnd);
HWND hwndFromText(std::string_view text);

}  // namespace sv::host
