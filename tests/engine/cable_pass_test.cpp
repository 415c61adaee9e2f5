// The cable-mode pass rules: packet conversion and audibility, the pre-gain
// around the chain, and the target, ceiling and boost decisions of the 0.1 s
// blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "dsp/dsp_engine.h"
#include "engine/adopt_level_stats.h"
#include "engine/audio_engine.h"
#include "engine/cable_pass.h"
#include "engine/cable_render.h"
#include "engine/engine_stats.h"
#include "engine/session_probe.h"
#include "platform/audio_codes.h"
#include "platform/time.h"
#include "alloc_counter.h"
#include "sv_test.h"

namespace {

using Sonvari::CableBlockControls;
using Sonvari::CableLevelLogic;
using Sonvari::CableStreamFormat;

WAVEFORMATEXTENSIBLE formatOf(WORD tag, WORD cbSize, const GUID& subFormat) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 44100;
    f.Format.cbSize = cbSize;
    f.SubFormat = subFormat;
    return f;
}

TEST(CablePassFormat, SamplesAreReadAsTheMixFormatSays) {
    using K = Sonvari::SampleKind;
    struct Case {
        WORD tag;
        WORD cbSize;
        GUID subFormat;
        WORD bits;
        std::optional<K> sample;
    };
    const Case cases[] = {
        {WAVE_FORMAT_IEEE_FLOAT, 0, GUID{}, 32, K::Float32},
        {WAVE_FORMAT_EXTENSIBLE, 22, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, K::Float32},
        {WAVE_FORMAT_EXTENSIBLE, 22, KSDATAFORMAT_SUBTYPE_PCM, 16, K::Int16},  // a cable set to 16 bit
        {WAVE_FORMAT_EXTENSIBLE, 22, KSDATAFORMAT_SUBTYPE_PCM, 24, K::Int24},  // ... or to 24 bit
        {WAVE_FORMAT_EXTENSIBLE, 21, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, std::nullopt},
        {WAVE_FORMAT_PCM, 22, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 16, K::Int16},
        {WAVE_FORMAT_PCM, 0, GUID{}, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        WAVEFORMATEXTENSIBLE f = formatOf(c.tag, c.cbSize, c.subFormat);
        f.Format.wBitsPerSample = c.bits;
        const std::optional<CableStreamFormat> s = Sonvari::cableStreamFormat(f.Format);
        ASSERT_EQ(s.has_value(), c.sample.has_value()) << "tag " << c.tag << " cbSize " << c.cbSize;
        if (!s) continue;
        EXPECT_EQ(s->sample, *c.sample) << "tag " << c.tag << " cbSize " << c.cbSize;
        EXPECT_EQ(s->rate, 44100);
        EXPECT_EQ(s->channels, 2);
    }
}

std::vector<BYTE> floatPacket(const std::vector<float>& interleaved) {
    std::vector<BYTE> bytes(interleaved.size() * sizeof(float));
    std::memcpy(bytes.data(), interleaved.data(), bytes.size());
    return bytes;
}

TEST(CablePassPacket, ChannelsAreTakenFromTheFirstTwoOfEachFrame) {
    struct Case {
        const char* name;
        CableStreamFormat format;
        std::vector<BYTE> data;
        std::vector<float> left, right;
    };
    std::vector<std::int16_t> pcm = {16384, -32768, -16384, 8192};
    std::vector<BYTE> pcmBytes(pcm.size() * 2);
    std::memcpy(pcmBytes.data(), pcm.data(), pcmBytes.size());
    // 24-bit little-endian: 0x400000, 0x800000, 0xC00000, 0x200000.
    const std::vector<BYTE> pcm24Bytes = {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x20};
    using K = Sonvari::SampleKind;
    const Case cases[] = {
        {"float stereo", {48000, 2, K::Float32}, floatPacket({0.1f, 0.2f, 0.3f, 0.4f}), {0.1f, 0.3f}, {0.2f, 0.4f}},
        {"float mono repeats sample 0", {48000, 1, K::Float32}, floatPacket({0.1f, -0.2f}), {0.1f, -0.2f}, {0.1f, -0.2f}},
        {"float quad drops 3 and 4", {48000, 4, K::Float32}, floatPacket({0.1f, 0.2f, 9, 9, 0.3f, 0.4f, 9, 9}),
         {0.1f, 0.3f}, {0.2f, 0.4f}},
        {"16-bit divides by 32768", {48000, 2, K::Int16}, pcmBytes, {0.5f, -0.5f}, {-1.0f, 0.25f}},
        {"24-bit divides by 2^23", {48000, 2, K::Int24}, pcm24Bytes, {0.5f, -0.5f}, {-1.0f, 0.25f}},
    };
    for (const Case& c : cases) {
        std::vector<float> l(2, 7.0f), r(2, 7.0f);
        const bool audible = Sonvari::readCapturePacket(c.data.data(), 2, 0, c.format, l.data(), r.data(), 0.0f);
        EXPECT_TRUE(audible) << c.name;
        EXPECT_EQ(l, c.left) << c.name;
        EXPECT_EQ(r, c.right) << c.name;
    }
}

TEST(CablePassPacket, AudibilityFollowsThePreviousPreGain) {
    // RMS 0.0004: below 0.0005 at unity, above the threshold once 6 dB of
    // compensation will raise it.
    std::vector<float> interleaved(2 * 64, 0.0004f);
    const auto data = floatPacket(interleaved);
    std::vector<float> l(64), r(64);
    const CableStreamFormat f{48000, 2, Sonvari::SampleKind::Float32};
    EXPECT_FALSE(Sonvari::readCapturePacket(data.data(), 64, 0, f, l.data(), r.data(), 0.0f));
    EXPECT_TRUE(Sonvari::readCapturePacket(data.data(), 64, 0, f, l.data(), r.data(), 6.0f));
    // Flagged silent: zeros and never audible, whatever the buffer holds.
    EXPECT_FALSE(Sonvari::readCapturePacket(data.data(), 64, AUDCLNT_BUFFERFLAGS_SILENT, f, l.data(), r.data(), 40.0f));
    EXPECT_EQ(l, std::vector<float>(64, 0.0f));
    EXPECT_EQ(r, std::vector<float>(64, 0.0f));
}

TEST(CablePassPreGain, HeadroomLimitsOnlyARaise) {
    struct Case {
        float preGainDb, peak, expected;
    };
    const Case cases[] = {
        {12.0f, 0.5f, 6.0206f},  // 12 dB would clip a peak of 0.5: 6.02 dB fit
        {12.0f, 0.2f, 12.0f},    // fits as it is
        {6.0f, 1.5f, 0.0f},      // already above full scale: no raise at all
        {-3.0f, 0.9f, -3.0f},    // a cut is never limited
        {9.0f, 0.0f, 9.0f},      // digital silence has all the headroom
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Sonvari::limitPreGainByHeadroom(c.preGainDb, c.peak), c.expected, 1e-3)
            << c.preGainDb << " dB at peak " << c.peak;
}

TEST(CablePassPreGain, RampRunsFromPreviousToNewAndDivisionUndoesIt) {
    std::vector<float> l(101, 0.25f), r(101, -0.5f);
    Sonvari::applyPreGainRamp(l.data(), r.data(), 101, 0.0f, 20.0f, false);
    EXPECT_FLOAT_EQ(l.front(), 0.25f);
    EXPECT_NEAR(l.back(), 2.5f, 1e-5);
    EXPECT_NEAR(l[50], 0.25f * std::pow(10.0f, 0.5f), 1e-5);  // half way: 10 dB
    EXPECT_NEAR(r.back(), -5.0f, 1e-5);
    Sonvari::applyPreGainRamp(l.data(), r.data(), 101, 0.0f, 20.0f, true);
    for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_NEAR(l[i], 0.25f, 1e-6);
        EXPECT_NEAR(r[i], -0.5f, 1e-6);
    }
    // One frame takes the previous value.
    float one = 1.0f, two = 1.0f;
    Sonvari::applyPreGainRamp(&one, &two, 1, 6.0f, 40.0f, false);
    EXPECT_NEAR(one, std::pow(10.0f, 0.3f), 1e-5);
}

TEST(CablePassPreGain, NonFiniteGuardSeesSamplesAndGain) {
    float l[3] = {0.1f, 0.2f, 0.3f}, r[3] = {0.1f, 0.2f, 0.3f};
    EXPECT_FALSE(Sonvari::blockHasNonFinite(l, r, 3, -3.0f));
    EXPECT_TRUE(Sonvari::blockHasNonFinite(l, r, 3, NAN));
    r[2] = INFINITY;
    EXPECT_TRUE(Sonvari::blockHasNonFinite(l, r, 3, 0.0f));
}

class CableLevel : public ::testing::Test {
protected:
    Sonvari::DspEngine chain{Sonvari::DspEngineConfig{}};
    CableLevelLogic logic;
    CableBlockControls controls;
};

TEST_F(CableLevel, FixedTargetAppliesModeTuningOnceAndHoldsMinus18) {
    logic.reset(true, true, -23.0f);
    struct Case {
        float deadband, timeScale, override_, scale;
    };
    const Case cases[] = {
        {2.0f, 1.4f, 2.0f, 1.4f},   // Light
        {0.5f, 0.6f, 0.5f, 0.6f},   // Strong
        {-1.0f, 0.1f, -1.0f, 0.3f}, // negative: the mode's own deadband; scale clamped
        {6.0f, 5.0f, 4.0f, 3.0f},   // capped
    };
    for (const Case& c : cases) {
        controls.modeDeadbandDb = c.deadband;
        controls.modeTimeScale = c.timeScale;
        logic.targetStep(chain, controls, -30.0f, 1000);
        EXPECT_FLOAT_EQ(chain.deadbandOverrideDb, c.override_);
        EXPECT_FLOAT_EQ(chain.timeScale, c.scale);
        EXPECT_FLOAT_EQ(logic.targetLufs, -18.0f);
        EXPECT_TRUE(logic.cruiseOn);
        EXPECT_FLOAT_EQ(logic.cruiseLufs, -18.0f);
    }
    // Unchanged factors are not applied again: a hand-made change survives.
    chain.timeScale = 2.0f;
    logic.targetStep(chain, controls, -30.0f, 1100);
    EXPECT_FLOAT_EQ(chain.timeScale, 2.0f);
    controls.enabled = false;
    logic.targetStep(chain, controls, -30.0f, 1200);
    EXPECT_FALSE(logic.cruiseOn);
}

TEST_F(CableLevel, FixedBoostGrowsAfterTwoSecondsOfQuietAudio) {
    logic.reset(true, true, -23.0f);
    controls.regulationFull = true;
    logic.pairs.shortTermLevels.assign(150, -40.0f);
    logic.pairs.momentaryLevels.assign(150, -40.0f);
    struct Case {
        float m;
        float allowance;
    };
    for (const Case& c : {Case{-40.0f, 6.0f}, Case{-30.0f, 4.0f}, Case{-27.0f, 1.0f}, Case{-26.0f, 0.0f}}) {
        logic.boostCounter = 0;
        for (int block = 0; block < 19; ++block)
            logic.fixedBoostStep(chain, controls, c.m, false);
        EXPECT_FLOAT_EQ(logic.boostAllowanceDb, 0.0f) << c.m;
        logic.fixedBoostStep(chain, controls, c.m, false);
        EXPECT_FLOAT_EQ(logic.boostAllowanceDb, c.allowance) << c.m;
        EXPECT_FLOAT_EQ(chain.config.maxBoostDb, c.allowance) << c.m;
    }
    // A louder block takes the allowance away at once and the counter down by one step.
    logic.boostCounter = 2500;
    logic.fixedBoostStep(chain, controls, -20.0f, false);
    EXPECT_EQ(logic.boostCounter, 2400);
    EXPECT_FLOAT_EQ(logic.boostAllowanceDb, 0.0f);
    // Silence never counts as quiet audio.
    logic.fixedBoostStep(chain, controls, -80.0f, true);
    EXPECT_EQ(logic.boostCounter, 2300);
    // Without full regulation, with a ceiling suggested or too short a history: no boost at all.
    const auto noBoost = [&](const char* why) {
        logic.boostCounter = 3000;
        logic.fixedBoostStep(chain, controls, -40.0f, false);
        EXPECT_EQ(logic.boostCounter, 0) << why;
        EXPECT_FLOAT_EQ(chain.config.maxBoostDb, 0.0f) << why;
    };
    controls.regulationFull = false;
    noBoost("cut only");
    controls.regulationFull = true;
    logic.suggestedCeiling = -24.0f;
    noBoost("ceiling suggested");
    logic.suggestedCeiling = CableLevelLogic::kNoCeiling;
    logic.pairs.shortTermLevels.resize(149);
    noBoost("149 values");
}

// Feeds the same readings to the logic and to a history of its own, so the
// history's own suggestion is the oracle for margin and rounding.
TEST_F(CableLevel, RelativeCeilingFollowsTheModeMargin) {
    struct Case {
        const char* mode;
        float deadband;
        float margin;  // 0: no ceiling in this mode
    };
    const Case cases[] = {{"Light", 2.0f, 0}, {"Normal", 1.0f, 5.0f}, {"Strong", 0.5f, 4.0f}};
    for (const Case& c : cases) {
        Sonvari::DspEngine fresh{Sonvari::DspEngineConfig{}};
        logic.reset(true, true, -23.0f);
        controls.modeDeadbandDb = c.deadband;
        Sonvari::LevelPairHistory oracle;
        float expected = CableLevelLogic::kNoCeiling;
        for (int block = 0; block < 400; ++block) {
            // A programme with loud bursts over a quiet bed.
            const float m = (block / 10) % 4 == 0 ? -12.0f : -30.0f;
            const float s = (block / 10) % 4 == 0 ? -16.0f : -28.0f;
            logic.ceilingStep(fresh, controls, m, s);
            oracle.push(m, s);
            const float raw = oracle.ceilingSuggestion(c.margin > 0 ? c.margin : 5.0f);
            if (c.margin == 0)
                expected = CableLevelLogic::kNoCeiling;
            else if (raw < 0)
                expected = std::round(raw * 2.0f) / 2.0f;
            else if (raw < 1.5f)
                expected = raw;
            ASSERT_FLOAT_EQ(logic.suggestedCeiling, expected) << c.mode << " block " << block;
        }
        EXPECT_FLOAT_EQ(logic.appliedCeiling, expected) << c.mode;
        if (expected < -10.0f) {
            EXPECT_FLOAT_EQ(fresh.ceilingLufs, expected) << c.mode;
            EXPECT_FLOAT_EQ(logic.referenceLineLufs, expected) << c.mode;
            EXPECT_EQ(std::fmod(expected * 2.0f, 1.0f), 0.0f) << "half-dB steps";
        } else {
            EXPECT_GE(fresh.ceilingLufs, 0.0f) << c.mode;
            EXPECT_FLOAT_EQ(logic.referenceLineLufs, -18.0f) << c.mode;
        }
        if (c.margin > 0) {
            EXPECT_LT(expected, -10.0f) << c.mode << ": the programme should give a ceiling";
        }
    }
}

TEST_F(CableLevel, SwitchingOffEmptiesTheHistoryAndClearsTheCeiling) {
    logic.reset(true, true, -23.0f);
    logic.pairs.push(-20.0f, -20.0f);
    logic.suggestedCeiling = logic.appliedCeiling = -24.0f;
    chain.ceilingLufs = -24.0f;
    chain.ceilingEngaged = true;
    chain.ceilingTimerMs = 300.0f;
    EXPECT_EQ(CableLevelLogic::ceilingState(chain), 2);
    controls.enabled = false;
    logic.ceilingStep(chain, controls, -20.0f, -20.0f);
    EXPECT_TRUE(logic.pairs.shortTermLevels.empty());
    EXPECT_GE(chain.ceilingLufs, 0.0f);
    EXPECT_FALSE(chain.ceilingEngaged);
    EXPECT_FLOAT_EQ(chain.ceilingTimerMs, 0.0f);
    EXPECT_FLOAT_EQ(logic.appliedCeiling, CableLevelLogic::kNoCeiling);
    EXPECT_EQ(CableLevelLogic::ceilingState(chain), 0);
}

TEST_F(CableLevel, AnchorModeWalksTheTargetTowardsTheReferenceAndBoostsOnlyWhenSettled) {
    logic.reset(false, true, -23.0f);
    controls.modeOffsetDb = 2.0f;
    controls.regulationFull = true;
    EXPECT_FALSE(logic.relativeCeiling);
    // Without an estimate the user's target is used and there is no cruise.
    logic.targetStep(chain, controls, -26.0f, 0);
    EXPECT_FLOAT_EQ(logic.targetLufs, -23.0f);
    EXPECT_FALSE(logic.cruiseOn);
    std::int64_t ms = 100;
    while (!logic.tracker.established && ms < 100000) {
        logic.targetStep(chain, controls, -26.0f, ms);
        ms += 100;
    }
    ASSERT_TRUE(logic.tracker.established);
    EXPECT_FLOAT_EQ(logic.anchorLufs(), -26.0f);
    // The goal is -24 (anchor + offset); the target walks 0.1 dB per block from -23.
    EXPECT_NEAR(logic.targetLufs, -23.1f, 1e-4);
    EXPECT_TRUE(logic.cruiseOn);
    EXPECT_FLOAT_EQ(logic.cruiseLufs, logic.targetLufs);
    for (int i = 0; i < 9; ++i, ms += 100)
        logic.targetStep(chain, controls, -26.0f, ms);
    EXPECT_NEAR(logic.targetLufs, -24.0f, 1e-4);
    EXPECT_TRUE(logic.anchorTracking);
    // Quiet passages 8 dB under the anchor: after 15 settled blocks 3 dB of boost (capped).
    for (int i = 0; i < 40; ++i, ms += 100)
        logic.targetStep(chain, controls, -34.0f, ms);
    EXPECT_FLOAT_EQ(logic.boostAllowanceDb, 3.0f);
    EXPECT_FLOAT_EQ(chain.config.maxBoostDb, 3.0f);
    controls.regulationFull = false;
    logic.targetStep(chain, controls, -34.0f, ms);
    EXPECT_EQ(logic.boostCounter, 0);
    EXPECT_FLOAT_EQ(chain.config.maxBoostDb, 0.0f);
}

TEST_F(CableLevel, ALongSilenceEndsTheCruise) {
    logic.reset(false, true, -23.0f);
    std::int64_t ms = 0;
    for (; !logic.tracker.established && ms < 100000; ms += 100)
        logic.targetStep(chain, controls, -20.0f, ms);
    ASSERT_TRUE(logic.cruiseOn);
    ms = logic.tracker.lastReadingMs;
    logic.silenceStep(ms + 20000);
    EXPECT_TRUE(logic.cruiseOn) << "20 s is not yet stale";
    logic.silenceStep(ms + 20001);
    EXPECT_FALSE(logic.cruiseOn);
    EXPECT_FLOAT_EQ(logic.cruiseLufs, -100.0f);
    EXPECT_FALSE(logic.tracker.established);
}

TEST(CableSilence, ReadingsClearAfterMoreThanAHundredSilentPasses) {
    Sonvari::CableSilenceWatch watch;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(watch.pass(false));
    EXPECT_TRUE(watch.pass(false));
    EXPECT_TRUE(watch.pass(false));
    EXPECT_FALSE(watch.pass(true));
    EXPECT_EQ(watch.silentPasses, 0);
}

// --- The pass fed with packets ------------------------------------------------

// One session's pass on a 48 kHz stereo float cable, with the probe's
// timeline written by the test and the ring drained by it.
class CablePassFed : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        engine = std::make_unique<Sonvari::AudioEngine>();
        chain = std::make_unique<Sonvari::DspEngine>(Sonvari::DspEngineConfig{});
        ring.reset(48000, 2);
        render.rate = 48000;
        render.channels = 2;
        render.ring = &ring;
        const CableRenderSizes sizes = cableRenderSizes(48000, 100000, 4800);
        render.fill.init(sizes.fillTarget, 4800, sizes.framesPerPeriod);
        render.counters.lastProgressTick.store(GetTickCount64());
        ringControl.configure(ring, render, sizes, static_cast<std::int64_t>(GetTickCount64()));
        probe = std::make_unique<SessionProbeState>(u"{0.0.0.00000000}.{cable}", 1);
        stats.prepare(QStringLiteral("unused.csv"), nullptr);
    }
    void TearDown() override {
        probe.reset();
        engine.reset();
        HostRootTest::TearDown();
    }

    void start(bool singleSession = true) {
        engine->volumeCompensation.singleSession = singleSession;
        Sonvari::CablePass::Links links;
        links.engine = engine.get();
        links.chain = chain.get();
        links.probe = singleSession ? probe.get() : nullptr;
        links.ring = &ring;
        links.render = &render;
        links.ringControl = &ringControl;
        links.stats = &stats;
        Sonvari::CablePass::Flags flags;
        flags.singleSession = singleSession;
        pass.reset(links, Sonvari::CableStreamFormat{48000, 2, Sonvari::SampleKind::Float32}, flags);
        pass.beginPass();
    }

    // The probe says: one application playing at this session volume.
    void probeSays(float volume, std::int64_t time) {
        SessionState st;
        st.valid = true;
        st.audibleCount = 1;
        st.activeCount = 1;
        st.consistent = true;
        st.volume = volume;
        st.signature = 42;
        st.foregroundKey = 7;
        probe->publish(time, st);
    }

    // 10 ms packets of a 997 Hz tone at `amplitude`; returns what reached the ring.
    // With `volume` set, the probe repeats its verdict 20 ms before each packet.
    std::vector<float> feed(float amplitude, int packets, std::uint64_t qpc = 0, float volume = 0.0f) {
        std::vector<float> out;
        std::vector<float> in(480 * 2);
        for (int p = 0; p < packets; ++p) {
            for (int i = 0; i < 480; ++i) {
                const float v = amplitude * std::sin(2.0f * 3.14159265f * 997.0f * static_cast<float>(phase++) / 48000.0f);
                in[2 * i] = in[2 * i + 1] = v;
            }
            const std::uint64_t stamp = qpc == 0 ? 0 : qpc + static_cast<std::uint64_t>(p) * 100000;
            if (volume > 0.0f) probeSays(volume, static_cast<std::int64_t>(stamp) - 200000);
            EXPECT_EQ(pass.packet(reinterpret_cast<const BYTE*>(in.data()), 480, 0, stamp),
                      Sonvari::CablePass::Verdict::Continue);
            std::vector<float> got(480 * 2);
            const std::uint32_t n = ring.read(got.data(), 480);
            out.insert(out.end(), got.begin(), got.begin() + n * 2);
        }
        return out;
    }

    static double rmsDb(const std::vector<float>& v, std::size_t from) {
        double sum = 0;
        for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
        return 10.0 * std::log10(sum / static_cast<double>(v.size() - from) + 1e-30);
    }

    std::unique_ptr<Sonvari::AudioEngine> engine;
    std::unique_ptr<Sonvari::DspEngine> chain;
    CableRing ring;
    CableRenderContext render;
    RingTargetControl ringControl;
    std::unique_ptr<SessionProbeState> probe;
    EngineStatsRing stats;
    Sonvari::CablePass pass;
    long phase = 0;
};

TEST_F(CablePassFed, TheChainMeasuresTheApplicationAtFullVolumeAndItsVolumeStillApplies) {
    start();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto qpc = static_cast<std::uint64_t>(now.QuadPart) + 10000000;
    // The application plays a -12 dBFS tone at half volume: -18 dBFS reach the cable.
    const float amplitude = 0.25f * 0.5f;
    const std::vector<float> out = feed(amplitude, 300, qpc, 0.5f);
    EXPECT_NEAR(engine->statusCompDb.load(), 6.02f, 0.05f);
    EXPECT_NEAR(engine->statusPreDb.load(), 6.02f, 0.05f);
    EXPECT_TRUE(engine->statusValid.load());
    EXPECT_EQ(engine->statusSessions.load(), 1);
    // The chain's meter saw the tone as the application made it (amplitude
    // 0.25), not as its volume left it; its gain applies on top of the volume.
    // (A 997 Hz tone on both channels measures 20 log10 of its amplitude.)
    const float toneLufs = 20.0f * std::log10(0.25f);
    EXPECT_NEAR(chain->meter->momentaryLufs, toneLufs, 0.3f);
    const double inDb = 20.0 * std::log10(amplitude / std::sqrt(2.0));
    EXPECT_NEAR(rmsDb(out, out.size() - 4800), inDb + chain->gainDb, 0.5);
    // Three seconds of audio, one statistics record per 0.1 s.
    EXPECT_EQ(stats.writeCount(), 30u);
    EXPECT_EQ(pass.tornReads, 0u);
    EXPECT_EQ(pass.staleStates, 0u);
    EXPECT_EQ(pass.leadCount, 300u);
}

TEST_F(CablePassFed, AProbeVerdictOlderThan300MsIsIgnored) {
    start();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto qpc = static_cast<std::uint64_t>(now.QuadPart) + 10000000;
    probeSays(0.5f, static_cast<std::int64_t>(qpc) - 3000001);
    feed(0.1f, 10, qpc);
    EXPECT_FLOAT_EQ(engine->statusCompDb.load(), 0.0f);
    EXPECT_FALSE(engine->statusValid.load());
    EXPECT_EQ(pass.staleStates, 10u);
    // Without a time stamp the newest verdict holds; coming back from an
    // invalid state the compensation rises at 8 dB per second of audio.
    feed(0.1f, 5, 0);
    EXPECT_EQ(pass.packetsWithoutTimestamp, 5u);
    EXPECT_TRUE(engine->statusValid.load());
    EXPECT_NEAR(engine->statusCompDb.load(), 0.4f, 0.01f);
}

TEST_F(CablePassFed, SwitchedOffTheAudioPassesUnprocessedAndStatisticsGoOn) {
    start();
    engine->enabled.store(false);
    pass.beginPass();
    const std::vector<float> out = feed(0.8f, 50);
    std::vector<float> expected;
    long p = 0;
    for (int i = 0; i < 50 * 480; ++i, ++p) {
        const float v = 0.8f * std::sin(2.0f * 3.14159265f * 997.0f * static_cast<float>(p) / 48000.0f);
        expected.push_back(v);
        expected.push_back(v);
    }
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
    EXPECT_EQ(stats.writeCount(), 5u);
    EXPECT_FLOAT_EQ(engine->volumeCompensation.compensationDb, 0.0f);
}

TEST_F(CablePassFed, AudioWithoutRenderProgressForFourSecondsIsAStall) {
    start(false);
    render.counters.lastProgressTick.store(GetTickCount64() - 4500);
    std::vector<float> in(480 * 2, 0.3f);
    Sonvari::CablePass::Verdict verdict = Sonvari::CablePass::Verdict::Continue;
    for (int p = 0; p < 100 && verdict == Sonvari::CablePass::Verdict::Continue; ++p) {
        verdict = pass.packet(reinterpret_cast<const BYTE*>(in.data()), 480, 0, 0);
    }
    EXPECT_EQ(verdict, Sonvari::CablePass::Verdict::Stall);
    EXPECT_GE(pass.stallMs, 4500);
}

TEST_F(CablePassFed, AfterAHundredSilentPassesTheReadingsShowSilence) {
    start(false);
    feed(0.3f, 100);
    {
        QMutexLocker lock(&engine->meterMutex);
        ASSERT_GT(engine->meterSnapshot.lufsI, -50.0f);
    }
    std::vector<float> quiet(480 * 2, 0.0f);
    for (int p = 0; p < 101; ++p) {
        pass.packet(reinterpret_cast<const BYTE*>(quiet.data()), 480, AUDCLNT_BUFFERFLAGS_SILENT, 0);
        ring.read(quiet.data(), 480);
        pass.housekeeping();
    }
    QMutexLocker lock(&engine->meterMutex);
    EXPECT_FLOAT_EQ(engine->meterSnapshot.lufsI, -100.0f);
    EXPECT_FLOAT_EQ(engine->meterSnapshot.lufsM, -100.0f);
    EXPECT_FALSE(engine->meterSnapshot.applying);
}

// Between two statistics blocks a packet takes no heap memory: conversion,
// probe read, compensation, chain and ring push all work in place.
TEST_F(CablePassFed, PacketsBetweenBlocksAllocateNothing) {
    SV_SKIP_UNDER_TSAN("its runtime brings the allocation functions, so nothing is counted");
    start();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto qpc = static_cast<std::uint64_t>(now.QuadPart) + 10000000;
    feed(0.2f, 20, qpc, 0.5f);  // two blocks: every buffer has its size
    ASSERT_EQ(pass.framesSinceBlock, 0u);
    probeSays(0.5f, static_cast<std::int64_t>(qpc) + 1800000);
    std::vector<float> in(480 * 2, 0.1f), out(480 * 2);
    std::uint64_t allocations = 0;
    for (int p = 0; p < 9; ++p) {
        svtest::AllocationCounter counter;
        pass.packet(reinterpret_cast<const BYTE*>(in.data()), 480, 0, qpc + 2000000 + p * 100000);
        ring.read(out.data(), 480);
        allocations += counter.count();
    }
    EXPECT_EQ(pass.framesSinceBlock, 9u * 480u);
    EXPECT_EQ(allocations, 0u);
}

// "Keep this volume" in cable mode: the request arms the adopt statistics,
// which find the level the application plays at before its own volume and
// store the hold that brings it to the -18 dB reference.
TEST_F(CablePassFed, KeepThisVolumeStoresTheHoldOfThePlayingApplication) {
    start();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t qpc = static_cast<std::uint64_t>(now.QuadPart) + 10000000;
    engine->adoptRequested.store(true);
    // Noise whose level wanders by some 3 dB, as a programme does, at about
    // -24 LUFS before the application's volume of one half.
    std::uint32_t seed = 12345;
    std::vector<float> in(480 * 2), out(480 * 2);
    int packet = 0;
    for (; packet < 6000 && engine->holdState.adoptState() != Sonvari::AdoptLevelStats::Adopted; ++packet) {
        const float wobble = std::pow(10.0f, 3.0f * std::sin(static_cast<float>(packet) * 0.03f) / 20.0f);
        for (int i = 0; i < 480; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float white = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
            in[2 * i] = in[2 * i + 1] = 0.5f * wobble * 0.055f * white;
        }
        const std::uint64_t stamp = qpc + static_cast<std::uint64_t>(packet) * 100000;
        probeSays(0.5f, static_cast<std::int64_t>(stamp) - 200000);
        pass.packet(reinterpret_cast<const BYTE*>(in.data()), 480, 0, stamp);
        ring.read(out.data(), 480);
    }
    ASSERT_EQ(engine->holdState.adoptState(), Sonvari::AdoptLevelStats::Adopted) << packet << " packets";
    const float level = engine->holdState.measuredLevelDb;
    EXPECT_NEAR(engine->holdTable.holdFor(7), -18.0f - level, 0.01f);
    EXPECT_NEAR(level, -24.0f, 2.0f) << "the level before the application's volume";
    EXPECT_EQ(Sonvari::adoptStatusState(engine->adoptStatus.load()), Sonvari::AdoptLevelStats::Adopted);
}

}  // namespace
