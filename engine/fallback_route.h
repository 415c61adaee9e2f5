#pragma once
// Bookkeeping of the default-device rescue between its calls, kept by the
// engine and touched only on the engine thread.
#include <cstdint>
#include <string>
#include <vector>

namespace Sonvari {

// A silent stretch is the time since a session last started. Within one
// stretch the rescue moves the default a few times at most and never back to an
// endpoint it already moved away from, so two endpoints that both fail do not
// take turns as the default every ten seconds.
struct DefaultRescueState {
    std::int64_t stretchStartMs = -1;  // host tick count when the stretch began; -1 none yet
    int moves = 0;
    std::vector<std::u16string> movedFrom;
};

constexpr int kDefaultRescueMaxMoves = 3;

}  // namespace Sonvari
