// The side drawer: the account header, the menu rows, the sign-in form and
// the scrim, with their opening and closing and the header's menu button.
#include <QCompleter>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPropertyAnimation>
#include <QSettings>
#include <QStackedWidget>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "app/plain_text.h"
#include "app/ui_preview_options.h"
#include "online/account_client.h"
#include "online/account_token.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::kHeaderHeight;
// The drawer's width in pixels; closed, the surface sits at x = -300, so its right edge meets the
// window's left edge, and open it sits at x = 0.
constexpr int kDrawerWidth = 300;
// A feed older than this is fetched again when the drawer opens.
constexpr qint64 kNewsStaleMs = 900000;

using uicommon::hex;

// Makes a child widget with a transparent background and a zero-margin vertical layout. The layout
// is handed back through `box` so the caller can fill it, and the returned widget is what the
// caller adds to its own layout.
QWidget* transparentBox(QWidget* parent, QVBoxLayout*& box, int spacing) {
    auto* widget = new QWidget(parent);
    widget->setStyleSheet(QStringLiteral("background:transparent;"));
    box = new QVBoxLayout(widget);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return widget;
}

// The drawer's rectangle at horizontal position x: it starts under the header and fills the rest
// of the window's height. For example, a 600 px window gives a height of 600 - kHeaderHeight,
// whatever x is.
QRect drawerRect(int x, int windowHeight) { return QRect(x, kHeaderHeight, kDrawerWidth, windowHeight - kHeaderHeight); }

}  // namespace

// Builds the scrim, the drawer surface and its two stacked pages once. Both start hidden, using
// the window's size at this moment; openDrawer measures them again on every opening, so a later
// resize is picked up there.
void UserWindow::buildDrawer() {
    const i18n_main::Strings& texts = i18n_main::strings();
    const i18n_menu::Strings& menu = i18n_menu::strings();
    const int W = width();
    const int H = height();

    // The scrim covers everything below the header, so a click anywhere outside the drawer closes
    // it. It is created before the surface, and openDrawer raises the surface after the scrim so
    // the drawer stays on top.
    drawerScrim = new DrawerScrim(this);
    drawerScrim->setFlat(true);
    drawerScrim->setCursor(Qt::ArrowCursor);
    drawerScrim->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
    drawerScrim->setGeometry(0, kHeaderHeight, W, H - kHeaderHeight);
    drawerScrim->hide();
    connect(drawerScrim, &QPushButton::clicked, this, [this] { closeDrawer(); });

    drawerSurface = new DrawerSurface(this);
    // The surface starts fully left of the window, the same place the open animation starts from.
    drawerSurface->setGeometry(drawerRect(-kDrawerWidth, H));
    drawerSurface->hide();
    auto* surfaceBox = new QVBoxLayout(drawerSurface);
    surfaceBox->setContentsMargins(18, 16, 18, 16);
    surfaceBox->setSpacing(10);

    // Account header: avatar, heading and the e-mail or the not-signed-in text.
    auto* head = new QWidget(drawerSurface);
    head->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 6, 0, 0);
    headRow->setSpacing(12);
    accountAvatar = new AccountAvatar(head);
    accountAvatar->setFixedSize(38, 38);
    headRow->addWidget(accountAvatar, 0, Qt::AlignTop);
    auto* headText = new QVBoxLayout;
    headText->setContentsMargins(0, 1, 0, 0);
    headText->setSpacing(2);
    auto* heading = new QLabel(texts.accountTitle.toUpper(), head);
    heading->setStyleSheet(
        QStringLiteral("color:%1;font-size:10px;font-weight:600;letter-spacing:2px;background:transparent;")
            .arg(hex(ThemeColors::muted)));
    accountEmailLabel = new QLabel(head);
    // The address comes from the settings or the server: never read as markup.
    accountEmailLabel->setTextFormat(Qt::PlainText);
    accountEmailLabel->setWordWrap(true);
    accountEmailLabel->setStyleSheet(QStringLiteral("color:%1;font-size:14px;font-weight:600;background:transparent;")
                                         .arg(hex(ThemeColors::text)));
    headText->addWidget(heading);
    headText->addWidget(accountEmailLabel);
    headRow->addLayout(headText, 1);
    surfaceBox->addWidget(head);
    surfaceBox->addSpacing(10);

    // The page order is fixed by index: showAccountPage uses 0 for the menu and 1 for the sign-in
    // form, so menuPage must be added before formPage.
    accountStack = new QStackedWidget(drawerSurface);
    accountStack->setStyleSheet(QStringLiteral("background:transparent;"));
    surfaceBox->addWidget(accountStack, 1);

    // Page 0: the account actions and the menu rows.
    QVBoxLayout* menuBox = nullptr;
    QWidget* menuPage = transparentBox(accountStack, menuBox, 8);

    QVBoxLayout* actionsBox = nullptr;
    signedOutActions = transparentBox(menuPage, actionsBox, 8);
    drawerSignInButton = makeDrawerAccentButton(texts.accountSignIn, signedOutActions);
    createAccountButton = makeDrawerQuietButton(texts.accountCreate, signedOutActions);
    actionsBox->addWidget(drawerSignInButton);
    actionsBox->addWidget(createAccountButton);
    connect(drawerSignInButton, &QPushButton::clicked, this, [this] { onShowSignInForm(); });
    connect(createAccountButton, &QPushButton::clicked, this, [this] { onCreateAccount(); });

    // Each menu row opens its own page through openMenuPage. The page constant is captured by
    // value, so every row keeps the page it was built with.
    auto makeRow = [this](QWidget* parent, QVBoxLayout* box, int kind, const QString& text, const char* name,
                          int page) {
        auto* row = new DrawerRow(kind, text, true, parent);
        row->setObjectName(QLatin1String(name));
        row->setFixedHeight(40);
        box->addWidget(row);
        connect(row, &QPushButton::clicked, this, [this, page] { openMenuPage(page); });
        return row;
    };

    QVBoxLayout* signedInBox = nullptr;
    // Only the report row lives in this container. refreshAccountHeader keeps the container
    // visible and shows the report row only while someone is signed in.
    signedInRows = transparentBox(menuPage, signedInBox, 2);
    reportRow = makeRow(signedInRows, signedInBox, DrawerRow::Report, menu.menuReport, "accountReport", PageReport);
    signedInRows->hide();

    QVBoxLayout* rowsBox = nullptr;
    menuRows = transparentBox(menuPage, rowsBox, 2);
    newsRow = makeRow(menuRows, rowsBox, DrawerRow::News, menu.menuNews, "menuNews", PageNews);
    newsRow->setSeparatorAbove(true);
    newsRow->setFixedHeight(46);
    makeRow(menuRows, rowsBox, DrawerRow::Goals, menu.menuGoals, "menuGoals", PageGoals);
    makeRow(menuRows, rowsBox, DrawerRow::Shortcuts, menu.menuShortcuts, "menuShortcuts", PageShortcuts);
    makeRow(menuRows, rowsBox, DrawerRow::Settings, menu.menuSettings, "menuSettings", PageSettings);
    makeRow(menuRows, rowsBox, DrawerRow::Help, menu.menuHelp, "menuHelp", PageHelp);
    makeRow(menuRows, rowsBox, DrawerRow::Rate, menu.menuRate, "menuRate", PageRate);
    makeRow(menuRows, rowsBox, DrawerRow::Feedback, menu.menuFeedback, "menuFeedback", PageFeedback);

    // The sign-out row is built apart from makeRow because it calls signOut instead of opening a
    // page. Added after the stretch, it stays pinned to the bottom of the menu page.
    signOutRow = new DrawerRow(DrawerRow::SignOut, texts.accountSignOut, true, menuPage);
    signOutRow->setObjectName(QStringLiteral("accountSignOut"));
    signOutRow->setFixedHeight(48);
    signOutRow->setSeparatorAbove(true);
    signOutRow->setDimLabel(true);
    signOutRow->setChevron(false);
    signOutRow->hide();
    connect(signOutRow, &QPushButton::clicked, this, [this] { signOut(); });

    menuBox->addWidget(signedOutActions);
    menuBox->addWidget(signedInRows);
    menuBox->addWidget(menuRows);
    menuBox->addStretch();
    menuBox->addWidget(signOutRow);
    accountStack->addWidget(menuPage);

    // Page 1: the sign-in form.
    QVBoxLayout* formBox = nullptr;
    QWidget* formPage = transparentBox(accountStack, formBox, 8);
    // This stretch and the one after the forgot-password button keep the form centred vertically,
    // with the back button held at the bottom.
    formBox->addStretch();

    emailEdit = new AccountEmailEdit(formPage);
    styleDrawerLineEdit(emailEdit, texts.accountEmail);
    // showAccountPage reads this model's first row to prefill an empty form, so the order of the
    // suggestions decides which address appears.
    emailSuggestionModel = new QStringListModel(Sonvari::Account::accountEmailSuggestions(), this);
    auto* completer = new QCompleter(emailSuggestionModel, emailEdit);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    // Any part of an address matches, regardless of case. Typing "mail", for example, offers every
    // suggested address containing it, up to five at a time.
    completer->setFilterMode(Qt::MatchContains);
    completer->setMaxVisibleItems(5);
    completer->popup()->setStyleSheet(QStringLiteral(
        "QListView{background:#0e2229;border:1px solid #2a5a64;color:#cfe8e8;  font-size:12px;outline:0;padding:4px;}"
        "QListView::item{padding:7px 10px;border-radius:6px;}"
        "QListView::item:hover{background:#163038;color:#e6edf3;}"
        "QListView::item:selected{background:#1b3f47;color:#e6edf3;}"));
    emailEdit->setCompleter(completer);
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& email) { onAccountEmailPicked(email); });
    connect(emailEdit, &QLineEdit::textChanged, this, [this](const QString& text) { onAccountEmailChanged(text); });
    formBox->addWidget(emailEdit);

    passwordEdit = new QLineEdit(formPage);
    styleDrawerLineEdit(passwordEdit, texts.accountPassword);
    passwordEdit->setEchoMode(QLineEdit::Password);
    // Typing by hand ends the automatic fill, so a later e-mail change keeps it.
    connect(passwordEdit, &QLineEdit::textEdited, this, [this] { passwordAutoFilled = false; });
    formBox->addWidget(passwordEdit);

    auto* rememberRow = new QWidget(formPage);
    rememberRow->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* rememberBox = new QHBoxLayout(rememberRow);
    rememberBox->setContentsMargins(4, 2, 2, 0);
    auto* rememberLabel = new QLabel(texts.accountRememberPassword, rememberRow);
    rememberLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(hex(ThemeColors::muted)));
    rememberSwitch = new DrawerSwitch(rememberRow);
    rememberSwitch->setFixedSize(38, 22);
    rememberSwitch->setCursor(Qt::PointingHandCursor);
    // The switch starts from the stored choice and is on when nothing has been stored yet.
    rememberSwitch->setChecked(QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
                                   .value(QStringLiteral("accountRememberPassword"), true)
                                   .toBool());
    rememberBox->addWidget(rememberLabel, 1, Qt::AlignVCenter);
    rememberBox->addWidget(rememberSwitch, 0, Qt::AlignVCenter);
    formBox->addWidget(rememberRow);

    signInStatusLabel = new QLabel(formPage);
    // Waiting and error texts; never read as markup.
    signInStatusLabel->setTextFormat(Qt::PlainText);
    signInStatusLabel->setWordWrap(true);
    signInStatusLabel->setAlignment(Qt::AlignCenter);
    signInStatusLabel->setStyleSheet(
        QStringLiteral("color:%1;font-size:11px;background:transparent;").arg(hex(ThemeColors::error)));
    signInStatusLabel->hide();
    formBox->addWidget(signInStatusLabel);
    formBox->addSpacing(4);

    // This submit button, and Enter in either field, all lead to the same signIn call.
    QPushButton* submit = makeDrawerAccentButton(texts.accountSignIn, formPage);
    formBox->addWidget(submit);
    connect(submit, &QPushButton::clicked, this, [this] { signIn(); });
    connect(emailEdit, &QLineEdit::returnPressed, this, [this] { signIn(); });
    connect(passwordEdit, &QLineEdit::returnPressed, this, [this] { signIn(); });

    auto* forgot = new QPushButton(texts.accountForgotPassword, formPage);
    forgot->setFlat(true);
    forgot->setFixedHeight(26);
    forgot->setCursor(Qt::PointingHandCursor);
    forgot->setStyleSheet(
        QStringLiteral("QPushButton{background:transparent;border:none;color:%1;  font-size:11px;}"
                       "QPushButton:hover{color:%2;}")
            .arg(hex(ThemeColors::muted), hex(ThemeColors::accentHover)));
    connect(forgot, &QPushButton::clicked, this, [this] { onForgotPassword(); });
    formBox->addWidget(forgot);
    formBox->addStretch();

    QPushButton* back = makeDrawerQuietButton(texts.accountBack, formPage);
    connect(back, &QPushButton::clicked, this, [this] { onAccountFormBack(); });
    formBox->addWidget(back);
    accountStack->addWidget(formPage);

    // One animation object serves both opening and closing. Each stops it and starts again from
    // the current geometry, so reversing in mid-slide continues from wherever the surface is.
    drawerAnimation = new QPropertyAnimation(drawerSurface, "geometry", this);
    drawerAnimation->setDuration(180);
    drawerAnimation->setEasingCurve(QEasingCurve::OutCubic);

    // A stored address without a stored token is a stale sign-in.
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    accountEmail = settings.value(QStringLiteral("accountEmail")).toString().trimmed();
    if (!accountEmail.isEmpty() && readAccountToken().isEmpty()) {
        accountEmail.clear();
        settings.remove(QStringLiteral("accountEmail"));
    }
    refreshAccountHeader();
}

// One press undoes one level: an open menu page closes first, then an open drawer; only when
// neither is open does the drawer open.
void UserWindow::onMenuButton() {
    if (pageOpen)
        closeMenuPage(true);
    else if (drawerOpen)
        closeDrawer();
    else
        openDrawer();
}

// Does nothing before buildDrawer has run or while the drawer is already open. The scrim and
// surface are measured again from the current window size, because the window may have been
// resized since the last opening.
void UserWindow::openDrawer() {
    if (!drawerSurface || drawerOpen) return;
    drawerOpen = true;
    const int h = height() - kHeaderHeight;
    drawerScrim->setGeometry(0, kHeaderHeight, width(), h);
    drawerScrim->show();
    drawerScrim->raise();
    drawerSurface->setGeometry(drawerRect(-kDrawerWidth, height()));
    drawerSurface->show();
    drawerSurface->raise();
    refreshAccountHeader();
    // Each opening lands on the menu page, even if the sign-in form was showing when the drawer
    // closed.
    showAccountPage(0);
    newsRefreshDots();
    // The news feed is fetched only when it is older than 900000 ms (15 minutes), and never in UI
    // preview mode.
    if (messageCenter && !uiPreviewOptions().enabled) messageCenter->fetchIfStale(kNewsStaleMs);
    drawerAnimation->stop();
    drawerAnimation->setStartValue(drawerSurface->geometry());
    drawerAnimation->setEndValue(drawerRect(0, height()));
    drawerAnimation->start();
}

// drawerOpen turns false at once, so the menu button and openDrawer treat the drawer as closed
// while it is still sliding out.
void UserWindow::closeDrawer() {
    if (!drawerSurface || !drawerOpen) return;
    drawerOpen = false;
    drawerAnimation->stop();
    drawerAnimation->setStartValue(drawerSurface->geometry());
    drawerAnimation->setEndValue(drawerRect(-kDrawerWidth, height()));
    drawerAnimation->start();
    // A reopen within the slide keeps the drawer.
    QTimer::singleShot(drawerAnimation->duration(), this, [this] {
        if (drawerOpen) return;
        drawerSurface->hide();
        drawerScrim->hide();
    });
}

// Returns early until buildDrawer has made the widgets. Being signed in means only that
// accountEmail is not empty.
void UserWindow::refreshAccountHeader() {
    if (!accountEmailLabel || !drawerSignInButton) return;
    const bool signedIn = !accountEmail.isEmpty();
    accountEmailLabel->setText(signedIn ? accountEmail : i18n_main::strings().accountNotSignedIn);
    // The first character, whole even when it is a surrogate pair.
    accountAvatar->letter = signedIn ? cutText(accountEmail, accountEmail.at(0).isHighSurrogate() ? 2 : 1).toUpper()
                                     : QString();
    accountAvatar->update();
    // The sign-in button stays disabled while signInBusy is set, which blocks a second request.
    drawerSignInButton->setEnabled(!signInBusy);
    signedOutActions->setVisible(!signedIn);
    signedInRows->setVisible(true);
    reportRow->setVisible(signedIn);
    signOutRow->setVisible(signedIn);
}

// Pages outside the stack's range are ignored. Every switch hides the status text. Opening page 1
// with an empty e-mail field fills in the suggestion model's first address and lets
// prefillStoredPassword add the password stored for it.
void UserWindow::showAccountPage(int page) {
    if (!accountStack || page < 0 || page >= accountStack->count()) return;
    signInStatusLabel->hide();
    accountStack->setCurrentIndex(page);
    if (page == 1 && emailEdit->text().isEmpty() && emailSuggestionModel->rowCount() > 0) {
        const QString newest = emailSuggestionModel->index(0).data().toString();
        emailEdit->setText(newest);
        prefillStoredPassword(newest);
    }
}

void UserWindow::onShowSignInForm() { showAccountPage(1); }
void UserWindow::onAccountFormBack() { showAccountPage(0); }
