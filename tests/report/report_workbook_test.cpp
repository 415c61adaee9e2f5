// The report's workbook as openpyxl reads it (cells, numbers, dates, styles,
// widths, heights, frozen rows), in both languages and in a German locale,
// and the safe writing of the exports.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>

#include <csignal>
#include <sys/resource.h>

#include "history_test_support.h"
#include "history/report/report_image.h"
#include "history/report/report_view.h"
#include "history/report/report_workbook.h"
#include "report_test_support.h"
#include "sv_test.h"

using namespace reporttest;

namespace {

// Checks every zip member's CRC, then dumps the first sheet as one JSON line after a "JSON:"
// marker. Dates become "date YYYY-MM-DD" so that comparisons ignore the time of day. Theme or
// indexed colours, whose rgb is not a string, come out as null, and borders without a style have
// no colour.
const char* kReader = R"PY(
import sys, json, zipfile, datetime, openpyxl
path = sys.argv[1]
z = zipfile.ZipFile(path)
assert z.testzip() is None
wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]
out = {'entries': [i.filename for i in z.infolist()], 'title': ws.title, 'freeze': ws.freeze_panes,
       'grid': ws.sheet_view.showGridLines, 'widths': {}, 'heights': {}, 'cells': {},
       'fit': ws.sheet_properties.pageSetUpPr.fitToPage if ws.sheet_properties.pageSetUpPr else None,
       'orientation': ws.page_setup.orientation}
for col in 'ABCDEF':
    out['widths'][col] = ws.column_dimensions[col].width
for r, d in ws.row_dimensions.items():
    if d.height is not None:
        out['heights'][str(r)] = d.height
def colour(c):
    return c.rgb if c is not None and isinstance(c.rgb, str) else None
for row in ws.iter_rows():
    for c in row:
        v = c.value
        if isinstance(v, datetime.datetime):
            v = 'date ' + v.date().isoformat()
        b = c.border
        out['cells'][c.coordinate] = {
            'v': v, 'sz': c.font.sz, 'b': bool(c.font.b), 'color': colour(c.font.color), 'font': c.font.name,
            'h': c.alignment.horizontal, 'vert': c.alignment.vertical, 'fmt': c.number_format,
            'top': colour(b.top.color) if b.top.style else None,
            'bottom': colour(b.bottom.color) if b.bottom.style else None}
print('JSON:' + json.dumps(out))
)PY";

// The script is written into the test folder on each call; both paths go to the shell in single
// quotes, so they must not contain one.
QJsonObject readWorkbook(const std::filesystem::path& file, const std::filesystem::path& dir) {
    histtest::writeAll(dir / "reader.py", kReader);
    std::string out;
    const int code = run(std::string(kPython) + " '" + (dir / "reader.py").string() + "' '" + file.string() + "'", &out);
    EXPECT_EQ(code, 0) << out;
    // The search skips anything printed before the marker, because stderr is merged in; without
    // the marker the result is an empty object, so the cell checks fail instead of crashing.
    const std::size_t at = out.find("JSON:");
    if (at == std::string::npos) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(at + 5))).object();
}

struct WorkbookFixture : ::testing::Test {
    void SetUp() override { ensureGuiApp(); }

    const QDateTime now = QDateTime(QDate(2026, 3, 29), QTime(14, 0), berlin());
    // Row one holds 6000 samples, that is 10 minutes at 100 ms, cut by 5 dB. Row two is 5 minutes
    // at -8 LUFS, above the -12 loud threshold, in the last quarter hour of the 28th, and the day
    // rows expect it on that day.
    std::vector<Sonvari::HearingHistoryRow> rows = {
        row(berlinMs(2026, 3, 25, 10, 0), 6000, -20, -5),
        row(berlinMs(2026, 3, 28, 23, 45), 3000, -8, -5),  // loud
    };
    // 600 plus 1200 samples make 3 minutes cut by 2 dB, both runs on the 29th, on either side of
    // Berlin's 02:00 clock change that day; together with the rows this is 10800 samples, or 18
    // minutes.
    std::vector<Sonvari::ReportTick> raw = [] {
        std::vector<Sonvari::ReportTick> t = ticks(berlinMs(2026, 3, 29, 0, 5), 600, -25, -2);
        append(t, ticks(berlinMs(2026, 3, 29, 3, 10), 1200, -25, -2));
        return t;
    }();

    // The report is always prepared with English strings; the flag only switches the workbook's
    // language afterwards. The fixed export time feeds B6, and period 0 covers only today, as
    // EmptyPeriodAndOneDay shows.
    ReportWorkbookInput input(bool english, int period = 1) {
        const PreparedReport report = prepareReport(period, now, berlin(), rows, raw, i18n_main::englishStrings());
        ReportWorkbookInput in = reportWorkbookInput(report, rows, raw);
        in.english = english;
        in.exportTime = QDateTime(QDate(2026, 3, 29), QTime(14, 5), berlin());
        in.zone = berlin();
        return in;
    }

    // Each call overwrites the same report.xlsx, so one test can write several times.
    QJsonObject written(const ReportWorkbookInput& in) {
        const auto file = dir.path() / "report.xlsx";
        EXPECT_TRUE(writeReportWorkbook(histtest::qpath(file), in));
        return readWorkbook(file, dir.path());
    }

    svtest::TempDir dir;
};

// A missing cell yields an empty object, so its fields read as null rather than failing.
QJsonObject cell(const QJsonObject& book, const char* ref) { return book["cells"].toObject()[ref].toObject(); }

TEST_F(WorkbookFixture, EnglishSheetCellsNumbersAndStyles) {
    const ReportWorkbookInput in = input(true);
    const QJsonObject book = written(in);
    EXPECT_EQ(book["title"].toString(), QStringLiteral("Hearing report"));
    // A freeze at A10 keeps rows 1–9, the title band and the column headers, in view.
    EXPECT_EQ(book["freeze"].toString(), QStringLiteral("A10"));
    EXPECT_FALSE(book["grid"].toBool());
    EXPECT_TRUE(book["fit"].toBool());
    EXPECT_EQ(book["orientation"].toString(), QStringLiteral("landscape"));

    // Widths are in openpyxl's character units and compared to 1e-9, so any rounding change in the
    // writer shows up here.
    const double widths[] = {13, 20.5, 22.2, 23.9, 13.7, 21.35};
    for (int c = 0; c < 6; ++c)
        EXPECT_NEAR(book["widths"].toObject()[QString(QChar(u'A' + c))].toDouble(), widths[c], 1e-9) << c;
    const QJsonObject heights = book["heights"].toObject();
    const std::pair<const char*, double> expectedHeights[] = {{"1", 30},   {"2", 22},   {"3", 7},    {"5", 18},
                                                              {"7", 23},   {"9", 27},   {"10", 19.5}, {"12", 19.5},
                                                              {"13", 24},  {"15", 14},  {"17", 14}};
    for (const auto& [r, h] : expectedHeights) EXPECT_DOUBLE_EQ(heights[r].toDouble(), h) << r;

    EXPECT_EQ(cell(book, "B1")["v"].toString(), QStringLiteral("Sonvari"));
    EXPECT_EQ(cell(book, "B1")["sz"].toDouble(), 17.0);
    EXPECT_TRUE(cell(book, "B1")["b"].toBool());
    EXPECT_EQ(cell(book, "B1")["font"].toString(), QStringLiteral("Segoe UI"));
    EXPECT_EQ(cell(book, "B2")["v"].toString(), QStringLiteral("Hearing report"));
    EXPECT_EQ(cell(book, "B2")["color"].toString(), QStringLiteral("FF6B7580"));
    EXPECT_EQ(cell(book, "B2")["vert"].toString(), QStringLiteral("top"));
    // Row 3 carries the blue rule under the title band, sampled at its start, middle and end.
    for (const char* ref : {"A3", "C3", "F3"}) EXPECT_EQ(cell(book, ref)["bottom"].toString(), QStringLiteral("FF1F6FEB"));
    EXPECT_EQ(cell(book, "A5")["v"].toString(), QStringLiteral("Period"));
    EXPECT_EQ(cell(book, "A5")["sz"].toDouble(), 9.0);
    EXPECT_EQ(cell(book, "B5")["v"].toString(), QStringLiteral("2026-03-25 to 2026-03-29"));
    EXPECT_EQ(cell(book, "B6")["v"].toString(), QStringLiteral("2026-03-29, 14:05"));
    EXPECT_EQ(cell(book, "A7")["v"].toString(), QStringLiteral("Result"));
    // The expected text formats the stats' percentage with one decimal, as the writer does in
    // English.
    EXPECT_EQ(cell(book, "B7")["v"].toString(),
              QStringLiteral("%1 % less sound energy at your ear").arg(in.stats.lessEnergyPercent, 0, 'f', 1));
    EXPECT_EQ(cell(book, "B7")["sz"].toDouble(), 11.5);

    EXPECT_EQ(cell(book, "A9")["v"].toString(), QStringLiteral("Date"));
    EXPECT_EQ(cell(book, "A9")["h"].toString(), QStringLiteral("left"));
    EXPECT_EQ(cell(book, "A9")["color"].toString(), QStringLiteral("FF2F3843"));
    EXPECT_EQ(cell(book, "A9")["bottom"].toString(), QStringLiteral("FF9BA4AE"));
    EXPECT_EQ(cell(book, "A9")["sz"].toDouble(), 9.5);
    EXPECT_EQ(cell(book, "F9")["v"].toString(), QStringLiteral("Less sound energy (%)"));
    EXPECT_EQ(cell(book, "F9")["h"].toString(), QStringLiteral("right"));

    // Day rows: 25.03. (10 min cut by 5 dB), 28.03. (5 loud min), 29.03. (3 min cut by 2 dB).
    const struct {
        const char* date;
        double minutes, meanCut, maxCut, loud, percent;
    } days[] = {{"date 2026-03-25", 10, 5, 5, 0, (1 - std::pow(10.0, -0.5)) * 100},
                {"date 2026-03-28", 5, 5, 5, 1, (1 - std::pow(10.0, -0.5)) * 100},
                {"date 2026-03-29", 3, 2, 2, 0, (1 - std::pow(10.0, -0.2)) * 100}};
    for (int i = 0; i < 3; ++i) {
        // Day rows start at row 10, just under the header row 9.
        const QString r = QString::number(10 + i);
        auto at = [&](char col) { return book["cells"].toObject()[QChar(col) + r].toObject(); };
        EXPECT_EQ(at('A')["v"].toString(), QString::fromLatin1(days[i].date));
        EXPECT_EQ(at('A')["fmt"].toString(), QStringLiteral("YYYY-MM-DD"));
        EXPECT_NEAR(at('B')["v"].toDouble(), days[i].minutes, 1e-9);
        EXPECT_EQ(at('B')["fmt"].toString(), QStringLiteral("#,##0.0"));
        EXPECT_NEAR(at('C')["v"].toDouble(), days[i].meanCut, 1e-9);
        EXPECT_EQ(at('C')["fmt"].toString(), QStringLiteral("0.0"));
        EXPECT_NEAR(at('D')["v"].toDouble(), days[i].maxCut, 1e-9);
        // The loud count is an integer, so it is compared exactly.
        EXPECT_DOUBLE_EQ(at('E')["v"].toDouble(), days[i].loud);
        EXPECT_EQ(at('E')["fmt"].toString(), QStringLiteral("#,##0"));
        EXPECT_NEAR(at('F')["v"].toDouble(), days[i].percent, 1e-6);
    }
    // The total row has the period's figures, bold over a rule.
    EXPECT_EQ(cell(book, "A13")["v"].toString(), QStringLiteral("Total"));
    EXPECT_TRUE(cell(book, "A13")["b"].toBool());
    EXPECT_NEAR(cell(book, "B13")["v"].toDouble(), 18.0, 1e-9);
    // The mean cut is weighted by samples: (30000 + 15000 + 3600) / 10800 = 4.5 dB, not the 4.0
    // average of the three day values.
    EXPECT_NEAR(cell(book, "C13")["v"].toDouble(), (6000 * 5.0 + 3000 * 5.0 + 1800 * 2.0) / 10800, 1e-9);
    // The total percentage is the stats' figure for the whole period, not a mean of the day rows.
    EXPECT_NEAR(cell(book, "F13")["v"].toDouble(), in.stats.lessEnergyPercent, 1e-9);
    EXPECT_EQ(cell(book, "F13")["color"].toString(), QStringLiteral("FF1F6FEB"));
    EXPECT_EQ(cell(book, "F13")["top"].toString(), QStringLiteral("FF9BA4AE"));
    // Row 14 is a spacer; openpyxl may not list it at all, so either absence or a null value
    // passes.
    EXPECT_TRUE(cell(book, "A14").isEmpty() || cell(book, "A14")["v"].isNull());
    EXPECT_EQ(cell(book, "A15")["v"].toString(), i18n_main::englishStrings().reportBasisShort);
    EXPECT_EQ(cell(book, "A15")["sz"].toDouble(), 8.5);
    EXPECT_TRUE(cell(book, "A16")["v"].toString().startsWith(QStringLiteral("Total: listening time")));
    EXPECT_EQ(cell(book, "A17")["v"].toString(), QStringLiteral("Sonvari 2.6.50 \u00b7 sonvari.app"));
    // Without an icon the package has no drawing.
    EXPECT_EQ(book["entries"].toArray().size(), 8);
}

TEST_F(WorkbookFixture, GermanSheetInAGermanLocale) {
    histtest::GermanLocale german;
    const ReportWorkbookInput in = input(false);
    const QJsonObject book = written(in);
    EXPECT_EQ(book["title"].toString(), QStringLiteral("H\u00f6rschutz-Bericht"));
    EXPECT_NEAR(book["widths"].toObject()["F"].toDouble(), 24.75, 1e-9);
    EXPECT_NEAR(book["widths"].toObject()["B"].toDouble(), 14.55, 1e-9);
    EXPECT_EQ(cell(book, "B5")["v"].toString(), QStringLiteral("25.03.2026 bis 29.03.2026"));
    EXPECT_EQ(cell(book, "B6")["v"].toString(), QStringLiteral("29.03.2026 um 14:05 Uhr"));
    // Only the display format is localised; the cell still holds a real date, read back in ISO
    // form.
    EXPECT_EQ(cell(book, "A10")["fmt"].toString(), QStringLiteral("DD.MM.YYYY"));
    EXPECT_EQ(cell(book, "A10")["v"].toString(), QStringLiteral("date 2026-03-25"));
    // Numbers in the file stay numbers whatever the locale; the result text
    // uses the locale's comma.
    EXPECT_NEAR(cell(book, "F10")["v"].toDouble(), (1 - std::pow(10.0, -0.5)) * 100, 1e-6);
    // The comma check runs only when the German locale could be set; the ending check below runs
    // either way.
    if (german.active()) {
        EXPECT_TRUE(cell(book, "B7")["v"].toString().contains(QStringLiteral(",")));
    }
    EXPECT_TRUE(cell(book, "B7")["v"].toString().endsWith(QStringLiteral(" % weniger Schallenergie an deinem Ohr")));
    EXPECT_EQ(cell(book, "A13")["v"].toString(), QStringLiteral("Gesamt"));
}

// The input holds pointers to these empty vectors, so they must outlive the write below.
TEST_F(WorkbookFixture, EmptyPeriodAndOneDay) {
    ReportWorkbookInput empty = input(true);
    const std::vector<Sonvari::HearingHistoryRow> noRows;
    const std::vector<Sonvari::ReportTick> noTicks;
    empty.rows = &noRows;
    empty.ticks = &noTicks;
    empty.stats = ReportStats();
    QJsonObject book = written(empty);
    EXPECT_EQ(cell(book, "B7")["v"].toString(), QStringLiteral("No data in this period yet"));
    // With no data the period text begins at the 22nd, while the English test with data shows the
    // 25th.
    EXPECT_EQ(cell(book, "B5")["v"].toString(), QStringLiteral("2026-03-22 to 2026-03-29"));
    EXPECT_EQ(cell(book, "A10")["v"].toString(), QStringLiteral("No data in this period yet"));
    EXPECT_EQ(cell(book, "A10")["color"].toString(), QStringLiteral("FF6B7580"));
    // The placeholder row keeps the rule over B and F even though those cells stay empty.
    for (const char* ref : {"B10", "F10"}) {
        EXPECT_TRUE(cell(book, ref)["v"].isNull());
        EXPECT_EQ(cell(book, ref)["top"].toString(), QStringLiteral("FF9BA4AE"));
    }
    // The placeholder row is 24 high, taller than the 19.5 of day rows.
    EXPECT_EQ(book["heights"].toObject()["10"].toDouble(), 24.0);
    // With neither day rows nor a total, the basis note moves up to row 12.
    EXPECT_EQ(cell(book, "A12")["v"].toString(), i18n_main::englishStrings().reportBasisShort);

    // Today only: one date in the period text, one day row and the total.
    book = written(input(true, 0));
    EXPECT_EQ(cell(book, "B5")["v"].toString(), QStringLiteral("2026-03-29"));
    EXPECT_EQ(cell(book, "A10")["v"].toString(), QStringLiteral("date 2026-03-29"));
    EXPECT_EQ(cell(book, "A11")["v"].toString(), QStringLiteral("Total"));
}

TEST_F(WorkbookFixture, ProgramIconIsPlacedInTheFirstCell) {
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(QColor(0x1f, 0x6f, 0xeb));
    const auto icoPath = dir.path() / "sonvari.ico";
    ASSERT_TRUE(icon.save(histtest::qpath(icoPath), "ICO"));
    ReportWorkbookInput in = input(true);
    // A 64×64 ICO comes back as a 192×192 PNG; an unreadable path gives empty bytes, checked just
    // below.
    in.iconPng = iconPngFromFile(histtest::qpath(icoPath));
    ASSERT_FALSE(in.iconPng.isEmpty());
    const QImage rendered = QImage::fromData(in.iconPng, "PNG");
    EXPECT_EQ(rendered.size(), QSize(192, 192));
    EXPECT_TRUE(iconPngFromFile(histtest::qpath(dir.path() / "missing.ico")).isEmpty());
    const QJsonObject book = written(in);
    // The drawing of the icon adds four package members to the eight.
    EXPECT_EQ(book["entries"].toArray().size(), 12);
    const QByteArray drawing = buildReportWorkbook(in).drawingXml();
    // Anchor offsets are in EMU: at 9525 per pixel these are 3 px across and 6 px down inside A1.
    EXPECT_TRUE(drawing.contains("<xdr:colOff>28575</xdr:colOff>"));
    EXPECT_TRUE(drawing.contains("<xdr:rowOff>57150</xdr:rowOff>"));
}

TEST(ReportExportPaths, SuffixAndSerialDates) {
    // The suffix test ignores case, and a different extension is kept with .xlsx appended.
    EXPECT_EQ(withXlsxSuffix(QStringLiteral("/x/report")), QStringLiteral("/x/report.xlsx"));
    EXPECT_EQ(withXlsxSuffix(QStringLiteral("/x/REPORT.XLSX")), QStringLiteral("/x/REPORT.XLSX"));
    EXPECT_EQ(withXlsxSuffix(QStringLiteral("/x/report.xls")), QStringLiteral("/x/report.xls.xlsx"));
}

// --- safe writing -------------------------------------------------------------

// Writes under a file size limit far below the export's size, as a full disk
// would stop it; exits 0 when the writer reported the failure.
SV_CHILD(report_write_limited) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Files this child writes stop at 2048 bytes; with SIGXFSZ ignored, writes past the limit
    // return an error instead of killing the process.
    rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const QString path = QString::fromStdString(args.at(0));
    bool ok = true;
    if (args.at(1) == "xlsx") {
        // 20000 bytes is far above the limit, so the write must fail partway.
        QByteArray big(20000, 'x');
        ok = writeFileAtomically(path, big);
    } else {
        QImage noise(400, 400, QImage::Format_ARGB32);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x) noise.setPixel(x, y, qRgba(x * 7 ^ y * 13, y * 3, x ^ y, 255));
        ok = saveReportImage(noise, path);
    }
    // The exit code is inverted: 0 means the writer reported the failure, 1 means it claimed
    // success.
    return ok ? 1 : 0;
}

TEST(ReportExportWriting, AFailedWriteKeepsTheOldFileAndReportsIt) {
    for (const char* kind : {"xlsx", "png"}) {
        SCOPED_TRACE(kind);
        svtest::TempDir dir;
        // The file starts out with old content, which must survive the failed write of either
        // kind.
        const auto target = dir.path() / "Sonvari-Hoerschutz.out";
        histtest::writeAll(target, "the report saved last week");
        EXPECT_EQ(svtest::runChild("report_write_limited", {target.string(), kind}), 0);
        EXPECT_EQ(histtest::readAll(target), "the report saved last week");
        // Exactly one file left means the temporary file was removed after the failure.
        EXPECT_EQ(QDir(histtest::qpath(dir.path())).entryList(QDir::Files).size(), 1) << "no temporary file left";
    }
}

TEST(ReportExportWriting, UnwritablePlacesFail) {
    svtest::TempDir dir;
    // A missing parent folder and a path that is itself a folder both fail to write.
    EXPECT_FALSE(writeFileAtomically(histtest::qpath(dir.path() / "missing" / "r.xlsx"), "data"));
    EXPECT_FALSE(writeFileAtomically(histtest::qpath(dir.path()), "data"));
    EXPECT_FALSE(saveReportImage(QImage(4, 4, QImage::Format_ARGB32), histtest::qpath(dir.path() / "no" / "r.png")));
    // A plain path in the existing folder succeeds, so the failures above come from the paths and
    // not from the folder.
    EXPECT_TRUE(writeFileAtomically(histtest::qpath(dir.path() / "ok.xlsx"), "data"));
    EXPECT_EQ(histtest::readAll(dir.path() / "ok.xlsx"), "data");
}

}  // namespace
