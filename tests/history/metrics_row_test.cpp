// One "telemetry.csv" row and one "hearing_history.csv" line: the text the
// C library's printf gives in the C locale, in every locale.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "engine/engine_stats.h"
#include "history/hearing_history.h"
#include "history_test_support.h"
#include "sv_test.h"

namespace {

// The row as printf writes it (C locale), the format the file has always had.
std::string printfRow(const EngineStatsRecord& r) {
    // 4096 bytes hold the longest row: %.1f of the largest float alone prints 39 digits before the
    // point.
    char buf[4096];
    std::snprintf(buf, sizeof buf,
                  "%lld,%.1f,%.1f,%.1f,%.1f,%.2f,%.2f,%.2f,%.1f,%u,%llu,%.0f,%.1f,%.1f,%.1f,%.3f,%d,%u,%u,%.1f,%.0f,%.0f,"
                  "%u,%u,%d,%.2f,%.1f,%.1f,%.2f,%.2f,%.1f,%u,%.2f,%.1f,%.1f,%d,%.2f",
                  static_cast<long long>(r.ms), r.lufsM, r.lufsS, r.target, r.anchor, r.gain, r.limGr, r.boostAllow,
                  r.ringMs, r.underruns, static_cast<unsigned long long>(r.dropped), r.trimPpm, r.floor, r.wlra,
                  r.softCeil, r.burst, r.relSt, r.underAud, r.reprime, r.padMin, r.fillTgt, r.ringTgt, r.starv,
                  r.ringEsc, r.sessN, r.compDb, r.inS, r.level, r.norm, r.pre, r.lvlFill, r.lvlSteps, r.limHr, r.inM,
                  r.lvlAnchor, r.adopt, r.hold);
    return buf;
}

std::string printfHistory(const Sonvari::HearingHistoryRow& h) {
    char buf[4096];
    // %.7g gives the two energies seven significant digits, switching to exponent form for very
    // small or large values.
    std::snprintf(buf, sizeof buf, "%lld,%lld,%.7g,%.7g,%lld,%.2f,%.2f,%lld,%.2f,%.2f,%lld",
                  static_cast<long long>(h.ms), static_cast<long long>(h.n), h.eIn, h.eOut,
                  static_cast<long long>(h.cutN), h.cutSum, h.maxCut, static_cast<long long>(h.loudN), h.loudCutSum,
                  h.loudMaxCut, static_cast<long long>(h.loudEp));
    return buf;
}

// The formatter's return is the row's length, used directly as the string size; a row that does
// not fit returns 0 and so gives an empty string.
std::string ourRow(const EngineStatsRecord& r) {
    char buf[kEngineStatsRowCapacity];
    return std::string(buf, formatEngineStatsRow(r, buf, sizeof buf));
}

std::string ourHistory(const Sonvari::HearingHistoryRow& h) {
    char buf[kHearingHistoryRowCapacity];
    return std::string(buf, formatHearingHistoryRow(h, buf, sizeof buf));
}

// Records of every kind of value: ordinary readings, halves at each column's
// precision, zeros of both signs, extremes, and values that are not numbers.
std::vector<EngineStatsRecord> sampleRecords() {
    std::vector<EngineStatsRecord> out;
    EngineStatsRecord typical;
    typical.ms = 1765700000123;
    typical.lufsM = -23.04f;
    typical.lufsS = -22.95f;
    typical.target = -18.0f;
    typical.anchor = -100.0f;
    // The float nearest -5.005 comes out as "-5.01" at two places, which KnownColumns checks.
    typical.gain = -5.005f;
    typical.limGr = 0.125f;
    typical.boostAllow = 2.5f;
    typical.ringMs = 24.05f;
    typical.underruns = 3;
    typical.dropped = 12345678901ull;
    // -12.5 is an exact half: %.0f rounds it to even, giving "-12".
    typical.trimPpm = -12.5f;
    typical.softCeil = 1.0f;
    // 0.0625 is an exact half at three places and comes out as "0.062".
    typical.burst = 0.0625f;
    typical.relSt = 2;
    typical.padMin = -1.0f;
    typical.fillTgt = 30.0f;
    typical.ringTgt = 24.0f;
    typical.sessN = -1;
    typical.adopt = 1;
    // The float nearest 0.015 lies just below it, so %.2f gives "0.01".
    typical.hold = 0.015f;
    out.push_back(typical);
    out.push_back(EngineStatsRecord{});

    EngineStatsRecord odd;
    // These are forms printf spells specially: negative zero, NaN of both signs, infinities, the
    // largest floats and a denormal, plus integer extremes.
    odd.lufsM = -0.0f;
    odd.gain = std::numeric_limits<float>::quiet_NaN();
    odd.limGr = -std::numeric_limits<float>::quiet_NaN();
    odd.lufsS = std::numeric_limits<float>::infinity();
    odd.target = -std::numeric_limits<float>::infinity();
    odd.floor = std::numeric_limits<float>::max();
    odd.wlra = -std::numeric_limits<float>::max();
    odd.burst = std::numeric_limits<float>::denorm_min();
    odd.ms = std::numeric_limits<std::int64_t>::min();
    odd.dropped = std::numeric_limits<std::uint64_t>::max();
    odd.underruns = std::numeric_limits<std::uint32_t>::max();
    odd.sessN = std::numeric_limits<std::int32_t>::min();
    out.push_back(odd);

    // Fixed seeds make every call return the same records, which GermanLocaleKeepsTheDecimalPoint
    // relies on when it pairs two calls by index.
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<float> value(-200.0f, 200.0f);
    for (int i = 0; i < 200; ++i) {
        EngineStatsRecord r;
        float* floats[] = {&r.lufsM, &r.lufsS, &r.target, &r.anchor, &r.gain, &r.limGr, &r.boostAllow, &r.ringMs,
                           &r.trimPpm, &r.floor, &r.wlra, &r.softCeil, &r.burst, &r.padMin, &r.fillTgt, &r.ringTgt,
                           &r.compDb, &r.inS, &r.level, &r.pre, &r.lvlFill, &r.limHr, &r.inM, &r.lvlAnchor, &r.hold};
        for (float* f : floats) *f = value(rng);
        // rng() gives 32 bits, so times reach at most about 4.3e12 ms, well inside int64.
        r.ms = static_cast<std::int64_t>(rng()) * 1000;
        // sessN takes values from -1 to 5, with -1 included as in the typical record.
        r.sessN = static_cast<std::int32_t>(rng() % 7) - 1;
        out.push_back(r);
    }
    return out;
}

std::vector<Sonvari::HearingHistoryRow> sampleHistoryRows() {
    std::vector<Sonvari::HearingHistoryRow> out;
    out.push_back({1765699200000.0, 9000, 12.3456789, 0.000012345, 120, 361.5, 7.005, 40, -3.125, 6.0, 2});
    out.push_back({900000.7, 1, 1e-7, 1e20, 0, 0.0, 0.0, 0, 0.0, 0.0, 0});  // exponent forms of %g
    out.push_back({0.0, 1, 0.5, 100000.0, 0, -0.0, 0.0, 0, -0.0, 0.0, 0});
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> energy(0.0, 5000.0);
    std::uniform_real_distribution<double> cut(-10.0, 30.0);
    // The random rows use quarter-hour multiples as times, counts up to 9000, and cut sums from
    // -1000 to 3000.
    for (int i = 0; i < 100; ++i)
        out.push_back({900000.0 * (rng() % 4000000), static_cast<std::int64_t>(rng() % 9001), energy(rng),
                       energy(rng) / 1000.0, static_cast<std::int64_t>(rng() % 9000), cut(rng) * 100, cut(rng),
                       static_cast<std::int64_t>(rng() % 100), cut(rng) * 10, cut(rng), static_cast<std::int64_t>(rng() % 5)});
    return out;
}

}  // namespace

TEST(MetricsRow, SameTextAsPrintfInTheCLocale) {
    // ASSERT stops at the first differing row, so a fault reports one record rather than hundreds.
    for (const EngineStatsRecord& r : sampleRecords()) ASSERT_EQ(ourRow(r), printfRow(r));
    for (const auto& h : sampleHistoryRows()) ASSERT_EQ(ourHistory(h), printfHistory(h));
}

TEST(MetricsRow, KnownColumns) {
    // This is the typical record, whose known values the columns below check.
    const std::string row = ourRow(sampleRecords().front());
    const auto f = histtest::fields(row);
    ASSERT_EQ(f.size(), 37u);
    struct Column {
        int index;
        const char* text;
    };
    // Column 1 shows -23.04 at one place; columns 11, 15 and 36 show the half and near-half
    // roundings of trimPpm, burst and hold; column 10 shows the full 64-bit dropped count.
    const Column columns[] = {
        {0, "1765700000123"}, {1, "-23.0"}, {5, "-5.01"}, {10, "12345678901"}, {11, "-12"}, {15, "0.062"},
        {16, "2"},            {19, "-1.0"},  // padMin without padding
        {24, "-1"},           {28, "0.00"},  // norm
        {31, "0"},                           // lvlSteps
        {36, "0.01"},
    };
    for (const Column& c : columns) EXPECT_EQ(f[c.index], c.text) << "column " << c.index;
    // The header names the same 37 columns.
    EXPECT_EQ(histtest::fields(kEngineStatsCsvHeader).size(), 37u);
    EXPECT_EQ(histtest::fields(kHearingHistoryHeader).size(), 12u);
}

TEST(MetricsRow, GermanLocaleKeepsTheDecimalPoint) {
    // The expected texts are made before the switch, so they hold C-locale decimals.
    std::vector<std::string> expectedRows;
    std::vector<std::string> expectedHistory;
    for (const EngineStatsRecord& r : sampleRecords()) expectedRows.push_back(printfRow(r));
    for (const auto& h : sampleHistoryRows()) expectedHistory.push_back(printfHistory(h));

    histtest::GermanLocale german;
    // EXPECT rather than ASSERT: without the locale this check fails, but the comparisons below
    // still run.
    EXPECT_TRUE(german.active()) << "no German locale on this machine: the test only shows the C locale";
    std::size_t i = 0;
    // i pairs each record with its expected text, relying on sampleRecords giving the same
    // sequence on every call.
    for (const EngineStatsRecord& r : sampleRecords()) ASSERT_EQ(ourRow(r), expectedRows[i++]);
    i = 0;
    for (const auto& h : sampleHistoryRows()) ASSERT_EQ(ourHistory(h), expectedHistory[i++]);
}

TEST(MetricsRow, TooSmallBufferGivesNothing) {
    // A row never comes out cut: it fits whole or not at all.
    const EngineStatsRecord r = sampleRecords().front();
    const std::string full = ourRow(r);
    char buf[kEngineStatsRowCapacity];
    // Room for exactly the text's length is enough: no byte is kept for a terminating NUL.
    EXPECT_EQ(formatEngineStatsRow(r, buf, full.size()), full.size());
    // One byte short already gives 0 instead of the first full.size()-1 bytes.
    EXPECT_EQ(formatEngineStatsRow(r, buf, full.size() - 1), 0u);
    // A zero size likewise gives 0.
    EXPECT_EQ(formatEngineStatsRow(r, buf, 0), 0u);
}
