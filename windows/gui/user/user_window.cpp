/*
 * Runs the frameless main window, which stays alive in the tray: closing hides it, and only the
 * tray's quit entry ends the program. The constructor builds the tray icon and its menu, then
 * either starts the UI preview or installs the second-start filter, autostart setup and the
 * heartbeat monitor. bringToFront is the single path used by the tray, the second-start message
 * and a normal start.
 */
#include "windows/gui/user/user_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QTimer>

#include "app/autostart.h"
#include "app/heartbeat_monitor.h"
#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "platform/qt/tray.h"
#include "platform/qt/window_pump.h"
#include "platform/window.h"
#include "windows/gui/user/hotkey_filter.h"

UserWindow::UserWindow(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(380, 620);
    appendLog(QStringLiteral("App starting, window size 380x620"));
    setWindowTitle(QStringLiteral("Sonvari"));
    const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico");
    if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));
    // The window is in the host's window list from here on, so that a second
    // start finds it even while it is hidden in the tray.
    sv::qt::nativeWindow(this);

    const i18n_main::Strings& texts = i18n_main::strings();
    trayMenu_ = new QMenu(this);
    QAction* show = trayMenu_->addAction(texts.trayShow);
    connect(show, &QAction::triggered, this, &UserWindow::bringToFront);
    trayMenu_->addSeparator();
    QAction* quit = trayMenu_->addAction(texts.trayQuit);
    connect(quit, &QAction::triggered, this, &UserWindow::quitFromTray);
    trayIcon_ = new sv::qt::Tray(windowIcon(), this);
    trayIcon_->setToolTip(texts.appName);
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &UserWindow::onTrayActivated);
    trayIcon_->show();

    // The preview returns before the native filter, autostart and heartbeat are set up, so a
    // preview run leaves those untouched.
    if (uiPreviewOptions().enabled) {
        startUiPreview();
        return;
    }

    hotkeyFilter_ = std::make_unique<HotkeyFilter>(this);
    QCoreApplication::instance()->installNativeEventFilter(hotkeyFilter_.get());
    configureAutostartAsync();
    heartbeat_ = new Sonvari::Diagnostics::HeartbeatMonitor(programLogCallback(), this);

    // Started with --minimized, the window stays hidden and only the tray icon shows.
    if (!QCoreApplication::arguments().contains(QStringLiteral("--minimized"))) bringToFront();
}

UserWindow::~UserWindow() {
    // The filter is removed only if it was installed, which a preview run skips, and only while
    // the application object still exists.
    if (hotkeyFilter_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(hotkeyFilter_.get());
}

void UserWindow::bringToFront() {
    if (isHidden()) show();
    const UiPreviewOptions& preview = uiPreviewOptions();
    // A non-interactive preview only clears the minimized state, so a preview run does not take
    // focus from the user's desktop.
    if (!preview.enabled || preview.interactive) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        raise();
        activateWindow();
        // What activating a window does on Windows: it asks to become the
        // foreground window, which the second start has allowed.
        SetForegroundWindow(sv::qt::nativeWindow(this));
    } else {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
}

void UserWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a single or double click on the icon toggles the window; other activations, such as a
    // context-menu request, are ignored.
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
    if (isHidden() || isMinimized()) bringToFront();
    else hide();
}

void UserWindow::closeEvent(QCloseEvent* event) {
    // The flag set by quitFromTray is the only route to accepting the close and quitting the event
    // loop.
    if (quitRequested_) {
        event->accept();
        QCoreApplication::quit();
        return;
    }
    // Closing only hides the window; the program stays in the tray.
    event->ignore();
    hide();
}

void UserWindow::quitFromTray() {
    // The flag must be set before close() so that closeEvent takes the quit path instead of hiding
    // the window.
    quitRequested_ = true;
    close();
}

void UserWindow::configureAutostartAsync() { ::configureAutostartAsync(this); }

void UserWindow::startUiPreview() {
    // The plain picture of the window; the named states come with the preview run.
    const UiPreviewOptions& preview = uiPreviewOptions();
    // The window is shown off-screen so that it renders for grab() without appearing to the user.
    move(-10000, -10000);
    show();
    QTimer::singleShot(preview.delayMs, this, [this] {
        const UiPreviewOptions& options = uiPreviewOptions();
        QImage picture = grab().toImage();
        if (options.scale > 1) picture = picture.scaled(picture.size() * options.scale);
        // An empty output path or a failed save exits with code 5; only a saved PNG exits with 0.
        const bool saved =
            !options.outPath.empty() && picture.save(QString::fromStdString(options.outPath), "PNG");
        QCoreApplication::exit(saved ? 0 : 5);
    });
}
