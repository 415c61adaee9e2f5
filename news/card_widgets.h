#pragma once
// One message card as a widget: a flat, 344 px wide frame with an optional
// badge, the title, the body's blocks in order (rich-text groups, button
// rows, dividers, badges) and an unread dot in its top right corner; and the
// "Got it" footer that dismissible show-once cards get on the news page.
//
// Every text that comes from the feed is shown as plain text or through the
// card rich text, whose links are checked; a button is built only for an
// allowed link, and a click is checked again before anything is opened.
#include <QFrame>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

#include "news/card.h"
#include "news/card_text.h"

class QPushButton;
class QVBoxLayout;

namespace SvCard {

// The dot's object name; the stack finds it below a card by this name.
inline constexpr const char* kUnreadDotName = "svUnread";
inline constexpr int kCardWidth = 344;

// The small filled disc that marks an unread card. Created hidden and
// transparent for the mouse; it paints only when shown.
class UnreadDot : public QWidget {
    Q_OBJECT
public:
    explicit UnreadDot(QWidget* parent);
    ~UnreadDot() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The card frame ("svCard"), or null when the card has no language to show.
QFrame* buildCard(const Card& card, const QString& requestedLanguage, QWidget* parent, LinkCallback onLink);

// The block widgets, appended to a card's layout. `accent` is "#rrggbb".
void addBadge(QVBoxLayout* layout, const Block& badge, const QString& accent, QWidget* parent);
// Buttons whose url fails the link check are left out; the row (and its
// spacing) stays even when every button was left out.
void addButtonRow(QVBoxLayout* layout, const QList<Block>& buttons, const QString& accent, QWidget* parent,
                  LinkCallback onLink);
void addDivider(QVBoxLayout* layout, QWidget* parent);

// The "svFooter" row: the "Got it" button at the right edge when the card is
// dismissible, shown once and has no primary button; else empty.
QWidget* buildFooter(const Card& card, const QString& requestedLanguage, QWidget* parent, const QString& gotItText,
                     std::function<void()> onGotIt);
QPushButton* makeFooterButton(const QString& text, QWidget* parent);

// The body as plain text: headings and paragraphs one line each, list items
// as "- " lines; trimmed.
QString plainSummary(const Body& body);
// The summary as a tray balloon shows it: longer than 200 characters, cut to
// 197 (never inside a surrogate pair) followed by "...".
QString balloonText(const Body& body);

}  // namespace SvCard
