#pragma once
// The hearing report page of the drawer: period tabs (today, 7 days, all) with
// the period's date range, the animated report canvas and the picture and
// spreadsheet exports. It reads no file on the GUI thread: each opening
// loads the history on a worker thread and the newest load is applied.
#include <QImage>
#include <QTimeZone>
#include <QWidget>

#include <vector>

#include "history/report/report_data.h"
#include "history/report/report_stats.h"
#include "history/report/report_view.h"
#include "history/report/report_workbook.h"

class QLabel;
class PageTabs;

class HearingReportPage : public QWidget {
    Q_OBJECT
public:
    explicit HearingReportPage(QWidget* parent = nullptr);
    ~HearingReportPage() override;

    // Selects period 0 today, 1 the last 7 days, 2 all (clamped) and
    // recomputes figures, view and range text; restarts the reveal when shown.
    void setPeriod(int period);
    // New samples (sorted), then setPeriod with the current period.
    void applyTicks(std::vector<Sonvari::ReportTick> samples);
    // Starts a load of the program's history files; returns at once.
    void loadFromAppData();
    // Takes a finished load: rows first, then the samples.
    void onReportFilesLoaded(std::vector<Sonvari::ReportTick>&& samples,
                             std::vector<Sonvari::HearingHistoryRow>&& rows);

    // The picture card of the current view.
    QImage renderImage() const;
    // The workbook of the current period to `path`; true when all of it was written.
    bool exportWorkbook(const QString& path);
    void exportPng();
    void exportXlsx();

    // The canvas's reveal factor (1 when finished).
    double revealProgress() const;

    std::vector<Sonvari::ReportTick> ticks;
    std::vector<Sonvari::HearingHistoryRow> historyRows;
    ReportStats stats;
    ReportView view;
    int period = 0;
    double periodFromMs = 0.0;
    double periodToMs = 0.0;
    QLabel* rangeLabel = nullptr;
    QWidget* canvas = nullptr;
    PageTabs* periodTabs = nullptr;
    ReportLoader loader;  // its loadGeneration counts the loads
    // Calendar days of the periods and the daily table.
    QTimeZone zone = QTimeZone::systemTimeZone();
    // The folder the history files are loaded from (the writer's folder).
    QString dataFolder;

private:
    ReportWorkbookInput workbookInput() const;
};
