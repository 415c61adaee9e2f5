// The window's side of the virtual cable: its state and install row, the
// once-only offer and the install, and the compatibility notice's line and help.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "outputs/output_choice.h"
#include "platform/qt/tray.h"
#include "windows/guard/cable_installer.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/window/user_window.h"
#include "widgets/tray_balloons.h"

CableInstaller& UserWindow::ensureCableInstaller() {
    // The installer is created on first use and reused after that. The hooks give it logging, tray
    // notices, the guard host, the install button, the state refresh and the offer dialog without
    // it knowing the window.
    if (cableInstaller) return *cableInstaller;
    CableInstaller::Hooks h;
    h.log = [](const QString& line) { appendLog(line); };
    h.trayMessage = [this](const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) {
        // When the tray icon has no balloons, the notice is dropped.
        if (TrayBalloons* balloons = TrayBalloons::of(trayIcon))
            balloons->show(TrayBalloons::Source::Notice, title, text, icon, ms);
    };
    h.guardHost = [this] { return captureGuard; };
    h.setInstallButtonEnabled = [this](bool enabled) {
        if (installCableButton) installCableButton->setEnabled(enabled);
    };
    h.refreshCableEndpointState = [this] { refreshCableEndpointState(); };
    h.startedHidden = [this] { return startedHidden; };
    // Reports whether any modal dialog is open in the application.
    h.modalDialogOpen = [] { return QApplication::activeModalWidget() != nullptr; };
    h.showOfferDialog = [this] { return runCableOfferDialog(this); };
    cableInstaller = new CableInstaller(this, std::move(h));
    return *cableInstaller;
}

// The start-up's offer request (2500 ms after start, unless started hidden).
void UserWindow::deferCableOfferSlot() {
    // The offer is handed to deferUntilTourEnd instead of being shown straight away.
    deferUntilTourEnd([this] { maybeShowCableOffer(); });
}

// These three entry points create the installer if needed, then pass the call on.
void UserWindow::maybeShowCableOffer() { ensureCableInstaller().maybeShowCableOffer(); }

void UserWindow::showCableOffer() { ensureCableInstaller().showCableOffer(); }

void UserWindow::installCableModule() { ensureCableInstaller().installCableModule(); }

void UserWindow::refreshCableEndpointState() {
    QWidget* row = installCableButton ? installCableButton->parentWidget() : nullptr;
    // Without the install button's row there is nothing to show, so the state is not updated
    // either.
    if (!row) return;
    // In UI preview the stored flag stands in for the real endpoint check, so preview does not
    // depend on the system.
    const bool present = uiPreviewOptions().enabled ? cablePresent : ::cableEndpointPresent();
    // The four fields are copied in, refreshCableState updates them, and they are copied back
    // below. These are the only window state it changes.
    CableEndpointState state{cablePresent, installerHandoff, graceUntilMs, routeAvailable};
    const CableRefreshOutcome out = refreshCableState(state, present, QDateTime::currentMSecsSinceEpoch(),
                                                      engine && engine->cableActive.load(std::memory_order_acquire));
    cablePresent = state.cablePresent;
    installerHandoff = state.installerHandoff;
    graceUntilMs = state.graceUntilMs;
    routeAvailable = state.routeAvailable;
    // A changed scope refreshes the regulation scope and is logged.
    if (out.scopeChanged) {
        refreshRegulationScope();
        appendLog(out.logLine);
    }
    if (out.removeGraceKey) {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        // The grace key is removed only when present, so an absent key causes no settings write.
        if (settings.contains(QLatin1String(CableSettings::kGraceUntil)))
            settings.remove(QLatin1String(CableSettings::kGraceUntil));
    }
    // The row changes the window's height, and the intro splash takes the
    // window's size: while it plays, the row waits for its end (the splash's
    // end refreshes again), so that its logo and name stay where they are.
    if (row->isHidden() == out.rowVisible && !introSplash) {
        row->setVisible(out.rowVisible);
        updateWindowHeight();
    }
}

void UserWindow::updateCableCompatNotice() {
    // The forced flag is copied in before each tick, so the helper always sees its current value.
    compat.compatForced = compatNoticeForced;
    CompatTickInputs in;
    in.nowMs = clock->nowMs();
    in.previewMode = uiPreviewOptions().enabled;
    in.cablePresent = cablePresent;
    in.engineExists = engine != nullptr;
    in.cableActive = engine && engine->cableActive.load(std::memory_order_acquire);
    in.tourArmedOrRunning = tourArmed || tourActive();
    in.routeAvailable = routeAvailable;
    // The helper updates compat and returns the log lines and whether the scope must be refreshed;
    // compatNoticeDue is mirrored from compat afterwards.
    const CompatTickOutcome out = ::updateCableCompatNotice(compat, in);
    for (const QString& line : out.logLines) appendLog(line);
    compatNoticeDue = compat.compatNoticeDue;
    if (out.refreshScope) refreshRegulationScope();
}

void UserWindow::setCableCompatNoticeText(bool shown) {
    // The window height is recomputed only when the helper reports that the notice text changed.
    if (::setCableCompatNoticeText(compat, regHintLabel, shown)) updateWindowHeight();
}

void UserWindow::openCompatNoticeHelp() {
    ::openCompatNoticeHelp(
        this, compat, [this] { return captureSheetTop(this, modeLightButton); },
        [](const QString& line) { appendLog(line); });
}
