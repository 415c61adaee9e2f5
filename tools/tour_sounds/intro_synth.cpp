/*
 * Renders one intro start sound into a stereo buffer of doubles at 48 kHz and returns it as
 * interleaved floats. synthesiseIntroSound sizes the buffer from the row's exitStart. It then adds
 * a noise swell from logoStart, thirteen bells timed by introBarDelay from barsStart, and a pad
 * chord starting shortly after barsStart. Each voice adds into the shared buffer and drops samples
 * past its end. Finally the mix is scaled so its loudest sample sits at -3 dBFS, and its last 20
 * ms fade out.
 */
#include "tools/tour_sounds/intro_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kRate = 48000;

// Accumulates both channels for all voices. add uses constant-power panning: pan 0 sends
// sqrt(0.5), about 0.707, to each side, and pan -1 sends everything to the left.
struct Stereo {
    std::vector<double> left;
    std::vector<double> right;
    explicit Stereo(std::size_t frames) : left(frames, 0.0), right(frames, 0.0) {}
    void add(std::size_t i, double v, double pan) {  // pan -1 left ... 1 right
        if (i >= left.size()) return;
        left[i] += v * std::sqrt((1.0 - pan) / 2.0);
        right[i] += v * std::sqrt((1.0 + pan) / 2.0);
    }
};

// A struck bell: a few inharmonic partials, each decaying at its own rate.
void bell(Stereo& out, double start, double freq, double amplitude, double pan) {
    // Each row holds a frequency ratio, an amplitude and a decay rate. The rate is multiplied by
    // 2.2, so the fundamental falls to exp(-2.64), about 0.07, after one second.
    const double partials[][3] = {{1.0, 1.0, 1.2}, {2.01, 0.35, 2.6}, {3.03, 0.12, 4.0}, {4.2, 0.05, 6.0}};
    const std::size_t first = static_cast<std::size_t>(start * kRate);
    // Every bell lasts 1.6 s; add drops whatever falls past the buffer's end.
    const std::size_t length = static_cast<std::size_t>(1.6 * kRate);
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / kRate;
        // A 4 ms linear ramp keeps the onset from starting at full level.
        const double attack = std::min(t / 0.004, 1.0);
        double v = 0.0;
        for (const auto& p : partials) v += p[1] * std::exp(-p[2] * t * 2.2) * std::sin(2.0 * kPi * freq * p[0] * t);
        out.add(first + n, amplitude * attack * v, pan);
    }
}

// A soft pad: detuned sines under a slow attack, held, then released.
void pad(Stereo& out, double start, double hold, double release, const std::vector<double>& freqs, double amplitude) {
    const std::size_t first = static_cast<std::size_t>(start * kRate);
    const double total = hold + release;
    const std::size_t length = static_cast<std::size_t>(total * kRate);
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / kRate;
        // Raised-cosine attack over 0.35 s: 0 at t=0, 0.5 at 0.175 s and 1 from 0.35 s on.
        const double attack = 0.5 - 0.5 * std::cos(kPi * std::min(t / 0.35, 1.0));
        // After hold, a half-cosine takes the level from 1 down to 0 over release.
        const double fade = t < hold ? 1.0 : 0.5 + 0.5 * std::cos(kPi * std::min((t - hold) / release, 1.0));
        double l = 0.0;
        double r = 0.0;
        for (std::size_t k = 0; k < freqs.size(); ++k) {
            const double f = freqs[k];
            // The left side is tuned slightly flat and the right slightly sharp, with different
            // phases per note, so the channels beat. At 130.8 Hz the two sides are about 0.52 Hz
            // apart.
            l += std::sin(2.0 * kPi * f * 0.998 * t + static_cast<double>(k));
            r += std::sin(2.0 * kPi * f * 1.002 * t + 0.7 * static_cast<double>(k));
        }
        // Divides by the number of notes so the sum of the sines stays within amplitude.
        const double g = amplitude * attack * fade / static_cast<double>(freqs.size());
        if (first + n < out.left.size()) {
            out.left[first + n] += g * l;
            out.right[first + n] += g * r;
        }
    }
}

// A breath of filtered noise rising under the disc.
void swell(Stereo& out, double start, double length, double amplitude) {
    // A fixed seed makes the noise, and so the file, identical on every run.
    std::uint32_t seed = 0x5f1c2d3eu;
    double lowL = 0.0;
    double lowR = 0.0;
    const std::size_t first = static_cast<std::size_t>(start * kRate);
    const std::size_t frames = static_cast<std::size_t>(length * kRate);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / frames;
        // The sin² envelope is zero at both ends and peaks halfway through.
        const double envelope = std::sin(kPi * t) * std::sin(kPi * t);
        // Linear congruential step; the top 24 bits are scaled to a value in [-1, 1).
        seed = seed * 1664525u + 1013904223u;
        const double a = static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0;
        seed = seed * 1664525u + 1013904223u;
        const double b = static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0;
        // One-pole low-pass whose coefficient rises from 0.01 to 0.06 over the swell, letting more
        // of the higher noise through as it goes.
        const double cutoff = 0.01 + 0.05 * t;  // opens as it rises
        lowL += cutoff * (a - lowL);
        lowR += cutoff * (b - lowR);
        if (first + n < out.left.size()) {
            out.left[first + n] += amplitude * envelope * lowL * 4.0;
            out.right[first + n] += amplitude * envelope * lowR * 4.0;
        }
    }
}

}  // namespace

sv::wav::Audio synthesiseIntroSound(const IntroSoundRow& row, int variant) {
    // Each sound in its own key: C, D, E and A major pentatonic.
    const double roots[] = {523.25, 587.33, 659.26, 440.0};
    // Variants outside 0..3 are clamped, so variant 5 also uses 440 Hz.
    const double root = roots[std::clamp(variant, 0, 3)];
    const double release = 0.45;
    // The length reaches past exitStart by the pad's release plus a 50 ms tail.
    const double seconds = row.exitStart + release + 0.05;
    Stereo out(static_cast<std::size_t>(seconds * kRate));

    // The swell runs from logoStart to half a second after barsStart, and lasts at least 0.5 s.
    swell(out, row.logoStart, std::max(row.barsStart - row.logoStart + 0.5, 0.5), 0.35);
    const double steps[] = {0.0, 2.0, 4.0, 7.0, 9.0, 12.0, 14.0};
    for (int bar = 0; bar < 13; ++bar) {
        // k is the bar's distance from the middle bar 6: bars 0 and 12 give 6, and bar 6 gives 0.
        // k picks a pentatonic step; for example, k 3 is 7 semitones, which turns root 523.25 into
        // about 784 Hz.
        const int k = bar < 6 ? 6 - bar : bar - 6;
        const double freq = root * std::pow(2.0, steps[k] / 12.0);
        // Pan spreads from -0.75 for bar 0 to +0.75 for bar 12.
        const double pan = (bar - 6) / 8.0;
        // Outer bars are quieter: k 0 gets 0.16 and k 6 gets 0.16/1.72, about 0.093.
        bell(out, row.barsStart + introBarDelay(bar), freq, 0.16 / (1.0 + 0.12 * k), pan);
    }
    // The chord starts 0.545 s after barsStart and holds for at least 0.2 s. Its notes are root/4,
    // a major third and a fifth above it (2^(4/12) and 2^(7/12)), and root/2.
    const double chordStart = row.barsStart + 0.545;
    pad(out, chordStart, std::max(row.exitStart - chordStart, 0.2), release,
        {root / 4.0, root / 4.0 * 1.2599, root / 4.0 * 1.4983, root / 2.0}, 0.5);

    // Peak at -3 dBFS, a short fade at the very end.
    double peak = 1e-9;
    // peak starts at 1e-9, so a silent buffer does not divide by zero below.
    for (std::size_t i = 0; i < out.left.size(); ++i) peak = std::max({peak, std::abs(out.left[i]), std::abs(out.right[i])});
    // -3 dB corresponds to a factor of about 0.708 of full scale.
    const double gain = std::pow(10.0, -3.0 / 20.0) / peak;
    sv::wav::Audio audio;
    audio.rate = kRate;
    audio.channels = 2;
    audio.samples.resize(out.left.size() * 2);
    // The fade covers 960 frames (20 ms). Its edge factor is frames remaining divided by 960, so
    // the last frame gets 1/960.
    const std::size_t fade = kRate / 50;
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        const std::size_t left = out.left.size() - i;
        const double edge = left < fade ? static_cast<double>(left) / fade : 1.0;
        audio.samples[2 * i] = static_cast<float>(out.left[i] * gain * edge);
        audio.samples[2 * i + 1] = static_cast<float>(out.right[i] * gain * edge);
    }
    return audio;
}
