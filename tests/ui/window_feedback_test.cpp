// The feedback page in the built window: its widgets and kinds, the length
// limit and counter, the refresh on every opening, the checks before sending,
// and sending a report to the local server with the answers' texts; the ways
// in from the help page and the rating card's hand-over.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/worker_threads.h"
#include "history/metrics_csv.h"
#include "http_fixture.h"
#include "online/account_token.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/feedback_page.h"
#include "windows/pages/help_page.h"
#include "widgets/drawer_widgets.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace {

using svtest::HttpResponse;

using svtest::appSettings;

// Each test gets a local HTTP fixture, and its base address is written into the settings as the
// account API base before any request is made. The panel pointer caches the window's feedback page
// for the checks.
class FeedbackWindowTest : public svtest::WindowViewTest {
protected:
    void SetUp() override {
        svtest::WindowViewTest::SetUp();
        // This comes after the base SetUp, so the window already exists when the server address is
        // written.
        server = std::make_unique<svtest::HttpFixture>();
        appSettings().setValue(QStringLiteral("accountApiBase"), server->base());
        panel = window->feedbackPanel;
        // A failed ASSERT in SetUp stops the test before its body runs.
        ASSERT_NE(panel, nullptr);
    }
    // The window is destroyed before the server, and both go before the base teardown runs.
    void TearDown() override {
        window.reset();
        server.reset();
        svtest::WindowViewTest::TearDown();
    }
    UserWindow& w() { return *window; }
    // A close followed by an open counts as a fresh opening, which reruns the page's refresh.
    void reopen() {
        w().closeMenuPage(false);
        w().openMenuPage(UserWindow::PageFeedback);
    }
    // Sends and waits until the answer is handled; the last request's body.
    QJsonObject send() {
        // The request count is noted first, so a send stopped by the form checks gives an empty
        // object instead of the body of an earlier request.
        const int before = server->requestCount();
        w().sendFeedback();
        // The wait is on the sending flag, which stays set until the answer has been handled, not
        // only received; the limit is 15 s.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !w().feedbackSending; }, 15000));
        if (server->requestCount() == before) return QJsonObject();
        return QJsonDocument::fromJson(server->requests().back().body).object();
    }
    // The whole style sheet string is compared, so a change to the size or background also fails
    // the check. name() gives the #rrggbb form.
    bool statusIn(const QColor& colour) const {
        return panel->statusLabel->styleSheet() ==
               QStringLiteral("color:%1;font-size:11px;background:transparent;").arg(colour.name());
    }
    void fillForm(const QString& message, const QString& email) {
        panel->textEdit->setPlainText(message);
        panel->emailEdit->setText(email);
    }

    // Held in a unique_ptr so TearDown can destroy it at a chosen point.
    std::unique_ptr<svtest::HttpFixture> server;
    FeedbackPanel* panel = nullptr;
};

TEST_F(FeedbackWindowTest, ThePageAndItsFields) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    EXPECT_EQ(panel->objectName(), QStringLiteral("menuPageFeedback"));
    EXPECT_EQ(panel->kindTabs->objectName(), QStringLiteral("svFeedbackKind"));
    // The order matters to the other tests: index 0 is plain feedback, index 1 is a problem
    // report.
    EXPECT_EQ(panel->kindTabs->labels, (QStringList{t.feedbackKindFeedback, t.feedbackKindProblem}));
    EXPECT_EQ(panel->textEdit->objectName(), QStringLiteral("svFeedbackText"));
    EXPECT_EQ(panel->textEdit->height(), 120);
    EXPECT_TRUE(panel->textEdit->tabChangesFocus());
    EXPECT_EQ(panel->textEdit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(panel->counterLabel->height(), 13);
    EXPECT_EQ(panel->nameEdit->placeholderText(), t.feedbackName);
    EXPECT_EQ(panel->nameEdit->maxLength(), 80);
    EXPECT_EQ(panel->emailEdit->placeholderText(), t.feedbackEmail);
    EXPECT_EQ(panel->emailEdit->maxLength(), 254);
    EXPECT_EQ(panel->sendButton->text(), t.feedbackSend);
    EXPECT_EQ(panel->sendButton->height(), 34);
    EXPECT_GE(panel->sendButton->minimumWidth(), 104);
    EXPECT_EQ(panel->sendButton->styleSheet(), accentOutlineButtonStyle());
    EXPECT_EQ(panel->statusLabel->textFormat(), Qt::PlainText);
    EXPECT_TRUE(panel->statusLabel->text().isEmpty());
    // The link's target ends in /datenschutz. With openExternalLinks off, the label opens nothing
    // by itself and only reports clicks through its linkActivated signal.
    EXPECT_TRUE(panel->legalLabel->text().contains(QStringLiteral("/datenschutz\"")));
    EXPECT_TRUE(panel->legalLabel->text().contains(t.feedbackPrivacy));
    EXPECT_FALSE(panel->legalLabel->openExternalLinks());
}

TEST_F(FeedbackWindowTest, KindsAreClampedAndPickTheirPrompt) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    const struct {
        int asked, kind;
        QString prompt;
    } cases[] = {{1, 1, t.feedbackPromptProblem}, {-3, 0, t.feedbackPromptFeedback}, {7, 1, t.feedbackPromptProblem},
                 {0, 0, t.feedbackPromptFeedback}};
    for (const auto& c : cases) {
        w().setFeedbackKind(c.asked);
        EXPECT_EQ(panel->kind, c.kind) << c.asked;
        EXPECT_EQ(panel->kindTabs->current, c.kind) << c.asked;
        EXPECT_EQ(panel->textEdit->placeholderText(), c.prompt) << c.asked;
    }
    // A click on the second tab goes through the window.
    w().openMenuPage(UserWindow::PageFeedback);
    // The tabs are resized to their size hint first, so tabRects gives real positions; the click
    // lands at the centre of the second tab.
    panel->kindTabs->resize(panel->kindTabs->sizeHint());
    QTest::mouseClick(panel->kindTabs, Qt::LeftButton, {}, panel->kindTabs->tabRects()[1].center().toPoint());
    EXPECT_EQ(panel->kind, 1);
    EXPECT_EQ(panel->textEdit->placeholderText(), t.feedbackPromptProblem);
}

TEST_F(FeedbackWindowTest, TheTextKeepsItsFirst4000UnitsAndTheCounterFollows) {
    QPlainTextEdit* text = panel->textEdit;
    // Starting from 3999 'a's, only the 'b' of the typed "bc" fits. That gives 4000 units ending
    // in "ab", with the cursor at the end and the counter full.
    text->setPlainText(QString(3999, QLatin1Char('a')));
    text->moveCursor(QTextCursor::End);
    QTest::keyClicks(text, QStringLiteral("bc"));
    EXPECT_EQ(text->toPlainText().size(), 4000);
    EXPECT_TRUE(text->toPlainText().endsWith(QStringLiteral("ab")));
    EXPECT_EQ(text->textCursor().position(), 4000);
    EXPECT_EQ(panel->counterLabel->text(), QStringLiteral("4000 / 4000"));

    // A paste keeps its beginning; a pair at the cut is not split.
    text->setPlainText(QString(3999, QLatin1Char('x')) + QStringLiteral("𝄞tail"));
    EXPECT_EQ(text->toPlainText(), QString(3999, QLatin1Char('x')));
    text->setPlainText(QStringLiteral("Hello, 12"));
    // The counter reads length over limit: "Hello, 12" is 9 units long.
    EXPECT_EQ(panel->counterLabel->text(), QStringLiteral("9 / 4000"));
    text->clear();
    // An empty text leaves the counter blank rather than showing 0.
    EXPECT_TRUE(panel->counterLabel->text().isEmpty());
}

TEST_F(FeedbackWindowTest, OneLineFieldsStopAtTheirLimitWithoutHalfAPair) {
    // 79 'n's plus a pair make 81 units. Keeping 80 would split the pair, so both halves go and 79
    // remain.
    panel->nameEdit->setText(QString(79, QLatin1Char('n')) + QStringLiteral("𝄞"));
    EXPECT_EQ(panel->nameEdit->text(), QString(79, QLatin1Char('n')));
    panel->emailEdit->setText(QString(300, QLatin1Char('e')));
    // A 300-unit address is cut to the field's 254-unit limit.
    EXPECT_EQ(panel->emailEdit->text().size(), 254);
}

TEST_F(FeedbackWindowTest, OpeningFillsInTheAccountAddressButKeepsATypedOne) {
    w().accountEmail = QStringLiteral("mia@example.org");
    w().openMenuPage(UserWindow::PageFeedback);
    EXPECT_EQ(panel->emailEdit->text(), QStringLiteral("mia@example.org"));
    // prefilledEmail records what the opening filled in, and later openings use it to tell a
    // filled address from one that was typed.
    EXPECT_EQ(panel->prefilledEmail, QStringLiteral("mia@example.org"));

    // The typed address differs from the filled one, so the next opening leaves it in place.
    panel->emailEdit->setText(QStringLiteral("other@example.org"));
    reopen();
    EXPECT_EQ(panel->emailEdit->text(), QStringLiteral("other@example.org"));

    // Signed out: a filled-in address goes, a typed one stays.
    w().accountEmail.clear();
    reopen();
    EXPECT_EQ(panel->emailEdit->text(), QStringLiteral("other@example.org"));
    panel->emailEdit->setText(QStringLiteral("mia@example.org"));
    reopen();
    EXPECT_TRUE(panel->emailEdit->text().isEmpty());
    EXPECT_TRUE(panel->prefilledEmail.isEmpty());
}

TEST_F(FeedbackWindowTest, OpeningClearsTheStatusUnlessAReportIsOnItsWay) {
    // A stale error is cleared on opening, and the colour goes back to muted.
    panel->setStatus(QStringLiteral("old"), ThemeColors::error);
    w().openMenuPage(UserWindow::PageFeedback);
    EXPECT_TRUE(panel->statusLabel->text().isEmpty());
    EXPECT_TRUE(statusIn(ThemeColors::muted));

    panel->setStatus(QStringLiteral("Sending…"), ThemeColors::muted);
    // The flag is set by hand with no real request; it is reset at the end so the test does not
    // leave a send marked as running.
    w().feedbackSending = true;
    reopen();
    EXPECT_EQ(panel->statusLabel->text(), QStringLiteral("Sending…"));
    w().feedbackSending = false;
}

TEST_F(FeedbackWindowTest, OpeningPutsTheFocusInTheText) {
    // Widgets only get focus in an active window, so the window is shown and activated before the
    // page opens.
    w().show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    w().openMenuPage(UserWindow::PageFeedback);
    // The focus change is waited for rather than checked at once.
    EXPECT_TRUE(QTest::qWaitFor([this] { return panel->textEdit->hasFocus(); }, 3000));
}

TEST_F(FeedbackWindowTest, TheFormIsCheckedBeforeAnythingIsSent) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    w().show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    w().openMenuPage(UserWindow::PageFeedback);
    const struct {
        const char* message;
        const char* email;
        QString text;
        QWidget* focus;
    } cases[] = {
        {"  \n\t ", "a@example.org", t.feedbackEmptyMessage, panel->textEdit},
        {"Hello", "   ", t.feedbackNeedEmail, panel->emailEdit},
        {"Hello", "a@example.c", t.feedbackBadEmail, panel->emailEdit},
        {"Hello", "a b@example.org", t.feedbackBadEmail, panel->emailEdit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        fillForm(QString::fromUtf8(c.message), QString::fromUtf8(c.email));
        // Focus is parked in the name field first, so the wait below proves the check moved it to
        // the field at fault.
        panel->nameEdit->setFocus();
        w().sendFeedback();
        EXPECT_FALSE(w().feedbackSending);
        EXPECT_EQ(panel->statusLabel->text(), c.text);
        EXPECT_TRUE(statusIn(ThemeColors::error));
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.focus->hasFocus(); }, 2000));
    }
    // The short wait gives any stray request time to arrive before the count of zero is checked.
    QTest::qWait(50);
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(FeedbackWindowTest, AReportCarriesTheFormThePackAndTheToken) {
    // A log with program names and a metrics file in the data folders.
    QDir().mkpath(programLogFolder());
    QFile log(programLogFolder() + QStringLiteral("/sonvari.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // The log line names a program; the report has to carry it with app1 in its place, as checked
    // further down.
    log.write("09:00:00.000 | SESSION [Game.exe v=1.2]\r\n");
    log.close();
    QDir().mkpath(QFileInfo(metricsCsvPath()).path());
    QFile csv(metricsCsvPath());
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("time,lufs\r\n1,-23.0\r\n");
    csv.close();
    // The stored token must come back as the Bearer header of the request.
    writeAccountToken(QStringLiteral("mia@example.org"), QStringLiteral("tok-5"));
    w().accountEmail = QStringLiteral("mia@example.org");
    // The rating must appear in the body and be reset to 0 after a successful send.
    w().feedbackRating = 4;

    // The answer is queued before sending, so the fixture has it ready for the first request.
    server->enqueue(HttpResponse::ok(R"({"ok":true,"ticketId":"FB-1042"})"));
    w().openMenuPage(UserWindow::PageFeedback);
    w().setFeedbackKind(1);
    // Surrounding spaces in the message and the name are trimmed in the body.
    panel->textEdit->setPlainText(QStringLiteral("  It stops after sleep.  "));
    panel->nameEdit->setText(QStringLiteral(" Mia "));
    // The address is emptied, and the body carries an empty email because the window has an
    // account address.
    panel->emailEdit->clear();  // signed in: no address needed
    const QJsonObject body = send();
    ASSERT_FALSE(body.isEmpty());
    EXPECT_EQ(body.value("kind").toString(), QStringLiteral("problem"));
    EXPECT_EQ(body.value("message").toString(), QStringLiteral("It stops after sleep."));
    EXPECT_EQ(body.value("name").toString(), QStringLiteral("Mia"));
    EXPECT_EQ(body.value("email").toString(), QString());
    EXPECT_EQ(body.value("rating").toInt(), 4);
    // The device id in the body is 16 characters long.
    EXPECT_EQ(body.value("hwid").toString().size(), 16);
    const QJsonObject files = body.value("attachments").toObject();
    auto content = [&files](const char* key) {
        // Each attachment holds base64 text of qCompress output, and qUncompress turns it back
        // into the file's bytes.
        return qUncompress(QByteArray::fromBase64(files.value(key).toObject().value("data").toString().toLatin1()));
    };
    // The program name from the log has been replaced with app1; the telemetry file arrives
    // unchanged.
    EXPECT_EQ(content("log"), QByteArray("09:00:00.000 | SESSION [app1 v=1.2]\r\n"));
    EXPECT_EQ(content("telemetry"), QByteArray("time,lufs\r\n1,-23.0\r\n"));
    EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer tok-5");

    // On success the status shows the thanks with the server's ticket id in the ok colour. The
    // text and counter are emptied, the rating goes back to 0 and the button is enabled again.
    EXPECT_EQ(panel->statusLabel->text(), i18n_feedback::strings().feedbackThanks.arg("FB-1042"));
    EXPECT_TRUE(statusIn(ThemeColors::ok));
    EXPECT_TRUE(panel->textEdit->toPlainText().isEmpty());
    EXPECT_TRUE(panel->counterLabel->text().isEmpty());
    EXPECT_EQ(w().feedbackRating, 0);
    EXPECT_TRUE(panel->sendButton->isEnabled());
}

// With no thread to pack on the report goes without its files, but it still
// names the machine and the install channel it comes from.
TEST_F(FeedbackWindowTest, AReportWithoutAPackingThreadStillCarriesItsChannelAndDeviceId) {
    // Each run writes the install channel into system-scope settings: "Store" must arrive as
    // store, and an empty value as website.
    for (const char* channel : {"Store", ""}) {
        SCOPED_TRACE(channel);
        QSettings machine(QSettings::SystemScope, QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        machine.setValue(QStringLiteral("InstallChannel"), QString::fromLatin1(channel));
        // sync() writes the value out before the window reads it.
        machine.sync();
        server->enqueue(HttpResponse::ok(R"({"ok":true,"ticketId":"FB-7"})"));
        w().openMenuPage(UserWindow::PageFeedback);
        fillForm(QStringLiteral("No thread left."), QStringLiteral("mia@example.org"));
        // The next worker start fails, so no packing thread runs. It is set back to 0 at once so
        // later starts succeed.
        Sonvari::failNextWorkerStarts(1);
        const QJsonObject body = send();
        Sonvari::failNextWorkerStarts(0);
        ASSERT_FALSE(body.isEmpty());
        EXPECT_EQ(body.value("installChannel").toString(),
                  *channel ? QStringLiteral("store") : QStringLiteral("website"));
        EXPECT_EQ(body.value("hwid").toString().size(), 16);
        EXPECT_EQ(body.value("message").toString(), QStringLiteral("No thread left."));
        // Without the packing thread the body has no attachments key at all, yet it still has the
        // channel, the device id and the message.
        EXPECT_FALSE(body.contains("attachments"));
        EXPECT_EQ(panel->statusLabel->text(), i18n_feedback::strings().feedbackThanks.arg("FB-7"));
        // The close makes the next loop turn's opening a fresh one.
        w().closeMenuPage(false);
    }
}

TEST_F(FeedbackWindowTest, OneReportAtATimeAndTextTypedMeanwhileStays) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    HttpResponse slow = HttpResponse::ok(R"({"ok":true,"ticketId":"T-9"})");
    // The answer trickles out 4 bytes every 40 ms, which keeps the first send running while the
    // test tries to send again.
    slow.mode = HttpResponse::Mode::Trickle;
    slow.trickleBytes = 4;
    slow.trickleMs = 40;
    server->enqueue(slow);
    w().openMenuPage(UserWindow::PageFeedback);
    fillForm(QStringLiteral("First"), QStringLiteral("a@example.org"));
    w().sendFeedback();
    EXPECT_TRUE(w().feedbackSending);
    // While sending, the button is disabled and the status shows the sending text in muted colour.
    EXPECT_FALSE(panel->sendButton->isEnabled());
    EXPECT_EQ(panel->statusLabel->text(), t.feedbackSending);
    EXPECT_TRUE(statusIn(ThemeColors::muted));
    // The server is waited on until it has the first request, so the second attempts happen while
    // the first is in flight.
    ASSERT_TRUE(server->waitForRequests(1));
    // A second call and Return in the address field are both ignored during a send, so the request
    // count stays at 1.
    w().sendFeedback();
    QTest::keyClick(panel->emailEdit, Qt::Key_Return);
    // Text appended during the send survives the successful answer, whereas the untouched text in
    // the earlier report test is cleared.
    panel->textEdit->appendPlainText(QStringLiteral("and more"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !w().feedbackSending; }, 15000));
    EXPECT_EQ(server->requestCount(), 1);
    EXPECT_EQ(panel->textEdit->toPlainText(), QStringLiteral("First\nand more"));
    EXPECT_EQ(panel->statusLabel->text(), t.feedbackThanks.arg("T-9"));
}

TEST_F(FeedbackWindowTest, FailedAnswersShowTheirTexts) {
    const i18n_feedback::Strings& t = i18n_feedback::strings();
    HttpResponse close;
    // Close mode drops the connection without an answer.
    close.mode = HttpResponse::Mode::Close;
    const struct {
        HttpResponse response;
        QString text;
    } cases[] = {
        {close, t.feedbackNoConnection},
        {HttpResponse::withStatus(404, R"({"error":"off"})"), t.feedbackNotEnabled},
        {HttpResponse::withStatus(413), t.feedbackTooLarge},
        {HttpResponse::withStatus(429), t.feedbackTooMany},
        {HttpResponse::withStatus(500, "<html/>"), t.feedbackDeclined.arg(500)},
        {HttpResponse::ok(R"({"ok":false,"error":"spam"})"), t.feedbackDeclined.arg(200)},
        {HttpResponse::ok(R"({"ok":true,"ticketId":""})"), t.feedbackDeclined.arg(200)},
    };
    w().openMenuPage(UserWindow::PageFeedback);
    // The rating is set once and must survive every failed case.
    w().feedbackRating = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        server->enqueue(c.response);
        fillForm(QStringLiteral("Hello"), QStringLiteral("a@example.org"));
        // A non-empty body shows that each case did reach the server before it failed.
        ASSERT_FALSE(send().isEmpty());
        EXPECT_EQ(panel->statusLabel->text(), c.text);
        EXPECT_TRUE(statusIn(ThemeColors::error));
        // After a failure the form is kept for another try: the same text, the button enabled and
        // the rating unchanged.
        EXPECT_EQ(panel->textEdit->toPlainText(), QStringLiteral("Hello"));
        EXPECT_TRUE(panel->sendButton->isEnabled());
        EXPECT_EQ(w().feedbackRating, 2);
    }
    // No token in the store: no bearer.
    EXPECT_FALSE(server->requests().back().hasHeader("Authorization"));
}

TEST_F(FeedbackWindowTest, TheKeysSendFromEveryField) {
    // The handler answers every request, whereas enqueue supplies one answer each.
    server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::ok(R"({"ok":true,"ticketId":"K"})"); });
    w().show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    w().openMenuPage(UserWindow::PageFeedback);
    int expected = 0;
    for (QWidget* field : {static_cast<QWidget*>(panel->nameEdit), static_cast<QWidget*>(panel->emailEdit),
                           static_cast<QWidget*>(panel->textEdit)}) {
        fillForm(QStringLiteral("Hello"), QStringLiteral("a@example.org"));
        field->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([field] { return field->hasFocus(); }, 2000));
        // Return sends from the one-line fields; the multi-line text needs Ctrl+Return.
        QTest::keyClick(field, Qt::Key_Return, field == panel->textEdit ? Qt::ControlModifier : Qt::NoModifier);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !w().feedbackSending; }, 15000));
        // Each field adds exactly one request.
        EXPECT_EQ(server->requestCount(), ++expected) << field->objectName().toStdString();
    }
    // A plain Return in the text is a new line.
    panel->textEdit->setPlainText(QStringLiteral("a"));
    panel->textEdit->moveCursor(QTextCursor::End);
    QTest::keyClick(panel->textEdit, Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_EQ(server->requestCount(), expected);
    EXPECT_EQ(panel->textEdit->toPlainText(), QStringLiteral("a\n"));
}

TEST_F(FeedbackWindowTest, TheHelpPageOpensAProblemReport) {
    // Starting from kind 0 shows that the help page's button itself switched the page to a problem
    // report.
    w().setFeedbackKind(0);
    w().helpPage->findChild<QPushButton*>(QStringLiteral("helpReportOpen"))->click();
    EXPECT_TRUE(w().pageOpen);
    EXPECT_EQ(w().currentPage, int(UserWindow::PageFeedback));
    EXPECT_EQ(panel->kind, 1);
}

TEST_F(FeedbackWindowTest, ClosingTheWindowWaitsForThePackingThread) {
    server->setHandler([](const svtest::HttpRequest&) { return HttpResponse::ok(R"({"ok":true,"ticketId":"Q"})"); });
    w().openMenuPage(UserWindow::PageFeedback);
    fillForm(QStringLiteral("Bye"), QStringLiteral("a@example.org"));
    // The send starts the packing worker.
    w().sendFeedback();
    ASSERT_TRUE(w().feedbackSending);
    // Waits without turning the event loop, so the continuation is still queued.
    for (int i = 0; i < 1000 && Sonvari::runningWorkers() > 0; ++i) QThread::msleep(10);
    EXPECT_EQ(Sonvari::runningWorkers(), 0);
    // The window is destroyed with the continuation still queued. qWait then processes events, and
    // a count of 0 shows nothing was sent for the dead window.
    window.reset();  // the continuation never runs on a window that is gone
    QTest::qWait(50);
    EXPECT_EQ(server->requestCount(), 0);
}

// ---- pictures for a look by eye ($SV_SHOT_DIR) ----

class AccountPicturesTest : public FeedbackWindowTest {
protected:
    void keep(const QString& name) {
        // The picture is always painted after the 250 ms wait, but it is only saved when
        // SV_SHOT_DIR is set; mkpath creates the folder if needed.
        QTest::qWait(250);  // past the slides
        const QImage image = svtest::paintWidget(*window);
        const QString dir = qEnvironmentVariable("SV_SHOT_DIR");
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + QLatin1Char('/') + name));
    }
};

// One window is walked through signed out, a sign-in form with its error, signed in, then the
// feedback page's states. Each state is set by hand, with no request made.
TEST_F(AccountPicturesTest, DrawerFormAndFeedbackStates) {
    w().openDrawer();
    keep(QStringLiteral("account-signed-out.png"));
    w().showAccountPage(1);
    w().emailEdit->setText(QStringLiteral("mia@example.org"));
    w().passwordEdit->setText(QStringLiteral("secret"));
    w().showAccountError(i18n_main::strings().accountSignInFailed);
    keep(QStringLiteral("account-form-error.png"));
    w().accountEmail = QStringLiteral("mia@example.org");
    // The header is refreshed by hand after accountEmail changes, so the picture shows the
    // signed-in state.
    w().refreshAccountHeader();
    w().showAccountPage(0);
    keep(QStringLiteral("account-signed-in.png"));

    w().openMenuPage(UserWindow::PageFeedback);
    keep(QStringLiteral("feedback-empty.png"));
    fillForm(QStringLiteral("The level jumps when a video starts in the browser."), QString());
    panel->nameEdit->setText(QStringLiteral("Mia"));
    panel->setStatus(i18n_feedback::strings().feedbackSending, ThemeColors::muted);
    // Disabling the button by hand gives the look of a running send without starting one.
    panel->sendButton->setEnabled(false);
    keep(QStringLiteral("feedback-sending.png"));
    panel->sendButton->setEnabled(true);
    panel->setStatus(i18n_feedback::strings().feedbackNotEnabled, ThemeColors::error);
    keep(QStringLiteral("feedback-error.png"));
    w().setFeedbackKind(1);
    panel->textEdit->clear();
    panel->setStatus(i18n_feedback::strings().feedbackThanks.arg("FB-1042"), ThemeColors::ok);
    keep(QStringLiteral("feedback-thanks.png"));
}

}  // namespace
