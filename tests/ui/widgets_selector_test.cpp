/*
 * Checks the output-device selector: the static placement of its popup list below the selector
 * inside a screen's free area, its fixed sizes, the `popupOpen` flag through every way of opening
 * and closing, mouse toggling, and the colours of the closed selector and of the list rows. Each
 * fixture owns one top-level window, and every selector built by `showSelector` is its child, so
 * the selectors live until the test ends.
 */
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QStandardItemModel>
#include <QtTest/QTest>

#include "tests/support/sv_test.h"
#include "tests/ui/widgets_support.h"
#include "widgets/output_device_selector.h"

namespace {

class SelectorTest : public ::testing::Test {
protected:
    // Any widget needs the Qt application object, so it is made before each test.
    void SetUp() override { svtest::ensureQtApp(); }

    // A selector with `rows` devices in a shown window, as the mode card holds it.
    OutputDeviceComboBox* showSelector(int rows) {
        // The window is a fixture member: the selector is parented to it and never deleted by
        // hand.
        window.resize(380, 200);
        auto* combo = new OutputDeviceComboBox(&window);
        combo->setGeometry(16, 20, 348, 44);
        // Each row carries an id string as item data besides its shown name.
        for (int i = 0; i < rows; ++i) combo->addItem(QStringLiteral("Device %1").arg(i), QStringLiteral("id%1").arg(i));
        window.show();
        return combo;
    }

    QWidget window;
};

// `combo` and `available` are in global coordinates; `expected` is the popup rectangle that
// `popupGeometry` must return.
struct GeometryCase {
    const char* name;
    QRect combo;
    int rows;
    QRect available;
    QRect expected;
};

TEST_F(SelectorTest, PopupGeometry) {
    const QRect desk(0, 0, 1920, 1040);  // a 1080 p screen above a 40 px taskbar
    // Traced from the cases: the top is the selector's bottom plus 4 (200 + 44 + 4 = 248) and the
    // height is rows × 42 + 8 (3 rows give 134, 1 row gives 50, 8 rows give 344). Near the bottom
    // the height is cut to 1039 − 948 − 6 = 85. With no room it stays at 50 and does not flip
    // upward. At the right edge x becomes 1919 − 300 − 3 = 1616, and at the left edge it becomes
    // 4. An empty available rectangle disables the cut.
    const GeometryCase cases[] = {
        {"three rows", {100, 200, 300, 44}, 3, desk, {100, 248, 300, 3 * 42 + 8}},
        {"one row", {100, 200, 300, 44}, 1, desk, {100, 248, 300, 50}},
        {"eight rows at most", {100, 200, 300, 44}, 8, desk, {100, 248, 300, 344}},
        {"cut to the room below", {100, 900, 300, 44}, 8, desk, {100, 948, 300, 1039 - 948 - 6}},
        {"at least 50 px, never flipped up", {100, 1000, 300, 44}, 8, desk, {100, 1048, 300, 50}},
        {"kept inside on the right", {1700, 200, 300, 44}, 2, desk, {1919 - 300 - 3, 248, 300, 92}},
        {"kept inside on the left", {-40, 200, 300, 44}, 2, desk, {4, 248, 300, 92}},
        {"second screen", {2000, 100, 300, 44}, 4, {1920, 0, 1280, 984}, {2000, 148, 300, 176}},
        {"no screen", {100, 900, 300, 44}, 8, QRect(), {100, 948, 300, 344}},
    };
    // `popupGeometry` is static, so every case runs without building a widget.
    for (const GeometryCase& c : cases)
        EXPECT_EQ(OutputDeviceComboBox::popupGeometry(c.combo, c.rows, c.available), c.expected) << c.name;
}

TEST_F(SelectorTest, ConstructionAndRowHeight) {
    OutputDeviceComboBox combo;
    // 44 is the same selector height the geometry cases use, and 42 is the row height in their
    // sums.
    EXPECT_EQ(combo.height(), 44);
    EXPECT_EQ(combo.maxVisibleItems(), 8);
    EXPECT_EQ(combo.minimumContentsLength(), 24);
    EXPECT_EQ(combo.focusPolicy(), Qt::StrongFocus);
    EXPECT_FALSE(combo.popupOpen);
    ASSERT_NE(combo.popup, nullptr);
    OutputDeviceItemDelegate delegate;
    // The delegate's row height does not depend on the option or the index; a default option and
    // an invalid index still give 42.
    EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), QModelIndex()).height(), 42);
}

TEST_F(SelectorTest, PopupDoesNotOpenWhenEmptyOrDisabled) {
    OutputDeviceComboBox* combo = showSelector(0);
    // With no rows there is nothing to list, so the flag stays down.
    combo->showPopup();
    EXPECT_FALSE(combo->popupOpen);
    combo->addItem(QStringLiteral("Speakers"));
    combo->setEnabled(false);
    combo->showPopup();
    EXPECT_FALSE(combo->popupOpen);
    EXPECT_FALSE(combo->popup->isVisible());
}

// There are 12 rows, more than the 8 shown at most, so the expected geometry below is built with 8
// rows.
TEST_F(SelectorTest, OpenChooseAndClose) {
    OutputDeviceComboBox* combo = showSelector(12);
    combo->setCurrentIndex(2);

    combo->showPopup();
    EXPECT_TRUE(combo->popupOpen);
    ASSERT_TRUE(combo->popup->isVisible());
    EXPECT_EQ(combo->popup->list->model(), combo->model());
    EXPECT_EQ(combo->popup->list->currentIndex().row(), 2);
    // The expected rectangle uses the selector's global top-left, its size, and the free area of
    // the screen it is on.
    const QRect expected = OutputDeviceComboBox::popupGeometry(QRect(combo->mapToGlobal(QPoint(0, 0)), combo->size()), 8,
                                                               combo->screen()->availableGeometry());
    EXPECT_EQ(combo->popup->geometry(), expected);

    // A row out of range changes nothing but the focus; the popup stays.
    int changes = 0;
    // This counts index changes so the later steps can show that a re-pick of the current row
    // emits nothing.
    QObject::connect(combo, &QComboBox::currentIndexChanged, [&] { ++changes; });
    // Row 40 does not exist among the 12 rows.
    combo->popup->onSelected(40);
    EXPECT_EQ(combo->currentIndex(), 2);

    // Clicking a row chooses it and closes the popup, which clears the flag.
    OutputDeviceListView* list = combo->popup->list;
    // Emitting the view's signal directly tests the handling without a mouse.
    emit list->clicked(list->model()->index(5, 0));
    EXPECT_EQ(combo->currentIndex(), 5);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(combo->popup->isVisible());
    EXPECT_FALSE(combo->popupOpen);

    // Choosing the current row again closes without a change.
    combo->showPopup();
    // Row 5 is already current, so `changes` stays at 1.
    emit list->activated(list->model()->index(5, 0));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(combo->popupOpen);

    // A second open toggles it shut; hidePopup and an outside hide clear the flag.
    combo->showPopup();
    combo->showPopup();
    EXPECT_FALSE(combo->popupOpen);
    EXPECT_FALSE(combo->popup->isVisible());
    combo->showPopup();
    // Hiding the popup widget itself also drops the flag, so the flag follows the popup's hide and
    // not only `hidePopup`.
    combo->popup->hide();
    EXPECT_FALSE(combo->popupOpen);
    combo->showPopup();
    combo->hidePopup();
    EXPECT_FALSE(combo->popupOpen);
}

TEST_F(SelectorTest, ClickOnTheSelectorClosesAnOpenList) {
    OutputDeviceComboBox* combo = showSelector(4);
    // Real clicks need a mapped window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // (100, 22) is inside the selector at half its 44 px height.
    QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(100, 22));
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->popup->isVisible(); }));
    EXPECT_TRUE(combo->popupOpen);
    QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(100, 22));
    // This gives the second click's events time to be handled before the checks.
    QTest::qWait(50);
    EXPECT_FALSE(combo->popup->isVisible());
    EXPECT_FALSE(combo->popupOpen);
}

TEST_F(SelectorTest, ClosedSelectorLooksDisabledWithoutARoute) {
    OutputDeviceComboBox* combo = showSelector(2);
    QImage image = svtest::paintWidget(*combo);
    // (1, 22) lies in the left border at mid-height; (30, 22) lies in the fill.
    EXPECT_TRUE(svtest::near(image.pixelColor(1, 22), QColor(0x58a6ff), 30));  // 2 px accent border
    combo->setEnabled(false);
    image = svtest::paintWidget(*combo);
    EXPECT_FALSE(svtest::near(image.pixelColor(1, 22), QColor(0x58a6ff), 60));
    EXPECT_TRUE(svtest::near(image.pixelColor(30, 22), QColor(0x0a161a), 4));
}

TEST_F(SelectorTest, NoToolTips) {
    OutputDeviceComboBox* combo = showSelector(2);
    combo->setToolTip(QStringLiteral("never shown"));
    QHelpEvent onCombo(QEvent::ToolTip, QPoint(5, 5), QPoint(5, 5));
    // The selector takes the tool-tip event itself: it reports it as handled and accepts it, so no
    // tip shows.
    EXPECT_TRUE(QCoreApplication::sendEvent(combo, &onCombo));
    EXPECT_TRUE(onCombo.isAccepted());
    QHelpEvent onRow(QEvent::ToolTip, QPoint(5, 5), QPoint(5, 5));
    EXPECT_TRUE(QCoreApplication::sendEvent(combo->popup->list->viewport(), &onRow));
}

// Rows: the last one has no separator line; the selected one gets the accent
// outline.
TEST_F(SelectorTest, RowPainting) {
    // A bare list and model, without a selector, isolate the delegate's painting.
    QStandardItemModel model;
    for (int i = 0; i < 3; ++i) model.appendRow(new QStandardItem(QStringLiteral("Speakers %1").arg(i)));
    OutputDeviceListView list;
    list.setItemDelegate(new OutputDeviceItemDelegate(&list));
    list.setModel(&model);
    // The list is three rows high, so each row's separator lies on its last pixel line, y = row ×
    // 42 + 41.
    list.resize(300, 3 * 42);
    list.setCurrentIndex(model.index(0, 0));
    list.show();
    const QImage image = svtest::paintWidget(list);
    auto separatorAt = [&](int y) { return svtest::near(image.pixelColor(150, y), QColor(0x1d343a), 10); };
    EXPECT_TRUE(separatorAt(42 + 41));       // under row 1
    EXPECT_FALSE(separatorAt(2 * 42 + 41));  // the last row
    EXPECT_TRUE(svtest::near(image.pixelColor(150, 3), QColor(0x58a6ff), 60));  // selected row's outline

    // A row under the mouse gets its fill and keeps its separator.
    QTest::mouseMove(list.viewport(), QPoint(150, 42 + 21));
    QTest::qWait(20);
    const QImage hovered = svtest::paintWidget(list);
    // The hovered row is filled at x = 20; row 2 at y = 105 is not, and the separator at 83 is
    // still drawn.
    EXPECT_TRUE(svtest::near(hovered.pixelColor(20, 42 + 21), QColor(0x102a30), 4));
    EXPECT_FALSE(svtest::near(hovered.pixelColor(20, 2 * 42 + 21), QColor(0x102a30), 4));
    EXPECT_TRUE(svtest::near(hovered.pixelColor(150, 42 + 41), QColor(0x1d343a), 10));
}

}  // namespace
