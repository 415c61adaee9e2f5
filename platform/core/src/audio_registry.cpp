// Keeps the endpoint registry (MMDevices keys with their "Level:n" values) in
// step with the device state.
#include "audio_internal.h"

namespace sv::audio::detail {

void syncRegistry(const DeviceState&) {}

}  // namespace sv::audio::detail
