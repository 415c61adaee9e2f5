#pragma once
// The engine's way to put the Windows render defaults back after a cable
// route: the routing guard's restore, told which endpoint failed last and
// reporting through the engine's endpointBound signal.
namespace Sonvari {
class AudioEngine;
}

void restoreDefaultsAfterCable(Sonvari::AudioEngine& engine);
