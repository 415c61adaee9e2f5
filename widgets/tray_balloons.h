#pragma once
// The tray icon's balloons and what a click on one does. The icon has one
// messageClicked signal for every balloon; this dispatcher remembers which
// balloon was shown last and runs that balloon's click action, so that a
// click on an update notice never brings up a capture hint and a click on
// "running in the background" does nothing at all.
//
// One dispatcher per tray icon, made on first use as the icon's child; every
// part of the program that shows a balloon on the window's icon shows it here.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

namespace sv::qt {
class Tray;
}

class TrayBalloons : public QObject {
    Q_OBJECT
public:
    // Who showed a balloon.
    enum class Source { None, Notice, CaptureGuard, Update, News };

    // The dispatcher of this icon (null for a null icon).
    static TrayBalloons* of(sv::qt::Tray* tray);

    // Shows a balloon. A click on it runs `onClick` while `context` lives
    // (an empty action, or a context that is gone, makes the click do
    // nothing). The balloon replaces the previous one and its action.
    void show(Source source, const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms,
              QObject* context = nullptr, std::function<void()> onClick = {});

    Source lastSource() const { return lastSource_; }
    sv::qt::Tray* tray() const { return tray_; }

private:
    explicit TrayBalloons(sv::qt::Tray* tray);
    void clicked();

    sv::qt::Tray* tray_;
    Source lastSource_ = Source::None;
    bool hasContext_ = false;
    QPointer<QObject> context_;
    std::function<void()> onClick_;
};
