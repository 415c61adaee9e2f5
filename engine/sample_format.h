#pragma once
// The one way the engine reads a mix format and moves samples in and out of
// it. Real-time safe: the converters neither allocate nor lock.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/waveformat.h"

namespace Sonvari {

enum class SampleKind { Float32, Int16, Int24, Int32 };

// The kind of sample a format holds, or nothing when the engine cannot read
// it. Float needs the IEEE float tag, or an extensible record whose sub-format
// says float, with 32 bits. Integer PCM (plain tag or extensible PCM) is read
// by its container: 16, 24 or 32 bits, with valid bits (extensible only) no
// wider than the container; 24 valid bits in a 32-bit container are read as
// 32-bit samples. The record must be as long as its cbSize says.
std::optional<SampleKind> sampleKindOf(const WAVEFORMATEX& format) noexcept;

std::size_t sampleBytes(SampleKind kind) noexcept;
const char* sampleKindName(SampleKind kind) noexcept;  // "float32", "int16", ...

// Two float channels from `frames` interleaved frames of `channels` channels:
// channel 0 to left, channel 1 (or 0 again for mono) to right.
void readStereo(const BYTE* data, std::uint32_t frames, int channels, SampleKind kind, float* left,
                float* right) noexcept;

// `samples` interleaved samples to floats in [-1, 1).
void readInterleaved(const BYTE* data, std::size_t samples, SampleKind kind, float* out) noexcept;

// `samples` interleaved floats into the format. Non-finite samples become
// silence and everything is clamped to full scale. 16-bit samples get
// triangular dither from a small generator whose state (`dither`) runs on
// across buffers; 24- and 32-bit samples are rounded, which reads back exactly.
void writeInterleaved(const float* src, BYTE* data, std::size_t samples, SampleKind kind,
                      std::uint32_t& dither) noexcept;

}  // namespace Sonvari
