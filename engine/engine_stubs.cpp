#include "engine/engine_stubs.h"

#include "engine/audio_engine.h"

namespace Sonvari {

void restoreDefaultsAfterCable(AudioEngine&) {}

bool AudioEngine::runCableMode(DspEngine&, bool& sessionStarted) {
    sessionStarted = false;
    return false;
}

void AudioEngine::chooseFallbackRoute() {}

void AudioEngine::rescueDefaultDevice(std::uint64_t) {}

void AudioEngine::saveAppVolumeHold() {}

void AudioEngine::processAdoptRequests(std::uint64_t) {}

}  // namespace Sonvari
