#pragma once
// The hearing report as a one-sheet workbook: title block with the program
// icon, period, export time and result, one line per calendar day with
// listening time, reductions, loud moments and energy share, the period's
// total, and three lines of notes.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <vector>

#include "history/report/report_stats.h"
#include "history/report/xlsx_workbook.h"

struct ReportWorkbookInput {
    const std::vector<Sonvari::HearingHistoryRow>* rows = nullptr;
    const std::vector<Sonvari::ReportTick>* ticks = nullptr;
    double periodFromMs = 0.0;
    double periodToMs = 0.0;  // exclusive
    ReportStats stats;        // of the whole period
    bool english = false;
    QDateTime exportTime;     // the preview's pinned time or the current time
    QTimeZone zone = QTimeZone::systemTimeZone();  // of the calendar days
    QByteArray iconPng;       // empty: no picture
};

struct PreparedReport;
// The input for a computed period: its bounds and figures over the rows and
// samples it was computed from (language, time and zone left as they are).
ReportWorkbookInput reportWorkbookInput(const PreparedReport& report,
                                        const std::vector<Sonvari::HearingHistoryRow>& rows,
                                        const std::vector<Sonvari::ReportTick>& ticks);

// The sheet names, German and English.
QString reportSheetName(bool english);
XlsxWorkbook buildReportWorkbook(const ReportWorkbookInput& input);
// Writes the package to `path`; a failed or short write leaves no damaged
// file there. True when the whole package was written.
bool writeReportWorkbook(const QString& path, const ReportWorkbookInput& input);
// The path with ".xlsx" appended unless it already ends so (in any case).
QString withXlsxSuffix(const QString& path);
