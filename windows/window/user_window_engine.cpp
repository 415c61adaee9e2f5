// The window's side of the fallback engine and of the link with the audio
// processing object: start and stop, the settings the user changes, the
// engine's messages and its status line.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "engine/shared_memory.h"
#include "engine/shared_memory_link.h"
#include "platform/qt/tray.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"
#include "windows/window/user_window_core.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/output_device_selector.h"

namespace {

// The word used for booleans in the engine's log lines.
QString yesNo(bool v) { return v ? QStringLiteral("YES") : QStringLiteral("no"); }

// One process-wide record of the engine's last message, like the log it feeds.
windowcore::EngineErrorLog& engineErrorLog() {
    // A function-local static, built on first use and shared by every caller in the process, so
    // repeat counting continues across calls.
    static windowcore::EngineErrorLog log;
    return log;
}

}  // namespace

void UserWindow::connectSharedMemory() { Sonvari::connectSharedMemory(sharedMemory, apoWatch); }

// A callback is built only while an engine runs; otherwise toEngine stays empty. The lambda
// captures the engine pointer that exists at this moment rather than the member.
void UserWindow::sendSettings() {
    std::function<void(float, bool)> toEngine;
    if (engine) {
        Sonvari::AudioEngine* running = engine;
        toEngine = [running](float target, bool on) {
            // Atomic exchanges publish the target and the on/off state to the engine, which reads
            // them on its own thread.
            running->targetLufs.exchange(target, std::memory_order_acq_rel);
            running->enabled.exchange(on, std::memory_order_acq_rel);
        };
    }
    Sonvari::sendSettings(sharedMemory.get(), targetLufs, regulationEnabled, toEngine);
}

void UserWindow::startAudioEngine() {
    if (engine) return;
    engine = new Sonvari::AudioEngine(this);
    // A mode chosen before the engine existed takes effect as it starts.
    Sonvari::pushWindowSettings(*engine, targetLufs, regulationEnabled, normMode, regulationFull);
    // Connections are made before start, so no signal emitted during the engine's first moments is
    // missed.
    connect(engine, &Sonvari::AudioEngine::engineDiagnostic, this, &UserWindow::logEngineError);
    connect(engine, &Sonvari::AudioEngine::endpointBound, this, &UserWindow::onEndpointBound);
    connect(engine, &Sonvari::AudioEngine::loopbackModeChanged, this, &UserWindow::onLoopbackModeChanged);
    connect(engine, &Sonvari::AudioEngine::cableModeChanged, this, &UserWindow::onCableModeChanged);
    connect(engine, &Sonvari::AudioEngine::outputDevicesChanged, this, &UserWindow::onOutputDevicesChanged);
    engine->start(QThread::InheritPriority);
}

void UserWindow::stopAudioEngine() {
    if (!engine) return;
    Sonvari::AudioEngine* leaving = engine;
    // The member is cleared before disposal, so any call made during the teardown finds no engine.
    engine = nullptr;
    // A thread that does not end within the bounded wait is let go to finish
    // on its own; it is never deleted while it runs.
    if (!Sonvari::disposeAudioEngine(leaving))
        appendLog(QStringLiteral("ENGINE_EXIT: audio thread still running after stop() - left to end on its own"));
}

void UserWindow::onEnableToggled(bool checked) {
    // The switch-on time is recorded only on an off-to-on change; a repeated "on" keeps the first
    // time.
    if (checked && !regulationEnabled) switchOnTimeMs = clock->nowMs();
    regulationEnabled = checked;
    adoptTracker.enabled = checked;
    // Switching off resets the adopt tracker's engine state, its timers and its button state, so
    // the next switch-on starts from a clean state.
    if (!checked) {
        adoptTracker.lastEngineState = 0;
        adoptTracker.waitStartMs = -1;
        adoptTracker.graceStartMs = -1;
        adoptTracker.last.buttonState = 0;
        adoptTracker.last.pending = false;
        adoptTracker.last.held = false;
    }
    // The adopt buttons show only when regulation is on and the tracker is armed.
    const bool showAdopt = adoptTracker.enabled && adoptTracker.armed;
    for (AdoptButton* button : {adoptButton, adoptGraphButton})
        if (button) button->setVisible(showAdopt);
    if (enableButton) {
        const i18n_main::Strings& texts = i18n_main::strings();
        enableButton->setText(checked ? texts.badgeActive : texts.badgeBypass);
    }
    sendSettings();
}

// Saves the scope, updates a running engine atomically and logs it under the caller's tag. For
// example, with tag "X" and full set to false, the line reads "X: reduce-only".
void UserWindow::setRegulationScope(bool full, const char* logTag) {
    regulationFull = full;
    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).setValue(QStringLiteral("regulationFull"), full);
    if (engine) engine->regulationFull.exchange(full, std::memory_order_acq_rel);
    appendLog(QStringLiteral("%1: %2").arg(QLatin1String(logTag),
                                           full ? QStringLiteral("full (boost + cut)") : QStringLiteral("reduce-only")));
    refreshRegulationScope();
}

// An index of 0 is treated as automatic, so the name is read only for a higher index. The log
// prints "automatic" whenever the id is empty.
void UserWindow::requestOutputRoute(int index) {
    // A rebuild of the list is not the user's choice: it would overwrite a
    // manual choice with "automatic" and re-route the engine.
    if (outputListRefilling || !engine || index < 0 || !outputCombo) return;
    const QString id = outputCombo->itemData(index, Qt::UserRole).toString();
    const QString name = index > 0 ? outputCombo->itemData(index, Qt::UserRole + 1).toString() : QString();
    saveOutputRouteChoice(engine, id, name);
    appendLog(QStringLiteral("OUTPUT_ROUTE_REQUEST: %1").arg(id.isEmpty() ? QStringLiteral("automatic") : name));
}

// Each text passes through the shared repeat counter. A repeated message writes nothing; the next
// different text first writes how many repeats there were.
void UserWindow::logEngineError(const QString& text) {
    for (const QString& line : engineErrorLog().lines(text)) appendLog(line);
}

void UserWindow::onEndpointBound(const QString& info) { appendLog(QStringLiteral("ENDPOINT_BOUND: ") + info); }

void UserWindow::onLoopbackModeChanged(bool postMaster, const QString& reason) {
    appendLog(QStringLiteral("LOOPBACK_MODE: postMaster=%1 reason=%2").arg(yesNo(postMaster), reason));
}

void UserWindow::onCableModeChanged(bool active, const QString& reason) {
    appendLog(QStringLiteral("CABLE_MODE: %1 %2").arg(active ? QStringLiteral("ACTIVE") : QStringLiteral("off"), reason));
    // The reason is classified before the endpoint state is refreshed, so the refresh sees the new
    // classification.
    classifyCableModeReason(compat, active, reason);
    refreshCableEndpointState();
}

QString UserWindow::engineStatusLine(Sonvari::AudioEngine& e) {
    // The status is read once, so the phase and the delta come from the same 64-bit value.
    const std::uint64_t adopt = e.adoptStatus.load(std::memory_order_acquire);
    const std::uint32_t phase = windowcore::adoptPhase(adopt);
    const float delta = windowcore::adoptDeltaDb(adopt);
    auto f1 = [](float v) { return QString::number(static_cast<double>(v), 'f', 1); };
    const QString core =
        QStringLiteral(" hold=%1 pre=%2 level=%3 refine=%4s apps=%5 adopt=%6:%7")
            .arg(f1(e.statusHoldDb.load()), f1(e.statusPreDb.load()), f1(e.statusLevel.load()),
                 QString::number(static_cast<double>(e.statusRefineSec.load()), 'f', 0),
                 QString::number(static_cast<std::uint32_t>(e.statusApps.load())),
                 QLatin1String(windowcore::adoptPhaseWord(phase)), f1(delta));
    // Without valid session data, the line is "sess=n/a" followed by the hold, level, refine, apps
    // and adopt fields.
    if (!e.statusValid.load(std::memory_order_acquire)) return QStringLiteral("sess=n/a") + core;
    QString label;
    {
        // The session text is copied under the engine's mutex. An empty text is shown as "-".
        QMutexLocker lock(&e.textMutex);
        label = e.sessionsText;
    }
    if (label.isEmpty()) label = QStringLiteral("-");
    // For example, 2 audible sessions out of 5 give "sess=2/5 same=… v=0.80 comp=-3.0 mirrors=…",
    // then the shared core fields, then the session text in brackets.
    return QStringLiteral("sess=%1/%2 same=%3 v=%4 comp=%5 mirrors=%6")
               .arg(e.statusAudible.load())
               .arg(e.statusSessions.load())
               .arg(e.statusSame.load())
               .arg(QString::number(static_cast<double>(e.statusVolume.load()), 'f', 2), f1(e.statusCompDb.load()))
               .arg(static_cast<std::uint32_t>(e.statusMirrors.load())) +
           core + QStringLiteral(" [") + label + QLatin1Char(']');
}
