#pragma once
// Endpoints for the capture guard's tests: the properties the guard reads.
#include "platform/audio_devices.h"

namespace svtest::guard {

// The cable's output, the microphone and the speakers of the simulated PCs.
inline constexpr const char* kCableGuid = "{00000000-0000-0000-0000-0000000000c0}";
inline constexpr const char* kMicGuid = "{00000000-0000-0000-0000-0000000000a1}";
inline constexpr const char* kSpeakerGuid = "{00000000-0000-0000-0000-0000000000b1}";

inline sv::audio::Endpoint endpoint(const char* guid, sv::audio::Flow flow, const char16_t* name, std::uint32_t form,
                                    const char16_t* bus, const char16_t* adapter = u"") {
    sv::audio::Endpoint e;
    e.guid = guid;
    e.flow = flow;
    e.friendlyName = name;
    e.formFactor = form;
    e.enumeratorName = bus;
    e.interfaceName = adapter;
    return e;
}

}  // namespace svtest::guard
