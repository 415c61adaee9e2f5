// UI preview states that need more than a readout: the capture hint sheet
// with made-up devices, the telemetry consent dialog (ticked or with a
// focused control) and the intro frozen at a chosen moment.
#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/welcome/consent_dialog.h"
#include "windows/welcome/intro_splash.h"
#include "windows/window/user_window.h"
#include "windows/tour_audio/intro_sounds.h"

namespace {

// "<prefix><n>" with n a decimal number of at least one digit; -1 otherwise.
int stateNumber(const QString& state, const QString& prefix) {
    if (!state.startsWith(prefix)) return -1;
    const QString digits = state.mid(prefix.size());
    if (digits.isEmpty()) return -1;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    bool ok = false;
    const int n = digits.toInt(&ok);
    return ok ? n : -1;
}

}  // namespace

// The hint sheet's top edge is not fixed; the hook computes it from this window and
// modeLightButton each time the host asks for it.
void UserWindow::startCaptureHintPreview(const QString& state) {
    CaptureGuardHost::Hooks hooks;
    hooks.sheetTop = [this] { return captureSheetTop(this, modeLightButton); };
    // Never started: no notifications, no passes, only the made-up hint.
    auto* host = new CaptureGuardHost(this, std::move(hooks));
    // presentCaptureHintPreview receives the host by reference, and this method keeps no pointer
    // to it.
    presentCaptureHintPreview(*host, state);
}

QWidget* UserWindow::startConsentPreview(const QString& state) {
    auto* dialog = new Sonvari::ConsentDialog(this, false);
    // The dialog is laid out and rendered but never appears on the screen, and it is non-modal so
    // showing it does not block input to the window beneath.
    dialog->setAttribute(Qt::WA_DontShowOnScreen);
    dialog->setModal(false);
    // consent_ticked ticks the three consent boxes by object name, and any box that is not found
    // is skipped without a failure.
    if (state == QLatin1String("consent_ticked"))
        for (const char* name : {"consentAnonymous", "consentExtended", "consentAiTraining"})
            if (auto* check = dialog->findChild<QAbstractButton*>(QLatin1String(name))) check->setChecked(true);
    // The dialog is shown before the focus timer is armed and before its geometry is read, so the
    // size and position logged below are the ones it is shown with.
    dialog->show();
    // consent_focus_save moves focus to consentDone, and any other state that starts with
    // consent_focus moves it to consentAnonymous.
    if (state.startsWith(QLatin1String("consent_focus"))) {
        const QString focusName =
            state == QLatin1String("consent_focus_save") ? QStringLiteral("consentDone") : QStringLiteral("consentAnonymous");
        // The 150 ms delay lets the shown dialog become active first, and the log then records the
        // widget that really holds focus, or "(none)", so a focus move that did not take shows up.
        QTimer::singleShot(150, dialog, [dialog, focusName] {
            QApplication::setActiveWindow(dialog);
            if (auto* widget = dialog->findChild<QWidget*>(focusName)) widget->setFocus(Qt::TabFocusReason);
            QWidget* focused = QApplication::focusWidget();
            appendLog(QStringLiteral("UI_PREVIEW consent focus on %1")
                          .arg(focused ? focused->objectName() : QStringLiteral("(none)")));
        });
    }
    // This is the height the texts need at the dialog's current width, or the minimum size hint's
    // height when the layout has no height-for-width; it is logged beside the real height so that
    // clipped text can be spotted.
    const int needed = dialog->hasHeightForWidth() ? dialog->heightForWidth(dialog->width())
                                                   : dialog->minimumSizeHint().height();
    appendLog(QStringLiteral("UI_PREVIEW consent %1 at %2,%3 size %4x%5 (window %6x%7, texts need %8)")
                  .arg(state)
                  .arg(dialog->x())
                  .arg(dialog->y())
                  .arg(dialog->width())
                  .arg(dialog->height())
                  .arg(width())
                  .arg(height())
                  .arg(needed));
    return dialog;
}

// Only one of the two state forms can match, since neither prefix starts the other; for example
// intro_wait_250 gives wait 250 and moment -1.
void UserWindow::startIntroPreview(const QString& state) {
    const int wait = stateNumber(state, QStringLiteral("intro_wait_"));
    const int moment = stateNumber(state, QStringLiteral("intro_t"));
    if (wait >= 0) {
        // The number is in hundredths of a second, so intro_wait_250 shows the waiting mark as if
        // 2.50 s had passed.
        const double waited = wait / 100.0;
        setTourDemoClock(0.0);
        setTourDemo(true);
        setIntroClock(0.0);
        runIntroSplash([] {});
        if (IntroSplash* splash = introSplash) {
            // The splash's own timer is stopped so the frame stays still at the chosen waiting
            // moment, and the empty done callback means nothing runs after it.
            splash->timer->stop();
            splash->showWaitingAt(waited);
            // Show and raise happen only when the splash is hidden, and the repaint paints it at
            // once so a capture taken next sees the frame.
            if (splash->isHidden()) {
                splash->show();
                splash->raise();
            }
            splash->repaint();
        }
        appendLog(QStringLiteral("UI_PREVIEW intro waiting mark after %1 s").arg(waited, 0, 'f', 2));
    } else if (moment >= 0) {
        // Both the tour demo clock and the intro clock start at t, so intro_t150 starts the intro
        // 1.5 s in and lets it run from there.
        const double t = moment / 100.0;
        setTourDemoClock(t);
        setTourDemo(true);
        setIntroClock(t);
        runIntroSplash([] { appendLog(QStringLiteral("UI_PREVIEW intro done")); });
        const UiPreviewOptions& options = uiPreviewOptions();
        // introSound 'a' to 'c' picks entries 0 to 2 and anything else picks entry 3; for example
        // 'b' gives index 1, and the logged total is that sound's exitStart plus one second.
        const int sound = options.introSound >= 'a' && options.introSound <= 'c' ? options.introSound - 'a' : 3;
        const double total = kIntroSounds[static_cast<std::size_t>(sound)].exitStart + 1.0;
        appendLog(QStringLiteral("UI_PREVIEW intro t=%1 total=%2 running=%3")
                      .arg(t, 0, 'f', 2)
                      .arg(total, 0, 'f', 2)
                      .arg(introSplash ? QStringLiteral("1") : QStringLiteral("0")));
    } else {
        // A state that matches neither form is flagged as a failure.
        flagPreviewFailure(QStringLiteral("UI_PREVIEW intro FAILED bad state ") + state);
    }
}
