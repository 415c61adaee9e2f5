#pragma once
// The unread state that the menu button, the news entry, the news line and the
// tray show.
#include <QList>
#include <functional>

#include "news/card.h"

namespace NewsDots {

struct Dots {
    bool menuDot = false;    // unread > 0 or ratingDot
    bool goalsDot = false;   // always false
    bool newsDot = false;    // equal to menuDot
    int unread = 0;          // visible non-goal cards not read at their revision
    bool ratingDot = false;  // a rating card is pinned and not viewed in its episode
    int important = 0;       // of those unread, priority "high" or "normal"
    bool hasImportant = false;
    SvCard::Card firstImportant;
};

Dots compute(const QList<SvCard::Card>& visible, const std::function<bool(const SvCard::Card&)>& isRead,
             bool ratingPinned, bool ratingViewed);

}  // namespace NewsDots
