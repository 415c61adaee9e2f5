#include "audio_effect.h"

#include "platform/hostroot.h"

namespace sv::audio::engine {

std::unique_ptr<EffectHost> EffectHost::create(const Endpoint& ep, std::uint32_t) {
    sv::host::log("audio: effect " + ep.effectClsid + " on " + ep.guid + " not loaded: no in-process servers yet");
    return nullptr;
}

}  // namespace sv::audio::engine
