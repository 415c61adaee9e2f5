#pragma once
// What the UI preview reads of the window's news: the dots and the news line.
#include <QPointF>

class QWidget;
class UserWindow;
namespace Sonvari {
class ScheduleClock;
}

// The clock of the news page's view time in a preview run: it starts at the
// pinned time and runs on, so that a second on screen is a second (the pinned
// clock itself stands still, and a page would never count as viewed).
Sonvari::ScheduleClock* previewViewClock();

struct PreviewNewsState {
    bool lineVisible = false;  // the news line exists and shows
    bool important = false;    // an important card is unread
    int unread = 0;
    bool menuDot = false;  // the header's menu button shows its dot
};
PreviewNewsState previewNewsState(UserWindow* window);

// The news line and the centre of its link, in the line's coordinates; a
// null widget when the window has no news line.
struct PreviewNewsLineTarget {
    QWidget* widget = nullptr;
    QPointF linkCentre;
};
PreviewNewsLineTarget previewNewsLineTarget(UserWindow* window);
