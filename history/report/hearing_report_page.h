#pragma once
// The hearing report page of the drawer: period tabs (today, 7 days, all) with
// the period's date range, the animated report canvas and the picture and
// spreadsheet exports. It reads no file on the GUI thread: each opening
// loads the history on a worker thread and the newest load is applied.
#include <QImage>
#include <QTimeZone>
#include <QWidget>

#include <memory>
#include <vector>

#include "history/report/report_data.h"
#include "history/report/report_export.h"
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
    // recomputes figures, view and range text at once; restarts the reveal
    // when shown. For callers that need the result now (the UI preview).
    void setPeriod(int period);
    // The same for the period tabs: the tab is selected at once, the figures
    // follow from the loader's worker, so a long history never holds the page.
    void requestPeriod(int period);
    // New samples (sorted), then setPeriod with the current period.
    void applyTicks(std::vector<Sonvari::ReportTick> samples);
    // Starts a load of the program's history files; returns at once. The
    // files are read and the current period computed on a worker thread.
    void loadFromAppData();
    // Takes a finished load (the newest only): rows and samples, and the
    // period computed on them.
    void onReportFilesLoaded(SharedTicks samples, SharedRows rows, PreparedReport report);

    // The picture card of the current view.
    QImage renderImage() const;
    // The workbook of the current period to `path`; true when all of it was
    // written (on the calling thread).
    bool exportWorkbook(const QString& path);
    void exportPng();
    // Asks for a file name, then writes the workbook on a worker thread and
    // warns when it could not be written.
    void exportXlsx();

    // The canvas's reveal factor (1 when finished).
    double revealProgress() const;

    // The loaded history, shared read-only with the workers (replaced, never
    // changed in place); never null.
    SharedTicks ticks;
    SharedRows historyRows;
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
    // The export's questions (tests answer them).
    ReportExportDialogs dialogs = ReportExportDialogs::standard();

private:
    ReportWorkbookInput workbookInput() const;
    ReportRequest request() const;
    // The period and its tab, without computing anything.
    void selectPeriod(int period);
    // Shows a computed period: figures, view, range text, reveal.
    void showReport(PreparedReport report);
};
