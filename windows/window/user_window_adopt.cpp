// "Keep this volume": the requests that the buttons, the tray and the hotkeys
// send to the engine, and how the window shows the adopt state the tracker
// reports (buttons, reset buttons, pill, graph legend, tray entry, readout).
#include <QAction>
#include <QLabel>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"
#include "windows/window/user_window_core.h"
#include "widgets/readout_text.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"

// adoptSourceWord maps source 1 to "hotkey", 2 to "tray" and anything else to "button". The checks
// run in order: regulation switched off, adopt unavailable, then no engine. No control changes
// here; the display follows only when the tracker reports a new state through applyAdoptState.
void UserWindow::requestAdopt(int source) {
    appendLog(QStringLiteral("ADOPT request source=%1").arg(QLatin1String(windowcore::adoptSourceWord(source))));
    if (!regulationEnabled) {
        appendLog(QStringLiteral("ADOPT ignored reason=bypass"));
        return;
    }
    if (!adoptAvailable()) {
        appendLog(QStringLiteral("ADOPT ignored reason=unavailable"));
        return;
    }
    if (engine) {
        // A release store, so an engine thread that reads the flag with acquire also sees
        // everything this thread wrote before it.
        engine->adoptRequested.store(true, std::memory_order_release);
        appendLog(QStringLiteral("ADOPT forwarded to engine"));
    } else if (uiPreviewOptions().enabled) {
        appendLog(QStringLiteral("ADOPT forwarded (ui preview, no engine)"));
    } else {
        appendLog(QStringLiteral("ADOPT ignored reason=unavailable"));
    }
}

// Besides the checks made by requestAdopt, a reset needs a held key. Only a forwarded reset, to
// the engine or in UI preview, clears the key; the unavailable case returns with the key still
// held.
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
    if (adoptHeldKey == 0) {
        appendLog(QStringLiteral("ADOPT reset ignored reason=nothing-held"));
        return;
    }
    if (engine) {
        // The held key replaces the one waiting for the engine; the previous value is discarded.
        engine->adoptResetKey.exchange(adoptHeldKey, std::memory_order_acq_rel);
        appendLog(QStringLiteral("ADOPT reset forwarded to engine"));
    } else if (uiPreviewOptions().enabled) {
        appendLog(QStringLiteral("ADOPT reset forwarded (ui preview, no engine)"));
    } else {
        appendLog(QStringLiteral("ADOPT reset ignored reason=unavailable"));
        return;
    }
    adoptHeldKey = 0;
    // The "kept" display ends now, not when the engine has served the reset.
    reshowAdoptState();
}

void UserWindow::setAdoptButtonsPinned(bool pinned) {
    // Returns early when nothing changes, so the state is not applied again for nothing.
    if (pinned == adoptButtonsPinned) return;
    adoptButtonsPinned = pinned;
    reshowAdoptState();
}

void UserWindow::reshowAdoptState() {
    Sonvari::AdoptState again = lastAdoptState;
    // Replays the last state with event 0, so no log line is written twice, and with a delta of 0.
    again.event = 0;
    applyAdoptState(again, 0.0f);
}

void UserWindow::applyAdoptState(const Sonvari::AdoptState& state, float deltaDb) {
    lastAdoptState = state;
    // Applied on every tick: each control changes (and repaints) only when
    // its look really changes.
    for (AdoptButton* button : {adoptButton, adoptGraphButton}) {
        if (!button) continue;
        if (button->visualState != state.buttonState) {
            button->visualState = state.buttonState;
            button->update();
        }
        // isHidden() equal to the wanted visibility means the two differ. For example, a hidden
        // button (true) that should be visible (true) is shown, while a button that already
        // matches is left alone.
        if (button->isHidden() == state.buttonsVisible) button->setVisible(state.buttonsVisible);
    }
    // The reset buttons show only while the adopt buttons are visible, and then only when pinned
    // or while a key is held.
    const bool resetWanted = state.buttonsVisible && (adoptButtonsPinned || adoptHeldKey != 0);
    for (AdoptResetButton* button : {adoptResetButton, adoptResetGraphButton})
        if (button && button->isHidden() == resetWanted) button->setVisible(resetWanted);
    if (miniOverlay) miniOverlay->setAdoptMark(state.buttonState);
    if (levelGraph) {
        const i18n_main::Strings& texts = i18n_main::strings();
        // Held takes precedence over pending; when neither applies, the legend is cleared.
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
    // Event 1 logs pending, 2 logs adopted with the delta, and 3 logs expired; any other value,
    // including the 0 used by reshowAdoptState, logs nothing.
    switch (state.event) {
        case 1:
            appendLog(QStringLiteral("ADOPT state=pending"));
            break;
        case 2:
            // Positive deltas get an explicit plus, since QString::number writes only the minus:
            // 2.46 logs "+2.5 dB" and -1.0 logs "-1.0 dB".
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
    // Returns false when adopt is neither pending nor held, and then leaves the ring untouched for
    // the caller's normal readout.
    if (!lastAdoptState.pending && !lastAdoptState.held) return false;
    const i18n_main::Strings& texts = i18n_main::strings();
    const bool held = lastAdoptState.held;
    setRingLine(ringValueLabel, held ? texts.adoptKept : texts.adoptWaiting,
                QStringLiteral("color:%1;font-size:14px;font-weight:700;background:transparent;letter-spacing:0.5px;")
                    .arg(held ? QStringLiteral("#3fb950") : QStringLiteral("#58a6ff")),
                ring);
    setRingLine(ringLufsLabel,
                held ? (lufs > windowcore::kSilenceLufs ? QStringLiteral("%1 LUFS").arg(oneDecimal(lufs)) : QString())
                     : texts.adoptForSound,
                QStringLiteral("color:%1;font-size:12px;font-weight:500;background:transparent;").arg(QStringLiteral("#8b949e")),
                ring);
    // At silence, the ring's gain is set to 0 dB and the caption is cleared.
    if (lufs <= windowcore::kSilenceLufs) {
        if (ring) ring->setGainDb(0.0f);
        if (ringCaptionLabel) ringCaptionLabel->setText(QString());
    }
    return true;
}

namespace {
// Appends the hint as a grey line under the tooltip; the hint is inserted into the rich text as it
// is.
QString hotkeyHintLine(const QString& hint) { return QStringLiteral("<br><span style='color:#8b949e'>%1</span>").arg(hint); }
}  // namespace

QString UserWindow::adoptToolTip() const {
    const i18n_main::Strings& texts = i18n_main::strings();
    QString tip = QStringLiteral("<b>") + texts.adoptKeep + QStringLiteral("</b><br>") + texts.adoptTooltip;
    // The hotkey hint is shown only when the hotkey could be registered.
    if (adoptHotkeyRegistered) tip += hotkeyHintLine(texts.adoptHotkeyHint);
    return tip;
}

QString UserWindow::adoptResetToolTip() const {
    const AdoptResetTexts& reset = adoptResetTexts();
    QString tip = QStringLiteral("<b>") + reset.adoptResetLabel + QStringLiteral("</b><br>") + reset.adoptResetTooltip;
    // Unlike the adopt tooltip, the reset hint is also shown in UI preview, even without a
    // registered hotkey.
    if (adoptResetHotkeyRegistered || uiPreviewOptions().enabled) tip += hotkeyHintLine(reset.adoptResetHotkeyHint);
    return tip;
}

void UserWindow::refreshAdoptToolTips() {
    const QString adoptTip = adoptToolTip();
    const QString resetTip = adoptResetToolTip();
    for (AdoptButton* button : {adoptButton, adoptGraphButton})
        if (button) button->setToolTip(adoptTip);
    for (AdoptResetButton* button : {adoptResetButton, adoptResetGraphButton})
        if (button) button->setToolTip(resetTip);
    // The hotkeys are set up before the tray exists: the tray entry is only
    // named once it is there.
    const i18n_main::Strings& texts = i18n_main::strings();
    if (trayAdoptAction)
        trayAdoptAction->setText(adoptHotkeyRegistered ? texts.adoptKeep + QLatin1Char('\t') + texts.adoptHotkey
                                                       : texts.adoptKeep);
}
