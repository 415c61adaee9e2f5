#pragma once
// The shortcuts page of the menu panel: the seven global hotkeys with their
// key combinations; a hotkey that another program holds is marked "taken".
#include <QString>
#include <QWidget>
#include <array>

// One hotkey line, painted by hand: the label at the left, the combination
// right-aligned (modifiers, then the key in bold) and, when taken, the note
// under them.
class ShortcutsPageRow : public QWidget {
    Q_OBJECT
public:
    ShortcutsPageRow(const QString& label, const QString& modifiers, const QString& key, bool separatorAbove,
                     QWidget* parent = nullptr);

    // Marks the row taken (56 px, with the note and its accessible
    // description) or free (38 px); returns whether that changed anything.
    bool setTaken(bool taken);

    QString label;
    QString modifiers;  // ends in " + "
    QString key;
    bool separatorAbove = false;
    bool taken = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ShortcutsPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutsPageWidget(QWidget* parent = nullptr);

    // The hotkey id (1..7) of each row, in display order.
    static constexpr std::array<int, 7> kRowHotkeyIds{1, 2, 4, 5, 6, 3, 7};

    std::array<ShortcutsPageRow*, 7> rows{};
};
