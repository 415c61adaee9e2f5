#pragma once
// "telemetry.csv", the local metrics history of cable mode: one row per
// statistics record, written by the statistics writer thread
// (EngineStatsRing::runCsvWriter, declared in engine/engine_stats.h and
// defined here) beside "hearing_history.csv".
//
// Files in the folder of the metrics path:
//   telemetry.csv                        the current file
//   telemetry.csv.1                      the previous generation (set aside above 20 MiB)
//   telemetry.csv.<yyyyMMdd-HHmmss>.old  a file set aside because its header lacked "hold"
//   hearing_history.csv                  the quarter-hour history
// When a file cannot be renamed to its usual name it goes to a fresh name
// ("telemetry.csv.<stamp>.1", "...-2.old", ...); when it cannot be moved at
// all it stays as it is and this run writes "telemetry.csv.<stamp>.csv".
// Nothing is ever deleted but an older "telemetry.csv.1" at a rotation.
#include <QString>

#include <cstdint>

#include "engine/engine_stats.h"

namespace Sonvari {

// One metrics row as the hearing report reads it back.
struct ReportTick {
    double ms = 0.0;      // epoch ms
    float lufsM = 0.0f;   // momentary loudness before regulation
    float gain = 0.0f;    // gain applied, dB (negative = cut)
};

}  // namespace Sonvari

// Above this size "telemetry.csv" becomes "telemetry.csv.1" at the next start
// of the writer.
constexpr std::int64_t kMetricsRotateAbove = 0x1400000;

// The metrics path of the program: its per-user application data folder
// followed by "/telemetry.csv".
QString metricsCsvPath();

// The writer's start-up work on the folder: size rotation, then the set-aside
// of a file in an older format. Returns the path this run appends to: `csvPath`
// itself, or a fresh name when the old file could not be moved.
QString prepareMetricsFile(const QString& csvPath);
