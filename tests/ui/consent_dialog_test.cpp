// The telemetry consent dialog: its answers, its keys (Return only on the
// focused button, the key guard after the tour), where it lies on the host's
// screen, and dragging it by its header.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <memory>

#include "app/i18n_tables.h"
#include "platform/qt/screens.h"
#include "platform/shell.h"
#include "qt_print.h"
#include "sv_test.h"
#include "tests/ui/widgets_support.h"
#include "windows/welcome/consent_dialog.h"
#include "widgets/page_chrome.h"

namespace {

using Sonvari::ConsentDialog;

// A frameless 380 x 620 window at (300, 200), shown, is the parent that every dialog of these
// tests opens over.
class ConsentDialogTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        svtest::ensureQtApp();
        window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
        window->setFixedSize(380, 620);
        window->move(300, 200);
        window->show();
    }
    void TearDown() override {
        // The dialog goes first, while the window it was opened over still exists.
        dialog.reset();
        window.reset();
        HostRootTest::TearDown();
    }
    // Assigning a new dialog deletes the previous one. Making it the active window lets key clicks
    // reach it.
    ConsentDialog& open(bool afterTour = false) {
        dialog = std::make_unique<ConsentDialog>(window.get(), afterTour);
        dialog->show();
        QApplication::setActiveWindow(dialog.get());
        return *dialog;
    }
    template <typename T>
    T* child(const char* name) const {
        // Widgets are found by object name. A missing one is reported with its name, and null is
        // returned.
        T* w = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    PageCheck* row(const char* name) const { return child<PageCheck>(name); }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    // A key as the user presses it: to the widget with the focus.
    static void press(QWidget* focus, Qt::Key key) {
        // Focus is set first, so the key travels the way a user's key would, through the focused
        // widget.
        focus->setFocus();
        QTest::keyClick(focus, key);
    }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<ConsentDialog> dialog;
};

TEST_F(ConsentDialogTest, OnlyDoneGivesTheTickedTiersEveryOtherEndIsNoToAll) {
    struct Case {
        const char* name;
        std::vector<const char*> ticked;
        const char* end;  // "done", "close", "escape"
        int result;
        bool anonymous, extended, ai;
    };
    const Case cases[] = {
        {"nothing ticked", {}, "done", QDialog::Accepted, false, false, false},
        {"only the AI", {"consentAiTraining"}, "done", QDialog::Accepted, false, false, true},
        {"two tiers", {"consentAnonymous", "consentExtended"}, "done", QDialog::Accepted, true, true, false},
        {"ticked, then closed", {"consentAnonymous", "consentAiTraining"}, "close", QDialog::Rejected, false, false,
         false},
        {"ticked, then Escape", {"consentExtended"}, "escape", QDialog::Rejected, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentDialog& d = open();
        for (const char* name : {"consentAnonymous", "consentExtended", "consentAiTraining"})
            EXPECT_FALSE(row(name)->isChecked()) << "unticked at first";
        for (const char* name : c.ticked) QTest::mouseClick(row(name), Qt::LeftButton);
        // The end is compared as std::string, because comparing two const char* would compare
        // addresses.
        if (std::string(c.end) == "done")
            QTest::mouseClick(button("consentDone"), Qt::LeftButton);
        else if (std::string(c.end) == "close")
            QTest::mouseClick(button("consentClose"), Qt::LeftButton);
        else
            press(button("consentDone"), Qt::Key_Escape);
        // Close and Escape both reject, and every tier then reads false even if it was ticked;
        // only Done keeps the ticks.
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), c.result);
        EXPECT_EQ(std::tuple(d.anonymous(), d.extended(), d.aiTraining()), std::tuple(c.anonymous, c.extended, c.ai));
    }
}

TEST_F(ConsentDialogTest, ReturnClicksOnlyTheFocusedButton) {
    ConsentDialog& d = open();
    QPushButton* done = button("consentDone");
    // Done is neither default nor auto-default, so Return pressed on another widget cannot trigger
    // it.
    EXPECT_FALSE(done->autoDefault());
    EXPECT_FALSE(done->isDefault());
    // The close button never takes focus, so Return can never land on it.
    EXPECT_EQ(button("consentClose")->focusPolicy(), Qt::NoFocus);

    // On a check row Return does nothing (Space ticks it).
    PageCheck* extended = row("consentExtended");
    // Neither Return nor Enter on a check row closes the dialog or ticks the row.
    press(extended, Qt::Key_Return);
    press(extended, Qt::Key_Enter);
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(extended->isChecked());
    press(extended, Qt::Key_Space);
    EXPECT_TRUE(extended->isChecked());

    // On the policy link it opens the privacy page.
    sv::host::clearShellRecords();
    // Return on the focused policy link opens the privacy page from the consent table as one shell
    // launch, and the dialog stays open.
    press(button("consentPolicy"), Qt::Key_Return);
    EXPECT_TRUE(d.isVisible());
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(QString::fromStdString(records[0].file), i18n_consent::strings().consentPrivacyUrl);
    EXPECT_EQ(records[0].file, "https://sonvari.app/datenschutz.html");

    // Enter on the focused Done accepts, keeping the tier ticked earlier with Space.
    press(done, Qt::Key_Enter);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.extended());
}

TEST_F(ConsentDialogTest, AfterTheTourKeysOfTheFirstMomentReachNothing) {
    // A separate top-level line edit shows that the guard only holds back keys meant for the
    // dialog.
    auto other = std::make_unique<QLineEdit>();
    other->show();

    ConsentDialog& d = open(true);
    ASSERT_TRUE(d.keyGuardArmed());
    EXPECT_EQ(d.keyGuardMs, 600);
    // A guard of an hour keeps it armed for as long as the test needs.
    d.keyGuardMs = 3600000;  // the test decides when the moment is over
    PageCheck* anonymous = row("consentAnonymous");
    // While armed, Space does not tick, Return does not accept and Escape does not reject, so
    // result stays 0.
    press(anonymous, Qt::Key_Space);
    press(button("consentDone"), Qt::Key_Return);
    press(button("consentDone"), Qt::Key_Escape);
    EXPECT_FALSE(anonymous->isChecked());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.result(), 0);
    // Keys for other widgets pass.
    QTest::keyClicks(other.get(), QStringLiteral("ok"));
    EXPECT_EQ(other->text(), "ok");

    // The moment is over: the next key disarms the guard and arrives.
    d.keyGuardMs = 0;
    press(anonymous, Qt::Key_Space);
    EXPECT_FALSE(d.keyGuardArmed());
    EXPECT_TRUE(anonymous->isChecked());
    // With the guard gone, Return on Done accepts with the anonymous tier ticked.
    press(button("consentDone"), Qt::Key_Return);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.anonymous());

    // Without a tour there is no guard; an armed dialog that goes removes its filter.
    EXPECT_FALSE(open(false).keyGuardArmed());
    // This guarded dialog is deleted while still armed; the next key to the line edit still
    // arrives, giving "ok!".
    open(true);
    dialog.reset();
    QTest::keyClicks(other.get(), QStringLiteral("!"));
    EXPECT_EQ(other->text(), "ok!");
}

TEST_F(ConsentDialogTest, ItLiesOverTheWindowOrInTheMiddleOfTheWorkArea) {
    const QRect area = sv::qt::availableGeometry(QGuiApplication::primaryScreen());
    // The cases below assume exactly this work area, so the test stops if it differs.
    ASSERT_EQ(area, QRect(0, 0, 1920, 1040)) << "the host's screen with its taskbar";
    struct Case {
        const char* name;
        QSize windowSize;
        QPoint windowPos;
        const char* state;  // "shown", "hidden", "minimised"
        QRect expected;
    };
    // A shown window gives its rectangle, moved and cut to fit the work area: a 380 x 620 window
    // at (1700, 600) goes to x = 1920 - 380 = 1540 and y = 1040 - 620 = 420, and a window 1200
    // tall is cut to 1040. A hidden or minimised window centres the dialog on (959, 519): 959 -
    // 190 = 769 and 519 - 310 = 209.
    const Case cases[] = {
        {"over the window", {380, 620}, {300, 200}, "shown", {300, 200, 380, 620}},
        {"over a wider window", {420, 640}, {10, 20}, "shown", {10, 20, 420, 640}},
        {"window partly off the work area", {380, 620}, {1700, 600}, "shown", {1540, 420, 380, 620}},
        {"window taller than the work area", {380, 1200}, {0, 0}, "shown", {0, 0, 380, 1040}},
        // The work area's centre is (959, 519): QRect counts its last pixel.
        {"hidden window", {380, 620}, {300, 200}, "hidden", {769, 209, 380, 620}},
        {"minimised window", {380, 620}, {300, 200}, "minimised", {769, 209, 380, 620}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.reset();
        window->setFixedSize(c.windowSize);
        window->move(c.windowPos);
        // State, position and visibility are set before the dialog is built, because its place is
        // checked right after construction, without showing it.
        window->setWindowState(std::string(c.state) == "minimised" ? Qt::WindowMinimized : Qt::WindowNoState);
        window->setVisible(std::string(c.state) != "hidden");
        dialog = std::make_unique<ConsentDialog>(window.get(), false);
        EXPECT_EQ(dialog->geometry(), c.expected);
        EXPECT_EQ(dialog->pos(), c.expected.topLeft());
        // Its texts wrap: their height at the dialog's width, not the size
        // hint's guess at a width of its own.
        ASSERT_TRUE(dialog->hasHeightForWidth());
        // heightForWidth gives the height the wrapped texts need at the expected width, and the
        // placed height must be at least that.
        EXPECT_GE(c.expected.height(), dialog->heightForWidth(c.expected.width())) << "the content fits";
    }
}

TEST_F(ConsentDialogTest, TheHeaderDragsTheDialogTheRestDoesNot) {
    ConsentDialog& d = open();
    const QPoint start = d.pos();
    // Events go straight to the dialog with sendEvent. The global point is mapped from the
    // dialog's position at send time. Moves report no changing button, only the held left button.
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        const QPointF global = d.mapToGlobal(QPointF(local));
        QMouseEvent e(type, QPointF(local), global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(&d, &e);
    };
    // A press at y 60 lies below the header, so the following move does not drag.
    send(QEvent::MouseButtonPress, {200, 60}, Qt::LeftButton);  // below the header
    send(QEvent::MouseMove, {240, 100}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {240, 100}, Qt::NoButton);
    EXPECT_EQ(d.pos(), start);

    // A press at y 20 lies in the header, and a move by (30, 40) moves the dialog by the same
    // amount.
    send(QEvent::MouseButtonPress, {200, 20}, Qt::LeftButton);
    send(QEvent::MouseMove, {230, 60}, Qt::LeftButton);
    EXPECT_EQ(d.pos(), start + QPoint(30, 40));
    send(QEvent::MouseButtonRelease, {230, 60}, Qt::NoButton);
    // After the release, a move that still reports the left button held does not drag.
    send(QEvent::MouseMove, {300, 300}, Qt::LeftButton);
    EXPECT_EQ(d.pos(), start + QPoint(30, 40)) << "the release ends the drag";
}

TEST_F(ConsentDialogTest, TextsAndLookFollowTheConsentTable) {
    ConsentDialog& d = open();
    const i18n_consent::Strings& s = i18n_consent::strings();
    EXPECT_EQ(d.windowTitle(), s.consentAppName);
    // Frameless and modal, with the app name from the consent table as its title.
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(d.isModal());
    EXPECT_EQ(row("consentAnonymous")->text(), s.consentAnonymous);
    EXPECT_EQ(row("consentExtended")->text(), s.consentExtended);
    EXPECT_EQ(row("consentAiTraining")->text(), s.consentAi);
    EXPECT_EQ(row("consentAnonymous")->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(button("consentDone")->text(), s.consentDone);
    EXPECT_EQ(button("consentPolicy")->text(), s.consentPrivacyLink);
    EXPECT_EQ(button("consentClose")->toolTip(), s.consentClose);
    EXPECT_EQ(button("consentClose")->size(), QSize(26, 26));
    EXPECT_EQ(child<QLabel>("consentHeading")->text(), s.consentTitle);
    // The logo shows the program's icon file, which the build puts beside the test program.
    const bool iconThere = QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"));
    // The logo's pixmap is null exactly when the icon file is missing beside the test program.
    EXPECT_EQ(child<QLabel>("svConsentLogo")->pixmap().isNull(), !iconThere);

    // Painted: a rounded card, dark from top to bottom.
    QImage image(d.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Rendered with its window background onto a transparent image, so pixels the dialog leaves
    // unpainted stay fully transparent.
    d.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded corner";
    // Samples near the top, in the middle and near the bottom, all at the horizontal centre: each
    // must be opaque, with red under 0x20 and blue under 0x30.
    for (int y : {30, 300, d.height() - 20}) {
        const QColor c = image.pixelColor(d.width() / 2, y);
        EXPECT_EQ(c.alpha(), 255);
        EXPECT_LT(c.red(), 0x20) << y;
        EXPECT_LT(c.blue(), 0x30) << y;
    }
}

}  // namespace
