#pragma once
// The hearing report's figures for a period (today, the last seven days, all)
// from its two overlapping sources: the raw metrics samples (0.1 s each, only
// a few hours back) and the quarter-hour history rows (back to the first use).
// Quarter hour by quarter hour the fuller source counts. Pure computations on
// the vectors given; times are epoch milliseconds in doubles, periods are
// from <= t < to.
#include <QDate>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <utility>
#include <vector>

#include "history/hearing_history.h"
#include "history/metrics_csv.h"

// The figures of one period.
struct ReportStats {
    double listeningSeconds = 0.0;
    double regulatedSeconds = 0.0;  // cut by at least 1 dB
    double meanInLufs = -100.0;     // energy mean of the measured loudness
    double meanOutLufs = -100.0;    // energy mean of loudness plus gain
    double reductionDb = 0.0;       // meanIn - meanOut, never below 0
    double lessEnergyPercent = 0.0; // share of sound energy taken away
    std::int32_t loudEpisodes = 0;  // above -12 LUFS, split by gaps over 1 s
    double meanLoudCutDb = 0.0;
    double maxLoudCutDb = 0.0;
    double maxCutDb = 0.0;
    double meanCutDb = 0.0;         // over the samples cut by at least 1 dB
    double spreadInDb = 0.0;        // 95th minus 10th percentile, raw samples only
    double spreadOutDb = 0.0;
    double firstMs = 0.0;           // earliest time covered
    double lastMs = 0.0;            // latest time covered
};

// One point of the level chart: the span from startMs.
struct ReportSeriesPoint {
    double startMs = 0.0;
    float inMax = 0.0f;
    float inMin = 0.0f;
    float outMax = 0.0f;
    float outMin = 0.0f;
    std::int32_t count = 0;
    double energyIn = 0.0;
    double energyOut = 0.0;
};

// One line of the daily table: a local calendar day and its figures.
struct ReportDay {
    QDate date;
    ReportStats stats;
};

// The smallest span holding every (lo, hi) pair given so far.
struct TimeSpan {
    bool found = false;
    double lo = 0.0;
    double hi = 0.0;
    void widen(double from, double to);
};

// (quarter start, count), sorted by start, each start once.
using BucketCounts = std::vector<std::pair<double, std::int64_t>>;

constexpr double kQuarterHourMs = 900000.0;

// Times the report accepts: after 1970-01-01 and before the year 10000, so
// that every date computation on them is defined.
constexpr double kReportLatestMs = 253402300799999.0;
bool reportTimeUsable(double ms);
// Samples and rows whose numbers cannot come from the writers (non-finite,
// out of range) are never counted; the parsers drop them, and the
// computations here pass over them as well.
bool reportTickUsable(const Sonvari::ReportTick& tick);
bool historyRowUsable(const Sonvari::HearingHistoryRow& row);

BucketCounts bucketTicks(const std::vector<Sonvari::ReportTick>& ticks, double from, double to);
BucketCounts bucketHistoryRows(const std::vector<Sonvari::HearingHistoryRow>& rows, double from, double to);
void mergeBucketCounts(BucketCounts& counts);
// The count of start, 0 when absent.
std::int64_t bucketCount(const BucketCounts& counts, double start);

// Both count each quarter hour once: the rows of one quarter hour add up (a
// quarter hour split across sessions), but a row repeated in every field
// counts once, and of rows that together hold more than a quarter hour can,
// the last written count, back to as many as fit.
ReportStats computeReportStats(const std::vector<Sonvari::HearingHistoryRow>& rows,
                               const std::vector<Sonvari::ReportTick>& ticks, double from, double to);
// Chart points: one per history row where the rows hold more samples than
// the raw data, else the raw samples binned by step (none when step <= 0).
std::vector<ReportSeriesPoint> buildReportSeries(const std::vector<Sonvari::HearingHistoryRow>& rows,
                                                 const std::vector<Sonvari::ReportTick>& ticks, double from,
                                                 double to, double step);
float reportPercentile(std::vector<float> values, double q);
// "%1 min" below one hour, else "%1 h %2 min".
QString formatDuration(double seconds);

// The days of the period in `zone` that hold listening time, oldest first.
std::vector<ReportDay> dailyReportStats(const std::vector<Sonvari::HearingHistoryRow>& rows,
                                        const std::vector<Sonvari::ReportTick>& ticks, double from, double to,
                                        const QTimeZone& zone);
