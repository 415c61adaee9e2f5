// The page panel that slides in from the right: one scroll area per menu page
// kind, the page builder behind them, opening and closing, the refresh of a
// page on opening and the window height rule that keeps the panel in place.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "windows/pages/feedback_page.h"
#include "windows/pages/help_page.h"
#include "windows/pages/settings_page.h"
#include "windows/pages/shortcuts_page.h"
#include "history/report/hearing_report_page.h"
#include "windows/window/user_window.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::kHeaderHeight;
// Builds the page panel under the header and parks it one window width to the right, off screen.
// It holds a back button, a title and a stack with one scroll area per page slot, and each slot's
// index equals its page kind. openMenuPage selects a slot, refreshes it and slides the panel to x
// 0. closeMenuPage slides it back and hides it when the slide ends. updateWindowHeight fixes the
// window's height from the install row and the hint line and puts the panel back in place.
// pageOpen, currentPage and the news view fields are shared with the news code.
constexpr int kPageWidth = 344;
// Also the delay before closeMenuPage hides the panel, so the hide lands as the slide ends.
constexpr int kPageSlideMs = 180;

using uicommon::hex;

// The title of a page kind from the menu table; slot 6 has none.
QString pageTitle(int page) {
    using S = i18n_menu::Strings;
    // Pointers to members of the string table, indexed by slot; a null slot has no title.
    static constexpr QString S::*kTitles[UserWindow::kMenuPageSlots] = {
        &S::menuReport, &S::menuNews,     &S::menuGoals,    &S::menuRate, &S::menuFeedback,
        &S::menuShortcuts, nullptr,       &S::menuSettings, &S::menuHelp,
    };
    // Slots that are out of range or empty give an empty title instead of being read.
    if (page < 0 || page >= UserWindow::kMenuPageSlots || !kTitles[page]) return QString();
    return i18n_menu::strings().*kTitles[page];
}

// The object name carries the slot, for example menuPageScroll3.
QScrollArea* makePageScrollArea(QWidget* parent, int index) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(QStringLiteral("menuPageScroll%1").arg(index));
    area->setFrameShape(QFrame::NoFrame);
    // Widget resizing lets a page follow the area's height; the horizontal bar stays off because
    // every page gets a fixed width of 344.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->viewport()->setStyleSheet(QStringLiteral("background:transparent;"));
    // An 8 px vertical bar with no arrow buttons; the handle colour changes on hover.
    area->setStyleSheet(
        QStringLiteral(
            "QScrollArea{background:transparent;border:none;}"
            "QScrollBar:vertical{background:transparent;width:%1px;margin:0;}"
            "QScrollBar::handle:vertical{background:%2;border-radius:4px;min-height:24px;}"
            "QScrollBar::handle:vertical:hover{background:%3;}"
            "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
            "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}")
            .arg(8)
            .arg(QStringLiteral("#484f58"), QStringLiteral("#58a6ff")));
    return area;
}

}  // namespace

void UserWindow::buildMenuPageHost() {
    const int W = width();
    const int H = height();

    pageHost = new PageSurface(this);
    pageHost->setObjectName(QStringLiteral("menuPageHost"));
    // Starts at x equal to the window width, just past the right edge, with the window's width and
    // the height under the header.
    pageHost->setGeometry(W, kHeaderHeight, W, H - kHeaderHeight);
    pageHost->hide();
    auto* hostBox = new QVBoxLayout(pageHost);
    hostBox->setContentsMargins(18, 8, 10, 14);
    hostBox->setSpacing(8);

    auto* headRow = new QHBoxLayout;
    headRow->setContentsMargins(0, 0, 8, 0);
    headRow->setSpacing(6);
    auto* back = new PageBackButton(pageHost);
    back->setObjectName(QStringLiteral("menuPageBack"));
    back->setFlat(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    back->setAttribute(Qt::WA_Hover);
    back->setToolTip(i18n_menu::strings().menuBack);
    back->setAccessibleName(i18n_menu::strings().menuBack);
    // Back closes the page and reopens the drawer.
    connect(back, &QPushButton::clicked, this, [this] { closeMenuPage(true); });
    headRow->addWidget(back, 0, Qt::AlignVCenter);
    pageTitleLabel = new QLabel(pageHost);
    pageTitleLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:13px;font-weight:700;letter-spacing:0.5px;background:transparent;")
            .arg(hex(ThemeColors::text)));
    headRow->addWidget(pageTitleLabel, 1, Qt::AlignVCenter);
    hostBox->addLayout(headRow);

    pageStack = new QStackedWidget(pageHost);
    pageStack->setStyleSheet(QStringLiteral("background:transparent;"));
    hostBox->addWidget(pageStack, 1);

    // Every slot gets an area and a page in order, so a page kind is also its stack index, which
    // openMenuPage relies on.
    for (int i = 0; i < kMenuPageSlots; ++i) {
        QScrollArea* area = makePageScrollArea(pageStack, i);
        QWidget* page = buildMenuPage(i, area);
        // Kinds buildMenuPage has no case for get the pending text instead.
        if (!page) page = buildPlaceholderPage(area);
        page->setFixedWidth(kPageWidth);
        area->setWidget(page);
        pageStack->addWidget(area);
    }

    pageAnimation = new QPropertyAnimation(pageHost, "geometry", this);
    pageAnimation->setDuration(kPageSlideMs);
    pageAnimation->setEasingCurve(QEasingCurve::OutCubic);

    // Bound to pageHost with WidgetWithChildrenShortcut, Escape acts only while focus is inside
    // the panel.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), pageHost);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // The first Escape in a text field only leaves the field.
        QWidget* focus = QApplication::focusWidget();
        if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus)) {
            focus->clearFocus();
            return;
        }
        closeMenuPage(true);
    });
}

QWidget* UserWindow::buildMenuPage(int kind, QWidget* parent) {
    switch (kind) {
        case PageNews:
        case PageGoals: {
            // Both news pages need the centre; whichever is built first creates it.
            newsEnsureCenter();
            const bool news = kind == PageNews;
            QWidget* page = buildNewsPage(parent, news ? QStringLiteral("newsRefresh") : QStringLiteral("goalsRefresh"));
            // The button is found by the object name buildNewsPage gave it.
            if (auto* refresh = page->findChild<QPushButton*>(news ? QStringLiteral("newsRefresh") : QStringLiteral("goalsRefresh")))
                connect(refresh, &QPushButton::clicked, this, [this, news] {
                    if (news)
                        onNewsRefreshClicked();
                    else
                        onGoalsRefreshClicked();
                });
            (news ? newsPage : goalsPage) = page;
            return page;
        }
        case PageReport:
            // Kept so refreshMenuPage can reload it on each opening.
            reportPage = new HearingReportPage(parent);
            return reportPage;
        case PageRate:
            return buildRatePage(parent);
        case PageFeedback:
            return buildFeedbackPage(parent);
        case PageShortcuts:
            shortcutsPage = new ShortcutsPageWidget(parent);
            return shortcutsPage;
        case PageSettings:
            return buildSettingsPage(parent);
        case PageHelp:
            return buildHelpPage(parent);
        default:
            return nullptr;
    }
}

QWidget* UserWindow::buildPlaceholderPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* box = new QVBoxLayout(page);
    box->setContentsMargins(0, 24, 0, 0);
    auto* label = new QLabel(i18n_menu::strings().menuPagePending, page);
    label->setWordWrap(true);
    label->setStyleSheet(
        QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(hex(ThemeColors::muted)));
    box->addWidget(label);
    box->addStretch();
    return page;
}

// Runs on every opening, after the slot is selected and before the slide starts.
void UserWindow::refreshMenuPage(int page) {
    switch (page) {
        case PageNews:
            newsOpenPage();
            break;
        case PageGoals:
            newsOpenGoals();
            break;
        case PageReport:
            // A preview pictures its own made-up history, never the user's files.
            if (reportPage && !uiPreviewOptions().enabled) reportPage->loadFromAppData();
            break;
        case PageRate:
            refreshRatePage();
            break;
        case PageFeedback:
            refreshFeedbackPage();
            break;
        case PageShortcuts:
            openShortcutsPage();
            break;
        case PageSettings:
            refreshSettingsPage();
            break;
        case PageHelp:
            resetHelpPage();
            break;
        default:
            break;
    }
}

void UserWindow::openMenuPage(int page) {
    // Out-of-range kinds or a missing panel do nothing.
    if (!pageHost || !pageStack || page < 0 || page >= pageStack->count()) return;
    closeDrawer();
    pageStack->setCurrentIndex(page);
    pageTitleLabel->setText(pageTitle(page));
    // Each opening starts scrolled to the top.
    if (auto* area = qobject_cast<QScrollArea*>(pageStack->widget(page))) area->verticalScrollBar()->setValue(0);
    refreshMenuPage(page);

    currentPage = page;
    // Whether the panel was already open decides where the slide starts.
    const bool wasOpen = pageOpen;
    pageOpen = true;
    pageAnimation->stop();
    const int h = height() - kHeaderHeight;
    // A second page slides on from where the panel is, without a jump.
    if (!wasOpen) pageHost->setGeometry(width(), kHeaderHeight, width(), h);
    pageHost->show();
    pageHost->raise();
    pageAnimation->setStartValue(pageHost->geometry());
    pageAnimation->setEndValue(QRect(0, kHeaderHeight, width(), h));
    pageAnimation->start();
    appendLog(QStringLiteral("MENU: page %1 open").arg(page));

    // Every opening resets the view count, so switching between news and goals starts a new
    // second.
    newsVisibleSinceMs = -1;
    newsPageViewedDone = false;
    if (page == PageNews || page == PageGoals) {
        if (!newsViewTimer) {
            newsViewTimer = new QTimer(this);
            // A tick every 200 ms is how often onNewsPageViewTimer checks whether the page is
            // seen.
            newsViewTimer->setInterval(200);
            connect(newsViewTimer, &QTimer::timeout, this, [this] { onNewsPageViewTimer(); });
        }
        newsViewTimer->start();
    } else if (newsViewTimer) {
        newsViewTimer->stop();
    }
}

void UserWindow::closeMenuPage(bool reopenDrawer) {
    if (!pageHost || !pageOpen) return;
    // Cleared before the slide, so the delayed hide and the news view checks already see the panel
    // closed.
    pageOpen = false;
    if (newsViewTimer) newsViewTimer->stop();
    newsVisibleSinceMs = -1;
    newsPageViewedDone = false;
    // The dots kept for the cards seen during this visit go with it.
    newsViewedThisVisit.clear();
    pageAnimation->stop();
    pageAnimation->setStartValue(pageHost->geometry());
    pageAnimation->setEndValue(QRect(width(), kHeaderHeight, width(), height() - kHeaderHeight));
    pageAnimation->start();
    // A page opened again within the slide keeps the panel.
    QTimer::singleShot(kPageSlideMs, this, [this] {
        // If a page opens again within the slide, pageOpen is back to true and the panel stays.
        if (!pageOpen) pageHost->hide();
    });
    if (reopenDrawer) openDrawer();
}

namespace {

// The height the audio module's hint line under the scope buttons takes from
// the mode card (the line with the spacing above it). The window's 620 and
// 668 leave the card no room for it: without this the card squeezes its
// captions into the buttons. Before the first layout the line is as wide as
// the card's inside (root and card margins, 18 and 16 on each side).
int moduleHintHeight(const QLabel* label, int windowWidth) {
    // A missing or hidden hint takes no height.
    if (!label || label->isHidden()) return 0;
    // The label's own width once it has been laid out and is wider than 50; before that the window
    // width minus 68 (2 × 18 + 2 × 16), so a 400 px window gives 332.
    const int width = label->testAttribute(Qt::WA_Resized) && label->width() > 50 ? label->width() : windowWidth - 68;
    int height = label->heightForWidth(width);
    // A height below 1 from heightForWidth falls back to the size hint.
    if (height < 1) height = label->sizeHint().height();
    if (const QWidget* parent = label->parentWidget(); parent && parent->layout() && parent->layout()->spacing() > 0)
        height += parent->layout()->spacing();
    return height;
}

}  // namespace

// Base 668 with the install row shown, 620 without, plus the hint line: a shown row and a 20 px
// hint give 688.
void UserWindow::updateWindowHeight() {
    const QWidget* installRow = installCableButton ? installCableButton->parentWidget() : nullptr;
    // The compatibility notice counts its own line; the module hint is the
    // same line with the other text.
    const int hint = compat.compatLineShown ? compat.compatLineHeight : moduleHintHeight(regHintLabel, width());
    const int h = (installRow && !installRow->isHidden() ? 668 : 620) + hint;
    // Nothing changes when the window is already fixed at this height, so the panel is not moved
    // again.
    if (minimumHeight() == h && maximumHeight() == h) return;
    setFixedHeight(h);
    if (!pageHost) return;
    const int c = height() - kHeaderHeight;
    if (pageOpen) {
        // A running slide is left alone; it keeps the end rectangle it was given at its start.
        if (pageAnimation->state() != QAbstractAnimation::Running) pageHost->setGeometry(0, kHeaderHeight, width(), c);
    } else {
        // A closed panel stays parked past the right edge at the new height.
        pageHost->setGeometry(width(), kHeaderHeight, width(), c);
    }
}
