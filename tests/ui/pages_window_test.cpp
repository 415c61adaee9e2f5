// The pages in the window's page panel: each is refreshed as it opens, and the
// help page's links lead to the other pages.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtTest/QTest>

#include "app/autostart.h"
#include "tests/ui/pages_support.h"
#include "windows/pages/help_page.h"
#include "windows/pages/settings_page.h"
#include "windows/pages/shortcuts_page.h"

namespace {

class PagesInTheWindow : public svtest::PageWindowTest {};

// Opening page 7 must load the settings page from the stores. Autostart is switched on and three
// values are written before it opens, so the page must show start mode "tray" as tab 2, language
// "de" as tab 1, only the second tier box checked, and the version PageTest sets.
TEST_F(PagesInTheWindow, TheSettingsPageShowsTheStoreWhenItOpens) {
    ASSERT_NE(window->settingsPage, nullptr);
    ASSERT_TRUE(setAutostart(true));
    {
        // The braces end this QSettings object, and so write its values out, before the page reads
        // them.
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.setValue(QStringLiteral("ui/startMode"), QStringLiteral("tray"));
        s.setValue(QStringLiteral("Language"), QStringLiteral("de"));
        s.setValue(QStringLiteral("telemetry/extended"), true);
    }
    // Armed before opening, so the check further down shows that opening the page disarms it.
    window->settingsPage->heldResetArmed = true;
    window->openMenuPage(7);
    SettingsPageWidget* page = window->settingsPage;
    EXPECT_TRUE(page->autostartCheck->isChecked());
    EXPECT_EQ(page->startTabs->current, 2);
    EXPECT_EQ(page->languageTabs->current, 1);
    EXPECT_FALSE(page->tierChecks[0]->isChecked());
    EXPECT_TRUE(page->tierChecks[1]->isChecked());
    EXPECT_FALSE(page->heldResetArmed);
    EXPECT_EQ(page->versionLabel->text(), QStringLiteral("Sonvari 2.6.50"));
    EXPECT_EQ(page->heldCountLabel->text(), QStringLiteral("None saved"));
}

// Every hotkey but id 3 counts as registered. Id 3 sits in row 5, so only that row grows to 56 px,
// and once id 3 is registered the next opening shrinks it back to 38 px.
TEST_F(PagesInTheWindow, TheShortcutsPageMarksTheHotkeysThatAreNotOurs) {
    ASSERT_NE(window->shortcutsPage, nullptr);
    for (int id = 1; id <= 7; ++id) window->hotkeyRegistered[id] = id != 3;
    window->openMenuPage(5);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(window->shortcutsPage->rows[i]->height(), i == 5 ? 56 : 38) << i;
    window->hotkeyRegistered[3] = true;
    window->openMenuPage(5);
    EXPECT_EQ(window->shortcutsPage->rows[5]->height(), 38);
}

// Answer 5 is opened, and its link must switch to page 5 with the panel open. Reopening the help
// closes every answer, and the report link leads to page 4.
TEST_F(PagesInTheWindow, HelpLinksLeadToTheirPagesAndTheHelpOpensClosed) {
    HelpPage* help = window->helpPage;
    ASSERT_NE(help, nullptr);
    window->openMenuPage(8);
    QList<HelpItem*> items = help->findChildren<HelpItem*>(QStringLiteral("helpItem"));
    items[5]->row->click();
    ASSERT_TRUE(items[5]->row->isChecked());
    help->findChild<QPushButton*>(QStringLiteral("helpShortcutsOpen"))->click();
    EXPECT_EQ(window->currentPage, 5);
    EXPECT_TRUE(window->pageOpen);

    window->openMenuPage(8);
    for (HelpItem* item : items) EXPECT_FALSE(item->row->isChecked()) << "the help opens with every answer closed";
    help->findChild<QPushButton*>(QStringLiteral("helpReportOpen"))->click();
    EXPECT_EQ(window->currentPage, 4);
}

}  // namespace
