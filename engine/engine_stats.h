#pragma once
// Cable-mode statistics: the record the capture loop fills every 0.1 s of
// audio, the single-producer ring that carries it to the statistics writer
// thread, the text of one "telemetry.csv" row, and the one-line counter
// summary that every end message of a cable-mode session carries.
//
// Libraries: everything defined in engine_stats.cpp is the small library
// sv_engine_stats. The writer side of the ring (EngineStatsRing::start,
// drainToCsv and runCsvWriter) is defined in history/ (sv_history), which
// links sv_engine_stats; sv_engine links sv_history. So the engine thread only
// ever copies records, and the file work lives with the other history files.
#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

class QIODevice;
class HearingHistoryWriter;

// One statistics block of a cable-mode session; the fields are the columns of
// "telemetry.csv" in file order.
struct EngineStatsRecord {
    std::int64_t ms = 0;         // wall clock, ms since the Unix epoch
    float lufsM = 0.0f;          // chain momentary loudness, >= -100
    float lufsS = 0.0f;          // chain short-term loudness, >= -100
    float target = 0.0f;         // target handed to the chain
    float anchor = 0.0f;         // level tracker's estimate, -100 for none
    float gain = 0.0f;           // chain gain, dB
    float limGr = 0.0f;          // limiter gain reduction, dB
    float boostAllow = 0.0f;     // boost granted to the chain, dB
    float ringMs = 0.0f;         // ring fill published by the render thread
    std::uint32_t underruns = 0;
    std::uint64_t dropped = 0;   // captured frames the ring had no room for
    float trimPpm = 0.0f;        // clock trim in force
    float floor = 0.0f;          // relative-ceiling analysis: level floor
    float wlra = 0.0f;           // relative-ceiling analysis: spread
    float softCeil = 0.0f;       // relative ceiling in force, 1.0 for none
    float burst = 0.0f;          // relative-ceiling analysis: burst share
    std::int32_t relSt = 0;      // 0 no ceiling, 1 set, 2 set and engaged
    std::uint32_t underAud = 0;  // underruns while the output was audible
    std::uint32_t reprime = 0;   // silence top-ups of the ring
    float padMin = 0.0f;         // smallest device padding since the last record, ms; -1 none
    float fillTgt = 0.0f;        // device fill target, ms
    float ringTgt = 0.0f;        // ring target, ms
    std::uint32_t starv = 0;     // fill-target raises
    std::uint32_t ringEsc = 0;   // ring-target raises
    std::int32_t sessN = 0;      // sessions of the state in force, -1 without one
    float compDb = 0.0f;         // application volume compensation, dB
    float inS = 0.0f;            // input short-term loudness, >= -100
    float level = 0.0f;          // adopt statistics level
    float norm = 0.0f;           // always 0
    float pre = 0.0f;            // pre-gain of this block, dB
    float lvlFill = 0.0f;        // adopt level history filled, seconds
    std::uint32_t lvlSteps = 0;  // always 0
    float limHr = 0.0f;          // ceiling offset handed to the chain, dB
    float inM = 0.0f;            // input momentary loudness, >= -100
    float lvlAnchor = 0.0f;      // hold stored for the application in force, dB
    std::int32_t adopt = 0;      // adopt state
    float hold = 0.0f;           // compensation above the volume attenuation, dB
};

// The header line of "telemetry.csv" (without line end).
extern const char kEngineStatsCsvHeader[];

// Room for the longest row any record can give (every float at its largest
// magnitude), so a row is never cut.
constexpr std::size_t kEngineStatsRowCapacity = 2048;

// Writes the 37 values of `record` as one CSV row, without line end, with "."
// as decimal point whatever the process locale. Returns the length, or 0 when
// `size` is too small.
std::size_t formatEngineStatsRow(const EngineStatsRecord& record, char* out, std::size_t size) noexcept;

// The statistics ring of one cable-mode session: the engine thread is its only
// producer, the statistics writer thread its only consumer.
//
// Session use:
//   ring.prepare(path, &engine.running);   // path: app data folder + "/telemetry.csv"
//   ring.start();                          // writer thread (defined in history/)
//   ring.push(record);                     // every 0.1 s on the engine thread
//   ring.stop();                           // at the end: drains, then joins
//   ring.droppedCount()                    // "telemetryDrops" of the summary
class EngineStatsRing {
public:
    static constexpr std::uint64_t kSlots = 512;
    static constexpr std::uint64_t kSlotMask = kSlots - 1;

    EngineStatsRing() = default;
    // Stops and joins a running writer thread.
    ~EngineStatsRing();
    EngineStatsRing(const EngineStatsRing&) = delete;
    EngineStatsRing& operator=(const EngineStatsRing&) = delete;

    // Sets the metrics file path and the engine's running flag (may be null:
    // the writer then runs until stop), zeroes the slots and the counters and
    // clears the stop request. A writer thread still running from an earlier
    // start is stopped and joined first (it writes its pending records).
    void prepare(const QString& csvPath, const std::atomic<bool>* engineRunning);
    // Starts the writer thread (runCsvWriter). False when one already runs or
    // the thread cannot be created. Defined in history/.
    bool start();
    // Producer side, engine thread only: copies the record into the next free
    // slot; a full ring drops it and counts the drop. Never blocks or allocates.
    bool push(const EngineStatsRecord& record) noexcept;
    // Asks the writer to end and joins it; it first writes every pending
    // record. Does nothing without a writer or from the writer thread itself.
    void stop();

    // Consumer side: writes a row for every pending record to `file` (when
    // open; null for none), feeds the listening history, then releases the
    // slots. True when at least one record was taken. Defined in history/.
    bool drainToCsv(QIODevice* file, HearingHistoryWriter& history);
    // The writer thread's body. Defined in history/.
    void runCsvWriter();

    const QString& csvPath() const { return csvPath_; }
    std::uint64_t droppedCount() const noexcept { return dropped_.load(std::memory_order_acquire); }
    std::uint64_t writeCount() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t readCount() const noexcept { return read_.load(std::memory_order_acquire); }
    bool writerRunning() const { return writer_.joinable(); }

private:
    // Whether the writer's loop goes on: no stop request and the engine runs,
    // or records are still pending.
    bool writerShouldRun() const noexcept;

    QString csvPath_;
    std::array<EngineStatsRecord, kSlots> slots_{};
    std::atomic<std::uint64_t> write_{0};    // advanced by the producer only
    std::atomic<std::uint64_t> read_{0};     // advanced by the consumer only
    std::atomic<std::uint64_t> dropped_{0};  // records lost to a full ring
    const std::atomic<bool>* engineRunning_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::thread writer_;
};

// The session's counters as the end messages report them, gathered by the
// cable-mode session when it ends.
struct CableSessionCounters {
    std::uint64_t droppedFrames = 0;
    std::uint64_t underruns = 0;
    std::uint64_t audibleUnderruns = 0;
    std::uint64_t missingFrames = 0;           // concealed
    std::uint64_t captureDiscontinuities = 0;
    std::uint64_t clockErrors = 0;             // failed SetSampleRate calls
    std::uint64_t renderErrors = 0;            // failed ReleaseBuffer calls
    std::uint64_t statsDrops = 0;              // EngineStatsRing::droppedCount
    std::uint64_t concealments = 0;
    std::uint64_t reprimes = 0;
    std::uint64_t nonFiniteBlocks = 0;
    std::int64_t sampleRate = 0;               // Hz; the targets read 0 when not positive
    std::int64_t fillTargetFrames = 0;
    std::int64_t ringTargetFrames = 0;
    std::uint64_t fillTargetRaises = 0;
    std::uint64_t ringTargetRaises = 0;
    double compPeakDb = 0.0;                   // highest compensation of the session
    std::uint64_t probeAnalyses = 0;
    std::uint64_t probeScanFailures = 0;
    std::uint64_t probeMirrors = 0;
    std::uint64_t probeAnalysisUsTotal = 0;
    std::uint64_t probeScans = 0;
    std::uint64_t probeScanUsTotal = 0;
    std::int64_t leadSum100ns = 0;             // newest timeline entry over the packet start
    std::uint64_t leadCount = 0;
    std::uint64_t packetsWithoutTimestamp = 0;
    std::uint64_t tornReads = 0;               // gave up after 16 torn attempts
    std::uint64_t staleStates = 0;             // older than 300 ms at their packet
};

// "dropped=... underruns=... ... sessStale=..." with "." decimals whatever the
// locale.
QString formatCableStats(const CableSessionCounters& counters);
