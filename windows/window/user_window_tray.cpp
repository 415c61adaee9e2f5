// The tray icon and its menu: the way back to the window and a quick switch.
#include <QAction>
#include <QCoreApplication>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

#include "app/i18n_tables.h"
#include "app/ui_preview_options.h"
#include "platform/qt/tray.h"
#include "windows/window/user_window.h"
#include "widgets/theme.h"

// Builds the tray tool tip from three inputs. Mode 0 gives the light name, 2 the strong name, and
// any other value the normal name; when regulation is off the mode is replaced by the word Bypass.
// The badge is added after a middle dot only when it is non-empty. For example, enabled with mode
// 2 and badge "1" gives the product name, a dash, the strong mode name, then " · 1".
QString UserWindow::trayToolTipText(bool enabled, int mode, const QString& badge) {
    const i18n_main::Strings& texts = i18n_main::strings();
    const QString& modeName = mode == 0 ? texts.modeLight : mode == 2 ? texts.modeStrong : texts.modeNormal;
    QString tip = enabled ? QStringLiteral("Sonvari \u2014 %1").arg(modeName) : QStringLiteral("Sonvari \u2014 Bypass");
    if (!badge.isEmpty()) tip += QStringLiteral(" \u00b7 ") + badge;
    return tip;
}

void UserWindow::setupTray() {
    const i18n_main::Strings& texts = i18n_main::strings();

    // The tray object must exist before the two updates below, because both return early while
    // trayIcon is null.
    trayIcon = new sv::qt::Tray(this);
    updateTrayIcon();
    updateTrayToolTip();

    trayMenu = new QMenu(this);
    const QColor accent = ThemeColors::accent;
    // The selection highlight is the accent colour at 13 % alpha. It is built from the colour's
    // components because the style sheet needs an rgba() value.
    const QString selection =
        QStringLiteral("rgba(%1,%2,%3,0.13)").arg(accent.red()).arg(accent.green()).arg(accent.blue());
    // The placeholders are filled in order: %1 surface, %2 border, %3 text, %4 accent (used for
    // selected text and the checked indicator), %5 the translucent selection.
    trayMenu->setStyleSheet(
        QStringLiteral(
            "QMenu{background:%1;border:1px solid %2;padding:6px 0px;color:%3;font-size:12px;}"
            "QMenu::item{padding:7px 20px 7px 12px;background:transparent;border:0;}"
            "QMenu::item:selected{background:%5;color:%4;}"
            "QMenu::item:disabled{color:#3a6a70;background:transparent;}"
            "QMenu::item:disabled:selected{background:transparent;}"
            "QMenu::indicator{width:8px;height:8px;margin-left:11px;background:transparent;border:0;}"
            "QMenu::indicator:non-exclusive:checked{background:%4;}"
            "QMenu::separator{background:rgba(255,255,255,0.07);height:1px;margin:5px 14px;}")
            .arg(ThemeColors::surface.name(), ThemeColors::border.name(), ThemeColors::text.name(),
                 ThemeColors::accent.name(), selection));

    trayToggleAction = trayMenu->addAction(texts.trayToggle);
    trayToggleAction->setCheckable(true);
    // The toggle starts from the current regulation state; after that the enableButton connection
    // below keeps the two in step.
    trayToggleAction->setChecked(regulationEnabled);
    trayAdoptAction = trayMenu->addAction(texts.adoptKeep);
    // The adopt entry is hidden when the adopt function is not available, and greyed out while
    // regulation is off.
    trayAdoptAction->setVisible(adoptAvailable());
    trayAdoptAction->setEnabled(regulationEnabled);
    trayMenu->addSeparator();
    QAction* show = trayMenu->addAction(texts.trayShow);
    QAction* quit = trayMenu->addAction(texts.trayQuit);
    trayIcon->setContextMenu(trayMenu);
    // In UI preview mode the tray and its menu are still built but never shown, and activation is
    // not connected further down.
    if (!uiPreviewOptions().enabled) trayIcon->show();

    connect(trayToggleAction, &QAction::toggled, this, [this](bool on) {
        // The button's own handler switches the regulation; its echo back to
        // this action is blocked below.
        if (enableButton) enableButton->setChecked(on);
        updateTrayIcon();
        updateTrayToolTip();
    });
    if (enableButton) {
        connect(enableButton, &QPushButton::toggled, this, [this](bool on) {
            {
                // The blocker stops this action's own toggled handler from running for a change
                // that came from the button. The inner braces end the block before the icon and
                // tool tip are refreshed.
                const QSignalBlocker blocker(trayToggleAction);
                trayToggleAction->setChecked(on);
            }
            // Adopting from the tray is only possible while the button says regulation is on.
            trayAdoptAction->setEnabled(on);
            updateTrayIcon();
            updateTrayToolTip();
        });
    }
    // The tray asks for adopt with argument 2, while the window's adopt buttons pass 0.
    connect(trayAdoptAction, &QAction::triggered, this, [this] { requestAdopt(2); });
    connect(show, &QAction::triggered, this, &UserWindow::bringToFront);
    connect(quit, &QAction::triggered, this, &UserWindow::requestQuit);
    if (!uiPreviewOptions().enabled) connect(trayIcon, &QSystemTrayIcon::activated, this, &UserWindow::onTrayActivated);

    refreshAdoptToolTips();
}

// With regulation on, the picture is returned unchanged. With it off, the picture is drawn at 40 %
// opacity onto a transparent canvas of the same size, so the off state looks faded.
QPixmap UserWindow::trayIconPicture(const QPixmap& programIcon, bool enabled) {
    if (programIcon.isNull()) {
        // An invisible icon that still has its menu and tool tip.
        QPixmap empty(48, 48);
        empty.fill(Qt::transparent);
        return empty;
    }
    if (enabled) return programIcon;
    QPixmap faded(programIcon.size());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(0.4);
    painter.drawPixmap(0, 0, programIcon);
    return faded;
}

void UserWindow::updateTrayIcon() {
    if (!trayIcon) return;
    // Every size of the icon file, so that the notification area picks the one
    // drawn for its size (16 px at 100 %, 32 px at 200 %) instead of scaling
    // the first one down into a blur.
    QImageReader reader(QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"));
    QIcon icon;
    // std::max(1, …) makes the loop run once even when imageCount() reports 0 or less, so one
    // plain read is still tried. Index 0 needs no jump, and a failed jump ends the loop.
    for (int i = 0; i < std::max(1, reader.imageCount()); ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        const QPixmap picture = QPixmap::fromImage(reader.read());
        // Each size goes through trayIconPicture, so every resolution shows the same faded look
        // while regulation is off.
        if (!picture.isNull()) icon.addPixmap(trayIconPicture(picture, regulationEnabled));
    }
    // If no picture could be read at all, the transparent placeholder is used, so the tray entry
    // keeps its menu and tool tip.
    if (icon.isNull()) icon.addPixmap(trayIconPicture(QPixmap(), regulationEnabled));
    trayIcon->setIcon(icon);
}

void UserWindow::updateTrayToolTip() {
    if (!trayIcon) return;
    // This is called after the regulation state, the mode or the news badge change, so the tool
    // tip always reflects all three.
    trayIcon->setToolTip(trayToolTipText(regulationEnabled, normMode, newsBadgeText()));
}
