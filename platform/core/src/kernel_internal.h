#pragma once
// Internal pieces shared by the kernel-object sources.
#include <cstdint>
#include <string>

#include "platform/kernel.h"

namespace sv::kernel::detail {

// Pseudo handle resolution: the object standing for the current process
// (GetCurrentProcess), provided by the process facility.
Ref<Object> currentProcessObject() noexcept;

// Start time of a running process (clock ticks since boot, as /proc shows
// it); 0 when the process does not run or has ended (a zombie has ended).
std::uint64_t processStartTime(int pid) noexcept;

// The current executable's path in Windows' form (see process.h).
std::u16string ownImagePathW();
// Marks this process as one that uses the host root: it records its exit code
// there when it ends.
void noteHostUse();

// Sets the thread's last error and returns the value given (for one-line
// failure returns).
template <class T>
T fail(DWORD error, T value) noexcept {
    ::SetLastError(error);
    return value;
}

}  // namespace sv::kernel::detail
