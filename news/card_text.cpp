/*
 * Bridges the Qt card model to the Qt-free HTML renderer and hosts the result. The QStrings of
 * each Block and Run are copied to UTF-8 PlainBlock and PlainRun values, blocksToHtml renders
 * them, and the HTML goes into a CardTextBrowser that is fixed to its text's measured size. Anchor
 * clicks are checked again with isAllowedUrl before they reach the callback or the shell.
 */
#include "news/card_text.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

#include "online/web_api.h"
#include "platform/qt/shell.h"

namespace SvCard {

namespace {

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

std::vector<PlainRun> plainRuns(const QList<Run>& runs) {
    std::vector<PlainRun> out;
    out.reserve(static_cast<std::size_t>(runs.size()));
    for (const Run& r : runs) out.push_back(toPlainRun(r));
    return out;
}

}  // namespace

PlainRun toPlainRun(const Run& run) {
    PlainRun p;
    p.text = utf8(run.text);
    p.b = run.b;
    p.i = run.i;
    p.u = run.u;
    p.color = utf8(run.color);
    p.size = utf8(run.size);
    p.href = utf8(run.href);
    return p;
}

PlainBlock toPlainBlock(const Block& block) {
    PlainBlock p;
    p.kind = utf8(block.kind);
    p.level = utf8(block.level);
    p.align = utf8(block.align);
    p.style = utf8(block.style);
    p.runs = plainRuns(block.runs);
    // Each list item's runs become one inner vector, and the items keep their order.
    for (const QList<Run>& item : block.items) p.items.push_back(plainRuns(item));
    return p;
}

CardTextBrowser::~CardTextBrowser() = default;

// Ignoring the event passes the wheel up to the parent, so the page keeps scrolling while the
// pointer is over card text.
void CardTextBrowser::wheelEvent(QWheelEvent* event) { event->ignore(); }

CardTextBrowser* addTextGroup(QVBoxLayout* layout, const QList<Block>& blocks, QWidget* parent, LinkCallback onLink) {
    std::vector<PlainBlock> plain;
    plain.reserve(static_cast<std::size_t>(blocks.size()));
    for (const Block& b : blocks) plain.push_back(toPlainBlock(b));
    const QString html = QString::fromStdString(blocksToHtml(plain));
    // When the blocks render to nothing, no widget is created and the caller gets null.
    if (html.isEmpty()) return nullptr;

    auto* browser = new CardTextBrowser(parent);
    browser->setFrameShape(QFrame::NoFrame);
    browser->setLineWidth(0);
    browser->viewport()->setAutoFillBackground(false);
    // Text without a colour of its own (list items) takes the card's text
    // colour, not the text browser's dark default.
    browser->setStyleSheet(QStringLiteral("QTextBrowser{background:transparent;border:none;color:%1;}")
                               .arg(QLatin1String(kTextColour)));
    browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both link options off, the browser never navigates on its own; the anchorClicked
    // handler below is the only way a click leads anywhere.
    browser->setOpenExternalLinks(false);
    browser->setOpenLinks(false);
    browser->setUndoRedoEnabled(false);
    browser->document()->setDocumentMargin(0);
    browser->document()->setIndentWidth(20);
    browser->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    const int w = kCardTextWidth;
    browser->setFixedWidth(w);
    browser->setHtml(html);
    browser->document()->setTextWidth(w);

    // The height is measured on a separate document that copies the browser document's font,
    // margin, indent and width. If these settings drift apart, the fixed height will no longer
    // match the laid-out text. For example, a measured 87.3 px becomes 88.
    QTextDocument measure;
    measure.setDefaultFont(browser->font());
    measure.setDocumentMargin(0);
    measure.setIndentWidth(20);
    measure.setTextWidth(w);
    measure.setHtml(html);
    browser->setFixedHeight(static_cast<int>(std::ceil(measure.size().height())));

    // A url that fails isAllowedUrl is dropped silently. The lambda copies onLink, so the callback
    // lives as long as the browser.
    QObject::connect(browser, &QTextBrowser::anchorClicked, browser, [onLink](const QUrl& url) {
        if (!isAllowedUrl(url)) return;
        if (onLink)
            onLink(url, LinkSource::Text);
        else
            sv::qt::openUrl(url);
    });
    layout->addWidget(browser, 0, Qt::AlignLeft);
    return browser;
}

}  // namespace SvCard
