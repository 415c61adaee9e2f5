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
// Of the files under such fresh names only the two newest are kept (a name
// in the way that never goes would otherwise add one generation at every
// rotation); besides them, only an older "telemetry.csv.1" is ever deleted,
// at a rotation.
#include <QFile>
#include <QIODevice>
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

// Above this size "telemetry.csv" becomes "telemetry.csv.1": at the start of
// the writer, and while it runs before a row would take it past the size.
constexpr std::int64_t kMetricsRotateAbove = 0x1400000;

// The metrics path of the program: its per-user application data folder
// followed by "/telemetry.csv".
QString metricsCsvPath();

// The writer's start-up work on the folder: size rotation (also of a smaller
// file with `rotateNow`), then the set-aside of a file in an older format.
// Returns the path to append to: `csvPath` itself, or a fresh name when the
// old file could not be moved.
QString prepareMetricsFile(const QString& csvPath, bool rotateNow = false);

// The metrics file as the writer thread appends to it: each write is one row
// (as drainToCsv writes them); a row that would take the file past `limit`
// first rotates it as the start does and begins a new file with the header,
// so the file never grows past the limit however long the writer runs.
class MetricsFile : public QIODevice {
public:
    explicit MetricsFile(const QString& csvPath, std::int64_t limit = kMetricsRotateAbove);
    ~MetricsFile() override;

    // Prepares the folder (rotation, set-aside) and opens the file for
    // appending, with the header when it is new; false when it cannot be
    // opened (rows are then dropped).
    bool openForAppend();
    // Flushes what was written to the file (about once a second).
    void flushToFile();
    void close() override;
    // The file rows go to now.
    QString currentPath() const { return target_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override;

private:
    bool openTarget();

    QString csvPath_;
    std::int64_t limit_;
    QString target_;
    QFile file_;
    std::int64_t size_ = 0;  // of the file, with what this run wrote
    std::int64_t headerSize_ = 0;
    bool pendingLineEnd_ = false;  // the file ends in a cut row: the next row starts a line
};
