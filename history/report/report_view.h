#pragma once
// The prepared report of one period: statistics, chart series, axis range and
// every text, made once per period change so that the painter (drawReport)
// only lays out and animates.
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <array>
#include <vector>

#include "app/i18n_tables.h"
#include "history/report/report_stats.h"

struct ReportView {
    ReportStats stats;
    std::vector<ReportSeriesPoint> series;
    double axisFromMs = 0.0;
    double axisToMs = 0.0;
    QString timeFormat = QStringLiteral("HH:mm");  // of the two axis labels
    QString rangeText;                             // shown by the page and the picture's header
    double lessEnergyPercent = 0.0;                // gauge value, 0 without data
    QString percentText;                           // gauge number after the reveal
    QString percentUnit;                           // empty: none
    QString gaugeCaption;
    std::array<QString, 3> tileValues;
    std::array<QString, 3> tileCaptions;
    QString basisNote;
    bool hasData = false;
};

// One period chosen on the report: 0 today, 1 the last 7 days, 2 all data.
struct PreparedReport {
    int period = 0;
    double fromMs = 0.0;   // period start
    double toMs = 0.0;     // period end, exclusive: now + 1 ms
    ReportStats stats;     // of the whole period
    ReportView view;
};

// The period's bounds, figures and view at `now`, with calendar days in
// `zone` (the program passes the system's zone, tests a fixed one). Period
// values outside 0..2 are clamped. Rows and ticks are sorted by time.
PreparedReport prepareReport(int period, const QDateTime& now, const QTimeZone& zone,
                             const std::vector<Sonvari::HearingHistoryRow>& rows,
                             const std::vector<Sonvari::ReportTick>& ticks, const i18n_main::Strings& texts);
