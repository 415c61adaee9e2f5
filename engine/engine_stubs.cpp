#include "engine/engine_stubs.h"

#include "engine/audio_engine.h"

namespace Sonvari {

bool AudioEngine::runCableMode(DspEngine&, bool& sessionStarted) {
    sessionStarted = false;
    return false;
}

}  // namespace Sonvari
