#pragma once
// Threads as Windows hands them out: a handle that is signalled when the thread
// has ended (so it can be waited on with the other kernel objects), an exit
// code, and a priority that is recorded.
#include "platform/kernel.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

constexpr DWORD STILL_ACTIVE_THREAD = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts `start(parameter)` on a new thread. CREATE_SUSPENDED holds it until
// ResumeThread. Returns nullptr with the error set when no thread could start
// (also on demand: fault point "thread.create").
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* threadId) noexcept;
DWORD ResumeThread(HANDLE thread) noexcept;
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) noexcept;
BOOL SetThreadPriority(HANDLE thread, int priority) noexcept;
int GetThreadPriority(HANDLE thread) noexcept;
DWORD GetCurrentThreadId() noexcept;
DWORD GetThreadId(HANDLE thread) noexcept;
