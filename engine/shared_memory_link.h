#pragma once
// The desktop program's side of the link with the audio processing object:
// connecting to (or creating) the shared block on the window's tick, and sending
// the user's settings into it.
#include <functional>
#include <memory>

#include "engine/shared_memory.h"

namespace Sonvari {

// What the window remembers about the object's signs of life; reset on every
// new connection.
struct ApoWatch {
    std::int32_t lastUpdateCounter = 0;
    int ticksWithoutChange = 0;
    bool apoSeen = false;
};

// Opens the block, or creates it as the server when none exists. Does nothing
// while `holder` already has a block; leaves it empty when both fail (the next
// tick tries again).
void connectSharedMemory(std::unique_ptr<SharedMemory>& holder, ApoWatch& watch);

// Writes target and on/off into the block's settings area under the settings
// mutex, raising the sequence by two, and hands them to a running fallback
// engine through `toEngine` (empty when no engine exists).
void sendSettings(SharedMemory* shm, float targetLufs, bool enabled,
                  const std::function<void(float targetLufs, bool enabled)>& toEngine);

}  // namespace Sonvari
