// How the window moves between its three modes (visible window, mini pill,
// tray only), and the drag of the frameless window.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "platform/qt/tray.h"
#include "platform/qt/window_pump.h"
#include "platform/window.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"
#include "widgets/tray_balloons.h"
#include "platform/qt/screens.h"

namespace {
constexpr int kHeaderDragHeight = 44;  // presses above this line move the window
}

void UserWindow::MiniOverlayDeleter::operator()(MiniOverlay* overlay) const { delete overlay; }

void UserWindow::bringToFront() {
    if (miniOverlay) miniOverlay->hide();
    if (isHidden()) show();
    const UiPreviewOptions& preview = uiPreviewOptions();
    if (!preview.enabled || preview.interactive) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        raise();
        activateWindow();
        // What activating a window does on Windows: it asks to become the
        // foreground window (a second start has allowed that).
        SetForegroundWindow(sv::qt::nativeWindow(this));
    } else {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    persistUiMode("window");
}

void UserWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
    if (isHidden() || isMinimized()) {
        bringToFront();
        return;
    }
    hide();
    persistUiMode("tray");
}

void UserWindow::closeEvent(QCloseEvent* event) {
    if (quitRequested) {
        if (miniOverlay) miniOverlay->close();
        event->accept();
        QCoreApplication::quit();
        return;
    }
    // Closing only hides the window; the program stays in the tray.
    event->ignore();
    hide();
    if (sessionEnding || qApp->isSavingSession()) {
        appendLog(QStringLiteral("UI_MODE kept: %1 (window closed by the session end, not by the user)")
                      .arg(QString::fromLatin1(lastPersistedUiMode)));
        return;
    }
    persistUiMode("tray");
    if (TrayBalloons* balloons = TrayBalloons::of(trayIcon))
        balloons->show(TrayBalloons::Source::Notice, QStringLiteral("Sonvari"),
                       i18n_main::strings().trayRunningInBackground, QSystemTrayIcon::Information, 2000);
}

void UserWindow::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

void UserWindow::enterMiniMode() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        appendLog(QStringLiteral("enterMiniMode: no primary screen - falling back to window mode"));
        bringToFront();
        return;
    }
    if (!miniOverlay) {
        miniOverlay.reset(new MiniOverlay);
        connect(miniOverlay.get(), &MiniOverlay::restoreRequested, this, &UserWindow::bringToFront);
    }
    // Always the top right corner; where the user dragged it last time is not kept.
    miniOverlay->move(MiniOverlay::startPosition(sv::qt::availableGeometry(screen)));
    miniOverlay->show();
    miniOverlay->raise();
    hide();
    persistUiMode("mini");
}

void UserWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && event->position().y() < kHeaderDragHeight) {
        dragging = true;
        dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        return;
    }
    QWidget::mousePressEvent(event);
}

void UserWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - dragOffset);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void UserWindow::mouseReleaseEvent(QMouseEvent* event) {
    dragging = false;
    QWidget::mouseReleaseEvent(event);
}
