#pragma once
// A one-sheet spreadsheet in memory and its .xlsx package (Office Open XML,
// transitional), written without a spreadsheet library: cells (text as inline
// strings, numbers, styled blanks), column widths, row heights, deduplicated
// cell styles, a frozen pane, print fitting and one picture.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <map>

struct XlsxStyle {
    QString fontName = QStringLiteral("Segoe UI");
    double fontSize = 10.0;  // points
    bool bold = false;
    QString fontColor = QStringLiteral("FF11171D");  // ARGB
    int horizontal = 0;  // 0 general, 1 left, 2 center, 3 right
    int vertical = 0;    // 0 bottom, 1 center, 2 top
    bool wrapText = false;
    QString numberFormat;       // empty: General
    QString topBorderColor;     // empty: no border; else thin in this colour
    QString bottomBorderColor;
    int indent = 0;
};

struct XlsxCell {
    enum Kind : int { Blank = 0, Text = 1, Number = 2 };
    int kind = Blank;
    QString text;
    double number = 0.0;
    int style = 0;
};

class XlsxWorkbook {
public:
    explicit XlsxWorkbook(const QString& sheetName);

    // The index of the registered style equal to `style`, registering it first
    // when new. Index 0 is the default style.
    int styleIndex(const XlsxStyle& style);
    void setText(int row, int column, const QString& text, int style);
    void setNumber(int row, int column, double value, int style);
    void setBlank(int row, int column, int style);

    // The parts of the package and the package itself.
    QByteArray sheetXml(bool hasPicture) const;
    QByteArray stylesXml() const;
    QByteArray contentTypesXml(bool hasPicture) const;
    QByteArray drawingXml() const;
    QString safeSheetName() const;
    QByteArray writePackage() const;

    QString sheetName;
    QString title;  // document title; the sheet name when empty
    std::map<int, std::map<int, XlsxCell>> cells;  // 1-based row -> column -> cell
    std::map<int, double> columnWidths;            // character widths
    std::map<int, double> rowHeights;              // points
    QList<XlsxStyle> styles;
    QMap<QString, int> styleKeys;
    int maxRow = 1;
    int maxColumn = 1;
    int frozenPaneRow = 0;  // first scrolling row; below 2 no frozen pane
    bool hideGridLines = true;
    bool fitToPage = true;  // A4 landscape, one page wide
    QByteArray picturePng;  // empty: no picture
    int pictureRow = 1;
    int pictureColumn = 1;
    double pictureColumnOffset = 0.0;  // pixels at 96 per inch
    double pictureRowOffset = 0.0;
    double pictureWidth = 0.0;
    double pictureHeight = 0.0;

private:
    void put(int row, int column, XlsxCell cell);
};

// Identity of a style (its eleven fields) and of its font (four fields).
QString xlsxStyleKey(const XlsxStyle& style);
QString xlsxFontKey(const XlsxStyle& style);
// Text safe for XML character data and attributes: the five specials as
// entities, tab and line feed kept, other control characters dropped.
QString xmlEscape(const QString& text);
// "B12" for row 12, column 2; columns are bijective base 26 (27 is AA).
QString xlsxCellReference(int row, int column);
// A number in the general notation with at most `digits` significant digits,
// "." as decimal separator whatever the locale.
QString xlsxNumber(double value, int digits);
