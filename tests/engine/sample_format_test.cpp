// Reading mix formats and moving samples in and out of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/sample_format.h"

namespace {

using K = Sonvari::SampleKind;

TEST(SampleFormat, KindFollowsTagSubFormatAndContainer) {
    // A sub-format that is neither PCM nor IEEE float, used for the refused case.
    const GUID other{0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // An extensible 48 kHz stereo format with a container size and a valid-bit count, which may
    // differ.
    auto ext = [](const GUID& sub, WORD bits, WORD valid) {
        return sv::wave::extensible(sub, 48000, 2, bits, valid);
    };
    // A plain format with a tag, 48 kHz stereo. The zero-initialised extension fields stay zero.
    auto plain = [](WORD tag, WORD bits) {
        WAVEFORMATEXTENSIBLE f{};
        f.Format = sv::wave::simple(tag, 48000, 2, bits);
        return f;
    };
    WAVEFORMATEXTENSIBLE shortExtension = ext(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32);
    // The extensible fields take 22 bytes after the base header, so a cbSize of 21 leaves no room
    // for the sub-format.
    shortExtension.Format.cbSize = 21;
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        std::optional<K> kind;
    };
    // The container size decides the kind: 20 valid bits in 24 give Int24, and 24 valid bits in 32
    // give Int32. Valid bits above the container size, 8-bit PCM and 64-bit float are refused with
    // nullopt.
    const Case cases[] = {
        {"IEEE float tag", plain(WAVE_FORMAT_IEEE_FLOAT, 32), K::Float32},
        {"extensible float", ext(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32), K::Float32},
        {"extensible PCM 16", ext(KSDATAFORMAT_SUBTYPE_PCM, 16, 16), K::Int16},
        {"extensible PCM 24 in 24", ext(KSDATAFORMAT_SUBTYPE_PCM, 24, 24), K::Int24},
        {"extensible PCM 20 in 24", ext(KSDATAFORMAT_SUBTYPE_PCM, 24, 20), K::Int24},
        {"extensible PCM 24 in 32", ext(KSDATAFORMAT_SUBTYPE_PCM, 32, 24), K::Int32},
        {"extensible PCM 32", ext(KSDATAFORMAT_SUBTYPE_PCM, 32, 32), K::Int32},
        {"plain PCM 16", plain(WAVE_FORMAT_PCM, 16), K::Int16},
        {"plain PCM 24", plain(WAVE_FORMAT_PCM, 24), K::Int24},
        {"plain PCM 32", plain(WAVE_FORMAT_PCM, 32), K::Int32},
        {"plain PCM 8 refused", plain(WAVE_FORMAT_PCM, 8), std::nullopt},
        {"extensible PCM 8 refused", ext(KSDATAFORMAT_SUBTYPE_PCM, 8, 8), std::nullopt},
        {"64-bit float refused", plain(WAVE_FORMAT_IEEE_FLOAT, 64), std::nullopt},
        {"other tag refused", plain(0x0092, 16), std::nullopt},
        {"other sub-format refused", ext(other, 16, 16), std::nullopt},
        {"valid bits wider than the container refused", ext(KSDATAFORMAT_SUBTYPE_PCM, 16, 24), std::nullopt},
        {"extensible too short to hold a sub-format refused", shortExtension, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Sonvari::sampleKindOf(c.format.Format), c.kind) << c.name;
}

// Values on each format's grid come back exactly; beyond full scale they are
// clamped and non-finite samples turn into silence.
TEST(SampleFormat, IntegerAndFloatSamplesRoundTrip) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        K kind;
        std::vector<float> in;
        std::vector<float> out;
    };
    // Int24 clamps +1.0 and above to 8388607/8388608 but keeps -1.0 exactly. The grid values
    // 1/2^23 and -3/2^23 come back unchanged.
    const Case cases[] = {
        {K::Float32, {0.25f, -0.5f, 1.5f, -2.0f, nan, inf}, {0.25f, -0.5f, 1.0f, -1.0f, 0.0f, 0.0f}},
        {K::Int24,
         {0.5f, -1.0f, 1.0f / 8388608.0f, -3.0f / 8388608.0f, 1.0f, 2.0f, -2.0f, nan},
         {0.5f, -1.0f, 1.0f / 8388608.0f, -3.0f / 8388608.0f, 8388607.0f / 8388608.0f, 8388607.0f / 8388608.0f,
          -1.0f, 0.0f}},
        {K::Int32,
         {0.5f, -1.0f, 0.123456f, -0.75f, 1.0f, -3.0f, inf},
         {0.5f, -1.0f, 0.123456f, -0.75f, 1.0f, -1.0f, 0.0f}},  // 2^31 - 1 reads back as 1.0f in float
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Sonvari::sampleKindName(c.kind));
        // One guard byte of 0xEE past the samples must survive the write.
        std::vector<BYTE> bytes(c.in.size() * Sonvari::sampleBytes(c.kind) + 1, 0xEE);
        std::uint32_t dither = 1;
        Sonvari::writeInterleaved(c.in.data(), bytes.data(), c.in.size(), c.kind, dither);
        EXPECT_EQ(bytes.back(), 0xEE) << "wrote past the samples";
        // Prefilled with 7.0, so a sample the read skips shows up as a mismatch.
        std::vector<float> back(c.in.size(), 7.0f);
        Sonvari::readInterleaved(bytes.data(), back.size(), c.kind, back.data());
        EXPECT_EQ(back, c.out);
    }
}

// 24-bit samples are three little-endian bytes each, packed without padding,
// and 32-bit integers use the whole range.
TEST(SampleFormat, IntegerLayouts) {
    const float in[] = {0.5f, -1.0f / 8388608.0f};
    std::uint32_t dither = 1;
    BYTE b24[6] = {};
    Sonvari::writeInterleaved(in, b24, 2, K::Int24, dither);
    // 0.5 times 2^23 is 0x400000, stored low byte first as 00 00 40. -1/2^23 is -1, which is FF FF
    // FF.
    const BYTE want24[6] = {0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(b24, want24, 6), 0);
    std::int32_t b32[2] = {};
    Sonvari::writeInterleaved(in, reinterpret_cast<BYTE*>(b32), 2, K::Int32, dither);
    // 32-bit output scales by 2^31: 0.5 gives 0x40000000, and -1/2^23 gives -2^31/2^23 = -256.
    EXPECT_EQ(b32[0], 0x40000000);
    EXPECT_EQ(b32[1], -256);
    // The dither state is left at its seed because only 16-bit writes advance it.
    EXPECT_EQ(dither, 1u) << "only 16-bit output is dithered";
}

// 16-bit output keeps its triangular dither: within a step or two of the
// value, never the same pattern for a constant input, clamped at full scale.
TEST(SampleFormat, SixteenBitOutputIsDitheredAndClamped) {
    // 4096 constant samples of 0.1 come after three edge cases: above full scale, below it, and
    // NaN.
    std::vector<float> in(4096, 0.1f);
    in[0] = 3.0f;
    in[1] = -3.0f;
    in[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::int16_t> out(in.size());
    std::uint32_t dither = 12345;
    Sonvari::writeInterleaved(in.data(), reinterpret_cast<BYTE*>(out.data()), in.size(), K::Int16, dither);
    EXPECT_EQ(out[0], 32767);
    // Negative overload clamps to -32767, not -32768.
    EXPECT_EQ(out[1], -32767);
    // NaN becomes silence, but dither may still move it by one step.
    EXPECT_LE(std::abs(out[2]), 1);
    bool varied = false;
    for (std::size_t i = 3; i < out.size(); ++i) {
        // 0.1 times 32767 is 3276.7. Dither keeps each sample within 2 of it, while the next check
        // requires the samples not to be all the same.
        EXPECT_NEAR(out[i], 3276.7, 2.0);
        varied = varied || out[i] != out[3];
    }
    EXPECT_TRUE(varied);
    std::vector<float> back(in.size());
    Sonvari::readInterleaved(reinterpret_cast<const BYTE*>(out.data()), out.size(), K::Int16, back.data());
    EXPECT_NEAR(back[10], 0.1f, 2.0f / 32768.0f);
}

TEST(SampleFormat, StereoIsTakenFromTheFirstTwoChannelsOfUnalignedData) {
    // Three channels of 24-bit samples, one byte into the buffer.
    const float frames[] = {0.5f, -0.5f, 0.25f, -0.25f, 0.125f, 0.75f};
    // 18 bytes hold six 24-bit samples, starting one byte in so that the reads are unaligned.
    std::vector<BYTE> bytes(1 + 6 * 3);
    std::uint32_t dither = 0;
    Sonvari::writeInterleaved(frames, bytes.data() + 1, 6, K::Int24, dither);
    float left[2] = {}, right[2] = {};
    // Two frames of three channels: left takes channel 0 and right takes channel 1, and channel 2
    // is skipped.
    Sonvari::readStereo(bytes.data() + 1, 2, 3, K::Int24, left, right);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(right[0], -0.5f);
    EXPECT_EQ(left[1], -0.25f);
    EXPECT_EQ(right[1], 0.125f);
    // Read as one channel, the same bytes are six mono frames. Frame 1 is the second sample, -0.5,
    // copied to both sides.
    Sonvari::readStereo(bytes.data() + 1, 2, 1, K::Int24, left, right);  // mono: both sides the same
    EXPECT_EQ(left[1], -0.5f);
    EXPECT_EQ(right[1], -0.5f);
}

}  // namespace
