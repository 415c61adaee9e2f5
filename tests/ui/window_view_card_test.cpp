/*
 * Checks the main window's cards through the shared window fixture: the page it opens on and the
 * parts it keeps hidden, the view buttons, the three mode buttons, the regulation scope buttons
 * with their hint line, the output device list and the tooltip style rule. A button's look is read
 * back only from its style sheet, through lookOf and activeBorder, and stored choices only from
 * the settings store. Most cases set window fields directly and then call the matching refresh
 * method, because the buttons change only when that method runs.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QApplication>
#include <QFile>
#include <QStackedWidget>

#include "app/i18n_tables.h"
#include "tests/ui/window_view_support.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/output_device_selector.h"

namespace {

using svtest::WindowViewTest;

// Which of the three card looks a button has.
enum class Look { Idle, Active, Unavailable };

// A dashed border is tested first, so a sheet holding both a dashed and a solid two-pixel border
// counts as Unavailable; any sheet with neither counts as Idle.
Look lookOf(const QPushButton* button) {
    const QString sheet = button->styleSheet();
    if (sheet.contains(QStringLiteral("dashed"))) return Look::Unavailable;
    if (sheet.contains(QStringLiteral("border:2px solid"))) return Look::Active;
    return Look::Idle;
}

// 17 is the length of "border:2px solid ", and 7 characters is one "#rrggbb" colour; for
// "border:2px solid #79c0ff;" this returns "#79c0ff". A sheet without that border gives an empty
// string.
QString activeBorder(const QPushButton* button) {
    const QString sheet = button->styleSheet();
    const int at = sheet.indexOf(QStringLiteral("border:2px solid "));
    return at < 0 ? QString() : sheet.mid(at + 17, 7);
}

// Opens the same organisation and application store the window writes to, so a fresh object on
// each call sees what a click has just saved.
QSettings store() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

TEST_F(WindowViewTest, StartsOnTheRingViewWithTheQuietPartsHidden) {
    // Page 0 only contains the ring, while page 1 is the level graph widget itself, hence the two
    // different comparisons.
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
    EXPECT_EQ(window->viewStack->widget(0)->findChild<LufsRing*>(), window->ring);
    EXPECT_EQ(window->viewStack->widget(1), static_cast<QWidget*>(window->levelGraph));
    EXPECT_TRUE(window->engineStatusLabel->isHidden());
    EXPECT_TRUE(window->adoptButton->isHidden());
    EXPECT_TRUE(window->adoptGraphButton->isHidden());
    EXPECT_TRUE(window->adoptResetButton->isHidden());
    EXPECT_TRUE(window->adoptResetGraphButton->isHidden());
    EXPECT_TRUE(window->installCableButton->parentWidget()->isHidden());
    EXPECT_TRUE(window->enableButton->isChecked());
    EXPECT_EQ(window->enableButton->text(), i18n_main::strings().badgeActive);
    // With no route the list holds just the Automatic item, whose id is empty, and the ring shows
    // a dash until a reading arrives.
    EXPECT_FALSE(window->outputCombo->isEnabled());  // no cable route on a fresh PC
    ASSERT_EQ(window->outputCombo->count(), 1);
    EXPECT_EQ(window->outputCombo->itemData(0, Qt::UserRole).toString(), QString());
    EXPECT_EQ(window->ringValueLabel->text(), QStringLiteral("\u2014"));
    // Without the program icon beside the executable the logo keeps its empty place.
    auto* logo = window->findChild<QLabel*>(QStringLiteral("svLogo"));
    ASSERT_NE(logo, nullptr);
    // The logo keeps its 22 by 22 place either way; only its pixmap depends on whether the icon
    // file sits in the executable's directory.
    EXPECT_EQ(logo->size(), QSize(22, 22));
    const bool iconThere = QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"));
    EXPECT_EQ(logo->pixmap().isNull(), !iconThere);
}

TEST_F(WindowViewTest, ViewButtonsSwitchThePage) {
    auto* toGraph = window->findChild<QPushButton*>(QStringLiteral("svToGraph"));
    auto* toRing = window->findChild<QPushButton*>(QStringLiteral("svToRing"));
    ASSERT_TRUE(toGraph && toRing);
    toGraph->click();
    EXPECT_EQ(window->viewStack->currentIndex(), 1);
    toRing->click();
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
}

// Each row pairs a mode index with the button that chooses it and the border colour that button
// must show once it is active.
TEST_F(WindowViewTest, ModeCardShowsEachMode) {
    const struct {
        int mode;
        QPushButton* active;
        const char* border;
    } cases[] = {
        {0, window->modeLightButton, "#3fb950"},
        {1, window->modeNormalButton, "#79c0ff"},
        {2, window->modeStrongButton, "#f85149"},
    };
    // The same fixture runs all three cases in turn, so each click must also turn the previously
    // chosen button back to Idle.
    for (const auto& c : cases) {
        // Through the button, as the user chooses.
        c.active->click();
        EXPECT_EQ(window->normMode, c.mode);
        EXPECT_EQ(store().value(QStringLiteral("normMode")).toInt(), c.mode);
        for (QPushButton* b : {window->modeLightButton, window->modeNormalButton, window->modeStrongButton}) {
            EXPECT_EQ(lookOf(b), b == c.active ? Look::Active : Look::Idle) << c.mode << " " << b->text().toStdString();
        }
        EXPECT_EQ(activeBorder(c.active), QLatin1String(c.border));
    }
    // A stored index outside the table shows no button as chosen.
    window->normMode = 7;
    window->refreshModeButtons();
    for (QPushButton* b : {window->modeLightButton, window->modeNormalButton, window->modeStrongButton})
        EXPECT_EQ(lookOf(b), Look::Idle);
}

// Without a route the auto button is drawn dashed and disabled, while the limit button shows as
// chosen whatever regulationFull holds, and the hint line appears. The stored choice itself is
// left unchanged, so it comes back once the route does.
TEST_F(WindowViewTest, RegulationScopeFollowsTheCableRoute) {
    const struct {
        bool route;
        bool full;
        Look autoLook;
        Look limitLook;
        bool hint;
    } cases[] = {
        {true, true, Look::Active, Look::Idle, false},
        {true, false, Look::Idle, Look::Active, false},
        {false, true, Look::Unavailable, Look::Active, true},
        {false, false, Look::Unavailable, Look::Active, true},
    };
    for (const auto& c : cases) {
        window->cablePresent = c.route;
        // Cleared in every case so that only the route and the stored choice differ between rows.
        window->installerHandoff = false;
        window->regulationFull = c.full;
        window->refreshRegulationScope();
        const std::string what = std::string(c.route ? "route" : "no route") + (c.full ? " full" : " cut only");
        EXPECT_EQ(window->regAutoButton->isEnabled(), c.route) << what;
        EXPECT_TRUE(window->regLimitButton->isEnabled()) << what;
        EXPECT_EQ(window->outputCombo->isEnabled(), c.route) << what;
        EXPECT_EQ(lookOf(window->regAutoButton), c.autoLook) << what;
        EXPECT_EQ(lookOf(window->regLimitButton), c.limitLook) << what;
        EXPECT_EQ(window->regHintLabel->isHidden(), !c.hint) << what;
        EXPECT_EQ(window->regulationFull, c.full) << what;  // the choice waits for the route
    }
    // The active scope buttons carry their own border colours.
    window->cablePresent = true;
    window->regulationFull = true;
    window->refreshRegulationScope();
    EXPECT_EQ(activeBorder(window->regAutoButton), QStringLiteral("#58a6ff"));
    window->regulationFull = false;
    window->refreshRegulationScope();
    EXPECT_EQ(activeBorder(window->regLimitButton), QStringLiteral("#79c0ff"));
}

// The line shows when the notice is due or forced, but a due notice is held back while tourArmed
// is set; only the forced flag gets past a tour. The shown text is the escaped notice followed by
// a link whose href is "why".
TEST_F(WindowViewTest, CompatibilityNoticeLineWithItsLink) {
    const i18n_compat::Strings& compat = i18n_compat::strings();
    window->cablePresent = true;
    const struct {
        bool due;
        bool forced;
        bool tour;
        bool shown;
    } cases[] = {
        {false, false, false, false},
        {true, false, false, true},
        {true, false, true, false},  // held back while a tour is pending or running
        {false, true, true, true},   // the preview forces it
    };
    for (const auto& c : cases) {
        window->compatNoticeDue = c.due;
        window->compatNoticeForced = c.forced;
        window->tourArmed = c.tour;
        window->refreshRegulationScope();
        EXPECT_EQ(window->regHintLabel->isHidden(), !c.shown) << c.due << c.forced << c.tour;
        if (!c.shown) continue;
        EXPECT_EQ(window->regHintLabel->textFormat(), Qt::RichText);
        EXPECT_EQ(window->regHintLabel->text(),
                  compat.compatNotice.toHtmlEscaped() +
                      QStringLiteral(" <a href=\"why\" style=\"color:#79c0ff;text-decoration:none;\">") +
                      compat.compatWhy.toHtmlEscaped() + QStringLiteral("</a>"));
    }
    // Without a route the line explains what is missing instead, as plain text.
    window->cablePresent = false;
    window->refreshRegulationScope();
    EXPECT_EQ(window->regHintLabel->textFormat(), Qt::PlainText);
    EXPECT_TRUE(window->regHintLabel->text().contains(window->regAutoButton->text()));
    // Clears tourArmed, which the last two rows left set.
    window->tourArmed = false;
}

// The refresh with a route comes first, because the auto button is disabled without one and its
// click would do nothing.
TEST_F(WindowViewTest, ScopeButtonsStoreTheChoiceEveryTime) {
    window->cablePresent = true;
    window->refreshRegulationScope();
    window->regAutoButton->click();
    EXPECT_TRUE(window->regulationFull);
    EXPECT_TRUE(store().value(QStringLiteral("regulationFull")).toBool());
    EXPECT_EQ(lookOf(window->regAutoButton), Look::Active);
    window->regLimitButton->click();
    EXPECT_FALSE(window->regulationFull);
    EXPECT_FALSE(store().value(QStringLiteral("regulationFull")).toBool());
    EXPECT_EQ(lookOf(window->regLimitButton), Look::Active);
}

// texts lists the items after Automatic, and selected is the combo index counting Automatic as 0;
// a manual device therefore sits at its list position plus one.
struct ListCase {
    const char* what;
    bool automatic;
    QString savedId;
    QString savedName;
    QStringList ids;
    QStringList names;
    QStringList texts;  // the list as shown, after "Automatic"
    int selected;
};

TEST_F(WindowViewTest, OutputListFromTheEngineWithTheSavedChoice) {
    const QStringList ids{QStringLiteral("{a}"), QStringLiteral("{b}"), QStringLiteral("{c}")};
    const QStringList names{QStringLiteral("Speakers"), QStringLiteral("Headphones"), QStringLiteral("HDMI")};
    // In the third row "{B}" does not equal "{b}", so the saved device counts as unplugged and is
    // appended under its saved name: Automatic, three devices and the appended item put it at
    // index 4. In the last row there are three ids but only two names, and only two items are
    // shown.
    const ListCase cases[] = {
        {"automatic although a manual id is saved", true, QStringLiteral("{b}"), QStringLiteral("Headphones"), ids, names,
         names, 0},
        {"manual, saved device present", false, QStringLiteral("{b}"), QStringLiteral("Headphones"), ids, names, names,
         2},
        {"manual, the id compares exactly", false, QStringLiteral("{B}"), QStringLiteral("Old"), ids, names,
         names + QStringList{QStringLiteral("Old (disconnected)")}, 4},
        {"manual, unplugged, no saved label", false, QStringLiteral("{z}"), QString(), ids, names,
         names + QStringList{QStringLiteral("Saved device (disconnected)")}, 4},
        {"manual without a saved id", false, QString(), QString(), ids, names, names, 0},
        {"lists of different lengths", true, QString(), QString(), ids, names.mid(0, 2), names.mid(0, 2), 0},
    };
    for (const ListCase& c : cases) {
        // The saved id and name are written and synced before the call, because
        // onOutputDevicesChanged reads them from the store to pick the selection.
        QSettings settings = store();
        settings.setValue(QStringLiteral("cable/manualDeviceId"), c.savedId);
        settings.setValue(QStringLiteral("cable/manualDeviceName"), c.savedName);
        settings.sync();
        window->cablePresent = true;
        window->onOutputDevicesChanged(c.ids, c.names, QStringLiteral("{a}"), QStringLiteral("Speakers"), c.automatic);

        OutputDeviceComboBox* combo = window->outputCombo;
        ASSERT_EQ(combo->count(), c.texts.size() + 1) << c.what;
        EXPECT_TRUE(combo->itemData(0, Qt::UserRole).toString().isEmpty()) << c.what;
        for (int i = 0; i < c.texts.size(); ++i) EXPECT_EQ(combo->itemText(i + 1), c.texts[i]) << c.what;
        EXPECT_EQ(combo->currentIndex(), c.selected) << c.what;
        // The refill guard must be cleared again afterwards, and the combo must be enabled because
        // cablePresent was set beforehand.
        EXPECT_FALSE(window->outputListRefilling) << c.what;
        EXPECT_TRUE(combo->isEnabled()) << c.what;
    }
    // Each item carries its id and its plain label.
    EXPECT_EQ(window->outputCombo->itemData(2, Qt::UserRole).toString(), QStringLiteral("{b}"));
    EXPECT_EQ(window->outputCombo->itemData(2, Qt::UserRole + 1).toString(), QStringLiteral("Headphones"));
}

TEST_F(WindowViewTest, ToolTipLookIsAddedToTheApplicationStyleOnce) {
    const QString before = qApp->styleSheet();
    ASSERT_TRUE(before.contains(QStringLiteral("QToolTip{background:#161b22;color:#e6edf3;border:1px solid #30363d;")));
    const QString own = QStringLiteral("QLabel#someone{color:red;}");
    // A foreign rule is put in front so the check can show that a second window neither replaces
    // the application sheet nor adds the tooltip rule again.
    qApp->setStyleSheet(own + before);
    {
        UserWindow second;  // a second window does not add the rule again
        // The timer is stopped when it exists, so the short-lived window does no periodic work
        // before it is destroyed at the brace.
        if (second.tickTimer) second.tickTimer->stop();
    }
    EXPECT_TRUE(qApp->styleSheet().startsWith(own));
    EXPECT_EQ(qApp->styleSheet().count(QStringLiteral("QToolTip{")), 1);
    qApp->setStyleSheet(before);
}

}  // namespace
