#pragma once
// The intro's start sounds, synthesised to follow the picture: a soft swell
// while the disc appears, one bell tone per bar in the bars' wave (the middle
// first), a warm chord when the name rises, fading as the logo leaves.
#include "platform/wav.h"
#include "windows/tour_audio/intro_sounds.h"

sv::wav::Audio synthesiseIntroSound(const IntroSoundRow& row, int variant);
