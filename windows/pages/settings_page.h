#pragma once
// The settings page of the menu panel: autostart, the start view, the
// language, the three telemetry consent tiers, the per-application volumes
// kept by "Keep this volume", the version line and the log folder. The window
// side (telemetry, the hold table) reaches the page only through the three
// callables, which the window's page builder sets; an empty one does nothing.
#include <QWidget>
#include <array>
#include <functional>

#include "app/program_log.h"
#include "online/telemetry_tier.h"

class PageCheck;
class PageTabs;
class QLabel;
class QPushButton;
class QTimer;

class SettingsPageWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageWidget(QWidget* parent = nullptr);

    // Index 0 "auto", 1 "window", 2 "tray" (clamped) into "ui/startMode".
    void setStartView(int index);
    // Index 0 automatic (the setting removed), 1 "de", 2 "en" (clamped) into
    // "Language"; the tables follow at the next start.
    void setLanguage(int index);
    // Ends the confirmation state of "Reset all".
    void disarmHeldReset();
    // The saved-volumes line and the reset button from heldCount().
    void refreshHeldCount();
    // Everything the page shows, re-read when the page opens: autostart from
    // the Run key, the tiers, start view and language from the settings, the
    // held count and the version; the error line hidden, the reset disarmed.
    void refresh();
    // Opens the program's data folder (the log's folder) through the host's shell.
    void openLogFolder();

    PageCheck* autostartCheck = nullptr;
    QLabel* autostartError = nullptr;
    PageTabs* startTabs = nullptr;
    PageTabs* languageTabs = nullptr;
    std::array<PageCheck*, 3> tierChecks{};
    QLabel* heldCountLabel = nullptr;
    QPushButton* heldResetButton = nullptr;
    QTimer* heldResetTimer = nullptr;  // single shot, 4000 ms
    bool heldResetArmed = false;
    QLabel* versionLabel = nullptr;
    QPushButton* openLogsButton = nullptr;

    std::function<void(Sonvari::Consent::Tier, bool)> onTierChanged;
    std::function<int()> heldCount;
    std::function<void()> onResetHeld;
    // Where the page's own lines go (the program log; tests listen here).
    LogCallback log = programLogCallback();

private:
    void autostartClicked(bool on);
    void resetClicked();
};
