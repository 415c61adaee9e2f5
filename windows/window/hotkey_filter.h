#pragma once
// The main window's native event filter: the messages Windows (or another
// instance of the program) sends to the window arrive here on the GUI thread.
#include <QAbstractNativeEventFilter>
#include <QPointer>

class UserWindow;

class HotkeyFilter : public QAbstractNativeEventFilter {
public:
    explicit HotkeyFilter(UserWindow* window);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<UserWindow> window_;
};
