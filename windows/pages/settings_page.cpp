/*
 * Builds the settings page as one column: autostart, the start view and language tabs, three
 * consent-tier checks, the saved-volume count with its reset, and the version with a log-folder
 * link. Autostart, start view and language are written here, through the autostart functions or
 * the app settings. Tier changes, the held count and the reset go through the callables
 * onTierChanged, heldCount and onResetHeld, each skipped while unset. refresh() reloads every
 * control from the stored state, hides an old autostart error and disarms a pending reset. The
 * reset acts only on a second click within four seconds of the first.
 */
#include "windows/pages/settings_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/autostart.h"
#include "app/i18n_tables.h"
#include "platform/kernel.h"
#include "platform/qt/shell.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"
#include "windows/ui_common.h"

namespace {

using uicommon::appSettings;

// A text label that never reads its text as rich text.
QLabel* makeTextLabel(const QString& text, QWidget* parent, const QString& style) {
    auto* label = new QLabel(text, parent);
    // Plain text, so markup in a translated string is shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

QString colouredStyle(const char* pattern, const QColor& color) {
    // The pattern's %1 becomes the colour's "#rrggbb" name.
    return QString::fromLatin1(pattern).arg(color.name());
}

// Spacing, line, spacing: 13/13 between sections, 18/8 before the version row.
void addSeparatorBlock(QVBoxLayout* layout, QWidget* parent, int before, int after) {
    layout->addSpacing(before);
    layout->addWidget(makeSeparatorLine(parent, false));
    layout->addSpacing(after);
}

// A transparent row: the label left, a stretch, the button right.
QWidget* makeLabelButtonRow(QWidget* parent, QLabel* label, QPushButton* button) {
    auto* row = new QWidget(parent);
    row->setStyleSheet(QStringLiteral("background:transparent;"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    // Reparented into the row, so the row owns and lays out both.
    label->setParent(row);
    button->setParent(row);
    h->addWidget(label, 0, Qt::AlignVCenter);
    h->addStretch(1);
    h->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

QPushButton* makeLinkButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(mutedLinkButtonStyle());
    return button;
}

}  // namespace

SettingsPageWidget::SettingsPageWidget(QWidget* parent) : QWidget(parent) {
    const i18n_settings::Strings& s = i18n_settings::strings();
    const i18n_consent::Strings& c = i18n_consent::strings();
    setStyleSheet(QStringLiteral("background:transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(0);

    // Startup
    layout->addWidget(makeSectionLabel(s.settingsStartup, this));
    layout->addSpacing(9);
    autostartCheck = new PageCheck(s.settingsStartWithWindows, this);
    autostartCheck->setObjectName(QStringLiteral("settingsAutostart"));
    // The handler rereads the registration afterwards, so the check may not end as clicked.
    connect(autostartCheck, &PageCheck::clicked, this, [this](bool on) { autostartClicked(on); });
    layout->addWidget(autostartCheck, 0, Qt::AlignLeft);
    layout->addSpacing(7);
    layout->addWidget(makeHintLabel(s.settingsStartWithWindowsHint, this));
    // Shown only after a refused change, word-wrapped with 5 px above.
    autostartError = makeTextLabel(s.settingsAutostartRefused, this,
                                   colouredStyle("color:%1;font-size:11px;background:transparent;", ThemeColors::error));
    autostartError->setWordWrap(true);
    autostartError->setContentsMargins(0, 5, 0, 0);
    autostartError->hide();
    layout->addWidget(autostartError);
    addSeparatorBlock(layout, this, 13, 13);

    // Show at start, then the language: a heading, three tabs and a hint each.
    const auto addTabsSection = [&](const QString& heading, PageTabs* tabs, const QString& hint) {
        layout->addWidget(makeSectionLabel(heading, this));
        layout->addSpacing(9);
        layout->addWidget(tabs);
        layout->addSpacing(3);
        layout->addWidget(makeHintLabel(hint, this));
        addSeparatorBlock(layout, this, 13, 13);
        return tabs;
    };
    startTabs = addTabsSection(s.settingsShowAtStart,
                               makePageTabs(this, s.settingsStartLast, s.settingsStartWindow, s.settingsStartTray,
                                            QStringLiteral("settingsStart"), [this](int i) { setStartView(i); }),
                               s.settingsStartHint);
    languageTabs = addTabsSection(
        s.settingsLanguage,
        makePageTabs(this, s.settingsLanguageAuto, s.settingsLanguageGerman, s.settingsLanguageEnglish,
                     QStringLiteral("settingsLang"), [this](int i) { setLanguage(i); }),
        s.settingsLanguageRestart);

    // The three consent tiers, as the consent dialog words them.
    const struct {
        const QString& heading;
        const QString& check;
        const QString& text;
        const char* objectName;
    } tiers[3] = {
        {c.consentStatisticsHeading, c.consentAnonymous, c.consentAnonymousText, "settingsStats"},
        {c.consentExtendedHeading, c.consentExtended, c.consentExtendedText, "settingsExtended"},
        {c.consentAiHeading, c.consentAi, c.consentAiText, "settingsAiTraining"},
    };
    for (int i = 0; i < 3; ++i) {
        layout->addWidget(makeTextLabel(
            tiers[i].heading, this,
            colouredStyle("color:%1;font-size:12px;font-weight:600;background:transparent;", ThemeColors::text)));
        layout->addSpacing(9);
        PageCheck* check = new PageCheck(tiers[i].check, this);
        check->setObjectName(QString::fromLatin1(tiers[i].objectName));
        // The array index is the tier value, so this order must match the Tier enum and
        // refresh()'s tierKeys.
        const auto tier = static_cast<Sonvari::Consent::Tier>(i);
        connect(check, &PageCheck::clicked, this, [this, tier](bool on) {
            if (onTierChanged) onTierChanged(tier, on);
        });
        tierChecks[static_cast<std::size_t>(i)] = check;
        layout->addWidget(check, 0, Qt::AlignLeft);
        layout->addSpacing(7);
        QLabel* description = makeTextLabel(
            tiers[i].text, this, colouredStyle("color:%1;font-size:11px;background:transparent;", ThemeColors::muted));
        description->setWordWrap(true);
        layout->addWidget(description);
        addSeparatorBlock(layout, this, 13, 13);
    }

    // Saved volumes
    layout->addWidget(makeSectionLabel(s.settingsSavedVolumes, this));
    layout->addSpacing(9);
    heldCountLabel = makeTextLabel(s.settingsSavedNone, this,
                                   colouredStyle("color:%1;font-size:12px;background:transparent;", ThemeColors::muted));
    heldCountLabel->setObjectName(QStringLiteral("settingsHeldCount"));
    heldResetButton = makeLinkButton(s.settingsResetAll, QStringLiteral("settingsHeldReset"), this);
    // Stays disabled until refreshHeldCount finds at least one held volume.
    heldResetButton->setEnabled(false);
    connect(heldResetButton, &QPushButton::clicked, this, [this] { resetClicked(); });
    layout->addWidget(makeLabelButtonRow(this, heldCountLabel, heldResetButton));
    heldResetTimer = new QTimer(this);
    heldResetTimer->setSingleShot(true);
    // A single 4000 ms shot that disarms an unconfirmed reset.
    heldResetTimer->setInterval(4000);
    connect(heldResetTimer, &QTimer::timeout, this, [this] { disarmHeldReset(); });
    layout->addSpacing(7);
    layout->addWidget(makeHintLabel(s.settingsSavedHint, this));
    addSeparatorBlock(layout, this, 18, 8);

    // Version and log folder
    versionLabel = makeTextLabel(QString(), this,
                                 colouredStyle("color:%1;font-size:11px;background:transparent;", ThemeColors::muted));
    openLogsButton = makeLinkButton(s.settingsOpenLogFolder, QStringLiteral("settingsOpenLogs"), this);
    connect(openLogsButton, &QPushButton::clicked, this, [this] { openLogFolder(); });
    layout->addWidget(makeLabelButtonRow(this, versionLabel, openLogsButton));
    layout->addStretch(1);
}

void SettingsPageWidget::autostartClicked(bool on) {
    const bool ok = setAutostart(on);
    // The check shows what the Run key really holds, so a refused change springs back.
    autostartCheck->setChecked(isAutostartRegistered());
    // The error shows only when the change was refused; a success hides an earlier error.
    autostartError->setVisible(!ok);
    if (log)
        log(QStringLiteral("SETTINGS: autostart %1%2")
                .arg(on ? QStringLiteral("on") : QStringLiteral("off"),
                     ok ? QString() : QStringLiteral(" refused by Windows")));
}

void SettingsPageWidget::setStartView(int index) {
    static const char* const kWords[] = {"auto", "window", "tray"};
    // Out-of-range indices clamp to the ends: −1 stores "auto", 5 stores "tray". The words match
    // what refresh() parses.
    index = std::clamp(index, 0, 2);
    const QString word = QString::fromLatin1(kWords[index]);
    appSettings().setValue(QStringLiteral("ui/startMode"), word);
    // Clamped again to the tab count, so a control with fewer labels is never pointed past its
    // end.
    startTabs->current = std::clamp(index, 0, std::max(0, static_cast<int>(startTabs->labels.size()) - 1));
    startTabs->update();
    if (log) log(QStringLiteral("SETTINGS: start view %1").arg(word));
}

void SettingsPageWidget::setLanguage(int index) {
    static const char* const kWords[] = {"auto", "de", "en"};
    index = std::clamp(index, 0, 2);
    QSettings settings = appSettings();
    // Auto removes the key rather than storing "auto"; refresh() reads a missing key as index 0.
    if (index == 0)
        settings.remove(QStringLiteral("Language"));
    else
        settings.setValue(QStringLiteral("Language"), QString::fromLatin1(kWords[index]));
    languageTabs->current = std::clamp(index, 0, std::max(0, static_cast<int>(languageTabs->labels.size()) - 1));
    languageTabs->update();
    if (log) log(QStringLiteral("SETTINGS: language %1 (after restart)").arg(QString::fromLatin1(kWords[index])));
}

void SettingsPageWidget::disarmHeldReset() {
    // Clears the armed flag and stops the timer before restoring the button. Called from the
    // timer, the second click and refresh(), so it must be harmless when nothing is armed.
    heldResetArmed = false;
    if (heldResetTimer) heldResetTimer->stop();
    if (!heldResetButton) return;
    heldResetButton->setText(i18n_settings::strings().settingsResetAll);
    heldResetButton->setStyleSheet(mutedLinkButtonStyle());
}

void SettingsPageWidget::refreshHeldCount() {
    // No callback, or a negative count, shows as none.
    const int n = heldCount ? std::max(0, heldCount()) : 0;
    const i18n_settings::Strings& s = i18n_settings::strings();
    // Zero, one or many select different strings; only the last takes the number.
    heldCountLabel->setText(n == 0 ? s.settingsSavedNone
                                   : n == 1 ? s.settingsSavedOne : s.settingsSavedMany.arg(n));
    heldCountLabel->setStyleSheet(
        colouredStyle("color:%1;font-size:12px;background:transparent;", n > 0 ? ThemeColors::text : ThemeColors::muted));
    heldResetButton->setEnabled(n > 0);
}

void SettingsPageWidget::resetClicked() {
    // The first click arms: a confirm text, warning colour, and the timer started. Nothing is
    // reset yet.
    if (!heldResetArmed) {
        heldResetArmed = true;
        heldResetButton->setText(i18n_settings::strings().settingsResetConfirm);
        heldResetButton->setStyleSheet(mutedLinkButtonStyle() +
                                       QStringLiteral("QPushButton{color:%1;}QPushButton:hover{color:%2;}")
                                           .arg(ThemeColors::warn.name(), ThemeColors::text.name()));
        heldResetTimer->start();
        return;
    }
    // A second click inside the window disarms, runs the reset, then recounts so the label shows
    // the state after it.
    disarmHeldReset();
    if (onResetHeld) onResetHeld();
    refreshHeldCount();
}

void SettingsPageWidget::refresh() {
    // Clears the transient state first: an old error and a pending reset.
    autostartError->hide();
    disarmHeldReset();
    refreshHeldCount();
    autostartCheck->setChecked(isAutostartRegistered());

    QSettings settings = appSettings();
    // The order must match tierChecks, and so the Tier values.
    const char* const tierKeys[] = {"telemetry/anonymous", "telemetry/extended", "telemetry/aiTraining"};
    for (std::size_t i = 0; i < tierChecks.size(); ++i)
        tierChecks[i]->setChecked(settings.value(QString::fromLatin1(tierKeys[i]), false).toBool());

    // Written straight into the tabs: the change callbacks would write the
    // settings back and log a change nobody made.
    const QString start = settings.value(QStringLiteral("ui/startMode"), QStringLiteral("auto")).toString();
    // Any value other than "window" or "tray", including a missing one, means auto (0).
    const int startIndex = start == QLatin1String("window") ? 1 : start == QLatin1String("tray") ? 2 : 0;
    // Trimmed and lowercased before matching, so " German " gives 1; anything unknown or missing
    // gives auto.
    const QString language = settings.value(QStringLiteral("Language")).toString().trimmed().toLower();
    const int languageIndex = (language == QLatin1String("de") || language == QLatin1String("german"))    ? 1
                              : (language == QLatin1String("en") || language == QLatin1String("english")) ? 2
                                                                                                          : 0;
    for (auto [tabs, index] : {std::pair{startTabs, startIndex}, std::pair{languageTabs, languageIndex}}) {
        // Clamped to the tabs' label count, as setStartView does.
        tabs->current = std::clamp(index, 0, std::max(0, static_cast<int>(tabs->labels.size()) - 1));
        tabs->update();
    }
    versionLabel->setText(QStringLiteral("Sonvari %1").arg(QCoreApplication::applicationVersion()));
}

void SettingsPageWidget::openLogFolder() {
    // The folder is created first, so the shell has something to open even before any log exists.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    const bool ok = sv::qt::openFolder(folder);
    // Logged after the open, so that the line tells what the shell did.
    if (!log) return;
    if (ok)
        log(QStringLiteral("SETTINGS: log folder opened"));
    else
        log(QStringLiteral("SETTINGS: log folder open failed (error %1)").arg(GetLastError()));
}
