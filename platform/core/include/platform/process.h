#pragma once
// Processes and threads of the simulated host.
//
// Image paths: a program of our build is a Linux executable without an
// extension; Windows names it with ".exe". GetModuleFileNameW(nullptr) and
// QueryFullProcessImageNameW give the executable's full path with ".exe"
// appended when its file name has no extension ("/opt/sonvari/bin/sonvari.exe"),
// and CreateProcessW maps such a path back to the file without the extension
// (backslashes count as separators). The process list shows the same leaf names.
//
// Exit codes are 32-bit on Windows and 8-bit on Linux: a process of ours
// records its full exit code in the host root when it ends (and TerminateProcess
// records the code it ends a process with), so GetExitCodeProcess gives the
// full value for children and non-children alike. A process that ended on a
// signal without a record reports what Windows would show for the like:
// 0xC0000005 for a memory fault, 3 for an abort, 1 for a kill.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

using LPBYTE = BYTE*;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr DWORD STILL_ACTIVE = 259;

// Process access rights.
constexpr DWORD PROCESS_TERMINATE = 0x0001u;
constexpr DWORD PROCESS_CREATE_THREAD = 0x0002u;
constexpr DWORD PROCESS_VM_OPERATION = 0x0008u;
constexpr DWORD PROCESS_VM_READ = 0x0010u;
constexpr DWORD PROCESS_VM_WRITE = 0x0020u;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040u;
constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080u;
constexpr DWORD PROCESS_SET_QUOTA = 0x0100u;
constexpr DWORD PROCESS_SET_INFORMATION = 0x0200u;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400u;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000u;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFFu;
constexpr DWORD THREAD_ALL_ACCESS = 0x001FFFFFu;

// Creation flags (accepted; CREATE_NO_WINDOW and DETACHED_PROCESS give the
// child no terminal input, the others change nothing here).
constexpr DWORD DEBUG_PROCESS = 0x00000001u;
constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
constexpr DWORD DETACHED_PROCESS = 0x00000008u;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010u;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020u;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040u;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080u;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200u;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400u;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000u;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000u;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000u;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000u;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;

// STARTUPINFOW flags.
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001u;
constexpr DWORD STARTF_FORCEONFEEDBACK = 0x00000040u;
constexpr DWORD STARTF_FORCEOFFFEEDBACK = 0x00000080u;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100u;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// SetProcessShutdownParameters.
constexpr DWORD SHUTDOWN_NORETRY = 0x00000001u;

// Toolhelp snapshots (processes only).
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002u;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[260];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// QueryFullProcessImageNameW flags.
constexpr DWORD PROCESS_NAME_NATIVE = 0x00000001u;

// Thread priorities (recorded; Linux threads of one user keep their nice value).
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// --- Processes ------------------------------------------------------------------------------
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) noexcept;
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) noexcept;
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) noexcept;
BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept;
[[noreturn]] void ExitProcess(UINT exitCode) noexcept;
DWORD GetProcessId(HANDLE process) noexcept;
DWORD GetCurrentProcessId() noexcept;
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, PDWORD size) noexcept;
// Only the main executable (module nullptr) and loaded shared objects named by
// their base address. Returns the length without the terminator; a buffer too
// small gets the truncated, terminated path, the return value nSize and
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) noexcept;
// The process's command line as Windows keeps it: the line it was started
// with by CreateProcessW, or one built from argv otherwise.
LPWSTR GetCommandLineW() noexcept;

// Recorded (per process, and in "<root>/processes.log"); no further effect.
BOOL SetProcessShutdownParameters(DWORD level, DWORD flags) noexcept;
BOOL GetProcessShutdownParameters(LPDWORD level, LPDWORD flags) noexcept;
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumWorkingSetSize, SIZE_T maximumWorkingSetSize) noexcept;

// The process list.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) noexcept;
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept;
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept;

// --- Threads ----------------------------------------------------------------------------------
// A thread handle is signalled when the thread has ended; its exit code is
// the routine's return value.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) noexcept;
DWORD ResumeThread(HANDLE thread) noexcept;
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) noexcept;
DWORD GetCurrentThreadId() noexcept;
DWORD GetThreadId(HANDLE thread) noexcept;
BOOL SetThreadPriority(HANDLE thread, int priority) noexcept;
int GetThreadPriority(HANDLE thread) noexcept;

namespace sv::process {

// The Windows form of a Linux executable path ("/x/sonvari" -> "/x/sonvari.exe").
std::u16string windowsImagePath(const std::string& linuxPath);
// The executable a Windows path names, or empty when there is none
// ("/x/sonvari.exe" -> "/x/sonvari"; backslashes are separators).
std::string linuxExecutable(std::u16string_view windowsPath);

// Simulated processes: a scene's application has a process id and an image
// path on the simulated PC without a Linux process behind it. The process that
// runs it registers it in the host root for as long as it plays; meanwhile
// OpenProcess opens it in every process of the root: QueryFullProcessImageNameW
// gives the image path, GetExitCodeProcess STILL_ACTIVE, and waits end once it
// is unregistered or its runner has ended. It cannot be terminated (access
// denied). It is not in the process list.
void registerSimulated(DWORD processId, std::u16string_view imagePath);
void unregisterSimulated(DWORD processId);

// What the process recorded (for tests).
struct Records {
    DWORD shutdownLevel = 0x280;
    DWORD shutdownFlags = 0;
    int workingSetTrims = 0;
};
Records records();

}  // namespace sv::process
