// The drawer and the page panel in the built window: the menu button's three
// ways, the scrim, the rows and the pages they open, back and Escape, the
// placeholder pages and the window height rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

#include "app/i18n_tables.h"
#include "tests/ui/child_log_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/feedback_page.h"
#include "widgets/drawer_widgets.h"
#include "widgets/icon_buttons.h"
#include "widgets/page_chrome.h"

namespace {

using svtest::WindowViewTest;

using svtest::appSettings;

// A fixture over the window view test, which supplies the built window used throughout this file.
class DrawerNavTest : public WindowViewTest {
protected:
    UserWindow& w() { return *window; }

    // Waits until the panel's slide has run out.
    static bool settled(QPropertyAnimation* animation) {
        // A slide counts as done when its animation is stopped. It is given at most 5 s.
        return QTest::qWaitFor([animation] { return animation->state() == QAbstractAnimation::Stopped; }, 5000);
    }
    bool drawerSettled() { return settled(w().drawerAnimation); }
    bool pageSettled() { return settled(w().pageAnimation); }
    // Both parts must be hidden, because closing hides the surface and the scrim only after the
    // slide.
    bool drawerGone() {
        return QTest::qWaitFor([this] { return w().drawerSurface->isHidden() && w().drawerScrim->isHidden(); }, 5000);
    }
    bool hostGone() {
        return QTest::qWaitFor([this] { return w().pageHost->isHidden(); }, 5000);
    }
    // The area from the bottom of the 52 px header to the window's bottom, placed at x with the
    // given width.
    QRect below(int x, int width) const { return QRect(x, 52, width, window->height() - 52); }

    template <class T = QWidget>
    T* child(const char* name) {
        // Looks up a descendant of the window by object name and returns null when there is none.
        return w().findChild<T*>(QLatin1String(name));
    }

    // Shows the window and makes it active, so that its shortcuts fire.
    void activate() {
        // The window is shown and made active, because Escape and other shortcuts only reach an
        // active window.
        w().show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
};

// When built, the drawer is parked at x -300, left of the window. The page host is parked at x
// 380, right of the window. Both the scrim and the surface are hidden.
TEST_F(DrawerNavTest, BuiltClosedBelowTheHeader) {
    EXPECT_FALSE(w().drawerOpen);
    EXPECT_FALSE(w().pageOpen);
    EXPECT_TRUE(w().drawerScrim->isHidden());
    EXPECT_TRUE(w().drawerSurface->isHidden());
    // Everything below the header: 620 and, without the audio object and the
    // cable, the module hint's line under the scope buttons.
    const int below = w().height() - 52;
    // The window is at least 620 px tall, so at least 620 - 52 = 568 px lie below the header.
    EXPECT_GE(below, 568);
    EXPECT_EQ(w().drawerSurface->geometry(), QRect(-300, 52, 300, below));
    EXPECT_EQ(w().drawerScrim->geometry(), QRect(0, 52, 380, below));
    EXPECT_TRUE(w().pageHost->isHidden());
    EXPECT_EQ(w().pageHost->objectName(), QStringLiteral("menuPageHost"));
    EXPECT_EQ(w().pageHost->geometry(), QRect(380, 52, 380, below));
    EXPECT_EQ(w().drawerAnimation->duration(), 180);
    EXPECT_EQ(w().pageAnimation->duration(), 180);
    EXPECT_EQ(w().drawerAnimation->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_EQ(w().pageAnimation->easingCurve().type(), QEasingCurve::OutCubic);
}

TEST_F(DrawerNavTest, MenuButtonOpensClosesAndComesBackFromAPage) {
    // The menu button has three outcomes: closed opens the drawer, open closes it, and an open
    // page closes the page and shows the drawer again.
    w().menuButton->click();
    EXPECT_TRUE(w().drawerOpen);
    EXPECT_FALSE(w().drawerScrim->isHidden());
    EXPECT_FALSE(w().drawerSurface->isHidden());
    ASSERT_TRUE(drawerSettled());
    EXPECT_EQ(w().drawerSurface->geometry(), below(0, 300));
    // The scrim leaves the header free, so the header's buttons stay usable.
    EXPECT_EQ(w().drawerScrim->geometry(), below(0, 380));

    // Closing slides the surface back to x -300 first and hides it and the scrim afterwards.
    w().menuButton->click();
    EXPECT_FALSE(w().drawerOpen);
    ASSERT_TRUE(drawerSettled());
    EXPECT_EQ(w().drawerSurface->geometry(), below(-300, 300));
    ASSERT_TRUE(drawerGone());

    w().menuButton->click();
    EXPECT_TRUE(w().drawerOpen);

    // With a page open one click closes the page and shows the drawer again.
    w().openMenuPage(UserWindow::PageSettings);
    // Opening a page takes the drawer's place, so the drawer counts as closed.
    EXPECT_TRUE(w().pageOpen);
    EXPECT_FALSE(w().drawerOpen);
    w().menuButton->click();
    EXPECT_FALSE(w().pageOpen);
    EXPECT_TRUE(w().drawerOpen);
    // The closed page slides back to x 380 and is then hidden.
    ASSERT_TRUE(hostGone());
    EXPECT_EQ(w().pageHost->geometry(), below(380, 380));
}

TEST_F(DrawerNavTest, ScrimClickClosesTheDrawer) {
    w().openDrawer();
    w().drawerScrim->click();
    EXPECT_FALSE(w().drawerOpen);
    ASSERT_TRUE(drawerGone());
}

TEST_F(DrawerNavTest, ReopenWithinTheSlideKeepsTheDrawer) {
    // Open, close and open again within the 180 ms slide. 400 ms later the close's delayed hide
    // must not have hidden the reopened drawer.
    w().openDrawer();
    w().closeDrawer();
    w().openDrawer();
    QTest::qWait(400);  // past the delayed hide of the close
    EXPECT_TRUE(w().drawerOpen);
    EXPECT_FALSE(w().drawerSurface->isHidden());
    EXPECT_FALSE(w().drawerScrim->isHidden());
}

// Each row opens the page of its index, and accountReport opens page 0. The stack's page widget is
// named menuPageScroll followed by the index. The news row is 46 px tall and the others 40.
TEST_F(DrawerNavTest, RowsOpenTheirPagesWithTheirTitles) {
    const i18n_menu::Strings& menu = i18n_menu::strings();
    const struct {
        const char* row;
        int page;
        QString title;
    } cases[] = {
        {"menuNews", 1, menu.menuNews},           {"menuGoals", 2, menu.menuGoals},
        {"menuRate", 3, menu.menuRate},           {"menuFeedback", 4, menu.menuFeedback},
        {"menuShortcuts", 5, menu.menuShortcuts}, {"menuSettings", 7, menu.menuSettings},
        {"menuHelp", 8, menu.menuHelp},           {"accountReport", 0, menu.menuReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        w().openDrawer();
        auto* row = child<DrawerRow>(c.row);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->height(), QString::fromLatin1(c.row) == QLatin1String("menuNews") ? 46 : 40);
        row->click();
        EXPECT_FALSE(w().drawerOpen);
        EXPECT_TRUE(w().pageOpen);
        EXPECT_EQ(w().currentPage, c.page);
        EXPECT_EQ(w().pageStack->currentIndex(), c.page);
        EXPECT_EQ(w().pageStack->currentWidget()->objectName(), QStringLiteral("menuPageScroll%1").arg(c.page));
        EXPECT_EQ(w().pageTitleLabel->text(), c.title);
        EXPECT_FALSE(w().pageHost->isHidden());
        ASSERT_TRUE(pageSettled());
        EXPECT_EQ(w().pageHost->geometry(), below(0, 380));
        // With false the drawer stays closed, as the next line checks.
        w().closeMenuPage(false);
        EXPECT_FALSE(w().drawerOpen);
        ASSERT_TRUE(hostGone());
    }
}

TEST_F(DrawerNavTest, PagesOutsideTheStackAreIgnored) {
    // -1, one past the last slot and 100 are all rejected: no page opens and currentPage stays 0.
    for (int page : {-1, int(UserWindow::kMenuPageSlots), 100}) {
        w().openMenuPage(page);
        EXPECT_FALSE(w().pageOpen) << page;
        EXPECT_TRUE(w().pageHost->isHidden()) << page;
        EXPECT_EQ(w().currentPage, 0) << page;
    }
    // Closing a page that is not open changes nothing, not even the drawer.
    w().closeMenuPage(true);
    // Closing with true while no page is open must not open the drawer either.
    EXPECT_FALSE(w().drawerOpen);
}

TEST_F(DrawerNavTest, BackButtonClosesThePageAndReopensTheDrawer) {
    w().openMenuPage(UserWindow::PageHelp);
    ASSERT_TRUE(pageSettled());
    // The back button is found by its object name. It is a 26 x 26 button whose tooltip is the
    // translated "back".
    auto* back = child<PageBackButton>("menuPageBack");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), QSize(26, 26));
    EXPECT_EQ(back->toolTip(), i18n_menu::strings().menuBack);
    back->click();
    EXPECT_FALSE(w().pageOpen);
    EXPECT_TRUE(w().drawerOpen);
    ASSERT_TRUE(pageSettled());
    EXPECT_EQ(w().pageHost->geometry(), below(380, 380));
    ASSERT_TRUE(hostGone());
}

TEST_F(DrawerNavTest, SecondPageSlidesOnWithoutAJump) {
    // While the first page is settled at x 0, the second page replaces it in place, with no move
    // to x 380 first.
    w().openMenuPage(UserWindow::PageSettings);
    ASSERT_TRUE(pageSettled());
    w().openMenuPage(UserWindow::PageHelp);
    // Still in place: the open panel is not first put off the window again.
    EXPECT_EQ(w().pageHost->geometry(), below(0, 380));
    EXPECT_EQ(w().currentPage, UserWindow::PageHelp);
}

TEST_F(DrawerNavTest, CloseAndReopenWithinTheSlideKeepsThePanel) {
    // The same race as with the drawer, but for the page panel: a reopen within the slide must
    // survive the close's delayed hide.
    w().openMenuPage(UserWindow::PageSettings);
    ASSERT_TRUE(pageSettled());
    w().closeMenuPage(false);
    w().openMenuPage(UserWindow::PageShortcuts);
    QTest::qWait(400);  // past the delayed hide of the close
    EXPECT_TRUE(w().pageOpen);
    EXPECT_FALSE(w().pageHost->isHidden());
    ASSERT_TRUE(pageSettled());
    EXPECT_EQ(w().pageHost->geometry(), below(0, 380));
}

TEST_F(DrawerNavTest, EscapeLeavesATextFieldFirstThenClosesThePage) {
    // Escape acts in two steps: in a text field it only takes the focus away, and outside a field
    // it closes the page and reopens the drawer.
    activate();
    // A text field on a page: the feedback page's name field.
    ASSERT_NE(w().feedbackPanel, nullptr);
    QLineEdit* field = w().feedbackPanel->nameEdit;
    w().openMenuPage(UserWindow::PageFeedback);
    ASSERT_TRUE(pageSettled());
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([field] { return field->hasFocus(); }, 2000));

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->hasFocus());
    EXPECT_TRUE(w().pageOpen);

    // With the focus on the page's back button, Escape goes to the page level.
    w().pageHost->findChild<PageBackButton*>()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(w().pageOpen);
    EXPECT_TRUE(w().drawerOpen);
}

TEST_F(DrawerNavTest, KindsWithoutAPageShowThePlaceholder) {
    // Slot 6 names no page.
    for (int slot : {6}) {
        // Slot 6 holds a placeholder: a scroll area without a horizontal bar, a 344 px content
        // widget and a wrapped "pending" label.
        SCOPED_TRACE(slot);
        auto* area = qobject_cast<QScrollArea*>(w().pageStack->widget(slot));
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->objectName(), QStringLiteral("menuPageScroll%1").arg(slot));
        EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        ASSERT_NE(area->widget(), nullptr);
        EXPECT_EQ(area->widget()->width(), 344);
        auto* label = area->widget()->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), i18n_menu::strings().menuPagePending);
        EXPECT_TRUE(label->wordWrap());
    }
    // Nine slots, 0 to 8. Slot 6 opens like any page but has an empty title.
    EXPECT_EQ(w().pageStack->count(), 9);
    w().openMenuPage(6);
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().pageTitleLabel->text(), QString());
}

TEST_F(DrawerNavTest, WindowHeightFollowsTheInstallRowAndTheNotice) {
    // A cable route: no module hint under the scope buttons.
    w().cablePresent = true;
    // Cable present: refreshing the scope removes the module hint, leaving the base height of 620.
    w().refreshRegulationScope();
    QWidget* installRow = w().installCableButton->parentWidget();
    installRow->hide();
    w().updateWindowHeight();
    EXPECT_EQ(w().height(), 620);

    installRow->show();
    w().updateWindowHeight();
    // The install row adds 48 px: 620 + 48 = 668. The height is fixed by setting the minimum and
    // maximum to the same value.
    EXPECT_EQ(w().height(), 668);
    EXPECT_EQ(w().minimumHeight(), 668);
    EXPECT_EQ(w().maximumHeight(), 668);
    // A closed panel stays parked beyond the right edge at the new height.
    EXPECT_EQ(w().pageHost->geometry(), QRect(380, 52, 380, 616));

    // The shown notice line adds its own height: 668 + 30 = 698.
    w().compat.compatLineShown = true;
    w().compat.compatLineHeight = 30;
    w().updateWindowHeight();
    EXPECT_EQ(w().height(), 698);

    // An open, settled panel follows the height in place.
    w().openMenuPage(UserWindow::PageSettings);
    ASSERT_TRUE(pageSettled());
    installRow->hide();
    w().updateWindowHeight();
    EXPECT_EQ(w().height(), 650);
    // Without the install row the height is 698 - 48 = 650. The open panel then spans 650 - 52 =
    // 598 px at x 0.
    EXPECT_EQ(w().pageHost->geometry(), QRect(0, 52, 380, 598));
}

// Signed out, the drawer shows "not signed in" as plain text along with the signed-out actions,
// and hides report and sign-out. Sign-in switches the account stack to the form.
TEST_F(DrawerNavTest, SignedOutAccountHeaderAndForm) {
    const i18n_main::Strings& texts = i18n_main::strings();
    w().openDrawer();
    EXPECT_EQ(w().accountEmailLabel->text(), texts.accountNotSignedIn);
    EXPECT_EQ(w().accountEmailLabel->textFormat(), Qt::PlainText);
    EXPECT_FALSE(w().signedOutActions->isHidden());
    EXPECT_TRUE(w().reportRow->isHidden());
    EXPECT_TRUE(w().signOutRow->isHidden());
    EXPECT_EQ(w().accountStack->currentIndex(), 0);

    w().drawerSignInButton->click();
    EXPECT_EQ(w().accountStack->currentIndex(), 1);
    EXPECT_EQ(w().emailEdit->placeholderText(), texts.accountEmail);
    EXPECT_EQ(w().passwordEdit->echoMode(), QLineEdit::Password);
    // Never written: the remember switch starts on.
    EXPECT_TRUE(w().rememberSwitch->isChecked());

    // Typing into the password field clears the auto-filled flag.
    w().passwordAutoFilled = true;
    QTest::keyClicks(w().passwordEdit, QStringLiteral("x"));
    EXPECT_FALSE(w().passwordAutoFilled);

    // Reopening the drawer shows the menu, not the form.
    w().closeDrawer();
    // Once the drawer has fully closed, reopening it goes back to page 0 of the account stack.
    ASSERT_TRUE(drawerGone());
    w().openDrawer();
    EXPECT_EQ(w().accountStack->currentIndex(), 0);
}

// An address is stored without a token: the window clears it and removes the key. The remember
// switch follows the stored false.
TEST_F(DrawerNavTest, StoredAddressWithoutATokenCountsAsSignedOut) {
    window.reset();
    {
        QSettings settings = appSettings();
        // The stored address has surrounding spaces and markup; it is dropped all the same.
        settings.setValue(QStringLiteral("accountEmail"), QStringLiteral("  <b>a@example.org</b> "));
        settings.setValue(QStringLiteral("accountRememberPassword"), false);
    }
    window = std::make_unique<UserWindow>();
    // The tick timer is stopped when the window has one, so no tick runs during the checks.
    if (window->tickTimer) window->tickTimer->stop();
    EXPECT_TRUE(w().accountEmail.isEmpty());
    EXPECT_FALSE(appSettings().contains(QStringLiteral("accountEmail")));
    EXPECT_FALSE(w().rememberSwitch->isChecked());
    EXPECT_EQ(w().accountEmailLabel->text(), i18n_main::strings().accountNotSignedIn);
}

// The program log is opened once per process, so the logging run is a child
// that logs into the test's own folder.
SV_CHILD(drawer_menu_log) {
    // Runs in a child process with the program's organization and application names, so the window
    // writes its own log.
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    UserWindow window;
    // The first two calls are out of range and ignored. Opening page 7 and then page 6 are the
    // only page openings, so exactly two log lines are expected.
    window.openMenuPage(-1);
    window.openMenuPage(UserWindow::kMenuPageSlots);
    window.openMenuPage(UserWindow::PageSettings);
    window.closeMenuPage(false);
    window.openMenuPage(6);
    return 0;
}

using DrawerMenuLog = svtest::ChildLogTest;

TEST_F(DrawerMenuLog, OpenedPagesAreLoggedAndOthersAreNot) {
    ASSERT_EQ(svtest::runChild("drawer_menu_log"), 0);
    const QString log = childLog();
    // Exactly two page lines, each ending with the log's CR LF.
    EXPECT_EQ(log.count(QStringLiteral("MENU: page ")), 2) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("| MENU: page 7 open\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("| MENU: page 6 open\r\n")));
}

}  // namespace
