// The two history files are read back whatever they hold (another program, a
// crash or a full disk may have left anything): the bytes before the first
// NUL as "telemetry.csv", the rest as "hearing_history.csv". Both readers run,
// then one period's figures (the length of the input chooses it, and the time
// zone) at a time just after the data, and that period's workbook is built
// and packed. The figures must stay numbers, the
// reduction share within 0..100 %, and the package a ZIP.
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/i18n_tables.h"
#include "history/report/report_data.h"
#include "history/report/report_stats.h"
#include "history/report/report_view.h"
#include "history/report/report_workbook.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkStats(const ReportStats& s) {
    check(s.listeningSeconds >= 0.0 && s.regulatedSeconds >= 0.0);
    check(!std::isnan(s.meanInLufs) && !std::isnan(s.meanOutLufs) && !std::isnan(s.reductionDb));
    check(s.lessEnergyPercent >= 0.0 && s.lessEnergyPercent <= 100.0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Text and dates need no display; one application object for the run.
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string telemetry = all.substr(0, cut);
    const std::string history = cut == std::string::npos ? std::string() : all.substr(cut + 1);

    std::vector<Sonvari::ReportTick> ticks;
    std::vector<Sonvari::HearingHistoryRow> rows;
    parseTelemetryCsv(telemetry, ticks);
    parseHearingHistoryCsv(history, rows);
    // As the loader hands them on: sorted by time.
    std::stable_sort(ticks.begin(), ticks.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });

    // "Now" just after the newest item, so that the periods hold data.
    double newest = 1774792800000.0;  // 2026-03-29
    if (!ticks.empty()) newest = std::max(newest, ticks.back().ms);
    if (!rows.empty()) newest = std::max(newest, rows.back().ms + kQuarterHourMs);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::min(newest, 253402300799000.0)) + 60000,
                                                         QTimeZone::utc());
    const QTimeZone zone = size % 2 ? QTimeZone::utc() : QTimeZone("Europe/Berlin");
    {
        const int period = static_cast<int>(size / 2 % 3);
        const PreparedReport report = prepareReport(period, now, zone, rows, ticks, i18n_main::englishStrings());
        checkStats(report.stats);
        check(report.fromMs <= report.toMs);
        ReportWorkbookInput input = reportWorkbookInput(report, rows, ticks);
        input.english = period != 1;
        input.exportTime = now;
        input.zone = zone;
        const QByteArray package = buildReportWorkbook(input).writePackage();
        check(package.startsWith("PK\x03\x04"));
    }
    return 0;
}
