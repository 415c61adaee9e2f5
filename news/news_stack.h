#pragma once
// The card stack of the news and goals pages. A stack is never patched: it is
// built afresh from the message centre's visible cards whenever it has to
// change, and the old one is deleted from the event loop.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "news/card.h"

class MessageCenter;
class QWidget;

// The stack's object name; an empty placeholder of that name stands first in
// a fresh page.
inline constexpr const char* kNewsStackName = "newsStack";
// The page's dynamic property that names its refresh button.
inline constexpr const char* kNewsActionProperty = "newsAction";

// Rebuilds the stack at the top of `page` (goals: the goals page, else the
// news page, which also shows a pinned rating card first). A card keeps its
// unread dot while its "key@revision" is in `keptDots`. Nothing without a
// centre, a page or a vertical page layout.
void newsRebuildStack(MessageCenter* centre, QWidget* page, bool goals, const QSet<QString>& keptDots);

// The page's refresh button: disabled while a fetch runs, its text "Checking
// ...", "Try again" after a failure, else "Refresh".
void newsUpdateActionButton(MessageCenter* centre, QWidget* page);

// The keys of the goal cards (goals) or of all other cards, in order.
QStringList newsCardKeys(const QList<SvCard::Card>& cards, bool goals);

// The card belongs to the goals page.
inline bool isGoalCard(const SvCard::Card& card) { return card.type == QLatin1String("goal"); }

// "key@revision": how a card at its revision is named in kept dots and logs.
inline QString revisionKey(const SvCard::Card& card) {
    return card.key + QLatin1Char('@') + QString::number(card.revision);
}
