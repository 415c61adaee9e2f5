/*
 * Builds and places the hint sheet that covers the lower part of its parent window, and works out
 * where that sheet should start. The constructor lays out the title, body and two buttons and
 * hooks the parent's resize and show events; setContent fills the texts; placeInParent sizes the
 * sheet from topProvider; paintEvent draws the page surface behind it. Button clicks reach the
 * owner only through onPrimary and onKeep, so the sheet does nothing until those are set.
 */
#include "windows/guard/capture_hint_sheet.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace {
constexpr int kButtonTextWidth = 230;
}

CaptureHintSheet::CaptureHintSheet(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("captureHint"));
    auto* layout = new QVBoxLayout(this);
    // The stretches of 2 above and 3 below the content keep the text block a little above the
    // sheet's vertical centre.
    layout->setContentsMargins(18, 26, 18, 22);
    layout->setSpacing(0);

    titleLabel = new QLabel(this);
    titleLabel->setWordWrap(true);
    // Plain text shows device names that hold markup characters literally, without interpreting
    // them.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:15px;font-weight:600;background:transparent;").arg(QStringLiteral("#e6edf3")));
    bodyLabel = new QLabel(this);
    bodyLabel->setWordWrap(true);
    bodyLabel->setTextFormat(Qt::PlainText);
    bodyLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(QStringLiteral("#8b949e")));

    primaryButton = new QPushButton(this);
    primaryButton->setObjectName(QStringLiteral("captureHintUse"));
    primaryButton->setCursor(Qt::PointingHandCursor);
    primaryButton->setStyleSheet(accentOutlineButtonStyle());
    keepButton = new QPushButton(this);
    keepButton->setObjectName(QStringLiteral("captureHintKeep"));
    keepButton->setCursor(Qt::PointingHandCursor);
    keepButton->setStyleSheet(mutedLinkButtonStyle());

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(24);
    buttons->addWidget(primaryButton);
    buttons->addWidget(keepButton);
    buttons->addStretch();

    layout->addStretch(2);
    layout->addWidget(titleLabel);
    layout->addSpacing(10);
    layout->addWidget(bodyLabel);
    layout->addSpacing(22);
    layout->addLayout(buttons);
    layout->addStretch(3);

    // Each click handler checks its callback first, so a sheet whose owner never set onPrimary or
    // onKeep ignores clicks.
    connect(primaryButton, &QPushButton::clicked, this, [this] {
        if (onPrimary) onPrimary();
    });
    connect(keepButton, &QPushButton::clicked, this, [this] {
        if (onKeep) onKeep();
    });
    // The filter keeps the sheet placed as the parent resizes or shows; the sheet starts hidden
    // until its owner shows it.
    if (parent) parent->installEventFilter(this);
    hide();
}

void CaptureHintSheet::setContent(const QString& title, const QString& body, const QString& buttonText,
                                  const QString& tooltip, const QString& keepText) {
    titleLabel->setText(title);
    bodyLabel->setText(body);
    // The text is shortened with a 12 px DemiBold font, so a long device name keeps its start and
    // end and is cut in the middle to 230 px.
    QFont font = primaryButton->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    primaryButton->setText(QFontMetrics(font).elidedText(buttonText, Qt::ElideMiddle, kButtonTextWidth));
    primaryButton->setToolTip(tooltip);
    // An empty button text hides the primary button and leaves only the keep button.
    primaryButton->setVisible(!buttonText.isEmpty());
    keepButton->setText(keepText);
}

void CaptureHintSheet::placeInParent() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    const int height = parent->height();
    int top;
    if (topProvider) {
        const int t = topProvider();
        // The top is clamped: in a 620 px parent, a provider value of 580 becomes 420 and 30
        // becomes 60.
        top = t > height - 200 ? height - 200 : t < 60 ? 60 : t;
    } else {
        top = height - 300;
    }
    setGeometry(0, top, parent->width(), height - top);
}

bool CaptureHintSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only a visible sheet is repositioned, and returning false lets the parent still handle its
    // own resize or show.
    if (watched == parentWidget() && !isHidden() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        placeInParent();
    return false;
}

void CaptureHintSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPageSurface(painter, *this);
}

int captureSheetTop(QWidget* window, QWidget* modeLightButton) {
    if (!window) return 0;
    // Activating the layout first makes the mapped position reflect the current geometry, not a
    // stale one.
    if (window->layout()) window->layout()->activate();
    if (modeLightButton && modeLightButton->parentWidget())
        return modeLightButton->parentWidget()->mapTo(window, QPoint(0, 0)).y();
    // Without the button's card, a 620 px window gives a top of 268.
    return window->height() - 352;
}
