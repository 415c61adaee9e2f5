/*
 * Turns a wave format record into one of four sample kinds, and converts samples between those
 * packed little-endian layouts and floats. sampleKindOf is the gate: only a kind it returns should
 * reach the size, name, read and write functions, which switch on that kind for each sample. Reads
 * go through readOne, which copies bytes out with memcpy so no alignment is assumed. Writers turn
 * non-finite input into silence and clamp it, and only the 16-bit path uses the caller's dither
 * state.
 */
#include "engine/sample_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Sonvari {

std::optional<SampleKind> sampleKindOf(const WAVEFORMATEX& format) noexcept {
    const WORD bits = format.wBitsPerSample;
    bool isFloat = false;
    if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        isFloat = true;
    } else if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The record is read as the larger extensible structure only after sv::wave::isExtensible
        // accepts it.
        if (!sv::wave::isExtensible(&format)) return std::nullopt;
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        GUID sub{};
        // The sub-format GUID and the valid-bits field are copied out rather than read in place,
        // so the record needs no particular alignment.
        std::memcpy(&sub, &ext.SubFormat, sizeof(sub));
        WORD valid = 0;
        std::memcpy(&valid, &ext.Samples, sizeof(valid));
        // Valid bits wider than the container are rejected, for example 24 valid bits in a 16-bit
        // container; 24 valid bits in 32 fall through to Int32.
        if (valid > bits) return std::nullopt;
        if (sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) isFloat = true;
        else if (!(sub == KSDATAFORMAT_SUBTYPE_PCM)) return std::nullopt;
    } else if (format.wFormatTag != WAVE_FORMAT_PCM) {
        return std::nullopt;
    }
    // Float is accepted only at 32 bits, so a 64-bit float format yields nothing.
    if (isFloat) return bits == 32 ? std::optional<SampleKind>(SampleKind::Float32) : std::nullopt;
    switch (bits) {
        case 16: return SampleKind::Int16;
        case 24: return SampleKind::Int24;
        case 32: return SampleKind::Int32;
        default: return std::nullopt;
    }
}

std::size_t sampleBytes(SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::Int16: return 2;
        case SampleKind::Int24: return 3;
        case SampleKind::Float32:
        case SampleKind::Int32: break;
    }
    // Float32 and Int32 both fall through to the 4-byte result.
    return 4;
}

const char* sampleKindName(SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::Int16: return "int16";
        case SampleKind::Int24: return "int24";
        case SampleKind::Int32: return "int32";
        case SampleKind::Float32: break;
    }
    return "float32";
}

namespace {

// Sample i of a buffer that need not be aligned.
inline float readOne(const BYTE* data, std::size_t i, SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::Float32: {
            float v;
            std::memcpy(&v, data + i * 4, sizeof(v));
            return v;
        }
        case SampleKind::Int16: {
            std::int16_t v;
            std::memcpy(&v, data + i * 2, sizeof(v));
            return static_cast<float>(v) / 32768.0f;
        }
        case SampleKind::Int24: {
            const BYTE* p = data + i * 3;
            // The three bytes are placed in the top of a 32-bit word so that the top bit of p[2]
            // becomes the sign, and the same 2^-31 scale as Int32 applies; bytes 00 00 80 give
            // 0x80000000, which reads as -1.0.
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                     static_cast<std::uint32_t>(p[1]) << 16 |
                                                     static_cast<std::uint32_t>(p[2]) << 24);
            return static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
        case SampleKind::Int32: {
            std::int32_t v;
            std::memcpy(&v, data + i * 4, sizeof(v));
            return static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
    }
    // Reached only for a value outside the four enumerators; it yields silence.
    return 0.0f;
}

// Full-scale float to an integer of `fullScale` steps per unit, rounded and
// kept inside the integer's range.
inline std::int32_t roundToInt(float x, double fullScale) noexcept {
    // Rounds to the nearest step, then clamps to [-fullScale, fullScale-1]: 1.0 at 8388608 rounds
    // to 8388608 and is clamped to 8388607, while -1.0 stays -8388608.
    const double v = std::nearbyint(static_cast<double>(x) * fullScale);
    return static_cast<std::int32_t>(std::clamp(v, -fullScale, fullScale - 1.0));
}

}  // namespace

void readStereo(const BYTE* data, std::uint32_t frames, int channels, SampleKind kind, float* left,
                float* right) noexcept {
    // A channel count below 1 is treated as 1, so the frame stride is never zero; for mono,
    // `second` is 0 and both outputs read the same sample.
    const std::size_t ch = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t second = ch >= 2 ? 1 : 0;
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = readOne(data, i * ch, kind);
        right[i] = readOne(data, i * ch + second, kind);
    }
}

void readInterleaved(const BYTE* data, std::size_t samples, SampleKind kind, float* out) noexcept {
    for (std::size_t i = 0; i < samples; ++i) out[i] = readOne(data, i, kind);
}

void writeInterleaved(const float* src, BYTE* data, std::size_t samples, SampleKind kind,
                      std::uint32_t& dither) noexcept {
    switch (kind) {
        case SampleKind::Float32:
            for (std::size_t i = 0; i < samples; ++i) {
                const float v = src[i];
                const float out = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
                std::memcpy(data + i * 4, &out, sizeof(out));
            }
            return;
        case SampleKind::Int16: {
            constexpr float kLsb = 1.0f / 32768.0f;
            for (std::size_t i = 0; i < samples; ++i) {
                // Two steps of a linear congruential generator give two uniform values in [0, 1]
                // from their high 16 bits; their difference is triangular over (-1, 1) LSB.
                dither = dither * 1664525u + 1013904223u;
                const float u1 = static_cast<float>(dither >> 16) / 65535.0f;
                dither = dither * 1664525u + 1013904223u;
                const float u2 = static_cast<float>(dither >> 16) / 65535.0f;
                const float x = std::isfinite(src[i]) ? src[i] : 0.0f;
                // The dithered value is clamped, scaled by 32767 and truncated toward zero, so
                // +1.0 becomes 32767 and -1.0 becomes -32767.
                const auto out = static_cast<std::int16_t>(std::clamp(x + (u1 - u2) * kLsb, -1.0f, 1.0f) * 32767.0f);
                std::memcpy(data + i * 2, &out, sizeof(out));
            }
            return;
        }
        case SampleKind::Int24:
            for (std::size_t i = 0; i < samples; ++i) {
                const float x = std::isfinite(src[i]) ? src[i] : 0.0f;
                // The low three bytes of the two's-complement value are stored little-endian: -1.0
                // gives -8388608 = 0xFF800000, which is stored as bytes 00 00 80.
                const auto v = static_cast<std::uint32_t>(roundToInt(x, 8388608.0));
                BYTE* p = data + i * 3;
                p[0] = static_cast<BYTE>(v & 0xFFu);
                p[1] = static_cast<BYTE>((v >> 8) & 0xFFu);
                p[2] = static_cast<BYTE>((v >> 16) & 0xFFu);
            }
            return;
        case SampleKind::Int32:
            for (std::size_t i = 0; i < samples; ++i) {
                const float x = std::isfinite(src[i]) ? src[i] : 0.0f;
                const std::int32_t out = roundToInt(x, 2147483648.0);
                std::memcpy(data + i * 4, &out, sizeof(out));
            }
            return;
    }
}

}  // namespace Sonvari
