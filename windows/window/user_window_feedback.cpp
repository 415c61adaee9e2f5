// The feedback page's window side: building it, its refresh on opening, the
// kind switch, and sending a report: the form is checked and copied, a
// short-lived thread packs the attachments, and the GUI thread posts the body
// and shows the answer.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/worker_threads.h"
#include "history/metrics_csv.h"
#include "online/account_token.h"
#include "online/feedback_package.h"
#include "online/feedback_upload.h"
#include "online/web_api.h"
#include "online/web_request.h"
#include "windows/pages/feedback_page.h"
#include "windows/window/user_window.h"
#include "widgets/theme.h"

namespace {

using Sonvari::Feedback::FeedbackForm;
using Sonvari::Feedback::FeedbackPack;

void onFeedbackReply(UserWindow& window, Sonvari::WebReply* reply, const QString& message) {
    reply->deleteLater();
    window.feedbackSending = false;
    FeedbackPanel* panel = window.feedbackPanel;
    if (!panel) return;
    panel->sendButton->setEnabled(true);
    const QByteArray body = reply->readAll();
    const int status = reply->httpStatus();
    // 0 when an answer came whole; else the reason it did not, as a number.
    const int failure = reply->outcome() == Sonvari::WebOutcome::Ok ? 0 : static_cast<int>(reply->outcome());
    const Sonvari::Feedback::FeedbackReply answer = Sonvari::Feedback::readFeedbackReply(status, failure, body);
    if (answer.success) {
        // Text typed while the report was on its way stays.
        if (panel->textEdit->toPlainText().trimmed() == message) panel->textEdit->clear();
        window.feedbackRating = 0;
        panel->setStatus(Sonvari::Feedback::feedbackReplyText(answer), ThemeColors::ok);
        appendLog(QStringLiteral("FEEDBACK: sent, ticket %1").arg(answer.ticket));
        return;
    }
    appendLog(QStringLiteral("FEEDBACK: failed status=%1 error=%2 net=%3")
                  .arg(answer.status)
                  .arg(answer.error)
                  .arg(answer.networkError));
    panel->setStatus(Sonvari::Feedback::feedbackReplyText(answer), ThemeColors::error);
}

void postFeedback(UserWindow& window, const std::shared_ptr<FeedbackPack>& pack, const FeedbackForm& form) {
    if (!window.feedbackPanel) {
        window.feedbackSending = false;
        return;
    }
    const Sonvari::Feedback::FittedBody fitted = Sonvari::Feedback::fitFeedbackBody(form, *pack);
    appendLog(QStringLiteral("FEEDBACK: sending %1 KB (log %2 KB, telemetry %3 KB, kept %4)")
                  .arg(fitted.body.size() / 1024)
                  .arg(pack->log.bytes / 1024)
                  .arg(pack->telemetry.bytes / 1024)
                  .arg(fitted.kept));
    Sonvari::WebReply* reply = Sonvari::Feedback::postFeedbackBody(webApiBase(), fitted.body, readAccountToken());
    QObject::connect(reply, &Sonvari::WebReply::finished, &window,
                     [&window, reply, message = form.message] { onFeedbackReply(window, reply, message); });
}

}  // namespace

FeedbackPanel* UserWindow::buildFeedbackPage(QWidget* parent) {
    auto* panel = new FeedbackPanel(parent);
    panel->onKindChosen = [this](int kind) { setFeedbackKind(kind); };
    panel->onSend = [this] { sendFeedback(); };
    feedbackPanel = panel;
    setFeedbackKind(0);
    return panel;
}

void UserWindow::setFeedbackKind(int kind) {
    if (feedbackPanel) feedbackPanel->setKind(kind);
}

void UserWindow::refreshFeedbackPage() {
    if (!feedbackPanel) return;
    QLineEdit* email = feedbackPanel->emailEdit;
    const QString typed = email->text().trimmed();
    if (accountEmail.isEmpty()) {
        // An address filled in for an account that has signed out since goes.
        if (!typed.isEmpty() && typed == feedbackPanel->prefilledEmail) {
            email->clear();
            feedbackPanel->prefilledEmail.clear();
        }
    } else if (typed.isEmpty() || typed == feedbackPanel->prefilledEmail) {
        email->setText(accountEmail);
        feedbackPanel->prefilledEmail = accountEmail;
    }
    if (!feedbackSending) feedbackPanel->setStatus(QString(), ThemeColors::muted);
    feedbackPanel->focusFeedbackText();
}

void UserWindow::sendFeedback() {
    if (!feedbackPanel || feedbackSending) return;
    const i18n_feedback::Strings& texts = i18n_feedback::strings();
    FeedbackPanel* panel = feedbackPanel;
    FeedbackForm form;
    form.kind = panel->kind == 1 ? QStringLiteral("problem") : QStringLiteral("feedback");
    form.message = panel->textEdit->toPlainText().trimmed();
    form.name = panel->nameEdit->text().trimmed();
    form.email = panel->emailEdit->text().trimmed();
    form.rating = feedbackRating;

    auto refuse = [panel](const QString& text, QWidget* focus) {
        panel->setStatus(text, ThemeColors::error);
        focus->setFocus(Qt::OtherFocusReason);
    };
    if (form.message.isEmpty()) return refuse(texts.feedbackEmptyMessage, panel->textEdit);
    if (form.email.isEmpty() && accountEmail.isEmpty()) return refuse(texts.feedbackNeedEmail, panel->emailEdit);
    if (!form.email.isEmpty() && !Sonvari::Feedback::isPlausibleEmail(form.email))
        return refuse(texts.feedbackBadEmail, panel->emailEdit);

    feedbackSending = true;
    panel->sendButton->setEnabled(false);
    panel->setStatus(texts.feedbackSending, ThemeColors::muted);
    const QString logPath = programLogFolder() + QStringLiteral("/sonvari.log");
    const QString telemetryPath = metricsCsvPath();
    appendLog(QStringLiteral("FEEDBACK: packing kind=%1 chars=%2").arg(form.kind).arg(form.message.size()));

    // The pack is shared by the job and the continuation; the GUI thread reads
    // it only after the worker has finished, and not at all once the window
    // has gone.
    auto pack = std::make_shared<FeedbackPack>();
    const bool started = Sonvari::startWorker(
        [pack, logPath, telemetryPath](const Sonvari::WorkerStop&) {
            Sonvari::Feedback::packFeedback(logPath, telemetryPath, *pack);
        },
        this, [this, pack, form] { postFeedback(*this, pack, form); });
    if (!started) {
        // No thread to pack on: the report goes without its files, but still
        // says which machine and which install it comes from.
        Sonvari::Feedback::packFeedbackIdentity(*pack);
        postFeedback(*this, pack, form);
    }
}

