/*
 * A combo box for picking an output device whose list opens in a custom frameless popup instead of
 * the stock one. showPopup toggles the popup. showBelow points the popup's list at the combo's own
 * model, column, root and current row, and sizes the popup with popupGeometry. Choosing a row
 * reports it through onSelected, which sets the combo's index, and then hides the popup. Any hide
 * calls onHidden, which clears popupOpen so the combo repaints its closed look.
 */
#include "widgets/output_device_selector.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "widgets/paint_helpers.h"
#include "widgets/theme.h"
#include "platform/qt/screens.h"

// ---- OutputDeviceListView ----

OutputDeviceListView::OutputDeviceListView(QWidget* parent) : QListView(parent) {
    // View and viewport get transparent Base and Window colours in all three palette groups, so
    // the popup's rounded card shows through instead of a filled rectangle.
    setFrameShape(QFrame::NoFrame);
    setLineWidth(0);
    setContentsMargins(0, 0, 0, 0);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, Qt::transparent);
        pal.setColor(group, QPalette::Window, Qt::transparent);
    }
    setPalette(pal);
    viewport()->setPalette(pal);
    setAttribute(Qt::WA_MouseTracking);
    viewport()->setMouseTracking(true);  // the rows' hover look needs moves without a button
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideRight);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // One colour of the shared scroll-bar style is swapped by text replacement; if that string is
    // not in scrollBarStyle, the style stays as it is.
    QString scrollBar = scrollBarStyle();
    scrollBar.replace(QStringLiteral("#484f58"), QStringLiteral("#2a5a64"));
    setStyleSheet(QStringLiteral("QListView{background:transparent;border:0;padding:0;outline:0;}"
                                 "QListView::item{background:transparent;border:0;}") +
                  scrollBar);
}

bool OutputDeviceListView::viewportEvent(QEvent* event) {
    // Tooltip events over the rows are accepted and dropped before QListView sees them, so no
    // tooltip appears over the list.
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
        // A separator goes under each unselected row except the last, and a row with no model
        // counts as last.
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
    // The 30 px side margins keep the centred, elided text clear of the check mark drawn 18 px
    // from the right edge.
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
    // The height is fixed at kRowHeight whatever the font, which lets popupGeometry size the list
    // from a row count alone.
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

    // Both clicked and activated lead here, and an invalid index is ignored. onSelected runs
    // before hide, so the combo's index is already set when onHidden fires.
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
    paintRoundedCard(p, QRectF(rect()).adjusted(1, 1, -1, -1), 10, QColor(0x0d2429), QColor(0x0a1a20),
                     QPen(QColor(0x2b5661), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
}

void OutputDevicePopup::showBelow(QComboBox* combo) {
    if (!combo || combo->count() == 0) return;
    list->setModel(combo->model());
    list->setModelColumn(combo->modelColumn());
    list->setRootIndex(combo->rootModelIndex());
    const QModelIndex current = combo->model()->index(combo->currentIndex(), combo->modelColumn(), combo->rootModelIndex());
    list->setCurrentIndex(current);

    const QPoint below = combo->mapToGlobal(QPoint(0, combo->height() + 4));
    const QScreen* screen = QGuiApplication::screenAt(below);
    if (!screen) screen = combo->screen();
    // The popup uses the screen under the point just below the combo, falling back to the combo's
    // own screen. With no screen at all, the available rect is empty and popupGeometry skips all
    // clamping.
    const QRect available = screen ? sv::qt::availableGeometry(screen) : QRect();
    // At most maxVisibleItems rows set the height. With 20 devices and the 8 set in the
    // constructor, the popup is sized for 8 rows and the list scrolls.
    const QRect geometry = OutputDeviceComboBox::popupGeometry(
        QRect(combo->mapToGlobal(QPoint(0, 0)), combo->size()), std::min(combo->count(), combo->maxVisibleItems()),
        available);
    setFixedSize(geometry.size());
    move(geometry.topLeft());
    show();
    raise();
    // Focus goes to the list so arrow keys and Enter work at once, and scrollTo runs after show so
    // the current row is scrolled into view at the popup's final size.
    list->setFocus(Qt::PopupFocusReason);
    list->scrollTo(current);
}

void OutputDevicePopup::hideEvent(QHideEvent* event) {
    // Every way the popup closes, whether a choice, a click outside or hidePopup, passes through
    // here and tells the combo.
    QFrame::hideEvent(event);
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

// The popup sits 4 px under the combo and is exactly as wide as it. Its height is rows ×
// kRowHeight plus 8 for the layout's 4 px top and bottom margins. Inside an available area, left
// is pulled in to keep 3 px from the right edge and 4 px from the left, and the left rule wins
// when both apply. The height is cut to the room below minus 6, but never under 50: with 120 px
// below, a taller list gets 114.
QRect OutputDeviceComboBox::popupGeometry(const QRect& combo, int rows, const QRect& available) {
    const QPoint below(combo.left(), combo.top() + combo.height() + 4);
    int height = rows * OutputDeviceItemDelegate::kRowHeight + 8;
    int left = below.x();
    if (!available.isEmpty()) {
        if (left > available.right() - combo.width() - 3) left = available.right() - combo.width() - 3;
        if (left < available.left() + 4) left = available.left() + 4;
        height = std::min(height, std::max(available.bottom() - below.y() - 6, 50));
    }
    return QRect(left, below.y(), combo.width(), height);
}

void OutputDeviceComboBox::showPopup() {
    // This acts as a toggle, so a second call while the popup is visible closes it; a disabled or
    // empty combo does nothing.
    if (!isEnabled() || count() == 0) return;
    if (popup->isVisible()) {
        popup->hide();
        popupOpen = false;
    } else {
        popupOpen = true;
        popup->showBelow(this);
    }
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
    // Open, hovered and focused all share the highlighted look; enterEvent and leaveEvent request
    // the repaints that hover changes need.
    const bool highlighted = underMouse() || hasFocus() || popupOpen;

    QPainterPath box;
    box.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    if (!enabled) {
        p.fillPath(box, QColor(0x0a161a));
        p.strokePath(box, QPen(QColor(0x16303a), 1, Qt::DashLine, Qt::SquareCap, Qt::RoundJoin));
    } else {
        if (highlighted) {
            p.fillPath(box, QColor(0x0f3535));
        } else {
            const QRectF r = box.boundingRect();
            QLinearGradient fill(r.topLeft(), r.bottomLeft());
            fill.setColorAt(0, QColor(0x0a2e2e));
            fill.setColorAt(1, QColor(0x0e2329));
            p.fillPath(box, fill);
        }
        p.strokePath(box, QPen(QColor(0x58a6ff), 2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    }

    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(enabled ? QFont::Bold : QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, enabled ? 0.5 : 0.0);
    p.setFont(f);
    p.setPen(enabled ? QColor(0xe0f4f0) : QColor(0x2a4a52));
    // The 42 px margins keep the centred text clear of the chevron, which is centred 21 px from
    // the right edge.
    const QRect textRect = rect().adjusted(42, 0, -42, 0);
    p.drawText(textRect, Qt::AlignCenter,
               QFontMetrics(f).elidedText(currentText(), Qt::ElideRight, textRect.width()));

    // The chevron points up while the list is open.
    const double cx = width() - 21.0;
    const double cy = height() / 2.0;
    // With d = 2 the points run cy - 2, cy + 2, cy - 2 and form a downward V; d = -2 mirrors it.
    const double d = popupOpen ? -2.0 : 2.0;
    const QColor chevron = !enabled ? QColor(0x2a4a52) : highlighted ? QColor(0x79c0ff) : QColor(0x71a2a6);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(chevron, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF arrow[] = {{cx - 4, cy - d}, {cx, cy + d}, {cx + 4, cy - d}};
    p.drawPolyline(arrow, 3);
}
