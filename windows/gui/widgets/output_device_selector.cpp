/*
 * Provides an output-device picker made of a combo box that replaces Qt's own list with a
 * frameless popup. showPopup hands the combo's model, column, root and current row to the popup's
 * list view, places the popup under the combo within the screen, and shows it. The delegate paints
 * the rows. A click or activation calls onSelected, which sets the combo's index, and hiding calls
 * onHidden. popupOpen, which both paths clear, drives the combo's highlight and arrow direction.
 */
#include "windows/gui/widgets/output_device_selector.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "windows/gui/widgets/theme.h"

// ---- OutputDeviceListView ----

OutputDeviceListView::OutputDeviceListView(QWidget* parent) : QListView(parent) {
    setFrameShape(QFrame::NoFrame);
    setLineWidth(0);
    setContentsMargins(0, 0, 0, 0);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The view, its viewport and their palettes are made transparent, so the popup's own painted
    // gradient shows behind the rows.
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, Qt::transparent);
        pal.setColor(group, QPalette::Window, Qt::transparent);
    }
    setPalette(pal);
    viewport()->setPalette(pal);
    setAttribute(Qt::WA_MouseTracking);
    setMouseTracking(true);
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideRight);
    setSelectionMode(QAbstractItemView::SingleSelection);
    QString scrollBar = scrollBarStyle();
    // The replace affects only that exact colour literal in the shared scroll-bar style; another
    // value would stay as it is.
    scrollBar.replace(QStringLiteral("#484f58"), QStringLiteral("#2a5a64"));
    setStyleSheet(QStringLiteral("QListView{background:transparent;border:0;padding:0;outline:0;}"
                                 "QListView::item{background:transparent;border:0;}") +
                  scrollBar);
}

bool OutputDeviceListView::viewportEvent(QEvent* event) {
    // Tool-tip events are accepted and consumed, so no item tool tip appears over the list.
    if (event->type() == QEvent::ToolTip) {
        event->accept();
        return true;
    }
    return QListView::viewportEvent(event);
}

// ---- OutputDeviceItemDelegate ----

void OutputDeviceItemDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // Rows are inset by 5 and 3 pixels, so each item reads as a separate rounded box.
    const QRectF row = QRectF(opt.rect).adjusted(5, 3, -5, -3);
    QPainterPath box;
    box.addRoundedRect(row, 7, 7);

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    const bool hovered = opt.state.testFlag(QStyle::State_MouseOver);
    if (selected) {
        QLinearGradient fill(row.topLeft(), row.bottomLeft());
        fill.setColorAt(0, QColor(0x10383a));
        fill.setColorAt(1, QColor(0x102a31));
        p->fillPath(box, fill);
        p->strokePath(box, QPen(ThemeColors::accent, 1.5, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    } else {
        if (hovered) p->fillPath(box, QColor(0x102a30));
        // The last row, or any row without a model, gets no separator line.
        const bool last = !index.model() || index.row() + 1 >= index.model()->rowCount(index.parent());
        if (!last) {
            const double y = opt.rect.bottom() + 0.5;
            p->setPen(QPen(QColor(0x1d343a), 1));
            p->drawLine(QPointF(opt.rect.left() + 14, y), QPointF(opt.rect.right() + 1 - 14, y));
        }
    }

    QFont font = opt.font;
    font.setPixelSize(11);
    font.setWeight(selected ? QFont::Bold : QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, selected ? 0.3 : 0.0);
    p->setFont(font);
    p->setPen(selected ? QColor(0xe0f4f0) : hovered ? QColor(0x8bc4c7) : QColor(0x71a2a6));
    // The 30-pixel side margins keep the centred text clear of the check mark drawn 18 pixels from
    // the right edge.
    const QRect textRect = opt.rect.adjusted(30, 0, -30, 0);
    p->drawText(textRect, Qt::AlignCenter, QFontMetrics(font).elidedText(opt.text, Qt::ElideRight, textRect.width()));

    if (selected) {
        const double x0 = opt.rect.right() + 1 - 18;
        const double y0 = opt.rect.top() + opt.rect.height() / 2.0;
        p->setPen(QPen(ThemeColors::accent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->drawLine(QPointF(x0 - 4, y0), QPointF(x0 - 1, y0 + 3));
        p->drawLine(QPointF(x0 - 1, y0 + 3), QPointF(x0 + 4.5, y0 - 3));
    }
    p->restore();
}

QSize OutputDeviceItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The fixed row height is also what popupGeometry uses to size the popup, so the two stay in
    // step.
    size.setHeight(kRowHeight);
    return size;
}

// ---- OutputDevicePopup ----

OutputDevicePopup::OutputDevicePopup(QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 4, 3, 4);
    layout->setSpacing(0);
    list = new OutputDeviceListView(this);
    layout->addWidget(list);
    list->setItemDelegate(new OutputDeviceItemDelegate(list));

    // Invalid indexes are ignored and onSelected may be unset. Both mouse clicks and keyboard
    // activation choose the row.
    auto choose = [this](const QModelIndex& index) {
        if (!index.isValid()) return;
        if (onSelected) onSelected(index.row());
        hide();
    };
    connect(list, &QAbstractItemView::clicked, this, choose);
    connect(list, &QAbstractItemView::activated, this, choose);
}

void OutputDevicePopup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(frame, 10, 10);
    QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
    fill.setColorAt(0, QColor(0x0d2429));
    fill.setColorAt(1, QColor(0x0a1a20));
    p.fillPath(path, fill);
    p.strokePath(path, QPen(QColor(0x2b5661), 1));
}

void OutputDevicePopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // The base handler runs first; onHidden then resets the combo's popupOpen and repaints it.
    if (onHidden) onHidden();
}

// ---- OutputDeviceComboBox ----

OutputDeviceComboBox::OutputDeviceComboBox(QWidget* parent) : QComboBox(parent) {
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setMaxVisibleItems(8);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(24);
    popup = new OutputDevicePopup(this);
    popup->onSelected = [this](int row) {
        // The row is range-checked against the combo's current count before it is applied.
        if (row >= 0 && row < count()) setCurrentIndex(row);
        setFocus(Qt::PopupFocusReason);
    };
    popup->onHidden = [this] {
        popupOpen = false;
        update();
    };
    setStyleSheet(QStringLiteral("QComboBox{background:transparent;border:0;padding:0;}"));
}

bool OutputDeviceComboBox::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        event->accept();
        return true;
    }
    return QComboBox::event(event);
}

void OutputDeviceComboBox::enterEvent(QEnterEvent* event) {
    QComboBox::enterEvent(event);
    update();
}

void OutputDeviceComboBox::leaveEvent(QEvent* event) {
    QComboBox::leaveEvent(event);
    update();
}

QRect OutputDeviceComboBox::popupGeometry(const QRect& combo, int rows, const QRect& available) {
    const int top = combo.top() + combo.height() + 4;
    const int room = available.top() + available.height() - top;
    // The popup is at least 50 pixels tall, even when less room is left below. For example, with
    // room 30 the height becomes min(rows·kRowHeight+8, 50).
    const int height = std::min(rows * OutputDeviceItemDelegate::kRowHeight + 8, std::max(50, room));
    int left = combo.left();
    // The left edge is pulled back to keep the popup on screen and then held at the screen's left.
    // For example, combo left 1900, width 300 and screen 0..1920 give left 1620.
    left = std::min(left, available.left() + available.width() - combo.width());
    left = std::max(left, available.left());
    return QRect(left, top, combo.width(), height);
}

void OutputDeviceComboBox::showPopup() {
    if (!isEnabled() || count() == 0) return;
    // A second call while the list is open closes it, so the combo acts as a toggle.
    if (popup->isVisible()) {
        popup->hide();
        popupOpen = false;
        update();
        return;
    }
    popupOpen = true;
    OutputDeviceListView* list = popup->list;
    // The list shows the combo's own model, so popup rows and combo indexes match one to one.
    list->setModel(model());
    list->setModelColumn(modelColumn());
    list->setRootIndex(rootModelIndex());
    const QModelIndex currentRow = model()->index(currentIndex(), modelColumn(), rootModelIndex());
    list->setCurrentIndex(currentRow);

    const QScreen* screen = this->screen();
    // Without a screen, a 4096-pixel square from the combo's corner stands in for the available
    // area.
    const QRect available = screen ? screen->availableGeometry() : QRect(mapToGlobal(QPoint(0, 0)), QSize(4096, 4096));
    const QRect combo(mapToGlobal(QPoint(0, 0)), size());
    // The height counts at most maxVisibleItems rows (8); longer lists scroll.
    popup->setGeometry(popupGeometry(combo, std::min(count(), maxVisibleItems()), available));
    popup->show();
    popup->raise();
    list->setFocus(Qt::PopupFocusReason);
    list->scrollTo(currentRow);
    update();
}

void OutputDeviceComboBox::hidePopup() {
    if (popup) popup->hide();
    popupOpen = false;
    update();
}

void OutputDeviceComboBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    // The box lights up while enabled and either open, hovered or focused.
    const bool highlighted = enabled && (popupOpen || underMouse() || hasFocus());
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 10, 10);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, highlighted ? QColor(0x0f2e33) : QColor(0x0d2429));
    fill.setColorAt(1, highlighted ? QColor(0x0c2228) : QColor(0x0a1a20));
    p.fillPath(path, fill);
    p.strokePath(path, QPen(highlighted ? QColor(0x2b5661) : QColor(0x1a3a44), 1));

    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(!enabled ? QColor(0x3a6a70) : highlighted ? QColor(0xe0f4f0) : QColor(0xb8dcdc));
    const QRect textRect = rect().adjusted(42, 0, -42, 0);
    p.drawText(textRect, Qt::AlignCenter,
               QFontMetrics(f).elidedText(currentText(), Qt::ElideRight, textRect.width()));

    // The arrow points down while closed and up while the list is open.
    const double x = width() - 22.0;
    const double y = height() / 2.0;
    // d flips the arrow's y offsets, so it points up while the list is open.
    const double d = popupOpen ? -1.0 : 1.0;
    p.setPen(QPen(highlighted ? ThemeColors::accent : QColor(0x71a2a6), 1.7, Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    const QPointF arrow[] = {{x - 4.5, y - 2.25 * d}, {x, y + 2.25 * d}, {x + 4.5, y - 2.25 * d}};
    p.drawPolyline(arrow, 3);
}
