#pragma once
// Reading the listening history back for the report: the raw samples of
// "telemetry.csv.1" and "telemetry.csv" and the quarter-hour rows of
// "hearing_history.csv". The parsers are tolerant: a line that breaks the
// rules is skipped and the rest is read. Numbers are read with "." as the
// decimal point whatever the process locale; a line cut short (the file's
// unfinished last line, or a line with fewer fields than its header) and a
// line with numbers no writer produces are skipped.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/hearing_history.h"
#include "history/metrics_csv.h"

void parseTelemetryCsv(const std::string& content, std::vector<Sonvari::ReportTick>& ticks);
void parseHearingHistoryCsv(const std::string& content, std::vector<Sonvari::HearingHistoryRow>& rows);

// The worker's job: reads the three files of `folder` (a missing one adds
// nothing) into the vectors, each sorted by time.
void loadReportFiles(const QString& folder, const std::shared_ptr<std::vector<Sonvari::ReportTick>>& ticks,
                     const std::shared_ptr<std::vector<Sonvari::HearingHistoryRow>>& rows);

// Loads on short-lived worker threads and hands the result to `apply` on the
// thread of `context`, only for the load started last: a load overtaken by a
// newer one is dropped, whichever finishes first.
class ReportLoader {
public:
    // The loader lives as long as `context` (the page holds both).
    using Apply = std::function<void(std::vector<Sonvari::ReportTick>&& ticks,
                                     std::vector<Sonvari::HearingHistoryRow>&& rows)>;
    void start(QObject* context, const QString& folder, Apply apply);
    int loadGeneration = 0;
};
