#pragma once
// Drives an effect module bound to a render endpoint the way the Windows
// audio engine drives an audio processing object.
#include <cstdint>
#include <memory>

#include "platform/audio_devices.h"

namespace sv::audio::engine {

class EffectHost {
public:
    // Set-up outside the real-time loop (creation through the registered
    // in-process server, Initialize, format negotiation, LockForProcess).
    // nullptr when the module cannot be used; the reason goes to the host log.
    static std::unique_ptr<EffectHost> create(const Endpoint& ep, std::uint32_t maxFrames);
    virtual ~EffectHost() = default;
    // Real time: one period of interleaved float frames, processed in place.
    virtual void process(float* frames, std::uint32_t count) = 0;
    // UnlockForProcess and release.
    virtual void teardown() = 0;
};

}  // namespace sv::audio::engine
