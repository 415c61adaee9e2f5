/*
 * Defines the two colour palettes and builds the style sheets and pre-styled widgets that the
 * pages share. Style helpers return Qt style sheet strings whose colours come either from the
 * palettes through QColor::name() or are written into the strings directly, so changing a palette
 * entry does not change every sheet. The widget factories create a widget with the given parent,
 * which then owns it, set its cursor, fixed size and sheet, and return it. programIconPicture
 * loads an icon file from the executable's directory, and makeProgramLogoLabel stays empty when
 * that fails.
 */
#include "widgets/theme.h"

#include <QCoreApplication>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ThemeColors {
// The values of accent, muted, disabled, border and surface also appear literally in the style
// strings below, so each change must be made in both places.
const QColor text(0xe6edf3);
const QColor accent(0x58a6ff);
const QColor accentHover(0x79c0ff);
const QColor muted(0x8b949e);
const QColor disabled(0x6e7681);
const QColor border(0x30363d);
const QColor surface(0x161b22);
const QColor panelEdge(0x1c2430);
const QColor background(0x0d1117);
const QColor ok(0x3fb950);
const QColor warn(0xd29922);
const QColor error(0xf85149);
const QColor keyFill(0x1a1f27);
const QColor keyBorder(0x363d47);
}  // namespace ThemeColors

namespace CardColors {
// Several entries repeat ThemeColors values but are separate objects; only the card styles read
// this palette.
const QColor background(0x161b22);
const QColor border(0x30363d);
const QColor text(0xe6edf3);
const QColor muted(0x8b949e);
const QColor link(0x79c0ff);
const QColor onAccent(0x0d1117);
const QColor accent(0x58a6ff);
const QColor starLight(0xf2cc60);
const QColor starEdge(0xe3b341);
}  // namespace CardColors

namespace {

// %1 is the normal text colour and %2 the hover colour; a disabled link uses a fixed colour
// whichever pair is passed.
QString linkButtonStyle(const char* color, const char* hover) {
    return QStringLiteral(
               "QPushButton{background:transparent;border:none;color:%1;font-size:12px;"
               "font-weight:600;padding:4px 0;text-align:left;}"
               "QPushButton:hover{color:%2;}"
               "QPushButton:disabled{color:#6e7681;}")
        .arg(QLatin1String(color), QLatin1String(hover));
}

// The button gets a pointing-hand cursor and the given style sheet.
QPushButton* makeStyledButton(const QString& text, QWidget* parent, const QString& style) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(style);
    return button;
}

// Plain text means the label never interprets markup in the text it is given; long text wraps.
QLabel* makeStyledLabel(const QString& text, QWidget* parent, const QString& style) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

QString accentLinkButtonStyle() { return linkButtonStyle("#58a6ff", "#79c0ff"); }

QString mutedLinkButtonStyle() { return linkButtonStyle("#8b949e", "#e6edf3"); }

// One sheet covers both QLineEdit and QPlainTextEdit; focus changes only the border, leaving the
// background as it was.
QString inputFieldStyle() {
    return QStringLiteral(
        "QLineEdit,QPlainTextEdit{background:#161b22;border:1px solid #30363d;border-radius:3px;"
        "padding:8px 10px;color:#e6edf3;font-size:12px;selection-background-color:#1f6feb;}"
        "QLineEdit:focus,QPlainTextEdit:focus{border:1px solid #58a6ff;background:#161b22;}"
        "QLineEdit::placeholder{color:#6e7681;}");
}

// Only vertical bars are styled; the zero-height add and sub lines remove the arrow buttons, so
// the 8 px bar is all track and handle.
QString scrollBarStyle() {
    return QStringLiteral(
        "QScrollBar:vertical{background:transparent;width:8px;margin:6px 1px;}"
        "QScrollBar::handle:vertical{background:#484f58;border-radius:4px;min-height:24px;}"
        "QScrollBar::handle:vertical:hover{background:#58a6ff;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}");
}

// A disabled button keeps a transparent background even when hovered.
QString accentOutlineButtonStyle() {
    return QStringLiteral(
        "QPushButton{background:transparent;border:1px solid #58a6ff;border-radius:3px;color:#e6edf3;"
        "font-size:12px;font-weight:600;padding:9px 18px;}"
        "QPushButton:hover{border-color:#79c0ff;color:#e6edf3;background:rgba(88,166,255,0.10);}"
        "QPushButton:disabled{border-color:#21262d;color:#6e7681;background:transparent;}");
}

namespace {

// Shape shared by every card button: radius 8, padding 8/14, 12 px bold.
const QString kCardRadius = QStringLiteral("8");
const QString kCardPadV = QStringLiteral("8");
const QString kCardPadH = QStringLiteral("14");
const QString kCardFont = QStringLiteral("12");

}  // namespace

// The text is always onAccent; the hover fill is the caller's background made lighter by a factor
// of 108, so it follows whatever colour is passed.
QString cardFilledButtonStyle(const QColor& background) {
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:%4px %5px;font-size:%6px;"
               "font-weight:700;}QPushButton:hover{background:%7;}")
        .arg(background.name(), CardColors::onAccent.name(), kCardRadius, kCardPadV, kCardPadH, kCardFont,
             background.lighter(108).name());
}

// As above, adding a pressed fill darker by 108 and a disabled look that takes the card border
// colour as background and muted as text.
QString cardFilledButtonStyleStates(const QColor& background) {
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:%4px %5px;font-size:%6px;"
               "font-weight:700;}QPushButton:hover{background:%7;}QPushButton:pressed{background:%8;}"
               "QPushButton:disabled{background:%9;color:%10;}")
        .arg(background.name(), CardColors::onAccent.name(), kCardRadius, kCardPadV, kCardPadH, kCardFont,
             background.lighter(108).name(), background.darker(108).name(), CardColors::border.name(),
             CardColors::muted.name());
}

// Hovering changes only the border, to the muted colour.
QString cardOutlineButtonStyle() {
    return QStringLiteral(
               "QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:%3px;padding:%4px %5px;"
               "font-size:%6px;font-weight:700;}QPushButton:hover{border-color:%7;}")
        .arg(CardColors::text.name(), CardColors::border.name(), kCardRadius, kCardPadV, kCardPadH, kCardFont,
             CardColors::muted.name());
}

// %8 fills two places, the hover border and the disabled text colour, both muted; the pressed
// background %9 is the border colour; the border width "1" is passed as %2.
QString cardOutlineButtonStyleStates() {
    return QStringLiteral(
               "QPushButton{background:transparent;color:%1;border:%2px solid %3;border-radius:%4px;padding:%5px %6px;"
               "font-size:%7px;font-weight:700;}QPushButton:hover{border-color:%8;}QPushButton:pressed{background:%9;}"
               "QPushButton:disabled{color:%8;}")
        .arg(CardColors::text.name(), QStringLiteral("1"), CardColors::border.name(), kCardRadius, kCardPadV,
             kCardPadH, kCardFont, CardColors::muted.name(), CardColors::border.name());
}

// Body text: 12 px in the theme's text colour, word-wrapped plain text.
QLabel* makeBodyLabel(const QString& text, QWidget* parent) {
    return makeStyledLabel(text, parent,
                           QStringLiteral("color:%1;font-size:12px;background:transparent;")
                               .arg(ThemeColors::text.name()));
}

// QIcon chooses the image that best fits 128 px; when that yields nothing the file is loaded
// directly, and a null pixmap comes back if both fail.
QPixmap programIconPicture() {
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico");
    QPixmap pixmap = QIcon(path).pixmap(QSize(128, 128), QIcon::Normal, QIcon::Off);
    if (pixmap.isNull()) pixmap.load(path);
    return pixmap;
}

// Scaled contents shrink the picture to the fixed 22 x 22 box; with no picture the label stays
// empty.
QLabel* makeProgramLogoLabel(const QString& objectName, QWidget* parent) {
    auto* logo = new QLabel(parent);
    logo->setObjectName(objectName);
    logo->setFixedSize(22, 22);
    logo->setScaledContents(true);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet(QStringLiteral("background:transparent;"));
    if (const QPixmap picture = programIconPicture(); !picture.isNull()) logo->setPixmap(picture);
    return logo;
}

// Hints are 11 px in the muted colour, wrapped and plain.
QLabel* makeHintLabel(const QString& text, QWidget* parent) {
    return makeStyledLabel(text, parent,
                           QStringLiteral("color:%1;font-size:11px;background:transparent;")
                               .arg(ThemeColors::muted.name()));
}

// Unlike body and hint labels, section labels neither wrap nor force plain text.
QLabel* makeSectionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:%1;font-size:12px;font-weight:600;background:transparent;")
                             .arg(ThemeColors::text.name()));
    return label;
}

// A subtle line is white at 6% opacity, otherwise 10%.
QFrame* makeSeparatorLine(QWidget* parent, bool subtle) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background:%1;")
                            .arg(subtle ? QStringLiteral("rgba(255,255,255,0.06)")
                                        : QStringLiteral("rgba(255,255,255,0.10)")));
    return line;
}

// The 13 px radius is half of the fixed 26 px, so the hover background is a circle;
// hoverBackground goes into the sheet as given.
QPushButton* headerIconButtonStyle(QWidget* parent, const QString& glyph, const QString& hoverBackground) {
    QPushButton* button = makeStyledButton(
        glyph, parent,
        QStringLiteral("QPushButton{background:transparent;border:none;color:%1;font-size:11px;border-radius:13px;}"
                       "QPushButton:hover{background:%2;color:white;}")
            .arg(ThemeColors::muted.name(), hoverBackground));
    button->setFixedSize(26, 26);
    return button;
}

// A disabled accent button also thins its border from 2 px to 1 px.
QPushButton* makeDrawerAccentButton(const QString& text, QWidget* parent) {
    QPushButton* button = makeStyledButton(
        text, parent,
        QStringLiteral("QPushButton{  background:qlineargradient(x1:0,y1:0,x2:0,y2:1,    stop:0 #0a2e2e,stop:1 #0e2329);"
                       "  border:2px solid %1;border-radius:10px;  color:#e0f4f0;font-size:12px;font-weight:700;"
                       "  padding:8px 4px;letter-spacing:0.5px;}"
                       "QPushButton:hover{background:#0f3535;}"
                       "QPushButton:disabled{background:#0a1e22;border:1px solid #1a3a44;  color:#3a6a70;}")
            .arg(ThemeColors::accentHover.name()));
    button->setFixedHeight(40);
    return button;
}

// The quiet button is 36 px high, 4 px lower than the accent button.
QPushButton* makeDrawerQuietButton(const QString& text, QWidget* parent) {
    QPushButton* button = makeStyledButton(
        text, parent,
        QStringLiteral("QPushButton{  background:#0a1e22;border:1px solid #1a3a44;border-radius:10px;"
                       "  color:#3a6a70;font-size:12px;font-weight:600;  padding:8px 4px;}"
                       "QPushButton:hover{background:#0e2a30;border-color:#2a5a64;  color:#5a9a9a;}"));
    button->setFixedHeight(36);
    return button;
}

// A null edit is ignored; focus widens the border to 2 px in accentHover.
void styleDrawerLineEdit(QLineEdit* edit, const QString& placeholder) {
    if (!edit) return;
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(38);
    edit->setStyleSheet(
        QStringLiteral("QLineEdit{background:#0a1e22;border:1px solid #1a3a44;  border-radius:10px;padding:0 12px;"
                       "color:#e0f4f0;font-size:12px;}"
                       "QLineEdit:focus{border:2px solid %1;background:#0e2a30;}"
                       "QLineEdit::placeholder{color:#3a6a70;}")
            .arg(ThemeColors::accentHover.name()));
}
