// The window's side of the fallback engine and of the link with the audio
// processing object: start and stop, the settings the user changes, the
// engine's messages and the adopt requests.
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
#include "windows/gui/user/mini_overlay.h"
#include "windows/gui/user/user_window.h"
#include "windows/gui/user/user_window_core.h"
#include "windows/gui/widgets/icon_buttons.h"
#include "windows/gui/widgets/level_graph.h"
#include "windows/gui/widgets/lufs_ring.h"
#include "windows/gui/widgets/output_device_selector.h"

namespace {

// Renders a flag for the log lines, as in "LOOPBACK_MODE: postMaster=YES reason=…"; the upper-case
// "YES" against the lower-case "no" makes a set flag easy to spot.
QString yesNo(bool v) { return v ? QStringLiteral("YES") : QStringLiteral("no"); }

// One process-wide record of the engine's last message, like the log it feeds.
windowcore::EngineErrorLog& engineErrorLog() {
    // A function-local static is built on the first call and kept until the process ends, so every
    // call from any window shares one record. C++ makes that first construction thread-safe.
    static windowcore::EngineErrorLog log;
    return log;
}

}  // namespace

void UserWindow::connectSharedMemory() { Sonvari::connectSharedMemory(sharedMemory, apoWatch); }

void UserWindow::sendSettings() {
    // When no engine runs, toEngine stays an empty std::function and only the shared memory is
    // handed the new values.
    std::function<void(float, bool)> toEngine;
    if (engine) {
        // The lambda captures the engine pointer as it is at this call, not `this`.
        Sonvari::AudioEngine* running = engine;
        toEngine = [running](float target, bool on) {
            // Each value is swapped atomically on its own; the two stores are not one combined
            // update.
            running->targetLufs.exchange(target, std::memory_order_acq_rel);
            running->enabled.exchange(on, std::memory_order_acq_rel);
        };
    }
    Sonvari::sendSettings(sharedMemory.get(), targetLufs, regulationEnabled, toEngine);
}

void UserWindow::startAudioEngine() {
    // Only one engine exists at a time, so a repeated start does nothing.
    if (engine) return;
    engine = new Sonvari::AudioEngine(this);
    // A mode chosen before the engine existed takes effect as it starts.
    Sonvari::pushWindowSettings(*engine, targetLufs, regulationEnabled, normMode, regulationFull);
    // The signals are connected before start(), so messages the thread emits at once are not lost.
    connect(engine, &Sonvari::AudioEngine::engineDiagnostic, this, &UserWindow::logEngineError);
    connect(engine, &Sonvari::AudioEngine::endpointBound, this, &UserWindow::onEndpointBound);
    connect(engine, &Sonvari::AudioEngine::loopbackModeChanged, this, &UserWindow::onLoopbackModeChanged);
    connect(engine, &Sonvari::AudioEngine::cableModeChanged, this, &UserWindow::onCableModeChanged);
    connect(engine, &Sonvari::AudioEngine::outputDevicesChanged, this, &UserWindow::onOutputDevicesChanged);
    // AudioEngine is started like a QThread; InheritPriority gives it the priority of the calling
    // thread.
    engine->start(QThread::InheritPriority);
}

void UserWindow::stopAudioEngine() {
    if (!engine) return;
    Sonvari::AudioEngine* leaving = engine;
    // The member is cleared before disposal, so sendSettings, requestAdopt and the others that run
    // meanwhile see "no engine" rather than one that is shutting down.
    engine = nullptr;
    // A thread that does not end within the bounded wait is let go to finish
    // on its own; it is never deleted while it runs.
    if (!Sonvari::disposeAudioEngine(leaving))
        appendLog(QStringLiteral("ENGINE_EXIT: audio thread still running after stop() - left to end on its own"));
}

void UserWindow::onEnableToggled(bool checked) {
    // The switch-on time is taken only on an off-to-on change, so a repeated checked=true keeps
    // the first time.
    if (checked && !regulationEnabled) switchOnTimeMs = clock->nowMs();
    regulationEnabled = checked;
    adoptTracker.enabled = checked;
    // Switching off wipes the tracker's timers and last button state, so the next switch-on starts
    // from a blank adopt cycle.
    if (!checked) {
        adoptTracker.lastEngineState = 0;
        adoptTracker.waitStartMs = -1;
        adoptTracker.graceStartMs = -1;
        adoptTracker.last.buttonState = 0;
        adoptTracker.last.pending = false;
        adoptTracker.last.held = false;
    }
    // The adopt buttons show only while regulation is on and the tracker is armed; either button
    // may not exist yet.
    const bool showAdopt = adoptTracker.enabled && adoptTracker.armed;
    for (AdoptButton* button : {adoptButton, adoptGraphButton})
        if (button) button->setVisible(showAdopt);
    if (enableButton) {
        const i18n_main::Strings& texts = i18n_main::strings();
        enableButton->setText(checked ? texts.badgeActive : texts.badgeBypass);
    }
    // sendSettings comes last, after the tracker and the labels reflect the new state.
    sendSettings();
}

void UserWindow::setRegulationScope(bool full) {
    regulationFull = full;
    // The scope is stored under organisation and application "Sonvari", so it survives a restart.
    QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).setValue(QStringLiteral("regulationFull"), full);
    // Without an engine only the member changes; startAudioEngine hands regulationFull to the next
    // engine through pushWindowSettings.
    if (engine) engine->regulationFull.exchange(full, std::memory_order_acq_rel);
    appendLog(full ? QStringLiteral("REG_SCOPE: full (boost + cut)") : QStringLiteral("REG_SCOPE: reduce-only"));
    refreshRegulationScope();
}

void UserWindow::requestOutputRoute(int index) {
    // A rebuild of the list is not the user's choice: it would overwrite a
    // manual choice with "automatic" and re-route the engine.
    if (outputListRefilling || !engine || index < 0 || !outputCombo) return;
    const QString id = outputCombo->itemData(index, Qt::UserRole).toString();
    // Row 0 gets no name. The log says "automatic" whenever the row's id is empty and shows the
    // name otherwise.
    const QString name = index > 0 ? outputCombo->itemData(index, Qt::UserRole + 1).toString() : QString();
    saveOutputRouteChoice(engine, id, name);
    appendLog(QStringLiteral("OUTPUT_ROUTE_REQUEST: %1").arg(id.isEmpty() ? QStringLiteral("automatic") : name));
}

void UserWindow::logEngineError(const QString& text) {
    // The shared record turns one engine message into the list of lines to log, which may be empty
    // or hold several lines.
    for (const QString& line : engineErrorLog().lines(text)) appendLog(line);
}

void UserWindow::onEndpointBound(const QString& info) { appendLog(QStringLiteral("ENDPOINT_BOUND: ") + info); }

void UserWindow::onLoopbackModeChanged(bool postMaster, const QString& reason) {
    appendLog(QStringLiteral("LOOPBACK_MODE: postMaster=%1 reason=%2").arg(yesNo(postMaster), reason));
}

void UserWindow::onCableModeChanged(bool active, const QString& reason) {
    appendLog(QStringLiteral("CABLE_MODE: %1 %2").arg(active ? QStringLiteral("ACTIVE") : QStringLiteral("off"), reason));
    // The reason is classified into compat before refreshCableEndpointState reads it, so the
    // display shows the new classification.
    classifyCableModeReason(compat, active, reason);
    refreshCableEndpointState();
}

void UserWindow::requestAdopt(int source) {
    appendLog(QStringLiteral("ADOPT request source=%1").arg(QLatin1String(windowcore::adoptSourceWord(source))));
    // The checks run in a fixed order, bypass, then availability, then engine. Each outcome leaves
    // exactly one "ignored" or "forwarded" line after the request line.
    if (!regulationEnabled) {
        appendLog(QStringLiteral("ADOPT ignored reason=bypass"));
        return;
    }
    if (!adoptAvailable()) {
        appendLog(QStringLiteral("ADOPT ignored reason=unavailable"));
        return;
    }
    if (engine) {
        // A release store of an atomic flag: writes made before it are visible to a thread that
        // reads the flag with acquire order.
        engine->adoptRequested.store(true, std::memory_order_release);
        appendLog(QStringLiteral("ADOPT forwarded to engine"));
    } else if (uiPreviewOptions().enabled) {
        appendLog(QStringLiteral("ADOPT forwarded (ui preview, no engine)"));
    } else {
        appendLog(QStringLiteral("ADOPT ignored reason=unavailable"));
    }
}

void UserWindow::requestAdoptReset(int source) {
    appendLog(QStringLiteral("ADOPT reset request source=%1").arg(QLatin1String(windowcore::adoptSourceWord(source))));
    if (!regulationEnabled) {
        appendLog(QStringLiteral("ADOPT reset ignored reason=bypass"));
        return;
    }
    if (!adoptAvailable()) {
        appendLog(QStringLiteral("ADOPT reset ignored reason=unavailable"));
        return;
    }
    // Key 0 means nothing is held, so there is nothing to reset.
    if (adoptHeldKey == 0) {
        appendLog(QStringLiteral("ADOPT reset ignored reason=nothing-held"));
        return;
    }
    if (engine) {
        engine->adoptResetKey.exchange(adoptHeldKey, std::memory_order_acq_rel);
        appendLog(QStringLiteral("ADOPT reset forwarded to engine"));
    } else if (uiPreviewOptions().enabled) {
        appendLog(QStringLiteral("ADOPT reset forwarded (ui preview, no engine)"));
    } else {
        appendLog(QStringLiteral("ADOPT reset ignored reason=unavailable"));
        // Only this path returns early. After both forwarded paths, the held key is cleared and
        // the display is redrawn.
        return;
    }
    adoptHeldKey = 0;
    Sonvari::AdoptState again = lastAdoptState;
    // Event 0 redraws from the last state without writing another state line to the log. deltaDb
    // is only read for event 2.
    again.event = 0;
    applyAdoptState(again, 0.0f);
}

void UserWindow::setAdoptButtonsPinned(bool pinned) {
    // An unchanged value returns at once and skips the redraw.
    if (pinned == adoptButtonsPinned) return;
    adoptButtonsPinned = pinned;
    Sonvari::AdoptState again = lastAdoptState;
    again.event = 0;
    applyAdoptState(again, 0.0f);
}

void UserWindow::applyAdoptState(const Sonvari::AdoptState& state, float deltaDb) {
    // The state is kept for showAdoptReadout and for the redraws in requestAdoptReset and
    // setAdoptButtonsPinned.
    lastAdoptState = state;
    if (miniOverlay) miniOverlay->setAdoptMark(state.buttonState);
    if (levelGraph) {
        const i18n_main::Strings& texts = i18n_main::strings();
        // The legend goes by priority: held (green) beats pending (blue), and neither clears it.
        if (state.held) levelGraph->setLegend(texts.adoptKept.toUpper(), QColor(QStringLiteral("#3fb950")));
        else if (state.pending)
            levelGraph->setLegend((texts.adoptWaiting + QLatin1Char(' ') + texts.adoptForSound).toUpper(),
                                  QColor(QStringLiteral("#58a6ff")));
        else levelGraph->setLegend(QString(), QColor());
    }
    if (trayAdoptAction) {
        trayAdoptAction->setVisible(state.trayVisible);
        trayAdoptAction->setEnabled(state.trayEnabled);
    }
    switch (state.event) {
        case 1:
            appendLog(QStringLiteral("ADOPT state=pending"));
            break;
        case 2:
            // The sign comes from QString::number for negatives, and "+" is added for zero and
            // above. For example, 2.26 logs "+2.3 dB", -1.5 logs "-1.5 dB" and 0 logs "+0.0 dB".
            appendLog(QStringLiteral("ADOPT state=adopted delta=%1%2 dB")
                          .arg(deltaDb >= 0.0f ? QStringLiteral("+") : QString())
                          .arg(QString::number(static_cast<double>(deltaDb), 'f', 1)));
            break;
        case 3:
            appendLog(QStringLiteral("ADOPT state=expired"));
            break;
        default:
            break;
    }
}

bool UserWindow::showAdoptReadout(float lufs) {
    // Returning false tells the caller to draw its normal readout; true means the adopt texts have
    // taken the ring labels.
    if (!lastAdoptState.pending && !lastAdoptState.held) return false;
    const i18n_main::Strings& texts = i18n_main::strings();
    const bool held = lastAdoptState.held;
    if (ringValueLabel) {
        ringValueLabel->setText(held ? texts.adoptKept : texts.adoptWaiting);
        ringValueLabel->setStyleSheet(
            QStringLiteral("color:%1;font-size:14px;font-weight:700;background:transparent;letter-spacing:0.5px;")
                .arg(held ? QStringLiteral("#3fb950") : QStringLiteral("#58a6ff")));
    }
    if (ringLufsLabel) {
        // While held, the level shows only above the silence threshold, with one decimal, as in
        // "-14.2 LUFS". While pending, the "for sound" text shows instead.
        ringLufsLabel->setText(held ? (lufs > windowcore::kSilenceLufs
                                           ? QStringLiteral("%1 LUFS").arg(QString::number(static_cast<double>(lufs), 'f', 1))
                                           : QString())
                                    : texts.adoptForSound);
        ringLufsLabel->setStyleSheet(
            QStringLiteral("color:%1;font-size:12px;font-weight:500;background:transparent;").arg(QStringLiteral("#8b949e")));
    }
    // At or below silence, the ring returns to 0 dB and the caption is emptied, so no old gain is
    // left on show.
    if (lufs <= windowcore::kSilenceLufs) {
        if (ring) ring->setGainDb(0.0f);
        if (ringCaptionLabel) ringCaptionLabel->setText(QString());
    }
    return true;
}

void UserWindow::refreshAdoptToolTips() {
    const i18n_main::Strings& texts = i18n_main::strings();
    const AdoptResetTexts& reset = adoptResetTexts();
    const QString hint = QStringLiteral("<br><span style='color:#8b949e'>%1</span>");
    QString adoptTip = QStringLiteral("<b>") + texts.adoptKeep + QStringLiteral("</b><br>") + texts.adoptTooltip;
    // The hotkey hint is added only when the hotkey is registered. The reset hint also shows in
    // the UI preview.
    if (adoptHotkeyRegistered) adoptTip += hint.arg(texts.adoptHotkeyHint);
    QString resetTip = QStringLiteral("<b>") + reset.adoptResetLabel + QStringLiteral("</b><br>") + reset.adoptResetTooltip;
    if (adoptResetHotkeyRegistered || uiPreviewOptions().enabled) resetTip += hint.arg(reset.adoptResetHotkeyHint);
    for (AdoptButton* button : {adoptButton, adoptGraphButton})
        if (button) button->setToolTip(adoptTip);
    for (AdoptResetButton* button : {adoptResetButton, adoptResetGraphButton})
        if (button) button->setToolTip(resetTip);
    // The hotkeys are set up before the tray exists: the tray entry is only
    // named once it is there.
    if (trayAdoptAction)
        trayAdoptAction->setText(adoptHotkeyRegistered ? texts.adoptKeep + QLatin1Char('\t') + texts.adoptHotkey
                                                       : texts.adoptKeep);
}

QString UserWindow::engineStatusLine(Sonvari::AudioEngine& e) {
    // The adopt phase and delta share one 64-bit atomic and are read in a single load, so both
    // come from the same moment.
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
    // Without a valid status, the session part becomes "sess=n/a" and only the core fields follow.
    if (!e.statusValid.load(std::memory_order_acquire)) return QStringLiteral("sess=n/a") + core;
    QString label;
    {
        // sessionsText is copied under the engine's textMutex; the inner block releases the lock
        // before any formatting.
        QMutexLocker lock(&e.textMutex);
        label = e.sessionsText;
    }
    if (label.isEmpty()) label = QStringLiteral("-");
    // The two-argument arg fills %4 and %5 at once. The result looks like "sess=2/5 same=1 v=0.80
    // comp=-3.0 mirrors=0 hold=… [label]".
    return QStringLiteral("sess=%1/%2 same=%3 v=%4 comp=%5 mirrors=%6")
               .arg(e.statusAudible.load())
               .arg(e.statusSessions.load())
               .arg(e.statusSame.load())
               .arg(QString::number(static_cast<double>(e.statusVolume.load()), 'f', 2), f1(e.statusCompDb.load()))
               .arg(static_cast<std::uint32_t>(e.statusMirrors.load())) +
           core + QStringLiteral(" [") + label + QLatin1Char(']');
}
