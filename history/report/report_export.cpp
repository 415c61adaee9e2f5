/*
 * Holds the report's export actions. standard() wraps the file dialog and the warning box into
 * ReportExportDialogs, and every action asks and warns only through those function objects. The
 * workbook export is split into the path question, writeReportWorkbook and the failure warning,
 * which exportReportSpreadsheet chains. The picture goes to saveReportImage under exactly the
 * chosen name. Captions come from the English or German string table chosen on each call.
 */
#include "history/report/report_export.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>

#include "app/i18n_tables.h"
#include "history/report/report_image.h"

ReportExportDialogs ReportExportDialogs::standard() {
    ReportExportDialogs d;
    d.askPath = [](QWidget* parent, const QString& caption, const QString& proposed, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
    };
    d.warn = [](QWidget* parent, const QString& caption, const QString& text) {
        QMessageBox::warning(parent, caption, text, QMessageBox::Ok);
    };
    return d;
}

QString proposedReportFile(const QString& extension, const QDate& today) {
    // Appends "/<name>-<date as yyyy-MM-dd>.<extension>" to the desktop location; the dialog
    // starts there.
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) +
           QStringLiteral("/Sonvari-Hoerschutz-%1.%2").arg(today.toString(QStringLiteral("yyyy-MM-dd")), extension);
}

QString askSpreadsheetPath(QWidget* parent, bool english, const ReportExportDialogs& dialogs) {
    const i18n_main::Strings texts = english ? i18n_main::englishStrings() : i18n_main::germanStrings();
    const QString filter =
        english ? QStringLiteral("Excel workbook (*.xlsx)") : QStringLiteral("Excel-Arbeitsmappe (*.xlsx)");
    const QString chosen = dialogs.askPath(parent, texts.reportSaveSheet, proposedReportFile(QStringLiteral("xlsx")), filter);
    // A cancelled dialog returns empty before withXlsxSuffix is applied, so cancelling never
    // yields a bare ".xlsx".
    return chosen.isEmpty() ? QString() : withXlsxSuffix(chosen);
}

void warnSpreadsheetNotWritten(QWidget* parent, bool english, const ReportExportDialogs& dialogs) {
    const i18n_main::Strings texts = english ? i18n_main::englishStrings() : i18n_main::germanStrings();
    dialogs.warn(parent, texts.reportSaveSheet,
                 english ? QStringLiteral("The file could not be written. It may be open in Excel right now.")
                         : QStringLiteral("Die Datei konnte nicht geschrieben werden. Vielleicht ist sie gerade in Excel "
                                          "ge\u00f6ffnet."));
}

// Returns false both when cancelled and when writing fails; only the failure shows the warning.
bool exportReportSpreadsheet(QWidget* parent, const ReportWorkbookInput& input, const ReportExportDialogs& dialogs) {
    const QString path = askSpreadsheetPath(parent, input.english, dialogs);
    if (path.isEmpty()) return false;
    if (writeReportWorkbook(path, input)) return true;
    warnSpreadsheetNotWritten(parent, input.english, dialogs);
    return false;
}

bool exportReportPicture(QWidget* parent, const QImage& image, bool english, const ReportExportDialogs& dialogs) {
    const i18n_main::Strings texts = english ? i18n_main::englishStrings() : i18n_main::germanStrings();
    const QString chosen =
        dialogs.askPath(parent, texts.reportSaveImage, proposedReportFile(QStringLiteral("png")), QStringLiteral("PNG (*.png)"));
    // Unlike the spreadsheet, no suffix is added: the chosen name is used as typed.
    if (chosen.isEmpty()) return false;
    if (saveReportImage(image, chosen)) return true;
    // A picture that was not saved is said so, as the spreadsheet export does.
    dialogs.warn(parent, texts.reportSaveImage,
                 english ? QStringLiteral("The picture could not be saved.")
                         : QStringLiteral("Das Bild konnte nicht gespeichert werden."));
    return false;
}
