// The settings page: what it shows comes from the Run key and the settings
// store, what the user changes goes back there; the two-step reset of the kept
// volumes; the log folder through the host's shell. And the window's side:
// the kept-volume count and the reset of all.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest/QTest>

#include "app/autostart.h"
#include "app/i18n_tables.h"
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"
#include "online/telemetry_manager.h"
#include "platform/shell.h"
#include "tests/ui/pages_support.h"
#include "windows/pages/settings_page.h"
#include "windows/window/user_window.h"

namespace {

using Sonvari::Consent::Tier;

using svtest::appSettings;

// The page lives inside a 340 by 900 holder that owns it and is sized to its own size hint;
// showing the holder and processing events gives the tabs real geometry, which clickTab needs.
class SettingsPage : public svtest::PageTest {
protected:
    // Deleting the holder deletes the page as its child, so the raw page pointer must not be used
    // afterwards.
    void TearDown() override {
        holder.reset();
        PageTest::TearDown();
    }
    void SetUp() override {
        PageTest::SetUp();
        holder = std::make_unique<QWidget>();
        holder->resize(340, 900);
        page = new SettingsPageWidget(holder.get());
        page->log = listen();
        page->resize(340, page->sizeHint().height());
        holder->show();
        QCoreApplication::processEvents();
    }

    static void clickTab(PageTabs* tabs, int index) {
        // Clicks the centre of the tab's rectangle; at() requires the index to be within the tabs.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRects().at(index).center().toPoint());
    }

    std::unique_ptr<QWidget> holder;
    SettingsPageWidget* page = nullptr;
};

// The start view is matched exactly: "window" gives 1 and "tray" 2, while "Window", "auto" and the
// unknown "mini" give 0. The language is matched loosely: "de" and "german" give 1, " English "
// with spaces and "EN" in capitals give 2, and "en-US" gives 0.
TEST_F(SettingsPage, RefreshShowsTheStoredChoices) {
    struct Case {
        QVariant startMode;  // invalid: not stored
        QVariant language;
        int startTab;
        int languageTab;
    } cases[] = {
        {QVariant(), QVariant(), 0, 0},
        {QStringLiteral("window"), QStringLiteral("de"), 1, 1},
        {QStringLiteral("tray"), QStringLiteral("german"), 2, 1},
        {QStringLiteral("Window"), QStringLiteral("  English "), 0, 2},  // start view compared exactly
        {QStringLiteral("auto"), QStringLiteral("en-US"), 0, 0},
        {QStringLiteral("mini"), QStringLiteral("EN"), 0, 2},
    };
    for (const Case& c : cases) {
        QSettings s = appSettings();
        // Both keys are removed first so a value from the previous case cannot leak into one that
        // stores nothing; sync makes the values readable before refresh.
        s.remove(QStringLiteral("ui/startMode"));
        s.remove(QStringLiteral("Language"));
        if (c.startMode.isValid()) s.setValue(QStringLiteral("ui/startMode"), c.startMode);
        if (c.language.isValid()) s.setValue(QStringLiteral("Language"), c.language);
        s.sync();
        page->refresh();
        EXPECT_EQ(page->startTabs->current, c.startTab) << c.startMode.toString().toStdString();
        EXPECT_EQ(page->languageTabs->current, c.languageTab) << c.language.toString().toStdString();
    }
    EXPECT_TRUE(lines.empty()) << "a refresh changes nothing and logs nothing";
    // The value keeps the last case's spelling, so refresh only reads and never normalises what it
    // finds.
    EXPECT_EQ(appSettings().value(QStringLiteral("Language")).toString(), QStringLiteral("EN"));
}

TEST_F(SettingsPage, RefreshShowsAutostartTiersAndVersion) {
    // The error line is shown first so refresh can be seen to hide it. The two passes set
    // autostart and the tiers in opposite directions, so a check read from the wrong key fails in
    // one of them.
    page->autostartError->show();
    for (const bool on : {true, false}) {
        ASSERT_TRUE(setAutostart(on));
        QSettings s = appSettings();
        s.setValue(QStringLiteral("telemetry/anonymous"), on);
        s.setValue(QStringLiteral("telemetry/extended"), !on);
        s.remove(QStringLiteral("telemetry/aiTraining"));
        s.sync();
        page->refresh();
        EXPECT_EQ(page->autostartCheck->isChecked(), on);
        EXPECT_EQ(page->tierChecks[0]->isChecked(), on);
        EXPECT_EQ(page->tierChecks[1]->isChecked(), !on);
        EXPECT_FALSE(page->tierChecks[2]->isChecked()) << "missing counts as off";
        EXPECT_TRUE(page->autostartError->isHidden());
    }
    EXPECT_EQ(page->versionLabel->text(), QStringLiteral("Sonvari 2.6.50"));
    // With plain text format the label shows the version literally and never as markup.
    EXPECT_EQ(page->versionLabel->textFormat(), Qt::PlainText);
}

TEST_F(SettingsPage, TheAutostartCheckSwitchesTheRunKey) {
    // Turning autostart off and refreshing first means the first click is known to switch it on;
    // each click must change the Run key, the check and the log together.
    ASSERT_TRUE(setAutostart(false));
    page->refresh();
    QTest::mouseClick(page->autostartCheck, Qt::LeftButton);
    EXPECT_TRUE(isAutostartRegistered());
    EXPECT_TRUE(page->autostartCheck->isChecked());
    EXPECT_TRUE(page->autostartError->isHidden());
    QTest::mouseClick(page->autostartCheck, Qt::LeftButton);
    EXPECT_FALSE(isAutostartRegistered());
    EXPECT_FALSE(page->autostartCheck->isChecked());
    EXPECT_EQ(lines, (std::vector<std::string>{"SETTINGS: autostart on", "SETTINGS: autostart off"}));
}

// Tab clicks and direct calls both write the setting and log one line, in call order. Out-of-range
// indices are clamped: 5 gives tray and -1 auto for the start view, 9 gives en for the language;
// language 0 removes the stored choice.
TEST_F(SettingsPage, StartViewAndLanguageAreWrittenAndLogged) {
    clickTab(page->startTabs, 1);
    EXPECT_EQ(appSettings().value(QStringLiteral("ui/startMode")).toString(), QStringLiteral("window"));
    EXPECT_EQ(page->startTabs->current, 1);
    clickTab(page->languageTabs, 2);
    EXPECT_EQ(appSettings().value(QStringLiteral("Language")).toString(), QStringLiteral("en"));

    struct Case {
        int index;
        const char* startWord;
        int tab;
    } cases[] = {{5, "tray", 2}, {-1, "auto", 0}, {2, "tray", 2}, {0, "auto", 0}};
    for (const Case& c : cases) {
        page->setStartView(c.index);
        EXPECT_EQ(appSettings().value(QStringLiteral("ui/startMode")).toString(), QLatin1String(c.startWord));
        EXPECT_EQ(page->startTabs->current, c.tab);
    }
    page->setLanguage(1);
    EXPECT_EQ(appSettings().value(QStringLiteral("Language")).toString(), QStringLiteral("de"));
    page->setLanguage(0);
    EXPECT_FALSE(appSettings().contains(QStringLiteral("Language"))) << "automatic removes the choice";
    EXPECT_EQ(page->languageTabs->current, 0);
    page->setLanguage(9);
    EXPECT_EQ(appSettings().value(QStringLiteral("Language")).toString(), QStringLiteral("en"));

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "SETTINGS: start view window", "SETTINGS: language en (after restart)",
                         "SETTINGS: start view tray", "SETTINGS: start view auto", "SETTINGS: start view tray",
                         "SETTINGS: start view auto", "SETTINGS: language de (after restart)",
                         "SETTINGS: language auto (after restart)", "SETTINGS: language en (after restart)"}));
}

TEST_F(SettingsPage, TierChecksCallTheWindowWithTierAndState) {
    // The first click comes before any callback is set and must be ignored; after that, each check
    // reports its own index as the tier with its new state, so the second click on check 2 turns
    // that tier off.
    QTest::mouseClick(page->tierChecks[1], Qt::LeftButton);  // no callable yet: nothing happens
    std::vector<std::pair<int, bool>> calls;
    page->onTierChanged = [&](Tier tier, bool on) { calls.emplace_back(static_cast<int>(tier), on); };
    QTest::mouseClick(page->tierChecks[2], Qt::LeftButton);
    QTest::mouseClick(page->tierChecks[0], Qt::LeftButton);
    QTest::mouseClick(page->tierChecks[2], Qt::LeftButton);
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{2, true}, {0, true}, {2, false}}));
    EXPECT_EQ(page->tierChecks[0]->objectName(), QStringLiteral("settingsStats"));
    EXPECT_EQ(page->tierChecks[1]->objectName(), QStringLiteral("settingsExtended"));
    EXPECT_EQ(page->tierChecks[2]->objectName(), QStringLiteral("settingsAiTraining"));
}

// heldCount is cleared at the start of each case so the first case really has no counter. Without
// one, or with a count of zero or less, the label reads "None saved" in the muted colour and the
// button is disabled; positive counts use the text colour, singular for 1.
TEST_F(SettingsPage, HeldCountTextsAndResetButton) {
    struct Case {
        bool set;
        int count;
        const char* text;
        const char* colour;
        bool enabled;
    } cases[] = {
        {false, 7, "None saved", "#8b949e", false}, {true, -3, "None saved", "#8b949e", false},
        {true, 0, "None saved", "#8b949e", false},  {true, 1, "1 app saved", "#e6edf3", true},
        {true, 12, "12 apps saved", "#e6edf3", true},
    };
    for (const Case& c : cases) {
        page->heldCount = nullptr;
        if (c.set) page->heldCount = [n = c.count] { return n; };
        page->refreshHeldCount();
        EXPECT_EQ(page->heldCountLabel->text(), QLatin1String(c.text)) << c.count;
        EXPECT_EQ(page->heldCountLabel->styleSheet(),
                  QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(QLatin1String(c.colour)));
        EXPECT_EQ(page->heldResetButton->isEnabled(), c.enabled) << c.count;
    }
}

// The first click only arms the reset: new text, a warning colour appended after the regular
// style, and a 4 s single-shot timer. The second click runs onResetHeld once and disarms; since
// the callback sets held to 0, the label and the disabled button show that the count is read again
// afterwards.
TEST_F(SettingsPage, ResetAskesOnceMoreThenResets) {
    int held = 3;
    int resets = 0;
    page->heldCount = [&] { return held; };
    page->onResetHeld = [&] {
        ++resets;
        held = 0;
    };
    page->refresh();
    QPushButton* button = page->heldResetButton;
    ASSERT_TRUE(button->isEnabled());

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(page->heldResetArmed);
    EXPECT_EQ(button->text(), QStringLiteral("Really reset all?"));
    EXPECT_TRUE(button->styleSheet().endsWith(QStringLiteral("QPushButton{color:#d29922;}QPushButton:hover{color:#e6edf3;}")));
    EXPECT_TRUE(page->heldResetTimer->isActive());
    EXPECT_TRUE(page->heldResetTimer->isSingleShot());
    EXPECT_EQ(page->heldResetTimer->interval(), 4000);
    EXPECT_EQ(resets, 0);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(page->heldResetArmed);
    EXPECT_FALSE(page->heldResetTimer->isActive());
    EXPECT_EQ(button->text(), QStringLiteral("Reset all"));
    EXPECT_EQ(button->styleSheet(), mutedLinkButtonStyle());
    EXPECT_EQ(page->heldCountLabel->text(), QStringLiteral("None saved"));
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(SettingsPage, TheConfirmationRunsOutWithoutResetting) {
    int resets = 0;
    page->heldCount = [] { return 2; };
    page->onResetHeld = [&] { ++resets; };
    page->refresh();
    QTest::mouseClick(page->heldResetButton, Qt::LeftButton);
    ASSERT_TRUE(page->heldResetArmed);
    // The 4 s are the timer's; here it runs out at once.
    page->heldResetTimer->start(1);
    // QTRY processes events for up to 5 s until the timeout has disarmed the page; after that a
    // click only arms it again, and no reset happens.
    QTRY_VERIFY_WITH_TIMEOUT(!page->heldResetArmed, 5000);
    EXPECT_EQ(page->heldResetButton->text(), QStringLiteral("Reset all"));
    QTest::mouseClick(page->heldResetButton, Qt::LeftButton);
    EXPECT_TRUE(page->heldResetArmed) << "the next click asks again";
    EXPECT_EQ(resets, 0);
    // Opening the page again disarms it.
    page->refresh();
    EXPECT_FALSE(page->heldResetArmed);
    EXPECT_EQ(resets, 0);
}

TEST_F(SettingsPage, TheLogFolderOpensThroughTheShellAndIsLoggedAfterwards) {
    // The app data folder is deleted first so the click has to create it; the log lambda notes how
    // many shell calls existed when the line was written.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(folder).removeRecursively();
    sv::host::clearShellRecords();
    std::size_t recordsAtLog = 0;
    page->log = [&](const QString& line) {
        recordsAtLog = sv::host::shellRecords().size();
        lines.push_back(line.toStdString());
    };
    QPushButton* button = page->findChild<QPushButton*>(QStringLiteral("settingsOpenLogs"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(QFileInfo(folder).isDir()) << "made when missing";
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, "done");
    // Both paths are brought to forward slashes and cleaned before they are compared.
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(records[0].file).replace(QLatin1Char('\\'), QLatin1Char('/'))),
              QDir::cleanPath(folder));
    EXPECT_EQ(recordsAtLog, 1u) << "the line follows the open";
    EXPECT_EQ(lines, std::vector<std::string>{"SETTINGS: log folder opened"});
}

TEST_F(SettingsPage, LooksLikeThePanel) {
    // With two apps counted, the picture is taken at 900 px height; the section label must show
    // the text colour near the top left, and the page must hold at least six frames.
    page->heldCount = [] { return 2; };
    page->refresh();
    const QImage image = picture(*page, QStringLiteral("settings"), 900);
    // The section label is bold text colour, the error line stays hidden.
    EXPECT_TRUE(page->autostartError->isHidden());
    EXPECT_TRUE(svtest::anyNear(image, QRect(20, 6, 80, 16), ThemeColors::text, 40));
    EXPECT_EQ(page->findChildren<QFrame*>().size() >= 6, true);
}

// ---- the window's side ----

class SettingsWindow : public svtest::PageWindowTest {
protected:
    void SetUp() override {
        PageWindowTest::SetUp();
        // When the window has not built its settings page yet, the test asks it to build one,
        // parented to the window.
        page = window->settingsPage ? window->settingsPage : window->buildSettingsPage(window.get());
    }
    SettingsPageWidget* page = nullptr;
};

// Without an engine the count comes from the stored setting: three well-formed entries plus "junk"
// give 3. Arming and confirming the reset removes the whole setting and clears adoptHeldKey, which
// was set to the first entry's key.
TEST_F(SettingsWindow, WithoutAnEngineTheStoredHoldsAreCountedAndRemoved) {
    appSettings().setValue(QString::fromLatin1(Sonvari::kAppVolumeHoldSetting),
                           QStringLiteral("00000000000000a1:250;00000000000000b2:100;junk;00000000000000c3:400;"));
    window->adoptHeldKey = 0xa1;
    window->refreshSettingsPage();
    EXPECT_EQ(window->heldAppCount(), 3);
    EXPECT_EQ(page->heldCountLabel->text(), QStringLiteral("3 apps saved"));
    QTest::mouseClick(page->heldResetButton, Qt::LeftButton);
    QTest::mouseClick(page->heldResetButton, Qt::LeftButton);
    EXPECT_FALSE(appSettings().contains(QString::fromLatin1(Sonvari::kAppVolumeHoldSetting)));
    EXPECT_EQ(window->adoptHeldKey, 0u);
    EXPECT_EQ(page->heldCountLabel->text(), QStringLiteral("None saved"));
    // A reset with nothing held still goes through (and is logged with 0).
    window->resetAllHeldVolumes();
    EXPECT_EQ(window->heldAppCount(), 0);
}

// With an engine, its hold table is counted. A pending single reset in adoptResetKey is subtracted
// only when the table holds that key: 0x22 drops the count to 1, 0x99 leaves it at 2. A reset of
// all raises adoptResetAll, and the count reads 0 while it is pending.
TEST_F(SettingsWindow, WithAnEngineItsTableCountsAndTheResetGoesToTheEngine) {
    auto* engine = new Sonvari::AudioEngine(window.get());
    window->engine = engine;
    engine->holdTable.releaseAll();
    ASSERT_TRUE(engine->holdTable.set(0x11, 3.0f, true));
    ASSERT_TRUE(engine->holdTable.set(0x22, 5.0f, true));
    EXPECT_EQ(window->heldAppCount(), 2);
    engine->adoptResetKey.store(0x22);
    EXPECT_EQ(window->heldAppCount(), 1) << "a single reset on its way is not counted";
    engine->adoptResetKey.store(0x99);
    EXPECT_EQ(window->heldAppCount(), 2) << "a key the table does not hold";
    engine->adoptResetKey.store(0);
    window->adoptHeldKey = 0x11;
    window->resetAllHeldVolumes();
    EXPECT_TRUE(engine->adoptResetAll.load());
    EXPECT_EQ(window->heldAppCount(), 0) << "the reset of all is pending";
    EXPECT_EQ(window->adoptHeldKey, 0u);
    // The window's pointer is cleared before the engine is deleted, so the window never points at
    // a freed engine.
    window->engine = nullptr;
    delete engine;
}

// Starting with only the extended tier on, a click on check 2 must turn on exactly the AI-training
// tier, in the manager and in the stored settings; a click on check 1 then turns extended off.
TEST_F(SettingsWindow, ATierClickChangesThatTierOfTheTelemetryConsent) {
    Sonvari::TelemetryManager* telemetry = window->telemetry;
    ASSERT_NE(telemetry, nullptr);
    telemetry->setConsent(false, true, false);
    window->refreshSettingsPage();
    QTest::mouseClick(page->tierChecks[2], Qt::LeftButton);
    EXPECT_EQ(std::tuple(telemetry->anonymous, telemetry->extended, telemetry->aiTraining),
              std::tuple(false, true, true));
    EXPECT_TRUE(appSettings().value(QStringLiteral("telemetry/aiTraining")).toBool());
    QTest::mouseClick(page->tierChecks[1], Qt::LeftButton);
    EXPECT_FALSE(telemetry->extended);
    EXPECT_FALSE(appSettings().value(QStringLiteral("telemetry/extended")).toBool());
    EXPECT_EQ(appSettings().value(QStringLiteral("telemetry/consentVersion")).toString(), "2.0");

    // Without a manager (the UI preview has none) a click changes nothing.
    window->telemetry = nullptr;
    // With the manager pointer cleared, the click on the stats check leaves the stored anonymous
    // tier off; the pointer is restored for the rest of the fixture.
    QTest::mouseClick(page->tierChecks[0], Qt::LeftButton);
    EXPECT_FALSE(appSettings().value(QStringLiteral("telemetry/anonymous")).toBool());
    window->telemetry = telemetry;
}

}  // namespace
