// The window's side of the update checker: its creation, the start of its
// schedule through the tour deferral, and the two ways out that it shares
// with others: the deferral of items that may show the window, and the quit.
#include <QPointer>

#include "app/ui_preview_options.h"
#include "online/widgets/update_checker.h"
#include "windows/window/user_window.h"

void UserWindow::setupUpdateChecker() {
    if (updateChecker || uiPreviewOptions().enabled) return;
    updateChecker = new UpdateChecker(this, trayIcon);
    updateChecker->deferHook = deferredItemHook();
    // Quitting for the installer is the tray's Quit: the engine stops and
    // the defaults a cable route changed are put back.
    updateChecker->quitHook = [this] { requestQuit(); };
}

// The first event-loop turn's step: the schedule starts once no first-start
// tour covers the window (first check 3 s later, then hourly).
void UserWindow::deferUpdateCheckSlot() {
    QPointer<UpdateChecker> checker = updateChecker;
    if (!checker) return;
    deferUntilTourEnd([checker] {
        if (checker) checker->startSchedule();
    });
}

std::function<void(std::function<void()>)> UserWindow::deferredItemHook() {
    QPointer<UserWindow> self(this);
    return [self](std::function<void()> item) {
        if (!item || !self) return;
        self->deferUntilTourEnd([self, item = std::move(item)] {
            if (!self) return;
            self->deferredItemRunning = true;
            item();
            if (self) self->deferredItemRunning = false;
        });
    };
}

void UserWindow::requestQuit() {
    quitRequested = true;
    close();
}
