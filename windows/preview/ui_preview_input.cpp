// Simulated input of the UI preview: hovers, presses, clicks and hotkeys on
// the real widgets of the off-screen window, and the check that a click
// reached the control it aimed at (a picture of a click that landed on some
// overlay would prove nothing).
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <cmath>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "platform/window.h"
#include "windows/window/hotkey_filter.h"
#include "windows/window/mini_overlay.h"
#include "windows/preview/ui_preview.h"
#include "windows/preview/ui_preview_news.h"
#include "windows/window/user_window.h"
#include "widgets/icon_buttons.h"
#include "widgets/output_device_selector.h"
#include "windows/ui_common.h"

namespace {

// Remembers the first widget that received a mouse press while installed.
class PreviewClickProbe : public QObject {
public:
    // Records only the first press: once pressed is set, later presses, such as those delivered on
    // to parent widgets, are ignored. The QPointer becomes null if that widget is destroyed during
    // the click.
    ~PreviewClickProbe() override = default;

    bool sawPress = false;
    QPointer<QWidget> pressed;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // An application-wide filter also sees the press sent to the QWindow, which is not a
        // widget and is skipped here.
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() && !pressed) {
            sawPress = true;
            pressed = static_cast<QWidget*>(watched);
        }
        // Never consumes anything, so the click behaves as it would without the probe.
        return false;
    }
};

// Consumes every tooltip event.
class PreviewToolTipBlocker : public QObject {
public:
    using QObject::QObject;
    ~PreviewToolTipBlocker() override = default;

    // Returns true only for ToolTip events, which swallows them; every other event passes through.
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::ToolTip; }
};

// The first match in findChildren order wins; returns null when no push button carries that text.
QPushButton* pushButtonWithText(UserWindow* window, const QString& text) {
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}


using uicommon::bit;

}  // namespace

QWidget* previewControlByName(UserWindow* window, const QString& name) {
    if (!window) return nullptr;
    if (name == QLatin1String("hamburger")) return window->menuButton;
    if (name == QLatin1String("modeLight")) return window->modeLightButton;
    if (name == QLatin1String("modeNormal")) return window->modeNormalButton;
    if (name == QLatin1String("modeStrong")) return window->modeStrongButton;
    if (name == QLatin1String("regFull")) return window->regAutoButton;
    if (name == QLatin1String("regReduce")) return window->regLimitButton;
    if (name == QLatin1String("output")) return window->outputCombo;
    if (name == QLatin1String("enable")) return window->enableButton;
    if (name == QLatin1String("accountPrimary")) return window->drawerSignInButton;
    if (name == QLatin1String("accountCreate")) return window->createAccountButton;
    if (name == QLatin1String("toGraph")) return window->findChild<QWidget*>(QStringLiteral("svToGraph"));
    if (name == QLatin1String("toRing")) return window->findChild<QWidget*>(QStringLiteral("svToRing"));
    if (name == QLatin1String("mini")) return window->findChild<QWidget*>(QStringLiteral("svMini"));
    if (name == QLatin1String("minimize")) return pushButtonWithText(window, QStringLiteral("\u2500"));
    if (name == QLatin1String("close")) return pushButtonWithText(window, QStringLiteral("\u2715"));
    // An empty name returns null before findChild, which would otherwise match any child widget.
    if (name.isEmpty()) return nullptr;
    return window->findChild<QWidget*>(name);
}

void previewHoverOrPress(UserWindow* window, const QString& hover, const QString& down) {
    // The text after "tray:" is the action index, e.g. "tray:2" picks the third action; a
    // non-number or an index out of range is ignored silently.
    if (hover.startsWith(QLatin1String("tray:"))) {
        bool ok = false;
        const int index = hover.mid(5).toInt(&ok);
        if (ok && window->trayMenu && index >= 0 && index < window->trayMenu->actions().size())
            window->trayMenu->setActiveAction(window->trayMenu->actions().at(index));
    } else if (!hover.isEmpty()) {
        QWidget* control = previewControlByName(window, hover);
        if (!control) {
            window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED unknown hover control: ") + hover);
        } else {
            // The centre is mapped twice: to the top-level window for the native window's local
            // position, and to the screen for the global one.
            const QPointF centre = QRectF(control->rect()).center();
            const QPointF local = control->mapTo(control->window(), centre);
            const QPointF global = control->mapToGlobal(centre);
            // Events go through the native window so Qt's own dispatch chooses the widget under
            // the point; without a window handle no events are sent.
            if (QWindow* native = control->window()->windowHandle()) {
                QEnterEvent enter(local, local, global, QPointingDevice::primaryPointingDevice());
                QCoreApplication::sendEvent(native, &enter);
                QMouseEvent move(QEvent::MouseMove, local, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier,
                                 QPointingDevice::primaryPointingDevice());
                QCoreApplication::sendEvent(native, &move);
            }
            // The hover look shows even where the events did not reach it.
            if (!control->testAttribute(Qt::WA_UnderMouse)) {
                control->setAttribute(Qt::WA_UnderMouse, true);
                control->repaint();
            }
        }
    }
    if (!down.isEmpty()) {
        // Only buttons can be held down; a name that resolves to no button, known or not, flags a
        // failure.
        if (auto* button = qobject_cast<QAbstractButton*>(previewControlByName(window, down)))
            button->setDown(true);
        else
            window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED unknown down control: ") + down);
    }
}

const QStringList& previewClickAllowList() {
    static const QStringList names{QStringLiteral("miniPill"), QStringLiteral("newsLine"), QStringLiteral("hamburger")};
    return names;
}

void previewClick(UserWindow* window, const QString& name, const std::shared_ptr<bool>& happened) {
    const QStringList& allowed = previewClickAllowList();
    // The failure line lists the allowed names so the option can be corrected.
    if (!allowed.contains(name)) {
        window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED click name not allowed: %1 (allowed: %2)")
                                       .arg(name, allowed.join(QStringLiteral(", "))));
        return;
    }
    QWidget* target = nullptr;
    QPoint point;
    if (name == QLatin1String("miniPill")) {
        target = window->miniOverlay.get();
        if (target) point = target->rect().center();
    } else if (name == QLatin1String("newsLine")) {
        const PreviewNewsLineTarget line = previewNewsLineTarget(window);
        target = line.widget;
        // The link centre is rounded to whole pixels; without a news line the target stays null
        // and the visibility check below flags it.
        point = QPoint(static_cast<int>(std::lround(line.linkCentre.x())), static_cast<int>(std::lround(line.linkCentre.y())));
    } else {
        target = previewControlByName(window, name);
        if (target) point = target->rect().center();
    }
    if (!target || !target->isVisible()) {
        window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED click control not on screen: ") + name);
        return;
    }
    // A null point, also a link centre that rounds to 0,0, falls back to the target's centre.
    if (point.isNull()) point = target->rect().center();
    const QString route = synthesiseClick(target, point);
    appendLog(QStringLiteral("UI_PREVIEW click %1 at %2,%3 route=%4").arg(name).arg(point.x()).arg(point.y()).arg(route));
    // A covered click flags a failure and leaves happened unset.
    if (route.startsWith(QLatin1String("covered:"))) {
        window->flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED click %1 is covered by %2").arg(name, route.mid(8)));
        return;
    }
    // Set for both the "window" and the "widget" route.
    if (happened) *happened = true;
}

QString synthesiseClick(QWidget* target, const QPoint& point) {
    const QPointF global = QPointF(target->mapToGlobal(point));
    QWidget* top = target->window();
    PreviewClickProbe probe;
    // The probe is installed only for the three events below and removed before its result is
    // read.
    qApp->installEventFilter(&probe);
    if (QWindow* native = top->windowHandle()) {
        const QPointF local = QPointF(target->mapTo(top, point));
        const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
        QMouseEvent move(QEvent::MouseMove, local, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier, device);
        QCoreApplication::sendEvent(native, &move);
        QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier, device);
        QCoreApplication::sendEvent(native, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier, device);
        QCoreApplication::sendEvent(native, &release);
    }
    qApp->removeEventFilter(&probe);
    // Without a press reaching any widget, whether or not a native window exists, the events are
    // delivered straight to the target, so that route does not show what a real click would hit.
    if (probe.sawPress) {
        QWidget* pressed = probe.pressed.data();
        // A press landing on a child of the target also counts as reaching it.
        if (pressed && (pressed == target || target->isAncestorOf(pressed))) return QStringLiteral("window");
        if (!pressed) return QStringLiteral("covered:-");
        // The covering widget is named by its object name, else by its class name.
        const QString who =
            pressed->objectName().isEmpty() ? QString::fromLatin1(pressed->metaObject()->className()) : pressed->objectName();
        return QStringLiteral("covered:") + who;
    }
    const QPointF at(point);
    // The target-local point serves as both the local and the window position here.
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
    return QStringLiteral("widget");
}

void logPreviewClickResult(UserWindow* window, const QString& name) {
    // A minimized window counts as hidden even if visible.
    const bool shown = window->isVisible() && !window->isMinimized();
    const bool mini = window->miniOverlay && window->miniOverlay->isVisible();
    const QString page = window->pageOpen ? menuPageName(window->currentPage) : QStringLiteral("none");
    const PreviewNewsState news = previewNewsState(window);
    appendLog(QStringLiteral("UI_PREVIEW click result %1: window=%2 mini=%3 page=%4 drawer=%5 newsLine=%6 newLine=%7 "
                             "newMessages=%8 hamburgerDot=%9")
                  .arg(name, shown ? QStringLiteral("shown") : QStringLiteral("hidden"), bit(mini), page,
                       bit(window->drawerOpen), bit(news.lineVisible), bit(news.important))
                  .arg(news.unread)
                  .arg(bit(news.menuDot)));
}

bool sendPreviewHotkey(UserWindow* window, int id) {
    // A temporary filter for the window receives a synthetic WM_HOTKEY with the id in wParam,
    // under the event type string Qt uses for native Windows messages; its return value is passed
    // on as handled.
    HotkeyFilter filter(window);
    MSG message{};
    message.hwnd = nullptr;
    message.message = WM_HOTKEY;
    message.wParam = static_cast<WPARAM>(id);
    message.lParam = 0;
    qintptr result = 0;
    return filter.nativeEventFilter(QByteArrayLiteral("windows_generic_MSG"), &message, &result);
}

void triggerPreviewHotkey(UserWindow* window) {
    const bool handled = sendPreviewHotkey(window, 3);
    appendLog(QStringLiteral("UI_PREVIEW trigger WM_HOTKEY id=3 handled=%1").arg(bit(handled)));
}

void installPreviewToolTipBlocker() {
    // Parented to the application and never removed, so tooltips stay blocked until the process
    // ends.
    auto* blocker = new PreviewToolTipBlocker(qApp);
    qApp->installEventFilter(blocker);
}
