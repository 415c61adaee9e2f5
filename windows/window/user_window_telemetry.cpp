// The window's side of the usage telemetry and the first-start dialogs: the
// telemetry manager and its run-time count, the consent question, the
// settings page's tier switches and the onboarding.
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include "app/program_log.h"
#include "online/onboarding_survey.h"
#include "online/telemetry_manager.h"
#include "windows/welcome/consent_dialog.h"
#include "windows/welcome/onboarding_dialog.h"
#include "windows/window/user_window.h"

namespace {
constexpr int kConsentQuestionDelayMs = 1500;
constexpr int kRuntimeMinuteMs = 60000;
}  // namespace

void UserWindow::setupTelemetry() {
    if (telemetry) return;
    telemetry = new Sonvari::TelemetryManager(this);
    telemetry->loadConsent();
    telemetry->launchCount += 1;
    if (telemetry->dialogShown || startedHidden) {
        telemetry->start();
    } else if (!tourArmed) {
        // After a first-start tour the question comes with the items that
        // waited for the tour's end instead.
        QTimer::singleShot(kConsentQuestionDelayMs, this, [this] { runConsentDialog(); });
    }
    runtimeMinutesTimer = new QTimer(this);
    runtimeMinutesTimer->setInterval(kRuntimeMinuteMs);
    connect(runtimeMinutesTimer, &QTimer::timeout, this, [this] {
        if (telemetry) telemetry->runtimeMins += 1;
    });
    runtimeMinutesTimer->start();
}

bool UserWindow::consentQuestionDue() const { return telemetry && !telemetry->dialogShown; }

void UserWindow::runConsentDialog() {
    if (!consentQuestionDue() || consentDialogOpen) return;
    if (onboardingOpen) {
        consentAfterOnboarding = true;
        return;
    }
    consentDialogOpen = true;
    QPointer<UserWindow> self(this);
    QPointer<Sonvari::ConsentDialog> dialog = new Sonvari::ConsentDialog(this, tourHasEnded());
    const int result = dialog->exec();
    // The window (and the dialog with it) may have gone while the dialog ran.
    if (!self) return;
    consentDialogOpen = false;
    if (!dialog) return;
    const bool accepted = result == QDialog::Accepted;
    const bool anonymous = accepted && dialog->anonymous();
    const bool extended = accepted && dialog->extended();
    const bool aiTraining = accepted && dialog->aiTraining();
    delete dialog.data();
    telemetry->setConsent(anonymous, extended, aiTraining);
    telemetry->start();
}

void UserWindow::setTelemetryTier(int tier, bool on) {
    // Without a telemetry manager (the UI preview) there is no consent to change.
    if (!telemetry || tier < 0 || tier > 2) return;
    telemetry->setTier(static_cast<Sonvari::Consent::Tier>(tier), on);
    appendLog(QStringLiteral("SETTINGS: telemetry tier %1 %2")
                  .arg(tier + 1)
                  .arg(on ? QStringLiteral("on") : QStringLiteral("off")));
}

void UserWindow::showOnboarding() {
    const bool preview = onboardingPreviewRequested();
    const OnboardingPlan plan = planOnboarding(preview);
    if (!plan.migratedFrom.isEmpty()) appendLog(QStringLiteral("Onboarding: migrated from %1").arg(plan.migratedFrom));
    if (plan.pageCount() == 0) return;
    appendLog(QStringLiteral("Onboarding: showing %1 page(s)").arg(plan.pageCount()));

    OnboardingHooks hooks;
    hooks.sendSurvey = [this, preview](const QString& source, const QString& otherText) {
        OnboardingSurveyContext context;
        context.owner = this;
        context.preview = preview;
        sendOnboardingSurvey(context, source, otherText);
    };
    hooks.setMode = [this](int mode) { setNormMode(mode); };
    hooks.setRegulationFull = [this](bool full) { setRegulationScope(full, "REG_SCOPE (Onboarding)"); };

    QPointer<QDialog> dialog = buildOnboardingDialog(this, plan, preview, std::move(hooks));
    dialog->move(onboardingDialogGeometry(frameGeometry(), dialog->size()).topLeft());
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    // Raised once more when the window manager has placed it.
    QTimer::singleShot(0, dialog.data(), [dialog] {
        dialog->raise();
        dialog->activateWindow();
    });
    // The dialog deletes itself when it closes.
    QPointer<UserWindow> self(this);
    onboardingOpen = true;
    dialog->exec();
    if (!self) return;
    onboardingOpen = false;
    if (consentAfterOnboarding) {
        consentAfterOnboarding = false;
        runConsentDialog();
    }
}
