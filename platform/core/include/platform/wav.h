#pragma once
// WAV files as the simulated host reads and writes them (scene sources,
// recordings, system sounds): RIFF/WAVE with PCM 8/16/24/32-bit, IEEE float
// 32/64-bit, also in WAVE_FORMAT_EXTENSIBLE form. Samples are held as
// interleaved floats.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sv::wav {

struct Audio {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// nullopt for a malformed or unreadable file; *error then names the file and
// the problem ("scene.wav: no 'fmt ' chunk").
std::optional<Audio> read(const std::filesystem::path& file, std::string* error = nullptr);
std::optional<Audio> parse(const std::string& bytes, const std::string& name, std::string* error = nullptr);

enum class Encoding { Pcm16, Pcm24, Float32 };
// Writes atomically; false with *error on failure.
bool write(const std::filesystem::path& file, const Audio& audio, Encoding enc = Encoding::Float32,
           std::string* error = nullptr);
std::string encode(const Audio& audio, Encoding enc);

}  // namespace sv::wav
