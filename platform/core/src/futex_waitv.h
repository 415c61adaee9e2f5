#pragma once
// The kernel's wait on several futex words at once (futex_waitv, Linux 5.16),
// which Debian's headers of this release do not declare yet.
#include <sys/syscall.h>

#include <cstdint>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace sv::futex {

struct Waitv {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
inline constexpr std::uint32_t kSize32 = 0x02;
inline constexpr std::uint32_t kPrivate = 128;

}  // namespace sv::futex
