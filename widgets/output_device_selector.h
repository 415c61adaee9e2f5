#pragma once
// The output device selector of the mode card: a combo box that draws itself
// and opens a frameless popup with a painted list instead of Qt's drop-down.
// The window fills the combo box's item model and reacts to its index change.
#include <QComboBox>
#include <QFrame>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>

class OutputDeviceListView : public QListView {
    Q_OBJECT
public:
    explicit OutputDeviceListView(QWidget* parent = nullptr);

protected:
    bool viewportEvent(QEvent* event) override;
};

class OutputDeviceItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 42;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class OutputDevicePopup : public QFrame {
    Q_OBJECT
public:
    explicit OutputDevicePopup(QWidget* parent);

    // Fills the list from the combo box, sizes and places the popup under it
    // and shows it with the current row selected.
    void showBelow(QComboBox* combo);

    OutputDeviceListView* list = nullptr;
    std::function<void(int)> onSelected;  // the chosen row
    std::function<void()> onHidden;       // every time the popup hides

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

class OutputDeviceComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit OutputDeviceComboBox(QWidget* parent = nullptr);

    void showPopup() override;  // toggles the popup
    void hidePopup() override;

    // Where the popup goes, in global coordinates: 4 px below the combo box and
    // as wide, rows x 42 + 8 high but no more than the room below (at least
    // 50 px; it never flips upwards), kept 3 px from the right and 4 px from the
    // left edge of the screen's available area. An empty `available` (no
    // screen) leaves it unclamped.
    static QRect popupGeometry(const QRect& comboGlobal, int rows, const QRect& available);

    OutputDevicePopup* popup = nullptr;
    bool popupOpen = false;

protected:
    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
