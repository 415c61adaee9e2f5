// The export actions with answered dialogs: proposals, cancel, suffix, and the
// warning when the file cannot be written.
#include <gtest/gtest.h>

#include <QImage>

#include "history_test_support.h"
#include "history/report/report_export.h"
#include "report_test_support.h"
#include "sv_test.h"

namespace {

// Answers the export's dialogs from fields. askPath stores caption, proposal and filter, then
// returns answer, where an empty answer means cancel. warn appends caption and text to warnings.
struct Answered {
    QString answer;
    QStringList asked;  // caption, proposal, filter
    QStringList warnings;
    // The lambdas capture this, so this Answered object must outlive the returned dialogs. Each
    // call builds them afresh, which picks up a changed answer.
    ReportExportDialogs dialogs() {
        ReportExportDialogs d;
        d.askPath = [this](QWidget*, const QString& caption, const QString& proposed, const QString& filter) {
            asked = {caption, proposed, filter};
            return answer;
        };
        d.warn = [this](QWidget*, const QString& caption, const QString& text) { warnings << caption << text; };
        return d;
    }
};

// A workbook input with a period and time zone but no data. english picks the language of captions
// and warnings.
ReportWorkbookInput emptyInput(bool english) {
    ReportWorkbookInput in;
    in.english = english;
    in.periodFromMs = reporttest::berlinMs(2026, 3, 29, 0, 0);
    in.periodToMs = reporttest::berlinMs(2026, 3, 29, 14, 0);
    in.zone = reporttest::berlin();
    return in;
}

TEST(ReportExport, ProposedFileCarriesTheDate) {
    // Only the end of the proposal is checked: the fixed name plus the date in ISO order. The
    // folder part may vary.
    EXPECT_TRUE(proposedReportFile(QStringLiteral("png"), QDate(2026, 3, 29))
                    .endsWith(QStringLiteral("/Sonvari-Hoerschutz-2026-03-29.png")));
}

TEST(ReportExport, SpreadsheetCancelSuffixAndFailure) {
    reporttest::ensureGuiApp();
    svtest::TempDir dir;
    Answered a;
    // The answer is still empty, which counts as cancel. The export returns false, asks nothing
    // further and gives no warning.
    EXPECT_FALSE(exportReportSpreadsheet(nullptr, emptyInput(true), a.dialogs()));
    EXPECT_EQ(a.asked.value(0), QStringLiteral("Save as spreadsheet"));
    EXPECT_EQ(a.asked.value(2), QStringLiteral("Excel workbook (*.xlsx)"));
    EXPECT_TRUE(a.asked.value(1).endsWith(QStringLiteral(".xlsx")));
    EXPECT_TRUE(a.warnings.isEmpty());

    // A name without a suffix gets ".xlsx" added. Below, a name already ending in ".XLSX" is kept
    // as given, so the suffix check ignores case.
    a.answer = histtest::qpath(dir.path() / "mine");
    EXPECT_TRUE(exportReportSpreadsheet(nullptr, emptyInput(false), a.dialogs()));
    EXPECT_EQ(a.asked.value(2), QStringLiteral("Excel-Arbeitsmappe (*.xlsx)"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "mine.xlsx"));
    a.answer = histtest::qpath(dir.path() / "CAPS.XLSX");
    EXPECT_TRUE(exportReportSpreadsheet(nullptr, emptyInput(true), a.dialogs()));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "CAPS.XLSX"));
    EXPECT_TRUE(a.warnings.isEmpty());

    // The parent folder does not exist, so writing fails. The result is false and exactly one
    // warning (caption and text), in German because english is false.
    a.answer = histtest::qpath(dir.path() / "missing" / "r.xlsx");
    EXPECT_FALSE(exportReportSpreadsheet(nullptr, emptyInput(false), a.dialogs()));
    ASSERT_EQ(a.warnings.size(), 2);
    EXPECT_EQ(a.warnings[0], QStringLiteral("Als Tabelle speichern"));
    EXPECT_EQ(a.warnings[1], QStringLiteral("Die Datei konnte nicht geschrieben werden. Vielleicht ist sie gerade in "
                                            "Excel ge\u00f6ffnet."));
}

TEST(ReportExport, PictureUnderExactlyTheChosenNameAndFailureSaid) {
    svtest::TempDir dir;
    QImage image(20, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::darkCyan);
    Answered a;
    EXPECT_FALSE(exportReportPicture(nullptr, image, true, a.dialogs()));
    EXPECT_EQ(a.asked.value(0), QStringLiteral("Save as image"));
    EXPECT_EQ(a.asked.value(2), QStringLiteral("PNG (*.png)"));

    // The picture is written under the exact chosen name, even with a suffix other than png. The
    // first 8 bytes are the PNG signature.
    a.answer = histtest::qpath(dir.path() / "report.picture");
    EXPECT_TRUE(exportReportPicture(nullptr, image, true, a.dialogs()));
    EXPECT_EQ(histtest::readAll(dir.path() / "report.picture").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(a.warnings.isEmpty());

    // Saving over a folder fails, and the English warning is shown.
    a.answer = histtest::qpath(dir.path());  // a folder cannot become the picture
    EXPECT_FALSE(exportReportPicture(nullptr, image, true, a.dialogs()));
    EXPECT_EQ(a.warnings, (QStringList{QStringLiteral("Save as image"), QStringLiteral("The picture could not be saved.")}));
}

}  // namespace
