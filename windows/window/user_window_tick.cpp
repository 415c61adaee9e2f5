// The window's 100 ms tick: it watches the audio processing object through
// the shared block, starts the fallback engine when the object stays silent
// and stops it when the object produces data, mirrors the engine's meters into
// the block and draws the readouts from whichever side processes the audio.
#include <QLabel>
#include <QMutexLocker>
#include <cmath>
#include <cstring>

#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "engine/audio_engine.h"
#include "engine/shared_memory.h"
#include "platform/kernel.h"
#include "windows/window/mini_overlay.h"
#include "windows/window/user_window.h"
#include "windows/window/user_window_core.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/readout_text.h"

namespace {

// Readout styles of the tick.
constexpr const char* kS14 = "color:%1;font-size:14px;font-weight:700;background:transparent;letter-spacing:0.5px;";
// The n variant of the 22 px style adds a slight negative letter spacing and is the one the object
// branch uses. kST alone sets no transparent background.
constexpr const char* kS22 = "color:%1;font-size:22px;font-weight:700;background:transparent;";
constexpr const char* kS22n = "color:%1;font-size:22px;font-weight:700;letter-spacing:-0.5px;background:transparent;";
constexpr const char* kL12 = "color:%1;font-size:12px;font-weight:500;background:transparent;";
constexpr const char* kL11 = "color:%1;font-size:11px;font-weight:500;letter-spacing:1px;background:transparent;";
constexpr const char* kST = "color:%1;font-size:11px;font-weight:600;";

// Fills the colour into the style's %1; for example, kST with #f85149 gives
// color:#f85149;font-size:11px;font-weight:600;.
QString styled(const char* style, const QString& color) { return QString::fromLatin1(style).arg(color); }

// The status line under the views; its text and style change only when they differ.
void setLabel(QLabel* label, const QString& text, const char* style, const QString& color) {
    setLabelLook(label, text, styled(style, color));
}

// A missing label is skipped.
void clearLabel(QLabel* label) {
    if (label) label->setText(QString());
}

// Formats with one decimal; for example, -23.46f gives -23.5.
QString f1(float v) { return QString::number(static_cast<double>(v), 'f', 1); }

// Classes 1 to 4 map to upper-cased translated names. Any other value, 0 included, gives empty
// text, which clears the caption.
QString contentClassText(std::int32_t contentClass) {
    const i18n_main::Strings& texts = i18n_main::strings();
    switch (contentClass) {
        case 1:
            return texts.classMusic.toUpper();
        case 2:
            return texts.classGaming.toUpper();
        case 3:
            return texts.classSpeech.toUpper();
        case 4:
            return texts.classFilm.toUpper();
        default:
            return QString();
    }
}

}  // namespace

void UserWindow::onUpdate() { runTick(); }

// A line of the ring's readout: fitted inside the ring, restyled only on a change.
void UserWindow::ringLine(QLabel* label, const QString& text, const char* style, const QString& color) {
    // Hands the ring along so that the line is fitted inside it.
    setRingLine(label, text, styled(style, color), ring);
}

// True when any one of three holds: the cable flag, the installer hand-off, or a live cable route
// inside the engine.
bool UserWindow::cableRouteAvailable() const {
    return cablePresent || installerHandoff || (engine && engine->cableActive.load(std::memory_order_acquire));
}

void UserWindow::runTick() {
    // hadBlock is taken before connecting, so settings go out only on the tick that first obtains
    // the block.
    const bool hadBlock = sharedMemory != nullptr;
    connectSharedMemory();
    // A new block holds the creation target until settings are sent: the
    // object would regulate to it instead of the user's mode.
    if (!hadBlock && sharedMemory) sendSettings();
    // At the 100 ms tick, 20 ticks give a cable endpoint refresh about every 2 s.
    if (++tickCount >= 20) {
        tickCount = 0;
        refreshCableEndpointState();
    }

    // Liveness is judged only while a mapped view exists; without one, the engine is neither
    // started nor stopped here. The step is given apoWatch, the block's counter, whether a cable
    // route is known, and whether an engine exists.
    if (sharedMemory && sharedMemory->view()) {
        const std::int32_t counter = sharedMemory->view()->meter.updateCounter;
        switch (windowcore::livenessStep(apoWatch, counter, cablePresent || installerHandoff, engine != nullptr)) {
            case windowcore::Liveness::StartForCable:
                appendLog(QStringLiteral("VB-CABLE route became available - starting AudioEngine immediately"));
                startAudioEngine();
                break;
            case windowcore::Liveness::StopEngine:
                appendLog(QStringLiteral("APO is producing data \u2014 stopping AudioEngine fallback"));
                stopAudioEngine();
                break;
            case windowcore::Liveness::StartFallback:
                appendLog(QStringLiteral(
                    "No APO meter updates for ~5 s and APO was never active \u2014 starting AudioEngine fallback "
                    "(WASAPI loopback)"));
                startAudioEngine();
                break;
            case windowcore::Liveness::None:
                break;
        }
    }

    // Whether an engine exists decides which side draws this tick's readouts.
    updateCableCompatNotice();
    if (engine) tickEngineBranch();
    else tickObjectBranch();
}

// Each tick saves the volume hold and pushes the window's target and regulation switch into the
// engine's atomics, so a change made in the window reaches the engine within one tick.
void UserWindow::tickEngineBranch() {
    Sonvari::AudioEngine& e = *engine;
    e.saveAppVolumeHold();
    e.targetLufs.exchange(targetLufs, std::memory_order_acq_rel);
    e.enabled.exchange(regulationEnabled, std::memory_order_acq_rel);
    const bool running = e.active.load(std::memory_order_acquire);
    const std::uint64_t adopt = e.adoptStatus.load(std::memory_order_acquire);
    const float delta = windowcore::adoptDeltaDb(adopt);

    // The held key is reported as 0 when the engine has reset all holds or when the held key
    // equals the reset key.
    const std::uint64_t held = e.adoptHeldKey.load(std::memory_order_acquire);
    adoptHeldKey = (e.adoptResetAll.load(std::memory_order_acquire) || held == e.adoptResetKey.load(std::memory_order_acquire))
                       ? 0
                       : held;

    // Calibration counts for the tracker only while the engine's loop runs, and time is measured
    // from startSteadyMs.
    const std::int64_t nowMs = clock->nowMs();
    const Sonvari::AdoptState state = adoptTracker.update(
        static_cast<std::int32_t>(windowcore::adoptPhase(adopt)), e.adoptBusy.load(std::memory_order_acquire), regulationEnabled,
        running && e.calibrating.load(std::memory_order_acquire) != 0, nowMs - startSteadyMs);
    applyAdoptState(state, delta);

    const i18n_main::Strings& texts = i18n_main::strings();
    // A stopped loop shows either the engine's last error in red, read under the meter mutex, or
    // the starting text in amber; the ring goes flat and shows a dash. During the tour demo the
    // readouts are left alone.
    if (!running) {
        if (tourDemoOn) return;
        if (engineStatusLabel) {
            if (e.hasError.load(std::memory_order_acquire)) {
                QString error;
                {
                    QMutexLocker lock(&e.meterMutex);
                    error = e.lastError;
                }
                setLabel(engineStatusLabel, error, kST, QStringLiteral("#f85149"));
            } else {
                setLabel(engineStatusLabel, texts.statusStarting, kST, QStringLiteral("#d29922"));
            }
            engineStatusLabel->show();
        }
        if (ring) ring->setGainDb(0.0f);
        ringLine(ringValueLabel, QStringLiteral("\u2014"), kS22, QStringLiteral("#8b949e"));
        clearLabel(ringLufsLabel);
        clearLabel(ringCaptionLabel);
        return;
    }

    // The snapshot is copied under the mutex, so the rest of the tick reads one consistent set
    // without holding the lock.
    Sonvari::EngineMeterSnapshot snap;
    {
        QMutexLocker lock(&e.meterMutex);
        snap = e.meterSnapshot;
    }
    // Samples are pushed only when they are valid and the momentary loudness is above -70. The
    // second value is the loudness after the gain; for example, -30 with +6 dB gives -24.
    if (levelGraph) {
        if (snap.valid && snap.lufsM > -70.0f) levelGraph->pushSample(snap.lufsM, snap.lufsM + snap.gainDb);
        levelGraph->setTargetLufs(e.referenceLineLufs.load(std::memory_order_acquire));
    }
    if (miniOverlay && miniOverlay->isVisible()) miniOverlay->setReading(snap.gainDb, snap.valid && regulationEnabled);
    // The regulation scope is refreshed only when cable route availability changes, not on every
    // tick.
    const bool route = cableRouteAvailable();
    if (route != routeAvailable) {
        routeAvailable = route;
        refreshRegulationScope();
    }
    // The peak in dBFS comes from the louder channel; for example, 0.5 gives about -6.0, and
    // anything at or below 1e-6 reads as -100.
    const float peak = std::max(snap.peakLeft, snap.peakRight);
    const float peakDb = peak > 1e-6f ? 20.0f * std::log10(peak) : -100.0f;

    // Mirror into the block for readers of the meter area; the window's own
    // increment is remembered so that it never counts as the object's activity.
    if (sharedMemory && sharedMemory->view()) {
        // The limiter reduction is stored negated (for example, 3 dB becomes -3) with a fixed
        // threshold of -1. The counter field is written back with the value read before these
        // writes, so the interlocked increment below is its only change.
        SharedMemory::Layout* block = sharedMemory->view();
        const std::int32_t counter = block->meter.updateCounter;
        block->meter.lufs = snap.lufsI;
        block->meter.target = targetLufs;
        block->meter.gain = snap.gainDb;
        block->meter.limiterGainDb = -snap.limiterReductionDb;
        block->meter.momentaryLufs = snap.lufsM;
        block->meter.limiterThresholdDb = -1.0f;
        block->meter.outputLevelDb = peakDb;
        block->meter.contentClass = snap.contentClass;
        block->meter.settingsTarget = targetLufs;
        block->meter.masterVolume = snap.master;
        block->meter.updateCounter = counter;
        // The counter is raised through its interlocked word, and the data-ready event, when
        // present, is signalled after all other fields are written.
        InterlockedIncrement(sharedMemory->updateCounterWord());
        if (sharedMemory->dataReadyEvent()) SetEvent(sharedMemory->dataReadyEvent());
        apoWatch.lastUpdateCounter = block->meter.updateCounter;
    }

    // engineLogThrottle decides from the loudness, gain and current time whether this tick logs a
    // line.
    if (engineLogThrottle.due(snap.lufsI, snap.gainDb, nowMs)) {
        const bool cruiseOn = e.cruiseOn.load(std::memory_order_acquire);
        appendLog(QStringLiteral("ENGINE: lufsI=%1 lufsM=%2 peak=%3dBFS gain=%4dB applying=%5 master=%6 (%7dB) "
                                 "target=%8 cruise=%9 postMaster=%10 %11")
                      .arg(f1(snap.lufsI), f1(snap.lufsM), f1(peakDb), f1(snap.gainDb),
                           snap.applying ? QStringLiteral("YES") : QStringLiteral("no"),
                           QString::number(static_cast<double>(snap.master), 'f', 2), f1(snap.masterDb),
                           QString::number(static_cast<double>(targetLufs), 'f', 0),
                           cruiseOn ? f1(e.cruiseLufs.load(std::memory_order_acquire)) : QStringLiteral("off"))
                      .arg(e.postMaster.load(std::memory_order_acquire) ? QStringLiteral("YES") : QStringLiteral("no"),
                           engineStatusLine(e)));
    }

    // With regulation off, the switched-off text shows on a flat ring. When showAdoptReadout draws
    // an adopt readout, that readout replaces the rest.
    if (tourDemoOn) return;
    if (ring) ring->setGainDb(snap.gainDb);
    if (engineStatusLabel) engineStatusLabel->hide();
    if (ringCaptionLabel) ringCaptionLabel->setText(contentClassText(snap.contentClass));
    if (!regulationEnabled) {
        ringLine(ringValueLabel, texts.statusSwitchedOff, kS14, QStringLiteral("#8b949e"));
        clearLabel(ringLufsLabel);
        if (ring) ring->setGainDb(0.0f);
        return;
    }
    if (showAdoptReadout(snap.lufsI)) return;
    const bool cruiseOn = e.cruiseOn.load(std::memory_order_acquire);
    // Before any switch-on time is recorded, the elapsed time counts as 1500 ms.
    const std::int64_t sinceOn = switchOnTimeMs != 0 ? nowMs - switchOnTimeMs : 1500;
    const bool calibratingView =
        windowcore::engineCalibratingView(cruiseOn, sinceOn, e.calibrating.load(std::memory_order_acquire));
    // Above the silence threshold, the ring shows either the calibrating text or the gain readout
    // with the integrated loudness, such as -23.0 LUFS. At or below the threshold it shows silence
    // in green, with a flat ring and no caption.
    if (snap.lufsI > windowcore::kSilenceLufs) {
        if (calibratingView) {
            ringLine(ringValueLabel, texts.statusCalibrating, kS14, QStringLiteral("#d29922"));
            clearLabel(ringLufsLabel);
        } else {
            const windowcore::Readout readout = windowcore::engineGainReadout(snap.gainDb, snap.applying, cruiseOn);
            ringLine(ringValueLabel, readout.text, kS22, readout.color);
            ringLine(ringLufsLabel, QStringLiteral("%1 LUFS").arg(oneDecimal(snap.lufsI)), kL12, QStringLiteral("#8b949e"));
        }
        return;
    }
    if (ring) ring->setGainDb(0.0f);
    ringLine(ringValueLabel, texts.statusSilence, kS22, QStringLiteral("#3fb950"));
    clearLabel(ringLufsLabel);
    clearLabel(ringCaptionLabel);
}

void UserWindow::tickObjectBranch() {
    // Without an engine, no hold key is reported, and the tracker is fed phase 0, not busy and not
    // calibrating.
    adoptHeldKey = 0;
    // The tracker's step for an engine that reports nothing.
    const Sonvari::AdoptState state =
        adoptTracker.update(0, false, regulationEnabled, false, clock->nowMs() - startSteadyMs);
    applyAdoptState(state, 0.0f);

    const i18n_main::Strings& texts = i18n_main::strings();
    // The block is retried here as well. A block obtained now gets the settings at once, as in
    // runTick, and a failed retry shows the service-not-found text.
    if (!sharedMemory) {
        connectSharedMemory();
        if (!sharedMemory) {
            if (!tourDemoOn && engineStatusLabel) {
                setLabel(engineStatusLabel, texts.statusServiceNotFound, kST, QStringLiteral("#d29922"));
                engineStatusLabel->show();
            }
            return;
        }
        sendSettings();
    }
    // During the tour demo the readouts are left alone, so the block is not read.
    if (tourDemoOn) return;
    if (!sharedMemory->view()) {
        // Once, then at most every 10 s with the count: every tick would fill
        // a log that rotates only at start.
        int heldBack = 0;
        if (layoutNullLog.due(clock->nowMs(), heldBack)) {
            appendLog(heldBack > 0 ? QStringLiteral("SharedMem Layout is NULL! (repeated %1x)").arg(heldBack)
                                   : QStringLiteral("SharedMem Layout is NULL!"));
        }
        return;
    }
    // A view that is present again resets the throttle, so the next loss is logged at once.
    layoutNullLog.reset();

    SharedMemory::Layout block;
    // The mapped view is copied whole, and every field below is read from that local copy rather
    // than from the shared memory. sharedMemCopyLogged picks the copy counts that log, with the
    // magic shown as 8 hex digits.
    std::memcpy(&block, sharedMemory->view(), sizeof block);
    sharedMemCopyCount += 1;
    if (windowcore::sharedMemCopyLogged(sharedMemCopyCount)) {
        appendLog(QStringLiteral("SharedMem: magic=0x%1 serviceReady=%2 lufs=%3 gain=%4")
                      .arg(block.magic, 8, 16, QLatin1Char('0'))
                      .arg(block.serviceReady)
                      .arg(windowcore::shortestNumber(block.meter.lufs), windowcore::shortestNumber(block.meter.gain)));
    }

    // The graph and the pill follow the object as they follow the fallback
    // engine: the loudness before and after the gain, the object's target,
    // and the gain while the object is ready and regulation is on.
    const bool ready = block.serviceReady != 0;
    if (levelGraph && ready) {
        levelGraph->pushSample(block.meter.lufs, block.meter.lufs + block.meter.gain);
        levelGraph->setTargetLufs(block.meter.target);
    }
    if (miniOverlay && miniOverlay->isVisible()) miniOverlay->setReading(block.meter.gain, ready && regulationEnabled);

    // Until serviceReady is set, the starting text shows with a dash and a flat ring. The graph
    // receives nothing, while the pill still gets the gain, marked inactive.
    if (!ready) {
        if (engineStatusLabel) {
            setLabel(engineStatusLabel, texts.statusStarting, kST, QStringLiteral("#d29922"));
            engineStatusLabel->show();
        }
        if (ring) ring->setGainDb(0.0f);
        ringLine(ringValueLabel, QStringLiteral("\u2014"), kS22, QStringLiteral("#8b949e"));
        clearLabel(ringLufsLabel);
        return;
    }
    if (engineStatusLabel) engineStatusLabel->hide();
    const float lufs = block.meter.lufs;
    const float gain = block.meter.gain;
    if (ring) ring->setGainDb(gain);
    // With regulation off, the loudness line appears only above the silence threshold. With it on,
    // silence shows in green; otherwise the gain readout shows with a loudness line built against
    // the object's target.
    if (!regulationEnabled) {
        ringLine(ringValueLabel, texts.statusSwitchedOff, kS22n, QStringLiteral("#8b949e"));
        ringLine(ringLufsLabel, lufs > windowcore::kSilenceLufs ? oneDecimal(lufs) + QStringLiteral(" LUFS") : QString(), kL11,
                 QStringLiteral("#8b949e"));
    } else if (lufs <= windowcore::kSilenceLufs) {
        ringLine(ringValueLabel, texts.statusSilence, kS22n, QStringLiteral("#3fb950"));
        ringLine(ringLufsLabel, QString(), kL11, QStringLiteral("#8b949e"));
    } else {
        const windowcore::Readout readout = windowcore::objectGainReadout(gain);
        ringLine(ringValueLabel, readout.text, kS22n, readout.color);
        const windowcore::Readout line = windowcore::objectLoudnessLine(lufs, block.meter.target);
        ringLine(ringLufsLabel, line.text, kL11, line.color);
    }
}
