// The shortcuts page: the seven hotkeys with their combinations, and the rows
// of hotkeys another program holds marked taken when the page opens.
#include <gtest/gtest.h>

#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <QtTest/QTest>

#include "tests/ui/pages_support.h"
#include "windows/pages/shortcuts_page.h"
#include "windows/window/user_window.h"
#include "widgets/theme.h"

namespace {

class ShortcutsPage : public svtest::PageTest {};

// A process whose tables are German (the language is decided once per process).
SV_CHILD(german_shortcut_rows) {
    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).setValue(QStringLiteral("Language"), "de");
    // The parent's screen file belongs to the root it started in.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    svtest::ensureQtApp();
    ShortcutsPageWidget page;
    const bool ok = page.rows[0]->modifiers == QStringLiteral("Strg + Alt + ") && page.rows[0]->key == "A" &&
                    page.rows[4]->modifiers == QStringLiteral("Strg + Alt + Umschalt + ") &&
                    page.rows[4]->key == "3" && page.rows[6]->key == "L";
    page.rows[1]->setTaken(true);
    return ok && page.rows[1]->accessibleDescription() == QStringLiteral("Von einem anderen Programm belegt") ? 0 : 1;
}

TEST_F(ShortcutsPage, SevenRowsWithTheirCombinations) {
    ShortcutsPageWidget page;
    struct Row {
        const char* label;
        const char* modifiers;
        const char* key;
    } expected[] = {
        {"Regulation on/off", "Ctrl + Alt + ", "A"}, {"Switch mode", "Ctrl + Alt + ", "M"},
        {"Light mode", "Ctrl + Alt + Shift + ", "1"}, {"Normal mode", "Ctrl + Alt + Shift + ", "2"},
        {"Strong mode", "Ctrl + Alt + Shift + ", "3"}, {"Adopt volume", "Ctrl + Alt + ", "L"},
        {"Reset volume", "Ctrl + Alt + Shift + ", "L"},
    };
    for (int i = 0; i < 7; ++i) {
        const ShortcutsPageRow* row = page.rows[static_cast<std::size_t>(i)];
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->objectName(), QStringLiteral("shortcutsRow%1").arg(i));
        EXPECT_EQ(row->label, QLatin1String(expected[i].label));
        EXPECT_EQ(row->modifiers, QLatin1String(expected[i].modifiers));
        EXPECT_EQ(row->key, QLatin1String(expected[i].key));
        EXPECT_EQ(row->separatorAbove, i > 0) << "only the first row has no line above";
        EXPECT_FALSE(row->taken);
        EXPECT_EQ(row->height(), 38);
        EXPECT_EQ(row->accessibleName(), QStringLiteral("%1, %2%3").arg(QLatin1String(expected[i].label),
                                                                          QLatin1String(expected[i].modifiers),
                                                                          QLatin1String(expected[i].key)));
    }
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("shortcutsHint"))->text(),
              QStringLiteral("The shortcuts work everywhere, also in games."));
}

TEST_F(ShortcutsPage, KeyNamesFollowTheLanguageTheKeysDoNot) {
    EXPECT_EQ(svtest::runChild("german_shortcut_rows"), 0);
}

TEST_F(ShortcutsPage, ATakenRowGrowsAndSaysSo) {
    ShortcutsPageWidget page;
    ShortcutsPageRow* row = page.rows[5];
    EXPECT_TRUE(row->setTaken(true));
    EXPECT_EQ(row->height(), 56);
    EXPECT_EQ(row->accessibleDescription(), QStringLiteral("Taken by another program"));
    EXPECT_FALSE(row->setTaken(true)) << "no change the second time";
    EXPECT_TRUE(row->setTaken(false));
    EXPECT_EQ(row->height(), 38);
    EXPECT_TRUE(row->accessibleDescription().isEmpty());
}

// Where a row paints: the key block right-aligned in the text colour (free)
// or faded (taken), the note under it only when taken.
TEST_F(ShortcutsPage, RowsPaintTheirStateWhereItBelongs) {
    ShortcutsPageRow free(QStringLiteral("Adopt volume"), QStringLiteral("Ctrl + Alt + "), QStringLiteral("L"), true);
    free.resize(340, 38);
    ShortcutsPageRow taken(QStringLiteral("Adopt volume"), QStringLiteral("Ctrl + Alt + "), QStringLiteral("L"), false);
    taken.resize(340, 38);
    taken.setTaken(true);
    const QImage f = svtest::paintWidget(free);
    const QImage t = svtest::paintWidget(taken);
    ASSERT_EQ(t.height(), 56);
    // The key "L" at the right edge: bright when free, dim when taken.
    EXPECT_TRUE(svtest::anyNear(f, QRect(326, 12, 14, 14), ThemeColors::text, 40));
    EXPECT_FALSE(svtest::anyNear(t, QRect(326, 0, 14, 56), ThemeColors::text, 40));
    // The hairline above only where asked.
    EXPECT_TRUE(svtest::anyNear(f, QRect(100, 0, 10, 1), QColor(26, 26, 26), 6));
    EXPECT_TRUE(svtest::near(t.pixelColor(105, 0), Qt::black, 2));
    // The note in the lower part of a taken row only.
    EXPECT_TRUE(svtest::anyNear(t, QRect(0, 28, 160, 16), ThemeColors::muted, 40));
    // The label's text centred on 17 (taken) or the middle (free).
    EXPECT_TRUE(svtest::anyNear(t, QRect(0, 10, 60, 14), ThemeColors::text, 40));
    EXPECT_TRUE(svtest::anyNear(f, QRect(0, 12, 60, 14), ThemeColors::text, 40));
}

TEST_F(ShortcutsPage, AVeryLongLabelIsElidedButTheKeysStay) {
    ShortcutsPageRow row(QString(200, QLatin1Char('W')), QStringLiteral("Ctrl + Alt + Shift + "), QStringLiteral("L"),
                         false);
    row.resize(120, 38);
    const QImage image = svtest::paintWidget(row);
    // The key block is drawn whole at the right; the label keeps at least 40 px.
    EXPECT_TRUE(svtest::anyNear(image, QRect(110, 10, 10, 18), ThemeColors::text, 40));
    EXPECT_TRUE(svtest::anyNear(image, QRect(0, 10, 30, 18), ThemeColors::text, 40));
}

TEST_F(ShortcutsPage, LooksLikeThePanel) {
    ShortcutsPageWidget page;
    page.rows[5]->setTaken(true);
    const QImage image = picture(page, QStringLiteral("shortcuts"));
    EXPECT_FALSE(image.isNull());
}

// ---- the window's refresh ----

class ShortcutsWindow : public svtest::PageWindowTest {
protected:
    void SetUp() override {
        PageWindowTest::SetUp();
        if (!window->shortcutsPage) window->shortcutsPage = new ShortcutsPageWidget(window.get());
    }
};

TEST_F(ShortcutsWindow, RowsFollowTheRegisteredHotkeys) {
    // Row order is ids 1, 2, 4, 5, 6, 3, 7.
    struct Case {
        std::vector<int> takenIds;
        std::vector<int> takenRows;
    } cases[] = {
        {{}, {}},
        {{3}, {5}},
        {{7, 4}, {2, 6}},
        {{1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        for (int id = 1; id <= 7; ++id) window->hotkeyRegistered[id] = true;
        for (int id : c.takenIds) window->hotkeyRegistered[id] = false;
        window->openShortcutsPage();
        for (int i = 0; i < 7; ++i) {
            const bool taken = std::find(c.takenRows.begin(), c.takenRows.end(), i) != c.takenRows.end();
            const ShortcutsPageRow* row = window->shortcutsPage->rows[static_cast<std::size_t>(i)];
            EXPECT_EQ(row->taken, taken) << i;
            EXPECT_EQ(row->height(), taken ? 56 : 38) << i;
        }
    }
}

}  // namespace
