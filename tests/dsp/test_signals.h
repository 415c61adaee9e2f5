#pragma once
// Deterministic test signals for the processing core's tests.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace svtest {

inline std::vector<float> sine(double freqHz, double amplitude, int32_t frames, int32_t sampleRate,
                               double phase = 0.0)
{
    std::vector<float> out(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i)
        out[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freqHz * i / sampleRate + phase));
    return out;
}

// Small portable generator so the signals are the same on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : state(seed * 2862933555777941757ULL + 3037000493ULL) {}
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Uniform in [-1, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

private:
    uint64_t state;
};

// Pink noise (Paul Kellet's refined filter over white noise), scaled to an RMS of `rms`.
inline std::vector<float> pinkNoise(double rms, int32_t frames, uint64_t seed)
{
    Rng rng(seed);
    std::vector<double> raw(static_cast<size_t>(frames));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double sum = 0;
    for (auto& v : raw) {
        const double white = rng.uniform();
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.96900 * b2 + white * 0.1538520;
        b3 = 0.86650 * b3 + white * 0.3104856;
        b4 = 0.55000 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
        b6 = white * 0.115926;
        sum += v * v;
    }
    const double scale = rms / std::sqrt(sum / frames);
    std::vector<float> out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        out[i] = static_cast<float>(raw[i] * scale);
    return out;
}

inline double dbToAmplitude(double db)
{
    return std::pow(10.0, db / 20.0);
}

}  // namespace svtest
