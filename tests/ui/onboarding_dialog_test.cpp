// The onboarding: which pages are due (with the carry-over of an older
// version's key), what each page's button stores and calls, the preview that
// stores nothing, the survey sent once to the local server, and where the
// dialog goes on the host's screen.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTextLayout>
#include <cstdio>
#include <map>
#include <memory>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "http_fixture.h"
#include "online/onboarding_survey.h"
#include "platform/qt/fonts.h"
#include "platform/qt/screens.h"
#include "qt_print.h"
#include "sv_test.h"
#include "tests/ui/widgets_support.h"
#include "windows/welcome/onboarding_dialog.h"

namespace {

// Where a push button's label is drawn: the pixels that change when its text
// is taken away.
QRect labelInk(QPushButton* button) {
    // Both grabs are converted to RGB32 so their pixels compare like for like. The label's ink is
    // the union of every pixel whose red, green and blue differences sum to more than 24, so a
    // change of 10, 10 and 5 (sum 25) counts and fainter antialiasing differences do not. An empty
    // rectangle means the text changed no pixel at all.
    const QImage with = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString text = button->text();
    button->setText(QString());
    const QImage without = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The text is put back before returning, so the caller's button ends as it started and the
    // next grab of it shows the label again.
    button->setText(text);
    QRect ink;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x) {
            const QRgb a = with.pixel(x, y), b = without.pixel(x, y);
            const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            if (d > 24) ink |= QRect(x, y, 1, 1);
        }
    return ink;
}

}  // namespace

// args: the interface language ("en" or "de", decided once per process).
// Every survey option, unchosen (1 px border, weight 600) and chosen (2 px
// border, weight 700), keeps its whole label inside its padding: a label
// that does not fit is cut at the edge of the button's content and touches
// it. The tip page's speaker comes from the host's emoji font.
SV_CHILD(onboarding_labels_fit) {
    // Written before the Qt app and the dialog exist, so the first read of the language in this
    // child process already sees the value passed in.
    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).setValue(QStringLiteral("Language"),
                                                                           QString::fromStdString(args.at(0)));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    svtest::ensureQtApp();
    // Each failure is printed to stderr with the language in front and counted. The count is the
    // child's exit code, so 0 means every check passed.
    int failures = 0;
    auto fail = [&](const QString& what) {
        std::fprintf(stderr, "%s: %s\n", args.at(0).c_str(), qPrintable(what));
        ++failures;
    };
    // A plan with only the survey and the tip page, so the survey is page 0 and the tip page 1,
    // which is why index 1 is selected further down. The preview flag keeps the dialog from
    // storing anything in this process.
    QDialog* dialog = buildOnboardingDialog(nullptr, OnboardingPlan{true, false, true, false, {}}, true, {});
    dialog->show();
    QList<QPushButton*> options;
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->objectName().startsWith(QLatin1String("svSurvey_"))) options << b;
    // A different count is recorded, but the checks below still run over whatever buttons were
    // found.
    if (options.size() != 9) fail(QStringLiteral("%1 survey options").arg(options.size()));
    // The pass with chosen at -1 checks every option unchosen. Each later pass clicks one option
    // and checks only that one, now chosen, so the nine options take ten passes in all.
    for (int chosen = -1; chosen < static_cast<int>(options.size()); ++chosen) {
        if (chosen >= 0) QTest::mouseClick(options[chosen], Qt::LeftButton);
        for (int i = 0; i < options.size(); ++i) {
            if (chosen >= 0 && i != chosen) continue;  // the others were seen unchosen
            QPushButton* b = options[i];
            // Border width plus 4 px of horizontal padding: 5 px unchosen, 6 px chosen. In a 120
            // px chosen button the ink must lie within x 7..112, because a left edge at 6 or less,
            // or a right edge at 120 - 1 - 6 = 113 or more, touches the content edge.
            const int inset = (i == chosen ? 2 : 1) + 4;  // border and horizontal padding
            const QRect ink = labelInk(b);
            // An empty ink rectangle also fails, since a label that drew nothing cannot be shown
            // to fit.
            if (ink.isEmpty() || ink.left() <= inset || ink.right() >= b->width() - 1 - inset)
                fail(QStringLiteral("\"%1\" %2: ink x %3..%4 in a %5 px button")
                         .arg(b->text(), i == chosen ? QStringLiteral("chosen") : QStringLiteral("unchosen"))
                         .arg(ink.left())
                         .arg(ink.right())
                         .arg(b->width()));
        }
    }

    auto* stack = dialog->findChild<QStackedWidget*>(QStringLiteral("svOnboardingPages"));
    stack->setCurrentIndex(1);
    auto* speaker = dialog->findChild<QLabel*>(QStringLiteral("svOnboardingTipIcon"));
    if (!speaker) {
        fail(QStringLiteral("no speaker label"));
    } else {
        // Laying out the label's text in its own font shows which font Qt actually picks for the
        // glyph, fallback included, rather than the font the label asks for.
        QTextLayout layout(speaker->text(), speaker->font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        // With no glyph runs the family is empty and the check fails. Glyph index 0 is a font's
        // missing-glyph box, so a matching family that drew glyph 0 still counts as a failure.
        const QString family = runs.isEmpty() ? QString() : runs.first().rawFont().familyName();
        if (family != QLatin1String(sv::qt::kHostEmojiFontFamily) || runs.first().glyphIndexes().value(0) == 0)
            fail(QStringLiteral("the speaker is drawn with \"%1\"").arg(family));
        const QImage picture = speaker->grab().toImage();
        // Pixels with alpha above 128 count as drawn. Fewer than 200 means the speaker is little
        // more than blank.
        int coloured = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) coloured += qAlpha(picture.pixel(x, y)) > 128;
        if (coloured < 200) fail(QStringLiteral("the speaker has %1 pixels").arg(coloured));
    }
    delete dialog;
    return failures;
}

namespace {

using svtest::appSettings;

// One key per part of the onboarding: the basics, the survey, the volume tip and what's new. A
// preview must leave all four unset.
const char* const kPageKeys[] = {"onboardingDone", "surveyDone", "volumeTipShown", "newsShown_v260"};

// The hooks only record what the dialog asks for: surveys as "source|text", the chosen modes and
// the regulation scopes. The dialog is held in a QPointer, so it reads null once the close has
// deleted it.
class Onboarding : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        svtest::ensureQtApp();
        hooks.sendSurvey = [this](const QString& source, const QString& text) { surveys << source + "|" + text; };
        hooks.setMode = [this](int mode) { modes.push_back(mode); };
        hooks.setRegulationFull = [this](bool full) { scopes.push_back(full); };
    }
    void TearDown() override {
        // data() is null when the dialog already deleted itself, and deleting null does nothing.
        delete dialog.data();
        HostRootTest::TearDown();
    }
    static void store(const std::map<std::string, bool>& keys) {
        QSettings s = appSettings();
        for (const auto& [key, value] : keys) s.setValue(QString::fromStdString(key), value);
    }
    QDialog& open(const OnboardingPlan& plan, bool preview) {
        dialog = buildOnboardingDialog(nullptr, plan, preview, hooks);
        dialog->show();
        // Making the dialog the active window lets focus checks such as the Other field's hasFocus
        // hold on the offscreen platform.
        QApplication::setActiveWindow(dialog);
        return *dialog;
    }
    QStackedWidget* stack() const { return dialog->findChild<QStackedWidget*>(QStringLiteral("svOnboardingPages")); }
    QString pageName() const { return stack()->currentWidget()->objectName(); }
    QStringList pageNames() const {
        QStringList names;
        for (int i = 0; i < stack()->count(); ++i) names << stack()->widget(i)->objectName();
        return names;
    }
    template <typename T = QPushButton>
    T* onPage(const char* name) const {
        // The search covers only the current page, so a widget of the same name on another page is
        // not found. A missing widget is reported together with the current page's name.
        T* w = stack()->currentWidget()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name << " on " << pageName().toStdString();
        return w;
    }
    void next() { QTest::mouseClick(onPage("svOnboardingNext"), Qt::LeftButton); }
    bool closed() {
        // Close on a dialog with WA_DeleteOnClose deletes it through a deferred delete. Only after
        // these posted events are processed does the QPointer become null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }
    // Answers the survey with "friends" (a key without text).
    void answerSurvey() {
        // "friends" carries no text, so the hook records it as "friends|".
        QTest::mouseClick(onPage("svSurvey_friends"), Qt::LeftButton);
        next();
    }

    OnboardingHooks hooks;
    QStringList surveys;
    std::vector<int> modes;
    std::vector<bool> scopes;
    QPointer<QDialog> dialog;
};

// The expected page count is survey + 3 × basics + tip + what's new, because the basics span the
// welcome, mode and regulation pages. A new user gets 1 + 3 + 1 + 0 = 5 pages.
TEST_F(Onboarding, PagesAreDueWhileTheirKeysAreMissing) {
    struct Case {
        const char* name;
        std::map<std::string, bool> stored;
        bool preview;
        bool survey, basics, tip, whatsNew;
        const char* migrated;
    };
    const std::map<std::string, bool> allDone{
        {"onboardingDone", true}, {"surveyDone", true}, {"volumeTipShown", true}, {"newsShown_v260", true}};
    const Case cases[] = {
        {"a new user", {}, false, true, true, true, false, ""},
        {"an older version's key", {{"onboardingDone_v250", true}}, false, true, false, true, true,
         "onboardingDone_v250"},
        {"an older key set to false", {{"onboardingDone_v250", false}}, false, true, true, true, false, ""},
        {"only what's new left",
         {{"onboardingDone", true}, {"surveyDone", true}, {"volumeTipShown", true}},
         false, false, false, false, true, ""},
        {"after a tour: only the survey",
         {{"onboardingDone", true}, {"volumeTipShown", true}, {"newsShown_v260", true}},
         false, true, false, false, false, ""},
        {"everything done", allDone, false, false, false, false, false, ""},
        {"preview of a finished onboarding", allDone, true, true, true, true, true, ""},
        {"preview still migrates", {{"onboardingDone_v240", true}}, true, true, true, true, true,
         "onboardingDone_v240"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so keys stored by an earlier case cannot decide a later one.
        appSettings().clear();
        store(c.stored);
        const OnboardingPlan plan = planOnboarding(c.preview);
        EXPECT_EQ(std::tuple(plan.survey, plan.basics, plan.volumeTip, plan.whatsNew),
                  std::tuple(c.survey, c.basics, c.tip, c.whatsNew));
        EXPECT_EQ(plan.migratedFrom, c.migrated);
        // *c.migrated is non-zero only for a non-empty key name, so onboardingDone must be true
        // when it was stored or when an older key carried over. "An older key set to false"
        // carries nothing over.
        EXPECT_EQ(appSettings().value("onboardingDone").toBool(), c.stored.count("onboardingDone") > 0 || *c.migrated);
        EXPECT_EQ(plan.pageCount(), c.survey + 3 * c.basics + c.tip + c.whatsNew);
    }
}

TEST_F(Onboarding, EachPagesButtonStoresItsPartAndMovesOn) {
    open(OnboardingPlan{true, true, true, true, {}}, false);
    EXPECT_EQ(pageNames(), (QStringList{"svOnboardingSurvey", "svOnboardingWelcome", "svOnboardingMode",
                                        "svOnboardingRegulation", "svOnboardingTip", "svOnboardingWhatsNew"}));
    EXPECT_EQ(dialog->size(), QSize(380, 540));
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));

    // Survey: "Other" needs words; another choice hides the field again.
    QPushButton* go = onPage("svOnboardingNext");
    auto* other = onPage<QLineEdit>("svSurveyOther");
    EXPECT_FALSE(go->isEnabled());
    EXPECT_FALSE(other->isVisibleTo(dialog));
    QTest::mouseClick(onPage("svSurvey_other"), Qt::LeftButton);
    EXPECT_TRUE(other->isVisibleTo(dialog));
    EXPECT_TRUE(other->hasFocus());
    EXPECT_FALSE(go->isEnabled());
    // Text made only of blanks keeps the button disabled, while one visible character enables it.
    // The text sent is trimmed, as "  A podcast  " becoming "A podcast" shows.
    QTest::keyClicks(other, QStringLiteral("   "));
    EXPECT_FALSE(go->isEnabled()) << "blanks are no answer";
    QTest::keyClicks(other, QStringLiteral("x"));
    EXPECT_TRUE(go->isEnabled());
    QTest::mouseClick(onPage("svSurvey_reddit"), Qt::LeftButton);
    EXPECT_FALSE(other->isVisibleTo(dialog));
    EXPECT_TRUE(go->isEnabled());
    EXPECT_TRUE(onPage("svSurvey_reddit")->isChecked());
    EXPECT_FALSE(onPage("svSurvey_other")->isChecked());
    QTest::mouseClick(onPage("svSurvey_other"), Qt::LeftButton);
    other->setText(QStringLiteral("  A podcast  "));
    next();
    EXPECT_EQ(surveys, QStringList{"other|A podcast"});

    EXPECT_EQ(pageName(), "svOnboardingWelcome");
    next();

    // Mode: Normal at first; the button stores the choice.
    EXPECT_EQ(pageName(), "svOnboardingMode");
    EXPECT_TRUE(onPage("svOnboardingMode1")->isChecked());
    QTest::mouseClick(onPage("svOnboardingMode2"), Qt::LeftButton);
    EXPECT_TRUE(onPage("svOnboardingMode2")->isChecked());
    EXPECT_FALSE(onPage("svOnboardingMode1")->isChecked());
    EXPECT_TRUE(onPage("svOnboardingMode2")->styleSheet().contains("border:2px solid #58a6ff"));
    // Neither onboardingDone nor newsShown_v260 is written before the mode page's button. That
    // press writes both and passes the mode to the hook.
    EXPECT_FALSE(appSettings().contains("onboardingDone"));
    next();
    EXPECT_EQ(modes, std::vector<int>{2});
    EXPECT_TRUE(appSettings().value("onboardingDone").toBool());
    EXPECT_TRUE(appSettings().value("newsShown_v260").toBool()) << "a new user never gets what's new";

    // Regulation: "Limit Only" unless touched.
    EXPECT_EQ(pageName(), "svOnboardingRegulation");
    EXPECT_TRUE(onPage("svOnboardingScope1")->isChecked());
    next();
    EXPECT_EQ(scopes, std::vector<bool>{false});

    EXPECT_EQ(pageName(), "svOnboardingTip");
    EXPECT_FALSE(appSettings().contains("volumeTipShown"));
    next();
    EXPECT_TRUE(appSettings().value("volumeTipShown").toBool());

    EXPECT_EQ(pageName(), "svOnboardingWhatsNew");
    // The key is removed first so that the check after the click proves the what's-new button
    // itself writes it, not the earlier mode step.
    appSettings().remove("newsShown_v260");
    next();
    EXPECT_TRUE(appSettings().value("newsShown_v260").toBool());
    EXPECT_TRUE(closed()) << "the last page's button ends the dialog";
}

TEST_F(Onboarding, TheRegulationChoiceReachesItsHook) {
    open(OnboardingPlan{false, true, false, false, {}}, false);
    // The first two presses pass the welcome and mode pages, leaving the mode untouched before the
    // regulation page.
    next();
    next();
    QTest::mouseClick(onPage("svOnboardingScope0"), Qt::LeftButton);
    EXPECT_TRUE(onPage("svOnboardingScope0")->isChecked());
    EXPECT_FALSE(onPage("svOnboardingScope1")->isChecked());
    EXPECT_EQ(onPage("svOnboardingScope0")->text(), isEnglish() ? "Auto Level" : "Auto-Pegel");
    next();
    EXPECT_EQ(scopes, std::vector<bool>{true});
    EXPECT_EQ(modes, std::vector<int>{1}) << "Normal when untouched";
    EXPECT_TRUE(closed());
}

TEST_F(Onboarding, APreviewShowsEveryPageAndStoresNothing) {
    // The preview plan has every page: 1 + 3 + 1 + 1 = 6. answerSurvey presses once, and five more
    // presses pass welcome, mode, regulation, tip and what's new, which closes the dialog.
    const OnboardingPlan plan = planOnboarding(true);
    open(plan, true);
    EXPECT_EQ(stack()->count(), 6);
    answerSurvey();
    for (int i = 0; i < 5; ++i) next();
    EXPECT_TRUE(closed());
    EXPECT_EQ(surveys, QStringList{"friends|"}) << "the survey's sender itself knows the preview";
    EXPECT_TRUE(modes.empty());
    EXPECT_TRUE(scopes.empty());
    for (const char* key : kPageKeys) EXPECT_FALSE(appSettings().contains(key)) << key;
}

TEST_F(Onboarding, AnUnfinishedOnboardingComesBackAndTheSurveyIsSentOnce) {
    // A local server answers 200 to every request, and the hook sends the real survey to it.
    svtest::HttpFixture server;
    server.setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::withStatus(200); });
    QObject owner;
    hooks.sendSurvey = [&](const QString& source, const QString& text) {
        OnboardingSurveyContext context;
        context.owner = &owner;
        context.base = server.base();
        sendOnboardingSurvey(context, source, text);
    };
    open(planOnboarding(false), false);
    answerSurvey();
    next();  // welcome
    // The survey is sent and surveyDone is stored at this point, but onboardingDone is not, so the
    // next plan brings the basics back.
    dialog->close();  // before the mode page's button
    EXPECT_TRUE(closed());
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests()[0].path, "/api/survey");

    // Next start: the survey is done, the rest comes again.
    const OnboardingPlan again = planOnboarding(false);
    EXPECT_FALSE(again.survey);
    EXPECT_TRUE(again.basics);
    EXPECT_TRUE(again.volumeTip);
    open(again, false);
    EXPECT_EQ(pageName(), "svOnboardingWelcome");
    // Four presses pass welcome, mode, regulation and the tip. There is no what's-new page,
    // because the mode step stores newsShown_v260 for a new user.
    for (int i = 0; i < 4; ++i) next();
    EXPECT_TRUE(closed());
    EXPECT_EQ(planOnboarding(false).pageCount(), 0);
    // Still one request: finishing the rest does not send the survey a second time.
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(Onboarding, TheDialogIsCentredOnTheWindowWithinTheWorkArea) {
    const QSize size(380, 540);
    struct Case {
        const char* name;
        QRect window;
        QPoint expected;
    };
    // Centring keeps x and sets y to 210 + (620 - 540) / 2 = 250. The clamped cases imply a work
    // area from (0, 0) to 1920 × 1040: 1540 + 380 = 1920 and 500 + 540 = 1040. A centre off every
    // screen falls back to the same clamp.
    const Case cases[] = {
        {"in the middle", {770, 210, 380, 620}, {770, 250}},
        {"near the taskbar", {1500, 700, 380, 620}, {1500, 500}},
        {"off the left and top", {-300, -400, 380, 620}, {0, 0}},
        {"off the right", {1800, 100, 380, 620}, {1540, 140}},
        {"centre on no screen", {5000, 5000, 380, 620}, {1540, 500}},
    };
    for (const Case& c : cases) EXPECT_EQ(onboardingDialogGeometry(c.window, size), QRect(c.expected, size)) << c.name;
}

TEST_F(Onboarding, PagesShowTheirTexts) {
    open(OnboardingPlan{true, true, true, true, {}}, false);
    const i18n_main::Strings& s = i18n_main::strings();
    // findChildren searches the whole page, nested widgets included, and collects label texts
    // followed by button texts.
    auto texts = [&](int page) {
        QStringList out;
        for (QLabel* l : stack()->widget(page)->findChildren<QLabel*>()) out << l->text();
        for (QPushButton* b : stack()->widget(page)->findChildren<QPushButton*>()) out << b->text();
        return out;
    };
    const QStringList survey = texts(0);
    for (const QString& t : {s.surveyTitle, s.surveyText, s.surveyContinue, s.surveyFacebook, s.surveyMicrosoftStore,
                             s.surveyOtherOption})
        EXPECT_TRUE(survey.contains(t)) << t.toStdString();
    EXPECT_TRUE(texts(1).contains(s.welcomeText));
    EXPECT_TRUE(texts(2).contains(s.modeStrong));
    EXPECT_TRUE(texts(3).contains(s.regulationText));
    EXPECT_TRUE(texts(4).contains(s.volumeTipGotIt));
    EXPECT_TRUE(texts(5).contains(s.whatsNewText));
    // The page's last label is taken as the what's-new body, which must render as rich text.
    auto* whatsNew = stack()->widget(5)->findChildren<QLabel*>().last();
    EXPECT_EQ(whatsNew->textFormat(), Qt::RichText);
    EXPECT_EQ(stack()->widget(0)->findChildren<QPushButton*>().size(), 10) << "nine options and the button";
}

// On the host's fonts the survey's labels fit their buttons whole in both
// languages, and the tip shows its speaker.
TEST_F(Onboarding, TheSurveyLabelsFitTheirButtonsAndTheTipShowsItsSpeaker) {
    // Each language runs in a child process of its own because the language is fixed once per
    // process. The child's exit code is its failure count, so 0 is expected.
    for (const char* language : {"en", "de"}) EXPECT_EQ(svtest::runChild("onboarding_labels_fit", {language}), 0) << language;
}

}  // namespace
