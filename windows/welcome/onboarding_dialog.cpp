/*
 * Builds the onboarding dialog as a stack of pages and decides which pages it gets. planOnboarding
 * reads the stored flags and returns an OnboardingPlan. buildOnboardingDialog then adds the page
 * groups in a fixed order: survey, basics, volume tip, what's new. Every page ends in a primary
 * button that runs the page's action and then moves the stack to the next index, or closes the
 * dialog after the last page. The survey, mode and scope choices live in shared_ptr state captured
 * by the button lambdas, so they outlive the build functions. Only the button actions and
 * planOnboarding touch the settings store.
 */
#include "windows/welcome/onboarding_dialog.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <memory>
#include <vector>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "platform/qt/screens.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::appSettings;

// Only planOnboarding reads this key. Nothing in this file writes it, so the survey page keeps
// showing until something outside the dialog stores it.
const QString kDoneKey = QStringLiteral("onboardingDone");
const QString kSurveyDoneKey = QStringLiteral("surveyDone");
const QString kTipShownKey = QStringLiteral("volumeTipShown");
// Pressing the mode page's button also writes this key, not only the what's-new page's button.
const QString kNewsShownKey = QStringLiteral("newsShown_v260");

// The dialog's own frame: a rounded dark-teal card.
class RoundedDialog : public QDialog {
public:
    using QDialog::QDialog;

protected:
    // The dialog has a translucent background and a transparent style sheet, so this path is the
    // only visible frame, and the pixels outside the 20 px rounded corners stay see-through.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 20, 20);
        QLinearGradient fill(0, 0, 0, height());
        fill.setColorAt(0, QColor(0x0c1f24));
        fill.setColorAt(1, QColor(0x071518));
        p.fillPath(shape, fill);
        p.setPen(QPen(QColor(0x1a3a44), 1));
        p.drawPath(shape);
    }
};

// QColor::name gives "#rrggbb", which the style sheets below put where they need the accent
// colour.
QString accent() { return ThemeColors::accent.name(); }

// The gradient runs left to right from a fixed dark green to the accent, and the accent alone
// fills the button on hover.
QString primaryButtonStyle() {
    return QStringLiteral(
               "QPushButton{  background:qlineargradient(x1:0,y1:0,x2:1,y2:0,    stop:0 #005a42,stop:1 %1);  "
               "border:none;border-radius:10px;  color:#091a1f;font-size:14px;font-weight:700;  padding:12px "
               "32px;letter-spacing:1px;}QPushButton:hover{background:%1;}QPushButton:disabled{background:#1a2a30;"
               "color:#3a5a64;}")
        .arg(accent());
}

// The survey options' and the choice buttons' looks, chosen or not.
QString choiceStyle(bool chosen, const char* fontSize, bool withPadding) {
    // Only the survey's buttons pass withPadding; the choice rows take their size from a fixed
    // height instead.
    const QString padding = withPadding ? QStringLiteral("padding:10px 4px;") : QString();
    // A chosen button gets a 2 px accent border and bold text. An unchosen one gets a 1 px theme
    // border, muted text and a hover rule that previews the accent.
    if (chosen)
        return QStringLiteral("QPushButton{background:#0a2e2e;border:2px solid %1;border-radius:10px;color:%2;"
                              "font-size:%3;font-weight:700;%4}")
            .arg(accent(), ThemeColors::text.name(), QLatin1String(fontSize), padding);
    return QStringLiteral("QPushButton{background:#0a1e22;border:1px solid %1;border-radius:10px;color:%2;"
                          "font-size:%3;font-weight:600;%4}QPushButton:hover{border-color:%5;color:%6;}")
        .arg(ThemeColors::border.name(), ThemeColors::muted.name(), QLatin1String(fontSize), padding, accent(),
             ThemeColors::text.name());
}

// One page: its layout with the page's top margin, the title first.
struct Page {
    QWidget* widget;
    QVBoxLayout* layout;
};

// The page is added to the stack at once, so the stack's order is the order of the build calls,
// and addPrimary's next-index step depends on that order.
Page makePage(QStackedWidget* stack, const char* objectName, int topMargin, const QString& title) {
    auto* widget = new QWidget(stack);
    widget->setObjectName(QString::fromLatin1(objectName));
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(32, topMargin, 32, 32);
    layout->setSpacing(0);
    auto* label = new QLabel(title, widget);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Plain text keeps a translated title from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("color:%1;font-size:20px;font-weight:800;letter-spacing:0.5px;").arg(accent()));
    layout->addWidget(label);
    stack->addWidget(widget);
    return {widget, layout};
}

QLabel* addBody(const Page& page, const QString& text) {
    auto* label = new QLabel(text, page.widget);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // The what's-new page switches its body to rich text after this call.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color:%1;font-size:13px;font-weight:400;line-height:1.5;")
                             .arg(ThemeColors::text.name()));
    page.layout->addWidget(label);
    return label;
}

// The page's closing stretch and primary button: its action, then the next
// page or, on the last one, the end of the dialog.
QPushButton* addPrimary(const Page& page, QStackedWidget* stack, QDialog* dialog, const QString& text,
                        std::function<void()> action) {
    // The stretch pushes the button to the bottom of the page, whatever the amount of text above
    // it.
    page.layout->addStretch();
    auto* button = new QPushButton(text, page.widget);
    button->setObjectName(QStringLiteral("svOnboardingNext"));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(primaryButtonStyle());
    page.layout->addWidget(button, 0, Qt::AlignHCenter);
    // The next index is read from the stack at click time, so the button works whatever pages the
    // plan built. The action runs before the page changes, and closing the last page deletes the
    // dialog because of WA_DeleteOnClose.
    QObject::connect(button, &QPushButton::clicked, dialog, [stack, dialog, action = std::move(action)] {
        if (action) action();
        const int next = stack->currentIndex() + 1;
        if (next < stack->count())
            stack->setCurrentIndex(next);
        else
            dialog->close();
    });
    return button;
}

// A row of checkable choice buttons of which one is chosen.
std::vector<QPushButton*> addChoiceRow(const Page& page, const QStringList& labels, int height, bool expanding,
                                       int chosen, const char* namePrefix, std::function<void(int)> onChoose) {
    // Clicking the button that is already checked would uncheck it, since the buttons are
    // checkable. The click handler then calls restyle(i), which checks it again, so exactly one
    // button stays checked at all times.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < labels.size(); ++i) {
        auto* b = new QPushButton(labels[i], page.widget);
        b->setObjectName(QStringLiteral("%1%2").arg(QLatin1String(namePrefix)).arg(i));
        b->setCheckable(true);
        b->setFixedHeight(height);
        b->setCursor(Qt::PointingHandCursor);
        if (expanding) b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(b);
        buttons.push_back(b);
    }
    auto restyle = [buttons](int index) {
        for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
            buttons[i]->setChecked(i == index);
            buttons[i]->setStyleSheet(choiceStyle(i == index, "13px", false));
        }
    };
    // Sets the starting choice without calling onChoose, so the caller's state must start at the
    // value that matches `chosen`.
    restyle(chosen);
    for (int i = 0; i < static_cast<int>(buttons.size()); ++i)
        QObject::connect(buttons[i], &QPushButton::clicked, page.widget, [i, restyle, onChoose] {
            restyle(i);
            onChoose(i);
        });
    page.layout->addLayout(row);
    return buttons;
}

void writeFlag(const QString& key) { appSettings().setValue(key, true); }

// None of the nine options is chosen at first, so Continue stays disabled until one is. The
// "other" option also needs non-blank text in the line edit.
void buildSurveyPage(QStackedWidget* stack, QDialog* dialog, const OnboardingHooks& hooks) {
    const i18n_main::Strings& s = i18n_main::strings();
    const Page page = makePage(stack, "svOnboardingSurvey", 48, s.surveyTitle);
    page.layout->addSpacing(14);
    auto* subtitle = new QLabel(s.surveyText, page.widget);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setStyleSheet(QStringLiteral("color:%1;font-size:12px;font-weight:400;line-height:1.4;")
                                .arg(ThemeColors::muted.name()));
    page.layout->addWidget(subtitle);
    page.layout->addSpacing(22);

    const std::pair<QString, const char*> options[] = {
        {s.surveyFacebook, "facebook"},       {s.surveyInstagram, "instagram"},
        {s.surveyTikTok, "tiktok"},           {s.surveyReddit, "reddit"},
        {s.surveyLinkedIn, "linkedin"},       {s.surveyGoogleSearch, "google_search"},
        {s.surveyFriends, "friends"},         {s.surveyMicrosoftStore, "microsoft_store"},
        {s.surveyOtherOption, "other"},
    };
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    std::vector<std::pair<QPushButton*, QString>> buttons;
    // The count 9 matches the options array. Index i goes to row i/3 and column i%3, so index 7
    // lands in row 2, column 1.
    for (int i = 0; i < 9; ++i) {
        auto* b = new QPushButton(options[i].first, page.widget);
        b->setObjectName(QStringLiteral("svSurvey_") + QLatin1String(options[i].second));
        b->setCheckable(true);
        b->setFixedHeight(40);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(choiceStyle(false, "12px", true));
        grid->addWidget(b, i / 3, i % 3);
        buttons.emplace_back(b, QString::fromLatin1(options[i].second));
    }
    page.layout->addLayout(grid);
    page.layout->addSpacing(14);
    auto* other = new QLineEdit(page.widget);
    other->setObjectName(QStringLiteral("svSurveyOther"));
    other->setPlaceholderText(s.surveyOtherPlaceholder);
    other->setStyleSheet(QStringLiteral("QLineEdit{background:#0a1e22;border:1px solid %1;border-radius:8px;color:%2;"
                                        "font-size:13px;padding:8px 12px;}QLineEdit:focus{border-color:%3;}")
                             .arg(ThemeColors::border.name(), ThemeColors::text.name(), accent()));
    other->hide();
    page.layout->addWidget(other);

    // Empty means nothing is chosen yet. The refresh lambda relies on that to keep the button
    // disabled.
    auto chosen = std::make_shared<QString>();
    QPushButton* next = addPrimary(page, stack, dialog, s.surveyContinue, [chosen, other, send = hooks.sendSurvey] {
        // The free text is passed only for "other", and only trimmed; every other key is sent with
        // an empty string.
        if (send) send(*chosen, *chosen == QLatin1String("other") ? other->text().trimmed() : QString());
    });
    next->setEnabled(false);

    auto refreshButton = [chosen, other, next] {
        next->setEnabled(!chosen->isEmpty() &&
                         (*chosen != QLatin1String("other") || !other->text().trimmed().isEmpty()));
    };
    // Each lambda holds its own copy of the button/key list, so restyling every button still works
    // after this function returns.
    for (const auto& [button, key] : buttons) {
        QObject::connect(button, &QPushButton::clicked, page.widget,
                         [chosen, key = key, buttons, other, refreshButton] {
                             *chosen = key;
                             for (const auto& [b, k] : buttons) {
                                 b->setChecked(k == key);
                                 b->setStyleSheet(choiceStyle(k == key, "12px", true));
                             }
                             const bool isOther = key == QLatin1String("other");
                             other->setVisible(isOther);
                             // The field is hidden for every other option; any text typed into it
                             // stays, but it is sent only while "other" is the choice.
                             if (isOther) other->setFocus();
                             refreshButton();
                         });
    }
    // Typing changes the button's state only while "other" is chosen; otherwise the chosen key
    // alone decides it.
    QObject::connect(other, &QLineEdit::textChanged, page.widget, [chosen, refreshButton] {
        if (*chosen == QLatin1String("other")) refreshButton();
    });
}

// Builds three pages (welcome, mode, regulation scope), which matches the 3 that
// OnboardingPlan::pageCount counts for the basics.
void buildBasicsPages(QStackedWidget* stack, QDialog* dialog, bool preview, const OnboardingHooks& hooks) {
    const i18n_main::Strings& s = i18n_main::strings();

    const Page welcome = makePage(stack, "svOnboardingWelcome", 56, s.welcomeTitle);
    welcome.layout->addSpacing(22);
    addBody(welcome, s.welcomeText);
    addPrimary(welcome, stack, dialog, s.welcomeNext, {});

    const Page mode = makePage(stack, "svOnboardingMode", 56, s.modeChoiceTitle);
    mode.layout->addSpacing(14);
    addBody(mode, s.modeChoiceText);
    mode.layout->addSpacing(24);
    // Starts at 1 to match the row's initial choice below; the two values must change together.
    auto modeIndex = std::make_shared<int>(1);
    addChoiceRow(mode, {s.modeLight, s.modeNormal, s.modeStrong}, 54, false, 1, "svOnboardingMode",
                 [modeIndex](int i) { *modeIndex = i; });
    // The done flag is written here, before the regulation page, so pressing this button is what
    // stops the basics from coming back. In preview nothing is written and setMode is not called.
    addPrimary(mode, stack, dialog, s.modeChoiceNext, [preview, modeIndex, setMode = hooks.setMode] {
        if (preview) return;
        writeFlag(kDoneKey);
        // Setting the news flag here means that at the next start, a user who has just finished
        // the basics gets no what's-new page, because planOnboarding asks for done and not
        // newsShown.
        writeFlag(kNewsShownKey);
        if (setMode) setMode(*modeIndex);
    });

    const Page regulation = makePage(stack, "svOnboardingRegulation", 56, s.regulationTitle);
    regulation.layout->addSpacing(18);
    addBody(regulation, s.regulationText);
    regulation.layout->addSpacing(20);
    // These two labels come from a language check rather than from the strings table.
    const bool english = isEnglish();
    const QStringList scopes{english ? QStringLiteral("Auto Level") : QStringLiteral("Auto-Pegel"),
                             english ? QStringLiteral("Limit Only") : QStringLiteral("Begrenzer")};
    // Index 0 means full regulation and index 1 means limit only; false matches the row's starting
    // choice of 1.
    auto full = std::make_shared<bool>(false);
    addChoiceRow(regulation, scopes, 44, true, 1, "svOnboardingScope", [full](int i) { *full = i == 0; });
    addPrimary(regulation, stack, dialog, s.regulationContinue,
               [preview, full, setFull = hooks.setRegulationFull] {
                   if (!preview && setFull) setFull(*full);
               });
}

void buildTipPage(QStackedWidget* stack, QDialog* dialog, bool preview) {
    const i18n_main::Strings& s = i18n_main::strings();
    const Page page = makePage(stack, "svOnboardingTip", 56, s.volumeTipTitle);
    page.layout->addSpacing(22);
    auto* icon = new QLabel(QString::fromUtf8("\xF0\x9F\x94\x8A"), page.widget);
    icon->setObjectName(QStringLiteral("svOnboardingTipIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("font-size:40px;"));
    page.layout->addWidget(icon);
    page.layout->addSpacing(18);
    addBody(page, s.volumeTipText);
    addPrimary(page, stack, dialog, s.volumeTipGotIt, [preview] {
        if (!preview) writeFlag(kTipShownKey);
    });
}

// The body is switched to rich text, so markup in the what's-new string is rendered. It is aligned
// left and top, unlike the other bodies.
void buildWhatsNewPage(QStackedWidget* stack, QDialog* dialog, bool preview) {
    const i18n_main::Strings& s = i18n_main::strings();
    const Page page = makePage(stack, "svOnboardingWhatsNew", 48, s.whatsNewTitle);
    page.layout->addSpacing(10);
    auto* rule = new QFrame(page.widget);
    rule->setFixedSize(56, 2);
    rule->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(accent()));
    page.layout->addWidget(rule, 0, Qt::AlignHCenter);
    page.layout->addSpacing(18);
    QLabel* body = addBody(page, s.whatsNewText);
    body->setTextFormat(Qt::RichText);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    addPrimary(page, stack, dialog, s.whatsNewGo, [preview] {
        if (!preview) writeFlag(kNewsShownKey);
    });
}

}  // namespace

bool onboardingPreviewRequested() {
    return QCoreApplication::arguments().contains(QStringLiteral("--preview-onboarding"));
}

// If the current key is missing, the settings are scanned for any "onboardingDone_v..." key set to
// true. The first one found in allKeys order is copied into the current key and recorded in the
// plan, and this write also happens in preview. For example, a store holding only
// "onboardingDone_vX"=true yields basics=false, and whatsNew=true unless newsShown is already set.
OnboardingPlan planOnboarding(bool preview) {
    OnboardingPlan plan;
    QSettings settings = appSettings();
    bool done = settings.value(kDoneKey, false).toBool();
    if (!done) {
        for (const QString& key : settings.allKeys()) {
            if (!key.startsWith(QLatin1String("onboardingDone_v")) || !settings.value(key, false).toBool()) continue;
            done = true;
            settings.setValue(kDoneKey, true);
            plan.migratedFrom = key;
            break;
        }
    }
    bool surveyDone = settings.value(kSurveyDoneKey, false).toBool();
    bool tipShown = settings.value(kTipShownKey, false).toBool();
    const bool newsShown = settings.value(kNewsShownKey, false).toBool();
    // What's new is offered only to a user who has already finished the basics.
    bool whatsNew = done && !newsShown;
    // Preview forces every page on but leaves the flags stored in the settings untouched.
    if (preview) {
        done = surveyDone = tipShown = false;
        whatsNew = true;
    }
    plan.survey = !surveyDone;
    plan.basics = !done;
    plan.volumeTip = !tipShown;
    plan.whatsNew = whatsNew;
    return plan;
}

QDialog* buildOnboardingDialog(QWidget* parent, const OnboardingPlan& plan, bool preview, OnboardingHooks hooks) {
    auto* dialog = new RoundedDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Sonvari"));
    dialog->setFixedSize(380, 540);
    dialog->setModal(true);
    // Setting the window flags replaces the dialog's default ones, so this line decides on its own
    // that the dialog is frameless and on top.
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    dialog->setStyleSheet(QStringLiteral("QDialog{background:transparent;}"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget(dialog);
    stack->setObjectName(QStringLiteral("svOnboardingPages"));
    layout->addWidget(stack);

    // The order of these calls is the order of the pages.
    if (plan.survey) buildSurveyPage(stack, dialog, hooks);
    if (plan.basics) buildBasicsPages(stack, dialog, preview, hooks);
    if (plan.volumeTip) buildTipPage(stack, dialog, preview);
    if (plan.whatsNew) buildWhatsNewPage(stack, dialog, preview);
    return dialog;
}

// Example: a window frame centred on (500, 300) with size 380x540 gives left 310 and top 30. If
// the work area's top is 40, the rect moves down to top 40. Because right and bottom are checked
// last, a dialog larger than the area ends up aligned to the right and bottom edges.
QRect onboardingDialogGeometry(const QRect& windowFrame, const QSize& size) {
    QRect r(QPoint(0, 0), size);
    r.moveCenter(windowFrame.center());
    QScreen* screen = QGuiApplication::screenAt(windowFrame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return r;
    const QRect area = sv::qt::availableGeometry(screen);
    if (r.left() < area.left()) r.moveLeft(area.left());
    if (r.top() < area.top()) r.moveTop(area.top());
    if (r.right() > area.right()) r.moveRight(area.right());
    if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
    return r;
}
