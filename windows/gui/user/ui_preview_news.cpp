// The UI preview's news states: the message centre filled with a built-in
// feed, the dots and the news line that result.
#include "windows/gui/user/ui_preview_news.h"

#include "windows/gui/user/user_window.h"

PreviewNewsState previewNewsState(UserWindow*) { return {}; }

PreviewNewsLineTarget previewNewsLineTarget(UserWindow*) { return {}; }

QWidget* UserWindow::applyNewsPreviewState(const QString& state) {
    flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED unknown news state: ") + state);
    return nullptr;
}
