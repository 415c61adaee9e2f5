#pragma once
// The playing length of a WAV file from its header. The tour times its steps
// on it, and the files lie beside the program where anyone may replace them:
// a short, cut or lying header gives "no length" (-1), never a read past the
// bytes at hand.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace Sonvari {

// How much of a file's start is read; "fmt " and "data" must begin in it.
inline constexpr std::size_t kWavHeadBytes = 65536;

// The length in ms from the first bytes of a file (at most kWavHeadBytes are
// looked at) and the file's size (0 when unknown): -1 when it is no RIFF WAVE
// with a PCM, float or extensible "fmt " ahead of its "data", 0 when the data
// starts at or past the end. A data chunk larger than the file counts only the
// bytes present, in whole blocks.
int wavDurationFromHead(const unsigned char* head, std::size_t length, std::uint64_t fileSize);

// The same for a file on disk; -1 when it cannot be opened or read.
int wavDurationMs(const std::filesystem::path& file);

}  // namespace Sonvari
