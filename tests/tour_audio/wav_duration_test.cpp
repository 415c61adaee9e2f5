// The playing length read from a WAV header: what the tour's step timing is
// built on, from files anyone may replace.
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>

#include "sv_test.h"
#include "windows/tour_audio/wav_duration.h"

namespace {

// Appends the low 16 bits, low byte first; higher bits are dropped.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Little-endian 32 bits as two halves; for example, 16000 (0x3E80) becomes the bytes 80 3E 00 00.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A chunk with its padding; `claimed` replaces the size field when set.
std::string chunk(const char* id, const std::string& body, std::int64_t claimed = -1) {
    // Four-byte id, then the size, body and pad byte. The pad keeps the next chunk at an even
    // offset and is not counted in the size.
    std::string s(id, 4);
    // claimed lets a case write a size that disagrees with the body, such as 0xFFFFFFFF over an
    // empty body.
    put32(s, claimed >= 0 ? static_cast<std::uint32_t>(claimed) : static_cast<std::uint32_t>(body.size()));
    s += body;
    if (body.size() % 2) s += '\0';
    return s;
}

// A 16-byte fmt body: format tag, channels, sample rate, byte rate and block align, with bits per
// sample always 16.
std::string fmt(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t byteRate,
                std::uint32_t align) {
    std::string body;
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, byteRate);
    put16(body, align);
    put16(body, 16);
    return chunk("fmt ", body);
}
// 8 kHz mono 16-bit: 16000 bytes a second.
std::string pcm() { return fmt(1, 1, 8000, 16000, 2); }

// The RIFF size counts "WAVE" and the chunks, not the 8 bytes of "RIFF" and the size field.
std::string riff(const std::string& chunks) {
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}

// fileSize is passed through unchanged to the function under test.
int lengthOf(const std::string& bytes, std::uint64_t fileSize = 0) {
    return Sonvari::wavDurationFromHead(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), fileSize);
}

struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t fileSize;
    int expected;
};

TEST(WavDuration, HeadersGiveTheirLengthOrNone) {
    // 48000 bytes at 16000 bytes a second is 3000 ms; 70000 bytes of junk push the following data
    // chunk beyond 64 KiB.
    const std::string threeSeconds(48000, '\0');
    const std::string past64k(70000, '\0');
    // With pcm(), the data bytes start at offset 44: 12 bytes of RIFF header, 24 of fmt chunk and
    // 8 of data header. So a file size of 44 + 16000 leaves 16000 bytes, or 1000 ms. The float
    // case is 16000 / 32000 = 500 ms. A byte rate of 0 falls back to 8000 × 2 = 16000. 8001 bytes
    // present with align 2 count as 8000, or 500 ms. 0xFFFFFFFF bytes at one byte a second is
    // above INT_MAX milliseconds.
    const Case cases[] = {
        {"exactly three times the byte rate", riff(pcm() + chunk("data", threeSeconds)), 0, 3000},
        {"one byte more drops the partial block", riff(pcm() + chunk("data", threeSeconds + "x")), 0, 3000},
        {"a byte rate of 0 is rate times block align", riff(fmt(1, 1, 8000, 0, 2) + chunk("data", threeSeconds)), 0, 3000},
        {"float", riff(fmt(3, 2, 4000, 32000, 8) + chunk("data", std::string(16000, '\0'))), 0, 500},
        {"extensible", riff(fmt(0xFFFE, 1, 8000, 16000, 2) + chunk("data", std::string(1600, '\0'))), 0, 100},
        {"an odd LIST chunk ahead is skipped with its pad",
         riff(chunk("LIST", "INFOabc") + pcm() + chunk("data", std::string(1600, '\0'))), 0, 100},
        {"data ahead of fmt", riff(chunk("data", std::string(1600, '\0')) + pcm()), 0, -1},
        {"ADPCM is not played", riff(fmt(2, 1, 8000, 4000, 256) + chunk("data", std::string(1600, '\0'))), 0, -1},
        {"no channels", riff(fmt(1, 0, 8000, 16000, 2) + chunk("data", std::string(16, '\0'))), 0, -1},
        {"no block align", riff(fmt(1, 1, 8000, 16000, 0) + chunk("data", std::string(16, '\0'))), 0, -1},
        {"fmt shorter than 16", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", "")), 0, -1},
        {"data past the first 64 KiB", riff(pcm() + chunk("junk", past64k) + chunk("data", threeSeconds)), 0, -1},
        {"not RIFF", "RIFX" + riff(pcm()).substr(4), 0, -1},
        {"not WAVE", riff(pcm()).replace(8, 4, "AVI "), 0, -1},
        {"under 12 bytes", "RIFF\0\0\0\0WAV", 0, -1},
        {"under 20 bytes", riff("").append("fmt ", 4), 0, -1},
        {"cut inside fmt", riff(pcm()).substr(0, 30), 0, -1},
        {"no data chunk", riff(pcm()), 0, -1},
        {"a chunk size that leaves the file", riff(pcm() + chunk("junk", "", 0xFFFFFFFF)), 0, -1},
        {"data claims more than the file holds: the bytes present",
         riff(pcm() + chunk("data", std::string(8001, '\0'), 0x7FFFFFFF)), 0, 500},
        {"data claims more than the file's size: up to the size", riff(pcm() + chunk("data", threeSeconds, 0x7FFFFFFF)),
         44 + 16000, 1000},
        {"data starting at the file's end", riff(pcm() + chunk("data", "", 0)), 44, 0},
        {"one byte a second and a huge chunk: capped, not wrapped",
         riff(fmt(1, 1, 1, 1, 1) + chunk("data", "", 0xFFFFFFFF)), 0xFFFFFFFFull + 44, INT_MAX},
    };
    // Each case's description is printed with its failure.
    for (const Case& c : cases) EXPECT_EQ(lengthOf(c.bytes, c.fileSize), c.expected) << c.what;
    // A null head gives -1 even with a nonzero length.
    EXPECT_EQ(Sonvari::wavDurationFromHead(nullptr, 100, 0), -1);
}

TEST(WavDuration, FilesOnDisk) {
    svtest::TempDir dir;
    // The temporary ofstream is closed at the end of its statement, so the file is complete before
    // wavDurationMs reads it.
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    // 40000 bytes at 16000 bytes a second is 2500 ms.
    EXPECT_EQ(Sonvari::wavDurationMs(write("voice.wav", riff(pcm() + chunk("data", std::string(40000, '\0'))))), 2500);
    // A download cut short: the size on disk decides.
    EXPECT_EQ(Sonvari::wavDurationMs(write("cut.wav", riff(pcm() + chunk("data", std::string(8000, '\0'), 64000)))), 500);
    // A missing file, a folder and an empty file all give -1.
    EXPECT_EQ(Sonvari::wavDurationMs(dir.path() / "missing.wav"), -1);
    EXPECT_EQ(Sonvari::wavDurationMs(dir.path()), -1);
    EXPECT_EQ(Sonvari::wavDurationMs(write("empty.wav", "")), -1);
}

}  // namespace
