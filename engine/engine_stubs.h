#pragma once
// Stand-ins for engine services that are not built yet. Whoever lands the real
// function removes its declaration and stand-in here and points the includes
// at its own header.
#include "engine/output_choice.h"
#include "platform/mmdevice.h"

namespace Sonvari {

class AudioEngine;

// Puts back the Windows default render endpoints that a cable route changed.
// Safe to call from the engine thread and the GUI thread at the same time.
void restoreDefaultsAfterCable(AudioEngine& engine);

}  // namespace Sonvari
