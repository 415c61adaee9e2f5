/*
 * Turns a computed hearing report into a single-sheet spreadsheet workbook and writes it to disk.
 * reportWorkbookInput gathers the period bounds, the period figures and pointers to the source
 * rows and samples. buildReportWorkbook splits that period into calendar days through
 * dailyReportStats and registers the cell styles once. It then lays out a title block, a header
 * row, one row per day, a total row and notes. writeReportWorkbook serialises the result through
 * writePackage and writeFileAtomically, and every label and date format switches on the input's
 * english flag.
 */
#include "history/report/report_workbook.h"

#include "history/report/report_view.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>

#include "app/deployment.h"
#include "app/i18n_tables.h"
#include "history/report/report_image.h"

namespace {

// Colours are eight hex digits, alpha first, in the form the style writer puts into rgb
// attributes. kRule draws the thin lines under headers and above totals; kAccent draws the rule
// under the title and colours the total percentage.
const QString kInk = QStringLiteral("FF11171D");
const QString kDark = QStringLiteral("FF2F3843");
const QString kMuted = QStringLiteral("FF6B7580");
const QString kRule = QStringLiteral("FF9BA4AE");
const QString kAccent = QStringLiteral("FF1F6FEB");

// The values index the style writer's alignment name tables, so Right must stay 3 (index 2 there
// is centre). Bottom 0 emits no vertical alignment at all.
enum Horizontal { General = 0, Left = 1, Right = 3 };
enum Vertical { Bottom = 0, Center = 1, Top = 2 };

// Holds the style indices returned by XlsxWorkbook::styleIndex; identical styles collapse to one
// index, so two fields may hold the same number.
struct Styles {
    int title, subtitle, accentRule, caption, value, result, head, headRight, date, decimal, decibel, integer,
        totalLabel, totalDecimal, totalDecibel, totalInteger, totalPercent, mutedLine, note;
};

// Builds each style from a default XlsxStyle and registers it. The derived styles are copies, so
// changing decimal also changes decibel, integer and their total variants. The english flag only
// chooses the date number format.
Styles registerStyles(XlsxWorkbook& book, bool english) {
    auto make = [](auto&& change) {
        XlsxStyle s;
        change(s);
        return s;
    };
    const XlsxStyle decimal = make([](XlsxStyle& s) {
        s.horizontal = Right;
        s.vertical = Center;
        s.numberFormat = QStringLiteral("#,##0.0");
    });
    // Keeps decimal's alignment but drops thousands grouping, so 1234.56 shows as 1234.6 rather
    // than 1,234.6; the percentage column uses it too.
    XlsxStyle decibel = decimal;
    decibel.numberFormat = QStringLiteral("0.0");
    XlsxStyle integer = decimal;
    integer.numberFormat = QStringLiteral("#,##0");
    // Takes its argument by value, so each total style is a bold copy with a rule above and the
    // source style stays unchanged.
    auto total = [](XlsxStyle s) {
        s.bold = true;
        s.topBorderColor = kRule;
        return s;
    };
    XlsxStyle head = make([](XlsxStyle& s) {
        s.fontSize = 9.5;
        s.bold = true;
        s.fontColor = kDark;
        s.horizontal = Left;
        s.vertical = Center;
        s.bottomBorderColor = kRule;
    });
    XlsxStyle headRight = head;
    headRight.horizontal = Right;
    // The percent total keeps the one-decimal format but stands out in the accent colour.
    XlsxStyle totalPercent = total(decibel);
    totalPercent.fontColor = kAccent;

    Styles ids{};
    ids.title = book.styleIndex(make([](XlsxStyle& s) {
        s.fontSize = 17;
        s.bold = true;
    }));
    ids.subtitle = book.styleIndex(make([](XlsxStyle& s) {
        s.fontSize = 11;
        s.fontColor = kMuted;
        s.vertical = Top;
    }));
    // Carries only a bottom border; placed on row 3, which is kept 7 points high, it reads as a
    // line under the title block.
    ids.accentRule = book.styleIndex(make([](XlsxStyle& s) { s.bottomBorderColor = kAccent; }));
    ids.caption = book.styleIndex(make([](XlsxStyle& s) {
        s.fontSize = 9;
        s.fontColor = kMuted;
        s.vertical = Center;
    }));
    ids.value = book.styleIndex(make([](XlsxStyle& s) { s.vertical = Center; }));
    ids.result = book.styleIndex(make([](XlsxStyle& s) {
        s.fontSize = 11.5;
        s.bold = true;
        s.vertical = Center;
    }));
    ids.head = book.styleIndex(head);
    ids.headRight = book.styleIndex(headRight);
    // Date cells hold serial day numbers, so this format alone decides how they appear; it mirrors
    // the dateFormat text used for the period line.
    ids.date = book.styleIndex(make([english](XlsxStyle& s) {
        s.horizontal = Left;
        s.vertical = Center;
        s.numberFormat = english ? QStringLiteral("YYYY-MM-DD") : QStringLiteral("DD.MM.YYYY");
    }));
    ids.decimal = book.styleIndex(decimal);
    ids.decibel = book.styleIndex(decibel);
    ids.integer = book.styleIndex(integer);
    ids.totalLabel = book.styleIndex(make([](XlsxStyle& s) {
        s.bold = true;
        s.vertical = Center;
        s.topBorderColor = kRule;
    }));
    ids.totalDecimal = book.styleIndex(total(decimal));
    ids.totalDecibel = book.styleIndex(total(decibel));
    ids.totalInteger = book.styleIndex(total(integer));
    ids.totalPercent = book.styleIndex(totalPercent);
    ids.mutedLine = book.styleIndex(make([](XlsxStyle& s) {
        s.fontColor = kMuted;
        s.vertical = Center;
        s.topBorderColor = kRule;
    }));
    ids.note = book.styleIndex(make([](XlsxStyle& s) {
        s.fontSize = 8.5;
        s.fontColor = kMuted;
        s.vertical = Center;
    }));
    return ids;
}

// Truncates the millisecond value toward zero and takes the calendar date in zone, so one instant
// can fall on different days in different zones.
QDate localDate(double ms, const QTimeZone& zone) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), zone).date();
}

}  // namespace

// Stores the addresses of rows and ticks, not copies, so both vectors must outlive every use of
// the returned input.
ReportWorkbookInput reportWorkbookInput(const PreparedReport& report,
                                        const std::vector<Sonvari::HearingHistoryRow>& rows,
                                        const std::vector<Sonvari::ReportTick>& ticks) {
    ReportWorkbookInput in;
    in.rows = &rows;
    in.ticks = &ticks;
    in.periodFromMs = report.fromMs;
    in.periodToMs = report.toMs;
    in.stats = report.stats;
    return in;
}

QString reportSheetName(bool english) {
    return english ? QStringLiteral("Hearing report") : QStringLiteral("H\u00f6rschutz-Bericht");
}

QString withXlsxSuffix(const QString& path) {
    return path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive) ? path : path + QStringLiteral(".xlsx");
}

XlsxWorkbook buildReportWorkbook(const ReportWorkbookInput& in) {
    // Null row or sample pointers fall back to these empty vectors, which give no days and so the
    // no-data layout.
    static const std::vector<Sonvari::HearingHistoryRow> noRows;
    static const std::vector<Sonvari::ReportTick> noTicks;
    const auto& rows = in.rows ? *in.rows : noRows;
    const auto& ticks = in.ticks ? *in.ticks : noTicks;
    const bool en = in.english;
    const i18n_main::Strings texts = en ? i18n_main::englishStrings() : i18n_main::germanStrings();
    const std::vector<ReportDay> days = dailyReportStats(rows, ticks, in.periodFromMs, in.periodToMs, in.zone);

    XlsxWorkbook book(reportSheetName(en));
    book.title = QStringLiteral("Sonvari ") + book.sheetName;

    const QStringList heads =
        en ? QStringList{QStringLiteral("Date"), QStringLiteral("Listening time (min)"),
                         QStringLiteral("Average reduction (dB)"), QStringLiteral("Strongest reduction (dB)"),
                         QStringLiteral("Loud moments"), QStringLiteral("Less sound energy (%)")}
           : QStringList{QStringLiteral("Datum"), QStringLiteral("H\u00f6rzeit (min)"),
                         QStringLiteral("Mittlere Absenkung (dB)"), QStringLiteral("St\u00e4rkste Absenkung (dB)"),
                         QStringLiteral("Laute Momente"), QStringLiteral("Weniger Schallenergie (%)")};
    // Width grows with the header text at 0.85 per character plus 3.5, with a floor of 13.
    // Listening time (min) has 20 characters, so 0.85*20+3.5 = 20.5; Date gives 6.9 and is raised
    // to 13.
    for (int c = 1; c <= 6; ++c)
        book.columnWidths[c] = std::max(13.0, 0.85 * static_cast<double>(heads[c - 1].size()) + 3.5);

    const Styles st = registerStyles(book, en);
    // Sets fixed heights for the title block, rows 1 to 9. Row 3 is the thin accent line, and rows
    // 4 and 8 are spacers.
    const double heights[] = {30, 22, 7, 11, 18, 18, 23, 14, 27};
    for (int r = 1; r <= 9; ++r) book.rowHeights[r] = heights[r - 1];

    // Title and subtitle start in column B because the icon is anchored in A1.
    book.setText(1, 2, QStringLiteral("Sonvari"), st.title);
    book.setText(2, 2, book.sheetName, st.subtitle);
    for (int c = 1; c <= 6; ++c) book.setBlank(3, c, st.accentRule);

    const QString dateFormat = en ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("dd.MM.yyyy");
    const QDate first = days.empty() ? localDate(in.periodFromMs, in.zone) : days.front().date;
    // The period end is exclusive, so one millisecond is taken off; a period ending exactly at
    // midnight then names the last day it covers, not the following one.
    const QDate last = days.empty() ? localDate(in.periodToMs - 1.0, in.zone) : days.back().date;
    // A single-day period prints one date; otherwise the first and last dates are joined with to
    // or bis.
    const QString periodText = first == last ? first.toString(dateFormat)
                                             : QStringLiteral("%1 %2 %3").arg(first.toString(dateFormat),
                                                                              en ? QStringLiteral("to") : QStringLiteral("bis"),
                                                                              last.toString(dateFormat));
    // An invalid exportTime, as in a default-constructed input, means the current local time.
    const QDateTime at = in.exportTime.isValid() ? in.exportTime : QDateTime::currentDateTime();
    const QString exportText = en ? QStringLiteral("%1, %2").arg(at.date().toString(QStringLiteral("yyyy-MM-dd")),
                                                                 at.time().toString(QStringLiteral("HH:mm")))
                                  : QStringLiteral("%1 um %2 Uhr").arg(at.date().toString(QStringLiteral("dd.MM.yyyy")),
                                                                       at.time().toString(QStringLiteral("HH:mm")));
    // QLocale() is the application's default locale, not the english flag, so 23.46 may print as
    // 23.5 or 23,5 whatever the sheet language. With no listening time, the no-data text replaces
    // the percentage.
    const QString resultText = in.stats.listeningSeconds > 0.0
                                   ? QLocale().toString(in.stats.lessEnergyPercent, 'f', 1) + QStringLiteral(" % ") +
                                         texts.reportLessEnergy
                                   : texts.reportNoData;

    book.setText(5, 1, en ? QStringLiteral("Period") : QStringLiteral("Zeitraum"), st.caption);
    book.setText(5, 2, periodText, st.value);
    book.setText(6, 1, en ? QStringLiteral("Exported") : QStringLiteral("Exportiert"), st.caption);
    book.setText(6, 2, exportText, st.value);
    book.setText(7, 1, en ? QStringLiteral("Result") : QStringLiteral("Ergebnis"), st.caption);
    book.setText(7, 2, resultText, st.result);
    book.setText(9, 1, heads[0], st.head);
    // Numeric headers are right-aligned so they sit over their right-aligned numbers; the date
    // header stays left.
    for (int c = 2; c <= 6; ++c) book.setText(9, c, heads[c - 1], st.headRight);

    int row = 10;
    // Spreadsheet dates count days from 1899-12-30, so the day after it is serial 1 and each later
    // day adds one; the date style then renders that serial.
    const QDate serialZero(1899, 12, 30);
    for (const ReportDay& day : days) {
        // Day rows start right under the header row, which is also where the frozen pane begins.
        book.rowHeights[row] = 19.5;
        book.setNumber(row, 1, static_cast<double>(serialZero.daysTo(day.date)), st.date);
        book.setNumber(row, 2, day.stats.listeningSeconds / 60.0, st.decimal);
        book.setNumber(row, 3, day.stats.meanCutDb, st.decibel);
        book.setNumber(row, 4, day.stats.maxCutDb, st.decibel);
        book.setNumber(row, 5, day.stats.loudEpisodes, st.integer);
        book.setNumber(row, 6, day.stats.lessEnergyPercent, st.decibel);
        ++row;
    }
    // row now points one past the last day row, or at 10 when there are no days.
    book.rowHeights[row] = 24;
    if (!days.empty()) {
        // The period's own figures, not sums of the day rows.
        book.setText(row, 1, en ? QStringLiteral("Total") : QStringLiteral("Gesamt"), st.totalLabel);
        book.setNumber(row, 2, in.stats.listeningSeconds / 60.0, st.totalDecimal);
        book.setNumber(row, 3, in.stats.meanCutDb, st.totalDecibel);
        book.setNumber(row, 4, in.stats.maxCutDb, st.totalDecibel);
        book.setNumber(row, 5, in.stats.loudEpisodes, st.totalInteger);
        book.setNumber(row, 6, in.stats.lessEnergyPercent, st.totalPercent);
    } else {
        // With no days, the no-data line takes the total row's place; B to F get blank cells so
        // that the top rule spans the whole table.
        book.setText(row, 1, texts.reportNoData, st.mutedLine);
        for (int c = 2; c <= 6; ++c) book.setBlank(row, c, st.mutedLine);
    }
    // Holds three notes: the basis text, how the total row is computed, and the program version
    // with the web host.
    const QString notes[] = {
        texts.reportBasisShort,
        en ? QStringLiteral("Total: listening time and loud moments added up; dB and per cent computed over the whole "
                            "period.")
           : QStringLiteral("Gesamt: H\u00f6rzeit und laute Momente summiert; dB und Prozent \u00fcber den ganzen "
                            "Zeitraum gerechnet."),
        QStringLiteral("Sonvari %1 \u00b7 %2")
            .arg(QCoreApplication::applicationVersion(), QString::fromLatin1(Sonvari::Deployment::kWebSiteHost)),
    };
    // One empty row separates the notes from the total row.
    int noteRow = row + 2;
    for (const QString& note : notes) {
        book.rowHeights[noteRow] = 14;
        book.setText(noteRow++, 1, note, st.note);
    }

    // Rows 1 to 9 stay in view while the day rows scroll.
    book.frozenPaneRow = 10;
    book.hideGridLines = true;
    book.fitToPage = true;
    // An empty iconPng makes writePackage leave out the picture and its parts. The anchor is
    // column A, row 1, offset 3 by 6 pixels, 44 pixels square.
    book.picturePng = in.iconPng;
    book.pictureRow = 1;
    book.pictureColumn = 1;
    book.pictureColumnOffset = 3;
    book.pictureRowOffset = 6;
    book.pictureWidth = 44;
    book.pictureHeight = 44;
    return book;
}

// Builds the workbook anew on each call, so when no export time is pinned, it falls back to the
// moment of writing.
bool writeReportWorkbook(const QString& path, const ReportWorkbookInput& input) {
    return writeFileAtomically(path, buildReportWorkbook(input).writePackage());
}
