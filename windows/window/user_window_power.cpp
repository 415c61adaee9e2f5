// Sleep, wake-up and the end of the session. An engine may hang in a driver
// across a sleep: the resume work waits 2 s, acts only for the suspend it
// belongs to (the generation), and an engine thread that does not come back
// is abandoned, never terminated or deleted, and replaced by a fresh one.
#include <QTimer>

#include "app/program_log.h"
#include "engine/audio_engine.h"
#include "engine/default_restore.h"
#include "engine/shared_memory.h"
#include "news/message_center.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/window/user_window.h"

void UserWindow::runLater(int ms, QObject* context, std::function<void()> step) {
    if (scheduleStep) {
        scheduleStep(ms, context, std::move(step));
        return;
    }
    QTimer::singleShot(ms, context, std::move(step));
}

void UserWindow::onSystemSuspend() {
    if (suspended) {
        appendLog(QStringLiteral("SYSTEM SUSPEND duplicate ignored (gen=%1)").arg(generation.load()));
        return;
    }
    suspended = true;
    const std::uint32_t g = generation.fetch_add(1) + 1;
    appendLog(QStringLiteral("SYSTEM SUSPEND (gen=%1) \u2014 laptop closing / going to sleep").arg(g));
    if (tickTimer && tickTimer->isActive()) tickTimer->stop();
    // Bounded: a thread that hangs in its driver is dealt with after the wake.
    if (engine) engine->stop();
    sharedMemory.reset();
    // After the wake the object's liveness is judged from scratch.
    apoWatch = Sonvari::ApoWatch{};
    // No feed requests while the machine sleeps; the wake-up fetches again.
    if (messageCenter) messageCenter->enterStandby();
    // The tick's copy of the notice counts from scratch after the wake too,
    // not only the line's.
    compat.compatForced = compatNoticeForced;
    const bool noticeWasDue = resetCableCompatNotice(compat);
    if (!compatNoticeForced && (noticeWasDue || compatNoticeDue)) {
        compatNoticeDue = false;
        appendLog(QStringLiteral("CABLE_COMPAT: notice cleared (system suspend, counts again after the wake)"));
        refreshRegulationScope();
    }
    appendLog(QStringLiteral("SUSPEND cleanup complete (gen=%1) \u2014 safe for OS to sleep").arg(g));
}

void UserWindow::onSystemResume() {
    // Windows sends both resume events for one wake.
    if (!suspended) {
        appendLog(QStringLiteral("SYSTEM RESUME duplicate ignored (gen=%1)").arg(generation.load()));
        return;
    }
    suspended = false;
    if (messageCenter) messageCenter->leaveStandby();
    if (CaptureGuardHost* guard = captureGuard) {
        // Devices come and go while the machine wakes: the guard stays quiet
        // for 15 s and then checks once.
        guard->nextAllowedMs = captureGuardSteadyMs() + 15000;
        if (guard->confirmTimer) guard->confirmTimer->stop();
        runLater(16000, guard, [guard] { guard->requestCheck(QStringLiteral("resume")); });
    }
    const std::uint32_t g = generation.load();
    appendLog(QStringLiteral("SYSTEM RESUME (gen=%1) \u2014 waking up from sleep").arg(g));
    runLater(2000, this, [this, g] { resumeAfterSleep(g); });
}

void UserWindow::resumeAfterSleep(std::uint32_t gen) {
    const std::uint32_t current = generation.load();
    if (current != gen) {
        appendLog(QStringLiteral("RESUME lambda gen=%1 stale (current=%2) \u2014 aborting").arg(gen).arg(current));
        return;
    }
    appendLog(QStringLiteral("RESUME (gen=%1) \u2014 reconnecting IPC + restarting audio engine").arg(gen));
    connectSharedMemory();
    if (engine) {
        if (engine->isRunning()) {
            orphanEngine(QStringLiteral("audio thread still alive %1 after the suspend stop").arg(QStringLiteral("on resume")));
            startAudioEngine();
        } else {
            // The suspend's stop ended this engine for good (its stop request
            // stays raised, so a second start of the same thread would end at
            // once): a fresh engine, built from the saved holds and the
            // window's settings, takes its place.
            Sonvari::AudioEngine* ended = engine;
            engine = nullptr;
            ended->disconnect(this);
            ended->deleteLater();
            startAudioEngine();
        }
    }
    if (tickTimer && !tickTimer->isActive()) tickTimer->start(100);
    appendLog(QStringLiteral("RESUME complete (gen=%1) \u2014 normal operation restored").arg(gen));
    runLater(30000, this, [this, gen] { resumeWatchdog(gen); });
}

void UserWindow::resumeWatchdog(std::uint32_t gen) {
    if (generation.load() != gen || suspended || !engine) return;
    if (engine->active.load(std::memory_order_acquire) || engine->hasError.load(std::memory_order_acquire)) return;
    appendLog(QStringLiteral("RESUME watchdog (gen=%1): no running audio loop 30 s after the resume and no error "
                             "reported - replacing the engine")
                  .arg(gen));
    orphanEngine(QStringLiteral("silent after the resume"));
    startAudioEngine();
}

void UserWindow::orphanEngine(const QString& reason) {
    if (!engine) return;
    appendLog(QStringLiteral("ENGINE_ORPHANED: ") + reason +
              QStringLiteral(" - the old thread is left to end with the process (never terminated, never deleted: a "
                             "QThread destroyed while running aborts the app), a fresh engine takes over"));
    Sonvari::AudioEngine* old = engine;
    old->running.exchange(false, std::memory_order_acq_rel);
    restoreDefaultsAfterCable(*old);
    old->saveAppVolumeHold();
    old->disconnect(this);
    old->setParent(nullptr);
    orphanedEngines.append(old);
    engine = nullptr;
}

void UserWindow::onSessionEnd() {
    // Runs once: a second WM_ENDSESSION must not touch the defaults again.
    if (sessionEnding) return;
    sessionEnding = true;
    appendLog(QStringLiteral("SESSION_END: Windows is signing out or shutting down - putting the default playback "
                             "device back now (the process ends right after this message)"));
    if (!engine) return;
    engine->running.exchange(false, std::memory_order_acq_rel);
    restoreDefaultsAfterCable(*engine);
    engine->saveAppVolumeHold();
}
