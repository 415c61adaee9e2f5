// The window's side of the virtual cable: the install row follows the cable
// and the installer's hand-off grace, the install button offers the install
// and gets it back after a failure, and the notice line adds to the height.
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "app/i18n_tables.h"
#include "platform/audio_devices.h"
#include "tests/ui/window_view_support.h"
#include "windows/guard/cable_installer.h"
#include "windows/guard/capture_hint_sheet.h"
#include "widgets/output_device_selector.h"

namespace {

QSettings store() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// Answers the next modal message box with the button of that text.
void answerOffer(const QString& buttonText) {
    QTimer::singleShot(0, [buttonText] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), i18n_main::strings().cableOfferTitle);
        EXPECT_EQ(box->text(), i18n_main::strings().cableOfferText);
        EXPECT_EQ(box->defaultButton()->text(), i18n_main::strings().cableOfferInstall);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == buttonText) b->click();
    });
}

using WindowCable = svtest::WindowWithComTest;

TEST_F(WindowCable, InstallRowFollowsTheCableAndTheGrace) {
    QWidget* row = window->installCableButton->parentWidget();
    // The start-up grace (3 s) keeps the row hidden at first.
    EXPECT_TRUE(row->isHidden());
    EXPECT_GT(window->graceUntilMs, 0);
    window->graceUntilMs = 1;  // the grace has passed
    window->refreshCableEndpointState();
    EXPECT_FALSE(row->isHidden());
    // 668 and the line of the hint that "Auto Level" needs the audio module.
    EXPECT_FALSE(window->regHintLabel->isHidden());
    EXPECT_GT(window->height(), 668 + 10);
    EXPECT_EQ(window->graceUntilMs, 0);

    sv::audio::addCablePair();
    window->refreshCableEndpointState();
    EXPECT_TRUE(window->cablePresent);
    EXPECT_TRUE(window->routeAvailable);
    EXPECT_TRUE(row->isHidden());
    EXPECT_EQ(window->height(), 620);
    EXPECT_TRUE(window->outputCombo->isEnabled());
}

TEST_F(WindowCable, InstallButtonOffersAndIsUsableAgainAfterAFailure) {
    window->graceUntilMs = 1;
    window->refreshCableEndpointState();
    // "Later": nothing happens.
    answerOffer(i18n_main::strings().cableOfferLater);
    window->installCableButton->click();
    EXPECT_TRUE(window->installCableButton->isEnabled());
    EXPECT_FALSE(window->cableInstaller->installing());

    // "Install" with a download address that is not accepted: no request leaves
    // the PC, the failure text appears and the button works again.
    store().setValue(QStringLiteral("cable/downloadBase"), QStringLiteral("http://example.com"));
    answerOffer(i18n_main::strings().cableOfferInstall);
    window->installCableButton->click();
    EXPECT_FALSE(window->cableInstaller->installing());
    EXPECT_TRUE(window->installCableButton->isEnabled());
    EXPECT_NE(lastTrayEvent("balloon").find(i18n_main::strings().cableInstallIncomplete.left(20).toStdString()),
              std::string::npos)
        << lastTrayEvent("balloon");
}

TEST_F(WindowCable, OfferIsMadeOnceAndNotWhenStartedHidden) {
    store().remove(QStringLiteral("cableOfferShown"));  // not answered yet
    window->startedHidden = true;
    window->maybeShowCableOffer();
    EXPECT_FALSE(store().contains(QStringLiteral("cableOfferShown")));
    window->startedHidden = false;
    answerOffer(i18n_main::strings().cableOfferLater);
    window->maybeShowCableOffer();
    EXPECT_TRUE(store().value(QStringLiteral("cableOfferShown")).toBool());
}

TEST_F(WindowCable, NoticeLineAddsItsHeight) {
    window->cablePresent = true;
    window->routeAvailable = true;
    window->compatNoticeDue = true;
    window->refreshRegulationScope();
    EXPECT_TRUE(window->compat.compatLineShown);
    EXPECT_GT(window->compat.compatLineHeight, 0);
    EXPECT_EQ(window->height(), 620 + window->compat.compatLineHeight);
    EXPECT_EQ(window->regHintLabel->focusPolicy(), Qt::TabFocus);
    // The link opens the help sheet over the window.
    emit window->regHintLabel->linkActivated(QStringLiteral("why"));
    ASSERT_TRUE(window->compat.compatHelpSheet);
    EXPECT_EQ(window->compat.compatHelpSheet->objectName(), QStringLiteral("compatHint"));
    window->compatNoticeDue = false;
    window->refreshRegulationScope();
    EXPECT_FALSE(window->compat.compatLineShown);
    EXPECT_EQ(window->height(), 620);
}

// Without the audio object and the cable the hint line explains why "Auto
// Level" is off; the window makes room for it, with and without the install
// row, so the card keeps its spacing: 6 plus the layout's 10 between the mode
// buttons and the regulation caption, and its 14 px margin under the output
// selector.
TEST_F(WindowCable, TheModuleHintLineKeepsTheCardsSpacing) {
    QWidget* row = window->installCableButton->parentWidget();
    auto* caption = window->findChild<QLabel*>(QStringLiteral("svRegCaption"));
    ASSERT_NE(caption, nullptr);
    QWidget* card = window->outputCombo->parentWidget();
    struct Case {
        const char* name;
        bool cable, row;
        int baseHeight;
    };
    const Case cases[] = {
        {"no route", false, false, 620},
        {"no route, install row", false, true, 668},
        {"cable", true, false, 620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->cablePresent = c.cable;
        window->refreshRegulationScope();
        row->setVisible(c.row);
        window->updateWindowHeight();
        window->layout()->activate();
        EXPECT_EQ(window->regHintLabel->isHidden(), c.cable);
        const int line = c.cable ? 0 : window->regHintLabel->height() + 10;
        EXPECT_EQ(window->height(), c.baseHeight + line);
        EXPECT_EQ(caption->geometry().top() - window->modeNormalButton->geometry().bottom() - 1, 16);
        EXPECT_EQ(card->height() - window->outputCombo->geometry().bottom() - 1, 14);
        if (!c.cable) {
            EXPECT_GE(window->regHintLabel->geometry().top() - window->regAutoButton->geometry().bottom() - 1, 10);
        }
    }
}

}  // namespace
