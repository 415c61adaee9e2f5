#pragma once
// The desktop program's main window. For now the frame that start-up needs:
// the titled top-level window the host lists, the native event filter that
// receives the wake-up of a second instance, the tray icon with its quit
// entry, the autostart set-up and the resource heartbeat.
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>

class HotkeyFilter;
class QMenu;
namespace sv::qt {
class Tray;
}
namespace Sonvari::Diagnostics {
class HeartbeatMonitor;
}

class UserWindow : public QWidget {
    Q_OBJECT
public:
    explicit UserWindow(QWidget* parent = nullptr);
    ~UserWindow() override;

public slots:
    void bringToFront();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;

    // ---- main view, mode card, tray, window modes and mini pill ----
    // (members of the view code; kept together so that the core below and
    // the view can grow side by side)

    // ---- end of the view's members ----

private:
    void configureAutostartAsync();
    void startUiPreview();
    void quitFromTray();

    bool quitRequested_ = false;
    std::unique_ptr<HotkeyFilter> hotkeyFilter_;
    QMenu* trayMenu_ = nullptr;
    sv::qt::Tray* trayIcon_ = nullptr;
    Sonvari::Diagnostics::HeartbeatMonitor* heartbeat_ = nullptr;
};
