#pragma once
// A card's text blocks shown as one piece of rich text in a transparent,
// frameless text browser that is exactly as high as its text, so that the card
// grows with it and the page around it scrolls. Link clicks go through the
// card's link callback (after the link check), never to the browser itself.
#include <QList>
#include <QTextBrowser>
#include <functional>

#include "news/card.h"
#include "news/card_html.h"

class QVBoxLayout;

namespace SvCard {

enum class LinkSource { Text = 0, PrimaryButton = 1, SecondaryButton = 2 };
using LinkCallback = std::function<void(const QUrl&, LinkSource)>;

// The width of a card's text (the card has no content margins).
inline constexpr int kCardTextWidth = 344;

PlainRun toPlainRun(const Run& run);
PlainBlock toPlainBlock(const Block& block);

class CardTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    ~CardTextBrowser() override;

protected:
    // The wheel belongs to the page that scrolls the cards.
    void wheelEvent(QWheelEvent* event) override;
};

// Renders the blocks; when that gives any HTML, adds a CardTextBrowser child
// of `parent` to `layout` and returns it (else null). An allowed link that is
// clicked goes to `onLink` with LinkSource::Text, or, with no callback, to
// the desktop's default handler.
CardTextBrowser* addTextGroup(QVBoxLayout* layout, const QList<Block>& blocks, QWidget* parent, LinkCallback onLink);

}  // namespace SvCard
