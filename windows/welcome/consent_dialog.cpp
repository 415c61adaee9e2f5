/*
 * Frameless modal dialog that asks three consent questions. Each question is an unchecked
 * ConsentCheck row; Done copies the three states into the answer fields and accepts, while the
 * close button rejects. place() takes the host window's size, or a fallback size, and keeps the
 * dialog inside the screen's available area. Shown after the tour, an application-wide event
 * filter swallows key events aimed at the dialog until keyGuardMs have passed since construction,
 * and the first key event after that removes it. Return clicks only the focused button, the top
 * strip drags the dialog, and paintEvent draws the rounded background itself.
 */
#include "windows/welcome/consent_dialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "app/i18n_tables.h"
#include "app/ui_preview_options.h"
#include "platform/qt/screens.h"
#include "platform/qt/shell.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace Sonvari {

namespace {

// Height of the strip at the top that drags the dialog.
constexpr int kDragStripHeight = 44;

// A tier's check row; the row with the keyboard focus is underlined, since
// the box alone does not show where Tab went.
class ConsentCheck : public PageCheck {
public:
    // TabFocus: the row takes focus, and so its underline, only by Tab and not by click.
    explicit ConsentCheck(const QString& text, QWidget* parent) : PageCheck(text, parent) {
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        PageCheck::paintEvent(event);
        if (!hasFocus()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ThemeColors::accent, 1));
        // The underline starts at a fixed x of 24.5, sits two pixels above the bottom and spans
        // the text's advance, cut to the row's width.
        const qreal left = 24.5;
        const qreal y = height() - 2;
        const qreal width = std::min<qreal>(QFontMetricsF(font()).horizontalAdvance(text()), this->width() - left);
        p.drawLine(QPointF(left, y), QPointF(left + width, y));
    }
};

class ConsentCloseButton : public QPushButton {
public:
    explicit ConsentCloseButton(QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setFixedSize(26, 26);
        setCursor(Qt::PointingHandCursor);
        // NoFocus keeps the close button out of the Tab order, so keyPressEvent's Return handling
        // can never click it.
        setFocusPolicy(Qt::NoFocus);
        setAutoDefault(false);
        setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
        setAttribute(Qt::WA_Hover);
    }

protected:
    // WA_Hover plus a repaint on enter and leave lets paintEvent's underMouse() switch the hover
    // circle on and off.
    void enterEvent(QEnterEvent* event) override {
        QPushButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QPushButton::leaveEvent(event);
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hover = underMouse();
        if (hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x3a1020));
            p.drawEllipse(QRectF(0.5, 0.5, 25, 25));
        }
        QFont f = font();
        f.setPixelSize(11);
        p.setFont(f);
        p.setPen(hover ? QColor(Qt::white) : ThemeColors::muted);
        p.drawText(rect(), Qt::AlignCenter, QString(QChar(0x2715)));
    }
};

QString headerTextStyle() {
    return QStringLiteral("color:%1;font-size:13px;font-weight:700;letter-spacing:0.5px;background:transparent;")
        .arg(ThemeColors::text.name());
}

}  // namespace

ConsentDialog::ConsentDialog(QWidget* parent, bool afterTour) : QDialog(parent) {
    const i18n_consent::Strings& s = i18n_consent::strings();
    // With no system frame and a translucent background, only paintEvent's rounded shape is
    // visible and the corners outside it stay transparent.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(s.consentAppName);
    setModal(true);
    // Together with setFocus() below, the dialog itself starts with focus, so a first Return
    // reaches no button until the user tabs to one.
    setFocusPolicy(Qt::ClickFocus);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 14, 18, 18);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    header->setStyleSheet(QStringLiteral("background:transparent;"));
    header->setFixedHeight(30);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    auto* spacer = new QWidget(header);
    spacer->setFixedSize(24, 24);
    spacer->setStyleSheet(QStringLiteral("background:transparent;"));
    headerRow->addWidget(spacer);
    headerRow->addSpacing(2);
    headerRow->addWidget(makeProgramLogoLabel(QStringLiteral("svConsentLogo"), header));
    headerRow->addSpacing(7);
    auto* name = new QLabel(QStringLiteral("Sonvari"), header);
    name->setStyleSheet(headerTextStyle());
    headerRow->addWidget(name);
    headerRow->addStretch();
    auto* close = new ConsentCloseButton(header);
    close->setObjectName(QStringLiteral("consentClose"));
    close->setToolTip(s.consentClose);
    close->setAccessibleName(s.consentClose);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    headerRow->addWidget(close);
    root->addWidget(header);

    root->addSpacing(8);
    root->addSpacing(8);
    auto* heading = new QLabel(s.consentTitle, this);
    heading->setObjectName(QStringLiteral("consentHeading"));
    heading->setFixedHeight(26);
    heading->setStyleSheet(headerTextStyle());
    root->addWidget(heading);
    root->addSpacing(14);
    root->addWidget(makeHintLabel(s.consentIntro, this));

    // Each row adds a separator, a section label, the check and its hint text, and returns the
    // check so the three fields can hold them.
    auto addRow = [&](const QString& section, const QString& check, const QString& text, const char* objectName) {
        root->addSpacing(13);
        root->addWidget(makeSeparatorLine(this, false));
        root->addSpacing(13);
        root->addWidget(makeSectionLabel(section, this));
        root->addSpacing(9);
        auto* row = new ConsentCheck(check, this);
        row->setObjectName(QString::fromLatin1(objectName));
        // Rows start unchecked, so no consent counts unless it is clicked.
        row->setChecked(false);
        root->addWidget(row, 0, Qt::AlignLeft);
        root->addSpacing(7);
        root->addWidget(makeHintLabel(text, this));
        return row;
    };
    anonymousCheck_ = addRow(s.consentStatisticsHeading, s.consentAnonymous, s.consentAnonymousText, "consentAnonymous");
    extendedCheck_ = addRow(s.consentExtendedHeading, s.consentExtended, s.consentExtendedText, "consentExtended");
    aiTrainingCheck_ = addRow(s.consentAiHeading, s.consentAi, s.consentAiText, "consentAiTraining");

    root->addSpacing(18);
    root->addStretch(1);

    auto* done = new QPushButton(s.consentDone, this);
    done->setObjectName(QStringLiteral("consentDone"));
    done->setStyleSheet(accentOutlineButtonStyle() +
                        QStringLiteral("QPushButton:focus{border-color:%1;background:rgba(88,166,255,0.10);}")
                            .arg(QStringLiteral("#79c0ff")));
    done->setCursor(Qt::PointingHandCursor);
    done->setFocusPolicy(Qt::TabFocus);
    // No button is a default or auto-default, so keyPressEvent is the only way Return clicks
    // anything.
    done->setAutoDefault(false);
    done->setDefault(false);
    // Answers are copied only here; rejecting through the close button or Escape leaves the answer
    // fields untouched.
    connect(done, &QPushButton::clicked, this, [this] {
        answerAnonymous_ = anonymousCheck_->isChecked();
        answerExtended_ = extendedCheck_->isChecked();
        answerAiTraining_ = aiTrainingCheck_->isChecked();
        accept();
    });
    root->addWidget(done);

    root->addSpacing(6);
    auto* policy = new QPushButton(s.consentPrivacyLink, this);
    policy->setObjectName(QStringLiteral("consentPolicy"));
    policy->setStyleSheet(mutedLinkButtonStyle() +
                          QStringLiteral("QPushButton:focus{color:%1;text-decoration:underline;}")
                              .arg(QStringLiteral("#e6edf3")));
    policy->setCursor(Qt::PointingHandCursor);
    policy->setFocusPolicy(Qt::TabFocus);
    policy->setAutoDefault(false);
    connect(policy, &QPushButton::clicked, this, [] {
        // In the UI preview the link opens nothing.
        if (!uiPreviewOptions().enabled) sv::qt::openUrl(QUrl(i18n_consent::strings().consentPrivacyUrl));
    });
    root->addWidget(policy, 0, Qt::AlignHCenter);

    setFocus();

    // The stopwatch starts at construction, not at show, and a filter on qApp sees events for
    // every object in the application.
    if (afterTour) {
        stopwatch_.start();
        keyGuardArmed_ = true;
        qApp->installEventFilter(this);
    }

    // The size depends on the host window as it is at construction.
    place();
}

ConsentDialog::~ConsentDialog() {
    // Removes the application filter if it is still installed, so qApp never calls into a
    // destroyed dialog.
    if (keyGuardArmed_) disarmKeyGuard();
}

void ConsentDialog::place() {
    const QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    // A hidden or minimized host gives the fallback size, centred on the primary screen.
    const bool overWindow = host && host->isVisible() && !host->isMinimized();
    const int width = overWindow ? host->width() : kFallbackWidth;
    const int windowHeight = overWindow ? host->height() : kFallbackHeight;
    QScreen* screen = overWindow ? host->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? sv::qt::availableGeometry(screen) : QRect();

    setFixedWidth(width);
    // Activating the layout first makes heightForWidth and sizeHint reflect the fixed width.
    if (layout()) layout()->activate();
    const int content = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    // Example: host 700 high, available area 680 and content 620 give a target of 680 and a height
    // of 680; content of 760 would give 760.
    const int target = area.height() > 0 && area.height() < windowHeight ? area.height() : windowHeight;
    const int height = std::max(content, target);
    setFixedHeight(height);

    QPoint at = overWindow ? host->pos() : area.center() - QPoint(width / 2, height / 2);
    if (screen) {
        // std::max keeps clamp's bounds ordered when the dialog is wider than the area; with area
        // 0 to 1919 and width 2000 the dialog lands at x 0.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width + 1)));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height + 1)));
    }
    move(at);
}

void ConsentDialog::disarmKeyGuard() {
    keyGuardArmed_ = false;
    // qApp may already be gone when the destructor runs.
    if (qApp) qApp->removeEventFilter(this);
}

bool ConsentDialog::eventFilter(QObject* watched, QEvent* event) {
    if (keyGuardArmed_) {
        const QEvent::Type type = event->type();
        if (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) {
            // The first key event at or after keyGuardMs removes the filter and passes through;
            // earlier ones aimed at the dialog or its children are consumed, while keys for other
            // windows pass.
            if (stopwatch_.elapsed() >= keyGuardMs) {
                disarmKeyGuard();
            } else if (auto* widget = qobject_cast<QWidget*>(watched); widget && (widget == this || isAncestorOf(widget))) {
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ConsentDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Only the focused button answers Return: a default button would take
        // "Done" for a key meant for a check row.
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // The focused widget must be a visible, enabled button inside this dialog; focus on a
        // check row or elsewhere clicks nothing.
        if (button && isAncestorOf(button) && button->isVisible() && button->isEnabled()) button->click();
        event->accept();
        return;
    }
    // Other keys, Escape among them, go to QDialog, which rejects on Escape.
    QDialog::keyPressEvent(event);
}

void ConsentDialog::mousePressEvent(QMouseEvent* event) {
    // Dragging starts only inside the top 44 px, and the offset is kept relative to the frame's
    // top-left so the dialog does not jump.
    if (event->button() == Qt::LeftButton && event->position().y() < kDragStripHeight) {
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

void ConsentDialog::mouseMoveEvent(QMouseEvent* event) {
    // The dialog moves only while the left button is still held.
    if (dragging_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - dragOffset_);
    QDialog::mouseMoveEvent(event);
}

void ConsentDialog::mouseReleaseEvent(QMouseEvent* event) {
    // Any button release ends the drag.
    dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

void ConsentDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    QPainterPath shape;
    shape.addRoundedRect(r, 16, 16);
    QLinearGradient fill(0, 0, 0, r.height());
    fill.setColorAt(0, QColor(0x10151c));
    fill.setColorAt(1, QColor(0x0d1117));
    p.fillPath(shape, fill);
    // A faint radial glow centred at the top middle, with a radius of 0.6 × width, lies over the
    // vertical gradient.
    QRadialGradient glow(QPointF(r.width() / 2, 0), 0.6 * r.width());
    glow.setColorAt(0, QColor(88, 166, 255, 15));
    glow.setColorAt(1, QColor(88, 166, 255, 0));
    p.fillPath(shape, glow);
    p.setPen(QPen(ThemeColors::panelEdge, 1));
    // The half-pixel y puts the 1 px line on whole pixels under antialiasing, under the header
    // area.
    p.drawLine(QPointF(1, 52.5), QPointF(r.width() - 1, 52.5));
    p.setPen(QPen(ThemeColors::border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

}  // namespace Sonvari
