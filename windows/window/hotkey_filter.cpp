#include "windows/window/hotkey_filter.h"

#include <QMetaObject>
#include <QPushButton>

#include "platform/window.h"
#include "windows/window/user_window.h"

HotkeyFilter::HotkeyFilter(UserWindow* window) : window_(window) {}

namespace {

// The seven global hotkeys' actions; false for an id that is not ours.
bool runHotkey(UserWindow& w, WPARAM id) {
    switch (id) {
        case 1:
            // The button's toggled handler switches processing.
            if (w.enableButton) w.enableButton->setChecked(!w.enableButton->isChecked());
            return true;
        case 2:
            w.setNormMode((w.normMode + 1) % 3);
            return true;
        case 3:
            w.requestAdopt(1);
            return true;
        case 4:
        case 5:
        case 6: {
            const int mode = static_cast<int>(id) - 4;
            if (w.normMode != mode) w.setNormMode(mode);
            return true;
        }
        case 7:
            w.requestAdoptReset(1);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool HotkeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
    if (eventType != "windows_generic_MSG" || !message || !window_) return false;
    const MSG* msg = static_cast<const MSG*>(message);
    UserWindow& w = *window_;
    switch (msg->message) {
        case WM_POWERBROADCAST:
            if (msg->wParam == PBT_APMSUSPEND) w.onSystemSuspend();
            else if (msg->wParam == PBT_APMRESUMESUSPEND || msg->wParam == PBT_APMRESUMEAUTOMATIC) w.onSystemResume();
            return false;  // Qt sees it too
        case WM_ENDSESSION:
            // wParam 0: the end of the session was cancelled.
            if (msg->wParam != 0) w.onSessionEnd();
            return false;
        case WM_USER + 1:
            // A second start asks this instance to come to the front; the window
            // acts from the event loop, not from inside the message dispatch.
            QMetaObject::invokeMethod(&w, "bringToFront", Qt::QueuedConnection);
            return true;
        case WM_HOTKEY:
            return runHotkey(w, msg->wParam);
        default:
            return false;
    }
}
