// The hearing report on the data it meets at most: a full "telemetry.csv"
// (about 20 MiB, some 150000 samples) and a year of quarter-hour rows. Parsing,
// the period figures, the chart series and the daily table each run in a few
// passes over the data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "history/report/report_data.h"
#include "history/report/report_stats.h"

namespace {

constexpr double kStart = 1735689600000.0;  // 2025-01-01 UTC
constexpr int kSamples = 150000;
// A day holds 96 quarter-hours, so this is 35040 rows: one year with no leap day.
constexpr int kQuarters = 365 * 96;

// Builds the header plus kSamples CRLF rows spaced 100 ms apart. The first row sits 15000000 ms
// before last and the final one 100 ms before it, so every sample falls in the last stretch of the
// year of rows.
std::string telemetryFile() {
    std::string text =
        "ms,lufsM,lufsS,target,anchor,gain,limGr,boostAllow,ringMs,underruns,dropped,trimPpm,floor,wlra,softCeil,"
        "burst,relSt,underAud,reprime,padMin,fillTgt,ringTgt,starv,ringEsc,sessN,compDb,inS,level,norm,pre,lvlFill,"
        "lvlSteps,limHr,inM,lvlAnchor,adopt,hold\r\n";
    const double last = kStart + kQuarters * kQuarterHourMs;
    for (int i = 0; i < kSamples; ++i) {
        text += std::to_string(static_cast<long long>(last - (kSamples - i) * 100.0));
        text += ",-23.4,-22.9,-18.0,-18.0,-4.25,0.00,0.00,24.0,0,0,0,-70.0,-20.0,-10.0,0.000,0,0,0,-1.0,0,0,0,0,2,"
                "0.00,-22.0,-20.0,0.00,0.00,0.0,0,0.00,-23.0,-18.0,0,0.00\r\n";
    }
    return text;
}

// Every row carries the same figures: eOut/eIn is 10^-0.4 (-4 dB on a 10·log10 scale), and
// cutSum/cutN equals maxCut, which is 4.
std::vector<Sonvari::HearingHistoryRow> yearOfRows() {
    std::vector<Sonvari::HearingHistoryRow> rows;
    for (int q = 0; q < kQuarters; ++q) {
        Sonvari::HearingHistoryRow r;
        r.ms = kStart + q * kQuarterHourMs;
        r.n = 9000;
        r.eIn = 9000 * std::pow(10.0, -2.0);
        r.eOut = 9000 * std::pow(10.0, -2.4);
        r.cutN = 9000;
        r.cutSum = 36000;
        r.maxCut = 4;
        rows.push_back(r);
    }
    return rows;
}

void ParseFullMetricsFile(benchmark::State& state) {
    const std::string text = telemetryFile();
    for (auto _ : state) {
        // A fresh vector is made each round, so the timing includes its growth.
        std::vector<Sonvari::ReportTick> ticks;
        parseTelemetryCsv(text, ticks);
        benchmark::DoNotOptimize(ticks.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(ParseFullMetricsFile)->Unit(benchmark::kMillisecond);

// Built once, on the first call to data(), which each benchmark makes before its timed loop.
// Parsing and row generation therefore stay out of the figures.
struct Data {
    std::vector<Sonvari::ReportTick> ticks;
    std::vector<Sonvari::HearingHistoryRow> rows = yearOfRows();
    Data() { parseTelemetryCsv(telemetryFile(), ticks); }
};

const Data& data() {
    static const Data d;
    return d;
}

void YearFigures(benchmark::State& state) {
    const Data& d = data();
    // 1e14 lies past every timestamp generated here, so the whole year is taken.
    for (auto _ : state) benchmark::DoNotOptimize(computeReportStats(d.rows, d.ticks, kStart, 1e14));
}
BENCHMARK(YearFigures)->Unit(benchmark::kMillisecond);

void YearSeries(benchmark::State& state) {
    const Data& d = data();
    // The last argument splits the year into 720 equal steps.
    const double span = kQuarters * kQuarterHourMs;
    for (auto _ : state)
        benchmark::DoNotOptimize(buildReportSeries(d.rows, d.ticks, kStart, kStart + span, span / 720.0));
}
BENCHMARK(YearSeries)->Unit(benchmark::kMillisecond);

void YearDays(benchmark::State& state) {
    const Data& d = data();
    // The zone is built once, outside the loop, so only the daily statistics are timed.
    const QTimeZone zone("Europe/Berlin");
    for (auto _ : state) benchmark::DoNotOptimize(dailyReportStats(d.rows, d.ticks, kStart, 1e14, zone));
}
BENCHMARK(YearDays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
