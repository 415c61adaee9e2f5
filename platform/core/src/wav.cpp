/*
 * Reads RIFF/WAVE bytes into interleaved float samples and writes float samples back out as 16- or
 * 24-bit PCM or 32-bit float WAVE. parse walks the chunks after the 12-byte header, taking the
 * format fields from 'fmt ' and the position of 'data'. It then checks the channel count, rate and
 * sample format, and converts each sample to a float scaled so full scale is about ±1. encode
 * emits a 44-byte header followed by the samples, rounded and clamped. read and write wrap these
 * two with host file I/O and put the file name in front of the error text.
 */
#include "platform/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/hostroot.h"

namespace sv::wav {
namespace {

// Reads four bytes at `at` as a little-endian value. The caller must make sure those bytes exist.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
void put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, std::uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
}

// Always returns false, so write can return its result directly. The error reads "name: what".
bool fail(std::string* error, const std::string& name, const std::string& what) {
    if (error) *error = name + ": " + what;
    return false;
}

}  // namespace

std::optional<Audio> parse(const std::string& b, const std::string& name, std::string* error) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        fail(error, name, "not a RIFF/WAVE file");
        return std::nullopt;
    }
    std::size_t pos = 12;
    bool haveFmt = false;
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t dataAt = 0, dataLen = 0;
    bool haveData = false;
    // Each chunk needs an 8-byte id-and-length header. Fewer trailing bytes than that are ignored.
    while (pos + 8 <= b.size()) {
        std::string id = b.substr(pos, 4);
        std::uint32_t len = le32(b, pos + 4);
        std::size_t body = pos + 8;
        // Comparing with size minus body, rather than body plus len, cannot overflow. The loop
        // condition keeps body at or below size.
        if (len > b.size() - body) {
            if (id == "data") {
                len = static_cast<std::uint32_t>(b.size() - body);  // a truncated recording: take what is there
            } else {
                fail(error, name, "chunk '" + id + "' runs past the end of the file");
                return std::nullopt;
            }
        }
        if (id == "fmt ") {
            if (len < 16) {
                fail(error, name, "'fmt ' chunk too short");
                return std::nullopt;
            }
            tag = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            // The bit depth sits at offset 14, after the tag (2), channels (2), rate (4), byte
            // rate (4) and block align (2).
            bits = le16(b, body + 14);
            if (tag == 0xFFFE) {
                if (len < 40) {
                    fail(error, name, "extensible 'fmt ' chunk too short");
                    return std::nullopt;
                }
                // Offset 24 lies past cbSize (ending at 18), the valid-bits field (2) and the
                // channel mask (4).
                tag = le16(b, body + 24);  // first two bytes of the sub-format GUID
            }
            haveFmt = true;
        } else if (id == "data") {
            dataAt = body;
            dataLen = len;
            haveData = true;
        }
        // A chunk with an odd length is followed by one pad byte, which is skipped here. A later
        // duplicate 'fmt ' or 'data' chunk replaces the earlier values.
        pos = body + len + (len & 1);
    }
    if (!haveFmt) {
        fail(error, name, "no 'fmt ' chunk");
        return std::nullopt;
    }
    if (!haveData) {
        fail(error, name, "no 'data' chunk");
        return std::nullopt;
    }
    if (channels < 1 || channels > 32) {
        fail(error, name, "channel count " + std::to_string(channels) + " not supported");
        return std::nullopt;
    }
    if (rate < 1000 || rate > 768000) {
        fail(error, name, "sample rate " + std::to_string(rate) + " not supported");
        return std::nullopt;
    }
    // Tag 1 is integer PCM and tag 3 is IEEE float. Other tags, or other depths for these tags,
    // are rejected.
    bool isFloat = tag == 3;
    if (!(tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) &&
        !(isFloat && (bits == 32 || bits == 64))) {
        fail(error, name, "sample format (tag " + std::to_string(tag) + ", " + std::to_string(bits) +
                              " bits) not supported");
        return std::nullopt;
    }
    // frameBytes cannot be zero here, because bits is at least 8 and channels at least 1. A
    // partial trailing frame is dropped: 10 data bytes of 16-bit stereo (4 bytes per frame) give 2
    // frames, and 2 bytes go unused.
    std::size_t bytesPer = bits / 8u;
    std::size_t frameBytes = bytesPer * channels;
    std::size_t frames = dataLen / frameBytes;
    Audio a;
    a.rate = rate;
    a.channels = channels;
    a.samples.resize(frames * channels);
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + dataAt);
    for (std::size_t i = 0; i < frames * channels; ++i) {
        const unsigned char* s = p + i * bytesPer;
        float v = 0;
        if (isFloat && bits == 32) {
            std::memcpy(&v, s, 4);
        } else if (isFloat) {
            double d;
            std::memcpy(&d, s, 8);
            v = static_cast<float>(d);
        } else if (bits == 8) {
            // 8-bit PCM is unsigned around 128, so 0 maps to -1.0 and 255 to 0.9921875.
            v = (static_cast<float>(s[0]) - 128.0f) / 128.0f;
        } else if (bits == 16) {
            // The cast sign-extends the 16-bit value: bytes 00 80 give -32768, which maps to -1.0.
            v = static_cast<float>(static_cast<std::int16_t>(s[0] | (s[1] << 8))) / 32768.0f;
        } else if (bits == 24) {
            std::int32_t x = s[0] | (s[1] << 8) | (s[2] << 16);
            // Bytes FF FF FF fill the upper bits to give -1, which maps to about -1.19e-7.
            if (x & 0x800000) x |= ~0xFFFFFF;
            v = static_cast<float>(x) / 8388608.0f;
        } else {
            std::int32_t x;
            std::memcpy(&x, s, 4);
            v = static_cast<float>(static_cast<double>(x) / 2147483648.0);
        }
        // NaN or infinite values, which only float data can produce, are stored as 0.
        a.samples[i] = std::isfinite(v) ? v : 0.0f;
    }
    return a;
}

std::optional<Audio> read(const std::filesystem::path& file, std::string* error) {
    auto bytes = sv::host::readFile(file);
    if (!bytes) {
        fail(error, file.string(), "cannot be read");
        return std::nullopt;
    }
    return parse(*bytes, file.string(), error);
}

std::string encode(const Audio& a, Encoding enc) {
    std::uint16_t bits = enc == Encoding::Pcm16 ? 16 : enc == Encoding::Pcm24 ? 24 : 32;
    std::uint16_t tag = enc == Encoding::Float32 ? 3 : 1;
    std::uint32_t frameBytes = a.channels * (bits / 8u);
    // For example, stereo 24-bit gives 6 bytes per frame, so 1000 frames take 6000 data bytes.
    auto dataLen = static_cast<std::uint32_t>(a.frames() * frameBytes);
    std::string b;
    b.reserve(44 + dataLen);
    b += "RIFF";
    // The RIFF size counts "WAVE" (4), the fmt chunk with its header (24), the data header (8),
    // the samples and the pad byte: 36 + dataLen + pad.
    put32(b, 36 + dataLen + (dataLen & 1));
    b += "WAVEfmt ";
    put32(b, 16);
    put16(b, tag);
    put16(b, a.channels);
    put32(b, a.rate);
    // The byte rate is the rate times the frame size, e.g. 48000 × 4 = 192000 for 16-bit stereo.
    put32(b, a.rate * frameBytes);
    put16(b, static_cast<std::uint16_t>(frameBytes));
    put16(b, bits);
    b += "data";
    put32(b, dataLen);
    for (std::size_t i = 0; i < a.frames() * a.channels; ++i) {
        float v = a.samples[i];
        if (!std::isfinite(v)) v = 0;
        if (enc == Encoding::Float32) {
            char tmp[4];
            std::memcpy(tmp, &v, 4);
            b.append(tmp, 4);
        } else if (enc == Encoding::Pcm16) {
            // Scaling by 32768 and clamping maps 1.0 to 32767 and -1.0 to -32768. lround rounds
            // halves away from zero.
            long x = std::clamp(std::lround(static_cast<double>(v) * 32768.0), -32768L, 32767L);
            put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)));
        } else {
            // The value is written as the low three bytes of its two's complement, least
            // significant first.
            long x = std::clamp(std::lround(static_cast<double>(v) * 8388608.0), -8388608L, 8388607L);
            auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
            b += static_cast<char>(u & 0xFF);
            b += static_cast<char>((u >> 8) & 0xFF);
            b += static_cast<char>((u >> 16) & 0xFF);
        }
    }
    // An odd data length (e.g. one mono 24-bit frame, 3 bytes) gets the pad byte already counted
    // in the RIFF size.
    if (dataLen & 1) b += '\0';
    return b;
}

bool write(const std::filesystem::path& file, const Audio& a, Encoding enc, std::string* error) {
    // Zero channels are refused before encoding, so no file is written for them.
    if (a.channels == 0) return fail(error, file.string(), "no channels");
    if (!sv::host::writeFileAtomic(file, encode(a, enc))) return fail(error, file.string(), "cannot be written");
    return true;
}

}  // namespace sv::wav
