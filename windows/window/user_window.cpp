/*
 * Builds the main window and starts everything that lives for the whole run. It reads the stored
 * mode and cable hand-off, probes the cable endpoint, and builds the UI and tour targets. A UI
 * preview stops after the tray and hands over to the preview run. Otherwise the constructor wires
 * hotkeys, tray and shared memory, and starts the engine when a route exists. It then picks the
 * start mode, decides the tour, starts the 100 ms tick and shows or hides the window, and the tour
 * decision's finish comes last. persistUiMode writes only changed modes and never during session
 * end. setNormMode pushes a mode to settings, the engine's atomics, the buttons, shared memory and
 * the tray tooltip.
 */
#include "windows/window/user_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include "app/autostart.h"
#include "app/heartbeat_monitor.h"
#include "app/i18n_tables.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "outputs/output_choice.h"
#include "engine/shared_memory.h"
#include "platform/hotkey.h"
#include "platform/qt/tray.h"
#include "platform/qt/window_pump.h"
#include "platform/window.h"
#include "windows/guard/cable_installer.h"
#include "windows/window/hotkey_filter.h"
#include "windows/window/user_window_core.h"
#include "widgets/page_chrome.h"
#include "widgets/tray_balloons.h"
#include "platform/qt/screens.h"
#include "windows/ui_common.h"

namespace {
using uicommon::appSettings;
}  // namespace

UserWindow::UserWindow(QWidget* parent) : QWidget(parent) {
    // The window is frameless and translucent, so paintEvent draws its whole visible frame.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(380, 620);
    appendLog(QStringLiteral("App starting, window size 380x620"));
    setWindowTitle(QStringLiteral("Sonvari"));
    const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico");
    // A missing icon file leaves the default icon.
    if (QFileInfo::exists(icon)) setWindowIcon(QIcon(icon));
    // The window is in the host's window list from here on, so that a second
    // start finds it even while it is hidden in the tray.
    sv::qt::nativeWindow(this);

    const bool preview = uiPreviewOptions().enabled;
    {
        QSettings settings = appSettings();
        // A missing setting gives mode 1, Normal.
        normMode = settings.value(QStringLiteral("normMode"), 1).toInt();
        targetLufs = windowcore::modeRow(normMode).targetLufs;

        // The installer's cable hand-off: at least 3 s, so that the endpoint
        // has a moment to appear before the fallback decides without it.
        const CableEndpointState cable = initialCableState(settings, QDateTime::currentMSecsSinceEpoch(), false);
        installerHandoff = cable.installerHandoff;
        graceUntilMs = cable.graceUntilMs;
    }
    // The preview counts the cable as present without probing it.
    cablePresent = preview || ::cableEndpointPresent();
    // A pending installer hand-off makes the route available even while the endpoint is missing.
    // With endpoint=missing and installerHandoff=yes, the engine still starts below.
    routeAvailable = cablePresent || installerHandoff;
    appendLog(QStringLiteral("STARTUP_CABLE_PROBE: endpoint=%1 installerHandoff=%2")
                  .arg(cablePresent ? QStringLiteral("present") : QStringLiteral("missing"),
                       installerHandoff ? QStringLiteral("yes") : QStringLiteral("no")));

    setupUi();
    nameTourTargets();

    // The preview skips hotkeys, shared memory, the engine, telemetry, the tick and the start-mode
    // logic.
    if (preview) {
        setupTray();
        startUiPreview();
        return;
    }

    setupHotkeys();
    setupTray();
    connectSharedMemory();
    // The user's mode reaches the object at once, not with the first change.
    if (sharedMemory) sendSettings();
    if (cableRouteAvailable()) {
        appendLog(QStringLiteral("VB-CABLE route available at startup - starting AudioEngine immediately"));
        startAudioEngine();
    }
    setupUpdateChecker();
    // Zero delay runs the update check on the first event-loop turn after construction.
    QTimer::singleShot(0, this, [this] { deferUpdateCheckSlot(); });
    configureAutostartAsync();
    ensureCableInstaller().removeLeftovers();

    // Start mode: the user's start preference wins over the last used mode.
    const bool minimized = QCoreApplication::arguments().contains(QStringLiteral("--minimized"));
    QByteArray effective;
    {
        QSettings settings = appSettings();
        const QByteArray lastMode =
            settings.value(QStringLiteral("ui/lastMode"), minimized ? QStringLiteral("tray") : QStringLiteral("window"))
                .toString()
                .toUtf8();
        const QByteArray startMode = settings.value(QStringLiteral("ui/startMode"), QStringLiteral("auto")).toString().toUtf8();
        // Only "window" or "tray" overrides. With startMode "auto" and lastMode "mini", the window
        // starts as mini.
        effective = (startMode == "window" || startMode == "tray") ? startMode : lastMode;
        if (effective != lastMode)
            appendLog(QStringLiteral("UI_MODE start preference '%1' overrides last used '%2'")
                          .arg(QString::fromUtf8(startMode), QString::fromUtf8(lastMode)));
        // Seeding with the stored value lets persistUiMode skip rewriting the same mode.
        lastPersistedUiMode = lastMode;
    }
    startedHidden = minimized || effective == "mini" || effective == "tray";

    // The decision sets tourArmed, which the onboarding check below reads.
    decideTourStart();
    setupTelemetry();
    setupCaptureGuard();

    tickTimer = new QTimer(this);
    tickTimer->setInterval(100);
    connect(tickTimer, &QTimer::timeout, this, &UserWindow::onUpdate);
    tickTimer->start();

    heartbeat = new Sonvari::Diagnostics::HeartbeatMonitor(programLogCallback(), this);

    if (QScreen* screen = QGuiApplication::primaryScreen()) move(sv::qt::availableGeometry(screen).center() - rect().center());

    if (!startedHidden) {
        // Onboarding is skipped while a tour is armed.
        if (!tourArmed) QTimer::singleShot(0, this, [this] { showOnboarding(); });
        QTimer::singleShot(2500, this, [this] { deferCableOfferSlot(); });
    }

    if (effective == "mini") {
        lastPersistedUiMode = "mini";
        hide();
        QTimer::singleShot(0, this, [this] {
            // The check skips mini mode if another mode was persisted before this turn ran.
            if (lastPersistedUiMode == "mini") enterMiniMode();
        });
    } else if (effective == "tray") {
        lastPersistedUiMode = "tray";
        hide();
        // With --minimized the tray start is silent; otherwise a 2000 ms balloon says the program
        // runs.
        if (!minimized) {
            QTimer::singleShot(0, this, [this] {
                if (TrayBalloons* balloons = TrayBalloons::of(trayIcon))
                    balloons->show(TrayBalloons::Source::Notice, QStringLiteral("Sonvari"),
                                   i18n_main::strings().trayRunningInBackground, QSystemTrayIcon::Information, 2000);
            });
        }
    } else {
        // Every effective mode other than "mini" and "tray", including unknown stored words, ends
        // here as a window.
        persistUiMode("window");
        if (!minimized) {
            show();
            raise();
            activateWindow();
        } else {
            // Shown for the user to find, without taking the focus.
            setAttribute(Qt::WA_ShowWithoutActivating, true);
            show();
            raise();
            setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
    }
    // Last: the tour starts now, or waits for the first show of a hidden window.
    finishTourStartDecision();
}

UserWindow::~UserWindow() {
    // Stopping the tick first keeps onUpdate from running during teardown.
    if (tickTimer) tickTimer->stop();
    const HWND hwnd = sv::qt::nativeWindow(this);
    // All seven hotkey ids are released whether or not they registered.
    for (int id = 1; id <= 7; ++id) UnregisterHotKey(hwnd, id);
    if (hotkeyFilter && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(hotkeyFilter.get());
    if (engine) {
        Sonvari::AudioEngine* leaving = engine;
        // The member is cleared before disposal, so nothing reaches an engine that is being
        // stopped.
        engine = nullptr;
        if (!Sonvari::disposeAudioEngine(leaving))
            appendLog(QStringLiteral("ENGINE_EXIT: audio thread still running after stop() - left to the process exit "
                                     "instead of being destroyed while running"));
    }
    // The views and the engine (a child) go with the QWidget base; the shared
    // block closes after everything that could still write into it.
    hotkeyFilter.reset();
}

void UserWindow::persistUiMode(const char* mode) {
    const QByteArray word(mode);
    // At session end the stored mode stays as it was, so the next start uses the mode from before
    // logoff.
    if (sessionEnding) {
        appendLog(QStringLiteral("UI_MODE kept: %1 (session end, %2 not written)")
                      .arg(QString::fromUtf8(lastPersistedUiMode), QString::fromUtf8(word)));
        return;
    }
    // Repeats of the stored mode cause no write and no log.
    if (word == lastPersistedUiMode) return;
    lastPersistedUiMode = word;
    appSettings().setValue(QStringLiteral("ui/lastMode"), QString::fromUtf8(word));
    appendLog(QStringLiteral("UI_MODE persisted: %1").arg(QString::fromUtf8(word)));
}

void UserWindow::setNormMode(int mode) {
    normMode = mode;
    // The mode is not range-checked here; modeRow supplies the target and the logged offsets.
    const windowcore::ModeRow row = windowcore::modeRow(mode);
    targetLufs = row.targetLufs;
    auto shortest = windowcore::shortestNumber;
    appendLog(QStringLiteral("Mode changed to %1, target=%2 LUFS, cruiseOffset=%3 dB, maxBoost=%4 dB")
                  .arg(mode)
                  .arg(shortest(row.targetLufs), shortest(row.cruiseOffsetDb), shortest(row.maxBoostDb)));
    appSettings().setValue(QStringLiteral("normMode"), mode);
    if (engine) {
        const Sonvari::EngineModeFactors factors = Sonvari::engineModeFactors(mode);
        // The engine reads these atomics on its own thread; the three values are exchanged one by
        // one, not as one unit.
        engine->modeOffsetDb.exchange(factors.offsetDb, std::memory_order_acq_rel);
        engine->modeDeadbandDb.exchange(factors.deadbandDb, std::memory_order_acq_rel);
        engine->modeTimeScale.exchange(factors.timeScale, std::memory_order_acq_rel);
    }
    refreshModeButtons();
    sendSettings();
    updateTrayToolTip();
}

void UserWindow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The dirty rectangle is passed so that the frame painter can limit its work to it.
    paintWindowFrame(painter, rect(), event->rect());
}

void UserWindow::configureAutostartAsync() { ::configureAutostartAsync(this); }
