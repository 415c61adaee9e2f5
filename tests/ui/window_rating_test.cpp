// The rating in the built window: the rate page as page 3 and its looks from
// the stored state, the card pinned into the message centre and what its
// answers and hand-overs do in the window (the store, the problem report),
// the click dropped when the page is left, the deletion, and the preview's
// rating states.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include "app/i18n_tables.h"
#include "app/ui_preview_options.h"
#include "http_fixture.h"
#include "news/message_center.h"
#include "online/rating_client.h"
#include "online/rating_schedule.h"
#include "online/rating_state.h"
#include "online/schedule_clock.h"
#include "online/widgets/rate_page_view.h"
#include "online/widgets/rating_card.h"
#include "online/widgets/rating_stars.h"
#include "platform/shell.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/feedback_page.h"

namespace {

namespace K = Sonvari::RatingKeys;
using svtest::HttpResponse;

// Checks the rating inside the built window against a local HTTP fixture, with the rating settings
// pointed at it. Each test sets rating state in the settings, opens the rate page or pins the
// card, and clicks through it. It then checks three things: the settings written, the log lines
// gathered from the rating client and schedule, and the shell records of what the window handed to
// the shell to open. The constant is the listing address expected as the only shell record after a
// one-tap rating.
const QString kWebListing = QStringLiteral("https://apps.microsoft.com/detail/9nsv4rd1n0rm");

QPoint starPoint(const Sonvari::RatingStars& s, int n) {
    return QPointF((Sonvari::RatingStars::kCell * (n - 1) + 14.5) * s.scale, 15.5 * s.scale).toPoint();
}

class WindowRatingTest : public svtest::WindowViewTest {
protected:
    // The base fixture builds the window first, so the client and schedule log hooks can be set
    // here. Tests compare their lines as text.
    void SetUp() override {
        WindowViewTest::SetUp();
        previousVersion = QCoreApplication::applicationVersion();
        // The version is fixed so the "2.6.50" passed to pinRatingCard is the running version. It
        // is restored in TearDown.
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        server = std::make_unique<svtest::HttpFixture>(1);
        // Answers the rating endpoint with id "r-5" (read back after a rating) and the delete
        // endpoint with one deleted row (seen as "deleted (1 row(s))"). Every other path gets a
        // plain ok.
        server->setHandler([](const svtest::HttpRequest& r) {
            if (r.path == QLatin1String("/api/rating")) return HttpResponse::ok(R"({"ok":true,"ratingId":"r-5"})");
            if (r.path == QLatin1String("/api/rating/delete")) return HttpResponse::ok(R"({"ok":true,"deleted":1})");
            return HttpResponse::ok(R"({"ok":true})");
        });
        settings().setValue(QStringLiteral("accountApiBase"), server->base());
        window->ratingClient->log = [this](const QString& line) { logs << line; };
        window->ratingSchedule->log = [this](const QString& line) { logs << line; };
    }
    void TearDown() override {
        // The window goes first, while the fixture still exists, and only then is the fixture torn
        // down and the version restored.
        window.reset();
        server.reset();
        QCoreApplication::setApplicationVersion(previousVersion);
        WindowViewTest::TearDown();
    }
    // A fresh QSettings on each call over the rating store. Writes through one temporary are seen
    // by later calls.
    static QSettings settings() { return Sonvari::ratingSettings(); }
    UserWindow& w() { return *window; }
    // Each page in the stack is a scroll area. This returns the widget inside it, or null when the
    // page is not a scroll area.
    QWidget* slot(int page) {
        auto* area = qobject_cast<QScrollArea*>(w().pageStack->widget(page));
        return area ? area->widget() : nullptr;
    }
    bool logged(const QString& line) const { return logs.contains(line); }
    // Turns the event loop for up to 10 s, so network replies and timers can deliver the line.
    bool waitLog(const QString& line) {
        return QTest::qWaitFor([&] { return logged(line); }, 10000);
    }
    // The state of a finished rating with the given stars and a fixed completion time, as the rate
    // page reads it when opened.
    void storeRating(int stars) {
        QSettings s = settings();
        s.setValue(K::status, QStringLiteral("done"));
        s.setValue(K::stars, stars);
        s.setValue(K::doneAt, QStringLiteral("2026-05-01T10:00:00Z"));
    }
    // A message centre as the news page makes it, and the card pinned into it.
    Sonvari::RatingCard* pinCard() {
        // Made only once and parented to the window, so the second pin in a test reuses it.
        if (!w().messageCenter) w().messageCenter = new MessageCenter(window.get());
        {
            QSettings s = settings();
            // State as after one earlier prompt: first start eight days ago, nine starts, the
            // episode open and prompted just now.
            s.setValue(K::firstLaunchAt, Sonvari::ratingIsoTime(QDateTime::currentDateTimeUtc().addDays(-8)));
            s.setValue(K::launchCount, 9);
            s.setValue(K::promptCount, 1);
            s.setValue(K::episodeOpen, true);
            s.setValue(K::lastPromptAt, Sonvari::ratingIsoTime(QDateTime::currentDateTimeUtc()));
        }
        w().pinRatingCard(nullptr, true, QStringLiteral("2.6.50"));
        return w().ratingCard;
    }
    // The window with its page panel open on a page, grabbed for a look by
    // eye into SV_PAGE_PICTURES when that is set.
    void grabWindow(const QString& name) {
        // The grab still happens if the page animation has not stopped within 3 s, but the
        // expectation fails.
        EXPECT_TRUE(pageSettled());
        const QString dir = qEnvironmentVariable("SV_PAGE_PICTURES");
        // Pictures are written only when the variable names a folder; otherwise the grab is
        // skipped.
        if (!dir.isEmpty()) w().grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
    bool pageSettled() {
        return QTest::qWaitFor([this] { return w().pageAnimation->state() == QAbstractAnimation::Stopped; }, 3000);
    }
    static std::vector<std::string> shellFiles() {
        std::vector<std::string> out;
        // One entry per file or link handed to the shell, so the tests can count store openings.
        for (const sv::host::ShellRecord& r : sv::host::shellRecords()) out.push_back(r.file);
        return out;
    }

    std::unique_ptr<svtest::HttpFixture> server;
    QStringList logs;
    // The version from before SetUp, restored in TearDown.
    QString previousVersion;
};

TEST_F(WindowRatingTest, TheRatePageIsPageThreeAndStartsTheSchedule) {
    ASSERT_NE(slot(UserWindow::PageRate), nullptr);
    EXPECT_EQ(slot(UserWindow::PageRate)->objectName(), QStringLiteral("menuPageRate"));
    // The page slot has the same width as the pinned card, 344.
    EXPECT_EQ(slot(UserWindow::PageRate)->width(), 344);
    ASSERT_NE(w().ratePageView, nullptr);
    EXPECT_EQ(w().ratePageView->parentWidget(), w().ratePageContainer);
    // The page's own content lives in the rate page container, with no label directly on the slot.
    EXPECT_EQ(slot(UserWindow::PageRate)->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly), nullptr);
    ASSERT_NE(w().ratingMinuteTimer, nullptr);
    EXPECT_TRUE(w().ratingMinuteTimer->isActive());
    // The schedule ran on the first turn of the event loop: the first start is counted.
    EXPECT_EQ(settings().value(K::launchCount).toInt(), 1);
    EXPECT_FALSE(settings().value(K::firstLaunchAt).toString().isEmpty());

    // Opening the page sets the shared title. With nothing stored, the view asks the question and
    // is not rated.
    w().openMenuPage(UserWindow::PageRate);
    EXPECT_EQ(w().pageTitleLabel->text(), i18n_menu::strings().menuRate);
    EXPECT_EQ(w().ratePageView->questionLabel->text(), i18n_msg::strings().rateQuestion);
    EXPECT_FALSE(w().ratePageView->rated);
    grabWindow(QStringLiteral("window_rate_unrated"));
}

TEST_F(WindowRatingTest, TheRatePageShowsTheStoredRatingOnEveryOpening) {
    storeRating(4);
    // Opening reads the stored four stars straight into the stars widget, so the shown value
    // already equals it.
    w().openMenuPage(UserWindow::PageRate);
    Sonvari::RatePageView* view = w().ratePageView;
    EXPECT_EQ(view->stars->value, 4);
    EXPECT_DOUBLE_EQ(view->stars->displayValue, 4.0);  // no animation
    EXPECT_FALSE(view->stars->animating());
    EXPECT_EQ(view->questionLabel->text(), i18n_msg::strings().rateThanksRating);
    EXPECT_EQ(view->hintLabel->text(), i18n_rate::strings().ratePageUsOnly);
    EXPECT_TRUE(view->commentBox->isVisible());
    grabWindow(QStringLiteral("window_rate_rated"));

    // A refused rating with a comment waiting: the refusal comes first.
    {
        QSettings s = settings();
        s.setValue(K::lastSendError, QStringLiteral("400"));
        s.setValue(K::pendingComment, QStringLiteral("kept words"));
    }
    // The page reads the stored state only when opened, so it is closed and reopened after each
    // change to the settings.
    w().closeMenuPage(false);
    w().openMenuPage(UserWindow::PageRate);
    // With a send error stored, the failure status shows, and the pending comment is kept but
    // read-only.
    EXPECT_EQ(view->statusLabel->text(), i18n_rate::strings().ratePageSendFailed);
    EXPECT_EQ(view->commentBox->toPlainText(), QStringLiteral("kept words"));
    EXPECT_TRUE(view->commentBox->isReadOnly());

    // Once the comment counts as sent, a thanks line replaces the comment box.
    settings().setValue(K::commentSent, true);
    w().closeMenuPage(false);
    w().openMenuPage(UserWindow::PageRate);
    EXPECT_TRUE(view->thanksLabel->isVisible());
    EXPECT_EQ(view->thanksLabel->text(), i18n_msg::strings().rateGotIt);
    EXPECT_FALSE(view->commentBox->isVisible());
}

TEST_F(WindowRatingTest, ThePinnedCardGoesWithLaterAndNever) {
    Sonvari::RatingCard* card = pinCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(w().messageCenter->ratingCard(), card);
    EXPECT_EQ(w().messageCenter->ratingEpisode(), 1);
    EXPECT_TRUE(w().messageCenter->dots().ratingDot);
    EXPECT_FALSE(card->isVisible());  // the news page shows it, never the window itself
    EXPECT_EQ(card->width(), 344);
    EXPECT_TRUE(logged(QStringLiteral("RATING: card pinned, new episode")));

    // "Later" stores the status, closes the episode, and takes the card and its dot out of the
    // message centre.
    QTest::mouseClick(card->laterButton, Qt::LeftButton);
    EXPECT_EQ(settings().value(K::status).toString(), QStringLiteral("later"));
    EXPECT_FALSE(settings().value(K::episodeOpen).toBool());
    EXPECT_TRUE(logged(QStringLiteral("RATING: later")));
    EXPECT_EQ(w().ratingCard, nullptr);
    EXPECT_EQ(w().messageCenter->ratingCard(), nullptr);
    EXPECT_FALSE(w().messageCenter->dots().ratingDot);

    // "Don't ask again" while the rate page is open closes the page and
    // reopens the drawer.
    settings().remove(K::status);
    card = pinCard();
    ASSERT_NE(card, nullptr);
    w().openMenuPage(UserWindow::PageRate);
    QTest::mouseClick(card->neverButton, Qt::LeftButton);
    EXPECT_EQ(settings().value(K::status).toString(), QStringLiteral("never"));
    EXPECT_FALSE(w().pageOpen);
    EXPECT_TRUE(w().drawerOpen);
    EXPECT_EQ(w().ratingCard, nullptr);
}

TEST_F(WindowRatingTest, TheCardRatesHandsOverToTheStoreAndToTheProblemReport) {
    Sonvari::RatingCard* card = pinCard();
    ASSERT_NE(card, nullptr);
    card->show();  // as on the news page
    // A tap on the second star is a one-tap rating. The store link is opened once before any
    // server reply arrives.
    QTest::mouseClick(card->inputStars, Qt::LeftButton, {}, starPoint(*card->inputStars, 2));
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: one tap stars=2 channel=website store=opened update=no")));
    EXPECT_EQ(shellFiles(), std::vector<std::string>{kWebListing.toStdString()});
    EXPECT_EQ(settings().value(K::stars).toInt(), 2);
    EXPECT_TRUE(card->thanksPage->isVisible());
    EXPECT_EQ(card->displayStars->value, 2);
    // The server's answer then stores its rating id.
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: stored (http 200)")));
    EXPECT_EQ(settings().value(K::ratingId).toString(), QStringLiteral("r-5"));
    EXPECT_EQ(w().ratingCard, card);  // a rating keeps the card, on its thanks page

    // "Rate on Microsoft Store" opens the store again.
    card->storeButton->click();
    // A second click adds a second shell record.
    EXPECT_EQ(shellFiles().size(), 2u);

    // "Report a problem": the feedback page as a problem report with the stars.
    ASSERT_NE(w().feedbackPanel, nullptr);
    // The kind is set to 0 first, so kind 1 afterwards shows that the report button switched it.
    w().setFeedbackKind(0);
    QTest::mouseClick(card->reportButton, Qt::LeftButton);
    EXPECT_EQ(w().feedbackRating, 2);
    EXPECT_EQ(w().feedbackPanel->kind, 1);
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().currentPage, UserWindow::PageFeedback);
    EXPECT_EQ(w().pageStack->currentIndex(), UserWindow::PageFeedback);
}

TEST_F(WindowRatingTest, LeavingThePageDuringTheHandOverDropsTheClick) {
    w().openMenuPage(UserWindow::PageRate);
    ASSERT_TRUE(pageSettled());
    Sonvari::RatePageView* view = w().ratePageView;
    // A tap on the page starts the hand-over timer. The rating is applied only when that timer
    // fires.
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 3));
    ASSERT_TRUE(view->handOverTimer->isActive());
    // Closing the page while the timer runs drops the click and resets the stars to 0.
    w().closeMenuPage(false);
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: page left during the hand-over, click dropped")));
    EXPECT_FALSE(view->handOverTimer->isActive());
    EXPECT_EQ(view->stars->value, 0);
    // The wait gives a late hand-over time to show up; none may store a status.
    QTest::qWait(500);
    EXPECT_FALSE(settings().contains(K::status));

    // Minimising the whole window does not cancel it.
    w().openMenuPage(UserWindow::PageRate);
    ASSERT_TRUE(pageSettled());
    QTest::mouseClick(view->stars, Qt::LeftButton, {}, starPoint(*view->stars, 5));
    // Only leaving the page cancels. Hiding the window lets the tap on five stars go through.
    w().hide();
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: one tap stars=5 channel=website store=opened update=no")));
    EXPECT_EQ(settings().value(K::stars).toInt(), 5);
}

TEST_F(WindowRatingTest, AnAcceptedDeletionStartsThePageAgainAndTakesTheCard) {
    Sonvari::RatingCard* card = pinCard();
    ASSERT_NE(card, nullptr);
    // Rated on the card meanwhile.
    storeRating(3);
    settings().setValue(K::ratingId, QStringLiteral("r-3"));
    // The card shows the rating too, so the deletion can be seen disabling both views.
    card->showRated(3, false, true);
    w().openMenuPage(UserWindow::PageRate);
    Sonvari::RatePageView* before = w().ratePageView;
    ASSERT_TRUE(before->rated);

    // While the delete request runs, the page's stars and the card's delete button are disabled.
    QTest::mouseClick(before->deleteButton, Qt::LeftButton);
    EXPECT_FALSE(before->stars->isEnabled());
    EXPECT_FALSE(card->deleteButton->isEnabled());
    // After the server confirms, the page view is rebuilt as a new object. The card is removed,
    // and the status falls back to "later".
    ASSERT_TRUE(waitLog(QStringLiteral("RATING: deleted (1 row(s))")));
    ASSERT_NE(w().ratePageView, nullptr);
    EXPECT_NE(w().ratePageView, before);
    EXPECT_FALSE(w().ratePageView->rated);
    EXPECT_EQ(w().ratePageView->questionLabel->text(), i18n_msg::strings().rateQuestion);
    EXPECT_EQ(w().ratingCard, nullptr);
    EXPECT_EQ(w().messageCenter->ratingCard(), nullptr);
    EXPECT_EQ(settings().value(K::status).toString(), QStringLiteral("later"));
}

TEST_F(WindowRatingTest, ThePreviewShowsItsRatingStates) {
    struct Case {
        const char* value;
        QString status;
        bool storeLink;
        bool thanks;
    };
    // Each case gives the preview value, the status text expected (empty when the label is
    // hidden), and whether the store link and the thanks line show.
    const Case cases[] = {
        {"done", QString(), false, false},
        {"done_sent", QString(), false, true},
        {"done_same", QString(), true, false},
        {"done_fallback", i18n_rate::strings().ratePageStoreFailed, true, false},
        {"done_updated", i18n_rate::strings().ratePageUpdated, true, false},
    };
    UiPreviewOptions& preview = uiPreviewOptions();
    // In preview mode the client sends nothing; the end of the test checks for no requests and no
    // shell records.
    w().ratingClient->previewMode = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The sent flag is cleared and the view rebuilt for each case, so one case's result does
        // not carry into the next.
        settings().remove(K::commentSent);
        logs.clear();
        w().rebuildRatePageView();
        // Preview is on only around the refresh that reads the variable.
        qputenv("SONVARI_UI_PREVIEW_RATING", c.value);
        preview.enabled = true;
        w().refreshRatePage();
        preview.enabled = false;
        Sonvari::RatePageView* view = w().ratePageView;
        EXPECT_TRUE(view->rated);
        EXPECT_EQ(view->statusLabel->isHidden() ? QString() : view->statusLabel->text(), c.status);
        EXPECT_EQ(!view->storeButton->isHidden(), c.storeLink);
        EXPECT_EQ(!view->thanksLabel->isHidden(), c.thanks);
        const QString value = QString::fromLatin1(c.value);
        // Only the "done_" variants other than "done_sent" write a preview log line. Plain "done"
        // has no underscore, so it is skipped too.
        if (value.startsWith(QLatin1String("done_")) && value != QLatin1String("done_sent")) {
            EXPECT_TRUE(logged(QStringLiteral("RATING: preview %1 status=\"%2\" storeLink=%3")
                                   .arg(value, c.status)
                                   .arg(c.storeLink ? 1 : 0)))
                << logs.join('\n').toStdString();
        }
    }
    qunsetenv("SONVARI_UI_PREVIEW_RATING");
    EXPECT_EQ(settings().value(K::stars).toInt(), 5);  // "done_updated" rated 5
    // A short wait lets any stray request reach the fixture before the count is checked.
    QTest::qWait(200);
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_TRUE(shellFiles().empty());
}

}  // namespace
