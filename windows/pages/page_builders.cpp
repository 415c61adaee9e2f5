// The window's side of the settings, shortcuts and help pages: building them
// with the callables that lead back into the window, and refreshing them when
// they open.
#include <QSettings>
#include <string>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"
#include "windows/pages/help_page.h"
#include "windows/pages/settings_page.h"
#include "windows/pages/shortcuts_page.h"
#include "windows/window/user_window.h"

SettingsPageWidget* UserWindow::buildSettingsPage(QWidget* parent) {
    auto* page = new SettingsPageWidget(parent);
    page->onTierChanged = [this](Sonvari::Consent::Tier tier, bool on) { setTelemetryTier(static_cast<int>(tier), on); };
    page->heldCount = [this] { return heldAppCount(); };
    page->onResetHeld = [this] { resetAllHeldVolumes(); };
    settingsPage = page;
    return page;
}

HelpPage* UserWindow::buildHelpPage(QWidget* parent) {
    auto* page = new HelpPage(parent);
    page->onStartTour = [this] { startTour(true); };
    page->onOpenShortcuts = [this] { openMenuPage(5); };
    page->onReportProblem = [this] {
        setFeedbackKind(1);
        openMenuPage(4);
    };
    helpPage = page;
    return page;
}

void UserWindow::refreshSettingsPage() {
    if (settingsPage) settingsPage->refresh();
}

void UserWindow::openShortcutsPage() {
    if (!shortcutsPage) return;
    const bool preview = uiPreviewOptions().enabled;
    QStringList takenIds;
    for (std::size_t i = 0; i < shortcutsPage->rows.size(); ++i) {
        const int id = ShortcutsPageWidget::kRowHotkeyIds[i];
        const bool available = preview || hotkeyRegistered[id];
        shortcutsPage->rows[i]->setTaken(!available);
        if (!available) takenIds << QString::number(id);
    }
    if (!takenIds.isEmpty())
        appendLog(QStringLiteral("SHORTCUTS: page open, taken ids %1").arg(takenIds.join(QLatin1Char(','))));
}

void UserWindow::resetHelpPage() {
    // The preview shows the first answer open, for its pictures.
    if (helpPage) resetHelpItems(helpPage, uiPreviewOptions().enabled);
}

int UserWindow::heldAppCount() const {
    if (engine) {
        if (engine->adoptResetAll.load()) return 0;
        int n = static_cast<int>(engine->holdTable.liveCount());
        // A single reset already on its way to the engine no longer counts.
        const std::uint64_t pending = engine->adoptResetKey.load();
        if (pending != 0 && engine->holdTable.contains(pending)) --n;
        return n;
    }
    if (uiPreviewOptions().enabled) return previewHeldCount;
    const std::string text = QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
                                 .value(QString::fromLatin1(Sonvari::kAppVolumeHoldSetting), QString())
                                 .toString()
                                 .toStdString();
    Sonvari::AppVolumeHoldEntry entries[Sonvari::kHoldSlots];
    return static_cast<int>(Sonvari::parseAppVolumeHold(text, entries, Sonvari::kHoldSlots));
}

void UserWindow::resetAllHeldVolumes() {
    const int n = heldAppCount();
    if (engine)
        engine->adoptResetAll.store(true);  // the engine clears and saves its table
    else if (uiPreviewOptions().enabled)
        previewHeldCount = 0;
    else
        QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
            .remove(QString::fromLatin1(Sonvari::kAppVolumeHoldSetting));
    appendLog(QStringLiteral("ADOPT reset all (%1 apps, from the settings page)").arg(n));
    // Nothing is held any more: the buttons and readouts drop the kept state now.
    adoptHeldKey = 0;
    reshowAdoptState();
}
