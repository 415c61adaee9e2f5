/*
 * Writes a minimal single-sheet spreadsheet package. The workbook collects styled cells, column
 * widths and row heights in memory, then writePackage renders each XML part and zips them.
 * styleIndex deduplicates styles by a text key, and stylesXml later turns the style list into
 * number-format, font, border and cell-format tables whose positions match the indices the cells
 * already carry. Text is stored as inline strings, so there is no shared-strings part, and picture
 * parts appear only when picturePng is non-empty.
 */
#include "history/report/xlsx_workbook.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "history/report/zip_archive.h"

namespace {

const QString kSchemas = QStringLiteral("http://schemas.openxmlformats.org/");
const QString kMainNs = kSchemas + QStringLiteral("spreadsheetml/2006/main");
const QString kRelNs = kSchemas + QStringLiteral("officeDocument/2006/relationships");
const QString kPackageRelNs = kSchemas + QStringLiteral("package/2006/relationships");
const QString kDeclaration = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n");

// Inserts value as given. Where text may contain markup characters, the callers escape it first,
// as for the sheet name, colours and format codes.
QString attr(const QString& name, const QString& value) {
    return QStringLiteral(" %1=\"%2\"").arg(name, value);
}

QString number(long long value) { return QString::number(value); }

QString relationship(const QString& id, const QString& type, const QString& target) {
    return QStringLiteral("<Relationship") + attr(QStringLiteral("Id"), id) + attr(QStringLiteral("Type"), type) +
           attr(QStringLiteral("Target"), target) + QStringLiteral("/>");
}

QByteArray relationshipsPart(const QString& body) {
    return (kDeclaration + QStringLiteral("<Relationships") + attr(QStringLiteral("xmlns"), kPackageRelNs) +
            QStringLiteral(">") + body + QStringLiteral("</Relationships>"))
        .toUtf8();
}

// Converts pixels to EMU at 9525 per pixel, so 44 pixels become 419100. NaN and infinity give 0,
// and huge values are clamped to ±9e18 so they stay inside long long.
long long emu(double pixels) {
    const double v = pixels * 9525.0;
    return std::isfinite(v) ? static_cast<long long>(std::clamp(v, -9e18, 9e18)) : 0;
}

// An empty colour writes an empty edge element, which means no line; any other colour gives a thin
// line in that colour.
QString borderEdge(const QString& edge, const QString& colour) {
    if (colour.isEmpty()) return QStringLiteral("<%1/>").arg(edge);
    return QStringLiteral("<%1 style=\"thin\"><color rgb=\"%2\"/></%1>").arg(edge, xmlEscape(colour));
}

}  // namespace

// Produces the shortest general form with at most digits significant digits, independent of
// locale, so the separator is always a dot: with 6 digits, 9.5 gives 9.5 and 17 gives 17. If
// to_chars fails, the text falls back to 0.
QString xlsxNumber(double value, int digits) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    if (ec != std::errc()) return QStringLiteral("0");
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}

// Joins every style field with a bar; styleIndex treats two styles with equal keys as one. The
// font size is rounded to 6 significant digits, so sizes that differ only beyond that share a key.
QString xlsxStyleKey(const XlsxStyle& s) {
    const QString bar = QStringLiteral("|");
    return s.fontName + bar + xlsxNumber(s.fontSize, 6) + bar + (s.bold ? QStringLiteral("1") : QStringLiteral("0")) +
           bar + s.fontColor + bar + number(s.horizontal) + bar + number(s.vertical) + bar +
           (s.wrapText ? QStringLiteral("1") : QStringLiteral("0")) + bar + s.numberFormat + bar + s.topBorderColor +
           bar + s.bottomBorderColor + bar + number(s.indent);
}

// Holds the font part of the style key; stylesXml uses it to share one font entry among styles
// that differ only in alignment, format or borders.
QString xlsxFontKey(const XlsxStyle& s) {
    const QString bar = QStringLiteral("|");
    return s.fontName + bar + xlsxNumber(s.fontSize, 6) + bar + (s.bold ? QStringLiteral("1") : QStringLiteral("0")) +
           bar + s.fontColor;
}

// Escapes the five XML-special characters and drops code units below 0x20 other than tab and
// newline, so a carriage return or other control character vanishes from the output.
QString xmlEscape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        switch (u) {
        case u'"': out += QStringLiteral("&quot;"); break;
        case u'&': out += QStringLiteral("&amp;"); break;
        case u'\'': out += QStringLiteral("&apos;"); break;
        case u'<': out += QStringLiteral("&lt;"); break;
        case u'>': out += QStringLiteral("&gt;"); break;
        default:
            if (u >= 0x20 || u == u'\t' || u == u'\n') out += ch;
        }
    }
    return out;
}

// Uses bijective base 26: column 1 is A, 26 is Z, and 28 is AB (28 gives B, then 1 gives A). A
// column of 0 or less yields the row number alone.
QString xlsxCellReference(int row, int column) {
    QString letters;
    for (int n = column; n > 0; n = (n - 1) / 26) letters.prepend(QChar(u'A' + (n - 1) % 26));
    return letters + number(row);
}

// Registering the default style first makes index 0 the plain style. stylesXml relies on this for
// font 0 and border 0, which the base format and the Normal cell style use.
XlsxWorkbook::XlsxWorkbook(const QString& name) : sheetName(name) { styleIndex(XlsxStyle()); }

// Returns the existing index for an identical key and otherwise appends. Indices are positions in
// styles and become cellXfs positions, so styles must never be removed or reordered.
int XlsxWorkbook::styleIndex(const XlsxStyle& style) {
    const QString key = xlsxStyleKey(style);
    auto found = styleKeys.constFind(key);
    if (found != styleKeys.constEnd()) return found.value();
    const int index = static_cast<int>(styles.size());
    styles.append(style);
    styleKeys.insert(key, index);
    return index;
}

// Writing the same cell twice replaces it; maxRow and maxColumn only ever grow.
void XlsxWorkbook::put(int row, int column, XlsxCell cell) {
    cells[row][column] = std::move(cell);
    maxColumn = std::max(maxColumn, column);
    maxRow = std::max(maxRow, row);
}

void XlsxWorkbook::setText(int row, int column, const QString& text, int style) {
    put(row, column, {XlsxCell::Text, text, 0.0, style});
}

void XlsxWorkbook::setNumber(int row, int column, double value, int style) {
    put(row, column, {XlsxCell::Number, QString(), value, style});
}

void XlsxWorkbook::setBlank(int row, int column, int style) { put(row, column, {XlsxCell::Blank, QString(), 0.0, style}); }

// Elements go in the order the worksheet schema fixes: sheet properties, dimension, views, format,
// columns, data, margins, page setup, drawing.
QByteArray XlsxWorkbook::sheetXml(bool hasPicture) const {
    QString x = kDeclaration;
    x += QStringLiteral("<worksheet") + attr(QStringLiteral("xmlns"), kMainNs) + attr(QStringLiteral("xmlns:r"), kRelNs) +
         QStringLiteral(">");
    if (fitToPage) x += QStringLiteral("<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>");
    // The used range runs from A1 to the largest written row and column, and is just A1 on an
    // empty sheet.
    x += QStringLiteral("<dimension ref=\"A1:%1\"/>").arg(xlsxCellReference(std::max(maxRow, 1), std::max(maxColumn, 1)));
    x += QStringLiteral("<sheetViews><sheetView") +
         attr(QStringLiteral("showGridLines"), hideGridLines ? QStringLiteral("0") : QStringLiteral("1")) +
         QStringLiteral(" tabSelected=\"1\" workbookViewId=\"0\">");
    // A frozen row needs at least one row above it. frozenPaneRow 10 freezes rows 1 to 9 (ySplit
    // 9) and makes A10 the first cell of the scrolling area.
    if (frozenPaneRow >= 2) {
        const QString cell = QStringLiteral("A") + number(frozenPaneRow);
        x += QStringLiteral("<pane") + attr(QStringLiteral("ySplit"), number(frozenPaneRow - 1)) +
             attr(QStringLiteral("topLeftCell"), cell) +
             QStringLiteral(" activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"") +
             attr(QStringLiteral("activeCell"), cell) + attr(QStringLiteral("sqref"), cell) + QStringLiteral("/>");
    }
    x += QStringLiteral("</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>");
    if (!columnWidths.empty()) {
        x += QStringLiteral("<cols>");
        for (const auto& [column, width] : columnWidths)
            x += QStringLiteral("<col") + attr(QStringLiteral("min"), number(column)) +
                 attr(QStringLiteral("max"), number(column)) + attr(QStringLiteral("width"), xlsxNumber(width, 6)) +
                 QStringLiteral(" customWidth=\"1\"/>");
        x += QStringLiteral("</cols>");
    }
    x += QStringLiteral("<sheetData>");
    // Heights are written only for rows that hold at least one cell, so a height set for a row
    // without cells is not emitted.
    for (const auto& [row, columns] : cells) {
        x += QStringLiteral("<row") + attr(QStringLiteral("r"), number(row));
        auto height = rowHeights.find(row);
        if (height != rowHeights.end())
            x += attr(QStringLiteral("ht"), xlsxNumber(height->second, 6)) + QStringLiteral(" customHeight=\"1\"");
        x += QStringLiteral(">");
        for (const auto& [column, cell] : columns) {
            const QString head = QStringLiteral("<c") + attr(QStringLiteral("r"), xlsxCellReference(row, column)) +
                                 attr(QStringLiteral("s"), number(cell.style));
            if (cell.kind == XlsxCell::Blank) {
                x += head + QStringLiteral("/>");
            } else if (cell.kind == XlsxCell::Text) {
                // Inline strings with xml:space preserve keep leading and trailing spaces.
                x += head + QStringLiteral(" t=\"inlineStr\"><is><t xml:space=\"preserve\">") + xmlEscape(cell.text) +
                     QStringLiteral("</t></is></c>");
            } else if (cell.kind == XlsxCell::Number) {
                // A value no spreadsheet can hold keeps only its style.
                if (std::isfinite(cell.number))
                    x += head + QStringLiteral("><v>") + xlsxNumber(cell.number, 15) + QStringLiteral("</v></c>");
                else
                    x += head + QStringLiteral("/>");
            }
        }
        x += QStringLiteral("</row>");
    }
    x += QStringLiteral("</sheetData>");
    x += QStringLiteral("<pageMargins left=\"0.55\" right=\"0.55\" top=\"0.6\" bottom=\"0.6\" header=\"0.3\" "
                        "footer=\"0.3\"/>");
    if (fitToPage)
        x += QStringLiteral("<pageSetup paperSize=\"9\" orientation=\"landscape\" fitToWidth=\"1\" fitToHeight=\"0\"/>");
    // The drawing reference uses rId1, matching the single relationship in the sheet's rels part
    // that writePackage adds.
    if (hasPicture) x += QStringLiteral("<drawing r:id=\"rId1\"/>");
    x += QStringLiteral("</worksheet>");
    return x.toUtf8();
}

// Makes three passes over styles: custom number formats first, then fonts and borders, then one
// cell format per style in the same order, so a cell's style index is its cellXfs position.
QByteArray XlsxWorkbook::stylesXml() const {
    QHash<QString, int> formatIds, fontIds, borderIds;
    QString formats, fonts, borders, xfs;
    for (const XlsxStyle& s : styles) {
        if (!s.numberFormat.isEmpty() && !formatIds.contains(s.numberFormat)) {
            // Custom format ids start at 164, above the built-in range, in first-seen order: the
            // first format becomes 164 and the next new one 165.
            const int id = 164 + static_cast<int>(formatIds.size());
            formatIds.insert(s.numberFormat, id);
            formats += QStringLiteral("<numFmt") + attr(QStringLiteral("numFmtId"), number(id)) +
                       attr(QStringLiteral("formatCode"), xmlEscape(s.numberFormat)) + QStringLiteral("/>");
        }
    }
    // Font and border ids are assigned in first-seen order. styles[0] is the default the
    // constructor registered, so its font and border get id 0.
    for (const XlsxStyle& s : styles) {
        const QString fontKey = xlsxFontKey(s);
        if (!fontIds.contains(fontKey)) {
            fontIds.insert(fontKey, static_cast<int>(fontIds.size()));
            fonts += QStringLiteral("<font>") + (s.bold ? QStringLiteral("<b/>") : QString()) +
                     QStringLiteral("<sz val=\"%1\"/>").arg(xlsxNumber(s.fontSize, 6)) +
                     QStringLiteral("<color rgb=\"%1\"/>").arg(xmlEscape(s.fontColor)) +
                     QStringLiteral("<name val=\"%1\"/>").arg(xmlEscape(s.fontName)) +
                     QStringLiteral("<family val=\"2\"/></font>");
        }
        // Borders differ only by their top and bottom colours; left, right and diagonal are always
        // empty.
        const QString borderKey = s.topBorderColor + QStringLiteral("|") + s.bottomBorderColor;
        if (!borderIds.contains(borderKey)) {
            borderIds.insert(borderKey, static_cast<int>(borderIds.size()));
            borders += QStringLiteral("<border><left/><right/>") + borderEdge(QStringLiteral("top"), s.topBorderColor) +
                       borderEdge(QStringLiteral("bottom"), s.bottomBorderColor) + QStringLiteral("<diagonal/></border>");
        }
    }
    for (const XlsxStyle& s : styles) {
        const int formatId = s.numberFormat.isEmpty() ? 0 : formatIds.value(s.numberFormat);
        QString alignment;
        // Alignment is written only when some field differs from the default, and applyAlignment
        // follows whether it was written.
        if (s.horizontal != 0 || s.vertical != 0 || s.wrapText || s.indent > 0) {
            // Indexed by the style's horizontal and vertical values. Out-of-range values write no
            // attribute, and vertical 0 leaves the default bottom alignment.
            static const char* const horizontals[] = {"", "left", "center", "right"};
            static const char* const verticals[] = {"", "center", "top"};
            alignment = QStringLiteral("<alignment");
            if (s.horizontal >= 1 && s.horizontal <= 3)
                alignment += attr(QStringLiteral("horizontal"), QString::fromLatin1(horizontals[s.horizontal]));
            if (s.vertical >= 1 && s.vertical <= 2)
                alignment += attr(QStringLiteral("vertical"), QString::fromLatin1(verticals[s.vertical]));
            if (s.wrapText) alignment += QStringLiteral(" wrapText=\"1\"");
            if (s.indent > 0) alignment += attr(QStringLiteral("indent"), number(s.indent));
            alignment += QStringLiteral("/>");
        }
        xfs += QStringLiteral("<xf") + attr(QStringLiteral("numFmtId"), number(formatId)) +
               attr(QStringLiteral("fontId"), number(fontIds.value(xlsxFontKey(s)))) + QStringLiteral(" fillId=\"0\"") +
               attr(QStringLiteral("borderId"),
                    number(borderIds.value(s.topBorderColor + QStringLiteral("|") + s.bottomBorderColor))) +
               QStringLiteral(" xfId=\"0\"") +
               attr(QStringLiteral("applyNumberFormat"), formatId != 0 ? QStringLiteral("1") : QStringLiteral("0")) +
               QStringLiteral(" applyFont=\"1\" applyBorder=\"1\"") +
               attr(QStringLiteral("applyAlignment"), alignment.isEmpty() ? QStringLiteral("0") : QStringLiteral("1")) +
               QStringLiteral(">") + alignment + QStringLiteral("</xf>");
    }

    QString x = kDeclaration + QStringLiteral("<styleSheet") + attr(QStringLiteral("xmlns"), kMainNs) + QStringLiteral(">");
    if (!formatIds.isEmpty())
        x += QStringLiteral("<numFmts count=\"%1\">").arg(formatIds.size()) + formats + QStringLiteral("</numFmts>");
    x += QStringLiteral("<fonts count=\"%1\">").arg(fontIds.size()) + fonts + QStringLiteral("</fonts>");
    // Writes only the two fills that spreadsheet applications reserve at ids 0 and 1; every cell
    // format uses fillId 0.
    x += QStringLiteral("<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                        "patternType=\"gray125\"/></fill></fills>");
    x += QStringLiteral("<borders count=\"%1\">").arg(borderIds.size()) + borders + QStringLiteral("</borders>");
    x += QStringLiteral("<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
                        "</cellStyleXfs>");
    x += QStringLiteral("<cellXfs count=\"%1\">").arg(styles.size()) + xfs + QStringLiteral("</cellXfs>");
    x += QStringLiteral("<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>");
    x += QStringLiteral("</styleSheet>");
    return x.toUtf8();
}

// The png default and the drawing override must appear exactly when writePackage adds the picture
// parts, so both depend on the same hasPicture flag.
QByteArray XlsxWorkbook::contentTypesXml(bool hasPicture) const {
    const QString office = QStringLiteral("application/vnd.openxmlformats-officedocument.");
    auto override = [](const QString& part, const QString& type) {
        return QStringLiteral("<Override") + attr(QStringLiteral("PartName"), part) +
               attr(QStringLiteral("ContentType"), type) + QStringLiteral("/>");
    };
    QString x = kDeclaration + QStringLiteral("<Types") +
                attr(QStringLiteral("xmlns"), kSchemas + QStringLiteral("package/2006/content-types")) +
                QStringLiteral(">");
    x += QStringLiteral("<Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>");
    x += QStringLiteral("<Default Extension=\"xml\" ContentType=\"application/xml\"/>");
    if (hasPicture) x += QStringLiteral("<Default Extension=\"png\" ContentType=\"image/png\"/>");
    x += override(QStringLiteral("/xl/workbook.xml"), office + QStringLiteral("spreadsheetml.sheet.main+xml"));
    x += override(QStringLiteral("/xl/worksheets/sheet1.xml"), office + QStringLiteral("spreadsheetml.worksheet+xml"));
    x += override(QStringLiteral("/xl/styles.xml"), office + QStringLiteral("spreadsheetml.styles+xml"));
    if (hasPicture) x += override(QStringLiteral("/xl/drawings/drawing1.xml"), office + QStringLiteral("drawing+xml"));
    x += override(QStringLiteral("/docProps/core.xml"),
                  QStringLiteral("application/vnd.openxmlformats-package.core-properties+xml"));
    x += override(QStringLiteral("/docProps/app.xml"), office + QStringLiteral("extended-properties+xml"));
    x += QStringLiteral("</Types>");
    return x.toUtf8();
}

// Uses a one-cell anchor whose column and row are zero-based, so pictureColumn 1 and pictureRow 1
// anchor at A1. Offsets and size are converted from pixels to EMU.
QByteArray XlsxWorkbook::drawingXml() const {
    const QString cx = number(emu(pictureWidth));
    const QString cy = number(emu(pictureHeight));
    QString x = kDeclaration + QStringLiteral("<xdr:wsDr") +
                attr(QStringLiteral("xmlns:xdr"), kSchemas + QStringLiteral("drawingml/2006/spreadsheetDrawing")) +
                attr(QStringLiteral("xmlns:a"), kSchemas + QStringLiteral("drawingml/2006/main")) +
                attr(QStringLiteral("xmlns:r"), kRelNs) + QStringLiteral("><xdr:oneCellAnchor>");
    x += QStringLiteral("<xdr:from><xdr:col>%1</xdr:col><xdr:colOff>%2</xdr:colOff><xdr:row>%3</xdr:row>"
                        "<xdr:rowOff>%4</xdr:rowOff></xdr:from>")
             .arg(number(pictureColumn - 1), number(emu(pictureColumnOffset)), number(pictureRow - 1),
                  number(emu(pictureRowOffset)));
    x += QStringLiteral("<xdr:ext cx=\"%1\" cy=\"%2\"/>").arg(cx, cy);
    // The same size appears in the anchor extent and the shape transform. The blip's rId1 must
    // match the relationship in drawing1.xml.rels, which points at media/logo.png.
    x += QStringLiteral("<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"2\" name=\"Sonvari\" descr=\"Sonvari\"/><xdr:cNvPicPr>"
                        "<a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill>"
                        "<a:blip r:embed=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr>"
                        "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"%1\" cy=\"%2\"/></a:xfrm>"
                        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>")
             .arg(cx, cy);
    x += QStringLiteral("<xdr:clientData/></xdr:oneCellAnchor></xdr:wsDr>");
    return x.toUtf8();
}

// Replaces the characters sheet names may not contain with spaces, trims, falls back to Bericht
// when nothing is left, and cuts to 31 characters. A name like Q1/Q2 becomes Q1 Q2.
QString XlsxWorkbook::safeSheetName() const {
    QString name = sheetName;
    for (QChar bad : {u':', u'\\', u'/', u'?', u'*', u'[', u']'}) name.replace(bad, u' ');
    name = name.trimmed();
    if (name.isEmpty()) name = QStringLiteral("Bericht");
    return name.left(31);
}

// Each call stamps the zip entries with the current local time and the core properties with the
// current UTC time, so two calls give different bytes.
QByteArray XlsxWorkbook::writePackage() const {
    const QDateTime local = QDateTime::currentDateTime();
    ZipArchive zip;
    zip.dosDate = dosDateOf(local.date().year(), local.date().month(), local.date().day());
    zip.dosTime = dosTimeOf(local.time().hour(), local.time().minute(), local.time().second());
    // An empty picturePng leaves out the picture parts, their rels and the png content type.
    const bool hasPicture = !picturePng.isEmpty();
    const QString relType = kRelNs + QStringLiteral("/");

    zip.addEntry("[Content_Types].xml", contentTypesXml(hasPicture));
    // Package-level rels: rId1 is the workbook, and rId2 and rId3 are the two property parts.
    zip.addEntry("_rels/.rels",
                 relationshipsPart(
                     relationship(QStringLiteral("rId1"), relType + QStringLiteral("officeDocument"),
                                  QStringLiteral("xl/workbook.xml")) +
                     relationship(QStringLiteral("rId2"),
                                  kPackageRelNs + QStringLiteral("/metadata/core-properties"),
                                  QStringLiteral("docProps/core.xml")) +
                     relationship(QStringLiteral("rId3"), relType + QStringLiteral("extended-properties"),
                                  QStringLiteral("docProps/app.xml"))));

    const QString created = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QString core = kDeclaration + QStringLiteral("<cp:coreProperties") +
                   attr(QStringLiteral("xmlns:cp"), kSchemas + QStringLiteral("package/2006/metadata/core-properties")) +
                   attr(QStringLiteral("xmlns:dc"), QStringLiteral("http://purl.org/dc/elements/1.1/")) +
                   attr(QStringLiteral("xmlns:dcterms"), QStringLiteral("http://purl.org/dc/terms/")) +
                   attr(QStringLiteral("xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance")) +
                   QStringLiteral(">");
    // An empty title falls back to the sheet name.
    core += QStringLiteral("<dc:title>") + xmlEscape(title.isEmpty() ? sheetName : title) +
            QStringLiteral("</dc:title><dc:creator>Sonvari</dc:creator><cp:lastModifiedBy>Sonvari</cp:lastModifiedBy>");
    core += QStringLiteral("<dcterms:created xsi:type=\"dcterms:W3CDTF\">%1</dcterms:created>"
                           "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">%1</dcterms:modified></cp:coreProperties>")
                .arg(created);
    zip.addEntry("docProps/core.xml", core.toUtf8());

    zip.addEntry("docProps/app.xml",
                 (kDeclaration + QStringLiteral("<Properties") +
                  attr(QStringLiteral("xmlns"), kSchemas + QStringLiteral("officeDocument/2006/extended-properties")) +
                  attr(QStringLiteral("xmlns:vt"), kSchemas + QStringLiteral("officeDocument/2006/docPropsVTypes")) +
                  QStringLiteral("><Application>Sonvari</Application></Properties>"))
                     .toUtf8());

    // The sheet name is cleaned by safeSheetName and then escaped; its r:id rId1 points at the
    // worksheet in workbook.xml.rels below.
    zip.addEntry("xl/workbook.xml",
                 (kDeclaration + QStringLiteral("<workbook") + attr(QStringLiteral("xmlns"), kMainNs) +
                  attr(QStringLiteral("xmlns:r"), kRelNs) +
                  QStringLiteral("><workbookPr/><bookViews><workbookView xWindow=\"0\" yWindow=\"0\" "
                                 "windowWidth=\"22000\" windowHeight=\"14000\"/></bookViews><sheets><sheet") +
                  attr(QStringLiteral("name"), xmlEscape(safeSheetName())) +
                  QStringLiteral(" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"))
                     .toUtf8());
    zip.addEntry("xl/_rels/workbook.xml.rels",
                 relationshipsPart(relationship(QStringLiteral("rId1"), relType + QStringLiteral("worksheet"),
                                                QStringLiteral("worksheets/sheet1.xml")) +
                                   relationship(QStringLiteral("rId2"), relType + QStringLiteral("styles"),
                                                QStringLiteral("styles.xml"))));
    // styles.xml is built from the full style list at this point, so it includes every style
    // registered before writePackage.
    zip.addEntry("xl/styles.xml", stylesXml());
    zip.addEntry("xl/worksheets/sheet1.xml", sheetXml(hasPicture));
    if (hasPicture) {
        zip.addEntry("xl/worksheets/_rels/sheet1.xml.rels",
                     relationshipsPart(relationship(QStringLiteral("rId1"), relType + QStringLiteral("drawing"),
                                                    QStringLiteral("../drawings/drawing1.xml"))));
        zip.addEntry("xl/drawings/drawing1.xml", drawingXml());
        zip.addEntry("xl/drawings/_rels/drawing1.xml.rels",
                     relationshipsPart(relationship(QStringLiteral("rId1"), relType + QStringLiteral("image"),
                                                    QStringLiteral("../media/logo.png"))));
        zip.addEntry("xl/media/logo.png", picturePng);
    }
    // finish returns the archive bytes; writeReportWorkbook hands them on to writeFileAtomically.
    return zip.finish();
}
