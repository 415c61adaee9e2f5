// The engine's side of the volume holds: writing the table back to the
// settings and serving the window's release requests.
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"

namespace Sonvari {

void AudioEngine::saveAppVolumeHold() { Sonvari::saveAppVolumeHold(holdTable, savedHoldGeneration); }

AdoptResetResult AudioEngine::processAdoptRequests(std::uint64_t currentKey) {
    AdoptResetResult result;
    Sonvari::processAdoptRequests(result, adoptResetKey, adoptResetAll, adoptHeldKey, holdState, holdTable, currentKey);
    return result;
}

}  // namespace Sonvari
