#include "platform/qt/tray.h"
#include "utf16.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QMenu>
#include <QTimer>

#include "platform/qt/window_pump.h"
#include "platform/tray_record.h"
#include "platform/window.h"

namespace sv::qt {
namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

// The text a user reads: a single '&' marks a mnemonic, "&&" is an ampersand.
QString shownText(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out += u'&';
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

const char* iconName(QSystemTrayIcon::MessageIcon icon) {
    switch (icon) {
        case QSystemTrayIcon::NoIcon: return "none";
        case QSystemTrayIcon::Information: return "information";
        case QSystemTrayIcon::Warning: return "warning";
        case QSystemTrayIcon::Critical: return "critical";
    }
    return "none";
}

}  // namespace

Tray::Tray(QObject* parent) : QSystemTrayIcon(parent) {}

Tray::Tray(const QIcon& icon, QObject* parent) : QSystemTrayIcon(parent) { setIcon(icon); }

Tray::~Tray() {
    if (visible_) sv::host::appendTrayEvent("hide", {});
    if (window_) {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
        DestroyWindow(window_);
    }
}

bool Tray::realTray() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray::setIcon(const QIcon& icon) {
    if (realTray()) QSystemTrayIcon::setIcon(icon);
    sv::host::appendTrayEvent("icon", iconRecord(icon));
}

std::vector<std::string> Tray::iconRecord(const QIcon& icon) {
    if (icon.isNull()) return {"none"};
    if (!icon.name().isEmpty()) return {utf8(icon.name())};
    // A picture that the notification area would show as nothing (every
    // pixel transparent) is "blank", so that a missing icon file shows.
    std::string sizes;
    bool visible = false;
    for (const QSize& size : icon.availableSizes()) {
        sizes += (sizes.empty() ? "" : ",") + std::to_string(size.width()) + "x" + std::to_string(size.height());
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height() && !visible; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(line[x]) != 0) {
                    visible = true;
                    break;
                }
        }
    }
    std::vector<std::string> values{visible ? "custom" : "blank"};
    if (!sizes.empty()) values.push_back(sizes);
    return values;
}

void Tray::setToolTip(const QString& tip) {
    QSystemTrayIcon::setToolTip(tip);  // kept by Qt even without a tray
    sv::host::appendTrayEvent("tooltip", {utf8(tip)});
}

void Tray::setContextMenu(QMenu* menu) {
    if (menu_) menu_->removeEventFilter(this);
    menu_ = menu;
    if (realTray()) QSystemTrayIcon::setContextMenu(menu);
    if (menu_) menu_->installEventFilter(this);
    recordMenu();
}

void Tray::showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                       int millisecondsTimeoutHint) {
    if (realTray()) QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
    sv::host::appendTrayEvent("balloon",
                              {utf8(title), utf8(message), iconName(icon), std::to_string(millisecondsTimeoutHint)});
}

void Tray::showMessage(const QString& title, const QString& message, const QIcon& icon, int millisecondsTimeoutHint) {
    if (realTray()) QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
    sv::host::appendTrayEvent("balloon", {utf8(title), utf8(message), "custom", std::to_string(millisecondsTimeoutHint)});
}

void Tray::setVisible(bool visible) {
    if (realTray()) QSystemTrayIcon::setVisible(visible);
    if (visible && !window_ && QCoreApplication::instance()) {
        // As Shell_NotifyIcon takes a window: the notification area posts what
        // the user does to the icon there. The pump delivers the messages.
        NativeMessagePump::instance();
        const QString title = QCoreApplication::applicationName();
        window_ = sv::host::registerMessageWindow(
            sv::host::kTrayWindowClass, u16(title));
        if (window_) QCoreApplication::instance()->installNativeEventFilter(this);
    }
    if (visible == visible_) return;
    visible_ = visible;
    sv::host::appendTrayEvent(visible ? "show" : "hide", {});
}

bool Tray::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (eventType != "windows_generic_MSG" || !message) return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (!window_ || msg->hwnd != window_) return false;
    if (msg->message == sv::host::kTrayCallbackMessage && msg->lParam == sv::host::kTrayBalloonClick) {
        // Acted on from the event loop, not from inside the message dispatch.
        QMetaObject::invokeMethod(this, &Tray::simulateMessageClick, Qt::QueuedConnection);
        return true;
    }
    if (msg->message == sv::host::kTrayMenuMessage) {
        const int index = static_cast<int>(msg->wParam);
        const auto hash = static_cast<std::uint32_t>(msg->lParam);
        QMetaObject::invokeMethod(this, [this, index, hash] { chooseMenuEntry(index, hash); }, Qt::QueuedConnection);
        return true;
    }
    return false;
}

void Tray::chooseMenuEntry(int index, std::uint32_t hash) {
    if (!menu_) return;
    // The entry the record listed at `index` (visible actions, separators
    // counted). The menu may have changed since the record was read, an entry
    // above shown or hidden: then the entry of the same text where it stands
    // now. An entry of another text is never acted on.
    QAction* chosen = nullptr;
    int i = 0;
    for (QAction* a : menu_->actions()) {
        if (!a->isVisible()) continue;
        const int at = i++;
        if (a->isSeparator() || sv::host::trayEntryHash(utf8(shownText(a->text()))) != hash) continue;
        if (at == index) {
            chosen = a;
            break;
        }
        if (!chosen) chosen = a;
    }
    if (chosen && chosen->isEnabled()) chosen->trigger();
}

void Tray::simulateActivation(QSystemTrayIcon::ActivationReason reason) { emit activated(reason); }

void Tray::simulateMessageClick() { emit messageClicked(); }

bool Tray::triggerMenuEntry(const QString& text) {
    if (!menu_) return false;
    for (QAction* a : menu_->actions()) {
        if (a->isSeparator() || !a->isVisible() || !a->isEnabled()) continue;
        if (shownText(a->text()) != text) continue;
        a->trigger();
        return true;
    }
    return false;
}

QStringList Tray::menuEntries(const QMenu* menu) {
    QStringList out;
    if (!menu) return out;
    for (const QAction* a : menu->actions()) {
        if (!a->isVisible()) continue;
        if (a->isSeparator()) {
            out << QStringLiteral("-");
            continue;
        }
        QString entry = shownText(a->text());
        if (a->isCheckable()) entry.prepend(a->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] "));
        if (a->menu()) entry += QStringLiteral(" >");
        if (!a->isEnabled()) entry += QStringLiteral(" [disabled]");
        out << entry;
    }
    return out;
}

void Tray::recordMenu() {
    menuRecordPending_ = false;
    std::vector<std::string> values;
    for (const QString& e : menuEntries(menu_)) values.push_back(utf8(e));
    sv::host::appendTrayEvent("menu", values);
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_ && !menuRecordPending_ &&
        (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionChanged ||
         event->type() == QEvent::ActionRemoved)) {
        // A menu is usually built or changed several entries at a time: one
        // record line for the lot, once control is back in the event loop.
        menuRecordPending_ = true;
        QTimer::singleShot(0, this, &Tray::recordMenu);
    }
    return QSystemTrayIcon::eventFilter(watched, event);
}

}  // namespace sv::qt
