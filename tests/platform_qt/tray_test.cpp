/*
 * Tests that sv::qt::Tray reports each tray operation to the host's tray record, and that the
 * sonvari-host control tool can act on a shown icon. Each test builds a QMenu and attaches it to a
 * Tray. It then compares the record, flattened by lines(), or drives the tray through simulated
 * activation, triggerMenuEntry, the tool's click, balloon-click, log and clear commands, or
 * messages posted straight to the tray's message window. The record is shared host state, so the
 * fixture's base and the Qt application are set up before each test. Menu changes reach the record
 * only after the event loop has run.
 */
#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>

#include "platform/qt/tray.h"
#include "platform/tray_record.h"
#include "platform/window.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

class TrayRecord : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
    }
    // The record without process ids, as "kind value value ..." lines.
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& e : sv::host::trayRecord()) {
            // Any entry recorded by another process fails the test; the process id is then left
            // out, so the expected lines do not depend on the run.
            EXPECT_EQ(e.processId, static_cast<DWORD>(QCoreApplication::applicationPid()));
            std::string line = e.kind;
            for (const auto& v : e.values) line += "|" + v;
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(TrayRecord, IconToolTipMenuAndBalloonsAreRecorded) {
    EXPECT_TRUE(sv::qt::Tray::isSystemTrayAvailable());
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::green);
    QMenu menu;
    // The mnemonic marker is dropped, so the record lists this entry as "Open Sonvari".
    QAction* open = menu.addAction(QStringLiteral("&Open Sonvari"));
    QAction* regulation = menu.addAction(QStringLiteral("Regulation"));
    regulation->setCheckable(true);
    regulation->setChecked(true);
    menu.addSeparator();
    QAction* keep = menu.addAction(QStringLiteral("Keep this volume"));
    // A disabled entry stays in the record with a " [disabled]" suffix.
    keep->setEnabled(false);
    QAction* hidden = menu.addAction(QStringLiteral("Hidden"));
    // An invisible action is left out of the recorded menu and cannot be triggered.
    hidden->setVisible(false);
    // "&&" stands for a literal ampersand and the single "&" is a mnemonic, so the recorded and
    // triggerable text is "Quit & close".
    QAction* quit = menu.addAction(QStringLiteral("Q&uit && close"));
    (void)open;

    {
        sv::qt::Tray tray{QIcon(pixmap)};
        tray.setToolTip(QStringLiteral("Sonvari \u2014 Normal"));
        tray.setContextMenu(&menu);
        tray.show();
        tray.show();  // no second line
        tray.showMessage(QStringLiteral("Sonvari"), QStringLiteral("Cable \"ready\""), QSystemTrayIcon::Warning, 10000);
        EXPECT_TRUE(tray.isVisible());

        // A change of the menu is recorded once the event loop runs.
        regulation->setChecked(false);
        keep->setEnabled(true);
        // Six entries are expected: icon, tooltip, menu, show, balloon and the rebuilt menu. The
        // new check state and enabled state are recorded only once events are processed.
        ASSERT_TRUE(svtest::waitFor([] {
            QCoreApplication::processEvents();
            return sv::host::trayRecord().size() >= 6;
        }));

        QSignalSpy activated(&tray, &QSystemTrayIcon::activated);
        QSignalSpy quitted(quit, &QAction::triggered);
        // Emits activated with the given reason, as a click on the icon would.
        tray.simulateActivation(QSystemTrayIcon::Trigger);
        ASSERT_EQ(activated.size(), 1);
        EXPECT_EQ(activated[0][0].value<QSystemTrayIcon::ActivationReason>(), QSystemTrayIcon::Trigger);
        // The match is on the text with mnemonics removed; the action's triggered signal has fired
        // by the time the call returns, since the spy counts it right after.
        EXPECT_TRUE(tray.triggerMenuEntry(QStringLiteral("Quit & close")));
        EXPECT_EQ(quitted.size(), 1);
        EXPECT_FALSE(tray.triggerMenuEntry(QStringLiteral("Hidden")));
        EXPECT_FALSE(tray.triggerMenuEntry(QStringLiteral("Nothing")));
    }  // the icon goes away with the object

    // Leaving the block destroyed the tray, which recorded "hide". Lines follow the order of the
    // calls, with one menu line per menu state.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "icon|custom|16x16",
                           "tooltip|Sonvari \u2014 Normal",
                           "menu|Open Sonvari|[x] Regulation|-|Keep this volume [disabled]|Quit & close",
                           "show",
                           "balloon|Sonvari|Cable \"ready\"|warning|10000",
                           "menu|Open Sonvari|[ ] Regulation|-|Keep this volume|Quit & close",
                           "hide",
                       }));
}

// iconRecord gives "none" for a null icon, "blank" when every pixel is transparent and "custom"
// when a visible pixel exists, followed by the sizes joined by commas.
TEST_F(TrayRecord, IconRecordTellsAPictureFromABlankOne) {
    QPixmap clear(48, 48);
    clear.fill(Qt::transparent);
    QPixmap dot = clear;
    {
        QPainter p(&dot);
        // An alpha of 40 out of 255 still counts as a visible pixel.
        p.fillRect(20, 20, 1, 1, QColor(0, 0, 255, 40));  // one faint pixel is a picture
    }
    QIcon twoSizes(dot);
    QPixmap small(16, 16);
    small.fill(Qt::transparent);
    // The transparent 16x16 image adds a size but does not make the icon blank, because the 48x48
    // image has a visible pixel.
    twoSizes.addPixmap(small);
    const struct {
        QIcon icon;
        std::vector<std::string> record;
    } cases[] = {
        {QIcon(), {"none"}},
        {QIcon(clear), {"blank", "48x48"}},
        {twoSizes, {"custom", "48x48,16x16"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sv::qt::Tray::iconRecord(c.icon), c.record);
}

TEST_F(TrayRecord, ControlToolChoosesMenuEntriesAndClicksTheBalloon) {
    QMenu menu;
    QAction* show = menu.addAction(QStringLiteral("Show Sonvari"));
    QAction* toggle = menu.addAction(QStringLiteral("Toggle Sonvari"));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    menu.addSeparator();
    QAction* off = menu.addAction(QStringLiteral("Keep this volume"));
    off->setEnabled(false);
    QAction* quit = menu.addAction(QStringLiteral("&Quit"));
    sv::qt::Tray tray;
    tray.setContextMenu(&menu);
    // Runs "sonvari-host tray" with the given arguments and returns its exit code: 0 when it
    // acted, 1 when it found nothing to act on.
    const auto tool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "tray");
        std::string output;
        return svtest::runProgram(svtest::binDir() / "sonvari-host", args, &output);
    };
    // No icon shown yet: nothing to act on.
    EXPECT_EQ(tool({"click", "Quit"}), 1);
    tray.show();
    // show creates the native message window that the tool reaches.
    ASSERT_NE(tray.messageWindow(), nullptr);
    EXPECT_TRUE(sv::host::windows().empty());  // a message-only window: no window of the desktop

    QSignalSpy quitted(quit, &QAction::triggered);
    QSignalSpy toggled(toggle, &QAction::toggled);
    QSignalSpy shown(show, &QAction::triggered);
    QSignalSpy clicked(&tray, &QSystemTrayIcon::messageClicked);
    EXPECT_EQ(tool({"click", "Toggle Sonvari"}), 0);  // the check mark is not part of the text
    EXPECT_EQ(tool({"click", "Quit"}), 0);
    // --pid selects the process whose icon is acted on; without it, the tool found this process on
    // its own.
    EXPECT_EQ(tool({"--pid", std::to_string(QCoreApplication::applicationPid()), "click", "Show Sonvari"}), 0);
    // The tool's choices arrive as messages, so the actions fire only while events are processed
    // here.
    EXPECT_TRUE(svtest::waitFor([&] {
        QCoreApplication::processEvents();
        return quitted.size() == 1 && toggled.size() == 1 && shown.size() == 1;
    }));
    // The click flipped the checkable action from checked to unchecked.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(tool({"click", "Keep this volume"}), 1);  // disabled
    EXPECT_EQ(tool({"click", "Nothing"}), 1);
    EXPECT_EQ(tool({"--pid", "1", "click", "Quit"}), 1);  // another process shows no icon

    EXPECT_EQ(tool({"balloon-click"}), 1);  // no balloon yet
    tray.showMessage(QStringLiteral("Sonvari"), QStringLiteral("Running in the background"));
    // After showMessage there is a balloon, so the click succeeds and later emits messageClicked.
    EXPECT_EQ(tool({"balloon-click"}), 0);
    EXPECT_TRUE(svtest::waitFor([&] {
        QCoreApplication::processEvents();
        return clicked.size() == 1;
    }));
    // An extra pass of the event loop shows that no earlier choice is acted on again.
    QCoreApplication::processEvents();
    EXPECT_EQ(quitted.size(), 1);  // nothing acted twice
}

TEST_F(TrayRecord, AChoiceMeetingAChangedMenuActsOnTheEntryOfItsTextOnly) {
    QMenu menu;
    QAction* keep = menu.addAction(QStringLiteral("Keep this volume"));
    keep->setVisible(false);
    QAction* show = menu.addAction(QStringLiteral("Show Sonvari"));
    QAction* quit = menu.addAction(QStringLiteral("Quit"));
    sv::qt::Tray tray;
    tray.setContextMenu(&menu);
    tray.show();
    ASSERT_NE(tray.messageWindow(), nullptr);
    QSignalSpy kept(keep, &QAction::triggered);
    QSignalSpy shown(show, &QAction::triggered);
    QSignalSpy quitted(quit, &QAction::triggered);
    // What the control tool posts for an entry it found at `index` of the record.
    const auto choose = [&](int index, const char* text) {
        // wParam carries the index the entry had in the record and lParam the hash of its text;
        // the text decides which entry fires.
        ASSERT_TRUE(PostMessageW(tray.messageWindow(), sv::host::kTrayMenuMessage, static_cast<WPARAM>(index),
                                 static_cast<LPARAM>(sv::host::trayEntryHash(text))));
    };
    // Messages arrive in order: once this one is acted on, those before it were.
    const auto showAndWait = [&](int index) {
        const auto before = shown.size();
        choose(index, "Show Sonvari");
        return svtest::waitFor([&] {
            QCoreApplication::processEvents();
            return shown.size() == before + 1;
        });
    };

    // The record listed "Show Sonvari" Quit; then an entry appeared above them.
    keep->setVisible(true);
    // Index 1 now holds Show Sonvari, but the hash names Quit, so Quit fires once and Show does
    // not.
    choose(1, "Quit");
    // No entry has this text, so nothing fires.
    choose(1, "Nothing");
    // Show now stands at index 1, yet index 0 with its text still triggers it.
    ASSERT_TRUE(showAndWait(0));
    EXPECT_EQ(quitted.size(), 1);
    EXPECT_EQ(kept.size(), 0) << "the entry now at the index has another text";
    // A disabled entry is not acted on, wherever it stands.
    keep->setEnabled(false);
    choose(0, "Keep this volume");
    // Neither the stale index 0 nor the current index 2 makes the disabled entry fire.
    choose(2, "Keep this volume");
    ASSERT_TRUE(showAndWait(1));
    EXPECT_EQ(kept.size(), 0);
    EXPECT_EQ(quitted.size(), 1);
}

TEST_F(TrayRecord, ControlToolPrintsAndClearsTheRecord) {
    {
        // The default-constructed tray records no icon line; leaving the block adds "hide" after
        // the tooltip and show.
        sv::qt::Tray tray;
        tray.setToolTip(QStringLiteral("Sonvari \u2014 Strong"));
        tray.show();
    }
    std::string out;
    ASSERT_EQ(svtest::runProgram(svtest::binDir() / "sonvari-host", {"tray", "log"}, &out), 0);
    std::string pid = std::to_string(QCoreApplication::applicationPid());
    // log prints each entry as the process id, the kind and each value in double quotes, one line
    // per entry.
    EXPECT_EQ(out, pid + " tooltip \"Sonvari \u2014 Strong\"\n" + pid + " show\n" + pid + " hide\n");
    ASSERT_EQ(svtest::runProgram(svtest::binDir() / "sonvari-host", {"tray", "clear"}, &out), 0);
    // clear empties the shared record, as this process also sees.
    EXPECT_TRUE(sv::host::trayRecord().empty());
}

}  // namespace
