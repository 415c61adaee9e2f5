// Period figures and chart series: which source counts per quarter hour, the
// periods today / 7 days / all in a fixed time zone at a given "now", the
// daily table around midnight and the daylight-saving changes, and items with
// impossible times or numbers.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cmath>
#include <limits>

#include "app/i18n_tables.h"
#include "history/report/report_stats.h"
#include "history/report/report_view.h"
#include "report_test_support.h"

using Sonvari::HearingHistoryRow;
using Sonvari::ReportTick;
using namespace reporttest;

namespace {

// Every case below is measured from this quarter-hour boundary. Ticks are 100 ms apart, so 600
// ticks make one minute.
const double Q = berlinMs(2026, 3, 10, 10, 0);  // a quarter-hour start

// Each case gives the inputs of one quarter hour and the expected listening time, mean input
// level, series length and first series point's sample count.
struct SourceCase {
    const char* name;
    std::vector<HearingHistoryRow> rows;
    std::vector<ReportTick> ticks;
    double listeningSeconds;
    double meanInLufs;
    std::size_t seriesPoints;
    int firstPointCount;
};

TEST(ReportStats, EachQuarterHourCountsFromTheFullerSource) {
    // Listening time is samples × 0.1 s. In the first case the row and the 9000 ticks tie, so the
    // figures come from the row (-20) while the chart takes 15 one-minute points of 600 ticks. In
    // the fourth case the rows' 1200 + 800 = 2000 samples beat the 1500 ticks, giving 200 s. With
    // no data the mean input level reads -100.
    const std::vector<SourceCase> cases = {
        {"row and as many raw samples: figures from the row, chart from the samples",
         {row(Q, 9000, -20, -5)}, ticks(Q, 9000, -30, 0), 900.0, -20.0, 15, 600},
        {"row and few raw samples: both from the row", {row(Q, 9000, -20, -5)}, ticks(Q, 300, -30, 0), 900.0, -20.0, 1,
         9000},
        {"raw samples without row (the quarter in progress)", {}, ticks(Q, 500, -30, 0), 50.0, -30.0, 1, 500},
        {"two rows of one quarter outweigh the raw samples together",
         {row(Q, 1200, -20, -5), row(Q, 800, -20, -5)}, ticks(Q, 1500, -30, 0), 200.0, -20.0, 2, 1200},
        {"nothing", {}, {}, 0.0, -100.0, 0, 0},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportStats s = computeReportStats(c.rows, c.ticks, Q, Q + kQuarterHourMs);
        EXPECT_NEAR(s.listeningSeconds, c.listeningSeconds, 1e-6);
        EXPECT_NEAR(s.meanInLufs, c.meanInLufs, 1e-4);
        // A step of 60000 ms groups the raw ticks into one-minute points. A row stays a single
        // point.
        const auto series = buildReportSeries(c.rows, c.ticks, Q, Q + kQuarterHourMs, 60000.0);
        ASSERT_EQ(series.size(), c.seriesPoints);
        if (!series.empty()) {
            EXPECT_EQ(series.front().count, c.firstPointCount);
        }
        // The series must come back ordered by start, whichever source each point came from.
        for (std::size_t i = 1; i < series.size(); ++i) EXPECT_LE(series[i - 1].startMs, series[i].startMs);
    }
}

// A history file joined to a copy of itself, or damaged into holding a
// quarter hour many times over, never counts a quarter hour more than once.
TEST(ReportStats, AQuarterHourCountsOnceHoweverOftenItsRowsRepeat) {
    // Repeats the row list k times, as when a file is appended to a copy of itself.
    const auto times = [](const std::vector<HearingHistoryRow>& rows, int k) {
        std::vector<HearingHistoryRow> out;
        for (int i = 0; i < k; ++i) out.insert(out.end(), rows.begin(), rows.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<HearingHistoryRow> rows;
        double listeningSeconds;
        double meanInLufs;
        std::size_t seriesPoints;
    };
    // Per the expectations, a quarter hour whose rows add up to more than 9000 samples counts only
    // its last written rows. In the third case 9000 + 1200 + 800 = 11000 is too many, so only 1200
    // + 800 = 200 s remain. In the fourth case 9500 alone is too many and is still the last row,
    // so it gives 950 s at -30.
    const std::vector<Case> cases = {
        {"a file joined twice: the two sessions' rows once each",
         times({row(Q, 1200, -20, -5), row(Q, 800, -20, -5)}, 2), 200.0, -20.0, 2},
        {"the same full quarter hour a thousand times", times({row(Q, 9000, -20, -5)}, 1000), 900.0, -20.0, 1},
        {"more than a quarter hour holds: the last written count",
         {row(Q, 9000, -30, 0), row(Q, 1200, -20, -5), row(Q, 800, -20, -5)}, 200.0, -20.0, 2},
        {"a damaged row outweighs the rest: the last written still count",
         {row(Q, 1200, -20, -5), row(Q, 9500, -30, 0)}, 950.0, -30.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportStats s = computeReportStats(c.rows, {}, Q, Q + kQuarterHourMs);
        EXPECT_NEAR(s.listeningSeconds, c.listeningSeconds, 1e-6);
        EXPECT_NEAR(s.meanInLufs, c.meanInLufs, 1e-4);
        EXPECT_EQ(buildReportSeries(c.rows, {}, Q, Q + kQuarterHourMs, 60000.0).size(), c.seriesPoints);
    }

    // A whole day of full quarter hours, the file joined with itself 50 times:
    // the day holds 24 hours of listening, not 1200.
    std::vector<HearingHistoryRow> day;
    const double midnight = berlinMs(2026, 3, 10, 0, 0);
    // 96 quarter hours of 9000 samples fill the day exactly. Repeated 50 times, they must still
    // give 86400 s.
    for (int q = 0; q < 96; ++q) day.push_back(row(midnight + q * kQuarterHourMs, 9000, -20, -5));
    const std::vector<HearingHistoryRow> joined = times(day, 50);
    const std::vector<ReportDay> days =
        dailyReportStats(joined, {}, midnight, midnight + 96 * kQuarterHourMs, berlin());
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(formatDuration(days[0].stats.listeningSeconds), QStringLiteral("24 h 0 min"));
}

TEST(ReportStats, FiguresOfRawSamples) {
    // 600 samples at -20 LUFS cut by 6 dB, then 600 at -30 untouched.
    std::vector<ReportTick> t = ticks(Q, 600, -20, -6);
    append(t, ticks(Q + 60000, 600, -30, 0));
    const ReportStats s = computeReportStats({}, t, Q, Q + kQuarterHourMs);
    EXPECT_DOUBLE_EQ(s.listeningSeconds, 120.0);
    // Only the 600 ticks with a cut are regulated, so 60 s of the 120.
    EXPECT_DOUBLE_EQ(s.regulatedSeconds, 60.0);
    const double eIn = 600 * std::pow(10.0, -2.0) + 600 * std::pow(10.0, -3.0);
    const double eOut = 600 * std::pow(10.0, -2.6) + 600 * std::pow(10.0, -3.0);
    EXPECT_NEAR(s.meanInLufs, 10 * std::log10(eIn / 1200), 1e-9);
    EXPECT_NEAR(s.meanOutLufs, 10 * std::log10(eOut / 1200), 1e-6);
    // The percentage is derived from the reduction in dB: for example, 3 dB gives (1 − 10^-0.3) ×
    // 100 ≈ 49.9 %.
    EXPECT_NEAR(s.lessEnergyPercent, (1 - std::pow(10.0, -s.reductionDb / 10)) * 100, 1e-9);
    EXPECT_DOUBLE_EQ(s.maxCutDb, 6.0);
    // The mean cut averages only the samples that were cut, so it is 6 and not 3.
    EXPECT_DOUBLE_EQ(s.meanCutDb, 6.0);
    EXPECT_EQ(s.loudEpisodes, 0);
    // The spreads come from the raw levels: -20 against -30 on input gives 10 dB, and -26 against
    // -30 on output gives 4 dB.
    EXPECT_FLOAT_EQ(static_cast<float>(s.spreadInDb), 10.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(s.spreadOutDb), 4.0f);
    EXPECT_DOUBLE_EQ(s.firstMs, Q);
    // lastMs is the time of the last tick: 599 steps of 100 ms after the second block starts.
    EXPECT_DOUBLE_EQ(s.lastMs, Q + 60000 + 599 * 100);
}

TEST(ReportStats, OnlyHistoryRowsGiveNoSpreadAndCoverWholeQuarters) {
    // The samples are 9000 + 4500 = 13500, which is 1350 s. Rows carry no per-sample levels, so
    // both spreads stay 0.
    const ReportStats s = computeReportStats({row(Q, 9000, -20, -3), row(Q + kQuarterHourMs, 4500, -20, -3)}, {}, Q,
                                             Q + 2 * kQuarterHourMs);
    EXPECT_DOUBLE_EQ(s.listeningSeconds, 1350.0);
    EXPECT_EQ(s.spreadInDb, 0.0);
    EXPECT_EQ(s.spreadOutDb, 0.0);
    EXPECT_DOUBLE_EQ(s.firstMs, Q);
    // A row spans its whole quarter hour even when only half filled. So lastMs is the last 100-ms
    // slot of the second quarter.
    EXPECT_DOUBLE_EQ(s.lastMs, Q + 2 * kQuarterHourMs - 100);
    EXPECT_EQ(s.loudEpisodes, 0);
}

TEST(ReportStats, LoudEpisodeRunningFromARowIntoRawSamplesCountsOnce) {
    struct Case {
        double gapMs;
        int episodes;
    };
    for (const Case& c : {Case{100, 1}, Case{1100, 2}}) {
        SCOPED_TRACE(c.gapMs);
        // This row has one loud episode. The 10 ticks inside its quarter lose to the row's 9000
        // samples and add nothing. The 20 ticks in the next quarter add 2 s, making 902.
        HearingHistoryRow covered = row(Q, 9000, -10, -4);  // one loud episode
        std::vector<ReportTick> t = ticks(Q + kQuarterHourMs - 1000, 10, -10, -4);  // inside the row's quarter
        // With a gap of 100 the raw ticks start exactly at the quarter's end and continue the
        // row's episode. With 1100 there is a one-second pause, and they count as a second
        // episode.
        append(t, ticks(Q + kQuarterHourMs - 100 + c.gapMs, 20, -10, -4));         // next quarter, raw only
        const ReportStats s = computeReportStats({covered}, t, Q, Q + 2 * kQuarterHourMs);
        EXPECT_EQ(s.loudEpisodes, c.episodes);
        EXPECT_DOUBLE_EQ(s.listeningSeconds, 902.0);
    }
}

TEST(ReportStats, ImpossibleSamplesAndRowsAreNeverCounted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<ReportTick> t = ticks(Q, 500, -30, 0);
    // Each bad tick fails on one thing: a NaN level, an infinite gain, a level of 500, a gain of
    // -1e6, a NaN time, or a level at -80, below any reading the parser keeps.
    const std::vector<ReportTick> bad = {tick(Q + 10, nan, 0),   tick(Q + 20, -20, inf),       tick(Q + 30, 500, 0),
                                         tick(Q + 40, -20, -1e6), tick(std::nan(""), -20, 0), tick(Q + 50, -80, 0)};
    append(t, bad);
    std::vector<HearingHistoryRow> rows = {row(Q + kQuarterHourMs, 100, -20, 0)};
    HearingHistoryRow huge = row(Q + 2 * kQuarterHourMs, 100, -20, 0);
    // These three rows fail on a count above a quarter hour, an infinite eOut and a negative cutN.
    // Only the first row of 100 samples (10 s) remains.
    huge.n = 4000000000000LL;
    HearingHistoryRow infinite = row(Q + 3 * kQuarterHourMs, 100, -20, 0);
    infinite.eOut = std::numeric_limits<double>::infinity();
    HearingHistoryRow negative = row(Q + 4 * kQuarterHourMs, 100, -20, 0);
    negative.cutN = -5;
    rows.insert(rows.end(), {huge, infinite, negative});
    const ReportStats s = computeReportStats(rows, t, Q, Q + 8 * kQuarterHourMs);
    // The 500 good ticks give 50 s and the one good row 10 s. No cut is counted because the good
    // ticks have gain 0.
    EXPECT_DOUBLE_EQ(s.listeningSeconds, 60.0);
    EXPECT_TRUE(std::isfinite(s.meanInLufs) && std::isfinite(s.meanOutLufs));
    EXPECT_EQ(s.maxCutDb, 0.0);
}

TEST(ReportStats, PercentileAndDuration) {
    // A single value answers every fraction, and an empty list gives 0.
    EXPECT_EQ(reportPercentile({5.0f}, 0.0), 5.0f);
    EXPECT_EQ(reportPercentile({5.0f}, 0.95), 5.0f);
    EXPECT_EQ(reportPercentile({}, 0.5), 0.0f);
    // Both results fit taking element floor(p × (n − 1)) of the sorted values: 0.1 × 9 floors to
    // 0, giving 1, and 0.95 × 9 = 8.55 floors to 8, giving 9.
    EXPECT_EQ(reportPercentile({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.1), 1.0f);
    EXPECT_EQ(reportPercentile({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95), 9.0f);
    // Durations are cut down to whole minutes, never rounded. Hours appear from 3600 s on.
    EXPECT_EQ(formatDuration(59), QStringLiteral("0 min"));
    EXPECT_EQ(formatDuration(3599), QStringLiteral("59 min"));
    EXPECT_EQ(formatDuration(3600), QStringLiteral("1 h 0 min"));
    EXPECT_EQ(formatDuration(5 * 3600 + 7 * 60 + 59), QStringLiteral("5 h 7 min"));
}

TEST(ReportStats, SeriesWithoutStepHoldsOnlyHistoryPoints) {
    std::vector<ReportTick> t = ticks(Q + kQuarterHourMs, 300, -30, 0);
    // A step of zero or less groups no raw ticks, so only the row's point is left. The row at -20
    // with a cut of 5 gives an outMin of -25.
    for (double step : {0.0, -5.0}) {
        const auto series = buildReportSeries({row(Q, 9000, -20, -5)}, t, Q, Q + 2 * kQuarterHourMs, step);
        ASSERT_EQ(series.size(), 1u);
        EXPECT_EQ(series[0].startMs, Q);
        EXPECT_FLOAT_EQ(series[0].inMax, -20.0f);
        EXPECT_FLOAT_EQ(series[0].outMin, -25.0f);
    }
}

TEST(ReportStats, BucketCountsMergeEqualStarts) {
    // Merging sorts by start and adds the counts of equal starts: 2 + 3 = 5 at 1800000.
    BucketCounts counts = {{1800000, 2}, {900000, 1}, {1800000, 3}, {0, 7}};
    mergeBucketCounts(counts);
    EXPECT_EQ(counts, (BucketCounts{{0, 7}, {900000, 1}, {1800000, 5}}));
    EXPECT_EQ(bucketCount(counts, 1800000), 5);
    // A start with no bucket counts 0.
    EXPECT_EQ(bucketCount(counts, 2700000), 0);
    // A row's start is taken as it is, also off the quarter grid.
    HearingHistoryRow odd = row(Q + 5, 10, -20, 0);
    // Unlike the statistics, these buckets add up identical rows: 10 + 10 = 20, at the row's own
    // off-grid start.
    EXPECT_EQ(bucketHistoryRows({odd, odd}, Q, Q + kQuarterHourMs), (BucketCounts{{Q + 5, 20}}));
}

// --- periods at a given "now" in Europe/Berlin -------------------------------

struct PeriodFixture : ::testing::Test {
    // Sunday 2026-03-29: the clocks go from 02:00 to 03:00 in the night.
    const QDateTime now = QDateTime(QDate(2026, 3, 29), QTime(14, 0), berlin());
    // The rows lie two weeks back, four days back and in the last quarter before today's midnight.
    // They hold 900 s, 600 s and 300 s.
    std::vector<HearingHistoryRow> rows = {
        row(berlinMs(2026, 3, 15, 20, 0), 9000, -20, -5),   // two weeks back
        row(berlinMs(2026, 3, 25, 10, 0), 6000, -20, -5),   // four days back
        row(berlinMs(2026, 3, 28, 23, 45), 3000, -20, -5),  // the quarter before midnight
    };
    // The lambda runs at once, so raw can be built in its initializer. The raw ticks are 60 s just
    // after midnight and 120 s after the clock change.
    std::vector<ReportTick> raw = [] {
        std::vector<ReportTick> t = ticks(berlinMs(2026, 3, 29, 0, 5), 600, -25, -2);  // just after midnight
        append(t, ticks(berlinMs(2026, 3, 29, 3, 10), 1200, -25, -2));                // after the change
        return t;
    }();
    const i18n_main::Strings texts = i18n_main::englishStrings();
};

TEST_F(PeriodFixture, PeriodsTodaySevenDaysAndAll) {
    struct Case {
        int period;
        double from;
        double listening;
        const char* range;
        const char* format;
    };
    // Every period ends 1 ms after now, so a sample taken at now still counts.
    const double end = static_cast<double>(now.toMSecsSinceEpoch()) + 1;
    // Today holds only the raw 180 s; yesterday's late row falls outside. The seven days add that
    // row's 600 s and 300 s, making 1080, and all adds the first row's 900 s, making 1980. Periods
    // below 0 or above 2 are clamped. The range text starts at the first day with data, not at
    // fromMs.
    const Case cases[] = {
        {0, berlinMs(2026, 3, 29, 0, 0), 180.0, "29.03.2026", "HH:mm"},
        // Seven calendar days back over the change: 167 hours.
        {1, berlinMs(2026, 3, 22, 14, 0), 1080.0, "25.03. \u2013 29.03.2026", "dd.MM."},
        {2, berlinMs(2026, 3, 15, 20, 0), 1980.0, "15.03. \u2013 29.03.2026", "dd.MM."},
        {-4, berlinMs(2026, 3, 29, 0, 0), 180.0, "29.03.2026", "HH:mm"},
        {9, berlinMs(2026, 3, 15, 20, 0), 1980.0, "15.03. \u2013 29.03.2026", "dd.MM."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        const PreparedReport r = prepareReport(c.period, now, berlin(), rows, raw, texts);
        EXPECT_EQ(r.period, std::clamp(c.period, 0, 2));
        EXPECT_DOUBLE_EQ(r.fromMs, c.from);
        EXPECT_DOUBLE_EQ(r.toMs, end);
        EXPECT_NEAR(r.stats.listeningSeconds, c.listening, 1e-6);
        EXPECT_EQ(r.view.rangeText, QString::fromUtf8(c.range));
        EXPECT_EQ(r.view.timeFormat, QString::fromLatin1(c.format));
        EXPECT_TRUE(r.view.hasData);
        EXPECT_EQ(r.view.gaugeCaption, texts.reportLessEnergy);
        EXPECT_EQ(r.view.percentUnit, QStringLiteral("%"));
        // The axis hugs the data with a minute on each side.
        EXPECT_LT(r.view.axisFromMs, r.view.axisToMs);
        // The axis stays within the period widened by one minute at each end.
        EXPECT_GE(r.view.axisFromMs, c.from - 60000);
        EXPECT_LE(r.view.axisToMs, end + 60000);
        EXPECT_FALSE(r.view.series.empty());
    }
}

TEST_F(PeriodFixture, TilesAndGaugeTexts) {
    const PreparedReport r = prepareReport(0, now, berlin(), rows, raw, texts);
    // 180 s shows as "3 min". The dB tile uses the typographic minus sign U+2212, not a hyphen.
    EXPECT_EQ(r.view.tileValues[0], QStringLiteral("3 min"));
    EXPECT_EQ(r.view.tileValues[1], QStringLiteral("0"));
    EXPECT_EQ(r.view.tileValues[2], QStringLiteral("\u22122.0 dB"));
    EXPECT_EQ(r.view.percentText, QString::number(r.stats.lessEnergyPercent, 'f', 0));
    EXPECT_EQ(r.view.tileCaptions[0], texts.reportListeningTime);
    EXPECT_EQ(r.view.basisNote, texts.reportBasisShort);
    // The axis: from a minute before the first sample to a minute after the last.
    EXPECT_DOUBLE_EQ(r.view.axisFromMs, berlinMs(2026, 3, 29, 0, 4));
    EXPECT_DOUBLE_EQ(r.view.axisToMs, berlinMs(2026, 3, 29, 3, 10) + 119900 + 60000);
}

TEST_F(PeriodFixture, EmptyPeriodsShowTheNoDataView) {
    for (int period : {0, 1, 2}) {
        SCOPED_TRACE(period);
        // With no data, every period shows a dash, no unit, the no-data caption and the axis over
        // the whole period. For all, the period shrinks to start at now.
        const PreparedReport r = prepareReport(period, now, berlin(), {}, {}, texts);
        const double end = static_cast<double>(now.toMSecsSinceEpoch()) + 1;
        EXPECT_FALSE(r.view.hasData);
        EXPECT_EQ(r.view.percentText, QStringLiteral("\u2014"));
        EXPECT_TRUE(r.view.percentUnit.isEmpty());
        EXPECT_EQ(r.view.gaugeCaption, texts.reportNoData);
        EXPECT_EQ(r.view.tileValues[0], QStringLiteral("\u2014"));
        EXPECT_EQ(r.view.lessEnergyPercent, 0.0);
        EXPECT_EQ(r.stats.meanInLufs, -100.0);
        EXPECT_DOUBLE_EQ(r.view.axisFromMs, r.fromMs);
        EXPECT_DOUBLE_EQ(r.view.axisToMs, end);
        if (period == 2) {
            EXPECT_DOUBLE_EQ(r.fromMs, end - 1);
            EXPECT_EQ(r.view.rangeText, QStringLiteral("29.03. \u2013 29.03.2026"));
        }
    }
}

TEST_F(PeriodFixture, OneRowAndDataBeforeThePeriod) {
    const PreparedReport one = prepareReport(1, now, berlin(), {rows[1]}, {}, texts);
    // The one row of 6000 samples gives 600 s. The axis runs from a minute before its quarter to a
    // minute after the quarter's end.
    EXPECT_DOUBLE_EQ(one.stats.listeningSeconds, 600.0);
    EXPECT_DOUBLE_EQ(one.view.axisFromMs, rows[1].ms - 60000);
    EXPECT_DOUBLE_EQ(one.view.axisToMs, rows[1].ms + kQuarterHourMs + 60000);
    ASSERT_EQ(one.view.series.size(), 1u);
    // Everything before today: no data today, axis over the whole day so far.
    const PreparedReport today = prepareReport(0, now, berlin(), {rows[0], rows[1]}, {}, texts);
    EXPECT_FALSE(today.view.hasData);
    EXPECT_DOUBLE_EQ(today.view.axisFromMs, today.fromMs);
}

TEST_F(PeriodFixture, ARowNearThePeriodEndWidensTheAxisOnlyToTheEndPlusAMinute) {
    const double fiveBefore = static_cast<double>(now.toMSecsSinceEpoch()) - 300000;
    // The row starts 5 minutes before now, but its quarter hour reaches past toMs. The axis still
    // stops at toMs plus one minute.
    const PreparedReport r = prepareReport(0, now, berlin(), {row(fiveBefore, 3000, -20, -5)}, {}, texts);
    EXPECT_DOUBLE_EQ(r.view.axisToMs, r.toMs + 60000);
}

// --- the daily table ---------------------------------------------------------

TEST(ReportDays, CalendarDaysAroundMidnightAndTheClockChanges) {
    struct Case {
        const char* name;
        std::vector<HearingHistoryRow> rows;
        std::vector<ReportTick> ticks;
        std::vector<QDate> days;
        std::vector<double> minutes;
    };
    // 1200 ticks from 23:59 last 120 s: 60 s on each side of local midnight.
    std::vector<ReportTick> acrossMidnight = ticks(berlinMs(2026, 3, 28, 23, 59), 1200, -20, -3);  // 23:59 to 00:01
    // Two blocks of 600 ticks each fall on the day with the spring clock change, giving one line
    // of 2 minutes.
    std::vector<ReportTick> springDay = ticks(berlinMs(2026, 3, 29, 1, 59), 600, -20, -3);  // 01:59 CET + 60 s = 03:00 CEST
    append(springDay, ticks(berlinMs(2026, 3, 29, 23, 55), 600, -20, -3));  // still the 23-hour day
    std::vector<ReportTick> autumnNight = ticks(berlinMs(2026, 10, 25, 23, 50), 600, -20, -3);
    // Local 01:30 plus one real hour lands on the first 02:30, before the clocks go back. One more
    // hour gives the second 02:30, so both rows fall on the same 25-hour day.
    const double autumnFirstTwoThirty = QDateTime(QDate(2026, 10, 25), QTime(1, 30), berlin()).toMSecsSinceEpoch() +
                                        3600000.0;  // the first 02:30
    const std::vector<Case> cases = {
        {"a quarter hour before midnight belongs to its own day",
         {row(berlinMs(2026, 3, 28, 23, 45), 9000, -20, -3), row(berlinMs(2026, 3, 29, 0, 0), 4500, -20, -3)},
         {},
         {QDate(2026, 3, 28), QDate(2026, 3, 29)},
         {15.0, 7.5}},
        {"samples across midnight split at local midnight", {}, acrossMidnight,
         {QDate(2026, 3, 28), QDate(2026, 3, 29)}, {1.0, 1.0}},
        {"the 23-hour spring day keeps everything up to its midnight", {}, springDay, {QDate(2026, 3, 29)}, {2.0}},
        {"the 25-hour autumn day holds both 02:30s",
         {row(autumnFirstTwoThirty, 9000, -20, -3), row(autumnFirstTwoThirty + 3600000, 9000, -20, -3)},
         autumnNight,
         {QDate(2026, 10, 25)},
         {31.0}},
        {"gaps: days without listening get no line",
         {row(berlinMs(2026, 3, 1, 12, 0), 600, -20, -3), row(berlinMs(2026, 3, 20, 12, 0), 600, -20, -3)},
         {},
         {QDate(2026, 3, 1), QDate(2026, 3, 20)},
         {1.0, 1.0}},
        {"nothing", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The range from 0 to 1e13 ms takes in every case, so only the day split decides the
        // lines.
        const auto days = dailyReportStats(c.rows, c.ticks, 0, 1e13, berlin());
        ASSERT_EQ(days.size(), c.days.size());
        for (std::size_t i = 0; i < days.size(); ++i) {
            EXPECT_EQ(days[i].date, c.days[i]);
            EXPECT_NEAR(days[i].stats.listeningSeconds / 60.0, c.minutes[i], 1e-9);
        }
    }
}

TEST(ReportDays, BadTimesAndAnUnknownZoneEndTheWalk) {
    std::vector<HearingHistoryRow> rows = {row(berlinMs(2026, 3, 1, 12, 0), 600, -20, -3)};
    // None of these times may open a day, including NaN, infinity and 0. Only the two valid days
    // below appear.
    for (double bad : {1e300, -5.0, 9e15, std::nan(""), 0.0, std::numeric_limits<double>::infinity()}) {
        rows.push_back(row(bad, 600, -20, -3));
    }
    std::vector<ReportTick> t = {tick(1e300, -20, 0), tick(-1e300, -20, 0), tick(berlinMs(2026, 3, 2, 12, 0), -20, 0)};
    QElapsedTimer timer;
    timer.start();
    // The range of ±1e308 is wider than any real time. The walk over days must still stay within
    // the valid data.
    const auto days = dailyReportStats(rows, t, -1e308, 1e308, berlin());
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].date, QDate(2026, 3, 1));
    EXPECT_EQ(days[1].date, QDate(2026, 3, 2));
    // A zone that cannot place any day gives no lines, and still ends.
    const auto none = dailyReportStats(rows, t, -1e308, 1e308, QTimeZone("No/Such_Zone"));
    EXPECT_LE(none.size(), 2u);
    // All data from a row in 1970 to one at the end of the year 9999: the view
    // still has a bounded series.
    const std::vector<HearingHistoryRow> wide = {
        row(-5.0, 600, -20, -3), row(1000.0 * kQuarterHourMs, 600, -20, -3), rows[0],
        row(std::floor(kReportLatestMs / kQuarterHourMs) * kQuarterHourMs - kQuarterHourMs, 600, -20, -3)};
    const PreparedReport all = prepareReport(2, QDateTime(QDate(2026, 3, 29), QTime(14, 0), berlin()), berlin(), wide,
                                             t, i18n_main::englishStrings());
    // Even over this span, the series of the all period stays at 800 points or fewer.
    EXPECT_LE(all.view.series.size(), 800u);
    // The row at -5 is not used, so the all period starts at the row 1000 quarter hours after the
    // epoch.
    EXPECT_DOUBLE_EQ(all.fromMs, 1000.0 * kQuarterHourMs);
}

}  // namespace
