/*
 * Copies the engine's last endpoint id under deviceMutex, then runs the id-based restore outside
 * the lock, reporting each line through endpointBound.
 */
#include "engine/default_restore.h"

#include <QMutexLocker>

#include "engine/audio_engine.h"
#include "routing/default_endpoint.h"

void restoreDefaultsAfterCable(Sonvari::AudioEngine& engine) {
    std::u16string failedId;
    {
        QMutexLocker lock(&engine.deviceMutex);
        failedId = engine.lastEndpointId;
    }
    restoreDefaultsAfterCable(failedId, [&engine](const QString& line) { emit engine.endpointBound(line); });
}
