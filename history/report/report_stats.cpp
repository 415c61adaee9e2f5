/*
 * Derives a period's hearing figures and chart points from two sources: raw 0.1 s ticks and
 * quarter-hour history rows. countedHistoryRows first removes repeated or overfull rows.
 * bucketTicks and bucketHistoryRows then count samples per quarter hour, and bucketCount compares
 * those counts to choose which source stands for each quarter hour. Loudness is averaged as
 * energy: each level adds 10^(LUFS/10), and the result converts back as 10·log10 of the mean.
 * dailyReportStats splits a period at local midnights and runs computeReportStats once per day.
 * Every entry point filters items with the usability checks itself.
 */
#include "history/report/report_stats.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

using Sonvari::HearingHistoryRow;
using Sonvari::ReportTick;

namespace {

// A quarter hour holds 9000 samples of 0.1 s; the margin allows for a device
// clock that runs a little fast against the system clock.
constexpr std::int64_t kMaxQuarterSamples = 10000;
// Loudness above this, or gains beyond +-kMaxGainDb, no engine produces.
constexpr double kMaxLufs = 20.0;
constexpr double kMaxGainDb = 100.0;

// Floors to the quarter hour: 1,000,000 ms gives floor(1.11) = 1, so 900,000.
double quarterStart(double ms) { return std::floor(ms / kQuarterHourMs) * kQuarterHourMs; }

bool inPeriod(double ms, double from, double to) { return from <= ms && ms < to; }

// The starts must be sorted ascending. The match is exact double equality.
bool sortedStartsContain(const std::vector<double>& starts, double start) {
    return std::binary_search(starts.begin(), starts.end(), start);
}

// The rows that count for the period: the usable ones in it, each quarter
// hour once. The writer splits a quarter hour into rows only across sessions,
// whose samples never overlap, so the rows of one quarter hour add up; but a
// file joined to a copy of itself repeats rows, and a damaged one can hold a
// quarter hour any number of times. A row equal in every field to a row
// written after it is the same row again and counts once; beyond that a
// quarter hour takes its rows from the last written back, as far as they fit
// into one quarter hour together, and drops the older ones. Order as given.
std::vector<HearingHistoryRow> countedHistoryRows(const std::vector<HearingHistoryRow>& rows, double from, double to) {
    // Indices of the usable rows in the period only; the rows themselves are not copied here.
    std::vector<std::size_t> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (historyRowUsable(rows[i]) && inPeriod(rows[i].ms, from, to)) order.push_back(i);
    // A stable sort groups the rows by quarter hour and keeps written order within each group, so
    // a later position means written later.
    std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
        return quarterStart(rows[a].ms) < quarterStart(rows[b].ms);
    });

    using Key = std::array<std::uint64_t, 11>;
    // The key holds the raw bit patterns of the seven doubles plus the four counts, so keys are
    // equal only when the rows are identical in every field.
    const auto keyOf = [](const HearingHistoryRow& r) {
        const double doubles[] = {r.ms, r.eIn, r.eOut, r.cutSum, r.maxCut, r.loudCutSum, r.loudMaxCut};
        Key key{};
        for (std::size_t i = 0; i < 7; ++i) std::memcpy(&key[i], &doubles[i], sizeof(double));
        key[7] = static_cast<std::uint64_t>(r.n);
        key[8] = static_cast<std::uint64_t>(r.cutN);
        key[9] = static_cast<std::uint64_t>(r.loudN);
        key[10] = static_cast<std::uint64_t>(r.loudEp);
        return key;
    };
    // Flags are kept by original index so the output keeps the input order.
    std::vector<char> counted(rows.size(), 0);
    std::set<Key> seen;
    for (std::size_t begin = 0; begin < order.size();) {
        const double quarter = quarterStart(rows[order[begin]].ms);
        std::size_t end = begin;
        while (end < order.size() && quarterStart(rows[order[end]].ms) == quarter) ++end;
        seen.clear();
        std::int64_t samples = 0;
        // This walks a group from its last-written row back. For rows of 6000, 3000 and 4000
        // samples in written order, 4000 is taken (4000), then 3000 (7000), and 6000 is dropped
        // because 13000 would exceed 10000.
        for (std::size_t j = end; j-- > begin;) {
            const HearingHistoryRow& r = rows[order[j]];
            // The fit test comes before the duplicate test, so a dropped row never enters `seen`.
            if (samples + r.n > kMaxQuarterSamples) continue;
            if (!seen.insert(keyOf(r)).second) continue;
            samples += r.n;
            counted[order[j]] = 1;
        }
        begin = end;
    }
    std::vector<HearingHistoryRow> out;
    out.reserve(order.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (counted[i]) out.push_back(rows[i]);
    return out;
}

}  // namespace

// The first call sets both bounds; otherwise the default 0 would always win as lo.
void TimeSpan::widen(double from, double to) {
    if (!found) {
        lo = from;
        hi = to;
        found = true;
    } else {
        lo = std::min(lo, from);
        hi = std::max(hi, to);
    }
}

// Rejects NaN, infinities, the epoch itself and negative times.
bool reportTimeUsable(double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= kReportLatestMs; }

bool reportTickUsable(const ReportTick& tick) {
    // Loudness must lie in (-60, 20] LUFS and gain within ±100 dB.
    return reportTimeUsable(tick.ms) && std::isfinite(tick.lufsM) && std::isfinite(tick.gain) &&
           tick.lufsM > -60.0f && tick.lufsM <= kMaxLufs && std::fabs(tick.gain) <= kMaxGainDb;
}

bool historyRowUsable(const HearingHistoryRow& row) {
    if (!reportTimeUsable(row.ms)) return false;
    // n of at least 1 also keeps the per-row means below from dividing by zero.
    if (row.n <= 0 || row.n > kMaxQuarterSamples) return false;
    const double n = static_cast<double>(row.n);
    const double sums[] = {row.eIn, row.eOut, row.cutSum, row.maxCut, row.loudCutSum, row.loudMaxCut};
    for (double v : sums)
        if (!std::isfinite(v)) return false;
    // Mean energies within the loudness any sample can have (the output also
    // with the largest boost).
    if (!(row.eIn > 0.0) || row.eIn > n * std::pow(10.0, kMaxLufs / 10.0)) return false;
    // Output samples can reach 20 + 100 dB, so each adds up to 1e12.
    if (!(row.eOut > 0.0) || row.eOut > n * std::pow(10.0, (kMaxLufs + kMaxGainDb) / 10.0)) return false;
    const std::int64_t counts[] = {row.cutN, row.loudN, row.loudEp};
    for (std::int64_t c : counts)
        if (c < 0 || c > row.n) return false;
    // Cuts summed here are non-negative and at most 100 dB each. loudCutSum may go negative
    // through boosts, so only its magnitude is bounded.
    if (row.cutSum < 0.0 || row.cutSum > kMaxGainDb * n) return false;
    if (std::fabs(row.loudCutSum) > kMaxGainDb * n) return false;
    if (row.maxCut < 0.0 || row.maxCut > kMaxGainDb) return false;
    if (row.loudMaxCut < 0.0 || row.loudMaxCut > kMaxGainDb) return false;
    return true;
}

// Sorts by start and adds the counts of equal starts into one entry. The sort need not be stable
// because the counts are summed.
void mergeBucketCounts(BucketCounts& counts) {
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    BucketCounts merged;
    merged.reserve(counts.size());
    for (const auto& pair : counts) {
        if (!merged.empty() && merged.back().first == pair.first) merged.back().second += pair.second;
        else merged.push_back(pair);
    }
    counts.swap(merged);
}

// counts must be sorted and merged; the start must match exactly.
std::int64_t bucketCount(const BucketCounts& counts, double start) {
    auto it = std::lower_bound(counts.begin(), counts.end(), start,
                               [](const auto& pair, double s) { return pair.first < s; });
    return (it != counts.end() && it->first == start) ? it->second : 0;
}

// Runs of one quarter hour extend the last entry, and ticks out of order start new ones that
// merging joins. Quarter starts A, A, B, A give (A,2), (B,1), (A,1), which merge to (A,3), (B,1).
BucketCounts bucketTicks(const std::vector<ReportTick>& ticks, double from, double to) {
    BucketCounts counts;
    for (const ReportTick& tick : ticks) {
        if (!reportTickUsable(tick) || !inPeriod(tick.ms, from, to)) continue;
        const double start = quarterStart(tick.ms);
        if (counts.empty() || counts.back().first != start) counts.emplace_back(start, 1);
        else ++counts.back().second;
    }
    mergeBucketCounts(counts);
    return counts;
}

// Keyed by the row's own ms and weighted by its sample count, so the result compares directly with
// tick counts.
BucketCounts bucketHistoryRows(const std::vector<HearingHistoryRow>& rows, double from, double to) {
    BucketCounts counts;
    for (const HearingHistoryRow& row : rows) {
        if (!historyRowUsable(row) || !inPeriod(row.ms, from, to)) continue;
        if (counts.empty() || counts.back().first != row.ms) counts.emplace_back(row.ms, row.n);
        else counts.back().second += row.n;
    }
    mergeBucketCounts(counts);
    return counts;
}

ReportStats computeReportStats(const std::vector<HearingHistoryRow>& allRows, const std::vector<ReportTick>& ticks,
                               double from, double to) {
    // Deduplication comes first so that repeated rows inflate neither the bucket counts nor the
    // sums.
    const std::vector<HearingHistoryRow> rows = countedHistoryRows(allRows, from, to);
    const BucketCounts sampleCounts = bucketTicks(ticks, from, to);
    const BucketCounts rowCounts = bucketHistoryRows(rows, from, to);

    std::int64_t n = 0, cutN = 0, loudN = 0, episodes = 0;
    double eIn = 0.0, eOut = 0.0, cutSum = 0.0, loudCutSum = 0.0, maxCut = 0.0, maxLoudCut = 0.0;
    std::vector<double> usedStarts;
    TimeSpan covered;

    // History pass: a row counts unless the raw samples of its quarter hour
    // are more complete.
    for (const HearingHistoryRow& row : rows) {
        if (!historyRowUsable(row) || !inPeriod(row.ms, from, to)) continue;
        // The comparison is against the summed samples of all rows at that start. On a tie the
        // rows count. For example, 8000 ticks against a 6000-sample row means the ticks count
        // instead.
        if (bucketCount(sampleCounts, row.ms) > bucketCount(rowCounts, row.ms)) continue;
        // A start may be pushed once per row; binary_search still finds it.
        usedStarts.push_back(row.ms);
        n += row.n;
        eIn += row.eIn;
        eOut += row.eOut;
        cutN += row.cutN;
        cutSum += row.cutSum;
        loudN += row.loudN;
        loudCutSum += row.loudCutSum;
        episodes += row.loudEp;
        maxCut = std::max(maxCut, row.maxCut);
        maxLoudCut = std::max(maxLoudCut, row.loudMaxCut);
        // A row covers its quarter hour up to its last 0.1 s sample: start + 900000 − 100.
        covered.widen(row.ms, row.ms + kQuarterHourMs - 100.0);
    }
    // The sort is needed for the binary searches in the tick pass.
    std::sort(usedStarts.begin(), usedStarts.end());

    // Sample pass over the quarter hours no row covers. A loud sample inside a
    // covered quarter hour still carries its episode on into the raw samples.
    std::vector<float> levelsIn, levelsOut;
    // Far in the past, so the first loud tick always opens an episode.
    double lastLoud = -1e18;
    for (const ReportTick& tick : ticks) {
        if (!reportTickUsable(tick) || !inPeriod(tick.ms, from, to)) continue;
        const bool byRow = sortedStartsContain(usedStarts, quarterStart(tick.ms));
        // The cut is negated gain, so a boost gives a negative cut.
        const double cut = -static_cast<double>(tick.gain);
        // In a row-covered quarter hour a loud tick only moves lastLoud. A loud tick 0.5 s later
        // in an uncovered quarter hour then falls within 1 s and opens no second episode.
        if (tick.lufsM > -12.0f) {
            if (byRow) {
                lastLoud = tick.ms;
                continue;
            }
            // A gap of more than 1000 ms between loud ticks starts a new episode.
            if (tick.ms - lastLoud > 1000.0) ++episodes;
            lastLoud = tick.ms;
            loudCutSum += cut;
            ++loudN;
            maxLoudCut = std::max(maxLoudCut, cut);
        } else if (byRow) {
            continue;
        }
        covered.widen(tick.ms, tick.ms);
        const float out = tick.lufsM + tick.gain;
        // Energy of measured and of output loudness, summed for the energy means below.
        eIn += std::pow(10.0, static_cast<double>(tick.lufsM) / 10.0);
        eOut += std::pow(10.0, static_cast<double>(out) / 10.0);
        levelsIn.push_back(tick.lufsM);
        levelsOut.push_back(out);
        maxCut = std::max(maxCut, cut);
        ++n;
        // Regulated time needs a cut of at least 1 dB, while maxCut takes any cut.
        if (cut >= 1.0) {
            cutSum += cut;
            ++cutN;
        }
    }

    ReportStats stats;
    // With no samples the defaults remain: means of -100 LUFS and all other figures 0.
    if (n == 0) return stats;
    stats.listeningSeconds = static_cast<double>(n) * 0.1;
    stats.regulatedSeconds = static_cast<double>(cutN) * 0.1;
    // Two samples at -20 and -30 LUFS have energies 0.01 and 0.001. Their mean is 0.0055, and
    // 10·log10 gives -22.6 LUFS.
    stats.meanInLufs = 10.0 * std::log10(eIn / static_cast<double>(n));
    stats.meanOutLufs = 10.0 * std::log10(eOut / static_cast<double>(n));
    // Clamped to 0 when the output is louder than the input.
    stats.reductionDb = std::max(stats.meanInLufs - stats.meanOutLufs, 0.0);
    // A 3 dB reduction gives 1 − 10^-0.3 = 0.499, so 49.9 %.
    stats.lessEnergyPercent = (1.0 - std::pow(10.0, -stats.reductionDb / 10.0)) * 100.0;
    stats.loudEpisodes = static_cast<std::int32_t>(std::clamp<std::int64_t>(episodes, 0, INT32_MAX));
    stats.meanLoudCutDb = loudN != 0 ? loudCutSum / static_cast<double>(loudN) : 0.0;
    stats.meanCutDb = cutN != 0 ? cutSum / static_cast<double>(cutN) : 0.0;
    stats.maxLoudCutDb = maxLoudCut;
    stats.maxCutDb = maxCut;
    // Only ticks supply levels. A period drawn wholly from rows has empty vectors, and
    // reportPercentile's 0 gives a spread of 0.
    stats.spreadInDb = reportPercentile(levelsIn, 0.95) - reportPercentile(levelsIn, 0.1);
    stats.spreadOutDb = reportPercentile(levelsOut, 0.95) - reportPercentile(levelsOut, 0.1);
    // n > 0 means some row or tick has widened the span, so both bounds are set.
    stats.firstMs = covered.lo;
    stats.lastMs = covered.hi;
    return stats;
}

std::vector<ReportSeriesPoint> buildReportSeries(const std::vector<HearingHistoryRow>& allRows,
                                                 const std::vector<ReportTick>& ticks, double from, double to,
                                                 double step) {
    const std::vector<HearingHistoryRow> rows = countedHistoryRows(allRows, from, to);
    const BucketCounts sampleCounts = bucketTicks(ticks, from, to);
    const BucketCounts rowCounts = bucketHistoryRows(rows, from, to);
    // On equal counts the raw samples draw the quarter hour (the figures take
    // the row): they show the detail inside it.
    std::vector<double> historyStarts;
    // rowCounts is sorted, so historyStarts is too. Rows draw only where they hold strictly more
    // samples than the ticks.
    for (const auto& [start, r] : rowCounts)
        if (r > bucketCount(sampleCounts, start)) historyStarts.push_back(start);

    std::vector<ReportSeriesPoint> points;
    for (const HearingHistoryRow& row : rows) {
        if (!historyRowUsable(row) || !inPeriod(row.ms, from, to)) continue;
        if (!sortedStartsContain(historyStarts, row.ms)) continue;
        ReportSeriesPoint p;
        p.startMs = row.ms;
        const auto c = static_cast<std::int32_t>(row.n);
        if (c != 0) {
            // A row has one mean level, so min and max coincide: 10·log10(energy / n).
            p.inMax = p.inMin = static_cast<float>(10.0 * std::log10(row.eIn / c));
            p.outMax = p.outMin = static_cast<float>(10.0 * std::log10(row.eOut / c));
        } else {
            p.inMax = p.inMin = p.outMax = p.outMin = -100.0f;
        }
        p.count = c;
        p.energyIn = row.eIn;
        p.energyOut = row.eOut;
        points.push_back(p);
    }

    // Tick bins are built only for a positive, finite step.
    if (step > 0.0 && std::isfinite(step)) {
        // k marks where tick points begin, so a tick is never merged into a row point.
        const std::size_t k = points.size();
        for (const ReportTick& tick : ticks) {
            if (!reportTickUsable(tick) || !inPeriod(tick.ms, from, to)) continue;
            if (!historyStarts.empty() && sortedStartsContain(historyStarts, quarterStart(tick.ms))) continue;
            // Bins align to `from`: with from 0 and step 60000, a tick at 130000 gives floor(2.17)
            // = 2, so bin 120000.
            const double s = std::floor((tick.ms - from) / step) * step + from;
            const float out = tick.lufsM + tick.gain;
            if (points.size() == k || points.back().startMs != s) {
                // A new point starts with count 0 and zero energy; the updates below add the tick
                // that opened it.
                ReportSeriesPoint p;
                p.startMs = s;
                p.inMax = p.inMin = tick.lufsM;
                p.outMax = p.outMin = out;
                points.push_back(p);
            }
            ReportSeriesPoint& p = points.back();
            p.inMin = std::min(p.inMin, tick.lufsM);
            p.inMax = std::max(p.inMax, tick.lufsM);
            p.outMin = std::min(p.outMin, out);
            p.outMax = std::max(p.outMax, out);
            p.energyIn += std::pow(10.0, static_cast<double>(tick.lufsM) / 10.0);
            p.energyOut += std::pow(10.0, static_cast<double>(out) / 10.0);
            ++p.count;
        }
    }
    // The stable sort interleaves row points and bins by start, keeping row points first on equal
    // starts.
    std::stable_sort(points.begin(), points.end(),
                     [](const ReportSeriesPoint& a, const ReportSeriesPoint& b) { return a.startMs < b.startMs; });
    return points;
}

// Takes the vector by value and sorts the copy. The index rounds down: 11 values at q 0.95 give
// 9.5, so index 9. An empty input gives 0.
float reportPercentile(std::vector<float> values, double q) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    const double at = static_cast<double>(values.size() - 1) * std::clamp(q, 0.0, 1.0);
    return values[static_cast<std::size_t>(at)];
}

QString formatDuration(double seconds) {
    // Negative or non-finite input shows as "0 min".
    if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
    // The 1e15 cap keeps the cast within long long.
    const auto h = static_cast<long long>(std::min(seconds / 3600.0, 1e15));
    // Minutes are truncated: 5400 s gives 1 h 30 min, and 119 s gives 1 min.
    const auto m = static_cast<long long>(std::fmod(seconds, 3600.0) / 60.0);
    if (h <= 0) return QStringLiteral("%1 min").arg(m);
    return QStringLiteral("%1 h %2 min").arg(h).arg(m);
}

std::vector<ReportDay> dailyReportStats(const std::vector<HearingHistoryRow>& rows,
                                        const std::vector<ReportTick>& ticks, double from, double to,
                                        const QTimeZone& zone) {
    std::vector<HearingHistoryRow> dayRows;
    std::vector<ReportTick> dayTicks;
    for (const HearingHistoryRow& row : rows)
        if (historyRowUsable(row) && inPeriod(row.ms, from, to)) dayRows.push_back(row);
    for (const ReportTick& tick : ticks)
        if (reportTickUsable(tick) && inPeriod(tick.ms, from, to)) dayTicks.push_back(tick);
    auto byMs = [](const auto& a, const auto& b) { return a.ms < b.ms; };
    // A stable sort keeps written order among equal times, which countedHistoryRows needs to find
    // the last-written rows.
    if (!std::is_sorted(dayRows.begin(), dayRows.end(), byMs)) std::stable_sort(dayRows.begin(), dayRows.end(), byMs);
    if (!std::is_sorted(dayTicks.begin(), dayTicks.end(), byMs))
        std::stable_sort(dayTicks.begin(), dayTicks.end(), byMs);

    std::vector<ReportDay> days;
    std::size_t ri = 0, ti = 0;
    std::vector<HearingHistoryRow> oneDayRows;
    std::vector<ReportTick> oneDayTicks;
    // The earliest remaining row or tick picks the day. Bounds come from the zone's start of day,
    // so days of 23 or 25 hours get their true length.
    while (ri < dayRows.size() || ti < dayTicks.size()) {
        const double t = std::min(ri < dayRows.size() ? dayRows[ri].ms : 1e300,
                                  ti < dayTicks.size() ? dayTicks[ti].ms : 1e300);
        const QDate day = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t), zone).date();
        const QDateTime startDt = day.startOfDay(zone);
        const QDateTime endDt = day.addDays(1).startOfDay(zone);
        const double dayStart = static_cast<double>(startDt.toMSecsSinceEpoch());
        const double dayEnd = static_cast<double>(endDt.toMSecsSinceEpoch());
        oneDayRows.clear();
        oneDayTicks.clear();
        while (ri < dayRows.size() && dayRows[ri].ms < dayEnd) oneDayRows.push_back(dayRows[ri++]);
        while (ti < dayTicks.size() && dayTicks[ti].ms < dayEnd) oneDayTicks.push_back(dayTicks[ti++]);
        if (oneDayRows.empty() && oneDayTicks.empty()) {
            // A day the zone cannot place (invalid date) must not stop the walk:
            // pass over the item that led here.
            if (ri < dayRows.size() && dayRows[ri].ms == t) ++ri;
            else ++ti;
            continue;
        }
        // Each day's figures are computed alone, so deduplication and the choice of source happen
        // per day.
        const ReportStats stats = computeReportStats(oneDayRows, oneDayTicks, dayStart, dayEnd);
        // Only days with listening time are kept, in ascending order.
        if (stats.listeningSeconds > 0.0) days.push_back({day, stats});
    }
    return days;
}
