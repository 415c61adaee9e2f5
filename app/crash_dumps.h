#pragma once
// Crash dumps of the desktop program: a per-user crash folder, the pruning
// that keeps the three newest dumps, and the unhandled-exception filter that
// writes one "crash_<local time>.dmp" and then hands on to the previous filter.
#include <cstddef>

#include "platform/crashdump.h"

// Writes "<roaming application data>\Sonvari\crashes" into `buffer` (at most
// `capacity` characters with the terminating zero) and creates the folder.
// False when the roaming folder cannot be determined (or the path does not fit).
bool crashFolderPath(char16_t* buffer, std::size_t capacity);

// Deletes all but the three newest "crash_*.dmp" of the first 32 listed.
void pruneCrashDumps(const char16_t* folder);

// The unhandled-exception filter. It runs inside a signal handler and does only
// async-signal-safe work: it writes into the folder prepared by
// installCrashFilter, from stack buffers.
LONG topLevelExceptionFilter(EXCEPTION_POINTERS* exceptionInfo);

// Remembers the crash folder (null when there is none) for the filter,
// installs the filter and keeps the one it replaces.
void installCrashFilter(const char16_t* folder);

// The filter that was installed before ours (null when there was none).
LPTOP_LEVEL_EXCEPTION_FILTER previousExceptionFilter();
