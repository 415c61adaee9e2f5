#pragma once
// Reading the listening history back for the report: the raw samples of
// "telemetry.csv.1" and "telemetry.csv" and the quarter-hour rows of
// "hearing_history.csv". The parsers are tolerant: a line that breaks the
// rules is skipped and the rest is read. Numbers are read with "." as the
// decimal point whatever the process locale; a metrics line cut short (the
// file's unfinished last line, or a line with fewer fields than its header)
// and a line with numbers no writer produces are skipped.
//
// The files are read line by line, and what is kept is bounded whatever their
// size: a line too long for any writer is skipped, and beyond the limits the
// newest samples and rows are kept (the files grow by appending).
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n_tables.h"
#include "history/hearing_history.h"
#include "history/metrics_csv.h"
#include "history/report/report_view.h"

void parseTelemetryCsv(const std::string& content, std::vector<Sonvari::ReportTick>& ticks);
void parseHearingHistoryCsv(const std::string& content, std::vector<Sonvari::HearingHistoryRow>& rows);

// What a load keeps at most.
struct ReportLoadLimits {
    std::size_t maxTicks = 1000000;  // about 28 hours of cable listening
    std::size_t maxRows = 400000;    // about 11 years of quarter hours
    std::size_t maxLineBytes = 4096;
};

// The worker's job: reads the three files of `folder` (a missing one adds
// nothing) into the vectors, each sorted by time. `stopRequested` (when
// given) ends the reading early, with what was read so far.
void loadReportFiles(const QString& folder, const std::shared_ptr<std::vector<Sonvari::ReportTick>>& ticks,
                     const std::shared_ptr<std::vector<Sonvari::HearingHistoryRow>>& rows,
                     const ReportLoadLimits& limits = ReportLoadLimits(),
                     const std::function<bool()>& stopRequested = {});

// The loaded history, shared read-only between the page and its workers.
using SharedTicks = std::shared_ptr<const std::vector<Sonvari::ReportTick>>;
using SharedRows = std::shared_ptr<const std::vector<Sonvari::HearingHistoryRow>>;

// What a period's figures are computed for.
struct ReportRequest {
    int period = 0;
    QDateTime now;
    QTimeZone zone = QTimeZone::systemTimeZone();
    const i18n_main::Strings* texts = nullptr;  // the program's table when null
};

// Loads and computes on worker threads and hands the results to the thread
// of `context`: of overlapping loads only the one started last is applied,
// whichever finishes first, and likewise of overlapping period computations.
class ReportLoader {
public:
    using Loaded = std::function<void(SharedTicks ticks, SharedRows rows, PreparedReport report)>;
    // Reads the files of `folder` and computes the requested period on them.
    void start(QObject* context, const QString& folder, const ReportRequest& request, Loaded done);
    // Computes the requested period on the samples and rows given.
    void prepare(QObject* context, SharedTicks ticks, SharedRows rows, const ReportRequest& request,
                 std::function<void(PreparedReport report)> done);
    // Any other job of the page (the workbook export): `done` follows on the
    // thread of `context`.
    void run(QObject* context, std::function<void()> job, std::function<void()> done);
    // A newer synchronous computation makes the pending ones moot.
    void dropPendingPreparations() { ++periodGeneration; }

    int loadGeneration = 0;
    int periodGeneration = 0;
    ReportLoadLimits limits;
    // Called on the worker thread at the start of every job (tests).
    std::function<void()> onWorkerThread;
};
