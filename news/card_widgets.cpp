/*
 * Builds the widget tree of one card from its Body in the display language. buildCard walks the
 * blocks once and collects consecutive text blocks or buttons in PendingGroups. It flushes a group
 * whenever a block of another kind arrives, so the widgets appear in body order. The unread dot is
 * a floating child placed at fixed coordinates, outside the layout. The footer, plainSummary and
 * balloonText read the same Card and Body model; balloonText builds on plainSummary.
 */
#include "news/card_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/qt/shell.h"
#include "widgets/theme.h"

namespace SvCard {

namespace {

// The dot is an 8 px square at x 336. 336 + 8 = 344, which equals kCardWidth, so its right edge
// meets the card's right edge.
constexpr int kDotSize = 8;
constexpr int kDotX = 336;
constexpr int kDotY = 4;
// The disc has radius 3 around the centre (4, 4), which leaves a 1 px margin for antialiasing.
constexpr double kDotRadius = 3.0;

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Feed text: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The text and button groups of a walk, flushed in body order.
struct PendingGroups {
    QVBoxLayout* layout;
    QWidget* parent;
    // The fields accent and onLink are references to buildCard's locals, so a PendingGroups must
    // not outlive that call.
    const QString& accent;
    const LinkCallback& onLink;
    QList<Block> text;
    QList<Block> buttons;

    // The returned browser is not used; a group that renders to empty HTML adds no widget.
    void flushText() {
        if (text.isEmpty()) return;
        addTextGroup(layout, text, parent, onLink);
        text.clear();
    }
    void flushButtons() {
        if (buttons.isEmpty()) return;
        addButtonRow(layout, buttons, accent, parent, onLink);
        buttons.clear();
    }
};

}  // namespace

UnreadDot::UnreadDot(QWidget* parent) : QWidget(parent) {
    // The object name is what lets the dot be found by name later.
    setObjectName(QLatin1String(kUnreadDotName));
    setFixedSize(kDotSize, kDotSize);
    // Mouse events pass through the dot to the widgets under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

UnreadDot::~UnreadDot() = default;

void UnreadDot::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(CardColors::link);
    p.drawEllipse(QPointF(kDotSize / 2.0, kDotSize / 2.0), kDotRadius, kDotRadius);
}

QFrame* buildCard(const Card& card, const QString& requestedLanguage, QWidget* parent, LinkCallback onLink) {
    const QString lang = displayLanguage(card, requestedLanguage);
    // Without a display language, no widget at all is created.
    if (lang.isEmpty()) return nullptr;
    const Body body = bodyFor(card, lang);
    const QString accent = accentColor(card);

    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("svCard"));
    frame->setFrameShape(QFrame::NoFrame);
    frame->setStyleSheet(QStringLiteral("QFrame#svCard{background:transparent;border:none;}"));
    frame->setFixedWidth(kCardWidth);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    qsizetype first = 0;
    // Only a badge in the first block goes above the title, and the walk then starts at index 1.
    // Any later badge is placed in body order.
    if (!body.blocks.isEmpty() && body.blocks.first().kind == QLatin1String("badge")) {
        addBadge(layout, body.blocks.first(), accent, frame);
        first = 1;
    }

    QLabel* title = plainLabel(body.title, frame);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:%2px;font-weight:700;background:transparent;}")
                             .arg(CardColors::text.name())
                             .arg(15));
    // Keeps the text clear of the unread dot.
    title->setContentsMargins(0, 0, 18, 0);
    layout->addWidget(title);
    layout->addSpacing(6);

    PendingGroups pending{layout, frame, accent, onLink, {}, {}};
    // Unknown kinds are skipped without a flush, so text blocks on both sides of one stay in a
    // single group.
    for (qsizetype i = first; i < body.blocks.size(); ++i) {
        const Block& b = body.blocks.at(i);
        // Text kinds close any pending button row and then join the text group. For example,
        // paragraph, paragraph, button, paragraph gives a text group of two, a button row of one,
        // and a text group of one.
        if (b.kind == QLatin1String("heading") || b.kind == QLatin1String("paragraph") ||
            b.kind == QLatin1String("list")) {
            pending.flushButtons();
            pending.text.append(b);
        } else if (b.kind == QLatin1String("button")) {
            pending.flushText();
            pending.buttons.append(b);
        } else if (b.kind == QLatin1String("divider")) {
            pending.flushText();
            pending.flushButtons();
            addDivider(layout, frame);
        } else if (b.kind == QLatin1String("badge")) {
            pending.flushText();
            pending.flushButtons();
            addBadge(layout, b, accent, frame);
        }
    }
    // At most one of the two groups is non-empty here, because each append flushes the other group
    // first.
    pending.flushText();
    pending.flushButtons();

    // The dot is not in the layout; it is moved to a fixed spot, and it stays hidden until shown.
    auto* dot = new UnreadDot(frame);
    dot->move(kDotX, kDotY);
    // The layout is activated before adjustSize so the frame's size reflects its content when it
    // is returned.
    layout->activate();
    frame->adjustSize();
    return frame;
}

void addBadge(QVBoxLayout* layout, const Block& badge, const QString& accent, QWidget* parent) {
    const QString palette = paletteColor(badge.color);
    // The badge uses the palette colour when paletteColor gives a non-empty string, and otherwise
    // the card's accent.
    const QColor colour(palette.isEmpty() ? accent : palette);
    QLabel* label = plainLabel(badge.text.toUpper(), parent);
    QFont font = label->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    label->setFont(font);
    label->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:transparent;border:none;padding:0;}").arg(colour.name(QColor::HexRgb)));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(label, 0, Qt::AlignLeft);
    layout->addSpacing(6);
}

void addButtonRow(QVBoxLayout* layout, const QList<Block>& buttons, const QString& /*accent*/, QWidget* parent,
                  LinkCallback onLink) {
    layout->addSpacing(10);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (const Block& b : buttons) {
        // The check runs on the url's UTF-8 bytes. A button that fails it is skipped, while the
        // row and its spacing are still added.
        if (!isAllowedLink(b.url.toUtf8())) continue;
        const bool primary = b.style == QLatin1String("primary");
        // Feed text: a single '&' would turn into a keyboard mnemonic.
        auto* button = new QPushButton(QString(b.label).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(primary ? accentOutlineButtonStyle() : mutedLinkButtonStyle());
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        const QUrl url(b.url, QUrl::TolerantMode);
        const LinkSource source = primary ? LinkSource::PrimaryButton : LinkSource::SecondaryButton;
        // With a callback, the url and the button's source go straight to onLink. Only the path
        // without a callback applies isAllowedUrl before opening.
        QObject::connect(button, &QPushButton::clicked, button, [onLink, url, source] {
            if (onLink)
                onLink(url, source);
            else if (isAllowedUrl(url))
                sv::qt::openUrl(url);
        });
        row->addWidget(button);
    }
    row->addStretch();
    layout->addLayout(row);
}

void addDivider(QVBoxLayout* layout, QWidget* parent) {
    layout->addSpacing(8);
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("QFrame{background:%1;border:none;}").arg(CardColors::border.name()));
    layout->addWidget(line);
    layout->addSpacing(8);
}

QWidget* buildFooter(const Card& card, const QString& requestedLanguage, QWidget* parent, const QString& gotItText,
                     std::function<void()> onGotIt) {
    auto* footer = new QWidget(parent);
    footer->setObjectName(QStringLiteral("svFooter"));
    footer->setFixedWidth(kCardWidth);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 4, 0);
    row->addStretch();
    // The "Got it" button needs all three conditions: dismissible, showOnce, and no primary button
    // in the requested language. Otherwise the footer is just a stretch.
    if (card.dismissible && card.showOnce && !hasPrimaryButton(card, requestedLanguage)) {
        QPushButton* button = makeFooterButton(gotItText, footer);
        button->setStyleSheet(mutedLinkButtonStyle());
        // onGotIt is moved into the lambda. If it is null, a click does nothing.
        QObject::connect(button, &QPushButton::clicked, button, [onGotIt = std::move(onGotIt)] {
            if (onGotIt) onGotIt();
        });
        row->addWidget(button);
    }
    return footer;
}

QPushButton* makeFooterButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QString plainSummary(const Body& body) {
    // The run texts are joined with no separator, and their formatting is dropped.
    auto runsText = [](const QList<Run>& runs) {
        QString s;
        for (const Run& r : runs) s += r.text;
        return s;
    };
    QString out;
    for (const Block& b : body.blocks) {
        // Buttons, badges, dividers and unknown kinds add nothing to the summary.
        if (b.kind == QLatin1String("heading") || b.kind == QLatin1String("paragraph")) {
            out += runsText(b.runs) + QLatin1Char('\n');
        } else if (b.kind == QLatin1String("list")) {
            for (const QList<Run>& item : b.items) out += QStringLiteral("- ") + runsText(item) + QLatin1Char('\n');
        }
    }
    return out.trimmed();
}

QString balloonText(const Body& body) {
    constexpr qsizetype kMax = 200;
    const QString text = plainSummary(body);
    // A 250-character summary becomes cutText(text, 197) plus "...", which is 200 characters. A
    // summary of exactly 200 characters is returned unchanged.
    return text.size() > kMax ? cutText(text, kMax - 3) + QStringLiteral("...") : text;
}

}  // namespace SvCard
