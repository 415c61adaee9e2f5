#pragma once
// Stand-ins for engine services that are not built yet. Whoever lands the real
// function removes its declaration and stand-in here and points the includes
// at its own header.
#include "engine/output_choice.h"
#include "routing/default_endpoint.h"
#include "platform/mmdevice.h"

namespace Sonvari {

class AudioEngine;

}  // namespace Sonvari
