#pragma once
// Unhandled exceptions and crash dumps.
//
// On Windows an exception that nothing handles goes to the process's
// unhandled-exception filter. Here a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) is that exception: the first SetUnhandledExceptionFilter
// installs a signal handler, on an alternate stack, that turns the signal into
// EXCEPTION_POINTERS with Windows' exception code and calls the filter on the
// crashing thread. What the filter returns decides what follows:
//  - EXCEPTION_CONTINUE_EXECUTION: the thread goes on where it stopped;
//  - EXCEPTION_CONTINUE_SEARCH or EXCEPTION_EXECUTE_HANDLER: the signal goes
//    on to whatever handled it before the filter was installed (a handler of
//    the process, a sanitizer, or the system's default, which ends the process).
//
// The filter runs in a signal handler: it may call only what is marked
// async-signal-safe here (writeMiniDump, crashLocalTime), fill stack buffers,
// and call the previous filter. Paths it needs are prepared beforehand.
#include <cstdint>

#include "platform/wintypes.h"

// Exception codes a crash arrives with.
constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;  // abort()

constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1u;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Filter verdicts.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;  // the instruction that failed
    DWORD NumberParameters;
    // Access violations: [0] 0 read, 1 write, 8 execute; [1] the address.
    std::uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The thread's state at the crash. Our own layout: the registers a dump shows
// and the signal it came from.
struct CONTEXT {
    std::uint64_t Rip;
    std::uint64_t Rsp;
    std::uint64_t Rbp;
    int Signal;
    int SignalCode;
    void* SignalInfo;     // siginfo_t*
    void* SignalContext;  // ucontext_t*
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exceptionInfo);
using PTOP_LEVEL_EXCEPTION_FILTER = LPTOP_LEVEL_EXCEPTION_FILTER;

// Installs the filter for the whole process and returns the one it replaces
// (null the first time). A null filter leaves crashes to the previous handler.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

enum MINIDUMP_TYPE : DWORD {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpWithThreadInfo = 0x00001000,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;  // 0: the calling thread
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};

namespace sv::host {

// The dump writer a filter calls where a Windows program creates the file and
// calls MiniDumpWriteDump: creates (or replaces) the file at `path` (either
// slash separates folders) and writes a small text dump of this process: the
// exception code, signal, failing instruction and address, registers, the
// crashing thread's backtrace and the executable modules. Async-signal-safe.
// False when the file cannot be created or written.
bool writeMiniDump(LPCWSTR path, MINIDUMP_TYPE type, const MINIDUMP_EXCEPTION_INFORMATION* exception) noexcept;

// The local date and time now, for dump names. Async-signal-safe: it uses the
// time-zone offset that was in effect when the filter was installed (or, before
// that, when the host library was loaded).
void crashLocalTime(SYSTEMTIME* out) noexcept;

// The crash handler runs on an alternate signal stack, so that a stack
// overflow can still be dumped. The thread that installs the filter gets one;
// other threads that want the same call this once.
bool prepareCrashStackForThisThread();

}  // namespace sv::host
