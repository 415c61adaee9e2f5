// The cable-mode statistics ring: the engine thread's push (time and
// allocations per push) and the writer's drain, which formats one
// "telemetry.csv" row per record.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QDir>

#include "alloc_counter.h"
#include "engine/engine_stats.h"
#include "history/hearing_history.h"

namespace {

EngineStatsRecord sampleRecord() {
    EngineStatsRecord r;
    r.ms = 1765700000123;
    r.lufsM = -23.04f;
    r.lufsS = -22.95f;
    r.target = -18.0f;
    r.gain = -5.005f;
    r.ringMs = 24.05f;
    r.padMin = -1.0f;
    r.sessN = 2;
    return r;
}

// Push on a ring that the benchmark empties between rounds of 512, so every
// push stores (the engine's normal case).
void StatsRingPush(benchmark::State& state) {
    static EngineStatsRing ring;
    ring.prepare(QStringLiteral("unused"), nullptr);
    const EngineStatsRecord record = sampleRecord();
    std::uint64_t allocations = 0, pushes = 0;
    for (auto _ : state) {
        if (ring.writeCount() - ring.readCount() >= EngineStatsRing::kSlots) {
            state.PauseTiming();
            ring.prepare(QStringLiteral("unused"), nullptr);
            state.ResumeTiming();
        }
        svtest::AllocationCounter counter;
        benchmark::DoNotOptimize(ring.push(record));
        allocations += counter.count();
        ++pushes;
    }
    state.counters["allocs/push"] = pushes ? static_cast<double>(allocations) / static_cast<double>(pushes) : 0.0;
}
BENCHMARK(StatsRingPush);

// One drain of 512 records into an in-memory file: the writer's work for
// about 51 s of cable-mode audio.
void StatsRingDrain512(benchmark::State& state) {
    static EngineStatsRing ring;
    HearingHistoryWriter history(QDir::tempPath() + QStringLiteral("/sonvari-bench-unused.csv"));
    const EngineStatsRecord silent = [] {
        EngineStatsRecord r = sampleRecord();
        r.lufsM = -100.0f;  // the listening history skips it: nothing reaches the disk
        return r;
    }();
    QByteArray bytes;
    for (auto _ : state) {
        state.PauseTiming();
        ring.prepare(QStringLiteral("unused"), nullptr);
        for (std::uint64_t i = 0; i < EngineStatsRing::kSlots; ++i) ring.push(silent);
        bytes.clear();
        QBuffer file(&bytes);
        file.open(QIODevice::WriteOnly);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ring.drainToCsv(&file, history));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(EngineStatsRing::kSlots));
}
BENCHMARK(StatsRingDrain512);

}  // namespace

BENCHMARK_MAIN();
