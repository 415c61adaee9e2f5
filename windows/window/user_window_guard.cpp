// The capture guard's place in the window: its ten hooks are the only way it
// reaches the window.
#include <QApplication>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "online/telemetry_manager.h"
#include "platform/qt/tray.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/window/user_window.h"
#include "widgets/tray_balloons.h"

// Creates the capture guard once and starts its notifications; a call when a guard already exists,
// or while a UI preview runs, does nothing, so previews never get one. The guard reads the window
// only through the hooks built here as lambdas over this window: visibility, the suspended flag,
// tour state and any modal dialog, plus log lines, telemetry and the hint sheet's top taken from
// the mode-light button. A balloon it asks for goes through the tray dispatcher with the guard as
// owner, so only a click on that balloon reaches the guard. The hooks are moved into the host.
void UserWindow::setupCaptureGuard() {
    if (captureGuard || uiPreviewOptions().enabled) return;
    CaptureGuardHost::Hooks hooks;
    hooks.log = [](const QString& line) { appendLog(line); };
    hooks.windowShown = [this] { return isVisible() && !isMinimized(); };
    hooks.suspended = [this] { return suspended; };
    // A click on the guard's balloon brings the window up with its hint.
    hooks.trayMessage = [this](const QString& title, const QString& text) {
        if (TrayBalloons* balloons = TrayBalloons::of(trayIcon))
            balloons->show(TrayBalloons::Source::CaptureGuard, title, text, QSystemTrayIcon::Warning, 10000, captureGuard,
                           [this] { captureGuard->trayMessageClicked(); });
    };
    hooks.noteTelemetry = [this](unsigned mask, int action) {
        if (telemetry) telemetry->noteCaptureGuard(mask, action);
    };
    hooks.sheetTop = [this] { return captureSheetTop(this, modeLightButton); };
    hooks.bringToFront = [this] { bringToFront(); };
    hooks.tourActive = [this] { return tourActive(); };
    hooks.deferUntilTourEnd = deferredItemHook();
    hooks.windowBusy = [] { return QApplication::activeModalWidget() != nullptr; };
    captureGuard = new CaptureGuardHost(this, std::move(hooks));
    captureGuard->startNotifications();
}
