#pragma once
// The two export actions behind the report page's link buttons: ask for a
// file name (proposed on the desktop with today's date), write the picture or
// the workbook, and say so when the file could not be written. The dialogs
// are seams so that tests can answer them.
#include <QDate>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

#include "history/report/report_workbook.h"

struct ReportExportDialogs {
    // (parent, caption, proposed path, filter) -> chosen path, empty when cancelled.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> askPath;
    // (parent, caption, text): a warning with a single OK button.
    std::function<void(QWidget*, const QString&, const QString&)> warn;
    // The file dialog and the message box.
    static ReportExportDialogs standard();
};

// The desktop folder followed by "/Sonvari-Hoerschutz-<yyyy-MM-dd>.<extension>".
QString proposedReportFile(const QString& extension, const QDate& today = QDate::currentDate());

// The spreadsheet export's question: the chosen path with ".xlsx" added when
// missing; empty when cancelled.
QString askSpreadsheetPath(QWidget* parent, bool english, const ReportExportDialogs& dialogs);
// The spreadsheet export's warning that the file could not be written.
void warnSpreadsheetNotWritten(QWidget* parent, bool english, const ReportExportDialogs& dialogs);
// The spreadsheet export: asks, adds ".xlsx" when missing, writes, warns on
// failure. True when a file was written.
bool exportReportSpreadsheet(QWidget* parent, const ReportWorkbookInput& input,
                             const ReportExportDialogs& dialogs = ReportExportDialogs::standard());
// The picture export: asks, writes the PNG under exactly the chosen name,
// warns on failure. True when a file was written.
bool exportReportPicture(QWidget* parent, const QImage& image, bool english,
                         const ReportExportDialogs& dialogs = ReportExportDialogs::standard());
