// Reading the history files back: the two tolerant parsers, the loader's
// merge and sort, and that only the newest of overlapping loads is applied.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>

#include "history_test_support.h"
#include "history/report/report_data.h"
#include "report_test_support.h"
#include "sv_test.h"

using Sonvari::HearingHistoryRow;
using Sonvari::ReportTick;

namespace {

// The header exactly as the writer emits it, 37 names. The parser finds ms, lufsM and gain by
// name, so the cases below depend on these names, not on their positions.
const std::string kTelemetryHeader =
    "ms,lufsM,lufsS,target,anchor,gain,limGr,boostAllow,ringMs,underruns,dropped,trimPpm,floor,wlra,softCeil,burst,"
    "relSt,underAud,reprime,padMin,fillTgt,ringTgt,starv,ringEsc,sessN,compDb,inS,level,norm,pre,lvlFill,lvlSteps,"
    "limHr,inM,lvlAnchor,adopt,hold";

// A full metrics line as the writer makes it, with lufsM and gain given as text.
std::string metricsLine(const std::string& ms, const std::string& lufs, const std::string& gain) {
    // The first six fields fill ms, lufsM, lufsS, target, anchor and gain in header order. That
    // puts the chosen lufsM second and the chosen gain sixth.
    std::string line = ms + "," + lufs + ",-20.0,-18.0,-18.0," + gain;
    // Appends zeros for header columns 6 to 36, so every line has 37 fields, one for each name.
    // The "cut short" case, with only 8 fields, is rejected.
    for (int i = 6; i < 37; ++i) line += ",0";
    return line + "\n";
}

// Both wrappers turn the parsers' out-parameter into a returned vector, so each case can be
// checked in one expression.
std::vector<ReportTick> parseTelemetry(const std::string& text) {
    std::vector<ReportTick> out;
    parseTelemetryCsv(text, out);
    return out;
}

std::vector<HearingHistoryRow> parseHistory(const std::string& text) {
    std::vector<HearingHistoryRow> out;
    parseHearingHistoryCsv(text, out);
    return out;
}

// A line whose first field is svhist1 is a header. The names after it say which row field each
// later column fills, until the next header line.
const std::string kHistoryHeader = "svhist1,ms,n,eIn,eOut,cutN,cutSum,maxCut,loudN,loudCutSum,loudMaxCut,loudEp\n";

TEST(ReportParsers, MetricsLinesTakenAndSkipped) {
    struct Case {
        const char* name;
        std::string line;
        bool taken;
    };
    // The pairs of cases mark the bounds. lufsM of -60.0 is dropped while -59.9 is kept.
    // Non-finite or out-of-range gain, lufsM or time drops the line. Trailing letters after a
    // number are ignored, and a leading plus is accepted.
    const Case cases[] = {
        {"a plain line", metricsLine("1765000000000", "-23.4", "-2.35"), true},
        {"lufsM just above the floor", metricsLine("1765000000100", "-59.9", "0.00"), true},
        {"lufsM at the floor", metricsLine("1765000000200", "-60.0", "0.00"), false},
        {"gain not a number", metricsLine("1765000000300", "-20.0", "nan"), false},
        {"gain infinite", metricsLine("1765000000400", "-20.0", "inf"), false},
        {"gain overflowing", metricsLine("1765000000500", "-20.0", "1e999"), false},
        {"gain no engine makes", metricsLine("1765000000600", "-20.0", "-5000.00"), false},
        {"lufsM no meter reads", metricsLine("1765000000700", "900.0", "0.00"), false},
        {"time before 1970", metricsLine("-1765000000000", "-20.0", "0.00"), false},
        {"time past the year 9999", metricsLine("9e15", "-20.0", "0.00"), false},
        {"letters after the digits read as the digits", metricsLine("1765000000800", "-20.0abc", "-1.5x"), true},
        {"a leading plus", metricsLine("+1765000000900", "-20.0", "+1.00"), true},
        {"a line starting with a letter", "x" + metricsLine("1765000001000", "-20.0", "0.00"), false},
        {"a line cut short", "1765000001100,-20.0,-20.0,-18.0,-18.0,-1.00,0,0\n", false},
        {"an empty field where lufsM belongs", metricsLine("1765000001200", "", "0.00"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is parsed under the full header, and SCOPED_TRACE names the case in a failure.
        const auto ticks = parseTelemetry(kTelemetryHeader + "\n" + c.line);
        EXPECT_EQ(ticks.size(), c.taken ? 1u : 0u);
    }
    const auto plain = parseTelemetry(kTelemetryHeader + "\n" + cases[0].line);
    ASSERT_EQ(plain.size(), 1u);
    // This is an exact double comparison: a millisecond count of this size is an integer well
    // inside a double's exact range.
    EXPECT_EQ(plain[0].ms, 1765000000000.0);
    EXPECT_FLOAT_EQ(plain[0].lufsM, -23.4f);
    EXPECT_FLOAT_EQ(plain[0].gain, -2.35f);
}

TEST(ReportParsers, MetricsFileWithCrLfOtherColumnOrderAndExtraColumns) {
    // The header is not on the first line. The leading empty CRLF line and the blank line between
    // rows are skipped. Columns are found by name in any order, and extra columns are ignored.
    const std::string text =
        "\r\nextra,gain,ms,lufsM,more\r\n"
        "7,-1.5,1765000000000,-20.5,b\r\n"
        "\r\n"
        "8,-2.5,1765000000100,-21.5,d\r\n";
    const auto ticks = parseTelemetry(text);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_FLOAT_EQ(ticks[1].gain, -2.5f);
    EXPECT_FLOAT_EQ(ticks[1].lufsM, -21.5f);
    // A header without one of the three names contributes nothing.
    EXPECT_TRUE(parseTelemetry("ms,lufsS,gain\n1765000000000,-20.0,-1.0\n").empty());
    // The last line still being written is left for the next load.
    EXPECT_EQ(parseTelemetry(kTelemetryHeader + "\n" + metricsLine("1765000000000", "-20.0", "-1.00") +
                             "1765000000100,-20.0,-20.0,-18.0,-18.0,-1.")
                  .size(),
              1u);
}

// Under a locale whose decimal separator is a comma, a locale-bound conversion would stop at the
// full stop. Both parsers are expected to read the full decimals anyway.
TEST(ReportParsers, NumbersAreReadWithAFullStopInAGermanLocale) {
    histtest::GermanLocale german;
    // The test is skipped, not failed, when the system cannot switch to a German locale.
    if (!german.active()) GTEST_SKIP() << "no German locale on this system";
    const auto ticks = parseTelemetry(kTelemetryHeader + "\n" + metricsLine("1765000000000", "-23.4", "-2.35"));
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_FLOAT_EQ(ticks[0].lufsM, -23.4f);
    EXPECT_FLOAT_EQ(ticks[0].gain, -2.35f);
    // The fields follow kHistoryHeader order (ms, n, eIn, eOut, cutN, cutSum, maxCut, loudN,
    // loudCutSum, loudMaxCut, loudEp), so 90.5 is eIn and 3.75 is maxCut.
    const auto rows = parseHistory(kHistoryHeader + "1765000800000,9000,90.5,45.25,10,12.50,3.75,0,0.00,0.00,0\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].eIn, 90.5);
    EXPECT_DOUBLE_EQ(rows[0].maxCut, 3.75);
}

TEST(ReportParsers, HistoryRowsTakenAndSkipped) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t rows;
    };
    // Under kHistoryHeader this row reads ms, n=9000, eIn=90.5, eOut=45.25, cutN=10, cutSum=12.5,
    // maxCut=3.75, loudN=2, loudCutSum=1.0, loudMaxCut=0.5 and loudEp=1.
    const std::string good = "1765000800000,9000,90.5,45.25,10,12.50,3.75,2,1.00,0.50,1\n";
    // ms, n, eIn and eOut must be present. Optional fields may be empty or absent and then read as
    // 0, but a present one must be finite. n must be positive and no larger than a quarter hour
    // holds (9000 passes, 500000 fails), and cutN may not exceed n. An svhist header with unusable
    // names blocks rows until the next good header. A non-svhist line is skipped, and the rows
    // after it keep the earlier header.
    const Case cases[] = {
        {"a plain row", kHistoryHeader + good, 1},
        {"a row before any header", good + kHistoryHeader, 0},
        {"n of 0 is dropped", kHistoryHeader + "1765000800000,0,90.5,45.25,0,0,0,0,0,0,0\n", 0},
        {"eOut missing", kHistoryHeader + "1765000800000,9000,90.5,,0,0,0,0,0,0,0\n", 0},
        {"a non-finite optional value", kHistoryHeader + "1765000800000,9000,90.5,45.25,10,inf,3.75,0,0,0,0\n", 0},
        {"a count no integer holds", kHistoryHeader + "1765000800000,1e30,90.5,45.25,0,0,0,0,0,0,0\n", 0},
        {"more samples than a quarter hour holds", kHistoryHeader + "1765000800000,500000,90.5,45.25,0,0,0,0,0,0,0\n", 0},
        {"more cut samples than samples", kHistoryHeader + "1765000800000,9000,90.5,45.25,9001,0,0,0,0,0,0\n", 0},
        {"a mean level above any meter", kHistoryHeader + "1765000800000,10,1e9,1e9,0,0,0,0,0,0,0\n", 0},
        {"a line cut short in the middle of the file",
         kHistoryHeader + "1765000800000,9000,90.5\n" + "1765001700000,9000,90.5,45.25,0,0,0,0,0,0,0\n", 1},
        {"the unfinished last line", kHistoryHeader + good + "1765001700000,9000,90.5,45.25,0,0,0,0,0,0", 1},
        {"an unusable header stops rows until a usable one",
         kHistoryHeader + "svhist2,when,count\n" + good + kHistoryHeader + good, 1},
        {"a foreign header line in between is skipped", kHistoryHeader + good + "ms,n,eIn,eOut\n" + good, 2},
        {"an empty optional field reads as 0", kHistoryHeader + "1765000800000,9000,90.5,45.25,,,,,,,\n", 1},
        {"a row without the optional columns under the full header", kHistoryHeader + "1765000800000,9000,90.5,45.25\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseHistory(c.text).size(), c.rows);
    }
    // A row with only the four required columns still parses, and every optional field comes out
    // 0.
    const auto bare = parseHistory(kHistoryHeader + "1765000800000,9000,90.5,45.25\n");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].n, 9000);
    EXPECT_EQ(bare[0].cutN, 0);
    EXPECT_EQ(bare[0].loudEp, 0);
    EXPECT_EQ(bare[0].maxCut, 0.0);
    // This checks that each optional column lands in its own field, not just that the row was
    // accepted.
    const auto rows = parseHistory(kHistoryHeader + good);
    ASSERT_EQ(rows.size(), 1u);
    const HearingHistoryRow& r = rows[0];
    EXPECT_EQ(r.ms, 1765000800000.0);
    EXPECT_EQ(r.n, 9000);
    EXPECT_EQ(r.cutN, 10);
    EXPECT_DOUBLE_EQ(r.cutSum, 12.5);
    EXPECT_EQ(r.loudN, 2);
    EXPECT_DOUBLE_EQ(r.loudMaxCut, 0.5);
    EXPECT_EQ(r.loudEp, 1);
}

TEST(ReportParsers, HistoryHeadersGovernTheLinesBelowThem) {
    // A second header with other columns: the rows below read by it; a header
    // without the optional columns leaves them 0.
    const std::string text = kHistoryHeader + "1765000800000,9000,90.5,45.25,10,12.50,3.75,0,0.00,0.00,0\r\n" +
                             "svhist1,eOut,eIn,n,ms\r\n" + "40.0,80.0,4500,1765001700000\r\n";
    const auto rows = parseHistory(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].ms, 1765001700000.0);
    EXPECT_EQ(rows[1].n, 4500);
    EXPECT_DOUBLE_EQ(rows[1].eIn, 80.0);
    EXPECT_DOUBLE_EQ(rows[1].eOut, 40.0);
    // The second header has no cut columns, so those fields stay 0 for its rows.
    EXPECT_EQ(rows[1].cutN, 0);
    EXPECT_EQ(rows[1].maxCut, 0.0);
}

TEST(ReportLoading, BothMetricsGenerationsAndTheHistoryEndUpSorted) {
    svtest::TempDir dir;
    // telemetry.csv.1 holds the older generation and is out of order inside itself (300 before
    // 100). Only a sort after the merge can give the order checked below.
    histtest::writeAll(dir.path() / "telemetry.csv.1",
                       kTelemetryHeader + "\n" + metricsLine("1765000000300", "-20.0", "0.00") +
                           metricsLine("1765000000100", "-21.0", "0.00"));
    histtest::writeAll(dir.path() / "telemetry.csv",
                       kTelemetryHeader + "\r\n" + metricsLine("1765000000200", "-22.0", "0.00"));
    histtest::writeAll(dir.path() / "hearing_history.csv", kHistoryHeader +
                                                               "1765001700000,9000,90.5,45.25,0,0,0,0,0,0,0\n" +
                                                               "1765000800000,9000,90.5,45.25,0,0,0,0,0,0,0\n");
    // The loader fills vectors owned by the caller through shared pointers. They start empty here.
    auto ticks = std::make_shared<std::vector<ReportTick>>();
    auto rows = std::make_shared<std::vector<HearingHistoryRow>>();
    loadReportFiles(histtest::qpath(dir.path()), ticks, rows);
    // The merged ticks are 100 from the .1 file, 200 from the current file (whose header ends in
    // CRLF) and 300 from the .1 file, in ascending ms.
    ASSERT_EQ(ticks->size(), 3u);
    EXPECT_EQ((*ticks)[0].ms, 1765000000100.0);
    EXPECT_EQ((*ticks)[1].ms, 1765000000200.0);
    EXPECT_EQ((*ticks)[2].ms, 1765000000300.0);
    ASSERT_EQ(rows->size(), 2u);
    // The history rows were written newest first and still come back ascending.
    EXPECT_LT((*rows)[0].ms, (*rows)[1].ms);

    // A folder without files gives nothing.
    svtest::TempDir empty;
    auto noTicks = std::make_shared<std::vector<ReportTick>>();
    auto noRows = std::make_shared<std::vector<HearingHistoryRow>>();
    // A folder without any of the three files is not an error. Both vectors simply stay empty.
    loadReportFiles(histtest::qpath(empty.path()), noTicks, noRows);
    EXPECT_TRUE(noTicks->empty() && noRows->empty());
}

// The files are read line by line: a line longer than any writer makes is
// skipped whole (also one without end), and beyond the limits the newest
// samples and rows are kept.
TEST(ReportLoading, LineByLineKeepingTheNewestWithinTheLimits) {
    svtest::TempDir dir;
    std::string older = kTelemetryHeader + "\n";
    // The older generation has ticks at offsets 0, 100 and 200 ms, and the current one has 300 to
    // 600. That gives seven valid ticks in all.
    for (int i = 0; i < 3; ++i) older += metricsLine(std::to_string(1765000000000LL + i * 100), "-20.0", "0.00");
    std::string current = kTelemetryHeader + "\n";
    for (int i = 3; i < 7; ++i) {
        current += metricsLine(std::to_string(1765000000000LL + i * 100), "-20.0", "0.00");
        // This line of 1014 bytes is over the 512-byte limit set below. It is dropped whole, and
        // the lines after it still parse.
        if (i == 4) current += "1765000000450," + std::string(1000, '1') + "\n";  // too long: skipped
    }
    // 2 << 20 gives a 2 MiB line with no line end. It is over the limit and also unfinished, so
    // neither rule may let it through.
    current += "1765000009999," + std::string(2 << 20, '9');  // a huge unfinished last line
    histtest::writeAll(dir.path() / "telemetry.csv.1", older);
    histtest::writeAll(dir.path() / "telemetry.csv", current);
    std::string history = kHistoryHeader;
    // Five rows, one quarter hour apart (900000 ms), at offsets 0 to 4.
    for (int i = 0; i < 5; ++i)
        history += std::to_string(1765000800000LL + i * 900000LL) + ",9000,90.5,45.25,0,0,0,0,0,0,0\n";
    histtest::writeAll(dir.path() / "hearing_history.csv", history);

    ReportLoadLimits limits;
    // With room for 4 of the 7 valid ticks and 3 of the 5 rows, the loader must keep the newest.
    // So it must trim after merging both generations, not per file.
    limits.maxTicks = 4;
    limits.maxRows = 3;
    limits.maxLineBytes = 512;
    auto ticks = std::make_shared<std::vector<ReportTick>>();
    auto rows = std::make_shared<std::vector<HearingHistoryRow>>();
    loadReportFiles(histtest::qpath(dir.path()), ticks, rows, limits);
    ASSERT_EQ(ticks->size(), 4u);
    // The kept ticks are 300, 400, 500 and 600 ms after the base: the older file's three ticks and
    // the one at 0 from... more precisely, everything below 300 was dropped as the oldest.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*ticks)[i].ms, 1765000000300.0 + 100.0 * static_cast<double>(i));
    ASSERT_EQ(rows->size(), 3u);
    // The two oldest rows (offsets 0 and 1) were dropped, leaving offsets 2 to 4.
    EXPECT_EQ(rows->front().ms, 1765000800000.0 + 2 * 900000.0);
    EXPECT_EQ(rows->back().ms, 1765000800000.0 + 4 * 900000.0);

    // The standard limits keep far more than the files of a normal run hold.
    const ReportLoadLimits standard;
    // 2 × 20971520 / 200 = 209715 ticks, and 10 × 365 × 96 = 350400 rows, at 96 quarter hours a
    // day.
    EXPECT_GE(standard.maxTicks, 2u * 20971520u / 200u);
    EXPECT_GE(standard.maxRows, 10u * 365u * 96u);
    EXPECT_GE(standard.maxLineBytes, 1024u);

    // A stop ends the reading with what was read.
    auto stopped = std::make_shared<std::vector<ReportTick>>();
    auto noRows = std::make_shared<std::vector<HearingHistoryRow>>();
    // The stop callback answers true at its first call, so reading ends before anything is kept,
    // and both vectors stay empty.
    loadReportFiles(histtest::qpath(dir.path()), stopped, noRows, limits, [] { return true; });
    EXPECT_TRUE(stopped->empty());
    EXPECT_TRUE(noRows->empty());
}

TEST(ReportLoading, OnlyTheNewestOfOverlappingLoadsIsApplied) {
    // The loader hands its result back through the Qt event loop, so an application object must
    // exist first.
    reporttest::ensureGuiApp();
    svtest::TempDir older, newer;
    histtest::writeAll(older.path() / "telemetry.csv",
                       kTelemetryHeader + "\n" + metricsLine("1765000000100", "-21.0", "0.00"));
    histtest::writeAll(newer.path() / "telemetry.csv",
                       kTelemetryHeader + "\n" + metricsLine("1765000000200", "-22.0", "0.00") +
                           metricsLine("1765000000300", "-22.0", "0.00"));
    // Results are delivered in the thread of context. It lives for the whole test, so both loads
    // have a valid receiver.
    QObject context;
    ReportLoader loader;
    std::vector<std::size_t> applied;
    // Records the tick count of each applied result. The older folder gives 1 tick and the newer
    // gives 2, so the count shows which load won.
    auto apply = [&](SharedTicks ticks, SharedRows, PreparedReport) { applied.push_back(ticks->size()); };
    ReportRequest request;
    request.now = QDateTime(QDate(2025, 12, 6), QTime(12, 0), Qt::UTC);
    // Starting a second load before the first has delivered raises loadGeneration. Only a result
    // that carries the latest generation is applied.
    loader.start(&context, histtest::qpath(older.path()), request, apply);
    loader.start(&context, histtest::qpath(newer.path()), request, apply);
    EXPECT_EQ(loader.loadGeneration, 2);
    // Both worker threads end by themselves; give the queued results time to
    // arrive (the first one, if it comes, is dropped).
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            // Queued results only arrive while events are processed, so the wait pumps the loop
            // itself.
            QCoreApplication::processEvents();
            return !applied.empty();
        },
        20000));
    // For 300 ms more the loop keeps running after the first result, so a late result from the
    // first load would show up as a second entry.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) QCoreApplication::processEvents();
    ASSERT_EQ(applied.size(), 1u);
    // The one applied result holds 2 ticks, the newer folder's.
    EXPECT_EQ(applied[0], 2u);
}

}  // namespace
