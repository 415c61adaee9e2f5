// The cable route's render half: the ring, the stream sizes, concealment and
// recovery (no clicks), the clock trim, the fill and ring targets, and the
// render thread on the host's audio system with real event-driven streams.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "../platform/audio_support.h"
#include "engine/cable_render.h"
#include "engine/clock_adjust.h"
#include "platform/audio_devices.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// ------------------------------------------------------------------ sizes

TEST(CableRenderSizes, FollowTheDevicePeriod) {
    struct Case {
        std::int64_t periodHns;
        int periodMs;
        std::uint32_t fillMs, ringMaxMs, ringTargetMs;
    };
    // A failed period query (0) behaves like 10 ms; 3 ms still gives the 24 ms floor.
    const Case cases[] = {{30000, 3, 30, 40, 24},   {100000, 10, 30, 40, 24}, {200000, 20, 60, 80, 48},
                          {0, 10, 30, 40, 24},       {-5, 10, 30, 40, 24},     {14999, 1, 30, 40, 24},
                          {2000000000, 100, 300, 400, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periodHns);
        CableRenderSizes s = cableRenderSizes(48000, c.periodHns, 48000);
        EXPECT_EQ(s.periodMs, c.periodMs);
        EXPECT_EQ(s.framesPerPeriod, static_cast<std::uint32_t>(48 * c.periodMs));
        EXPECT_EQ(s.fillTarget, 48 * c.fillMs);
        EXPECT_EQ(s.ringMaximum, 48 * c.ringMaxMs);
        EXPECT_EQ(s.ringTarget, 48 * c.ringTargetMs);
        EXPECT_EQ(s.ringTargetStep, 384u);
    }
    EXPECT_EQ(cableRenderSizes(48000, 100000, 1000).fillTarget, 1000u) << "never more than the device buffer";
    EXPECT_EQ(cableRenderSizes(44100, 100000, 48000).ringTarget, 1058u) << "integer division";
}

TEST(CableRenderSizes, FramesToMs) {
    EXPECT_FLOAT_EQ(framesToMs(480, 48000), 10.0f);
    EXPECT_FLOAT_EQ(framesToMs(441, 44100), 10.0f);
    EXPECT_FLOAT_EQ(framesToMs(480, 0), 0.0f);
    EXPECT_FLOAT_EQ(framesToMs(480, -1), 0.0f);
}

// ------------------------------------------------------------------ ring

TEST(CableRing, WritesAndReadsAcrossTheWrapKeepingChannelOrder) {
    CableRing ring(48000, 3);
    EXPECT_EQ(ring.capacity(), 14400u);
    EXPECT_EQ(ring.channels(), 3);
    std::vector<float> in(20000 * 3), out(20000 * 3);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    // Fill almost to the top, drain most, so the next write wraps.
    EXPECT_EQ(ring.write(in.data(), 14000), 14000u);
    EXPECT_EQ(ring.read(out.data(), 13000), 13000u);
    EXPECT_EQ(out[3 * 12999 + 2], in[3 * 12999 + 2]);
    EXPECT_EQ(ring.write(in.data() + 3 * 14000, 20000 - 14000), 6000u);
    EXPECT_EQ(ring.fill(), 7000u);
    EXPECT_EQ(ring.read(out.data(), 20000), 7000u) << "no more than the fill";
    for (std::size_t i = 0; i < 7000 * 3; ++i) ASSERT_EQ(out[i], in[13000 * 3 + i]) << i;
    EXPECT_EQ(ring.writeCount(), 20000u);
    EXPECT_EQ(ring.readCount(), 20000u);
}

TEST(CableRing, AWriteTakesOnlyWhatFits) {
    CableRing ring(1000, 2);  // 300 frames
    std::vector<float> block(400 * 2, 0.5f);
    EXPECT_EQ(ring.write(block.data(), 250), 250u);
    EXPECT_EQ(ring.write(block.data(), 100), 50u) << "the caller counts the other 50 as dropped";
    EXPECT_EQ(ring.write(block.data(), 1), 0u);
    EXPECT_EQ(ring.writeSilence(10), 0u);
    std::vector<float> out(300 * 2);
    EXPECT_EQ(ring.read(out.data(), 100), 100u);
    EXPECT_EQ(ring.writeSilence(150), 100u);
    EXPECT_EQ(ring.read(out.data(), 300), 300u);
    EXPECT_EQ(out[2 * 199], 0.5f);
    EXPECT_EQ(out[2 * 200], 0.0f) << "silence follows the audio";
}

TEST(CableRing, OneProducerAndOneConsumerSeeEveryFrameOnceInOrder) {
    CableRing ring(48000, 2);
    constexpr std::uint64_t kFrames = 3000000;
    std::atomic<bool> bad{false};
    std::thread consumer([&] {
        std::vector<float> buf(700 * 2);
        std::uint64_t next = 0;
        while (next < kFrames && !bad) {
            std::uint32_t k = ring.read(buf.data(), 1 + static_cast<std::uint32_t>(next % 700));
            for (std::uint32_t i = 0; i < k; ++i, ++next)
                if (buf[2 * i] != static_cast<float>(next % 1000000) || buf[2 * i + 1] != -buf[2 * i]) bad = true;
        }
    });
    std::vector<float> block(1000 * 2);
    std::uint64_t written = 0;
    while (written < kFrames && !bad) {
        std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(1 + written % 997, kFrames - written));
        for (std::uint32_t i = 0; i < want; ++i) {
            block[2 * i] = static_cast<float>((written + i) % 1000000);
            block[2 * i + 1] = -block[2 * i];
        }
        written += ring.write(block.data(), want);
    }
    consumer.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(ring.readCount(), kFrames);
}

// ------------------------------------------------------------------ concealment

TEST(RenderPump, LengthsAndFadeWeights) {
    RenderPump pump;
    pump.configure(48000, 2);
    EXPECT_EQ(pump.historyLength(), 960u);
    EXPECT_EQ(pump.loopMaximum(), 480u);
    EXPECT_EQ(pump.fadeHold(), 960u);
    EXPECT_EQ(pump.fadeLength(), 2880u);
    EXPECT_EQ(pump.seamLength(), 96u);
    EXPECT_EQ(pump.recoveryLength(), 192u);
    EXPECT_EQ(pump.gain(), 1.0f);
    EXPECT_TRUE(pump.activityFlag());
    const std::pair<std::uint64_t, float> weights[] = {
        {0, 1.0f}, {960, 1.0f}, {960 + 1440, 0.5f}, {960 + 2880, 0.0f}, {100000, 0.0f}};
    for (auto [pos, w] : weights) EXPECT_NEAR(pump.fadeWeight(pos), w, 1e-6f) << pos;
    EXPECT_LT(pump.fadeWeight(961), 1.0f);
    EXPECT_GT(pump.fadeWeight(961), 0.999f);

    RenderPump tiny;  // the smallest rate still has at least one frame of each
    tiny.configure(10, 1);
    EXPECT_EQ(tiny.historyLength(), 1u);
    EXPECT_EQ(tiny.loopMaximum(), 1u);
    EXPECT_EQ(tiny.fadeHold(), 0u);
    EXPECT_EQ(tiny.fadeLength(), 1u);
}

// A sine through the pump, with gaps concealed where `gapAt` says.
struct Played {
    std::vector<float> out;  // channel 0
    float maxStep = 0;
};
Played playWithGaps(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& gaps, std::uint32_t total,
                    float freq = 440.0f, std::uint32_t block = 480) {
    RenderPump pump;
    pump.configure(48000, 2);
    Played p;
    std::vector<float> buf(block * 2);
    std::uint64_t phase = 0;
    std::uint32_t done = 0;
    std::size_t gi = 0;
    while (done < total) {
        std::uint32_t n = std::min(block, total - done);
        if (gi < gaps.size() && done >= gaps[gi].first) {
            std::uint32_t g = gaps[gi++].second;
            std::vector<float> c(static_cast<std::size_t>(g) * 2);
            pump.conceal(c.data(), g);
            for (std::uint32_t i = 0; i < g; ++i) p.out.push_back(c[2 * i]);
            done += g;
            // the source goes on where it was: the gap is lost audio
            phase += g;
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            float v = 0.5f * std::sin(2 * kPi * freq * static_cast<float>(phase + i) / 48000.0f);
            buf[2 * i] = v;
            buf[2 * i + 1] = -v;
        }
        pump.process(buf.data(), n);
        for (std::uint32_t i = 0; i < n; ++i) p.out.push_back(buf[2 * i]);
        phase += n;
        done += n;
    }
    for (std::size_t i = 1; i < p.out.size(); ++i) p.maxStep = std::max(p.maxStep, std::fabs(p.out[i] - p.out[i - 1]));
    return p;
}

TEST(RenderPump, GapsOfEveryLengthAreConcealedWithoutClicks) {
    // The sine's own largest step, plus what a seam or crossfade may add on
    // top (two smoothsteps over 96 frames between values at most 1 apart).
    auto allowed = [](float freq) { return 0.5f * 2 * kPi * freq / 48000.0f + 2 * 1.5f / 97.0f + 0.002f; };
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> patterns = {
        {{4800, 1}},                                        // one frame
        {{4800, 37}},                                       // a fraction of a period
        {{4800, 480}},                                      // one period
        {{4800, 4800}},                                     // 100 ms: fades to silence
        {{4800, 200}, {5100, 300}, {5500, 480}},            // in quick succession (loop reused)
        {{4800, 960}, {6000, 2000}, {9000, 10}, {9500, 5000}},
    };
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        SCOPED_TRACE(i);
        for (float freq : {100.0f, 440.0f, 1000.0f}) {
            Played p = playWithGaps(patterns[i], 24000, freq);
            EXPECT_LE(p.maxStep, allowed(freq)) << "at " << freq << " Hz";
        }
    }
    // A gap left as digital silence would step by up to the amplitude.
    EXPECT_GT(0.5f, 4 * allowed(440.0f));
}

TEST(RenderPump, OneMissingFrameConcealsAtFullLevelAndALongGapFadesToSilence) {
    RenderPump pump;
    pump.configure(48000, 1);
    std::vector<float> dc(4800, 0.25f);
    pump.process(dc.data(), 4800);
    float one = 0;
    pump.conceal(&one, 1);
    EXPECT_NEAR(one, 0.25f, 1e-4f) << "the last frame, at full level";

    RenderPump p2;
    p2.configure(48000, 1);
    p2.process(dc.data(), 4800);
    std::vector<float> gap(4800);  // 100 ms
    p2.conceal(gap.data(), 4800);
    for (std::size_t i = 0; i <= 960; ++i) ASSERT_NEAR(gap[i], 0.25f, 1e-4f) << "held for 20 ms: " << i;
    EXPECT_NEAR(gap[960 + 1440], 0.125f, 1e-3f) << "half way through the 60 ms fade";
    for (std::size_t i = 961; i < 960 + 2880; ++i) ASSERT_LE(gap[i], gap[i - 1] + 1e-7f) << i;
    for (std::size_t i = 960 + 2880; i < 4800; ++i) ASSERT_EQ(gap[i], 0.0f) << "then silence: " << i;
    EXPECT_EQ(p2.concealedFrames(), 4800u);
}

TEST(RenderPump, UnderrunsInQuickSuccessionContinueTheFade) {
    struct Case {
        std::uint32_t realBetween;
        bool reused;
    };
    // Real frames after the 192 recovery frames count; fewer than one loop
    // length (480) of them keep the loop, its position and its fade.
    const Case cases[] = {{100, true}, {671, true}, {672, false}, {4800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.realBetween);
        RenderPump pump;
        pump.configure(48000, 1);
        std::vector<float> dc(4800, 0.25f), out(2000);
        pump.process(dc.data(), 4800);
        pump.conceal(out.data(), 2000);
        pump.process(dc.data(), c.realBetween);
        std::vector<float> again(10);
        pump.conceal(again.data(), 10);
        EXPECT_EQ(pump.concealedFrames(), c.reused ? 2010u : 10u);
        if (c.reused) {
            // Entered from the last real frame, heading for the fade level of
            // frame 2010 (about 0.17), not for full level.
            EXPECT_LT(again[9], again[0]);
            EXPECT_LT(again[9], 0.249f);
        } else {
            for (float v : again) EXPECT_NEAR(v, 0.25f, 1e-4f);
        }
    }
}

TEST(RenderPump, FrequentUnderrunsFadeTheConcealmentOutAndItReturnsAfterwards) {
    RenderPump pump;
    pump.configure(48000, 1);
    std::vector<float> dc(1000, 0.25f), out(480);
    pump.process(dc.data(), 1000);
    // 10 ms missing in every 30 ms for 1.5 s.
    for (int i = 0; i < 50; ++i) {
        pump.conceal(out.data(), 480);
        pump.process(dc.data(), 960);
    }
    EXPECT_FALSE(pump.activityFlag());
    EXPECT_LT(pump.gain(), 0.5f);
    pump.conceal(out.data(), 480);
    EXPECT_LT(std::fabs(out[479]), 0.125f) << "the concealment is well below the audio";
    // Two and a half quiet seconds: the gain is back to 1.
    for (int i = 0; i < 120; ++i) pump.process(dc.data(), 1000);
    EXPECT_TRUE(pump.activityFlag());
    EXPECT_EQ(pump.gain(), 1.0f);
}

TEST(RenderPump, ClosedFormActivityMatchesTheFrameByFrameUpdate) {
    for (std::uint64_t steps : {1ull, 7ull, 480ull, 36000ull}) {
        for (float input : {0.0f, 1.0f}) {
            RenderPump a, b;
            a.configure(48000, 1);
            b.configure(48000, 1);
            a.updateActivityHysteresis(3000, 1.0f);  // some activity to start from
            b.updateActivityHysteresis(3000, 1.0f);
            a.updateActivityHysteresis(steps, input);
            for (std::uint64_t i = 0; i < steps; ++i) b.updateActivityHysteresis(1, input);
            EXPECT_NEAR(a.activity(), b.activity(), 1e-3f) << steps << " " << input;
            EXPECT_EQ(a.activityFlag(), b.activityFlag()) << steps << " " << input;
        }
    }
}

TEST(RenderPump, NonFiniteHistoryBecomesSilentLoop) {
    RenderPump pump;
    pump.configure(48000, 1);
    std::vector<float> bad(480, std::nanf("")), out(100);
    bad[0] = INFINITY;
    pump.process(bad.data(), 480);
    pump.conceal(out.data(), 100);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// ------------------------------------------------------------------ trim

TEST(ClockTrim, MovesTowardsTheWantedTrimOutsideTheDeadBand) {
    ClockTrimController t;
    // T = 24 ms, fill 40 ms: d = 16 - 2.4 = 13.6 ms, w = 0.001088.
    EXPECT_TRUE(t.evaluate(40.0f, 24.0f));
    EXPECT_NEAR(t.wanted(), 0.001088f, 1e-7f);
    EXPECT_NEAR(t.trim(), 0.00015f, 1e-8f);
    t.published();
    for (int i = 2; i <= 8; ++i) {
        t.evaluate(40.0f, 24.0f);
        EXPECT_NEAR(t.trim(), std::min(0.00015f * static_cast<float>(i), 0.001088f), 1e-7f) << i;
    }
    EXPECT_NEAR(t.trim(), 0.001088f, 1e-7f);
}

TEST(ClockTrim, BandsClampAndPublication) {
    struct Step {
        float fillMs;
        float wanted;
        bool outside;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"inside the 30% band", {{30.0f, 0.0f, false}, {17.0f, 0.0f, false}}},
        {"narrow band after leaving it", {{32.0f, 0.000448f, true}, {30.0f, 0.000288f, true}, {26.0f, 0.0f, false}}},
        {"too empty", {{10.0f, -0.000928f, true}}},
        {"clamped", {{100.0f, 0.0012f, true}, {-60.0f, -0.0012f, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockTrimController t;
        for (const Step& s : c.steps) {
            t.evaluate(s.fillMs, 24.0f);
            EXPECT_NEAR(t.wanted(), s.wanted, 1e-7f) << s.fillMs;
            EXPECT_EQ(t.outside(), s.outside) << s.fillMs;
        }
    }
    // Moves under 50 ppm from the published trim are not published.
    ClockTrimController t;
    for (int i = 0; i < 3; ++i)
        if (t.evaluate(31.5f, 24.0f)) t.published();
    EXPECT_NEAR(t.trim(), 0.000408f, 1e-7f);
    EXPECT_FALSE(t.evaluate(32.0f, 24.0f)) << "40 ppm";
    EXPECT_TRUE(t.evaluate(32.2f, 24.0f)) << "56 ppm from the published trim";
}

TEST(ClockTrim, ReturnsToExactlyZeroInsideTheBandAndPublishesIt) {
    ClockTrimController t;
    ASSERT_TRUE(t.evaluate(40.0f, 24.0f));  // 150 ppm
    t.published();
    // Outside the narrow band by 0.375 ms: 30 ppm wanted.
    ASSERT_TRUE(t.evaluate(24.0f + 2.4f + 0.375f, 24.0f));
    EXPECT_NEAR(t.trim(), 0.00003f, 1e-8f);
    t.published();
    EXPECT_TRUE(t.evaluate(24.0f, 24.0f)) << "a 30 ppm move, but back to exactly 0";
    EXPECT_EQ(t.trim(), 0.0f);
    t.published();
    EXPECT_FALSE(t.evaluate(24.0f, 24.0f));
}

// ------------------------------------------------------------------ targets

TEST(RenderFill, RaisesByAPeriodUpToTheDeviceBuffer) {
    RenderFillState f;
    f.init(1440, 2000, 480);
    EXPECT_EQ(f.publishedTarget.load(), 1440u);
    f.raise();
    EXPECT_EQ(f.fillTarget, 1920u);
    f.raise();
    EXPECT_EQ(f.fillTarget, 2000u);
    f.raise();
    EXPECT_EQ(f.fillTarget, 2000u);
    EXPECT_EQ(f.raises, 3u) << "every dry device buffer counts";
    EXPECT_EQ(f.publishedTarget.load(), 2000u);
    EXPECT_EQ(f.publishedRaises.load(), 3u);
    f.init(5000, 2000, 0);
    EXPECT_EQ(f.fillTarget, 2000u);
    EXPECT_EQ(f.step, 1u);
}

struct TargetFixture {
    CableRing ring{48000, 2};
    CableRenderContext ctx;
    RingTargetControl control;
    CableRenderSizes sizes = cableRenderSizes(48000, 100000, 4800);  // target 1152, max 1920, step 384
    TargetFixture() { control.configure(ring, ctx, sizes, 0); }
    void underruns(std::uint32_t n) { ctx.counters.underruns.fetch_add(n); }
};

TEST(RingTarget, RepeatedAudibleUnderrunsRaiseItAndReprimeTheRing) {
    struct Event {
        std::int64_t ms;
        std::uint32_t underruns;
        bool silent;
        std::uint32_t target;  // after the block
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::uint32_t escalations;
    };
    const Case cases[] = {
        {"two at once", {{100, 2, false, 1536}}, 1},
        {"one and one", {{100, 1, false, 1152}, {9000, 1, false, 1536}}, 1},
        {"silent output does not count", {{100, 5, true, 1152}}, 0},
        {"window restarts after 10 s", {{100, 1, false, 1152}, {10100, 1, false, 1152}}, 0},
        {"not again within 5 s", {{100, 2, false, 1536}, {4000, 2, false, 1536}, {5200, 1, false, 1920}}, 2},
        {"capped at the maximum",
         {{100, 2, false, 1536}, {5200, 2, false, 1920}, {10300, 2, false, 1920}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetFixture f;
        for (const Event& e : c.events) {
            f.underruns(e.underruns);
            f.control.onStatisticsBlock(e.ms, e.silent);
            EXPECT_EQ(f.control.target(), e.target) << e.ms;
            EXPECT_EQ(f.ctx.ringTarget.load(), e.target) << "the render thread's copy";
        }
        EXPECT_EQ(f.control.escalations(), c.escalations);
        EXPECT_EQ(f.control.reprimes(), c.escalations) << "each raise topped the empty ring up";
        EXPECT_EQ(f.ring.fill(), c.escalations ? f.control.target() : 0u);
    }
}

TEST(RingTarget, BurstTopUpNeedsThreeUnderrunsANearlyEmptyRingAndARecentPacket) {
    struct Case {
        const char* name;
        std::uint32_t underruns;
        std::uint32_t ringFrames;
        std::int64_t lastPacketMs;
        bool toppedUp;
    };
    const Case cases[] = {
        {"burst", 3, 0, 1450, true},
        {"two are no burst", 2, 0, 1450, false},
        {"ring not low", 3, 300, 1450, false},  // a quarter of 1152 is 288
        {"capture stopped", 3, 0, 1250, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetFixture f;
        f.ring.writeSilence(c.ringFrames);
        f.underruns(c.underruns);
        f.control.onCapturePass(1000);  // counts the past second's underruns (no packet yet)...
        f.control.onPacket(c.lastPacketMs);
        f.control.onCapturePass(1500);  // ...and the count holds until the next one
        EXPECT_EQ(f.control.reprimes(), c.toppedUp ? 1u : 0u);
        EXPECT_EQ(f.ring.fill(), c.toppedUp ? 1152u : c.ringFrames);
    }
}

TEST(RingTarget, BurstTopUpsAreMoreThanFiveSecondsApart) {
    TargetFixture f;
    std::vector<float> out(2000 * 2);
    std::vector<std::int64_t> topUps;
    // Ten underruns a second on an empty ring, packets every 100 ms.
    for (std::int64_t t = 100; t <= 12000; t += 100) {
        f.underruns(1);
        f.control.onPacket(t);
        std::uint32_t before = f.control.reprimes();
        f.control.onCapturePass(t);
        if (f.control.reprimes() != before) topUps.push_back(t);
        f.ring.read(out.data(), 2000);
    }
    EXPECT_EQ(topUps, (std::vector<std::int64_t>{1000, 6100, 11200}));
}

TEST(RingTarget, ACaptureGapTopsUpAndItsUnderrunsAreNotAudible) {
    TargetFixture f;
    f.control.onPacket(1000);
    f.underruns(20);  // the ring ran dry while nothing was captured
    f.control.onPacket(1301);
    EXPECT_EQ(f.control.reprimes(), 1u);
    EXPECT_EQ(f.ring.fill(), 1152u);
    EXPECT_EQ(f.control.onStatisticsBlock(1400, false), 0u);
    EXPECT_EQ(f.control.audibleUnderruns(), 0u);
    EXPECT_EQ(f.control.target(), 1152u);
    // 300 ms exactly is no gap, and a ring already at the target is left alone.
    f.control.onPacket(1601);
    f.control.onPacket(2000);
    EXPECT_EQ(f.control.reprimes(), 1u);
}

TEST(RenderCounters, MinimumPaddingIsTakenAndReset) {
    RenderCounters c;
    EXPECT_EQ(c.takeMinPadding(), -1);
    c.notePadding(900);
    c.notePadding(300);
    c.notePadding(600);
    EXPECT_EQ(c.takeMinPadding(), 300);
    EXPECT_EQ(c.takeMinPadding(), -1);
    c.notePadding(0);
    EXPECT_EQ(c.takeMinPadding(), 0);
}

TEST(RenderErrors, FatalResults) {
    for (std::uint32_t hr : {0x80010108u, 0x80010112u, 0x88890004u, 0x8889000Fu, 0x88890026u, 0x80080000u, 0x80080FFFu})
        EXPECT_TRUE(isFatalRenderError(static_cast<HRESULT>(hr))) << std::hex << hr;
    for (std::uint32_t hr : {0x00000000u, 0x80004005u, 0x88890006u, 0x8007FFFFu, 0x80081000u, 0x88890001u})
        EXPECT_FALSE(isFatalRenderError(static_cast<HRESULT>(hr))) << std::hex << hr;
}

// ------------------------------------------------------------------ on the host

using namespace sv::audio;
using svtest::audio::ComScope;

// One event-driven render stream on an endpoint, with the render thread's
// context set up the way the cable session sets it up.
struct HostRender {
    sv::ComPtr<IAudioClient> client;
    sv::ComPtr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    CableRing ring;
    CableRenderContext ctx;
    CableRenderSizes sizes;
    ClockAdjustState clock;
    bool clockActive = false;
    HRESULT hr = E_FAIL;

    HostRender(const std::u16string& id, bool rateAdjust, int ringRate = 48000) {
        client = svtest::audio::client(svtest::audio::device(id).Get());
        if (!client) return;
        WAVEFORMATEX* mix = nullptr;
        if (FAILED(hr = client->GetMixFormat(&mix))) return;
        const std::optional<Sonvari::SampleKind> sample = Sonvari::sampleKindOf(*mix);
        if (!sample) {
            hr = E_FAIL;
            CoTaskMemFree(mix);
            return;
        }
        const int channels = mix->nChannels;
        DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (rateAdjust ? AUDCLNT_STREAMFLAGS_RATEADJUST : 0);
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 1000000, 0, mix, nullptr);
        CoTaskMemFree(mix);
        if (FAILED(hr)) return;
        if (rateAdjust) clockActive = marshalClockAdjustment(clock, client.Get(), ringRate);
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        client->SetEventHandle(event);
        UINT32 buffer = 0;
        client->GetBufferSize(&buffer);
        client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(render.GetAddressOf()));
        REFERENCE_TIME period = 0, minimum = 0;
        client->GetDevicePeriod(&period, &minimum);
        sizes = cableRenderSizes(ringRate, period, buffer);
        BYTE* data = nullptr;
        if (FAILED(hr = render->GetBuffer(buffer, &data))) return;
        render->ReleaseBuffer(buffer, AUDCLNT_BUFFERFLAGS_SILENT);
        ring.reset(ringRate, channels);
        ctx.client = client.Get();
        ctx.renderClient = render.Get();
        ctx.renderEvent = event;
        ctx.rate = ringRate;
        ctx.channels = channels;
        ctx.sample = *sample;
        ctx.bufferFrames = buffer;
        ctx.ring = &ring;
        ctx.clock = rateAdjust ? &clock : nullptr;
        ctx.fill.init(sizes.fillTarget, buffer, sizes.framesPerPeriod);
        ctx.ringTarget.store(sizes.ringTarget);
    }
    bool start() {
        if (FAILED(hr = client->Start())) return false;
        return startRenderThread(ctx);
    }
    ~HostRender() {
        stopRenderThread(ctx);
        clock.stop();
        if (client) client->Stop();
        if (event) CloseHandle(event);
    }
};

// Records an endpoint's final output in loopback as 32-bit float stereo,
// whatever the endpoint's own format.
class FloatRecorder {
public:
    explicit FloatRecorder(const std::u16string& id) {
        client_ = svtest::audio::client(svtest::audio::device(id).Get());
        if (!client_) return;
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        f.nChannels = 2;
        f.nSamplesPerSec = 48000;
        f.wBitsPerSample = 32;
        f.nBlockAlign = 8;
        f.nAvgBytesPerSec = 48000 * 8;
        hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                 2000000, 0, &f, nullptr);
        if (FAILED(hr)) return;
        client_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(capture_.GetAddressOf()));
        client_->Start();
        thread_ = std::thread([this] {
            while (!stop_) {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~FloatRecorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (client_ && SUCCEEDED(hr)) client_->Stop();
    }
    std::vector<float> left() {
        std::lock_guard lock(mutex_);
        return left_;
    }
    std::size_t frames() {
        std::lock_guard lock(mutex_);
        return left_.size();
    }
    HRESULT hr = E_FAIL;

private:
    void drain() {
        UINT32 next = 0;
        while (SUCCEEDED(capture_->GetNextPacketSize(&next)) && next > 0) {
            BYTE* data = nullptr;
            UINT32 n = 0;
            DWORD flags = 0;
            if (FAILED(capture_->GetBuffer(&data, &n, &flags, nullptr, nullptr))) return;
            {
                std::lock_guard lock(mutex_);
                const auto* f = reinterpret_cast<const float*>(data);
                for (UINT32 i = 0; i < n; ++i) left_.push_back(f[2 * i]);
            }
            capture_->ReleaseBuffer(n);
        }
    }
    sv::ComPtr<IAudioClient> client_;
    sv::ComPtr<IAudioCaptureClient> capture_;
    std::mutex mutex_;
    std::vector<float> left_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::u16string defaultRender() {
    DeviceState s = snapshot();
    for (const Endpoint& e : s.endpoints)
        if (e.guid == s.defaults[0][0]) return e.id();
    return {};
}

class CableRenderHost : public svtest::HostRootTest {
protected:
    ComScope com;
};

TEST_F(CableRenderHost, PlaysOneRingTargetBehindAndConcealsTheEndWithoutAClick) {
    const std::u16string speakers = defaultRender();
    FloatRecorder rec(speakers);
    ASSERT_EQ(rec.hr, S_OK);
    HostRender r(speakers, false);
    ASSERT_EQ(r.hr, S_OK);
    // 100 ms of a ramp already queued: the surplus over the ring target is
    // thrown away, so playback starts one ring target behind.
    const std::uint32_t queued = 4800, target = r.sizes.ringTarget;
    ASSERT_EQ(target, 1152u);
    std::vector<float> ramp(queued * 2);
    for (std::uint32_t i = 0; i < queued; ++i) ramp[2 * i] = ramp[2 * i + 1] = 0.1f + static_cast<float>(i) * 1e-5f;
    ASSERT_EQ(r.ring.write(ramp.data(), queued), queued);
    ASSERT_EQ(mmcssRegistrations(u"Pro Audio"), 0);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(svtest::waitFor([&] { return r.ctx.counters.underruns.load() > 3; }, 20000));
    EXPECT_EQ(mmcssRegistrations(u"Pro Audio"), 1) << "the render thread runs as Pro Audio";
    EXPECT_GT(r.ctx.counters.lastProgressTick.load(), 0u);
    const std::size_t recorded = rec.frames();
    ASSERT_TRUE(svtest::waitFor([&] { return rec.frames() > recorded + 9600; }, 20000));
    stopRenderThread(r.ctx);
    EXPECT_FALSE(r.ctx.deviceLost.load());
    EXPECT_EQ(mmcssRegistrations(u"Pro Audio"), 0) << "reverted when the thread ends";
    EXPECT_EQ(r.ring.readCount(), queued);

    std::vector<float> out = rec.left();
    // The first real frame is faded in from 0, so the first non-zero one is the second.
    std::size_t first = 0;
    while (first < out.size() && out[first] == 0.0f) ++first;
    ASSERT_GT(first, 0u);
    const std::size_t start = first - 1;
    ASSERT_LT(start + 300, out.size());
    // After the 5 ms fade-in (240 frames) the frames are the ramp from frame
    // queued - target on.
    for (std::uint32_t m = 0; m < 20; ++m)
        EXPECT_NEAR(out[start + 240 + m], 0.1f + static_cast<float>(queued - target + 240 + m) * 1e-5f, 2e-6f) << m;
    // The ring runs dry: concealed, faded out, no click anywhere.
    float maxStep = 0;
    for (std::size_t i = 1; i < out.size(); ++i) maxStep = std::max(maxStep, std::fabs(out[i] - out[i - 1]));
    EXPECT_LT(maxStep, 0.15f / 240 + 1e-3f) << "only the fade-in and the fade-out move the level";
    EXPECT_EQ(out.back(), 0.0f) << "silence at the end";
    EXPECT_EQ(r.ctx.counters.concealments.load(), r.ctx.counters.underruns.load());
    EXPECT_GT(r.ctx.counters.missingFrames.load(), 0u);
    EXPECT_EQ(r.ctx.counters.renderErrors.load(), 0u);
}

TEST_F(CableRenderHost, SixteenBitStreamsAreDithered) {
    Endpoint e;
    e.flow = Flow::Render;
    e.friendlyName = u"Line Out (USB 16-bit)";
    e.format.bits = e.format.validBits = 16;
    e.format.isFloat = false;
    const std::u16string id = u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(e));
    FloatRecorder rec(id);
    ASSERT_EQ(rec.hr, S_OK);
    HostRender r(id, false);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.ctx.sample, Sonvari::SampleKind::Int16);
    std::vector<float> dc(4800 * 2, 0.1f);
    r.ring.write(dc.data(), 4800);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(svtest::waitFor([&] { return r.ctx.counters.underruns.load() > 0; }, 20000));
    const std::size_t recorded = rec.frames();
    ASSERT_TRUE(svtest::waitFor([&] { return rec.frames() > recorded + 4800; }, 20000));
    stopRenderThread(r.ctx);
    // Where the level is 0.1 the samples spread over neighbouring steps and
    // average to the level.
    std::vector<float> out = rec.left();
    std::set<float> distinct;
    double sum = 0;
    std::size_t n = 0;
    for (float v : out)
        if (std::fabs(v - 0.1f) < 3.0f / 32768.0f) {
            distinct.insert(v);
            sum += v;
            ++n;
        }
    ASSERT_GT(n, 1000u);
    EXPECT_GE(distinct.size(), 2u) << "triangular dither moves the last bit";
    EXPECT_LE(distinct.size(), 4u);
    EXPECT_NEAR(sum / static_cast<double>(n), 0.1, 1.5 / 32768.0);
    // Before the ring was primed the device got silence, still exactly 0
    // (the dither is less than one step and the conversion truncates).
    EXPECT_EQ(out.front(), 0.0f);
}

TEST_F(CableRenderHost, ALostDeviceEndsTheThreadWithTheFlag) {
    Endpoint e;
    e.flow = Flow::Render;
    e.friendlyName = u"Headphones (USB Audio)";
    const std::u16string id = u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(e));
    HostRender r(id, true);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_TRUE(r.clockActive) << "a rate-adjusting stream gets a clock-adjust thread";
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(svtest::waitFor([&] { return r.ctx.counters.lastProgressTick.load() > 0; }, 20000));
    ASSERT_TRUE(setEndpointState(id, kStateUnplugged));
    EXPECT_TRUE(svtest::waitFor([&] { return r.ctx.deviceLost.load(); }, 20000));
    r.ctx.thread.join();  // it ends by itself
    EXPECT_FALSE(r.ctx.stopRequested.load());
}

TEST_F(CableRenderHost, AnOutputWhoseEventStopsForFiveSecondsCountsAsLost) {
    HostRender r(defaultRender(), false);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(svtest::waitFor([&] { return r.ctx.counters.lastProgressTick.load() > 0; }, 20000));
    ASSERT_EQ(r.client->Stop(), S_OK);  // no more events
    sv::host::TestClock clock;
    std::int64_t advancedMs = 0;
    const bool lost = svtest::waitFor(
        [&] {
            if (r.ctx.deviceLost.load()) return true;
            clock.advanceMs(50);
            advancedMs += 50;
            return false;
        },
        20000);
    ASSERT_TRUE(lost);
    EXPECT_GE(advancedMs, 24 * 200) << "25 waits of 200 ms without an event";
    r.ctx.thread.join();
}

// The render stream's clock: the end (100 ns) of the last device period it was
// mixed in.
std::int64_t lastMixedQpc(IAudioClient* client) {
    sv::ComPtr<IAudioClock> clock;
    if (FAILED(client->GetService(IID_IAudioClock, reinterpret_cast<void**>(clock.GetAddressOf())))) return 0;
    UINT64 pos = 0, qpc = 0;
    return SUCCEEDED(clock->GetPosition(&pos, &qpc)) ? static_cast<std::int64_t>(qpc) : 0;
}

// A minute of host time with the cable's clock 300 ppm fast. The host clock
// is held by the test and moved 20 ms at a time, once the devices have mixed
// up to it and the render threads have refilled their buffers, so that a busy
// machine cannot stall a device and disturb the latency the test measures.
// Two render threads take the same capture: one with the clock trim, one on a
// device without rate adjustment, whose ring shows the drift the trim removes.
TEST_F(CableRenderHost, RingLatencyStaysOnTargetOverAMinuteWithTheCable300PpmFast) {
    const std::u16string cableIn = addCablePair().first;
    Endpoint plain;
    plain.flow = Flow::Render;
    plain.friendlyName = u"Headphones (USB Audio)";
    plain.rateAdjust = false;
    const std::u16string headphones = u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(plain));
    ASSERT_TRUE(modify([&](DeviceState& s) {
        Endpoint* c = s.findById(cableIn);
        if (!c) return false;
        c->driftPpm = 300;
        return true;
    }));
    // The capture side: the cable's render endpoint in loopback, paced by its clock.
    auto cable = svtest::audio::client(svtest::audio::device(cableIn).Get());
    ASSERT_TRUE(cable);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(cable->GetMixFormat(&mix), S_OK);
    ASSERT_EQ(cable->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 2000000, 0, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    sv::ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(cable->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(capture.GetAddressOf())), S_OK);

    HostRender trimmed(defaultRender(), true);
    ASSERT_EQ(trimmed.hr, S_OK);
    ASSERT_TRUE(trimmed.clockActive);
    HostRender drifting(headphones, false);
    ASSERT_EQ(drifting.hr, S_OK);
    HostRender* renders[] = {&trimmed, &drifting};

    std::vector<float> fill[2], trim;
    std::uint64_t dropped = 0, framesSinceBlock = 0;
    std::int64_t captureEndQpc = 0;
    RingTargetControl control[2];
    auto nowMs = [] { return static_cast<std::int64_t>(GetTickCount64()); };
    auto drainCapture = [&](std::int64_t now) {
        UINT32 next = 0;
        while (SUCCEEDED(capture->GetNextPacketSize(&next)) && next > 0) {
            BYTE* data = nullptr;
            UINT32 n = 0;
            DWORD flags = 0;
            UINT64 pos = 0, start = 0;
            if (FAILED(capture->GetBuffer(&data, &n, &flags, &pos, &start))) return;
            captureEndQpc = static_cast<std::int64_t>(start) + n * 10000000LL / 48000;
            for (int k = 0; k < 2; ++k) {
                control[k].onCapturePass(now);
                control[k].onPacket(now);
                dropped += n - renders[k]->ring.write(reinterpret_cast<const float*>(data), n);
            }
            capture->ReleaseBuffer(n);
            framesSinceBlock += n;
            if (framesSinceBlock >= 4800) {
                framesSinceBlock -= 4800;
                for (auto& c : control) c.onStatisticsBlock(now, false);
            }
        }
    };
    // The test holds the clock from before the streams start.
    sv::host::TestClock clock;
    ASSERT_EQ(cable->Start(), S_OK);
    for (int k = 0; k < 2; ++k) {
        control[k].configure(renders[k]->ring, renders[k]->ctx, renders[k]->sizes, nowMs());
        ASSERT_TRUE(renders[k]->start());
    }
    for (int step = 1; step <= 3000; ++step) {
        clock.advanceMs(20);
        std::int64_t qpc = clock.nowNs() / 100, now = nowMs();
        // A host thread that sleeps on the clock somewhere on its way (a file
        // lock's back-off) is given a millisecond now and then.
        bool caughtUp = false;
        for (int nudge = 0; nudge < 50 && !caughtUp; ++nudge) {
            if (nudge > 0) {
                clock.advanceMs(1);
                qpc = clock.nowNs() / 100;
                now = nowMs();
            }
            caughtUp = svtest::waitFor(
                [&] {
                    drainCapture(now);
                    if (captureEndQpc <= qpc - 100000) return false;
                    for (HostRender* r : renders) {
                        UINT32 padding = 0;
                        if (lastMixedQpc(r->client.Get()) <= qpc - 100000) return false;
                        if (FAILED(r->client->GetCurrentPadding(&padding)) ||
                            padding < r->ctx.fill.publishedTarget.load())
                            return false;
                    }
                    return true;
                },
                300);
        }
        ASSERT_TRUE(caughtUp) << "step " << step << " capture " << captureEndQpc - qpc << " mixed "
                              << lastMixedQpc(trimmed.client.Get()) - qpc << " " << lastMixedQpc(drifting.client.Get()) - qpc;
        for (int k = 0; k < 2; ++k)
            fill[k].push_back(renders[k]->ctx.counters.ringFillMs.load() - framesToMs(control[k].target(), 48000));
        trim.push_back(trimmed.clock.appliedTrim.load());
    }
    cable->Stop();
    for (HostRender* r : renders) stopRenderThread(r->ctx);
    EXPECT_EQ(dropped, 0u);
    for (HostRender* r : renders) EXPECT_FALSE(r->ctx.deviceLost.load());
    // The deviation from the ring target as the render thread sees it, in
    // means over windows of `seconds` (50 samples a second).
    auto windows = [](const std::vector<float>& v, std::size_t seconds) {
        std::vector<double> out;
        const std::size_t n = 50 * seconds;
        for (std::size_t i = 0; i + n <= v.size(); i += n)
            out.push_back(std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(i),
                                          v.begin() + static_cast<std::ptrdiff_t>(i + n), 0.0) / static_cast<double>(n));
        return out;
    };
    const std::vector<double> on = windows(fill[0], 5), off = windows(fill[1], 5);
    ASSERT_EQ(on.size(), 12u);
    // After the first ten seconds, within the trim's dead band (30 % of the
    // target) plus one device period: the cable's ticks add 10 ms at a time.
    // (Moving the clock 20 ms at a time, the render thread reads two periods
    // at once right after priming and first sees the ring 20 ms short; the
    // trim takes those seconds to make that up.)
    const double targetMs = framesToMs(control[0].target(), 48000);
    for (std::size_t w = 2; w < on.size(); ++w) EXPECT_LE(std::fabs(on[w]), 0.3 * targetMs + 10.0) << "window " << w;
    // The scenario drifts: without the trim the ring gains 300 ppm of a
    // minute, 18 ms (seen through the 10 ms ticks and the trim's sampling).
    const std::vector<double> off10 = windows(fill[1], 10);
    const double gainOff = off10.back() - off10.front();
    EXPECT_GE(gainOff, 5.0);
    EXPECT_GE(*std::max_element(trim.end() - 1500, trim.end()), 150e-6f)
        << "the render stream was sped up to follow the cable";
    EXPECT_EQ(trimmed.clock.clockErrors.load(), 0u);
}

}  // namespace
