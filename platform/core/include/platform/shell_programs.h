#pragma once
// Programs the simulated PC knows, started by ShellExecuteExW.
//
// Windows programs do not run here, but two that the program starts through
// the shell have stand-ins that do what the real ones would, in a process of
// their own (the control tool, `sonvari-host program ...`), so that
// SEE_MASK_NOCLOSEPROCESS hands back a waitable process with an exit code:
// - PowerShell (`%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe`,
//   or the bare name) running a script file (-File) whose body expands an
//   archive with Expand-Archive on its -LiteralPath and -DestinationPath
//   parameters. The archive is unpacked by libarchive; exit code 0 on success,
//   1 on any error (PowerShell's code for a terminating error). Only files and
//   folders are unpacked (as Windows' Expand-Archive makes nothing else): an
//   entry that is a link or a special file ends it, and so does passing the
//   size or entry limits (ExpandArchiveLimits).
// - The virtual cable's setup program: any file whose content begins with
//   kCableSetupMarker. It installs the driver file
//   (%SystemRoot%\System32\drivers\vbaudio_cable64_win7.sys), the service keys
//   (HKLM\SYSTEM\CurrentControlSet\Services\VBAudioVACMME and VBAudioCable) and
//   the cable endpoint pair, and makes the cable the default capture device and
//   the communications render device, as real setups do. Its behaviour is
//   scripted in the host root (CableSetupScript).
// Other programs are only recorded; ShellExecuteExW gives no process for them.
// `%SystemRoot%\System32\control.exe` and PowerShell count as present.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

using HANDLE = void*;


namespace sv::host {

inline constexpr std::string_view kCableSetupMarker = "SONVARI-HOST-PROGRAM cable-setup";

// How the simulated cable setup behaves; kept in the host root.
struct CableSetupScript {
    int delayMs = 0;             // before it does anything
    bool fail = false;           // installs nothing and exits with exitCode (1 when 0)
    bool rebootNeeded = false;   // driver and keys, endpoints only after a restart; exit 3010
    bool cableAsDefault = true;  // takes the default capture and communications render
    std::optional<DWORD> exitCode;  // overrides the exit code of the outcome
};
void setCableSetupScript(const CableSetupScript& script);
CableSetupScript cableSetupScript();

// How much the archive expansion unpacks before it gives up with exit code 1;
// kept in the host root.
struct ExpandArchiveLimits {
    std::uint64_t maxBytes = 512ULL << 20;  // content written, all entries together
    std::uint32_t maxEntries = 10000;       // files and folders
};
void setExpandArchiveLimits(const ExpandArchiveLimits& limits);
ExpandArchiveLimits expandArchiveLimits();

// The setup's work in the calling process (the stand-in's body); returns the
// exit code.
DWORD runCableSetup();
// A restart of the simulated PC finishes a setup that needed one: the cable
// endpoints appear when the driver is installed. Returns whether they did.
bool finishPendingCableSetup();

// The driver file's path in the host root.
std::filesystem::path cableDriverFile();

// Whether a Windows path names one of the system programs that are always
// there (PowerShell, control.exe under %SystemRoot%).
bool isSystemProgram(std::u16string_view windowsPath);

// For ShellExecuteExW: starts the stand-in for a request the simulated PC can
// run and returns its process handle (nullptr for programs it only records).
// `error` is set when the stand-in could not start.
HANDLE startKnownProgram(std::u16string_view file, std::u16string_view parameters,
                         std::u16string_view directory, DWORD* error);

}  // namespace sv::host
