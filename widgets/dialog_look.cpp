#include "widgets/dialog_look.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QScreen>
#include <algorithm>

#include "platform/qt/screens.h"
#include "widgets/theme.h"

namespace {

// Qt's dialogs; the program's own dialogs are placed and painted by their own code.
constexpr const char* kQtDialogs[] = {"QMessageBox", "QFileDialog", "QInputDialog", "QProgressDialog",
                                      "QErrorMessage"};

bool isQtDialog(const QObject* object) {
    for (const char* name : kQtDialogs)
        if (object->inherits(name)) return true;
    return false;
}

// Gives a Qt dialog its look as it is shown: the palette and its place, after the
// dialog's own show handling has sized it and before its window appears.
class DialogPlacement : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
        auto* dialog = static_cast<QWidget*>(watched);
        if (!dialog->isWindow() || !isQtDialog(dialog)) return false;
        // On the dialog and each of its widgets: under the application's style
        // sheet a palette set on the dialog alone does not reach its buttons.
        const QPalette palette = dialogPalette();
        dialog->setPalette(palette);
        for (QWidget* child : dialog->findChildren<QWidget*>()) child->setPalette(palette);
        // The dialog's own handler first (a message box sizes itself there),
        // then the place; the event is not delivered a second time.
        static_cast<QObject*>(dialog)->event(event);
        place(dialog);
        return true;
    }

private:
    static void place(QWidget* dialog) {
        const QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
        if (owner && (!owner->isVisible() || owner->isMinimized())) owner = nullptr;
        QScreen* screen = owner ? owner->screen() : dialog->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = sv::qt::availableGeometry(screen);
        // The frame around the dialog's inside (none where no window manager draws one).
        const QMargins frame(dialog->geometry().left() - dialog->frameGeometry().left(),
                             dialog->geometry().top() - dialog->frameGeometry().top(),
                             dialog->frameGeometry().right() - dialog->geometry().right(),
                             dialog->frameGeometry().bottom() - dialog->geometry().bottom());
        QSize inside = dialog->size();
        const int widest = area.width() - frame.left() - frame.right();
        if (inside.width() > widest) {
            inside.setWidth(widest);
            if (dialog->hasHeightForWidth()) inside.setHeight(std::max(inside.height(), dialog->heightForWidth(widest)));
            dialog->resize(inside);
        }
        const QRect placed = dialogFrameRect(inside.grownBy(frame), owner ? owner->frameGeometry() : QRect(), area);
        dialog->move(placed.topLeft());
    }
};

}  // namespace

QPalette dialogPalette() {
    const struct {
        QPalette::ColorRole role;
        QColor color;
    } colors[] = {
        {QPalette::Window, ThemeColors::surface},         {QPalette::WindowText, ThemeColors::text},
        {QPalette::Base, ThemeColors::background},        {QPalette::AlternateBase, ThemeColors::surface},
        {QPalette::Text, ThemeColors::text},              {QPalette::PlaceholderText, ThemeColors::disabled},
        {QPalette::Button, QColor(0x21262d)},             {QPalette::ButtonText, ThemeColors::text},
        {QPalette::BrightText, Qt::white},                {QPalette::Light, QColor(0x484f58)},
        {QPalette::Midlight, ThemeColors::border},        {QPalette::Mid, ThemeColors::border},
        {QPalette::Dark, ThemeColors::background},        {QPalette::Shadow, Qt::black},
        {QPalette::Highlight, ThemeColors::accent},       {QPalette::HighlightedText, ThemeColors::background},
        {QPalette::Link, ThemeColors::accentHover},       {QPalette::LinkVisited, ThemeColors::accentHover},
        {QPalette::ToolTipBase, ThemeColors::surface},    {QPalette::ToolTipText, ThemeColors::text},
    };
    QPalette p;
    for (const auto& c : colors) p.setColor(c.role, c.color);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, ThemeColors::disabled);
    p.setColor(QPalette::Disabled, QPalette::Button, ThemeColors::surface);
    return p;
}

QRect dialogFrameRect(const QSize& frame, const QRect& over, const QRect& workArea) {
    QRect placed(QPoint(), frame.boundedTo(workArea.size()));
    placed.moveCenter(over.isNull() ? workArea.center() : over.center());
    if (placed.right() > workArea.right()) placed.moveRight(workArea.right());
    if (placed.bottom() > workArea.bottom()) placed.moveBottom(workArea.bottom());
    if (placed.left() < workArea.left()) placed.moveLeft(workArea.left());
    if (placed.top() < workArea.top()) placed.moveTop(workArea.top());
    return placed;
}

void installDialogLook() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || app->findChild<QObject*>(QStringLiteral("svDialogPlacement"), Qt::FindDirectChildrenOnly)) return;
    auto* placement = new DialogPlacement(app);
    placement->setObjectName(QStringLiteral("svDialogPlacement"));
    app->installEventFilter(placement);
}
