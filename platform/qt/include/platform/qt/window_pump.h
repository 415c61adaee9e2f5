#pragma once
// The GUI thread's side of the host's window messages. On Windows a message
// posted to the program's window, or sent by the system (power, session end,
// hotkeys), reaches Qt's event dispatcher, which offers it to the native event
// filters as a "windows_generic_MSG" with a MSG*. The pump does the same here:
// it watches this process's message queue from the GUI thread's event loop and
// hands every message to the filters installed with
// QCoreApplication::installNativeEventFilter, so a filter written for Windows
// (check the event type, cast the message to MSG*) runs unchanged.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include "platform/window.h"

class QSocketNotifier;
class QWidget;
class QWindow;

namespace sv::qt {

class NativeMessagePump : public QObject {
    Q_OBJECT
public:
    // The process's pump, made on first use; call from the GUI thread after
    // the application object exists. It is a child of the application.
    static NativeMessagePump* instance();

    // The window's native handle in the host (what winId() is on Windows):
    // registered on first use with the window's title (the application's
    // display name while the title is empty), kept in step with title changes
    // and destroyed with the window.
    HWND attach(QWidget* widget);
    HWND attach(QWindow* window);
    HWND handleOf(const QObject* windowObject) const;

    // Delivers what waits in the queue now; returns how many messages went to
    // the filters. The event loop does this by itself.
    int deliverPending();

    // The class name the host shows for the program's top-level windows
    // ("Qt<version>QWindowIcon", as Qt names them on Windows).
    static QString windowClassName();

private:
    explicit NativeMessagePump(QObject* parent);
    HWND attachObject(QObject* object, const QString& title);

    QSocketNotifier* notifier_ = nullptr;
    int fd_ = -1;
    QHash<const QObject*, HWND> handles_;
};

// Shorthands for NativeMessagePump::instance()->attach(...).
HWND nativeWindow(QWidget* widget);
HWND nativeWindow(QWindow* window);

}  // namespace sv::qt
