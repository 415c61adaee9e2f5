#pragma once
// The intro's four start sounds and where the picture's phases fall for each
// (seconds after the sound starts): the logo appears, the bars rise, the logo
// leaves. The splash times its animation on them and the build makes the
// sounds to match.
#include <array>

struct IntroSoundRow {
    const char* file;
    double logoStart;
    double barsStart;
    double exitStart;
};

inline constexpr std::array<IntroSoundRow, 4> kIntroSounds{{
    {"start_a.wav", 0.03, 0.12, 2.15},
    {"start_b.wav", 0.1, 0.42, 2.25},
    {"start_c.wav", 0.03, 0.3, 1.95},
    {"start_d.wav", 0.1, 0.45, 3.0},
}};

// The bars rise one after the other from the middle: bar i (0 to 12) starts
// this long after the bars' start.
inline constexpr double introBarDelay(int bar) { return 0.045 * (bar < 6 ? 6 - bar : bar - 6); }
