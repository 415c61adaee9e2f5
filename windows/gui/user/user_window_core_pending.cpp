// View requests whose subsystems join the window later (news). They stand
// where the window calls them and do nothing yet.
#include "windows/gui/user/user_window.h"

QString UserWindow::newsBadgeText() const { return QString(); }
