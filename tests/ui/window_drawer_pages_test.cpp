// The built pages in the page panel: which slots hold them, and the refresh
// that each one gets every time it opens.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>

#include "tests/ui/window_view_support.h"
#include "history/report/hearing_report_page.h"
#include "windows/pages/help_page.h"
#include "windows/pages/settings_page.h"
#include "windows/pages/shortcuts_page.h"
#include "widgets/page_chrome.h"

namespace {

// Each test drives the window built by the base fixture; the helpers below only reach into that
// window and hold no state of their own.
class DrawerPagesTest : public svtest::WindowViewTest {
protected:
    UserWindow& w() { return *window; }
    // A stack entry is expected to be a QScrollArea wrapping the page. An entry that is missing or
    // of another type gives nullptr, so a wrong slot shows up as a failed comparison with the page
    // pointer.
    QWidget* slot(int page) {
        auto* area = qobject_cast<QScrollArea*>(w().pageStack->widget(page));
        return area ? area->widget() : nullptr;
    }
    // Closing first makes the following openMenuPage a fresh opening, and it is these openings
    // that the tests count as refreshes.
    void reopen(int page) {
        w().closeMenuPage(false);
        w().openMenuPage(page);
    }
};

TEST_F(DrawerPagesTest, BuiltPagesSitInTheirSlots) {
    ASSERT_NE(w().shortcutsPage, nullptr);
    ASSERT_NE(w().settingsPage, nullptr);
    ASSERT_NE(w().helpPage, nullptr);
    EXPECT_EQ(slot(UserWindow::PageShortcuts), w().shortcutsPage);
    EXPECT_EQ(slot(UserWindow::PageSettings), w().settingsPage);
    EXPECT_EQ(slot(UserWindow::PageHelp), w().helpPage);
    ASSERT_NE(w().reportPage, nullptr);
    EXPECT_EQ(slot(UserWindow::PageReport), w().reportPage);
    // Slots 0, 5, 7 and 8 must all be laid out at the same 344 px width; the page index is
    // streamed into the failure so the wrong slot is named.
    for (int page : {0, 5, 7, 8}) EXPECT_EQ(slot(page)->width(), 344) << page;
}

TEST_F(DrawerPagesTest, ReportPageLoadsTheHistoryOnEveryOpening) {
    // The counter is read before opening, so only the change is checked and any load done while
    // the window was built does not matter.
    const int before = w().reportPage->loader.loadGeneration;
    w().openMenuPage(UserWindow::PageReport);
    EXPECT_EQ(w().reportPage->loader.loadGeneration, before + 1);
    // After a close the page must load again rather than reuse the first load: the generation goes
    // from before + 1 to before + 2.
    reopen(UserWindow::PageReport);
    EXPECT_EQ(w().reportPage->loader.loadGeneration, before + 2);
}

TEST_F(DrawerPagesTest, ShortcutsPageShowsTakenHotkeysOnEveryOpening) {
    // Ids 1 to 7 are marked registered except id 3, which stands for a hotkey that could not be
    // had. With rows ordered 1, 2, 4, 5, 6, 3, 7, id 3 lands at index 5.
    for (int id = 1; id <= 7; ++id) w().hotkeyRegistered[id] = id != 3;
    w().openMenuPage(UserWindow::PageShortcuts);
    // Rows in the order of ids 1, 2, 4, 5, 6, 3, 7: keep volume is the sixth.
    for (std::size_t i = 0; i < w().shortcutsPage->rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Only the row at index 5 is flagged taken, and only that row grows from 38 to 56 px.
        EXPECT_EQ(w().shortcutsPage->rows[i]->taken, i == 5);
        EXPECT_EQ(w().shortcutsPage->rows[i]->height(), i == 5 ? 56 : 38);
    }

    // Once id 3 registers, a reopen must clear the flag and bring every row back to 38 px, so the
    // state is recomputed on each opening.
    w().hotkeyRegistered[3] = true;
    reopen(UserWindow::PageShortcuts);
    for (ShortcutsPageRow* row : w().shortcutsPage->rows) {
        EXPECT_FALSE(row->taken);
        EXPECT_EQ(row->height(), 38);
    }
}

TEST_F(DrawerPagesTest, SettingsPageReadsTheStoreOnEveryOpening) {
    SettingsPageWidget* page = w().settingsPage;
    {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        settings.setValue(QStringLiteral("ui/startMode"), QStringLiteral("tray"));
        // The language value carries surrounding spaces and must still select tab 2, while the
        // plain tag en-US later selects tab 0.
        settings.setValue(QStringLiteral("Language"), QStringLiteral(" English "));
    }
    // The error is shown beforehand so the check after opening proves the opening hides it again.
    page->autostartError->show();
    w().openMenuPage(UserWindow::PageSettings);
    EXPECT_TRUE(page->autostartError->isHidden());
    // The start mode tray selects tab 2; window, set further down, selects tab 1.
    EXPECT_EQ(page->startTabs->current, 2);
    EXPECT_EQ(page->languageTabs->current, 2);
    // Only the prefix is compared, so the version text after it can change freely.
    EXPECT_TRUE(page->versionLabel->text().startsWith(QStringLiteral("Sonvari ")));

    {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        settings.setValue(QStringLiteral("ui/startMode"), QStringLiteral("window"));
        settings.setValue(QStringLiteral("Language"), QStringLiteral("en-US"));
    }
    reopen(UserWindow::PageSettings);
    EXPECT_EQ(page->startTabs->current, 1);
    EXPECT_EQ(page->languageTabs->current, 0);
}

TEST_F(DrawerPagesTest, HelpPageOpensWithEveryAnswerClosed) {
    // Only children named helpItem are collected; at least two are needed to have something for
    // the opening to close.
    const QList<HelpItem*> items = w().helpPage->findChildren<HelpItem*>(QStringLiteral("helpItem"));
    ASSERT_GE(items.size(), 2);
    // The items are expanded before the page opens, so closing them has to be the opening's own
    // work.
    items[0]->setExpandedQuietly(true);
    items[1]->setExpandedQuietly(true);
    w().openMenuPage(UserWindow::PageHelp);
    for (HelpItem* item : items) {
        EXPECT_FALSE(item->row->isChecked());
        EXPECT_TRUE(item->answerBox->isHidden());
    }
}

}  // namespace
