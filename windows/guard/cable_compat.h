#pragma once
// The cable compatibility notice: the virtual cable is there but the fallback
// engine keeps running in loopback mode. Why it left cable mode, when the
// notice is due (after 20 s), its line's accessibility, its help sheet with
// the way into Windows Security, and the user's output choice for cable mode.
//
// The window keeps a CompatNoticeState and feeds these functions what it
// knows; they say what to log and what to refresh, so they run in tests
// without the window.
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class CaptureHintSheet;
class QLabel;
class QWidget;

namespace Sonvari {
class AudioEngine;
}

// The window's notice members.
struct CompatNoticeState {
    int compatCause = 0;             // 0 other, 1 route guard
    std::int64_t compatSinceMs = -1;  // steady ms since the condition holds; -1 when it does not
    bool compatNoticeDue = false;
    int compatNoticeCause = 0;
    bool compatLineShown = false;
    int compatLineHeight = 0;
    bool compatForced = false;  // the UI preview forces the notice
    int compatForcedCause = 0;
    QPointer<CaptureHintSheet> compatHelpSheet;
};

inline constexpr std::int64_t kCompatNoticeDelayMs = 20000;

// "CABLE_MODE: ..." is the window's; this classifies the reason (1 route
// guard, 2 a passing re-bind or retry, 0 other) and updates compatCause.
int classifyCableModeReason(CompatNoticeState& state, bool active, const QString& reason);

// What one tick sees.
struct CompatTickInputs {
    std::int64_t nowMs = 0;  // steady clock
    bool previewMode = false;
    bool cablePresent = false;
    bool engineExists = false;
    bool cableActive = false;     // the engine runs in cable mode
    bool tourArmedOrRunning = false;
    bool routeAvailable = false;  // the window's cached cable route flag
};
struct CompatTickOutcome {
    QStringList logLines;
    bool hideHelp = false;       // hide the help sheet
    bool refreshScope = false;   // refresh the regulation scope (which sets the line)
};
CompatTickOutcome updateCableCompatNotice(CompatNoticeState& state, const CompatTickInputs& in);

// The machine goes to sleep: the notice is hidden and its 20 s start again
// after the wake (a forced preview notice stays). Returns whether it was due.
bool resetCableCompatNotice(CompatNoticeState& state);

// The line was set or cleared: its accessibility and the height it adds.
// Returns true when the window must recompute its height.
bool setCableCompatNoticeText(CompatNoticeState& state, QLabel* regHintLabel, bool shown);

// Opens the help sheet ("compatHint") over `window`, unless the capture hint
// ("captureHint") is up. `topProvider` places it; `log` gets the help line.
void openCompatNoticeHelp(QWidget* window, CompatNoticeState& state, std::function<int()> topProvider,
                          const std::function<void(const QString&)>& log);
// The help's primary action.
void openWindowsSecurity(CompatNoticeState& state, const std::function<void(const QString&)>& log);

// Stores the user's output for cable mode (empty id: automatic) and tells the
// running engine (may be null) to re-bind.
void saveOutputRouteChoice(Sonvari::AudioEngine* engine, const QString& id, const QString& name);
