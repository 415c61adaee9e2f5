#pragma once
// The side drawer's painted widgets: the panel, the dimming scrim beside it,
// the menu rows and the on/off switch of the sign-in form; plus the account
// header's avatar and the form's e-mail field.
#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

// One menu entry: glyph, label, an optional value or a chevron, and an unread
// dot. The label is kept by the row, not as the button text.
class DrawerRow : public QPushButton {
    Q_OBJECT
public:
    // Glyph kinds, as the drawer assigns them.
    enum Kind {
        Report = 1,
        SignOut = 2,
        News = 3,
        Goals = 4,
        Rate = 5,
        Feedback = 6,
        Shortcuts = 7,
        Settings = 8,
        Help = 9
    };

    DrawerRow(int kind, const QString& label, bool interactive, QWidget* parent = nullptr);

    int kind() const { return kind_; }
    const QString& label() const { return label_; }
    bool interactive() const { return interactive_; }
    const QString& valueText() const { return valueText_; }
    bool separatorAbove() const { return separatorAbove_; }
    bool dimLabel() const { return dimLabel_; }
    bool chevron() const { return chevron_; }
    bool badge() const { return badge_; }

    // Each change repaints the row.
    void setValueText(const QString& text);
    // A hairline on top; the content moves down by 6 px.
    void setSeparatorAbove(bool on);
    // The label in the muted colour while not hovered.
    void setDimLabel(bool on);
    void setChevron(bool on);
    void setBadge(bool on);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void paintGlyph(class QPainter& p, double g) const;

    int kind_;
    QString label_;
    bool interactive_;
    QString valueText_;
    bool separatorAbove_ = false;
    bool dimLabel_ = false;
    bool chevron_ = true;
    bool badge_ = false;
};

// The dimmed area beside the open drawer; a click on it closes the drawer.
class DrawerScrim : public QPushButton {
    Q_OBJECT
public:
    explicit DrawerScrim(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The drawer panel: continues the window's light, square corners except a
// rounded bottom left.
class DrawerSurface : public QWidget {
    Q_OBJECT
public:
    explicit DrawerSurface(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A checkable on/off switch, 38 x 22; the knob jumps, it is not animated.
class DrawerSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit DrawerSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The account header's 38 x 38 avatar: a ring, and in it the signed-in
// account's letter, or a head-and-shoulders outline while signed out.
class AccountAvatar : public QWidget {
    Q_OBJECT
public:
    explicit AccountAvatar(QWidget* parent = nullptr) : QWidget(parent) {}
    QString letter;  // upper case; empty when signed out

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The sign-in form's e-mail field: its completer's suggestions open on focus
// and on a click.
class AccountEmailEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit AccountEmailEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
    // Opens the completer's popup over all entries that match the trimmed
    // text; nothing without a completer or with an empty model.
    void showSuggestions();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};
