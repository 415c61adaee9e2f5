#include "windows/gui/user/hotkey_filter.h"

#include <QMetaObject>

#include "platform/window.h"
#include "windows/gui/user/user_window.h"

HotkeyFilter::HotkeyFilter(UserWindow* window) : window_(window) {}

bool HotkeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (eventType != "windows_generic_MSG" || !message) return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_USER + 1) {
        // A second start asks this instance to come to the front; the window
        // acts from the event loop, not from inside the message dispatch.
        if (window_) QMetaObject::invokeMethod(window_.data(), "bringToFront", Qt::QueuedConnection);
        return true;
    }
    return false;
}
