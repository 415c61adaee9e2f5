/*
 * Tests the dB-to-gain conversion and a peak limiter whose peak is the maximum over a 512-frame
 * window across all channels. A plainly written reference limiter rescans every window on every
 * frame. The real limiter must match its gain reduction, hold count and output samples bit for
 * bit, across uneven block sizes and a threshold change between blocks. The other tests trace
 * single cases through the same rules: the 6 dB soft knee, an attack whose hold is armed once, the
 * countdown, exponential release, the 40 dB cap, non-finite samples and reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dsp/gain_math.h"
#include "dsp/peak_limiter.h"
#include "test_signals.h"

namespace {

using Sonvari::PeakLimiter;

TEST(GainMath, DbToGainIsAccurateAndLanesMatchScalar)
{
    EXPECT_EQ(Sonvari::dbToGain(0.0f), 1.0f);
    // Zero must convert exactly for either sign, because a reduction of 0 is passed as -0.0f and
    // must leave samples untouched.
    EXPECT_EQ(Sonvari::dbToGain(-0.0f), 1.0f);
    double worst = 0;
    // Sweeps -200 dB to +60 dB in 0.001 dB steps, 260,001 points, against a double-precision power
    // of ten.
    for (int32_t step = -200000; step <= 60000; ++step) {
        const float db = static_cast<float>(step) * 0.001f;
        const double exact = std::pow(10.0, static_cast<double>(db) / 20.0);
        const float got = Sonvari::dbToGain(db);
        // A few units in the last place, plus what rounding the argument costs
        // (as much as any single-precision power of ten loses).
        const double allowed = (3.0 + std::fabs(db) * 0.1151) / 16777216.0;
        // Keeps the worst ratio of error to allowance, so a single point over its allowance fails
        // the final check.
        worst = std::max(worst, std::fabs(got - exact) / exact / allowed);
        // Every fourth step also runs the four-lane version. Each lane must equal the scalar
        // result exactly, so the vector and scalar paths are interchangeable.
        if (step % 4 == 0) {
            const Sonvari::simd::Float4 four = Sonvari::dbToGain(
                Sonvari::simd::Float4{db, db - 0.001f, db - 0.002f, db - 0.003f});
            for (int l = 0; l < 4; ++l)
                ASSERT_EQ(four[l], Sonvari::dbToGain(db - 0.001f * static_cast<float>(l))) << db;
        }
    }
    EXPECT_LE(worst, 1.0);
}

// The limiter as written out plainly: a full scan of every channel's 512-sample
// window for every frame, with no caching. The fast limiter must match it bit for bit.
struct PlainLimiter {
    int32_t fs;
    int32_t channels;
    float thresholdDb;
    float attackSec = 0.005f, releaseSec = 0.5f;
    // gr is the current reduction in dB. hold counts frames left before release may start, and 0
    // means not armed.
    float gr = 0.0f, hold = 0.0f;
    int32_t writeIndex = 0;
    // One 512-sample ring per channel, zero at start, all written at one shared writeIndex. The
    // current frame and the 511 before it decide the peak.
    std::vector<std::vector<float>> windows;
    PlainLimiter(int32_t rate, int32_t ch, float thr)
        : fs(rate), channels(ch), thresholdDb(thr), windows(static_cast<size_t>(ch), std::vector<float>(512, 0.0f))
    {
    }
    // Turns a time in seconds into a one-pole coefficient, with the time in samples floored at 1,
    // so a time of 0 gives exp(-1).
    float coef(float s) const { return std::exp(-1.0f / std::max(1.0f, static_cast<float>(fs) * s)); }
    void process(std::vector<std::vector<float>>& buf, int32_t from, int32_t n)
    {
        const float attack = coef(attackSec), release = coef(releaseSec);
        for (int32_t i = from; i < from + n; ++i) {
            float peak = 0.0f;
            // The current frame is stored before the scan, so a peak already lowers the gain of
            // its own frame.
            for (int32_t c = 0; c < channels; ++c)
                windows[static_cast<size_t>(c)][static_cast<size_t>(writeIndex)] = buf[static_cast<size_t>(c)][static_cast<size_t>(i)];
            for (int32_t c = 0; c < channels; ++c)
                for (float v : windows[static_cast<size_t>(c)])
                    peak = std::max(peak, std::fabs(v));
            // Silence maps to -200 dB, giving the knee a very negative over instead of the log of
            // zero.
            const float peakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -200.0f;
            const float over = peakDb - thresholdDb;
            float desired = 0.0f;
            // The soft knee is 6 dB wide. Below -3 dB over nothing is asked. From +3 dB the full
            // overshoot is asked. Between them the request is (over + 3)^2 / 12, which meets both
            // ends: 0 at -3 and 36 / 12 = 3 at +3. At over 0 it asks 0.75 dB.
            if (over >= 3.0f)
                desired = over;
            else if (over > -3.0f)
                desired = (over + 3.0f) * (over + 3.0f) / 12.0f;
            // The hold is armed only while it is 0. A new peak during a countdown therefore
            // neither restarts it nor advances it, because the countdown branch is skipped.
            if (desired > gr) {
                gr = (1.0f - attack) * desired + attack * gr;
                if (hold == 0.0f)
                    hold = static_cast<float>(fs) * releaseSec;
            } else if (hold > 0.0f) {
                // While not attacking, gr stays put and the hold drops one per frame. Release
                // starts only on the frame after the hold reaches 0.
                hold = std::max(0.0f, hold - 1.0f);
            } else {
                // Release shrinks gr without looking at desired. If gr falls below desired, the
                // next frame attacks again.
                gr *= release;
            }
            gr = std::clamp(gr, 0.0f, 40.0f);
            // One gain is applied to every channel. With gr at 0 it is dbToGain(-0.0f), exactly 1.
            const float g = Sonvari::dbToGain(-gr);
            for (int32_t c = 0; c < channels; ++c)
                buf[static_cast<size_t>(c)][static_cast<size_t>(i)] *= g;
            // The ring index is shared by all channels and wraps at 512.
            writeIndex = (writeIndex + 1) % 512;
        }
    }
};

void run(PeakLimiter& lim, std::vector<std::vector<float>>& buf, int32_t from, int32_t n)
{
    // Offsets each channel pointer by from, so the limiter sees frames from to from + n - 1 as one
    // block, with its state carried over from earlier calls.
    std::vector<float*> p(buf.size());
    for (size_t c = 0; c < buf.size(); ++c)
        p[c] = buf[c].data() + from;
    lim.process(p.data(), n);
}

TEST(PeakLimiter, MatchesPlainWindowScanBitForBit)
{
    struct Case {
        const char* name;
        int32_t channels;
        float threshold;
        double level;
    } cases[] = {{"mono loud noise", 1, -1.0f, 1.5},   {"stereo around knee", 2, -6.0f, 0.5},
                 {"stereo hot", 2, -1.0f, 4.0},        {"six channels", 6, -3.0f, 1.0},
                 {"quiet, never limits", 2, -1.0f, 0.05}};
    for (const auto& c : cases) {
        const int32_t frames = 48000;
        std::vector<std::vector<float>> a;
        svtest::Rng rng(42);
        for (int32_t ch = 0; ch < c.channels; ++ch) {
            // Each channel has its own noise seed. The shared rng puts a spike at about one frame
            // in 997, with random height up to the case level.
            auto s = svtest::pinkNoise(c.level * 0.3, frames, 10 + static_cast<uint64_t>(ch));
            // Sparse spikes and quiet stretches move the window maximum both ways.
            for (int32_t i = 0; i < frames; ++i) {
                if (rng.next() % 997 == 0)
                    s[static_cast<size_t>(i)] = static_cast<float>(c.level * rng.uniform());
                // Every third 4000-frame stretch is scaled by 0.01 (40 dB down), so the window
                // maximum falls as well as rises.
                if ((i / 4000) % 3 == 2)
                    s[static_cast<size_t>(i)] *= 0.01f;
            }
            a.push_back(s);
        }
        // The copy is taken before processing, so both limiters start from identical input.
        auto b = a;
        PeakLimiter fast(48000, c.channels, c.threshold);
        PlainLimiter plain(48000, c.channels, c.threshold);
        fast.setRelease(0.05f);
        plain.releaseSec = 0.05f;
        int32_t pos = 0;
        int32_t step = 0;
        while (pos < frames) {
            // Block lengths run from 100 to 799 frames, stepping by 37 modulo 700, so block edges
            // land at many positions within the 512-frame window.
            const int32_t n = std::min(frames - pos, 100 + (step * 37) % 700);
            if (step == 20) {  // the chain moves the threshold between blocks
                fast.thresholdDb = c.threshold - 4.0f;
                plain.thresholdDb = c.threshold - 4.0f;
            }
            run(fast, a, pos, n);
            plain.process(b, pos, n);
            pos += n;
            ++step;
            // State is compared after every block, so a divergence is reported close to where it
            // begins.
            ASSERT_EQ(fast.gainReductionDb, plain.gr) << c.name << " at " << pos;
            ASSERT_EQ(fast.holdCounter, plain.hold) << c.name << " at " << pos;
        }
        EXPECT_EQ(a, b) << c.name;
    }
}

TEST(PeakLimiter, PeaksThreeDbUnderThresholdPassUnchanged)
{
    PeakLimiter lim(48000, 2, -1.0f);
    // -4.001 dBFS against a -1 dB threshold is 3.001 dB under, just below the knee. The request is
    // therefore 0, and every sample must come back bit for bit.
    const double amp = svtest::dbToAmplitude(-4.001);
    std::vector<std::vector<float>> buf{svtest::sine(1000, amp, 48000, 48000), svtest::sine(300, amp, 48000, 48000)};
    const auto original = buf;
    run(lim, buf, 0, 48000);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(lim.gainReductionDb, 0.0f);
}

TEST(PeakLimiter, AtThresholdTheKneeAsksForThreeQuartersOfADb)
{
    PeakLimiter lim(48000, 1, 0.0f);
    std::vector<std::vector<float>> buf{std::vector<float>(48000, 1.0f)};
    run(lim, buf, 0, 1);
    // Over is 0, so the knee asks (0 + 3)^2 / 12 = 0.75 dB. One attack step from 0 gives (1 -
    // attackCoef) x 0.75, and a second of steady input settles on 0.75.
    EXPECT_EQ(lim.gainReductionDb, (1.0f - lim.attackCoef) * 0.75f);
    EXPECT_EQ(buf[0][0], Sonvari::dbToGain(-lim.gainReductionDb));
    run(lim, buf, 1, 47999);
    EXPECT_NEAR(lim.gainReductionDb, 0.75f, 1e-5);
}

TEST(PeakLimiter, SingleFullScaleSampleAttacksHoldsThenReleases)
{
    const int32_t fs = 48000;
    PeakLimiter lim(fs, 2, -1.0f);
    lim.setAttack(0.005f);
    lim.setRelease(0.01f);  // hold of 480 samples
    const int32_t frames = 4096;
    std::vector<std::vector<float>> buf(2, std::vector<float>(frames, 0.25f));
    // The 0.25 background is about -12 dBFS, 11 dB under the threshold, so only the spike asks for
    // reduction.
    buf[1][0] = 1.0f;  // the peak in one channel only
    std::vector<float> reduction(frames), hold(frames);
    for (int32_t i = 0; i < frames; ++i) {
        run(lim, buf, i, 1);
        reduction[static_cast<size_t>(i)] = lim.gainReductionDb;
        hold[static_cast<size_t>(i)] = lim.holdCounter;
    }
    // Knee: the peak is 1 dB over the threshold, (1 + 3)^2 / 12.
    const float desired = 16.0f / 12.0f;
    EXPECT_EQ(reduction[0], (1.0f - lim.attackCoef) * desired);
    EXPECT_LT(buf[1][0], 1.0f);
    EXPECT_EQ(buf[0][0], 0.25f * Sonvari::dbToGain(-reduction[0])) << "both channels get the same gain";
    // Attack for as long as the peak is in the window; the hold is armed once and waits.
    const float armed = 48000.0f * 0.01f;
    ASSERT_EQ(armed, 480.0f);
    // Frames 0 to 511 still hold the spike in the ring, so each of them attacks and gr rises
    // strictly. The hold was armed to 480 on frame 0 and does not count down while attacking.
    for (int32_t i = 0; i < 512; ++i) {
        if (i > 0) {
            EXPECT_GT(reduction[static_cast<size_t>(i)], reduction[static_cast<size_t>(i - 1)]);
        }
        EXPECT_EQ(hold[static_cast<size_t>(i)], armed);
    }
    // The peak left the window at frame 512: the hold counts down, the reduction stays.
    for (int32_t i = 512; i < 512 + 480; ++i) {
        EXPECT_EQ(reduction[static_cast<size_t>(i)], reduction[511]);
        // Frame 512 overwrites the spike's slot. From there the hold falls by one per frame and
        // reaches 0 at frame 991.
        EXPECT_EQ(hold[static_cast<size_t>(i)], 480.0f - static_cast<float>(i - 511));
    }
    // Then the exponential release.
    EXPECT_EQ(reduction[992], reduction[991] * lim.releaseCoef);
    // Frame 992 is the first release step. Frame 4095 follows 3104 release steps with a 480-sample
    // time constant, about 6.5 constants, which is far under 1%.
    EXPECT_LT(reduction[frames - 1], 0.01f * reduction[511]);
    // Both channels share one gain, so equal inputs stay equal.
    EXPECT_EQ(buf[0][100], buf[1][100]);
}

TEST(PeakLimiter, SecondAttackDuringHoldDoesNotRestartIt)
{
    PeakLimiter lim(48000, 1, -1.0f);
    lim.setRelease(0.05f);  // hold of 2400 samples
    std::vector<std::vector<float>> buf{std::vector<float>(6000, 0.0f)};
    buf[0][0] = 1.0f;
    buf[0][1000] = 2.0f;  // a higher peak while the hold runs
    // By the plain rules, frame 0 arms a 2400-frame hold. Frames 0 to 511 attack and frames 512 to
    // 999 count down 488, leaving 1912. The +6 dBFS sample at frame 1000 asks for 7 dB, more than
    // gr, so that frame attacks and the hold keeps its value.
    run(lim, buf, 0, 1000);
    const float before = lim.holdCounter;
    ASSERT_GT(before, 0.0f);
    ASSERT_LT(before, 2400.0f);
    run(lim, buf, 1000, 1);
    EXPECT_EQ(lim.holdCounter, before) << "attacking, not re-armed";
}

TEST(PeakLimiter, ReductionNeverExceedsFortyDb)
{
    PeakLimiter lim(48000, 1, -1.0f);
    std::vector<std::vector<float>> buf{std::vector<float>(48000, 1000.0f)};  // +60 dBFS
    run(lim, buf, 0, 48000);
    // Over is 61 dB, so the knee asks for 61 and the clamp stops at 40. 1000 x 10^(-40/20) = 10.
    EXPECT_EQ(lim.gainReductionDb, 40.0f);
    EXPECT_NEAR(buf[0].back(), 10.0f, 1e-3);
}

TEST(PeakLimiter, MonoBehavesLikeEachChannelOfIdenticalStereo)
{
    auto sig = svtest::pinkNoise(0.6, 24000, 3);
    std::vector<std::vector<float>> mono{sig}, stereo{sig, sig};
    PeakLimiter a(48000, 1, -2.0f), b(48000, 2, -2.0f);
    run(a, mono, 0, 24000);
    // The peak is the maximum over channels, so two equal channels give the same gain as one.
    run(b, stereo, 0, 24000);
    EXPECT_EQ(mono[0], stereo[0]);
    EXPECT_EQ(mono[0], stereo[1]);
}

TEST(PeakLimiter, NonFiniteSampleBecomesSilence)
{
    PeakLimiter lim(48000, 2, -1.0f);
    std::vector<std::vector<float>> buf(2, std::vector<float>(2048, 0.1f));
    // NaN and infinity become 0 and do not count as peaks. The rest of the signal sits at 0.1, -20
    // dBFS, below the knee, so no reduction follows.
    buf[0][10] = std::numeric_limits<float>::quiet_NaN();
    buf[1][20] = std::numeric_limits<float>::infinity();
    run(lim, buf, 0, 2048);
    EXPECT_EQ(buf[0][10], 0.0f);
    EXPECT_EQ(buf[1][20], 0.0f);
    EXPECT_EQ(lim.gainReductionDb, 0.0f);
    EXPECT_EQ(buf[0][2047], 0.1f);
}

TEST(PeakLimiter, ResetClearsRunningStateAndTimesAreRecomputed)
{
    PeakLimiter lim(44100, 1, -1.0f);
    // At 44100 Hz the 5 ms default attack is 220.5 samples and the 0.5 s release is 22050 samples.
    // Each becomes exp(-1 / samples).
    EXPECT_EQ(lim.attackCoef, std::exp(-1.0f / (44100.0f * 0.005f)));
    EXPECT_EQ(lim.releaseCoef, std::exp(-1.0f / (44100.0f * 0.5f)));
    lim.setAttack(0.0f);  // below one sample: the formula's floor of 1
    EXPECT_EQ(lim.attackCoef, std::exp(-1.0f));
    std::vector<std::vector<float>> buf{std::vector<float>(1000, 2.0f)};
    run(lim, buf, 0, 1000);
    ASSERT_GT(lim.gainReductionDb, 0.0f);
    // resetState clears the reduction, the hold, the ring index and the window contents, but keeps
    // the threshold.
    lim.resetState();
    EXPECT_EQ(lim.gainReductionDb, 0.0f);
    EXPECT_EQ(lim.holdCounter, 0.0f);
    EXPECT_EQ(lim.writeIndex, 0);
    EXPECT_EQ(lim.windowPeak(), 0.0f);
    EXPECT_EQ(lim.thresholdDb, -1.0f);
}

}  // namespace
