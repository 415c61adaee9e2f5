#pragma once
// The program's tray icon on the simulated host. Windows always has a
// notification area, so isSystemTrayAvailable() is always true here. When the
// desktop underneath shows a tray, the icon is a real QSystemTrayIcon there;
// either way every change (shown, hidden, icon, tool tip, menu entries,
// balloons) goes into the host's tray record (platform/tray_record.h).
//
// Use it where a Windows build would use QSystemTrayIcon: it is one, and its
// signals (activated, messageClicked) are the same. Calls that change what the
// user sees must be made through a Tray pointer, since QSystemTrayIcon's are
// not virtual.
#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <cstdint>
#include <string>
#include <vector>

class QMenu;
struct HWND__;
using HWND = HWND__*;

namespace sv::qt {

class Tray : public QSystemTrayIcon, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit Tray(QObject* parent = nullptr);
    explicit Tray(const QIcon& icon, QObject* parent = nullptr);
    ~Tray() override;

    static bool isSystemTrayAvailable() { return true; }
    static bool supportsMessages() { return true; }

    void setIcon(const QIcon& icon);
    void setToolTip(const QString& tip);
    void setContextMenu(QMenu* menu);
    void showMessage(const QString& title, const QString& message,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information, int millisecondsTimeoutHint = 10000);
    void showMessage(const QString& title, const QString& message, const QIcon& icon,
                     int millisecondsTimeoutHint = 10000);
    void setVisible(bool visible);
    void show() { setVisible(true); }
    void hide() { setVisible(false); }
    bool isVisible() const { return visible_; }

    // What a user does to the icon, for tests and the demonstration: a click
    // (Trigger), a double click, the context menu's entry with this text (the
    // '&' of a mnemonic left out), a click on the last balloon.
    void simulateActivation(QSystemTrayIcon::ActivationReason reason);
    bool triggerMenuEntry(const QString& text);
    void simulateMessageClick();

    // The menu as the record shows it: one entry per visible action, "-" for a
    // separator, "[x] "/"[ ] " before checkable ones, " [disabled]" after
    // disabled ones, " >" after submenus.
    static QStringList menuEntries(const QMenu* menu);
    // The icon as the record shows it: "none" without a picture, the theme
    // name of a named icon, else "custom" (or "blank" when every pixel is
    // transparent) followed by its sizes ("16x16,32x32").
    static std::vector<std::string> iconRecord(const QIcon& icon);

    // The icon's message-only window, through which the notification area
    // (the control tool's tray verbs) acts on it; made when the icon first
    // shows, null before.
    HWND messageWindow() const { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void recordMenu();
    bool realTray() const;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Chooses entry `index` of the recorded menu when its text still has `hash`.
    void chooseMenuEntry(int index, std::uint32_t hash);

    HWND window_ = nullptr;

    QPointer<QMenu> menu_;
    bool visible_ = false;
    bool menuRecordPending_ = false;
};

}  // namespace sv::qt
