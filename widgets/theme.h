#pragma once
// The program's one dark look: the two colour palettes and the builders of the
// style sheets and small widgets that every page shares. Painted widgets take
// their colours from the palettes; style sheets carry them as #rrggbb literals.
#include <QColor>
#include <QString>

class QFrame;
class QPixmap;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Window, drawer, pages and tour overlay.
namespace ThemeColors {
extern const QColor text;         // #e6edf3
extern const QColor accent;       // #58a6ff
extern const QColor accentHover;  // #79c0ff
extern const QColor muted;        // #8b949e
extern const QColor disabled;     // #6e7681
extern const QColor border;       // #30363d
extern const QColor surface;      // #161b22
extern const QColor panelEdge;    // #1c2430
extern const QColor background;   // #0d1117
extern const QColor ok;           // #3fb950
extern const QColor warn;         // #d29922
extern const QColor error;        // #f85149
extern const QColor keyFill;      // #1a1f27
extern const QColor keyBorder;    // #363d47
}  // namespace ThemeColors

// Message cards, the rating card and card buttons.
namespace CardColors {
extern const QColor background;  // #161b22
extern const QColor border;      // #30363d
extern const QColor text;        // #e6edf3
extern const QColor muted;       // #8b949e
extern const QColor link;        // #79c0ff
extern const QColor onAccent;    // #0d1117, text on filled card buttons
extern const QColor accent;      // #58a6ff
extern const QColor starLight;   // #f2cc60, top of a filled rating star
extern const QColor starEdge;    // #e3b341, outline of a filled rating star
}  // namespace CardColors

// Style sheets, built afresh on every call.
QString accentLinkButtonStyle();
QString mutedLinkButtonStyle();
QString inputFieldStyle();
QString scrollBarStyle();
QString accentOutlineButtonStyle();

// Buttons on message cards and the rating card: filled with a colour (text in
// CardColors::onAccent) or outlined; the "States" variants add pressed and
// disabled looks.
QString cardFilledButtonStyle(const QColor& background);
QString cardFilledButtonStyleStates(const QColor& background);
QString cardOutlineButtonStyle();
QString cardOutlineButtonStyleStates();

// The program icon ("sonvari.ico" beside the executable) rendered at 128 x 128,
// else the file read as a plain picture; a null picture when there is none.
QPixmap programIconPicture();
// The 22 x 22 logo of a header: that picture scaled, empty without the file.
QLabel* makeProgramLogoLabel(const QString& objectName, QWidget* parent);

// Widget builders: the parent owns what they return.
QLabel* makeBodyLabel(const QString& text, QWidget* parent);
QLabel* makeHintLabel(const QString& text, QWidget* parent);
QLabel* makeSectionLabel(const QString& text, QWidget* parent);
QFrame* makeSeparatorLine(QWidget* parent, bool subtle);
// A 26 x 26 round glyph button of the window header (minimise "─" on
// "#1a2e32", close "✕" on "#3a1020").
QPushButton* headerIconButtonStyle(QWidget* parent, const QString& glyph, const QString& hoverBackground);
QPushButton* makeDrawerAccentButton(const QString& text, QWidget* parent);
QPushButton* makeDrawerQuietButton(const QString& text, QWidget* parent);
void styleDrawerLineEdit(QLineEdit* edit, const QString& placeholder);
