// The account: sign-in and sign-out from the drawer's form, the remembered
// e-mails and passwords, and the account web pages. The token and the
// remembered passwords live only in the credential store.
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStringListModel>
#include <QSysInfo>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "online/account_client.h"
#include "online/account_token.h"
#include "online/device_id.h"
#include "online/web_api.h"
#include "online/web_request.h"
#include "platform/kernel.h"
#include "platform/qt/shell.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::appSettings;

// Builds the inline style sheet for the sign-in status label; the colour is written as #rrggbb, so
// any alpha in it is dropped.
QString statusStyle(const QColor& colour) {
    return QStringLiteral("color:%1;font-size:11px;background:transparent;").arg(colour.name(QColor::HexRgb));
}

}  // namespace

// Returns at once while a sign-in is already running or before the form's fields exist, so a
// second click cannot send a second request. The e-mail is trimmed but the password is sent
// exactly as typed, spaces included.
void UserWindow::signIn() {
    if (signInBusy || !emailEdit || !passwordEdit) return;
    const i18n_main::Strings& texts = i18n_main::strings();
    const QString email = emailEdit->text().trimmed();
    const QString password = passwordEdit->text();
    // Nothing is sent and signInBusy stays false, so the user can correct the form and try again
    // at once.
    if (email.isEmpty() || password.isEmpty()) {
        showAccountError(texts.accountSignInFailed);
        return;
    }
    // Set before the request goes out and cleared only in onSignInReply, so that every click made
    // while the reply is outstanding stops at the first check.
    signInBusy = true;
    refreshAccountHeader();
    signInStatusLabel->setStyleSheet(statusStyle(ThemeColors::muted));
    signInStatusLabel->setText(texts.accountWait);
    signInStatusLabel->show();

    Sonvari::Account::SignInFields fields;
    fields.email = email;
    fields.password = password;
    // The request carries the device id, the application version and the host name along with the
    // credentials.
    fields.hwid = deviceIdForAccount();
    fields.appVersion = QCoreApplication::applicationVersion();
    fields.deviceName = QSysInfo::machineHostName();
    Sonvari::WebReply* reply = Sonvari::Account::postSignIn(webApiBase(), Sonvari::Account::signInBody(fields));
    // The lambda captures the e-mail and password by value. What is stored after success is
    // therefore what was sent, even if the fields are edited while the request is running.
    connect(reply, &Sonvari::WebReply::finished, this,
            [this, reply, email, password] { onSignInReply(reply, email, password); });
}

void UserWindow::onSignInReply(Sonvari::WebReply* reply, const QString& email, const QString& password) {
    using Sonvari::Account::SignInResult;
    // deleteLater only deletes the reply once control returns to the event loop, so the reply can
    // still be read below. Busy is cleared before any branch, so every outcome allows a new
    // attempt.
    reply->deleteLater();
    signInBusy = false;
    const i18n_main::Strings& texts = i18n_main::strings();
    const Sonvari::Account::SignInReply answer =
        Sonvari::Account::readSignInReply(reply->httpStatus(), reply->failed(), reply->readAll());
    switch (answer.result) {
        case SignInResult::NoServer:
            showAccountError(texts.accountNoServer);
            return;
        case SignInResult::NotVerified:
            showAccountError(texts.accountConfirmEmail);
            return;
        case SignInResult::TooManyAttempts:
            showAccountError(texts.accountTooManyAttempts);
            return;
        case SignInResult::WrongCredentials:
            // A remembered password that the service turned down is forgotten.
            if (passwordAutoFilled) {
                deleteCredential(passwordCredentialTarget(email));
                passwordEdit->clear();
                passwordAutoFilled = false;
            }
            showAccountError(texts.accountSignInFailed);
            return;
        case SignInResult::Failed:
            showAccountError(texts.accountSignInFailed);
            return;
        case SignInResult::SignedIn:
            break;
    }
    // If the token cannot be stored, the sign-in counts as failed and nothing below runs: neither
    // the e-mail nor the password is saved.
    if (!writeAccountToken(email, answer.token)) {
        showAccountError(texts.accountSignInFailed);
        return;
    }
    QSettings settings = appSettings();
    settings.setValue(QStringLiteral("accountEmail"), email);
    accountEmail = email;
    rememberAccountEmail(email);
    // The switch's state is saved for later starts. Turning it off also deletes any password that
    // was stored for this e-mail before.
    const bool remember = rememberSwitch->isChecked();
    settings.setValue(QStringLiteral("accountRememberPassword"), remember);
    if (remember)
        writeCredential(passwordCredentialTarget(email), email, password);
    else
        deleteCredential(passwordCredentialTarget(email));
    // The form is emptied and the auto-fill flag is reset, so a later e-mail entry can fill in a
    // stored password again.
    passwordEdit->clear();
    passwordAutoFilled = false;
    emailEdit->clear();
    signInStatusLabel->hide();
    refreshAccountHeader();
    showAccountPage(0);
    appendLog(QStringLiteral("Account: signed in"));
}

// Does nothing while the label does not exist. It also leaves signInBusy alone; the callers clear
// it themselves.
void UserWindow::showAccountError(const QString& text) {
    if (!signInStatusLabel) return;
    signInStatusLabel->setStyleSheet(statusStyle(ThemeColors::error));
    signInStatusLabel->setText(text);
    signInStatusLabel->show();
    refreshAccountHeader();
}

void UserWindow::signOut() {
    // The token is read before it is deleted because the sign-out request needs it. With no stored
    // token, no request is sent, and the reply, when there is one, deletes itself when it
    // finishes.
    const QString token = readAccountToken();
    if (!token.isEmpty()) {
        // Nothing waits for the answer: the local state goes at once.
        Sonvari::WebReply* reply = Sonvari::Account::postSignOut(webApiBase(), token);
        connect(reply, &Sonvari::WebReply::finished, reply, &QObject::deleteLater);
    }
    // The local sign-out goes on even if the token could not be removed; the failure is only
    // logged, with the last Windows error code.
    if (!deleteAccountToken())
        appendLog(QStringLiteral("Account: token not removed from the credential store (error %1)").arg(GetLastError()));
    appSettings().remove(QStringLiteral("accountEmail"));
    accountEmail.clear();
    if (passwordEdit) passwordEdit->clear();
    passwordAutoFilled = false;
    if (emailEdit) emailEdit->clear();
    refreshAccountHeader();
    showAccountPage(0);
    appendLog(QStringLiteral("Account: signed out"));
}

void UserWindow::prefillStoredPassword(const QString& email) {
    // Skipped in UI preview. An e-mail that is blank after trimming is not looked up; it is
    // treated as having no stored password.
    if (!passwordEdit || uiPreviewOptions().enabled) return;
    const QString trimmed = email.trimmed();
    const QString stored = trimmed.isEmpty() ? QString() : readCredential(passwordCredentialTarget(trimmed));
    if (!stored.isEmpty()) {
        passwordEdit->setText(stored);
        passwordAutoFilled = true;
    } else if (passwordAutoFilled) {
        // Only a filled-in password goes; a typed one stays.
        passwordEdit->clear();
        passwordAutoFilled = false;
    }
}

void UserWindow::onAccountEmailChanged(const QString& text) {
    // The password field changes only while it is empty or holds an auto-filled value. Typing a
    // new e-mail after typing a password therefore keeps the typed password.
    if (passwordEdit && (passwordEdit->text().isEmpty() || passwordAutoFilled)) prefillStoredPassword(text);
}

// Picking a suggestion always looks the password up. A stored password replaces even one the user
// typed.
void UserWindow::onAccountEmailPicked(const QString& email) { prefillStoredPassword(email); }

void UserWindow::rememberAccountEmail(const QString& email) {
    const QString trimmed = email.trimmed();
    if (trimmed.isEmpty()) return;
    QSettings settings = appSettings();
    const QStringList stored = settings.value(QStringLiteral("accountEmails")).toStringList();
    // rememberedEmailsAfter works out the new list from the stored one. sync() writes it out at
    // once, and the suggestion model is then reloaded from accountEmailSuggestions.
    settings.setValue(QStringLiteral("accountEmails"), Sonvari::Account::rememberedEmailsAfter(stored, trimmed));
    settings.sync();
    if (emailSuggestionModel) emailSuggestionModel->setStringList(Sonvari::Account::accountEmailSuggestions());
}

void UserWindow::openAccountWebPage(const QString& path) {
    // The URL is built from the API base, the page path, the device id, the language, the version
    // and the signed-in e-mail, which is empty after a sign-out.
    const QUrl url = Sonvari::Account::accountWebPageUrl(webApiBase(), path, deviceIdForAccount(), languageCode(),
                                                         QCoreApplication::applicationVersion(), accountEmail);
    // Whether the page opened is only logged; the empty third argument makes %3 expand to nothing.
    const bool opened = sv::qt::openUrl(url);
    appendLog(QStringLiteral("Account: %1 %2%3")
                  .arg(path, opened ? QStringLiteral("opened") : QStringLiteral("NOT opened"), QString()));
}

// The two buttons differ only in the path they pass.
void UserWindow::onCreateAccount() { openAccountWebPage(QStringLiteral("/konto-neu")); }
void UserWindow::onForgotPassword() { openAccountWebPage(QStringLiteral("/konto-reset")); }
