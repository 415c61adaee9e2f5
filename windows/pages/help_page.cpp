/*
 * Builds the help page as a column of question items divided by separator lines. Each item is a
 * checkable row over a hidden answer box, which holds a pre-laid-out answer text and sometimes a
 * link button. Opening a row shows its answer and calls the item's onExpanded, which the page
 * wires to close every other item quietly. On the next event-loop pass it then scrolls the nearest
 * enclosing scroll area to the item. The link buttons log and call the page's callables, which do
 * nothing while unset. collapseOtherHelpItems and resetHelpItems find the items by the object name
 * "helpItem" that each item gives itself.
 */
#include "windows/pages/help_page.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/deployment.h"
#include "app/i18n_tables.h"
#include "platform/kernel.h"
#include "platform/qt/shell.h"
#include "widgets/theme.h"

namespace {

// Works on a copy and sets a pixel size rather than a point size, so the row and answer text keep
// fixed pixel heights.
QFont pixelFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont f = base;
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// The help table of the process's language, copied once and kept.
const i18n_help::Strings& helpTable() {
    // The function-local static is filled on the first call only, so the language chosen then
    // holds for the rest of the process.
    static const i18n_help::Strings table = isEnglish() ? i18n_help::englishStrings() : i18n_help::germanStrings();
    return table;
}

}  // namespace

// ---- HelpRow ----

HelpRow::HelpRow(const QString& question_, QWidget* parent) : QPushButton(parent), question(question_) {
    // Checkable so the checked state carries open or closed. The stylesheet clears background and
    // border because paintEvent draws everything, and WA_Hover lets underMouse() follow the
    // pointer for the chevron colour.
    setFlat(true);
    setCheckable(true);
    setFixedHeight(42);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    setAttribute(Qt::WA_Hover);
    // The button's own text stays empty, so the question is given to accessibility here.
    setAccessibleName(question);
}

void HelpRow::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // The chevron colour depends on underMouse(), so crossing the edge asks for a repaint.
    update();
}

void HelpRow::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    update();
}

void HelpRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const qreal w = width();
    const qreal h = height();
    const bool checked = isChecked();

    // Accent while open, the text colour under the mouse, otherwise muted.
    const QColor chevron = checked ? ThemeColors::accentHover : underMouse() ? ThemeColors::text : ThemeColors::muted;
    p.setPen(QPen(chevron, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The chevron is centred 9 px from the right edge at mid-height. Open draws a downward V 9 px
    // wide and 5 tall; closed draws a rightward one 5 wide and 9 tall.
    const qreal c = w - 9;
    const qreal m = h / 2;
    if (checked) {
        const QPointF down[] = {{c - 4.5, m - 2.5}, {c, m + 2.5}, {c + 4.5, m - 2.5}};
        p.drawPolyline(down, 3);
    } else {
        const QPointF right[] = {{c - 2.5, m - 4.5}, {c + 2.5, m}, {c - 2.5, m + 4.5}};
        p.drawPolyline(right, 3);
    }

    // a is the right limit for text, 24 px in from the edge to clear the chevron. A value text
    // ends at a, and a then moves left by its width plus a 12 px gap. Example: width 360 and a 40
    // px value put the value at 296–336 and cap the question at 284 px.
    qreal a = w - 24;
    if (!valueText.isEmpty()) {
        const QFont valueFont = pixelFont(font(), 12, QFont::Normal);
        const int l = QFontMetrics(valueFont).horizontalAdvance(valueText);
        p.setFont(valueFont);
        p.setPen(ThemeColors::muted);
        p.drawText(QRectF(a - l, 0, l, h), Qt::AlignRight | Qt::AlignVCenter, valueText);
        a -= l + 12;
    }
    const QFont titleFont = pixelFont(font(), 13, checked ? QFont::DemiBold : QFont::Medium);
    const int available = static_cast<int>(a);
    p.setFont(titleFont);
    p.setPen(ThemeColors::text);
    // The question is cut with an ellipsis to the width left, so it never runs under the value or
    // the chevron.
    p.drawText(QRectF(0, 0, available, h), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(titleFont).elidedText(question, Qt::ElideRight, available));
}

// ---- HelpAnswerText ----

HelpAnswerText::HelpAnswerText(const QString& text, int width, QWidget* parent) : QWidget(parent) {
    setStyleSheet(QStringLiteral("background:transparent;"));
    const QFont f = pixelFont(font(), 12, QFont::Normal);
    setFont(f);
    layout_.setText(text);
    layout_.setFont(f);
    layout_.setCacheEnabled(true);
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    // Wraps at word boundaries, and also inside a word wider than the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_.setTextOption(option);

    // Each line is placed at lines × pitch instead of Qt's own line heights, so spacing is even.
    // The pitch is 1.45 × the font height, rounded up.
    const qreal pitch = std::ceil(1.45 * QFontMetricsF(f).height());
    int lines = 0;
    qreal lastHeight = 0;
    layout_.beginLayout();
    // An empty answer has no lines (Qt would still make one).
    for (QTextLine line = text.isEmpty() ? QTextLine() : layout_.createLine(); line.isValid();
         line = layout_.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, lines * pitch));
        lastHeight = line.height();
        ++lines;
    }
    layout_.endLayout();
    // The height is (lines − 1) × pitch plus the last line's own height, rounded up. For 3 lines,
    // pitch 22 and a last height of 15, that is 59 px. An empty answer is 0 px tall.
    setFixedSize(width, lines == 0 ? 0 : static_cast<int>(std::ceil((lines - 1) * pitch + lastHeight)));
}

void HelpAnswerText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(ThemeColors::muted);
    layout_.draw(&p, QPointF(0, 0));
}

// ---- HelpItem ----

HelpItem::HelpItem(const QString& question, const QString& answer, QWidget* parent) : QWidget(parent) {
    // The object name that collapseOtherHelpItems and resetHelpItems search for.
    setObjectName(QStringLiteral("helpItem"));
    setStyleSheet(QStringLiteral("background:transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    row = new HelpRow(question, this);
    layout->addWidget(row);

    answerBox = new QWidget(this);
    answerBox->setStyleSheet(QStringLiteral("background:transparent;"));
    answerLayout = new QVBoxLayout(answerBox);
    // The 16 px bottom margin keeps the open answer off the separator below.
    answerLayout->setContentsMargins(0, 0, 0, 16);
    answerLayout->setSpacing(0);
    // 320 px is the answer's wrap width and fixed width.
    answerLayout->addWidget(new HelpAnswerText(answer, 320, answerBox), 0, Qt::AlignLeft);
    answerBox->hide();
    layout->addWidget(answerBox);

    connect(row, &QPushButton::toggled, this, [this](bool checked) { toggled(checked); });
}

void HelpItem::setExpandedQuietly(bool expanded) {
    // Blocking the signal keeps toggled() from running, so nothing is notified or scrolled. The
    // previous blocked state is restored, not forced off.
    const bool blocked = row->blockSignals(true);
    row->setChecked(expanded);
    row->blockSignals(blocked);
    // Set by hand because the handler that normally shows the box is skipped; updateGeometry tells
    // the layout the size hint changed.
    answerBox->setVisible(expanded);
    row->update();
    updateGeometry();
}

void HelpItem::toggled(bool checked) {
    answerBox->setVisible(checked);
    row->update();
    updateGeometry();
    // Only opening notifies the page and scrolls; closing just hides.
    if (!checked) return;
    // The page's handler closes the other items before the scroll is queued.
    if (onExpanded) onExpanded(this);
    // Once the page is laid out again, bring the opened answer into view.
    QPointer<HelpItem> self(this);
    QTimer::singleShot(0, this, [self] {
        // self turns null if the item is destroyed before the queued call runs.
        if (!self) return;
        // Walks up to the first enclosing QScrollArea, with no horizontal margin and 8 px
        // vertically. Without one, nothing scrolls.
        for (QWidget* w = self->parentWidget(); w; w = w->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                scroll->ensureWidgetVisible(self, 0, 8);
                return;
            }
        }
    });
}

void collapseOtherHelpItems(QWidget* page, HelpItem* expanded) {
    // findChildren searches all descendants, not just direct children; a null page does nothing.
    if (!page) return;
    for (HelpItem* item : page->findChildren<HelpItem*>(QStringLiteral("helpItem")))
        if (item != expanded) item->setExpandedQuietly(false);
}

void resetHelpItems(QWidget* page, bool expandFirst) {
    if (!page) return;
    int i = 0;
    // Short-circuiting makes i count only when expandFirst is set, so just the first item returned
    // opens.
    for (HelpItem* item : page->findChildren<HelpItem*>(QStringLiteral("helpItem")))
        item->setExpandedQuietly(expandFirst && i++ == 0);
}

// ---- HelpPage ----

HelpPage::HelpPage(QWidget* parent) : QWidget(parent) {
    const i18n_help::Strings& s = helpTable();
    const i18n_main::Strings& main = i18n_main::strings();
    const i18n_tour::Strings& tour = i18n_tour::strings();
    setObjectName(QStringLiteral("helpPage"));
    setStyleSheet(QStringLiteral("background:transparent;"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 6, 0, 0);
    layout_->setSpacing(0);
    // Separators frame the list above and below, with thinner ones between items from addItem.
    layout_->addWidget(makeSeparatorLine(this, true));

    // The tour item leads the list; its link logs, then calls onStartTour.
    HelpItem* item = addItem(tour.tourHelpTitle, tour.tourHelpText, QStringLiteral("helpTour"));
    connect(addLink(item, tour.tourHelpButton, QStringLiteral("helpTourStart")), &QPushButton::clicked, this, [this] {
        if (log) log(QStringLiteral("HELP: tour started from help"));
        if (onStartTour) onStartTour();
    });
    // Answers take the main window's own labels through arg(), so the help names controls as the
    // window shows them.
    addItem(s.helpNoSoundQ, s.helpNoSoundA.arg(main.cableOfferTitle), QStringLiteral("helpNoSound"));
    addItem(s.helpDelayQ, s.helpDelayA, QStringLiteral("helpDelay"));
    addItem(s.helpModesQ, s.helpModesA, QStringLiteral("helpModes"));
    addItem(s.helpAdoptQ.arg(main.adoptKeep), s.helpAdoptA, QStringLiteral("helpAdopt"));
    item = addItem(s.helpShortcutsQ, s.helpShortcutsA, QStringLiteral("helpShortcuts"));
    connect(addLink(item, s.helpAllShortcuts, QStringLiteral("helpShortcutsOpen")), &QPushButton::clicked, this,
            [this] {
                if (log) log(QStringLiteral("HELP: shortcuts page opened from help"));
                if (onOpenShortcuts) onOpenShortcuts();
            });
    addItem(s.helpNotRegulatingQ, s.helpNotRegulatingA.arg(main.adoptKeep, main.statusSilence),
            QStringLiteral("helpNotRegulating"));
    item = addItem(s.helpDataQ, s.helpDataA, QStringLiteral("helpData"));
    connect(addLink(item, s.helpOpenPrivacy, QStringLiteral("helpPrivacyOpen")), &QPushButton::clicked, this,
            [this] { openPrivacyPage(); });
    item = addItem(s.helpReportQ, s.helpReportA, QStringLiteral("helpReport"));
    connect(addLink(item, s.helpReportButton, QStringLiteral("helpReportOpen")), &QPushButton::clicked, this, [this] {
        if (log) log(QStringLiteral("HELP: problem report opened from help"));
        if (onReportProblem) onReportProblem();
    });
    versionItem = addItem(s.helpVersionQ, s.helpVersionA, QStringLiteral("helpVersion"));
    // The version shows at the row's right through valueText; update() repaints since the row
    // paints it itself.
    versionItem->row->valueText = QCoreApplication::applicationVersion();
    versionItem->row->update();

    layout_->addWidget(makeSeparatorLine(this, true));
    // The stretch pushes the items to the top when the page is taller than its content.
    layout_->addStretch(1);
}

HelpItem* HelpPage::addItem(const QString& question, const QString& answer, const QString& rowName) {
    // A separator goes before every item except the first.
    if (!firstItem_) layout_->addWidget(makeSeparatorLine(this, false));
    firstItem_ = false;
    auto* item = new HelpItem(question, answer, this);
    item->row->setObjectName(rowName);
    // Every item closes the others when opened, which keeps at most one answer open through
    // clicks.
    item->onExpanded = [this](HelpItem* opened) { collapseOtherHelpItems(this, opened); };
    layout_->addWidget(item);
    return item;
}

QPushButton* HelpPage::addLink(HelpItem* item, const QString& text, const QString& objectName) {
    // A child of the answer box, so it hides and shows with the answer. It sits 8 px below the
    // text.
    auto* button = new QPushButton(text, item->answerBox);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(mutedLinkButtonStyle());
    // A Maximum horizontal policy keeps the button no wider than its text.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    item->answerLayout->addSpacing(8);
    item->answerLayout->addWidget(button, 0, Qt::AlignLeft);
    return button;
}

QString HelpPage::privacyUrl() {
    return QLatin1String(Sonvari::Deployment::kPrivacyUrl);
}

void HelpPage::openPrivacyPage() {
    const bool ok = sv::qt::openUrl(QUrl(privacyUrl()));
    // Logged after the open, so that the line tells what the shell did.
    if (!log) return;
    if (ok)
        log(QStringLiteral("HELP: privacy page opened"));
    else
        log(QStringLiteral("HELP: privacy page open failed (error %1)").arg(GetLastError()));
}
