#include "engine/engine_stubs.h"

#include "engine/audio_engine.h"

namespace Sonvari {

}  // namespace Sonvari
