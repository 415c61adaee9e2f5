/*
 * Tests DspEngine, which meters each planar block and runs a gain controller towards a target
 * loudness. The controller works with a ceiling, a boost allowance, a hold after drops and an
 * integrator, can take model decisions every second block, and feeds a limiter. Stream holds
 * per-channel buffers and the pointer array that process takes, and runSine advances a sample
 * position so the sines continue across blocks. Many tests set the engine's public state directly,
 * run one block, and compare the fields with values worked out by hand from the same formulas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/dsp_engine.h"
#include "dsp/loudness_meter.h"
#include "sv_test.h"
#include "test_signals.h"

namespace {

using Sonvari::DspEngine;
using Sonvari::DspEngineConfig;

// The chain's model bundle reads the user's preferences, so every case runs in its own host root.
class DspEngineTest : public svtest::HostRootTest {
protected:
    // 48 kHz, the channel count and the target, then a -1 dB limiter threshold, the 12 dB that
    // caps the gain, limiter attack 5 ms and release 100 ms, and enabled.
    static DspEngineConfig config(int32_t channels = 2, float target = -23.0f)
    {
        return DspEngineConfig{48000, channels, target, -1.0f, 12.0f, 0.005f, 0.1f, true, false};
    }
};

// Planar buffers for a stream, filled block by block from per-channel generators.
struct Stream {
    std::vector<std::vector<float>> ch;
    std::vector<float*> ptrs;
    // ptrs holds each channel's data pointer in the form process takes.
    Stream(int32_t channels, int32_t frames) : ch(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames))), ptrs(static_cast<size_t>(channels))
    {
        for (size_t c = 0; c < ch.size(); ++c)
            ptrs[c] = ch[c].data();
    }
    // A stereo-identical sine block continuing at sample `pos`.
    void sine(double amplitude, int64_t pos, double freq = 960.0)
    {
        // Every channel gets the same samples. The phase uses the absolute position, so each block
        // continues where the last one stopped.
        for (auto& c : ch)
            for (size_t i = 0; i < c.size(); ++i)
                c[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(pos + static_cast<int64_t>(i)) / 48000.0));
    }
    float* const* data() { return ptrs.data(); }
    int32_t frames() const { return static_cast<int32_t>(ch[0].size()); }
};

// Runs `blocks` blocks of a stationary sine through the chain.
void runSine(DspEngine& e, Stream& s, double amplitude, int blocks, int64_t& pos)
{
    for (int b = 0; b < blocks; ++b) {
        s.sine(amplitude, pos);
        e.process(s.data(), s.frames());
        pos += s.frames();
    }
}

// With enabled false, process leaves every sample as it was, bit for bit and NaN included, and
// neither the meter nor the limiter moves.
TEST_F(DspEngineTest, DisabledChainLeavesSamplesAndMeterUntouched)
{
    auto cfg = config();
    cfg.enabled = false;
    DspEngine e(cfg);
    Stream s(2, 4800);
    s.sine(3.0, 0);  // far over the ceiling
    s.ch[0][7] = std::numeric_limits<float>::quiet_NaN();
    const auto before = s.ch;
    e.process(s.data(), s.frames());
    // memcmp is used because NaN never equals itself, so comparing the vectors would fail on the
    // channel that holds it.
    EXPECT_EQ(std::memcmp(s.ch[0].data(), before[0].data(), before[0].size() * sizeof(float)), 0);
    EXPECT_EQ(s.ch[1], before[1]);
    EXPECT_EQ(e.meter->blockFrames, 0);
    EXPECT_EQ(e.meter->momentaryLufs, -100.0f);
    EXPECT_EQ(e.limiter->gainReductionDb, 0.0f);
}

// The 10 ms level is the mean square over the first 480 frames, or over the whole block if it is
// shorter, of at most the first two channels. It is taken in dB minus 0.691.
TEST_F(DspEngineTest, TenMillisecondLevel)
{
    const auto expectedDb = [](const std::vector<std::vector<float>>& ch, int used, int32_t w) {
        double sum = 0;
        for (int c = 0; c < used; ++c)
            for (int32_t i = 0; i < w; ++i)
                sum += static_cast<double>(ch[static_cast<size_t>(c)][static_cast<size_t>(i)]) * ch[static_cast<size_t>(c)][static_cast<size_t>(i)];
        // For example, a mean square of 0.01 gives 20 log10(0.1) - 0.691 = -20.691.
        return static_cast<float>(20.0 * std::log10(std::sqrt(sum / (static_cast<double>(w) * used))) - 0.691);
    };
    struct Case {
        const char* name;
        int32_t channels;
        int32_t frames;
        int used;   // channels that enter the level
        int32_t w;  // frames that enter the level
        bool silentHead;
    } cases[] = {
        {"mono", 1, 960, 1, 480, false},
        {"stereo", 2, 960, 2, 480, false},
        {"short block uses all of it", 2, 100, 2, 100, false},
        {"four channels: only the first two", 4, 960, 2, 480, false},
        {"only the first 10 ms count", 2, 960, 2, 480, true},
    };
    for (const auto& c : cases) {
        DspEngine e(config(c.channels));
        Stream s(c.channels, c.frames);
        svtest::Rng rng(5);
        for (int32_t ch = 0; ch < c.channels; ++ch)
            for (int32_t i = 0; i < c.frames; ++i)
                s.ch[static_cast<size_t>(ch)][static_cast<size_t>(i)] =
                    (c.silentHead && i < 480) ? 0.0f : static_cast<float>(0.2 * rng.uniform() * (ch + 1));
        const auto input = s.ch;
        e.process(s.data(), s.frames());
        if (c.silentHead) {
            // A silent first 10 ms reads -200 dB and is no transient, even though the rest of the
            // block is loud.
            EXPECT_EQ(e.lastBlock.level10msDb, -200.0f) << c.name;
            EXPECT_FALSE(e.lastBlock.transient) << c.name;
        } else {
            EXPECT_FLOAT_EQ(e.lastBlock.level10msDb, expectedDb(input, c.used, c.w)) << c.name;
            EXPECT_TRUE(e.lastBlock.transient) << c.name << ": loud against a silent meter";
        }
    }
}

TEST_F(DspEngineTest, ChainMetersExactlyLikeAStandaloneMeter)
{
    // The chain lets its meter take part of a block in the gain loop; the
    // readings must not depend on that.
    struct Case {
        int32_t channels;
        int32_t block;
    } cases[] = {{2, 480}, {2, 3000}, {2, 4500}, {2, 7001}, {2, 1}, {1, 441}, {4, 1024}, {6, 480}, {3, 2999}};
    for (const auto& c : cases) {
        DspEngine e(config(c.channels));
        Sonvari::LoudnessMeter reference(48000, c.channels);
        // At least 30,000 frames, and at least four blocks when the block is large.
        const int32_t frames = std::max(30000, c.block * 4);
        std::vector<std::vector<float>> input;
        for (int32_t ch = 0; ch < c.channels; ++ch)
            input.push_back(svtest::pinkNoise(0.1 * (ch + 1), frames, 70 + static_cast<uint64_t>(ch)));
        // A NaN in one channel checks that the chain meters it the same way as the meter on its
        // own.
        input[0][frames / 3] = std::numeric_limits<float>::quiet_NaN();
        Stream s(c.channels, c.block);
        std::vector<const float*> ref(static_cast<size_t>(c.channels));
        // Only whole blocks are fed; a tail shorter than a block is dropped.
        for (int32_t pos = 0; pos + c.block <= frames; pos += c.block) {
            for (int32_t ch = 0; ch < c.channels; ++ch) {
                std::copy_n(input[static_cast<size_t>(ch)].begin() + pos, c.block, s.ch[static_cast<size_t>(ch)].begin());
                ref[static_cast<size_t>(ch)] = input[static_cast<size_t>(ch)].data() + pos;
            }
            e.process(s.data(), c.block);
            reference.process(ref.data(), c.block, c.channels);
            // ASSERT stops at the first block where the readings part, and the message names the
            // layout and the position.
            ASSERT_EQ(e.meter->blockFrames, reference.blockFrames) << c.channels << "/" << c.block << " at " << pos;
            ASSERT_EQ(e.meter->momentaryLufs, reference.momentaryLufs) << c.channels << "/" << c.block << " at " << pos;
            ASSERT_EQ(e.meter->shortTermLufs, reference.shortTermLufs) << c.channels << "/" << c.block << " at " << pos;
            ASSERT_EQ(e.meter->filterState, reference.filterState) << c.channels << "/" << c.block << " at " << pos;
        }
        EXPECT_GT(e.meter->momentaryLufs, -40.0f);
    }
}

// Channels 0 and 2 carry one signal and 1 and 3 another, so equal outputs in each pair show a
// single gain for all. A sine at 0.9 is loud enough to pull the gain under -3 dB.
TEST_F(DspEngineTest, AllChannelsGetTheSameGain)
{
    DspEngine e(config(4));
    Stream s(4, 480);
    int64_t pos = 0;
    for (int b = 0; b < 300; ++b) {
        s.sine(0.9, pos);
        s.ch[1] = s.ch[0];
        // Changing one sample keeps channel 1 from being a copy of channel 0.
        s.ch[1][3] = 0.5f;
        s.ch[3] = s.ch[1];  // channels 2 and 3 do not enter the 10 ms level
        e.process(s.data(), s.frames());
        ASSERT_EQ(s.ch[0], s.ch[2]) << b;
        ASSERT_EQ(s.ch[1], s.ch[3]) << b;
        pos += 480;
    }
    EXPECT_LT(e.gainDb, -3.0f);
}

// Two engines get the same sine, one with zeros where the other has NaN and -infinity. Every
// block's output and the final gain must match.
TEST_F(DspEngineTest, NonFiniteInputIsProcessedAsSilence)
{
    DspEngine clean(config()), dirty(config());
    Stream a(2, 480), b(2, 480);
    int64_t pos = 0;
    for (int blk = 0; blk < 200; ++blk) {
        a.sine(0.3, pos);
        b.sine(0.3, pos);
        if (blk == 50) {
            a.ch[0][10] = 0.0f;
            b.ch[0][10] = std::numeric_limits<float>::quiet_NaN();
            a.ch[1][11] = 0.0f;
            b.ch[1][11] = -std::numeric_limits<float>::infinity();
        }
        clean.process(a.data(), 480);
        dirty.process(b.data(), 480);
        ASSERT_EQ(a.ch, b.ch) << blk;
        pos += 480;
    }
    EXPECT_EQ(clean.gainDb, dirty.gainDb);
    EXPECT_TRUE(std::isfinite(dirty.gainDb));
}

// setFormat with the same format keeps the meter and limiter objects and their state. A new format
// rebuilds both and resets the ceiling offset, but keeps the gain.
TEST_F(DspEngineTest, SetFormatRebuildsOnlyOnChange)
{
    DspEngine e(config());
    Stream s(2, 4000);
    s.sine(0.5, 0);
    e.process(s.data(), s.frames());
    e.setCeilingOffset(-2.0f);
    const auto* meter = e.meter.get();
    const auto* limiter = e.limiter.get();
    const float gain = e.gainDb;
    e.setFormat(48000, 2);
    EXPECT_EQ(e.meter.get(), meter);
    EXPECT_EQ(e.limiter.get(), limiter);
    // 4000 frames make one 3000-frame meter block and leave 1000 pending; that count surviving
    // shows nothing was rebuilt.
    EXPECT_EQ(e.meter->blockFrames, 1000);
    EXPECT_EQ(e.ceilingOffsetDb, -2.0f);
    // -1 dB plus the -2 dB offset.
    EXPECT_EQ(e.limiter->thresholdDb, -3.0f);

    e.setFormat(44100, 1);
    EXPECT_EQ(e.config.sampleRate, 44100);
    EXPECT_EQ(e.config.channels, 1);
    EXPECT_EQ(e.meter->sampleRate, 44100);
    EXPECT_EQ(e.meter->channelCount(), 1);
    EXPECT_EQ(e.meter->blockFrames, 0);
    EXPECT_EQ(e.limiter->channels, 1);
    // The new limiter starts at the config's -1 dB with no offset.
    EXPECT_EQ(e.limiter->thresholdDb, -1.0f);
    EXPECT_EQ(e.ceilingOffsetDb, 0.0f);
    EXPECT_EQ(e.gainDb, gain) << "gain state stays";
    EXPECT_EQ(e.fallCoef, DspEngine::coefficient(44100, 0.03f)) << "mode constants follow the rate";
    Stream mono(1, 441);
    mono.sine(0.5, 0);
    // A mono block at the new rate runs on the rebuilt objects.
    e.process(mono.data(), 441);
}

// reset clears the gain, integrator, ceiling state, offset, limiter, meter and model decision. It
// keeps the ceiling level, the allowance, the mode with its coefficients, the model counter, the
// deadband override and the time scale.
TEST_F(DspEngineTest, ResetKeepsCeilingAllowanceAndModeButClearsRunningState)
{
    DspEngine e(config());
    e.ceilingLufs = -30.0f;
    e.deadbandOverrideDb = 0.5f;
    e.timeScale = 2.0f;
    e.mode = Sonvari::kModeStrong;
    e.setMode(e.mode, true);
    Stream s(2, 480);
    int64_t pos = 0;
    runSine(e, s, 0.01, 100, pos);  // quiet: the allowance grows
    runSine(e, s, 0.5, 100, pos);   // loud: the ceiling engages
    // Set after the run so that the kept value is known exactly.
    e.boostAllowanceDb = 3.0f;
    e.aiBlockCounter = 1;
    e.setCeilingOffset(-4.0f);
    ASSERT_TRUE(e.ceilingEngaged);
    ASSERT_NE(e.gainDb, 0.0f);
    const float rise = e.riseCoef;

    e.reset();
    EXPECT_EQ(e.gainDb, 0.0f);
    EXPECT_EQ(e.appliedGain, 1.0f);
    EXPECT_EQ(e.pathGain, 1.0f);
    EXPECT_EQ(e.integrator, 0.0f);
    EXPECT_EQ(e.slowTargetDb, 0.0f);
    EXPECT_FALSE(e.ceilingEngaged);
    EXPECT_EQ(e.ceilingTimerMs, 0.0f);
    EXPECT_EQ(e.ceilingOffsetDb, 0.0f);
    EXPECT_EQ(e.limiter->thresholdDb, -1.0f);
    EXPECT_EQ(e.limiter->gainReductionDb, 0.0f);
    EXPECT_EQ(e.meter->momentaryLufs, -100.0f);
    EXPECT_EQ(e.aiDecision.contentClass, 0);
    // Kept:
    EXPECT_EQ(e.ceilingLufs, -30.0f);
    EXPECT_EQ(e.boostAllowanceDb, 3.0f);
    EXPECT_EQ(e.mode, Sonvari::kModeStrong);
    EXPECT_EQ(e.riseCoef, rise);
    EXPECT_EQ(e.aiBlockCounter, 1);
    EXPECT_EQ(e.deadbandOverrideDb, 0.5f);
    EXPECT_EQ(e.timeScale, 2.0f);
}

// A non-finite offset is stored as 0. Finite offsets, positive ones too, pass unchanged and move
// the threshold away from -1 dB.
TEST_F(DspEngineTest, CeilingOffsetMovesTheLimiterThreshold)
{
    DspEngine e(config());
    struct Case {
        float offset, stored;
    } cases[] = {{-3.0f, -3.0f}, {2.0f, 2.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& c : cases) {
        e.setCeilingOffset(c.offset);
        EXPECT_EQ(e.ceilingOffsetDb, c.stored);
        EXPECT_EQ(e.limiter->thresholdDb, -1.0f + c.stored);
    }
}

// --- mode constants ----------------------------------------------------------

TEST_F(DspEngineTest, ModeTable)
{
    // Rows give times in seconds for fall, rise, transient fall and target rise, then deadband,
    // integrator gain, step limit, hold in samples, drop threshold and limiter times. Modes 1 to 3
    // have their own rows; 0, -4 and 17 all take the same default row.
    struct Row {
        int32_t mode;
        float fall, rise, transientFall, targetRise, deadband, ki, maxStep, holdSamples, drop, attack, release;
    } rows[] = {
        {1, 0.1f, 0.5f, 0.005f, 4.0f, 2.0f, 0.08f, 3.0f, 9600.0f, 6.0f, 0.005f, 0.1f},
        {2, 0.1f, 0.5f, 0.005f, 3.5f, 2.0f, 0.06f, 3.0f, 9600.0f, 6.0f, 0.005f, 0.1f},
        {3, 0.01f, 0.3f, 0.002f, 1.0f, 0.3f, 0.25f, 3.0f, 0.0f, 99.0f, 0.002f, 0.05f},
        {0, 0.03f, 0.18f, 0.005f, 3.0f, 1.0f, 0.15f, 4.0f, 4800.0f, 6.0f, 0.005f, 0.1f},
        {-4, 0.03f, 0.18f, 0.005f, 3.0f, 1.0f, 0.15f, 4.0f, 4800.0f, 6.0f, 0.005f, 0.1f},
        {17, 0.03f, 0.18f, 0.005f, 3.0f, 1.0f, 0.15f, 4.0f, 4800.0f, 6.0f, 0.005f, 0.1f},
    };
    DspEngine e(config());
    const auto coef = [](float tau) { return DspEngine::coefficient(48000, tau); };
    for (const auto& r : rows) {
        e.setMode(r.mode, true);
        EXPECT_EQ(e.fallCoef, coef(r.fall)) << r.mode;
        EXPECT_EQ(e.riseCoef, coef(r.rise)) << r.mode;
        EXPECT_EQ(e.transientFallCoef, coef(r.transientFall)) << r.mode;
        EXPECT_EQ(e.targetRiseCoef, coef(r.targetRise)) << r.mode;
        EXPECT_EQ(e.deadbandDb, r.deadband) << r.mode;
        EXPECT_EQ(e.ki, r.ki) << r.mode;
        EXPECT_EQ(e.maxStepDb, r.maxStep) << r.mode;
        EXPECT_EQ(e.holdSamples, r.holdSamples) << r.mode;
        EXPECT_EQ(e.dropThresholdDb, r.drop) << r.mode;
        EXPECT_EQ(e.limiter->attackSec, r.attack) << r.mode;
        EXPECT_EQ(e.limiter->releaseSec, r.release) << r.mode;
        // The attack coefficient is exp(-1 / (rate x attack)), for example exp(-1/240) for 5 ms.
        EXPECT_EQ(e.limiter->attackCoef, std::exp(-1.0f / (48000.0f * r.attack))) << r.mode;
    }
    // coefficient has the same form: exp(-1/1440) for 30 ms.
    EXPECT_EQ(coef(0.03f), std::exp(-1.0f / (48000.0f * 0.03f)));
}

// Attack is raised to at least 1 ms and release to at least 10 ms.
TEST_F(DspEngineTest, LimiterTimesFromConfigHaveFloors)
{
    auto cfg = config();
    cfg.limiterAttackSec = 0.0f;
    cfg.limiterReleaseSec = 0.001f;
    DspEngine e(cfg);
    EXPECT_EQ(e.limiter->attackSec, 0.001f);
    EXPECT_EQ(e.limiter->releaseSec, 0.01f);
}

// setMode with false only loads the constants. With true it also sets the slow target to the
// current gain and clears the integrator, the hold and the allowance.
TEST_F(DspEngineTest, SetModeResetStateAndOverrides)
{
    DspEngine e(config());
    e.gainDb = -4.0f;
    e.integrator = 1.5f;
    e.holdActive = true;
    e.holdRemaining = 100.0f;
    e.boostAllowanceDb = 2.0f;
    e.setMode(0, false);
    EXPECT_EQ(e.integrator, 1.5f);
    EXPECT_TRUE(e.holdActive);
    EXPECT_EQ(e.boostAllowanceDb, 2.0f);
    e.setMode(0, true);
    EXPECT_EQ(e.slowTargetDb, -4.0f);
    EXPECT_EQ(e.integrator, 0.0f);
    EXPECT_FALSE(e.holdActive);
    EXPECT_EQ(e.holdRemaining, 0.0f);
    EXPECT_EQ(e.boostAllowanceDb, 0.0f);

    // The deadband override applies in every mode; -1 leaves the table's value.
    e.deadbandOverrideDb = 0.5f;
    for (int32_t m : {0, 1, 2, 3}) {
        e.setMode(m, false);
        EXPECT_EQ(e.deadbandDb, 0.5f) << m;
    }
    e.deadbandOverrideDb = -1.0f;
    e.setMode(1, false);
    // Mode 1's table deadband of 2 dB comes back.
    EXPECT_EQ(e.deadbandDb, 2.0f);
}

// The time scale stretches only the rise and target-rise times; a scale of 1, 0 or a negative one
// gives the table's times.
TEST_F(DspEngineTest, TimeScaleStretchesRiseTimesOnlyOnce)
{
    DspEngine e(config());
    const float fall = e.fallCoef;
    e.timeScale = 2.0f;
    e.setMode(0, false);
    // Normal: 0.18 s and 3 s become 0.36 s and 6 s.
    EXPECT_NEAR(e.riseCoef, DspEngine::coefficient(48000, 0.36f), 1e-7);
    EXPECT_NEAR(e.targetRiseCoef, DspEngine::coefficient(48000, 6.0f), 1e-7);
    EXPECT_EQ(e.fallCoef, fall);
    EXPECT_EQ(e.transientFallCoef, DspEngine::coefficient(48000, 0.005f));
    const float rise = e.riseCoef;
    e.setMode(0, false);
    EXPECT_EQ(e.riseCoef, rise) << "the base values are reloaded before scaling";
    for (float ts : {1.0f, 0.0f, -2.0f}) {
        e.timeScale = ts;
        e.setMode(0, false);
        EXPECT_EQ(e.riseCoef, DspEngine::coefficient(48000, 0.18f)) << ts;
    }
}

// --- gain controller ----------------------------------------------------------

TEST_F(DspEngineTest, WithoutCeilingTheTimerNeverRuns)
{
    DspEngine e(config());
    // With no ceiling set, ceilingLufs starts at 1 LUFS, so even a loud sine never starts the
    // timer.
    ASSERT_EQ(e.ceilingLufs, 1.0f);
    Stream s(2, 3000);
    int64_t pos = 0;
    for (int b = 0; b < 40; ++b) {
        runSine(e, s, 0.7, 1, pos);
        ASSERT_EQ(e.ceilingTimerMs, 0.0f);
        ASSERT_FALSE(e.ceilingEngaged);
    }
}

// 3000 frames per call make one 62.5 ms meter block. The timer counts up while the level is over
// the ceiling. At the fifth block, 312.5 ms, it has passed 300 ms and the ceiling engages.
TEST_F(DspEngineTest, CeilingEngagesAfterThreeHundredMillisecondsAndReleasesTwoDbUnder)
{
    DspEngine e(config());
    e.ceilingLufs = -30.0f;
    Stream s(2, 3000);  // one meter block per call: 62.5 ms
    int64_t pos = 0;
    for (int b = 1; b <= 4; ++b) {
        runSine(e, s, 0.1, 1, pos);  // about -20 LUFS
        EXPECT_EQ(e.ceilingTimerMs, 62.5f * static_cast<float>(b));
        EXPECT_FALSE(e.ceilingEngaged) << b;
    }
    runSine(e, s, 0.1, 1, pos);
    EXPECT_EQ(e.ceilingTimerMs, 312.5f);
    EXPECT_TRUE(e.ceilingEngaged);
    runSine(e, s, 0.1, 100, pos);
    EXPECT_LT(e.gainDb, -8.0f) << "pulled towards the ceiling";
    const float timerAtTop = e.ceilingTimerMs;

    // Just under the ceiling (-31 LUFS): the timer runs down, the ceiling stays engaged.
    const double under = std::pow(10.0, -31.0 / 20.0);
    // Twelve blocks let the momentary level settle near -31 LUFS.
    runSine(e, s, under, 12, pos);
    ASSERT_GT(e.meter->momentaryLufs, -32.0f);
    ASSERT_LT(e.meter->momentaryLufs, -30.0f);
    float last = e.ceilingTimerMs;
    EXPECT_LT(last, timerAtTop);
    for (int b = 0; b < 200; ++b) {
        runSine(e, s, under, 1, pos);
        EXPECT_LE(e.ceilingTimerMs, last);
        EXPECT_TRUE(e.ceilingEngaged);
        last = e.ceilingTimerMs;
    }
    // Within 2 dB of the ceiling the timer only falls, down to 0, and the ceiling is not released.
    EXPECT_EQ(last, 0.0f);

    // More than 2 dB under: released.
    runSine(e, s, std::pow(10.0, -36.0 / 20.0), 12, pos);
    // -36 LUFS is 6 dB under, past the 2 dB band, so the ceiling lets go and the timer is zeroed.
    EXPECT_FALSE(e.ceilingEngaged);
    EXPECT_EQ(e.ceilingTimerMs, 0.0f);
}

// Each 62.5 ms meter block adds 1/16 dB, which is 1 dB per second, and the block target never
// exceeds the allowance.
TEST_F(DspEngineTest, BoostAllowanceGrowsOneDbPerSecondOnlyWhileAudibleAndUnderTarget)
{
    DspEngine e(config());
    Stream s(2, 3000);
    int64_t pos = 0;
    // -40 LUFS against a target of -23: the wanted boost is the full 12 dB.
    runSine(e, s, 0.01, 1, pos);
    const float first = e.boostAllowanceDb;
    // 0.0625 = 0.0625 s x 1 dB/s.
    EXPECT_EQ(first, 0.0625f);
    for (int b = 2; b <= 64; ++b) {
        runSine(e, s, 0.01, 1, pos);
        ASSERT_EQ(e.boostAllowanceDb, 0.0625f * static_cast<float>(b)) << b;
        ASSERT_LE(e.blockTargetDb, e.boostAllowanceDb) << b;
    }
    // After 64 blocks, or 4 s, the allowance is 4 dB, so the gain lies between 2 and 4 dB.
    EXPECT_GT(e.gainDb, 2.0f);
    EXPECT_LE(e.gainDb, 4.0f);

    // Very quiet (S at or under -50): the allowance neither grows nor resets.
    float atQuiet = -1.0f;
    for (int b = 0; b < 200; ++b) {
        runSine(e, s, 0.0018, 1, pos);  // about -55 LUFS, still above the gate
        // Only blocks whose short-term level is at or under -50 are checked; before it falls that
        // far, the allowance may still grow.
        if (e.lastBlock.shortTermLufs <= -50.0f) {
            if (atQuiet < 0.0f)
                atQuiet = e.boostAllowanceDb;
            ASSERT_EQ(e.boostAllowanceDb, atQuiet) << b;
        }
    }
    // Over 4 dB because it kept growing until the short-term level fell.
    EXPECT_GT(atQuiet, 4.0f);

    // At the target: no boost allowed.
    runSine(e, s, 0.1, 60, pos);
    // At the target there is no wanted boost, and the allowance goes back to 0.
    EXPECT_EQ(e.boostAllowanceDb, 0.0f);
    EXPECT_LE(e.blockTargetDb, 0.0f);
}

// A 40 dB hit follows a quiet rise. The block is a transient: the integrator takes one step and is
// then halved, the allowance drops to 0, and the 5 ms transient fall applies.
TEST_F(DspEngineTest, TransientHalvesIntegratorOnlyLowersAndResetsAllowance)
{
    DspEngine e(config());
    Stream s(2, 480);
    int64_t pos = 0;
    runSine(e, s, 0.01, 200, pos);  // quiet, gain rising
    ASSERT_GT(e.boostAllowanceDb, 0.5f);
    const float m0 = e.gainDb;
    const float integ0 = e.integrator;
    e.dropThresholdDb = 99.0f;  // keep the hold after a drop out of this case
    s.sine(0.01, pos);
    for (int i = 0; i < 480; ++i) {
        s.ch[0][static_cast<size_t>(i)] *= 100.0f;  // a sudden hit, 40 dB up
        s.ch[1][static_cast<size_t>(i)] *= 100.0f;
    }
    e.process(s.data(), 480);
    ASSERT_TRUE(e.lastBlock.transient);
    const float err = e.lastBlock.desiredGainDb - m0;
    // 0.01 is this block's length in seconds, 480 / 48000; the step adds the error times the block
    // time, clamped to the mode's step limit.
    const float t = std::clamp(integ0 + 0.01f * err, -e.maxStepDb, e.maxStepDb);
    EXPECT_EQ(e.integrator, 0.5f * t);
    EXPECT_EQ(e.boostAllowanceDb, 0.0f);
    EXPECT_LT(e.gainDb, m0);
    // The fast transient fall (5 ms): far down within this 10 ms block, where
    // the normal fall (30 ms) would lose less than 3 dB.
    EXPECT_LT(e.gainDb, m0 - 10.0f);
}

TEST_F(DspEngineTest, OnsetCapsOnlyOnAudibleMaterial)
{
    // One loud block after a long quiet stretch: the momentary level leads the
    // short-term level. Over -40 LUFS that is an onset; over -65 LUFS the
    // short-term level stays under -45 and nothing is capped.
    struct Case {
        double quietLufs;
        bool audible;
    } cases[] = {{-40.0, true}, {-65.0, false}};
    for (const auto& c : cases) {
        DspEngine e(config(2, -50.0f));
        Stream s(2, 3000);
        int64_t pos = 0;
        // 64 blocks of 62.5 ms give 4 s of quiet, longer than the 3 s short-term window.
        runSine(e, s, svtest::dbToAmplitude(c.quietLufs), 64, pos);
        runSine(e, s, svtest::dbToAmplitude(-30.0), 1, pos);
        const auto& b = e.lastBlock;
        ASSERT_EQ(b.shortTermLufs > -45.0f, c.audible) << c.quietLufs;
        ASSERT_GT(b.momentaryLufs, b.shortTermLufs + 2.0f);
        ASSERT_GT(b.momentaryLufs, -50.0f + 0.5f);
        EXPECT_EQ(b.onset, c.audible) << c.quietLufs;
        // The desired gain starts from target minus levelLufs within the 12 dB cap. An onset caps
        // it further by target minus the momentary level, and by target minus the 10 ms level when
        // the block is a transient.
        float expected = std::min(12.0f, -50.0f - b.levelLufs);
        if (c.audible) {
            if (b.transient)
                expected = std::min(expected, -50.0f - b.level10msDb);
            expected = std::min(expected, -50.0f - b.momentaryLufs);
        }
        EXPECT_EQ(b.desiredGainDb, expected) << c.quietLufs;
    }
}

// Each case puts the gain a set distance under the desired gain and sets the integrator, then runs
// one block. 0.5 dB off keeps 0.97 of the step result t, 2 dB off keeps 0.995, and an integrator
// of the opposite sign to the error is halved.
TEST_F(DspEngineTest, IntegratorLeak)
{
    struct Case {
        const char* name;
        float gainOffset;  // m = e - gainOffset
        float integrator;
        float expectedFactor;  // of t
    } cases[] = {
        {"close and cut: 0.97", 0.5f, 0.2f, 0.97f},
        {"far: 0.995", 2.0f, 0.2f, 0.995f},
        {"against the error: halved", 0.5f, -2.0f, 0.5f},
    };
    for (const auto& c : cases) {
        DspEngine e(config());
        Stream s(2, 3000);
        int64_t pos = 0;
        runSine(e, s, 0.178, 60, pos);  // about -15 LUFS: the desired gain is about -8 dB
        const float desired = e.lastBlock.desiredGainDb;
        ASSERT_LT(desired, -6.0f);
        e.gainDb = desired - c.gainOffset;
        e.integrator = c.integrator;
        runSine(e, s, 0.178, 1, pos);
        ASSERT_FALSE(e.lastBlock.transient);
        ASSERT_FALSE(e.lastBlock.onset);
        const float err = e.lastBlock.desiredGainDb - (desired - c.gainOffset);
        // 0.0625 is the 3000-frame block in seconds, and 4 is the normal mode's step limit.
        const float t = std::clamp(c.integrator + 0.0625f * err, -4.0f, 4.0f);
        EXPECT_EQ(e.integrator, t * c.expectedFactor) << c.name;
    }
}

// Gain rises on quiet material, then a loud hit makes it drop by far more than 6 dB.
struct DropRun {
    // One entry per loud block, for the fourteen blocks after the drop.
    std::vector<bool> holdActive;
    std::vector<float> holdRemaining, holdLevel, blockTarget;
};

// 1000 quiet blocks raise the gain over 6 dB. Sines at 0.9 then make the wanted gain fall far past
// the 6 dB drop threshold.
DropRun dropAfterBoost(int32_t mode)
{
    // Written out in full because config() is a protected member of the fixture, out of reach of
    // this free function.
    DspEngine e(DspEngineConfig{48000, 2, -23.0f, -1.0f, 12.0f, 0.005f, 0.1f, true, false});
    e.mode = mode;
    e.setMode(mode, true);
    Stream s(2, 480);
    int64_t pos = 0;
    runSine(e, s, 0.01, 1000, pos);
    EXPECT_GT(e.gainDb, 6.0f);
    DropRun r;
    for (int b = 0; b < 14; ++b) {
        runSine(e, s, 0.9, 1, pos);
        r.holdActive.push_back(e.holdActive);
        r.holdRemaining.push_back(e.holdRemaining);
        r.holdLevel.push_back(e.holdLevelDb);
        r.blockTarget.push_back(e.blockTargetDb);
    }
    return r;
}

// Normal mode holds for 4800 samples from the drop, and the first block has already used 480 of
// them. While the hold lasts, the block target never rises over the held level, and that level
// only falls.
TEST_F(DspEngineTest, HoldAfterDropInNormalMode)
{
    const DropRun r = dropAfterBoost(0);
    ASSERT_TRUE(r.holdActive[0]);
    EXPECT_EQ(r.holdRemaining[0], 4800.0f - 480.0f);
    EXPECT_EQ(r.holdLevel[0], r.blockTarget[0]) << "the low of the drop block";
    for (size_t b = 1; b < r.holdActive.size(); ++b) {
        if (!r.holdActive[b])
            break;
        EXPECT_LE(r.blockTarget[b], r.holdLevel[b - 1]) << b;
        EXPECT_LE(r.holdLevel[b], r.holdLevel[b - 1]) << b;
    }
    // 4800 frames = ten blocks of 480: the tenth is no longer held.
    EXPECT_FALSE(r.holdActive[9]);
}

// Mode 3's table has a hold of 0 samples and a drop threshold of 99 dB.
TEST_F(DspEngineTest, StrongModeNeverHolds)
{
    const DropRun r = dropAfterBoost(3);
    for (bool h : r.holdActive)
        EXPECT_FALSE(h);
}

// --- model step ----------------------------------------------------------------

TEST_F(DspEngineTest, ContentClassSwitchesModeOnlyAboveNinetyPercent)
{
    // Class maps to mode as 1 to 2, 2 to 1, 3 to 3, and 4 and 0 to 0, but only with a confidence
    // over 0.9; at 0.9 or at 0.5 the mode stays.
    struct Case {
        int32_t contentClass;
        float confidence;
        int32_t startMode;
        int32_t expectedMode;
    } cases[] = {
        {1, 0.95f, 0, 2}, {2, 0.95f, 0, 1}, {3, 0.95f, 0, 3}, {4, 0.95f, 3, 0},
        {0, 0.95f, 1, 0}, {1, 0.9f, 0, 0}, {3, 0.5f, 1, 1},
    };
    for (const auto& c : cases) {
        DspEngine e(config());
        e.mode = c.startMode;
        e.setMode(c.startMode, true);
        e.aiEnabled = true;
        e.aiDecision.contentClass = c.contentClass;
        e.aiDecision.classConfidence = c.confidence;
        Stream s(2, 480);
        int64_t pos = 0;
        runSine(e, s, 0.1, 1, pos);  // the counter goes to 1: the stored decision is used
        EXPECT_EQ(e.aiBlockCounter, 1);
        EXPECT_EQ(e.mode, c.expectedMode) << c.contentClass << " " << c.confidence;
        // Fall times per mode from the table: 0.01 s in mode 3, 0.03 s in mode 0, and 0.1 s in
        // modes 1 and 2.
        const float expectedFall = DspEngine::coefficient(
            48000, c.expectedMode == 3 ? 0.01f : (c.expectedMode == 0 ? 0.03f : 0.1f));
        EXPECT_EQ(e.fallCoef, expectedFall);
    }
}

TEST_F(DspEngineTest, LimiterThresholdFollowsTransientDecision)
{
    struct Case {
        bool adjust;
        float offset;
        float ceilingOffset;
        float expected;
    } cases[] = {{false, -3.0f, 0.0f, -1.0f}, {true, -3.0f, 0.0f, -4.0f}, {true, -9.0f, 0.0f, -7.0f},
                 {true, -2.0f, -1.5f, -4.5f}, {false, 0.0f, 2.0f, 1.0f}};
    for (const auto& c : cases) {
        DspEngine e(config());
        e.setCeilingOffset(c.ceilingOffset);
        e.aiEnabled = true;
        e.aiDecision.limiterAdjust = c.adjust;
        e.aiDecision.limiterOffsetDb = c.offset;
        Stream s(2, 480);
        int64_t pos = 0;
        runSine(e, s, 0.1, 1, pos);
        EXPECT_EQ(e.limiter->thresholdDb, c.expected);
    }
    // With the models off the threshold stays where setCeilingOffset put it.
    DspEngine off(config());
    off.setCeilingOffset(-2.0f);
    off.aiDecision.limiterAdjust = true;
    off.aiDecision.limiterOffsetDb = -5.0f;
    Stream s(2, 480);
    int64_t pos = 0;
    runSine(off, s, 0.1, 3, pos);
    // -1 dB plus the -2 dB ceiling offset.
    EXPECT_EQ(off.limiter->thresholdDb, -3.0f);
}

// After 100 quiet blocks, a decision is set by hand for one more block. A share over 0.3 whose
// prediction lies closer to the ideal +17 dB is blended in linear gain with weight 0.3 x share. A
// share of exactly 0.3, or a prediction on the far side, leaves the gain as it was.
TEST_F(DspEngineTest, BlendTowardsPrediction)
{
    struct Case {
        const char* name;
        float share;
        float predicted;
        bool blends;
    } cases[] = {
        {"confident, closer to ideal", 0.8f, 11.0f, true},
        {"share exactly 0.3 does not blend", 0.3f, 11.0f, false},
        {"prediction away from the ideal", 0.8f, -20.0f, false},
    };
    for (const auto& c : cases) {
        DspEngine e(config());
        Stream s(2, 480);
        int64_t pos = 0;
        runSine(e, s, 0.01, 100, pos);  // -40 LUFS: the ideal gain is +17 dB
        e.aiEnabled = true;
        e.aiDecision.blendShare = c.share;
        e.aiDecision.predictedGainDb = c.predicted;
        s.sine(0.01, pos);
        e.process(s.data(), 480);
        // Recompute what the gain path left, from the blend's own inputs.
        DspEngine plain(config());
        Stream p(2, 480);
        int64_t ppos = 0;
        // A second engine runs 101 blocks with no models and gives the gain that the blend starts
        // from.
        runSine(plain, p, 0.01, 101, ppos);
        const float g = plain.gainDb;
        const float lin = std::pow(10.0f, g / 20.0f);
        const float w = 0.3f * c.share;
        const float b = w * std::pow(10.0f, c.predicted / 20.0f) + (1.0f - w) * lin;
        if (c.blends) {
            // A share of 0.8 gives a weight of 0.24, and the result is capped at the 12 dB
            // maximum.
            EXPECT_EQ(e.gainDb, std::min(20.0f * std::log10(b), 12.0f)) << c.name;
            EXPECT_EQ(e.blendOffset, b - lin) << c.name;
        } else {
            EXPECT_EQ(e.gainDb, g) << c.name;
            EXPECT_EQ(e.blendOffset, 0.0f) << c.name;
        }
    }
}

// With models on, the analyzer runs on every second block. After b blocks the history has b / 2
// rows, up to 10, and the counter alternates between 1 and 0.
TEST_F(DspEngineTest, ModelsAnalyseEverySecondBlock)
{
    DspEngine e(config());
    e.ai.loadModels("");
    e.aiEnabled = true;
    Stream s(2, 480);
    int64_t pos = 0;
    for (int b = 1; b <= 10; ++b) {
        runSine(e, s, 0.1, 1, pos);
        EXPECT_EQ(e.ai.gainPredictor.history.rowCount, std::min(b / 2, 10)) << b;
        EXPECT_EQ(e.aiBlockCounter, b % 2);
    }
    // reset with the models on returns their running state to the start.
    e.reset();
    // reset also returns the models' running state to the start.
    EXPECT_EQ(e.ai.gainPredictor.history.rowCount, 0);
    EXPECT_EQ(e.aiDecision.blendShare, 0.0f);
}

}  // namespace
