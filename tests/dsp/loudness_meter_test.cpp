/*
 * Checks LoudnessMeter against fixed expectations and against libebur128 as an independent
 * reference. The feed helper hands planar channel pointers to process in chunks of any size. At 48
 * kHz the meter gathers 3000-frame blocks in blockFrames and blockBuffer; each closing block's
 * power enters momentaryRing (six blocks) and, if audible, gatedRing (48 blocks). momentaryLufs,
 * shortTermLufs and maxMomentaryLufs come from these rings and stay at -100 until the first block
 * closes. The oracle suite feeds the same samples to both meters and compares windows covering the
 * same stretch.
 */
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/loudness_meter.h"
#include "test_signals.h"

namespace {

using Sonvari::LoudnessMeter;

// Feeds planar channels to the meter in blocks of `block` frames.
void feed(LoudnessMeter& meter, std::vector<std::vector<float>>& channels, int32_t block = 480)
{
    // Every channel must be as long as channel 0, which sets the frame count.
    const int32_t frames = static_cast<int32_t>(channels[0].size());
    std::vector<const float*> ptrs(channels.size());
    for (int32_t pos = 0; pos < frames; pos += block) {
        // The last chunk may be shorter: 3000 frames in chunks of 480 end with 120.
        const int32_t n = std::min(block, frames - pos);
        for (size_t c = 0; c < channels.size(); ++c)
            ptrs[c] = channels[c].data() + pos;
        meter.process(ptrs.data(), n, static_cast<int32_t>(channels.size()));
    }
}

TEST(LoudnessMeter, LevelsStayAtFloorUntilFirstBlockCloses)
{
    LoudnessMeter meter(48000, 2);
    std::vector<std::vector<float>> loud{svtest::sine(1000, 0.5, 2999, 48000), svtest::sine(1000, 0.5, 2999, 48000)};
    // Chunks of 1000, 1000 and 999 frames leave the first block one frame short of closing.
    feed(meter, loud, 1000);
    EXPECT_EQ(meter.shortTermLufs, -100.0f);
    EXPECT_EQ(meter.momentaryLufs, -100.0f);
    EXPECT_EQ(meter.maxMomentaryLufs, -100.0f);
    EXPECT_EQ(meter.blockFrames, 2999);

    std::vector<std::vector<float>> one{{0.5f}, {0.5f}};
    // The single frame closes the block, and its power becomes the only entry of both rings, so
    // all three levels agree.
    feed(meter, one);
    EXPECT_EQ(meter.blockFrames, 0);
    EXPECT_GT(meter.momentaryLufs, -20.0f);
    EXPECT_EQ(meter.shortTermLufs, meter.momentaryLufs);  // one block in both rings
    EXPECT_EQ(meter.maxMomentaryLufs, meter.momentaryLufs);

    // reset must clear the levels, the partial block, both rings and every filter state value.
    meter.reset();
    EXPECT_EQ(meter.shortTermLufs, -100.0f);
    EXPECT_EQ(meter.momentaryLufs, -100.0f);
    EXPECT_EQ(meter.maxMomentaryLufs, -100.0f);
    EXPECT_EQ(meter.blockFrames, 0);
    EXPECT_EQ(meter.momentaryRing.size(), 0);
    EXPECT_EQ(meter.gatedRing.size(), 0);
    for (const auto& st : meter.filterState)
        for (float v : st)
            EXPECT_EQ(v, 0.0f);
}

TEST(LoudnessMeter, SilenceLowersMomentaryButKeepsShortTerm)
{
    LoudnessMeter meter(48000, 2);
    std::vector<std::vector<float>> loud{svtest::sine(1000, 0.3, 48000, 48000), svtest::sine(1000, 0.3, 48000, 48000)};
    feed(meter, loud);
    const float shortTerm = meter.shortTermLufs;
    const float peak = meter.maxMomentaryLufs;
    ASSERT_GT(shortTerm, -20.0f);

    std::vector<std::vector<float>> quiet(2, std::vector<float>(3000, 0.0f));
    // The first silent block still carries the filters' decaying tail, which is audible.
    feed(meter, quiet);
    const float withTail = meter.shortTermLufs;
    std::vector<float> momentary{meter.momentaryLufs};
    for (int b = 1; b < 8; ++b) {
        feed(meter, quiet);
        momentary.push_back(meter.momentaryLufs);
        EXPECT_EQ(meter.shortTermLufs, withTail) << "after silent block " << b;
        EXPECT_EQ(meter.maxMomentaryLufs, peak) << "the maximum never decreases";
    }
    // Because the tail block is audible it joins the gated ring and shifts the short-term mean
    // slightly, so only closeness is required; the pure silence after it stays out of the gated
    // ring and leaves the value unchanged.
    EXPECT_NEAR(withTail, shortTerm, 0.5);
    for (size_t b = 1; b < momentary.size(); ++b)
        EXPECT_LE(momentary[b], momentary[b - 1]);
    EXPECT_LT(momentary[5], -40.0f);
    // Index 6 follows the tail block and six silent ones, so the six-block momentary ring holds
    // only zero power.
    EXPECT_EQ(momentary[6], -100.0f) << "six blocks of pure silence";
}

TEST(LoudnessMeter, FullScaleSineReadsMinusThreeInOneChannelAndZeroInTwo)
{
    const int32_t frames = 48000 * 2;
    struct Case {
        const char* name;
        bool right;
        float expected;
    } cases[] = {{"left only", false, -3.01f}, {"both channels", true, 0.0f}};
    for (const auto& c : cases) {
        LoudnessMeter meter(48000, 2);
        std::vector<std::vector<float>> ch{svtest::sine(1000, 1.0, frames, 48000),
                                           c.right ? svtest::sine(1000, 1.0, frames, 48000)
                                                   : std::vector<float>(frames, 0.0f)};
        feed(meter, ch);
        // A full-scale sine has mean square 0.5, or -3.01 dB, in one channel; the second channel
        // doubles the power to 0 dB.
        EXPECT_NEAR(meter.momentaryLufs, c.expected, 0.1) << c.name;
        EXPECT_NEAR(meter.shortTermLufs, c.expected, 0.1) << c.name;
    }
}

TEST(LoudnessMeter, CoefficientsPerSampleRate)
{
    const std::array<float, 10> fixed{1.5351249f, -2.6916962f, 1.1983929f, -1.6906593f, 0.73248076f,
                                      1.0f,       -2.0f,       1.0f,       -1.9900475f, 0.99007225f};
    // At 48 kHz the table must match exactly; the first five entries feed one biquad stage and the
    // last five a second, each with a normalised leading denominator of 1.
    EXPECT_EQ(LoudnessMeter(48000, 1).coefficients, fixed);

    // Other rates are designed; check them against the same formulas in double precision.
    for (int32_t fs : {44100, 96000, 32000}) {
        const double a = std::pow(10.0, 0.1);
        double w0 = 2 * std::numbers::pi * 1681.0 / fs;
        const double sa = std::sqrt(a) * std::sin(w0) / 0.7071;
        const double a0 = (a + 1) - (a - 1) * std::cos(w0) + sa;
        // The second stage is a high-pass at 38 Hz.
        const double hw = 2 * std::numbers::pi * 38.0 / fs;
        const double h0 = 1 + std::sin(hw);
        const double expected[10] = {a * ((a + 1) + (a - 1) * std::cos(w0) + sa) / a0,
                                     -2 * a * ((a - 1) + (a + 1) * std::cos(w0)) / a0,
                                     a * ((a + 1) + (a - 1) * std::cos(w0) - sa) / a0,
                                     2 * ((a - 1) - (a + 1) * std::cos(w0)) / a0,
                                     ((a + 1) - (a - 1) * std::cos(w0) - sa) / a0,
                                     (1 + std::cos(hw)) / 2 / h0,
                                     -(1 + std::cos(hw)) / h0,
                                     (1 + std::cos(hw)) / 2 / h0,
                                     -2 * std::cos(hw) / h0,
                                     (1 - std::sin(hw)) / h0};
        // Designed coefficients are stored as float, so they are compared with a 2e-5 tolerance
        // instead of exactly.
        const auto k = LoudnessMeter(fs, 2).coefficients;
        for (int i = 0; i < 10; ++i)
            EXPECT_NEAR(k[i], expected[i], 2e-5) << fs << " Hz, coefficient " << i;
    }

    // The filter runs with those coefficients: a steady sine reads as their response predicts.
    for (int32_t fs : {44100, 48000}) {
        for (double f : {100.0, 1000.0, 6000.0}) {
            LoudnessMeter meter(fs, 1);
            std::vector<std::vector<float>> sig{svtest::sine(f, 0.5, fs * 2, fs)};
            feed(meter, sig);
            std::array<double, 10> k{};
            std::copy(meter.coefficients.begin(), meter.coefficients.end(), k.begin());
            const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
            const auto stage = [&](int o) {
                return std::norm((k[o] + k[o + 1] * z + k[o + 2] * z * z) / (1.0 + k[o + 3] * z + k[o + 4] * z * z));
            };
            // A sine of amplitude 0.5 has mean square 0.125; the stage responses scale that power,
            // and the -0.691 offset matches the meter's conversion.
            const double expected = 10.0 * std::log10(0.125 * stage(0) * stage(5)) - 0.691;
            EXPECT_NEAR(meter.momentaryLufs, expected, 0.02) << fs << " Hz, sine of " << f << " Hz";
        }
    }
}

TEST(LoudnessMeter, MeanBlockLoudness)
{
    Sonvari::BlockRing ring(6);
    // An empty ring and a ring whose mean is zero both read as the -100 floor.
    EXPECT_EQ(Sonvari::meanBlockLoudness(ring), -100.0f);
    ring.push(0.0f);
    EXPECT_EQ(Sonvari::meanBlockLoudness(ring), -100.0f);
    ring.push(2e-10f);  // mean 1e-10 is not below the floor
    // The mean of 0 and 2e-10 is 1e-10, giving -100 - 0.691, so a value below -100 is still
    // returned.
    EXPECT_EQ(Sonvari::meanBlockLoudness(ring), 10.0f * std::log10(1e-10f) - 0.691f);
    for (int i = 0; i < 10; ++i)
        ring.push(0.5f);
    EXPECT_EQ(ring.size(), 6);
    EXPECT_EQ(Sonvari::meanBlockLoudness(ring), 10.0f * std::log10(0.5f) - 0.691f);
    ring.push(0.25f);
    // at indexes oldest first: after the 0.25 push the ring holds five 0.5 values and then 0.25.
    EXPECT_EQ(ring.at(0), 0.5f);
    EXPECT_EQ(ring.at(5), 0.25f);
}

TEST(LoudnessMeter, GatedRingHoldsOnlyAudibleBlocksAndAtMost48)
{
    LoudnessMeter meter(48000, 1);
    std::vector<std::vector<float>> loud{svtest::sine(1000, 0.5, 3000 * 60, 48000)};
    feed(meter, loud, 3000);
    // Sixty loud blocks leave only the newest 48 in the gated ring and the newest six in the
    // momentary ring.
    EXPECT_EQ(meter.gatedRing.size(), 48);
    EXPECT_EQ(meter.momentaryRing.size(), 6);
    // A block far below -70 LUFS enters the momentary ring only.
    meter.reset();
    // Amplitude 1e-4 gives a mean square of 5e-9, about -83 dB, well under the -70 gate.
    std::vector<std::vector<float>> faint{svtest::sine(1000, 1e-4, 3000 * 3, 48000)};
    feed(meter, faint, 3000);
    EXPECT_EQ(meter.gatedRing.size(), 0);
    EXPECT_EQ(meter.momentaryRing.size(), 3);
    EXPECT_EQ(meter.shortTermLufs, -100.0f);
    EXPECT_LT(meter.momentaryLufs, -70.0f);
    EXPECT_GT(meter.momentaryLufs, -100.0f);
}

TEST(LoudnessMeter, NonFiniteSampleCountsAsSilence)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float b : bad) {
        std::vector<std::vector<float>> clean{svtest::sine(440, 0.3, 48000, 48000)};
        auto dirty = clean;
        clean[0][1234] = 0.0f;
        dirty[0][1234] = b;
        LoudnessMeter a(48000, 1), d(48000, 1);
        feed(a, clean);
        feed(d, dirty);
        // Exact equality means a non-finite sample must affect the meter exactly as a zero at the
        // same position does.
        EXPECT_EQ(a.momentaryLufs, d.momentaryLufs);
        EXPECT_EQ(a.shortTermLufs, d.shortTermLufs);
        EXPECT_TRUE(std::isfinite(d.momentaryLufs));
    }
}

TEST(LoudnessMeter, BlockSplitDoesNotChangeResults)
{
    std::vector<std::vector<float>> sig{svtest::pinkNoise(0.1, 48000, 7), svtest::pinkNoise(0.1, 48000, 8)};
    LoudnessMeter a(48000, 2), b(48000, 2);
    feed(a, sig, 48000);
    // Chunks of 37 frames cross block edges at many different offsets; the results and even the
    // partial block buffer must match a single 48000-frame call bit for bit.
    feed(b, sig, 37);
    EXPECT_EQ(a.momentaryLufs, b.momentaryLufs);
    EXPECT_EQ(a.shortTermLufs, b.shortTermLufs);
    EXPECT_EQ(a.blockBuffer, b.blockBuffer);
}

// --- libebur128 as the independent reference --------------------------------

struct OracleCase {
    std::string signal;  // "sine" or "pink"
    int channels;
    double levelDb;
};

std::string oracleName(const testing::TestParamInfo<OracleCase>& info)
{
    const auto& p = info.param;
    // Yields names such as "pink_stereo_m23"; a 0 dB level gives "m0".
    return p.signal + (p.channels == 1 ? "_mono_" : "_stereo_") + "m" + std::to_string(static_cast<int>(-p.levelDb));
}

class MeterOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(MeterOracle, AgreesWithLibebur128)
{
    const auto& p = GetParam();
    const int32_t fs = 48000;
    const int32_t frames = fs * 5;
    std::vector<std::vector<float>> ch;
    for (int c = 0; c < p.channels; ++c) {
        // Channels get sines of 997 and 1000 Hz with different phases, and the pink noise a
        // different seed per channel, so the stereo channels are not identical.
        if (p.signal == "sine")
            ch.push_back(svtest::sine(997.0 + 3.0 * c, svtest::dbToAmplitude(p.levelDb), frames, fs, 0.3 * c));
        else
            ch.push_back(svtest::pinkNoise(svtest::dbToAmplitude(p.levelDb), frames, 100 + c));
    }

    // ebur128_destroy takes a pointer to the pointer, hence the lambda as deleter.
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> ref(
        ebur128_init(static_cast<unsigned>(p.channels), fs, EBUR128_MODE_M | EBUR128_MODE_S),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    ASSERT_TRUE(ref);
    if (p.channels == 1)
        ebur128_set_channel(ref.get(), 0, EBUR128_LEFT);

    LoudnessMeter meter(fs, p.channels);
    // libebur128 takes interleaved frames while the meter takes planar pointers, so each
    // 3000-frame chunk is copied both ways.
    std::vector<float> interleaved(static_cast<size_t>(3000 * p.channels));
    std::vector<const float*> ptrs(ch.size());
    int compared = 0;
    for (int32_t pos = 0; pos + 3000 <= frames; pos += 3000) {
        for (int c = 0; c < p.channels; ++c) {
            ptrs[static_cast<size_t>(c)] = ch[static_cast<size_t>(c)].data() + pos;
            for (int i = 0; i < 3000; ++i)
                interleaved[static_cast<size_t>(i * p.channels + c)] = ch[static_cast<size_t>(c)][static_cast<size_t>(pos + i)];
        }
        meter.process(ptrs.data(), 3000, p.channels);
        ASSERT_EQ(ebur128_add_frames_float(ref.get(), interleaved.data(), 3000), EBUR128_SUCCESS);
        // Comparison starts at pos 144000, when 147000 frames are in and 48 blocks (3 s) are full;
        // with 240000 frames that gives 32 comparisons.
        if (pos + 3000 < fs * 3 + 3000)
            continue;  // both windows full, and the filters long settled
        // The same stretch of samples: 6 blocks of 3000 frames and 48 of them.
        double m375 = 0, s3000 = 0;
        // 6 blocks of 3000 frames at 48 kHz span 375 ms and 48 blocks span 3000 ms, so the
        // reference reports these exact windows.
        ASSERT_EQ(ebur128_loudness_window(ref.get(), 375, &m375), EBUR128_SUCCESS);
        ASSERT_EQ(ebur128_loudness_window(ref.get(), 3000, &s3000), EBUR128_SUCCESS);
        EXPECT_NEAR(meter.momentaryLufs, m375, 0.05) << "at frame " << pos;
        EXPECT_NEAR(meter.shortTermLufs, s3000, 0.05) << "at frame " << pos;
        // libebur128's own momentary (400 ms) and short-term values.
        double m = 0, s = 0;
        ASSERT_EQ(ebur128_loudness_momentary(ref.get(), &m), EBUR128_SUCCESS);
        ASSERT_EQ(ebur128_loudness_shortterm(ref.get(), &s), EBUR128_SUCCESS);
        EXPECT_NEAR(meter.shortTermLufs, s, 0.05) << "at frame " << pos;
        // libebur128's momentary spans 400 ms, not the meter's 375, so it is compared only for a
        // steady sine, whose level does not depend on the window length.
        if (p.signal == "sine") {
            EXPECT_NEAR(meter.momentaryLufs, m, 0.05) << "at frame " << pos;
        }
        ++compared;
    }
    EXPECT_GT(compared, 10);
}

std::vector<OracleCase> oracleCases()
{
    std::vector<OracleCase> cases;
    for (const char* s : {"sine", "pink"})
        for (int channels : {1, 2})
            for (double level : {0.0, -10.0, -23.0, -40.0, -60.0})
                cases.push_back({s, channels, level});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stationary, MeterOracle, testing::ValuesIn(oracleCases()), oracleName);

}  // namespace
