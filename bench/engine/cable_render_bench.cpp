// The cable route's render half per device period (480 frames of stereo at
// 48 kHz): the ring's write and read, the pump on real audio, and a period of
// concealment. Time per call and heap allocations per call (must be 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "engine/cable_render.h"

namespace {

constexpr std::uint32_t kFrames = 480;

std::vector<float> sine(std::uint32_t frames) {
    std::vector<float> v(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
    return v;
}

void CableRingWriteRead480Stereo(benchmark::State& state) {
    CableRing ring(48000, 2);
    std::vector<float> in = sine(kFrames), out(in.size());
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        svtest::AllocationCounter counter;
        ring.write(in.data(), kFrames);
        ring.read(out.data(), kFrames);
        allocations += counter.count();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(CableRingWriteRead480Stereo);

// The pump on one period of real audio per iteration, after `before` (e.g. a
// concealed period); allocations are counted around the pump only.
template <typename Before>
void runPump(benchmark::State& state, Before before) {
    RenderPump pump;
    pump.configure(48000, 2);
    const std::vector<float> source = sine(kFrames);
    std::vector<float> buf(source.size());
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        buf = source;
        svtest::AllocationCounter counter;
        before(pump, buf.data());
        pump.process(buf.data(), kFrames);
        allocations += counter.count();
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void RenderPumpProcess480Stereo(benchmark::State& state) {
    runPump(state, [](RenderPump&, float*) {});
}
BENCHMARK(RenderPumpProcess480Stereo);

// A period lost every other period: concealment, then recovery into real audio.
void RenderPumpConcealAndRecover480Stereo(benchmark::State& state) {
    runPump(state, [](RenderPump& pump, float* buf) { pump.conceal(buf, kFrames); });
}
BENCHMARK(RenderPumpConcealAndRecover480Stereo);

void ClockTrimEvaluate(benchmark::State& state) {
    ClockTrimController trim;
    float fill = 24.0f;
    for (auto _ : state) {
        fill = fill > 40.0f ? 10.0f : fill + 0.37f;
        benchmark::DoNotOptimize(trim.evaluate(fill, 24.0f));
    }
}
BENCHMARK(ClockTrimEvaluate);

}  // namespace

BENCHMARK_MAIN();
