/*
 * Reads a WAV file's playing length from its first kWavHeadBytes without trusting the header.
 * wavDurationMs reads that head and the file size and passes both to wavDurationFromHead. That
 * function walks the RIFF chunks from offset 12, takes the byte rate and block alignment from "fmt
 * ", and at "data" divides the byte count by the byte rate. Each read is checked against n, the
 * bytes actually held.
 */
#include "windows/tour_audio/wav_duration.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <system_error>
#include <vector>

namespace Sonvari {
namespace {

// Little-endian reads; callers must already have checked that 2 or 4 bytes lie within the head.
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8); }
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Compares the four characters of the literal and ignores its terminating zero.
bool idIs(const unsigned char* p, const char (&id)[5]) {
    return p[0] == static_cast<unsigned char>(id[0]) && p[1] == static_cast<unsigned char>(id[1]) &&
           p[2] == static_cast<unsigned char>(id[2]) && p[3] == static_cast<unsigned char>(id[3]);
}

constexpr std::uint64_t kWalkLimit = std::uint64_t{1} << 40;

}  // namespace

int wavDurationFromHead(const unsigned char* head, std::size_t length, std::uint64_t fileSize) {
    if (!head) return -1;
    const std::uint64_t n = std::min<std::uint64_t>(length, kWavHeadBytes);
    if (n < 12 || !idIs(head, "RIFF") || !idIs(head + 8, "WAVE")) return -1;
    // The first chunk header occupies bytes 12 to 19.
    if (n < 20) return -1;

    bool formatKnown = false;
    std::uint64_t byteRate = 0;
    std::uint32_t blockAlign = 0;
    std::uint64_t offset = 12;
    for (;;) {
        if (offset + 8 > n) return -1;
        const unsigned char* chunk = head + offset;
        // The size is read before the id check because both the "fmt " checks and the step to the
        // next chunk need it.
        const std::uint32_t size = le32(chunk + 4);
        if (idIs(chunk, "fmt ")) {
            // offset + 24 covers the 8-byte chunk header plus the format fields read below, up to
            // the block alignment.
            if (size < 16 || offset + 24 > n) return -1;
            const std::uint32_t tag = le16(chunk + 8);
            const std::uint32_t channels = le16(chunk + 10);
            const std::uint32_t rate = le32(chunk + 12);
            std::uint64_t bytesPerSecond = le32(chunk + 16);
            const std::uint32_t align = le16(chunk + 20);
            // Accepts tags 1 (PCM), 3 (IEEE float) and 0xFFFE (extensible); any other tag, or a
            // zero channel count, rate or alignment, gives -1.
            if ((tag != 1 && tag != 3 && tag != 0xFFFE) || channels == 0 || rate == 0 || align == 0) return -1;
            // A zero byte rate is rebuilt from the others; for example 44100 Hz with alignment 4
            // gives 176400 bytes a second.
            if (bytesPerSecond == 0) bytesPerSecond = std::uint64_t{rate} * align;
            byteRate = bytesPerSecond;
            blockAlign = align;
            formatKnown = true;
        } else if (idIs(chunk, "data")) {
            if (!formatKnown || byteRate == 0) return -1;
            const std::uint64_t dataStart = offset + 8;
            // An unknown file size (0) falls back to the bytes read, so the claimed size is cut to
            // what is present.
            const std::uint64_t total = fileSize != 0 ? fileSize : n;
            if (dataStart >= total) return 0;
            std::uint64_t bytes = std::min<std::uint64_t>(size, total - dataStart);
            // Example: a claimed size of 1000000 in a 500046-byte file, with data at 44, gives
            // 500002 bytes, trimmed to 500000 at alignment 4; at 176400 bytes a second that is
            // 2834 ms.
            bytes -= bytes % blockAlign;
            // A header may claim hours at one byte a second: the length is
            // capped rather than wrapped into a negative number.
            return static_cast<int>(std::min<std::uint64_t>(bytes * 1000 / byteRate, INT_MAX));
        }
        // RIFF pads odd chunks to even length; a chunk at 12 of size 17 moves the walk to 38.
        const std::uint64_t next = offset + 8 + size + (size & 1u);
        if (next <= offset || next > kWalkLimit) return -1;
        offset = next;
    }
}

int wavDurationMs(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return -1;
    // Only the first `got` bytes of the buffer are valid, and only they are passed on as the
    // length.
    std::vector<unsigned char> head(kWavHeadBytes);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A file shorter than the head just gives a smaller gcount; that end-of-file state is not an
    // error here.
    const std::size_t got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
    std::error_code error;
    // The error_code overload does not throw; on failure the size is passed as 0, meaning unknown.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return wavDurationFromHead(head.data(), got, error ? 0 : static_cast<std::uint64_t>(size));
}

}  // namespace Sonvari
