/*
 * Keeps one dispatcher per tray icon as its child; each show replaces the remembered source,
 * context and click action, and a balloon click runs only the last one.
 */
#include "widgets/tray_balloons.h"

#include "platform/qt/tray.h"

TrayBalloons* TrayBalloons::of(sv::qt::Tray* tray) {
    if (!tray) return nullptr;
    // Reuses the dispatcher made by an earlier call, so the icon's messageClicked is connected
    // only once.
    if (auto* existing = tray->findChild<TrayBalloons*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new TrayBalloons(tray);
}

TrayBalloons::TrayBalloons(sv::qt::Tray* tray) : QObject(tray), tray_(tray) {
    connect(tray, &QSystemTrayIcon::messageClicked, this, &TrayBalloons::clicked);
}

void TrayBalloons::show(Source source, const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                        int ms, QObject* context, std::function<void()> onClick) {
    lastSource_ = source;
    // The QPointer reads null both with no context and with a destroyed one; this flag tells them
    // apart.
    hasContext_ = context != nullptr;
    context_ = context;
    onClick_ = std::move(onClick);
    tray_->showMessage(title, text, icon, ms);
}

void TrayBalloons::clicked() {
    if (!onClick_ || (hasContext_ && !context_)) return;
    // The action may show the next balloon, which replaces this one's.
    const std::function<void()> action = onClick_;
    action();
}
