#include "news/news_dots.h"

namespace NewsDots {

Dots compute(const QList<SvCard::Card>& visible, const std::function<bool(const SvCard::Card&)>& isRead,
             bool ratingPinned, bool ratingViewed) {
    Dots d;
    for (const SvCard::Card& c : visible) {
        if (c.type == QLatin1String("goal")) continue;
        if (isRead && isRead(c)) continue;
        ++d.unread;
        if (c.priority == QLatin1String("high") || c.priority == QLatin1String("normal")) {
            if (d.important == 0) d.firstImportant = c;
            ++d.important;
        }
    }
    d.ratingDot = ratingPinned && !ratingViewed;
    d.menuDot = d.unread > 0 || d.ratingDot;
    d.goalsDot = false;
    d.newsDot = d.menuDot;
    d.hasImportant = d.important > 0;
    return d;
}

}  // namespace NewsDots
