#pragma once
// Failure on demand. A fault point is a dotted name ("registry.set",
// "audio.initialize"); arming it makes the next N calls through that point fail
// with the given code. Points can be armed in process (tests) or through the
// host root's "faults.txt" (one "point code count" line each, read when the
// root is chosen), so that another process (the control tool) can arm them.
// take() is lock-free and allocation-free, safe on real-time paths.
#include <string_view>

#include "platform/wintypes.h"

namespace sv::faults {

// count < 0 arms the point until disarmed.
void arm(std::string_view point, std::int64_t code, int count = 1);
void disarm(std::string_view point);
void clearAll();
// 0 when the point is not armed; otherwise the code, and one use is consumed.
std::int64_t take(std::string_view point) noexcept;
// HRESULT convenience: S_OK when not armed.
inline HRESULT takeHr(std::string_view point) noexcept { return static_cast<HRESULT>(take(point)); }

}  // namespace sv::faults
