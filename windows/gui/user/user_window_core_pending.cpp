// Start-up steps and view requests whose subsystems join the window later
// (onboarding, telemetry consent, news). They stand where the start-up order
// calls them and do nothing yet.
#include <QCoreApplication>
#include <QPushButton>

#include "windows/gui/user/hotkey_filter.h"
#include "windows/gui/user/user_window.h"

void UserWindow::showOnboarding() {}
void UserWindow::runConsentDialog() {}
QString UserWindow::newsBadgeText() const { return QString(); }

// No telemetry manager yet, so no consent question waits.
bool UserWindow::consentQuestionDue() const { return false; }
