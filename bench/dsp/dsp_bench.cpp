// Cost of the processing core per stereo frame at 48 kHz in 480-frame blocks,
// next to libebur128 (momentary and short-term with histogram) on the same data.
// The "ns_per_frame" counter is the figure to compare (BM_Copy is the cost of
// copying a block into the work buffers, included in the in-place runs), and
// "x_libebur128" the same figure as a ratio to libebur128's (without reading
// the values back) measured in the same run, aggregate by aggregate: the goal
// for the chain with models on is at most 1.5. libebur128 runs first so that
// the ratio is there for every later run; on a busy machine add
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true and
// read the "min" rows.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/dsp_engine.h"
#include "dsp/loudness_meter.h"
#include "dsp/peak_limiter.h"
#include "platform/hostroot.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 480;
constexpr int32_t kFrames = kRate * 10;

// Ten seconds of programme-like stereo material: pink-ish noise with a
// slowly moving level and a few hits, so that every path of the chain runs.
struct Material {
    std::vector<float> left, right, interleaved;
    Material() : left(kFrames), right(kFrames), interleaved(2 * kFrames)
    {
        uint64_t state = 0x9E3779B97F4A7C15ULL;
        const auto white = [&state]() {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return static_cast<double>(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        };
        double b[2][3] = {};
        for (int32_t i = 0; i < kFrames; ++i) {
            const double level = 0.08 * (1.0 + 0.8 * std::sin(2.0 * std::numbers::pi * 0.2 * i / kRate));
            double out[2];
            for (int c = 0; c < 2; ++c) {
                const double w = white();
                b[c][0] = 0.99765 * b[c][0] + w * 0.0990460;
                b[c][1] = 0.96300 * b[c][1] + w * 0.2965164;
                b[c][2] = 0.57000 * b[c][2] + w * 1.0526913;
                out[c] = level * (b[c][0] + b[c][1] + b[c][2] + w * 0.1848) * 0.3;
            }
            if (i % 24000 < 100)
                out[0] *= 8.0;
            left[static_cast<size_t>(i)] = static_cast<float>(out[0]);
            right[static_cast<size_t>(i)] = static_cast<float>(out[1]);
            interleaved[2 * static_cast<size_t>(i)] = left[static_cast<size_t>(i)];
            interleaved[2 * static_cast<size_t>(i) + 1] = right[static_cast<size_t>(i)];
        }
    }
};

const Material& material()
{
    static const Material m;
    return m;
}

// Adds "ns_per_frame" to every run: processor time per iteration over the
// frames of one block (every benchmark here handles one block per iteration).
// Processor time, because on a busy machine wall time also counts the waits.
// Runs are held back until the end, so that every run gets its ratio whatever
// order interleaving gave them.
class PerFrameReporter : public benchmark::ConsoleReporter {
public:
    PerFrameReporter() : benchmark::ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override { held_.push_back(runs); }
    void Finalize() override
    {
        for (const std::vector<Run>& runs : held_)
            for (const Run& run : runs)
                if (run.run_name.function_name == "BM_Libebur128MS" && run.run_name.args == "0" &&
                    (run.run_type != Run::RT_Aggregate || run.aggregate_unit == benchmark::kTime))
                    reference_[kindOf(run)] = nsOf(run);
        for (const std::vector<Run>& runs : held_)
            report(runs);
        benchmark::ConsoleReporter::Finalize();
    }

private:
    static std::string kindOf(const Run& run)
    {
        return run.run_type == Run::RT_Aggregate ? run.aggregate_name : std::string();
    }
    static double nsOf(const Run& run)
    {
        return run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    void report(const std::vector<Run>& runs)
    {
        std::vector<Run> withFrames = runs;
        for (Run& run : withFrames) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_unit != benchmark::kTime)
                continue;
            const double ns = nsOf(run);
            run.counters["ns_per_frame"] = benchmark::Counter(ns / kBlock);
            // Against the reference of the same aggregate ("" for a single run).
            const std::string kind = kindOf(run);
            const auto ref = reference_.find(kind);
            if (ref != reference_.end() && ref->second > 0 && kind != "stddev" && kind != "cv")
                run.counters["x_libebur128"] = benchmark::Counter(ns / ref->second);
        }
        benchmark::ConsoleReporter::ReportRuns(withFrames);
    }

    std::vector<std::vector<Run>> held_;
    std::map<std::string, double> reference_;
};

// Copies one block of the material into the work buffers (processing is in place).
struct Work {
    std::vector<float> l = std::vector<float>(kBlock), r = std::vector<float>(kBlock);
    float* ptrs[2] = {l.data(), r.data()};
    int32_t pos = 0;
    void next()
    {
        const Material& m = material();
        std::copy_n(m.left.begin() + pos, kBlock, l.begin());
        std::copy_n(m.right.begin() + pos, kBlock, r.begin());
        pos = (pos + kBlock) % kFrames;
    }
};

void BM_Copy(benchmark::State& state)
{
    Work w;
    for (auto _ : state) {
        w.next();
        benchmark::DoNotOptimize(w.l.data());
        benchmark::DoNotOptimize(w.r.data());
    }
}

void runChain(benchmark::State& state, bool models)
{
    Sonvari::DspEngine engine(Sonvari::DspEngineConfig{kRate, 2, -23.0f, -1.0f, 12.0f, 0.005f, 0.1f, true, false});
    if (models) {
        engine.ai.loadModels("");
        engine.aiEnabled = true;
    }
    Work w;
    for (auto _ : state) {
        w.next();
        engine.process(w.ptrs, kBlock);
        benchmark::DoNotOptimize(w.l.data());
    }
}

void BM_ChainModelsOff(benchmark::State& state)
{
    runChain(state, false);
}

void BM_ChainModelsOn(benchmark::State& state)
{
    runChain(state, true);
}

// One model analysis (every second block of the chain with models on): the
// work that lands in a single call of the audio object.
void BM_Analysis(benchmark::State& state)
{
    Sonvari::AiAnalyzer ai;
    ai.loadModels("");
    const Material& m = material();
    int32_t pos = 0;
    for (auto _ : state) {
        const Sonvari::AiDecision d = ai.analyze(m.left.data() + pos, kBlock, -20.0f, -23.0f);
        benchmark::DoNotOptimize(d);
        pos = (pos + kBlock) % kFrames;
    }
}

void BM_Meter(benchmark::State& state)
{
    Sonvari::LoudnessMeter meter(kRate, 2);
    const Material& m = material();
    int32_t pos = 0;
    for (auto _ : state) {
        const float* ptrs[2] = {m.left.data() + pos, m.right.data() + pos};
        meter.process(ptrs, kBlock, 2);
        benchmark::DoNotOptimize(meter.momentaryLufs);
        pos = (pos + kBlock) % kFrames;
    }
}

void BM_Limiter(benchmark::State& state)
{
    Sonvari::PeakLimiter limiter(kRate, 2, -12.0f);  // low threshold: it works on most blocks
    Work w;
    for (auto _ : state) {
        w.next();
        limiter.process(w.ptrs, kBlock);
        benchmark::DoNotOptimize(w.l.data());
    }
}

// libebur128 with momentary and short-term windows and the histogram; arg 1
// also reads both values after every block, as a level display would.
void BM_Libebur128MS(benchmark::State& state)
{
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
        ebur128_init(2, kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_HISTOGRAM),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    const bool query = state.range(0) != 0;
    const Material& m = material();
    int32_t pos = 0;
    for (auto _ : state) {
        ebur128_add_frames_float(st.get(), m.interleaved.data() + 2 * static_cast<size_t>(pos), kBlock);
        if (query) {
            double mo = 0, sh = 0;
            ebur128_loudness_momentary(st.get(), &mo);
            ebur128_loudness_shortterm(st.get(), &sh);
            benchmark::DoNotOptimize(mo);
            benchmark::DoNotOptimize(sh);
        }
        pos = (pos + kBlock) % kFrames;
    }
}

// With --benchmark_repetitions the fastest repetition is reported too: on a
// busy machine it is the steadiest estimate of the cost itself.
double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_Libebur128MS)->Arg(0)->Arg(1)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Copy)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ChainModelsOff)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ChainModelsOn)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Analysis)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Meter)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Limiter)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv)
{
    // The chain's model bundle reads the user's preferences: keep the run away
    // from any real host root.
    char tmpl[] = "/tmp/sv-bench-dsp-XXXXXX";
    if (const char* dir = mkdtemp(tmpl))
        sv::host::setRoot(dir);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PerFrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
