#include "engine/audio_engine.h"

namespace Sonvari {

bool AudioEngine::runLoopbackMode(DspEngine&, bool& sessionStarted) {
    sessionStarted = false;
    return false;
}

}  // namespace Sonvari
