/*
 * Keeps one instance per user session with a named mutex. When the mutex already exists,
 * activateRunningInstance searches the windows repeatedly through findInstanceWindowProc. On a hit
 * it checks that the owner still runs and posts it a wake-up message. Without a window it searches
 * the process list and skips route-guard processes. In each of these cases this process drops its
 * mutex handle before answering.
 */
#include "app/single_instance.h"

#include <string_view>

#include "app/route_guard.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/time.h"
#include "platform/window.h"
#include "platform/wstring.h"

namespace {

constexpr const char16_t* kMutexName = u"Local\\Sonvari_User_Instance";
// There are up to 15 passes, each followed by a 200 ms pause, so the other instance gets about
// three seconds to show its window.
constexpr int kSearchPasses = 15;
constexpr DWORD kPassPauseMs = 200;

HANDLE g_instanceMutex = nullptr;

void dropMutex() {
    if (g_instanceMutex) CloseHandle(g_instanceMutex);
    g_instanceMutex = nullptr;
}

// The program's executable names the process-list search accepts.
bool isProgramImage(std::u16string_view name) {
    return sv::equalsIgnoreAsciiCase(name, u"Sonvari.exe") || sv::equalsIgnoreAsciiCase(name, u"SonvariUser.exe");
}

bool containsIgnoreCase(std::u16string_view text, std::u16string_view part) {
    return sv::asciiLower(text).find(sv::asciiLower(part)) != std::u16string::npos;
}

bool anotherProgramProcessRuns() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE || !snapshot) return false;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok && !found; ok = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) continue;
        if (!isProgramImage(entry.szExeFile)) continue;
        if (isRouteGuardProcess(entry.th32ProcessID)) continue;
        found = true;
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace

BOOL findInstanceWindowProc(HWND hwnd, LPARAM slot) {
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    // Windows of this process are skipped, so a second start never finds itself.
    if (owner == GetCurrentProcessId()) return TRUE;

    char16_t title[128] = {};
    GetWindowTextW(hwnd, title, 128);
    // The title check runs first and is case-sensitive; only a title containing "Sonvari" leads to
    // opening the owner process.
    if (std::u16string_view(title).find(u"Sonvari") == std::u16string_view::npos) return TRUE;

    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (!process) return TRUE;
    char16_t path[260] = {};
    DWORD size = 260;
    const bool havePath = QueryFullProcessImageNameW(process, 0, path, &size) != 0;
    CloseHandle(process);
    // The program's file is "sonvari.exe" on this host, so the name is
    // compared without regard to case.
    if (!havePath || !containsIgnoreCase(std::u16string_view(path, size), u"Sonvari")) return TRUE;
    *reinterpret_cast<HWND*>(slot) = hwnd;
    return FALSE;
}

bool activateRunningInstance() {
    g_instanceMutex = CreateMutexW(nullptr, FALSE, kMutexName);
    // A search follows only when the mutex already existed. The first instance keeps its handle
    // and returns false.
    if (!g_instanceMutex || GetLastError() != ERROR_ALREADY_EXISTS) return false;

    HWND found = nullptr;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        EnumWindows(&findInstanceWindowProc, reinterpret_cast<LPARAM>(&found));
        if (found) break;
        Sleep(kPassPauseMs);
    }

    if (found) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
        // If the process cannot be opened, or it has already ended (the zero wait does not time
        // out), there is no live instance, so this start goes on.
        if (!process || WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
            if (process) CloseHandle(process);
            dropMutex();
            return false;
        }
        CloseHandle(process);
        // Lets the woken instance bring its window to the front.
        AllowSetForegroundWindow(owner);
        const bool posted = PostMessageW(found, WM_USER + 1, 0, 0) != 0;
        dropMutex();
        return posted;
    }

    const bool running = anotherProgramProcessRuns();
    dropMutex();
    return running;
}

void closeInstanceMutex() { dropMutex(); }
