#include "news/news_line.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "widgets/theme.h"

namespace {

constexpr qreal kGap = 12;       // between the text and the link
constexpr qreal kPadding = 8;    // kept free besides the gap and the link
constexpr qreal kMinTitle = 24;  // the title's least room on a narrow line
constexpr qreal kLinkSlack = 10;

}  // namespace

NewsLine::NewsLine(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("newsLine"));
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    hide();
}

NewsLine::~NewsLine() = default;

QString NewsLine::fullText() const {
    return title_.isEmpty() ? pattern_ : QString(pattern_).replace(QStringLiteral("%1"), title_);
}

void NewsLine::setTexts(const QString& pattern, const QString& title, const QString& linkText) {
    if (pattern == pattern_ && title == title_ && linkText == linkText_) return;
    pattern_ = pattern;
    title_ = title;
    linkText_ = linkText;
    setAccessibleName(fullText() + QLatin1Char(' ') + linkText_);
    update();
}

NewsLine::Layout NewsLine::layout() const {
    Layout out;
    out.textFont = font();
    out.textFont.setPixelSize(11);
    out.textFont.setWeight(QFont::Normal);
    out.linkFont = out.textFont;
    out.linkFont.setWeight(QFont::DemiBold);
    out.linkFont.setUnderline(linkHovered_);

    const QFontMetricsF textMetrics(out.textFont);
    const qreal a = QFontMetricsF(out.linkFont).horizontalAdvance(linkText_);
    const qreal w = width();
    out.shownText = pattern_;
    if (!title_.isEmpty()) {
        const QString frame = QString(pattern_).replace(QStringLiteral("%1"), QString());
        const qreal room = std::max(kMinTitle, w - kPadding - kGap - a - textMetrics.horizontalAdvance(frame));
        const QString shown = textMetrics.elidedText(title_, Qt::ElideRight, room);
        out.elided = shown != title_;
        out.shownText = QString(pattern_).replace(QStringLiteral("%1"), shown);
    }
    const qreal c = textMetrics.horizontalAdvance(out.shownText);
    const qreal x = std::max<qreal>(0, (w - (c + kGap + a)) / 2);
    out.textRect = QRectF(x, 0, c + 1, height());
    out.linkRect = QRectF(x + c + kGap, 0, a + 1, height());
    return out;
}

bool NewsLine::linkHit(const QPointF& point) const {
    return layout().linkRect.adjusted(-kLinkSlack, 0, kLinkSlack, 0).contains(point);
}

void NewsLine::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && linkHit(event->position())) {
        event->accept();
        if (clicked) clicked();
        return;
    }
    // The rest of the line belongs to the window (it drags the window).
    event->ignore();
}

void NewsLine::mouseMoveEvent(QMouseEvent* event) {
    const bool hovered = linkHit(event->position());
    if (hovered != linkHovered_) {
        linkHovered_ = hovered;
        if (hovered)
            setCursor(Qt::PointingHandCursor);
        else
            setCursor(Qt::ArrowCursor);
        update();
    }
    event->ignore();
}

void NewsLine::leaveEvent(QEvent* event) {
    if (linkHovered_) {
        linkHovered_ = false;
        unsetCursor();
        update();
    }
    QWidget::leaveEvent(event);
}

void NewsLine::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const Layout l = layout();
    // A tool tip that looks like markup is read as markup: the feed's title
    // goes in escaped, inside an explicit rich-text frame.
    const QString tip = !title_.isEmpty() && l.elided ? QStringLiteral("<qt>%1</qt>").arg(fullText().toHtmlEscaped())
                                                      : QString();
    if (toolTip() != tip) setToolTip(tip);
    p.setFont(l.textFont);
    p.setPen(ThemeColors::muted);
    p.drawText(l.textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, l.shownText);
    p.setFont(l.linkFont);
    p.setPen(linkHovered_ ? ThemeColors::accentHover : ThemeColors::accent);
    p.drawText(l.linkRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, linkText_);
}
