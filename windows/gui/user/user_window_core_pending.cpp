// Start-up steps and view requests whose subsystems join the window later
// (guided tour, drawer, news). They stand where the start-up order calls
// them and do nothing yet.
#include <QCoreApplication>
#include <QPushButton>

#include "windows/gui/user/hotkey_filter.h"
#include "windows/gui/user/user_window.h"

void UserWindow::nameTourTargets() {}
void UserWindow::decideTourStart() {}
QString UserWindow::newsBadgeText() const { return QString(); }

// No tour runs yet, so nothing waits: an item runs at once.
void UserWindow::deferUntilTourEnd(std::function<void()> item) {
    if (item) item();
}

// No tour runs yet, so none has ended.
bool UserWindow::tourHasEnded() const { return false; }
