// The processing chain runs on audio threads: once built, processing must not
// touch the heap. Counted across many blocks with the area's allocation counter.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"

#include "dsp/dsp_engine.h"
#include "sv_test.h"
#include "test_signals.h"

namespace {

// Only the allocations made while processing are meant to count, so building the engine, loading
// models and preparing the signals all happen before the second counter starts.
class RealtimeAllocation : public svtest::HostRootTest {};

TEST_F(RealtimeAllocation, ProcessAllocatesNothing)
{
    SV_SKIP_UNDER_TSAN("its runtime brings the allocation functions, so nothing is counted");
    struct Case {
        const char* name;
        int32_t channels;
        int32_t block;
        bool models;
    } cases[] = {
        {"stereo, models off", 2, 480, false},
        {"stereo, models on", 2, 480, true},
        {"mono, odd block, models on", 1, 441, true},
        {"six channels, models on", 6, 1024, true},
    };
    for (const auto& c : cases) {
        // This counter is started before the engine is built, so its count covers construction,
        // model loading and filling the signal vectors.
        svtest::AllocationCounter building;
        Sonvari::DspEngine e(Sonvari::DspEngineConfig{48000, c.channels, -23.0f, -1.0f, 12.0f, 0.005f, 0.1f, true, false});
        e.ceilingLufs = -28.0f;
        if (c.models) {
            e.ai.loadModels("");
            e.aiEnabled = true;
        }
        // For example, a block of 480 gives 480 * 64 = 30720 frames per channel. The input and
        // work vectors are sized once here, so the timed loop never grows them.
        const int32_t frames = c.block * 64;
        std::vector<std::vector<float>> input;
        for (int32_t ch = 0; ch < c.channels; ++ch)
            input.push_back(svtest::pinkNoise(0.05 * (ch + 1), frames, 20 + static_cast<uint64_t>(ch)));
        // Every 9000th frame of channel 0 is set to 1.5, above full scale. For 30720 frames these
        // are frames 0, 9000, 18000 and 27000.
        for (int32_t i = 0; i < frames; i += 9000)
            input[0][static_cast<size_t>(i)] = 1.5f;  // hits for the transient paths
        // Each block is copied from input into work, with scaling, just before processing.
        // Whatever process leaves in the buffers therefore never carries into the next round.
        std::vector<std::vector<float>> work = input;
        std::vector<float*> ptrs(static_cast<size_t>(c.channels));

        // A nonzero count proves the counter sees allocations at all, so the zero expected at the
        // end means something.
        ASSERT_GT(building.count(), 0u) << "the counter sees the chain being built";
        // This counter starts after all set-up. It covers all 40 rounds, including the reset and
        // setting changes in round 20.
        svtest::AllocationCounter counter;
        for (int round = 0; round < 40; ++round) {
            // round / 10 alternates by tens: rounds 0-9 and 20-29 play at full scale, rounds 10-19
            // and 30-39 at 0.05.
            const float scale = (round / 10) % 2 ? 0.05f : 1.0f;  // quiet and loud stretches
            for (int32_t pos = 0; pos < frames; pos += c.block) {
                for (int32_t ch = 0; ch < c.channels; ++ch) {
                    auto& w = work[static_cast<size_t>(ch)];
                    const auto& in = input[static_cast<size_t>(ch)];
                    for (int32_t i = 0; i < c.block; ++i)
                        w[static_cast<size_t>(pos + i)] = in[static_cast<size_t>(pos + i)] * scale;
                    // Each channel pointer is aimed at the start of the current block inside that
                    // channel's work vector.
                    ptrs[static_cast<size_t>(ch)] = w.data() + pos;
                }
                e.process(ptrs.data(), c.block);
            }
            // These calls happen inside the counted region, so reset, the mode change, the ceiling
            // offset and an unchanged format must not allocate either. Rounds 21-39 then run in
            // the new mode.
            if (round == 20) {
                e.reset();
                e.setMode(Sonvari::kModeStrong, true);
                e.setCeilingOffset(-2.0f);
                e.setFormat(48000, c.channels);  // unchanged format: nothing rebuilt
            }
        }
        EXPECT_EQ(counter.count(), 0u) << c.name;
    }
}

}  // namespace
