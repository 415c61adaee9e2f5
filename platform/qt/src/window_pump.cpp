/*
 * Keeps one pump per application that drains posted native messages and passes each to Qt's native
 * event filters as "windows_generic_MSG", and one native window per Qt top-level widget or window.
 * The pump wakes whenever the host's notify descriptor becomes readable, and once more at start
 * for messages posted before it existed. attachObject registers a window the first time an object
 * is attached, forgets it and destroys it when the Qt object is destroyed, and the attach
 * overloads keep its title in step with the Qt title, falling back to the application display
 * name.
 */
#include "platform/qt/window_pump.h"
#include "utf16.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>
#include <unistd.h>

namespace sv::qt {
namespace {
NativeMessagePump* g_pump = nullptr;


QString titleOrAppName(const QString& title) {
    return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}
}  // namespace

NativeMessagePump* NativeMessagePump::instance() {
    if (!g_pump) {
        QCoreApplication* app = QCoreApplication::instance();
        Q_ASSERT_X(app, "NativeMessagePump", "needs the application object");
        g_pump = new NativeMessagePump(app);
    }
    return g_pump;
}

NativeMessagePump::NativeMessagePump(QObject* parent) : QObject(parent) {
    fd_ = sv::host::postedMessageNotifyFd();
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            std::uint64_t count = 0;
            // The read consumes the notification; the count itself is not used, since
            // deliverPending drains every posted message anyway.
            [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
            deliverPending();
        });
    }
    // Reset when the application deletes the pump as its child, so a later instance() call creates
    // a new one.
    connect(this, &QObject::destroyed, [] { g_pump = nullptr; });
    // Messages that arrived before the pump existed.
    QMetaObject::invokeMethod(this, &NativeMessagePump::deliverPending, Qt::QueuedConnection);
}

int NativeMessagePump::deliverPending() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread());
    int delivered = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Without a dispatcher, messages are still removed from the queue but are neither
        // delivered nor counted.
        if (!dispatcher) continue;
        qintptr result = 0;
        dispatcher->filterNativeEvent(QByteArrayLiteral("windows_generic_MSG"), &msg, &result);
        ++delivered;
    }
    return delivered;
}

HWND NativeMessagePump::attachObject(QObject* object, const QString& title) {
    if (!object) return nullptr;
    // A second attach of the same object returns the handle it already has.
    if (HWND h = handles_.value(object)) return h;
    HWND h = sv::host::registerWindow(u16(windowClassName()), u16(titleOrAppName(title)));
    if (!h) return nullptr;
    handles_.insert(object, h);
    connect(object, &QObject::destroyed, this, [this, object, h] {
        handles_.remove(object);
        DestroyWindow(h);
    });
    return h;
}

HWND NativeMessagePump::attach(QWidget* widget) {
    if (!widget) return nullptr;
    QWidget* top = widget->window();
    // The title connection is made only on the first attach, so repeated calls do not stack
    // connections.
    bool fresh = !handles_.contains(top);
    HWND h = attachObject(top, top->windowTitle());
    if (h && fresh)
        connect(top, &QWidget::windowTitleChanged, this,
                [h](const QString& t) { SetWindowTextW(h, u16(titleOrAppName(t)).c_str()); });
    return h;
}

HWND NativeMessagePump::attach(QWindow* window) {
    if (!window) return nullptr;
    bool fresh = !handles_.contains(window);
    HWND h = attachObject(window, window->title());
    if (h && fresh)
        connect(window, &QWindow::windowTitleChanged, this,
                [h](const QString& t) { SetWindowTextW(h, u16(titleOrAppName(t)).c_str()); });
    return h;
}

HWND NativeMessagePump::handleOf(const QObject* windowObject) const { return handles_.value(windowObject); }

QString NativeMessagePump::windowClassName() {
    // Built from Qt's version numbers: 6.5.3, for example, gives "Qt653QWindowIcon".
    return QStringLiteral("Qt%1%2%3QWindowIcon").arg(QT_VERSION_MAJOR).arg(QT_VERSION_MINOR).arg(QT_VERSION_PATCH);
}

HWND nativeWindow(QWidget* widget) { return NativeMessagePump::instance()->attach(widget); }
HWND nativeWindow(QWindow* window) { return NativeMessagePump::instance()->attach(window); }

}  // namespace sv::qt
