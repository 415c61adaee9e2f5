// The main view: header, ring and graph views, the engine status line, the
// mode card with its refreshes, the cable install row and the on/off button.
#include <QApplication>
#include <algorithm>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "windows/window/user_window.h"
#include "widgets/dialog_look.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/output_device_selector.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::hex;

// A text written here in both languages rather than kept in a message table.
QString localized(const char* english, const char* german) {
    // The language is checked on each call, so a text built once keeps the language that was
    // active when it was made.
    return isEnglish() ? QString::fromUtf8(english) : QString::fromUtf8(german);
}

// Card button looks; the active one carries its border colour.
const char* const kIdleCardStyle =
    "QPushButton{  background:#0a1e22;border:1px solid #1a3a44;border-radius:10px;  color:#3a6a70;"
    "font-size:12px;font-weight:600;  padding:8px 4px;}QPushButton:hover{background:#0e2a30;"
    "border-color:#2a5a64;color:#5a9a9a;}";
// %1 is the border colour, filled in by activeCardStyle. The idle and unavailable looks have no
// placeholder and are used as they are.
const char* const kActiveCardStyle =
    "QPushButton{  background:qlineargradient(x1:0,y1:0,x2:0,y2:1,    stop:0 #0a2e2e,stop:1 #0e2329);  "
    "border:2px solid %1;border-radius:10px;  color:#e0f4f0;font-size:12px;font-weight:700;  "
    "padding:8px 4px;letter-spacing:0.5px;}QPushButton:hover{background:#0f3535;}";
const char* const kUnavailableCardStyle =
    "QPushButton{  background:#0a161a;border:1px dashed #16303a;border-radius:10px;  color:#2a4a52;"
    "font-size:12px;font-weight:600;  padding:8px 4px;}";

// For example, activeCardStyle("#3fb950") gives the active card with a 2 px green border.
QString activeCardStyle(const char* border) { return QString::fromLatin1(kActiveCardStyle).arg(QLatin1String(border)); }

QString captionStyle(bool upperCase) {
    // %2 becomes the text-transform rule only for upper-case captions; otherwise it is replaced by
    // an empty string.
    return QStringLiteral("color:%1;font-size:10px;font-weight:600;letter-spacing:2px;%2background:transparent;")
        .arg(hex(ThemeColors::muted),
             upperCase ? QStringLiteral("text-transform:uppercase;") : QString());
}

QLabel* makeCaption(const QString& text, bool upperCase, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(captionStyle(upperCase));
    return label;
}

// The install button's upward arrow, sharp at every usual screen scale; in
// the disabled button's teal while an install runs.
QIcon installArrowIcon() {
    QIcon icon;
    const struct {
        QIcon::Mode mode;
        QColor color;
    } looks[] = {{QIcon::Normal, ThemeColors::text}, {QIcon::Disabled, QColor(0x3a6a70)}};
    for (const auto& look : looks) {
        // For each look, pixmaps are drawn at device pixel ratios 1 to 4 (14, 28, 42 and 56 px) in
        // the same 14-unit logical coordinates. QIcon then picks the one that matches the screen
        // scale.
        for (int ratio = 1; ratio <= 4; ++ratio) {
            QPixmap pixmap(14 * ratio, 14 * ratio);
            pixmap.setDevicePixelRatio(ratio);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(look.color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // The shaft runs from (7, 12) up to the tip at (7, 2.6). The head is a polyline from
            // both sides meeting at that same tip.
            painter.drawLine(QPointF(7, 12), QPointF(7, 2.6));
            const QPointF head[] = {{3.2, 6.4}, {7, 2.6}, {10.8, 6.4}};
            painter.drawPolyline(head, 3);
            // The painter is ended before the pixmap is added, so the icon stores the finished
            // drawing.
            painter.end();
            icon.addPixmap(pixmap, look.mode, QIcon::Off);
        }
    }
    return icon;
}

// The tooltip look for the whole process, added once to what the
// application's style sheet already says.
void appendToolTipStyle() {
    const QString rule =
        QStringLiteral(
            "QToolTip{background:%1;color:%2;border:1px solid %3;border-radius:8px;padding:12px 16px;"
            "font-size:13px;line-height:150%;}")
            .arg(hex(ThemeColors::surface), hex(ThemeColors::text), hex(ThemeColors::border));
    const QString sheet = qApp->styleSheet();
    // The contains() check appends the rule only once, so calling this again leaves the
    // application's style sheet unchanged.
    if (!sheet.contains(rule)) qApp->setStyleSheet(sheet + rule);
}

QHBoxLayout* adoptPair(QWidget* reset, QWidget* adopt) {
    // The row has no margins and a 6 px gap, with the reset button to the left of the adopt
    // button.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(reset, 0, Qt::AlignVCenter);
    row->addWidget(adopt, 0, Qt::AlignVCenter);
    return row;
}

// The view switch above the adopt pair, both in the top right corner.
QVBoxLayout* viewOverlay(QWidget* toggle, QHBoxLayout* adopt) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(toggle, 0, Qt::AlignRight | Qt::AlignTop);
    column->addLayout(adopt);
    adopt->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return column;
}

}  // namespace

// The sections are added top to bottom in call order: main view, mode card, install row, then the
// on/off button. The drawer and menu page host are built last.
void UserWindow::setupUi() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 14, 18, 18);
    root->setSpacing(0);

    buildMainView(root);
    buildModeCard(root);
    buildInstallRow(root);

    root->addSpacing(14);
    enableButton = new QPushButton(i18n_main::strings().badgeActive, this);
    enableButton->setCheckable(true);
    // The button is checked before its toggled signal is connected, so this initial state does not
    // call onEnableToggled.
    enableButton->setChecked(true);
    enableButton->setFixedHeight(48);
    enableButton->setCursor(Qt::PointingHandCursor);
    // When checked, the button uses the accent colour; :!checked switches it to the surface
    // background with muted border and text.
    enableButton->setStyleSheet(
        QStringLiteral(
            "QPushButton{  background:qlineargradient(x1:0,y1:0,x2:1,y2:0,    stop:0 #072520,stop:0.5 #0a3530,"
            "stop:1 #072520);  border:1.5px solid %1;border-radius:12px;  color:%1;font-size:14px;"
            "font-weight:800;letter-spacing:3px;}QPushButton:hover{background:#0f4540;}"
            "QPushButton:!checked{background:%2;border-color:%3;color:%3;}")
            .arg(hex(ThemeColors::accent), hex(ThemeColors::surface), hex(ThemeColors::muted)));
    connect(enableButton, &QPushButton::toggled, this, &UserWindow::onEnableToggled);
    root->addWidget(enableButton);
    // The stretch takes any extra height below the button, so the sections stay packed at the top.
    root->addStretch();

    buildDrawer();
    buildMenuPageHost();
}

void UserWindow::buildMainView(QVBoxLayout* root) {
    const i18n_main::Strings& texts = i18n_main::strings();

    auto* header = new QWidget(this);
    header->setFixedHeight(30);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    // The gaps are the row's own spacings below, not the style's default on top.
    headerRow->setSpacing(0);

    QLabel* logo = makeProgramLogoLabel(QStringLiteral("svLogo"), header);

    auto* title = new QLabel(QStringLiteral("Sonvari"), header);
    title->setStyleSheet(QStringLiteral("color:%1;font-size:13px;font-weight:700;letter-spacing:0.5px;")
                             .arg(hex(ThemeColors::text)));

    QPushButton* minimise = headerIconButtonStyle(header, QStringLiteral("\u2500"), QStringLiteral("#1a2e32"));
    QPushButton* closeButton = headerIconButtonStyle(header, QStringLiteral("\u2715"), QStringLiteral("#3a1020"));
    auto* mini = new ViewToggleButton(ViewToggleButton::Mini, header);
    mini->setObjectName(QStringLiteral("svMini"));
    menuButton = new ViewToggleButton(ViewToggleButton::Menu, header);
    menuButton->setToolTip(texts.accountTitle);
    menuButton->setAccessibleName(texts.accountTitle);

    // The layout is: menu, logo and title on the left, then a stretch that pushes mini, minimise
    // and close to the right edge.
    headerRow->addWidget(menuButton);
    headerRow->addSpacing(2);
    headerRow->addWidget(logo);
    headerRow->addSpacing(7);
    headerRow->addWidget(title);
    headerRow->addStretch();
    headerRow->addWidget(mini);
    headerRow->addSpacing(4);
    headerRow->addWidget(minimise);
    headerRow->addSpacing(4);
    headerRow->addWidget(closeButton);

    connect(menuButton, &QPushButton::clicked, this, [this] { onMenuButton(); });
    connect(mini, &QPushButton::clicked, this, [this] { enterMiniMode(); });
    connect(minimise, &QPushButton::clicked, this, &QWidget::showMinimized);
    // The header's close calls plain close(). Unlike requestQuit, it does not set quitRequested
    // first.
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    root->addWidget(header);
    root->addSpacing(36);

    viewStack = new QStackedWidget(this);
    // The stack has the same fixed 170 px height as the ring holder, so both pages take the same
    // space.
    viewStack->setFixedHeight(170);
    viewStack->setAttribute(Qt::WA_TranslucentBackground);

    // Ring view: the ring with its three reading lines laid over it.
    auto* ringPage = new QWidget(viewStack);
    ringPage->setAttribute(Qt::WA_TranslucentBackground);
    auto* ringGrid = new QGridLayout(ringPage);
    ringGrid->setContentsMargins(0, 4, 4, 0);
    auto* holder = new QWidget(ringPage);
    holder->setAttribute(Qt::WA_TranslucentBackground);
    // The ring and the label layer are both placed at the holder's full 170 × 170. The layer is
    // added later and sits on top, but it passes mouse events through to the ring below.
    holder->setFixedSize(170, 170);
    ringGrid->addWidget(holder, 0, 0, Qt::AlignCenter);
    ring = new LufsRing(holder);
    ring->setGeometry(0, 0, 170, 170);
    auto* layer = new QWidget(holder);
    layer->setGeometry(0, 0, 170, 170);
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QString muted = hex(ThemeColors::muted);
    // Each reading line is a centred label at a fixed spot in the 170 px box, in the muted colour
    // filled into the style's %1.
    auto readingLine = [&](const QString& text, const QRect& geometry, const char* style) {
        auto* label = new QLabel(text, layer);
        label->setGeometry(geometry);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QString::fromLatin1(style).arg(muted));
        return label;
    };
    // The value line starts with a dash, and the LUFS and caption lines start empty. They are
    // stacked at y 48, 84 and 104.
    ringValueLabel = readingLine(QStringLiteral("\u2014"), QRect(6, 48, 158, 38),
                                 "color:%1;font-size:22px;font-weight:700;letter-spacing:-0.5px;background:transparent;");
    ringLufsLabel = readingLine(QString(), QRect(6, 84, 158, 18),
                                "color:%1;font-size:11px;font-weight:500;letter-spacing:1px;background:transparent;");
    ringCaptionLabel = readingLine(QString(), QRect(6, 104, 158, 14),
                                   "color:%1;font-size:9px;font-weight:600;letter-spacing:2px;background:transparent;");

    levelGraph = new LevelGraph(viewStack);
    // Page order matters: the ring is index 0 and the graph is index 1. The overlay's otherView
    // depends on this order.
    viewStack->addWidget(ringPage);
    viewStack->addWidget(levelGraph);
    root->addWidget(viewStack);

    // Each view's overlay: the switch to the other view above the adopt pair.
    auto overlay = [this](QWidget* page, int toggleKind, const char* toggleName, AdoptButton*& adopt,
                          const char* adoptName, AdoptResetButton*& reset, const char* resetName) {
        auto* toggle = new ViewToggleButton(toggleKind, page);
        toggle->setObjectName(QLatin1String(toggleName));
        adopt = new AdoptButton(page);
        adopt->setObjectName(QLatin1String(adoptName));
        reset = new AdoptResetButton(page);
        reset->setObjectName(QLatin1String(resetName));
        // A ToGraph toggle switches to index 1; any other kind switches back to 0.
        const int otherView = toggleKind == ViewToggleButton::ToGraph ? 1 : 0;
        connect(toggle, &QPushButton::clicked, this, [this, otherView] { viewStack->setCurrentIndex(otherView); });
        // The adopt and reset buttons on both views call with argument 0, while the tray's adopt
        // uses 2.
        connect(adopt, &QPushButton::clicked, this, [this] { requestAdopt(0); });
        connect(reset, &QPushButton::clicked, this, [this] { requestAdoptReset(0); });
        return viewOverlay(toggle, adoptPair(reset, adopt));
    };
    // The ring page's overlay shares grid cell 0, 0 with the holder, aligned top right, so it sits
    // over the ring's corner.
    ringGrid->addLayout(overlay(ringPage, ViewToggleButton::ToGraph, "svToGraph", adoptButton, "svAdopt",
                                adoptResetButton, "svAdoptReset"),
                        0, 0, Qt::AlignRight | Qt::AlignTop);
    // The graph gets its own layout for the overlay. The stretch after it keeps the overlay at the
    // top.
    auto* graphColumn = new QVBoxLayout(levelGraph);
    graphColumn->setContentsMargins(0, 4, 4, 0);
    graphColumn->addLayout(overlay(levelGraph, ViewToggleButton::ToRing, "svToRing", adoptGraphButton,
                                   "svAdoptGraph", adoptResetGraphButton, "svAdoptResetGraph"));
    graphColumn->addStretch();

    // The adopt buttons show while regulation is on and the adopt function is
    // there; the reset buttons only once a volume is kept.
    const bool adoptShown = regulationEnabled && adoptAvailable();
    adoptButton->setVisible(adoptShown);
    adoptGraphButton->setVisible(adoptShown);
    // Both reset buttons start hidden whatever the adopt state is.
    adoptResetButton->hide();
    adoptResetGraphButton->hide();

    root->addSpacing(4);
    // The engine status line starts hidden. It wraps its text within 380 px and keeps at least 16
    // px of height.
    engineStatusLabel = new QLabel(this);
    engineStatusLabel->setAlignment(Qt::AlignCenter);
    engineStatusLabel->setWordWrap(true);
    engineStatusLabel->setMinimumHeight(16);
    engineStatusLabel->setMaximumWidth(380);
    engineStatusLabel->setStyleSheet(QStringLiteral("color:%1;font-size:11px;font-weight:600;").arg(muted));
    engineStatusLabel->hide();
    root->addWidget(engineStatusLabel, 0, Qt::AlignHCenter);
    root->addSpacing(14);
}

void UserWindow::buildModeCard(QVBoxLayout* root) {
    const i18n_main::Strings& texts = i18n_main::strings();

    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("mc"));
    // WA_StyledBackground lets the #mc rule paint background and border on a plain QWidget. The
    // object-name selector keeps the rule from reaching the card's child widgets.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("QWidget#mc{background:%1;border:1px solid %2;border-radius:14px;}")
                            .arg(hex(ThemeColors::surface), hex(ThemeColors::border)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);

    column->addWidget(makeCaption(texts.modeCaption, true, card));
    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(8);
    const QString modeNames[] = {texts.modeLight, texts.modeNormal, texts.modeStrong};
    // These are pointers to the member fields, so the loop can store each new button. Index equals
    // mode number (0 light, 1 normal, 2 strong), the same numbering used by refreshModeButtons and
    // trayToolTipText.
    QPushButton** modeButtons[] = {&modeLightButton, &modeNormalButton, &modeStrongButton};
    for (int mode = 0; mode < 3; ++mode) {
        auto* button = new QPushButton(modeNames[mode], card);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(52);
        // The mode is captured by value, so each button keeps its own number.
        connect(button, &QPushButton::clicked, this, [this, mode] { setNormMode(mode); });
        modeRow->addWidget(button);
        *modeButtons[mode] = button;
    }
    column->addLayout(modeRow);
    column->addSpacing(6);

    column->addWidget(makeCaption(localized("REGULATION", "REGELUNG"), true, card));
    appendToolTipStyle();
    // Qt's own dialogs (the cable offer, message boxes) in the same dark look.
    installDialogLook();
    auto* scopeRow = new QHBoxLayout;
    scopeRow->setSpacing(8);
    regAutoButton = new QPushButton(localized("Auto Level", "Auto-Pegel"), card);
    regAutoButton->setToolTip(localized(
        "<b>Full regulation</b><br>Automatically holds the level<br>at your chosen volume.<br>Quiet gets lifted,<br>"
        "loud gets tamed.",
        "<b>Volle Regelung</b><br>Hält den Pegel automatisch<br>auf deiner Wunschlautstärke.<br>Leises wird "
        "angehoben,<br>Lautes wird abgesenkt."));
    regLimitButton = new QPushButton(localized("Limit Only", "Begrenzer"), card);
    regLimitButton->setToolTip(localized(
        "<b>Guard mode</b><br>Only loud scenes and ads<br>get turned down.<br>Nothing gets louder than<br>the "
        "original.",
        "<b>Schutzmodus</b><br>Nur laute Szenen und Werbung<br>werden abgesenkt.<br>Nichts wird lauter als<br>das "
        "Original."));
    for (QPushButton* button : {regAutoButton, regLimitButton}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(44);
        scopeRow->addWidget(button);
    }
    column->addLayout(scopeRow);

    regHintLabel = new QLabel(card);
    regHintLabel->setAlignment(Qt::AlignCenter);
    regHintLabel->setWordWrap(true);
    regHintLabel->setStyleSheet(QStringLiteral("color:%1;font-size:9px;font-weight:500;background:transparent;")
                                    .arg(hex(ThemeColors::muted)));
    regHintLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    regHintLabel->hide();
    connect(regHintLabel, &QLabel::linkActivated, this, [this] { openCompatNoticeHelp(); });
    column->addWidget(regHintLabel);

    // The stored scope is read before refreshRegulationScope styles the buttons at the end of this
    // function. It defaults to false (limit only) when no value is saved.
    regulationFull = QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
                         .value(QStringLiteral("regulationFull"), false)
                         .toBool();
    connect(regAutoButton, &QPushButton::clicked, this, [this] { setRegulationScope(true); });
    connect(regLimitButton, &QPushButton::clicked, this, [this] { setRegulationScope(false); });
    column->addSpacing(6);

    column->addWidget(makeCaption(localized("OUTPUT", "AUSGABE"), false, card));
    outputCombo = new OutputDeviceComboBox(card);
    // Item 0 is Automatic, with an empty id and an empty label in UserRole + 1.
    // onOutputDevicesChanged rebuilds the list with this same first item.
    outputCombo->addItem(localized("Automatic", "Automatisch"), QString());
    outputCombo->setItemData(0, QString(), Qt::UserRole + 1);
    outputCombo->setAccessibleName(localized("Output device", "Ausgabegerät"));
    outputCombo->setAccessibleDescription(
        localized("Selects the playback device used by Sonvari.", "Wählt das Wiedergabegerät für Sonvari aus."));
    // The combo starts disabled; refreshRegulationScope and onOutputDevicesChanged enable it only
    // when the cable route is available.
    outputCombo->setEnabled(false);
    // currentIndexChanged also fires on programmatic changes, including the clear() and
    // setCurrentIndex() during onOutputDevicesChanged. That refill runs with outputListRefilling
    // set.
    connect(outputCombo, &QComboBox::currentIndexChanged, this, [this](int index) { requestOutputRoute(index); });
    column->addWidget(outputCombo);

    root->addWidget(card);
    // Both refreshes run once here so the cards show the current mode and scope from the start.
    refreshModeButtons();
    refreshRegulationScope();
}

void UserWindow::buildInstallRow(QVBoxLayout* root) {
    auto* row = new QWidget(this);
    auto* rowColumn = new QVBoxLayout(row);
    rowColumn->setContentsMargins(0, 10, 0, 0);
    installCableButton = new QPushButton(i18n_main::strings().cableOfferTitle, row);
    installCableButton->setIcon(installArrowIcon());
    // The 14 × 14 icon size matches the logical size the arrow pixmaps were drawn at.
    installCableButton->setIconSize(QSize(14, 14));
    installCableButton->setCursor(Qt::PointingHandCursor);
    installCableButton->setFixedHeight(38);
    installCableButton->setToolTip(localized("Installs the VB-CABLE audio module for best regulation quality.",
                                           "Installiert das Audio-Modul VB-CABLE für die beste Regelqualität."));
    installCableButton->setStyleSheet(
        QStringLiteral(
            "QPushButton{  background:qlineargradient(x1:0,y1:0,x2:1,y2:0,    stop:0 #0a3a4a, stop:1 #0d2e3a);  "
            "border:1px solid %1;border-radius:10px;  color:%2;font-size:12px;font-weight:700;"
            "letter-spacing:0.3px;}QPushButton:hover{border-color:%3;color:white;}"
            // While an install runs the button is off: the drawer's quiet teal.
            "QPushButton:disabled{background:#0a1e22;border-color:#1a3a44;color:#3a6a70;}")
            .arg(hex(ThemeColors::accent), hex(ThemeColors::text), hex(ThemeColors::accent)));
    connect(installCableButton, &QPushButton::clicked, this, [this] { showCableOffer(); });
    rowColumn->addWidget(installCableButton);
    root->addWidget(row);
    row->hide();
    refreshCableEndpointState();
}

void UserWindow::refreshModeButtons() {
    // This returns early until buildModeCard has created all three buttons.
    if (!modeLightButton || !modeNormalButton || !modeStrongButton) return;
    const struct {
        QPushButton* button;
        const char* border;
    } modes[] = {{modeLightButton, "#3fb950"}, {modeNormalButton, "#79c0ff"}, {modeStrongButton, "#f85149"}};
    // Only the button whose index equals normMode gets the active look. A normMode outside 0 to 2
    // leaves all three idle.
    for (int mode = 0; mode < 3; ++mode)
        modes[mode].button->setStyleSheet(mode == normMode ? activeCardStyle(modes[mode].border)
                                                           : QString::fromLatin1(kIdleCardStyle));
}

void UserWindow::refreshRegulationScope() {
    if (!regAutoButton || !regLimitButton) return;
    // The cable route decides whether Auto Level and the output choice can be used. Limit Only is
    // always enabled.
    const bool available = cableRouteAvailable();
    if (outputCombo) outputCombo->setEnabled(available);
    regAutoButton->setEnabled(available);
    regLimitButton->setEnabled(true);

    if (!available) {
        // Full regulation needs the cable route; the stored choice waits for it.
        regAutoButton->setStyleSheet(QString::fromLatin1(kUnavailableCardStyle));
        // Without the route, Limit Only is shown as active whatever regulationFull says. The
        // stored value itself is left unchanged.
        regLimitButton->setStyleSheet(activeCardStyle("#79c0ff"));
        // Plain text format keeps the typographic quotes literal, and the hint has no link in this
        // case.
        regHintLabel->setTextFormat(Qt::PlainText);
        regHintLabel->setText(localized("ℹ “Auto Level” requires the audio module from the installer",
                                      "ℹ „Auto-Pegel“ benötigt das Audio-Modul aus der Installation"));
        regHintLabel->show();
        setCableCompatNoticeText(false);
        updateWindowHeight();  // the module hint's line
        return;
    }

    // With the route available, regulationFull picks the active card: Auto Level with a #58a6ff
    // border, or Limit Only with #79c0ff.
    regAutoButton->setStyleSheet(regulationFull ? activeCardStyle("#58a6ff") : QString::fromLatin1(kIdleCardStyle));
    regLimitButton->setStyleSheet(regulationFull ? QString::fromLatin1(kIdleCardStyle) : activeCardStyle("#79c0ff"));

    // The compatibility notice ("best quality is off"); a guided tour holds it back.
    QString hint;
    // The notice shows when it is forced, or when it is due and no tour is armed or running.
    // Forcing overrides the tour check.
    if (compatNoticeForced || (compatNoticeDue && !(tourArmed || tourActive()))) {
        const i18n_compat::Strings& compat = i18n_compat::strings();
        // Both texts are HTML-escaped because the label renders rich text. Clicking the "why" link
        // raises linkActivated, which calls openCompatNoticeHelp whatever the href is.
        hint = QStringLiteral("%1 <a href=\"why\" style=\"color:%2;text-decoration:none;\">%3</a>")
                   .arg(compat.compatNotice.toHtmlEscaped(), hex(ThemeColors::accentHover),
                        compat.compatWhy.toHtmlEscaped());
    }
    if (hint.isEmpty()) {
        regHintLabel->hide();
        setCableCompatNoticeText(false);
        updateWindowHeight();  // a module hint's line goes
        return;
    }
    // Rich text is set explicitly because the label may still be in the plain-text format set by
    // the unavailable branch.
    regHintLabel->setTextFormat(Qt::RichText);
    regHintLabel->setText(hint);
    regHintLabel->show();
    setCableCompatNoticeText(true);
}

void UserWindow::onOutputDevicesChanged(const QStringList& deviceIds, const QStringList& deviceNames,
                                        const QString& activeId, const QString& activeName, bool automatic) {
    if (!outputCombo) return;
    // These settings use the same organisation and application names as the stored regulation
    // scope.
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // In automatic mode savedId stays empty, so no device is matched and no disconnected entry is
    // added.
    const QString savedId =
        automatic ? QString() : settings.value(QStringLiteral("cable/manualDeviceId")).toString();
    const QString savedName = settings.value(QStringLiteral("cable/manualDeviceName")).toString();

    // The flag stays set for the whole refill, from clear() to the final setCurrentIndex().
    outputListRefilling = true;
    outputCombo->clear();
    auto addItem = [this](const QString& text, const QString& id, const QString& label) {
        outputCombo->addItem(text, id);
        outputCombo->setItemData(outputCombo->count() - 1, label, Qt::UserRole + 1);
    };
    addItem(localized("Automatic", "Automatisch"), QString(), QString());
    int selected = -1;
    // Only as many devices as both lists cover are added. For example, 3 ids with 2 names add 2
    // devices.
    const qsizetype n = std::min(deviceIds.size(), deviceNames.size());
    for (qsizetype i = 0; i < n; ++i) {
        addItem(deviceNames[i], deviceIds[i], deviceNames[i]);
        // If ids repeat, the last matching entry becomes the selection.
        if (!automatic && deviceIds[i] == savedId) selected = outputCombo->count() - 1;
    }
    if (!automatic && selected < 0 && !savedId.isEmpty()) {
        // The saved device is not plugged in: keep it visible as the choice.
        const QString label = savedName.isEmpty() ? localized("Saved device", "Gespeichertes Gerät") : savedName;
        // For example, a saved device named "Speakers" that is not present shows as "Speakers
        // (disconnected)" but keeps its id, so it can still be chosen.
        addItem(label + localized(" (disconnected)", " (nicht verbunden)"), savedId, label);
        selected = outputCombo->count() - 1;
    }
    // A selection of -1 falls back to Automatic at index 0. This happens in automatic mode, or
    // when no device id is saved.
    outputCombo->setCurrentIndex(selected < 0 ? 0 : selected);
    outputCombo->setEnabled(cableRouteAvailable());
    outputListRefilling = false;
    // The log records the active route as passed in, not the combo's selection, so it can name a
    // different device than the one shown.
    appendLog(QStringLiteral("OUTPUT_ROUTE_ACTIVE: id=%1 name='%2' mode=%3")
                  .arg(activeId, activeName, automatic ? QStringLiteral("automatic") : QStringLiteral("manual")));
}
