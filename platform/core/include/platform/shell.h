#pragma once
// The shell and the environment of the simulated host: the temporary folder,
// environment variables (with the Windows ones a program expects), and
// ShellExecute.
//
// ShellExecute does not run Windows programs: every request (open a document
// or URL, start a program, "runas" elevation, control panels,
// "windowsdefender:" links) is recorded in the host root, where tests and the
// control tool ("sonvari-host shell log") read it. Elevation asks the host's
// consent switch: a refusing user makes "runas" fail with ERROR_CANCELLED, as
// the elevation prompt's "No" does. With SONVARI_HOST_XDG_OPEN=1 and a desktop
// session present, URLs and documents are also handed to xdg-open.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

// Kernel handle types, declared as the kernel facility declares them, so that
// this header stands alone.
using HANDLE = void*;

struct HWND__;
using HWND = HWND__*;
struct HKEY__;
using HKEY = HKEY__*;

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWDEFAULT = 10;

// ShellExecuteExW masks.
constexpr ULONG SEE_MASK_DEFAULT = 0x00000000u;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040u;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400u;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100u;
constexpr ULONG SEE_MASK_UNICODE = 0x00004000u;

// ShellExecute's small error results (the HINSTANCE value is at most 32).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;  // or hMonitor
    HANDLE hProcess;
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// Returns a value above 32 on success, an SE_ERR_ code otherwise (the last
// error holds the Win32 code, ERROR_CANCELLED for a refused elevation).
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCommand);
// FALSE with the last error set on failure. hProcess (with
// SEE_MASK_NOCLOSEPROCESS) is the process of a program the simulated PC runs
// (platform/shell_programs.h), nullptr for requests it only records.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// The temporary folder with its trailing separator: %TMP%, %TEMP%, else
// $TMPDIR, else /tmp (the folder Qt's tempPath gives unless TMP or TEMP is
// set). Returns the length without the terminator; when the buffer is too
// small, the size it needs (terminator included).
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
DWORD GetTempPathA(DWORD bufferLength, char* buffer);  // UTF-8

// Environment variables, names without regard to case. Besides the process
// environment the host supplies what Windows always sets: APPDATA,
// LOCALAPPDATA, USERPROFILE, TEMP, TMP, SystemRoot, windir, SystemDrive,
// ProgramFiles, ProgramW6432, ProgramData, ALLUSERSPROFILE.
// Returns the length without the terminator, or the size needed (with it)
// when the buffer is too small; 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);  // UTF-8
// Replaces each %NAME% by its value; unknown names stay as written. Returns
// the characters needed including the terminator (0 on failure); when that is
// more than `size`, nothing usable is in `destination`.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace sv::host {

// The value of an environment variable as the program sees it (see above).
std::optional<std::u16string> environmentVariable(std::u16string_view name);
std::u16string expandEnvironmentStrings(std::u16string_view text);

// The user's answer to elevation prompts, kept in the host root so that every
// process sees it. Default: consent.
void setElevationConsent(bool consent);
bool elevationConsent();

// One recorded ShellExecute request.
struct ShellRecord {
    std::int64_t pid = 0;
    std::int64_t timeMs = 0;      // host wall clock, Unix milliseconds
    std::string api;              // "ShellExecuteW" or "ShellExecuteExW"
    std::string verb;             // as given ("" for the default verb)
    std::string file;
    std::string parameters;
    std::string directory;
    int show = 0;
    std::uint32_t mask = 0;
    std::string outcome;          // "done", "cancelled" or "failed"
    std::uint32_t error = 0;      // Win32 code when not done
    bool handedOver = false;      // given to xdg-open
};
// The record in the order of the requests (all processes of the root).
std::vector<ShellRecord> shellRecords();
// The record file: one JSON object per line.
std::filesystem::path shellRecordPath();
void clearShellRecords();

}  // namespace sv::host
