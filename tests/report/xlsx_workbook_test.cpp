// The spreadsheet model, its worksheet and styles parts, and the package as a
// spreadsheet reader (openpyxl) and zipfile see it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "history_test_support.h"
#include "history/report/xlsx_workbook.h"
#include "report_test_support.h"
#include "sv_test.h"

namespace {

QString text(const QByteArray& utf8) { return QString::fromUtf8(utf8); }

// A new workbook starts with a 1x1 extent, no cells and the default style already registered at
// index 0; styleIndex looks a style up by its key and appends it only when the key is new, so
// indexes stay stable and equal styles share one slot.
TEST(XlsxModel, FreshWorkbookAndStyleRegistry) {
    XlsxWorkbook book(QStringLiteral("Sheet"));
    EXPECT_EQ(book.maxRow, 1);
    EXPECT_EQ(book.maxColumn, 1);
    EXPECT_EQ(book.styles.size(), 1);
    EXPECT_TRUE(book.cells.empty());
    EXPECT_EQ(book.styleIndex(XlsxStyle()), 0);
    XlsxStyle bold;
    bold.bold = true;
    EXPECT_EQ(book.styleIndex(bold), 1);
    // Asking for the same style a second time returns the first index and does not grow the
    // registry.
    EXPECT_EQ(book.styleIndex(bold), 1);
    XlsxStyle wrap;
    wrap.wrapText = true;
    EXPECT_EQ(book.styleIndex(wrap), 2);
    XlsxStyle nearlyTen;
    nearlyTen.fontSize = 10.0000001;  // equal in six significant digits
    EXPECT_EQ(book.styleIndex(nearlyTen), 0);
    // Three slots: default, bold and wrap; the near-ten font size added none because its key
    // matched the default's.
    EXPECT_EQ(book.styles.size(), 3);
    // The style key joins the style's fields with "|"; the font key is its first four fields, so
    // styles that differ only in alignment, border or number format can share one font entry.
    EXPECT_EQ(xlsxStyleKey(XlsxStyle()), QStringLiteral("Segoe UI|10|0|FF11171D|0|0|0||||0"));
    XlsxStyle sized;
    sized.fontSize = 11.5;
    EXPECT_EQ(xlsxFontKey(sized), QStringLiteral("Segoe UI|11.5|0|FF11171D"));
}

// The setters raise maxRow and maxColumn to the highest row and column written and never lower
// them. Worked: after (3,5) the extent is 3x5; (2,1) lies inside it and changes nothing; the blank
// at row 7 still counts and lifts maxRow to 7.
TEST(XlsxModel, CellsReplaceAndRaiseTheExtent) {
    XlsxWorkbook book(QStringLiteral("Sheet"));
    book.setNumber(3, 5, 1.5, 0);
    EXPECT_EQ(book.maxRow, 3);
    EXPECT_EQ(book.maxColumn, 5);
    book.setText(2, 1, QStringLiteral("x"), 0);
    EXPECT_EQ(book.maxRow, 3);
    EXPECT_EQ(book.maxColumn, 5);
    // Writing to an occupied coordinate replaces the whole cell, kind included, so the number at
    // row 3, column 5 becomes text.
    book.setText(3, 5, QStringLiteral("now text"), 0);
    EXPECT_EQ(book.cells[3][5].kind, XlsxCell::Text);
    EXPECT_EQ(book.cells[3][5].text, QStringLiteral("now text"));
    book.setBlank(7, 2, 0);
    EXPECT_EQ(book.maxRow, 7);
}

// The five XML specials become entities; the carriage return and the control character are
// dropped, while newline and tab stay.
TEST(XlsxModel, EscapingAndReferences) {
    EXPECT_EQ(xmlEscape(QStringLiteral("a<b & \"c\" 'd' >\r\n\tz\x01")),
              QStringLiteral("a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;\n\tz"));
    const struct {
        int row, column;
        const char* ref;
    } refs[] = {{1, 1, "A1"}, {12, 2, "B12"}, {1, 26, "Z1"}, {1, 27, "AA1"}, {100, 27, "AA100"}, {1, 29, "AC1"},
                {1, 52, "AZ1"}, {1, 53, "BA1"}, {1, 702, "ZZ1"}, {1, 703, "AAA1"}};
    // Column letters follow bijective base 26, which has no zero digit. Worked for 703: 702 % 26 =
    // 0 gives A and 702 / 26 = 27; 26 % 26 = 0 gives A and 26 / 26 = 1; 0 gives A, so AAA. For
    // 702: 701 % 26 = 25 gives Z, 701 / 26 = 26, 25 gives Z, so ZZ.
    for (const auto& r : refs) EXPECT_EQ(xlsxCellReference(r.row, r.column), QString::fromLatin1(r.ref));
}

// With no cells the dimension is A1:A1 because the extent starts at 1x1; the defaults write
// fitToPage and hidden grid lines, and with false there is no drawing and, with no widths, no cols
// element.
TEST(XlsxParts, EmptyWorkbook) {
    XlsxWorkbook book(QStringLiteral("Sheet"));
    const QString sheet = text(book.sheetXml(false));
    EXPECT_TRUE(sheet.startsWith(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet xmlns=\"http://"
                       "schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"http://"
                       "schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetPr><pageSetUpPr "
                       "fitToPage=\"1\"/></sheetPr><dimension ref=\"A1:A1\"/><sheetViews><sheetView "
                       "showGridLines=\"0\" tabSelected=\"1\" workbookViewId=\"0\"></sheetView></sheetViews>")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("<sheetData></sheetData>")));
    EXPECT_FALSE(sheet.contains(QStringLiteral("<cols>")));
    EXPECT_FALSE(sheet.contains(QStringLiteral("<drawing")));
    // The minimal styles part holds one font built from the default style, the two fills every
    // styles part reserves (none and gray125), one empty border and one cell format pointing at
    // all of them.
    EXPECT_EQ(text(book.stylesXml()),
              QStringLiteral(
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<styleSheet "
                  "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><fonts count=\"1\"><font><sz "
                  "val=\"10\"/><color rgb=\"FF11171D\"/><name val=\"Segoe UI\"/><family val=\"2\"/></font></fonts>"
                  "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                  "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/>"
                  "<diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
                  "fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
                  "fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"0\" applyFont=\"1\" applyBorder=\"1\" "
                  "applyAlignment=\"0\"></xf></cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
                  "builtinId=\"0\"/></cellStyles></styleSheet>"));
}

// Each worksheet option is moved off its default here, so the expectations show what each one
// writes.
TEST(XlsxParts, SheetOptionsRowsAndCells) {
    XlsxWorkbook book(QStringLiteral("Sheet"));
    book.frozenPaneRow = 10;
    book.fitToPage = false;
    book.hideGridLines = false;
    book.columnWidths[2] = 21.65;
    book.columnWidths[1] = 13;
    book.rowHeights[4] = 11;  // no cells: not written
    book.rowHeights[1] = 30;
    book.setText(1, 2, QStringLiteral("  leading\r"), 0);
    book.setNumber(2, 1, 12.5, 0);
    book.setNumber(2, 2, 1.0 / 3.0, 0);
    book.setBlank(2, 3, 0);
    const QString sheet = text(book.sheetXml(true));
    // frozenPaneRow 10 splits after row 9: ySplit is one less than the row, and column A of that
    // row is both the pane's top-left cell and the active cell.
    EXPECT_TRUE(sheet.contains(QStringLiteral(
        "<sheetView showGridLines=\"1\" tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"9\" "
        "topLeftCell=\"A10\" activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\" "
        "activeCell=\"A10\" sqref=\"A10\"/></sheetView>")));
    // With fitToPage off, neither sheetPr nor pageSetup is written, yet pageMargins still is.
    EXPECT_FALSE(sheet.contains(QStringLiteral("<sheetPr>")));
    EXPECT_FALSE(sheet.contains(QStringLiteral("<pageSetup")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("<pageMargins ")));
    // The dimension follows the cell extent (row 2, column C); row heights do not widen it.
    EXPECT_TRUE(sheet.contains(QStringLiteral("<dimension ref=\"A1:C2\"/>")));
    // Columns come out in column order, whatever order their widths were set in.
    EXPECT_TRUE(sheet.contains(QStringLiteral("<cols><col min=\"1\" max=\"1\" width=\"13\" customWidth=\"1\"/><col "
                                              "min=\"2\" max=\"2\" width=\"21.65\" customWidth=\"1\"/></cols>")));
    // Text is written inline with xml:space="preserve", so the leading spaces survive while
    // escaping drops the carriage return.
    EXPECT_TRUE(sheet.contains(QStringLiteral("<row r=\"1\" ht=\"30\" customHeight=\"1\"><c r=\"B1\" s=\"0\" "
                                              "t=\"inlineStr\"><is><t xml:space=\"preserve\">  leading</t></is></c></row>")));
    // Numbers are written with 15 significant digits, so 1/3 becomes 0.333333333333333; a blank
    // cell keeps only its reference and style.
    EXPECT_TRUE(sheet.contains(QStringLiteral("<row r=\"2\"><c r=\"A2\" s=\"0\"><v>12.5</v></c><c r=\"B2\" s=\"0\"><v>"
                                              "0.333333333333333</v></c><c r=\"C2\" s=\"0\"/></row>")));
    EXPECT_FALSE(sheet.contains(QStringLiteral("r=\"4\"")));
    // Passing true appends the drawing reference as the last element, with relationship id rId1.
    EXPECT_TRUE(sheet.endsWith(QStringLiteral("<drawing r:id=\"rId1\"/></worksheet>")));
    book.frozenPaneRow = 1;
    // Row 1 means no frozen rows, so no pane element is written.
    EXPECT_FALSE(text(book.sheetXml(false)).contains(QStringLiteral("<pane")));
}

// Three styles share one font and one bottom border but differ in number format and alignment, to
// show which parts are pooled and which are not.
TEST(XlsxParts, StylesShareFormatsFontsAndBorders) {
    XlsxWorkbook book(QStringLiteral("Sheet"));
    XlsxStyle a;
    a.numberFormat = QStringLiteral("#,##0.0");
    a.bottomBorderColor = QStringLiteral("FF9BA4AE");
    XlsxStyle b = a;
    b.numberFormat = QStringLiteral("0.0");
    b.horizontal = 3;
    b.vertical = 1;
    XlsxStyle c = a;
    c.wrapText = true;
    c.indent = 2;
    c.vertical = 2;
    book.styleIndex(a);
    book.styleIndex(b);
    book.styleIndex(c);
    const QString styles = text(book.stylesXml());
    // Custom number formats get ids from 164 up, one per distinct code in the order first
    // registered; c reuses a's code, so only two are written.
    EXPECT_TRUE(styles.contains(QStringLiteral("<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.0\"/>"
                                               "<numFmt numFmtId=\"165\" formatCode=\"0.0\"/></numFmts>")));
    EXPECT_TRUE(styles.contains(QStringLiteral("<fonts count=\"1\">")));
    // All three styles share the one thin bottom border, so together with the empty default there
    // are two borders.
    EXPECT_TRUE(styles.contains(QStringLiteral("<borders count=\"2\"><border><left/><right/><top/><bottom/><diagonal/>"
                                               "</border><border><left/><right/><top/><bottom style=\"thin\"><color "
                                               "rgb=\"FF9BA4AE\"/></bottom><diagonal/></border></borders>")));
    EXPECT_TRUE(styles.contains(QStringLiteral("<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" "
                                               "applyNumberFormat=\"1\" applyFont=\"1\" applyBorder=\"1\" "
                                               "applyAlignment=\"0\"></xf>")));
    // Per the expected XML, horizontal 3 writes right and vertical 1 writes center; applyAlignment
    // is 1 only when an alignment element follows.
    EXPECT_TRUE(styles.contains(QStringLiteral("<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" "
                                               "applyNumberFormat=\"1\" applyFont=\"1\" applyBorder=\"1\" "
                                               "applyAlignment=\"1\"><alignment horizontal=\"right\" "
                                               "vertical=\"center\"/></xf>")));
    // vertical 2 writes top, and wrapText and indent go into the same alignment element.
    EXPECT_TRUE(styles.contains(QStringLiteral("numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"1\" xfId=\"0\" "
                                               "applyNumberFormat=\"1\" applyFont=\"1\" applyBorder=\"1\" "
                                               "applyAlignment=\"1\"><alignment vertical=\"top\" wrapText=\"1\" "
                                               "indent=\"2\"/></xf>")));
    // Four cell formats: the default plus a, b and c.
    EXPECT_TRUE(styles.contains(QStringLiteral("<cellXfs count=\"4\">")));
}

TEST(XlsxPackage, SheetNamesAndDrawing) {
    // The name is made only of spaces and characters a sheet name may not hold.
    XlsxWorkbook book(QStringLiteral(" :/?*[]\\ "));
    // Such a name falls back to "Bericht"; a long name is cut to 31 characters, the sheet-name
    // limit.
    EXPECT_EQ(book.safeSheetName(), QStringLiteral("Bericht"));
    book.sheetName = QString(40, QLatin1Char('x'));
    EXPECT_EQ(book.safeSheetName(), QString(31, QLatin1Char('x')));
    // The anchor takes a 1-based row and column, and pixel offsets and sizes.
    book.pictureRow = 1;
    book.pictureColumn = 1;
    book.pictureColumnOffset = 3;
    book.pictureRowOffset = 6;
    book.pictureWidth = book.pictureHeight = 44;
    const QString drawing = text(book.drawingXml());
    // The anchor becomes 0-based and pixels become EMU at 9525 per pixel: offset 3 gives 28575,
    // offset 6 gives 57150 and size 44 gives 419100.
    EXPECT_TRUE(drawing.contains(QStringLiteral("<xdr:from><xdr:col>0</xdr:col><xdr:colOff>28575</xdr:colOff><xdr:row>0"
                                                "</xdr:row><xdr:rowOff>57150</xdr:rowOff></xdr:from><xdr:ext "
                                                "cx=\"419100\" cy=\"419100\"/>")));
    EXPECT_TRUE(drawing.contains(QStringLiteral("<a:ext cx=\"419100\" cy=\"419100\"/>")));
}

// Opens the package with python's zipfile and openpyxl and prints what they
// see, one fact a line.
std::string readWithOpenpyxl(const std::filesystem::path& file, const std::filesystem::path& dir) {
    // testzip makes the script fail on a bad CRC; then it prints the entry order, the core title,
    // the sheet count and title, the frozen pane, the grid-lines flag and every non-empty cell
    // with repr, so strings and numbers print differently.
    const std::string script = R"PY(
import sys, zipfile, openpyxl
path = sys.argv[1]
z = zipfile.ZipFile(path)
assert z.testzip() is None
print('entries', ' '.join(i.filename for i in z.infolist()))
core = z.read('docProps/core.xml').decode('utf-8')
print('title', core.split('<dc:title>')[1].split('</dc:title>')[0])
wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]
print('sheets', len(wb.worksheets), ws.title)
print('freeze', ws.freeze_panes)
print('grid', ws.sheet_view.showGridLines)
for row in ws.iter_rows():
    for c in row:
        if c.value is not None:
            print('cell', c.coordinate, repr(c.value))
)PY";
    histtest::writeAll(dir / "read.py", script);
    std::string out;
    const int code = reporttest::run(std::string(reporttest::kPython) + " '" + (dir / "read.py").string() + "' '" +
                                         file.string() + "'",
                                     &out);
    // A nonzero exit means a Python assertion, import or load failed; the output is attached to
    // show which.
    EXPECT_EQ(code, 0) << out;
    return out;
}

TEST(XlsxPackage, ReadersOpenThePackageWithAndWithoutPicture) {
    reporttest::ensureGuiApp();
    svtest::TempDir dir;
    XlsxWorkbook book(QStringLiteral("Data: 1/2"));
    // The text holds a non-ASCII letter, an ampersand and angle brackets, which must survive
    // escaping and come back unchanged.
    book.setText(1, 1, QStringLiteral("K\u00f6ln & <Co>"), book.styleIndex(XlsxStyle()));
    // 0.1 + 0.2 is 0.30000000000000004 as a double; written with 15 significant digits it becomes
    // 0.3, which openpyxl reads back as 0.3.
    book.setNumber(2, 2, 0.1 + 0.2, 0);
    book.frozenPaneRow = 3;
    const auto plain = dir.path() / "plain.xlsx";
    QByteArray bytes = book.writePackage();
    histtest::writeAll(plain, bytes.toStdString());
    std::string seen = readWithOpenpyxl(plain, dir.path());
    // Without a picture the package holds exactly these eight parts, in this order.
    EXPECT_NE(seen.find("entries [Content_Types].xml _rels/.rels docProps/core.xml docProps/app.xml xl/workbook.xml "
                        "xl/_rels/workbook.xml.rels xl/styles.xml xl/worksheets/sheet1.xml\n"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("title Data: 1/2\n"), std::string::npos) << seen;
    // The core title keeps "Data: 1/2", while the sheet title, through safeSheetName, has the
    // colon and the slash replaced by spaces.
    EXPECT_NE(seen.find("sheets 1 Data  1 2\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("freeze A3\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("cell A1 'K\u00f6ln & <Co>'\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("cell B2 0.3\n"), std::string::npos) << seen;
    const std::string contentTypes = text(bytes).toStdString();
    // The whole package is searched; without a picture no PNG content type may be declared.
    EXPECT_EQ(contentTypes.find("image/png"), std::string::npos);

    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The buffer writes into picturePng itself, so the next writePackage sees the picture.
    QBuffer buffer(&book.picturePng);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
    const auto withPicture = dir.path() / "picture.xlsx";
    bytes = book.writePackage();
    histtest::writeAll(withPicture, bytes.toStdString());
    seen = readWithOpenpyxl(withPicture, dir.path());
    // The picture adds the sheet's relationships, the drawing with its relationships and the
    // image, right after the sheet.
    EXPECT_NE(seen.find("xl/worksheets/sheet1.xml xl/worksheets/_rels/sheet1.xml.rels xl/drawings/drawing1.xml "
                        "xl/drawings/_rels/drawing1.xml.rels xl/media/logo.png\n"),
              std::string::npos)
        << seen;
    // The check relies on the image bytes appearing verbatim inside the package.
    EXPECT_TRUE(bytes.contains(book.picturePng));
}

}  // namespace
