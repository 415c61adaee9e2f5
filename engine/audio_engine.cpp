/*
 * Runs the desktop audio path on its own QThread. run() prepares the thread with denormal
 * flushing, COM and a 48 kHz stereo DSP chain whose models are loaded from the executable's
 * folder, then hands control to EngineRunLoop. The loop reaches the engine's cable and loopback
 * sessions only through the EnginePasses adapter. Each EngineRunLoop::pass picks cable or loopback
 * mode, counts failures, parks cable mode, asks for default-device rescues and chooses the wait
 * before the next pass. The GUI thread ends the loop through stop() by clearing `running`, which
 * keepRunning() polls, and lets engines go through disposeAudioEngine.
 */
#include "engine/audio_engine.h"

#include <QMutexLocker>
#include <QSettings>

#include <algorithm>
#include <memory>

#if defined(__SSE__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "dsp/dsp_engine.h"
#include "outputs/output_choice.h"
#include "engine/session_volume_regulator.h"
#include "platform/audio_codes.h"
#include "platform/com.h"
#include "platform/mmdevice.h"
#include "platform/process.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "engine/default_restore.h"
#include "routing/default_endpoint.h"

namespace Sonvari {

namespace {

// Sets flush-to-zero and denormals-are-zero in the calling thread's SSE control register, so very
// small samples in the DSP chain become zero instead of taking the slow denormal path. run() calls
// it on the engine thread, and builds without SSE leave the mode as it is.
void flushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

// Folder of the running executable: models are shipped beside it.
std::string executableFolder() {
    WCHAR path[260] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, 260);
    // A path that fills the 260-unit buffer makes n equal 260, and the clamp to 259 keeps the view
    // inside the array.
    std::string text = sv::toUtf8(std::u16string_view(path, std::min<DWORD>(n, 259)));
    std::size_t cut = text.find_last_of("\\/");
    // A path with no separator comes back whole.
    return cut == std::string::npos ? text : text.substr(0, cut);
}

QString hex8(HRESULT code, bool upper) {
    // The cast to quint32 lets a negative HRESULT print as its eight-digit bit pattern. A code
    // shorter than eight digits is padded with leading zeros, so 0x5 gives "00000005".
    QString s = QString::number(static_cast<quint32>(code), 16).rightJustified(8, QLatin1Char('0'));
    return upper ? s.toUpper() : s;
}

// Binds the generic loop to this engine's Windows calls and signals.
class EnginePasses final : public EngineRunLoop::Passes {
public:
    EnginePasses(AudioEngine& engine, DspEngine& chain) : engine_(engine), chain_(chain) {}

    bool keepRunning() override { return engine_.running.load(std::memory_order_acquire); }

    bool cableAvailable() override {
        sv::ComPtr<IMMDeviceEnumerator> enumerator;
        if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator))))
            return false;
        return hasCableEndpoint(enumerator.Get());
    }
    bool runCable(bool& sessionStarted) override { return engine_.runCableMode(chain_, sessionStarted); }
    void prepareLoopback(bool cableAllowed) override {
        // Cable mode is marked inactive before the fallback route is chosen. `cableAllowed` is
        // only published after that, and afterLoopback sets it back to true once the pass ends.
        engine_.cableActive.store(false, std::memory_order_release);
        engine_.chooseFallbackRoute();
        engine_.cableAllowed.store(cableAllowed, std::memory_order_release);
    }
    bool runLoopback(bool& sessionStarted) override { return engine_.runLoopbackMode(chain_, sessionStarted); }
    void afterLoopback() override { engine_.cableAllowed.store(true, std::memory_order_release); }
    void rescue(std::uint64_t silentMs) override { engine_.rescueDefaultDevice(silentMs); }
    void restoreDefaults() override { restoreDefaultsAfterCable(engine_); }
    void parked() override {
        emit engine_.cableModeChanged(
            false, QStringLiteral("cable setup failed 3x - parking cable mode for 60 s, running loopback fallback"));
    }
    // The exchange reads and clears the flag in one step, so one request from the window parks
    // cable mode only once.
    bool takeParkCable() override { return engine_.parkCable.exchange(false, std::memory_order_acq_rel); }
    bool takeRetryNow() override { return engine_.retryNow.exchange(false, std::memory_order_acq_rel); }
    void clearCableRestarts() override { engine_.cableRestarts.store(0, std::memory_order_release); }

    // Sleeps in short slices so that a stop during a long back-off ends the
    // thread within the window's bounded wait.
    void wait(std::int64_t ms) override {
        // Example: with ms = 2000 the loop sleeps in about forty 50 ms slices. A cleared `running`
        // is noticed within one slice, well inside the 800 ms stop wait.
        const std::int64_t deadline = static_cast<std::int64_t>(GetTickCount64()) + ms;
        while (keepRunning()) {
            std::int64_t left = deadline - static_cast<std::int64_t>(GetTickCount64());
            if (left <= 0) break;
            Sleep(static_cast<DWORD>(std::min<std::int64_t>(left, 50)));
        }
    }

private:
    AudioEngine& engine_;
    DspEngine& chain_;
};

}  // namespace

AudioEngine::AudioEngine(QObject* parent) : QThread(parent) {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    const QString outputMode = settings.value(QStringLiteral("cable/outputMode"), QStringLiteral("automatic")).toString();
    // The stored manual device is read only in manual mode; in automatic mode both fields stay
    // empty.
    if (outputMode == QLatin1String("manual")) {
        QMutexLocker lock(&deviceMutex);
        manualDeviceId = settings.value(QStringLiteral("cable/manualDeviceId")).toString();
        manualDeviceName = settings.value(QStringLiteral("cable/manualDeviceName")).toString();
    }
}

AudioEngine::~AudioEngine() {
    // A stop already issued (by the owner or by disposeAudioEngine) is not
    // repeated: a late destruction must not touch defaults that a newer engine
    // may have taken over in the meantime.
    if (!stopRequested_.load(std::memory_order_acquire)) stop();
    if (isRunning()) wait();
}

void AudioEngine::stop() {
    stopRequested_.store(true, std::memory_order_seq_cst);
    running.store(false, std::memory_order_seq_cst);
    // The Windows defaults are restored from the GUI thread before the wait, so they come back
    // even when the thread outlives the bounded wait.
    restoreDefaultsAfterCable(*this);
    if (isRunning()) wait(kStopWaitMs);
    // The hold table has one writer at a time, so a pending release request is served here only
    // after the engine thread has ended. Current key 0 means no application is treated as current.
    if (!isRunning() &&
        (adoptResetAll.load(std::memory_order_acquire) || adoptResetKey.load(std::memory_order_acquire) != 0))
        processAdoptRequests(0);
    // This is called on every stop; saveAppVolumeHold writes only when the table's generation has
    // moved since the last save.
    saveAppVolumeHold();
}

bool AudioEngine::threadDone() const { return threadDone_.load(std::memory_order_seq_cst); }

void AudioEngine::reportEngineError(const QString& text) {
    hasError.store(true, std::memory_order_release);
    QMutexLocker lock(&meterMutex);
    lastError = text;
    emit engineError(text);
}

void AudioEngine::reportSetupFailure(std::string_view stage, HRESULT code, const std::u16string& endpointId) {
    if (!endpointId.empty()) {
        QMutexLocker lock(&deviceMutex);
        lastEndpointId = endpointId;
    }
    reportEngineError(setupFailureText(code));
    emit engineDiagnostic(setupFailureDiagnostic(stage, code, endpointId));
}

void AudioEngine::run() {
    // The guard's destructor sets threadDone_ on every return from run, including the early return
    // after a COM failure. disposeAudioEngine relies on that flag.
    struct DoneMark {
        std::atomic<bool>& flag;
        ~DoneMark() { flag.store(true, std::memory_order_seq_cst); }
    } doneMark{threadDone_};

    flushDenormals();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // This path ends the thread without a loop, so no defaults are restored here.
    if (FAILED(hr)) {
        hasError.store(true, std::memory_order_release);
        QMutexLocker lock(&meterMutex);
        lastError = QStringLiteral("COM Init failed");
        emit engineError(lastError);
        return;
    }

    DspEngineConfig config;
    config.sampleRate = 48000;
    config.channels = 2;
    // The target is read once, when the chain is built; other fixed values set a 12 dB boost limit
    // and a -1 dB ceiling.
    config.targetLufs = targetLufs.load(std::memory_order_acquire);
    config.ceilingDb = -1.0f;
    config.maxBoostDb = 12.0f;
    config.limiterAttackSec = 0.005f;
    config.limiterReleaseSec = 0.1f;
    config.enabled = true;
    config.guardEnabled = false;
    auto chain = std::make_unique<DspEngine>(config);
    chain->ai.loadModels(executableFolder());
    chain->aiEnabled = true;
    // Session volumes that an earlier run lowered and could not give back
    // (it crashed or was killed) are put back before any session starts.
    restoreLoweredSessionVolumes();

    running.store(true, std::memory_order_seq_cst);
    // stop() stores stopRequested_ before `running`, while this thread stores `running` before
    // reading stopRequested_. Under sequential consistency, either this check sees the stop, or
    // stop's clear of `running` lands after the store above. Either way a stop issued before this
    // point ends the loop before its first pass.
    if (stopRequested_.load(std::memory_order_seq_cst)) running.store(false, std::memory_order_seq_cst);

    EnginePasses passes(*this, *chain);
    EngineRunLoop loop(passes, sv::platformClock());
    loop.run();

    CoUninitialize();
    chain.reset();
}

// ---------------------------------------------------------------------------

EngineRunLoop::EngineRunLoop(Passes& passes, const sv::Clock& clock) : passes_(passes), clock_(clock) {}

std::int64_t EngineRunLoop::loopbackWaitMs(int loopbackFailures) {
    // Example: failures 1–2 wait 2 s, 3–5 wait 5 s, 6–10 wait 15 s, and from the 11th on the wait
    // is 30 s.
    if (loopbackFailures <= 2) return 2000;
    if (loopbackFailures <= 5) return 5000;
    if (loopbackFailures <= 10) return 15000;
    return 30000;
}

std::int64_t EngineRunLoop::cableWaitMs(int backoffStep) {
    static constexpr std::int64_t kWaits[] = {300, 1000, 2000};
    // The step is clamped into the table, so 5 gives 2000 and a negative step gives 300.
    return kWaits[std::clamp(backoffStep, 0, 2)];
}

void EngineRunLoop::run() {
    // Starting the clock here makes the first rescue come at the earliest 6 s after the loop
    // began.
    lastStartMs = clock_.nowMs();
    while (passes_.keepRunning()) {
        if (!pass()) break;
    }
    // Defaults are restored whichever way the loop ended, whether through a stopped keepRunning or
    // a pass that returned false.
    passes_.restoreDefaults();
}

bool EngineRunLoop::pass() {
    bool sessionStarted = false;
    const std::int64_t passStartMs = clock_.nowMs();
    bool tryCable = true;
    // While parked, cable mode is skipped until parkUntilMs. The first pass at or after that time
    // clears the park and tries the cable again.
    if (parkSet) {
        if (passStartMs < parkUntilMs)
            tryCable = false;
        else
            parkSet = false;
    }

    bool lastWasCable = false;
    bool result = false;
    if (tryCable && passes_.cableAvailable()) {
        lastWasCable = true;
        result = passes_.runCable(sessionStarted);
        const std::int64_t now = clock_.nowMs();
        if (!sessionStarted) {
            // Every failed cable set-up gives back the defaults it may have changed. The third
            // failure in a row parks cable mode for 60 s and starts the count again.
            passes_.restoreDefaults();
            if (++cableFailures >= 3) {
                cableFailures = 0;
                parkSet = true;
                parkUntilMs = now + kParkMs;
                passes_.parked();
            }
        } else {
            cableFailures = 0;
            // A session that ran over 30 s resets the back-off, and one over 60 s also clears the
            // cable restart count. A park asked for during the session takes effect now.
            const std::int64_t lasted = now - passStartMs;
            if (lasted > 30000) backoffStep = 0;
            if (lasted > 60000) passes_.clearCableRestarts();
            if (passes_.takeParkCable()) {
                parkSet = true;
                parkUntilMs = now + kParkMs;
            }
        }
    } else {
        // Cable hand-over during loopback is allowed only while cable mode is not parked.
        passes_.prepareLoopback(!parkSet);
        result = passes_.runLoopback(sessionStarted);
        passes_.afterLoopback();
    }

    const std::int64_t now = clock_.nowMs();
    if (sessionStarted) {
        lastStartMs = now;
    } else if (now - lastStartMs > kRescueAfterMs && (!rescued_ || now - lastRescueMs > kRescueEveryMs)) {
        rescued_ = true;
        lastRescueMs = now;
        passes_.rescue(static_cast<std::uint64_t>(now - lastStartMs));
    }

    // A pass that reports success, or a retry request from the window, starts the next pass at
    // once with the back-off reset.
    if (result) {
        backoffStep = 0;
        return true;
    }
    if (passes_.takeRetryNow()) {
        backoffStep = 0;
        return true;
    }
    if (!passes_.keepRunning()) return false;

    std::int64_t waitMs = 0;
    // A cable session that started and ended waits 300, then 1000, then 2000 ms on repeats, and a
    // failed cable set-up waits 2 s. A started loopback session waits 2 s and clears the loopback
    // count, while failed loopback set-ups wait longer as they repeat.
    if (lastWasCable) {
        if (sessionStarted) {
            waitMs = cableWaitMs(backoffStep);
            backoffStep = std::min(backoffStep + 1, 2);
            loopbackFailures = 0;
        } else {
            waitMs = 2000;
        }
    } else if (sessionStarted) {
        waitMs = 2000;
        loopbackFailures = 0;
    } else {
        ++loopbackFailures;
        waitMs = loopbackWaitMs(loopbackFailures);
    }
    passes_.wait(waitMs);
    return true;
}

// ---------------------------------------------------------------------------

QString setupFailureText(HRESULT code) {
    switch (code) {
        case E_ACCESSDENIED:
            return AudioEngine::tr("Access to audio device denied. Try running Sonvari as Administrator.");
        case AUDCLNT_E_DEVICE_INVALIDATED:
            return AudioEngine::tr(
                "Audio device disconnected. Sonvari is waiting for a playback device to come back.");
        case AUDCLNT_E_UNSUPPORTED_FORMAT:
            return AudioEngine::tr(
                "Audio format not supported by this device. Try a different output device or update your audio "
                "driver.");
        case AUDCLNT_E_DEVICE_IN_USE:
            return AudioEngine::tr(
                "Audio device is in use by another app. Close VoiceMeeter, FL Studio, OBS, or similar audio tools "
                "\u2014 Sonvari will reconnect automatically.");
        case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED:
            return AudioEngine::tr(
                "Exclusive Mode is active on this audio device. Open Windows Sound Settings \u2192 device \u2192 "
                "Advanced \u2192 disable \"Exclusive Mode\" and try again.");
        case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
            return AudioEngine::tr(
                "Could not create audio endpoint. Try restarting Windows Audio: open Task Manager \u2192 Services "
                "\u2192 Audiosrv \u2192 Restart.");
        case AUDCLNT_E_CPUUSAGE_EXCEEDED:
            return AudioEngine::tr("System is too busy to process audio in real-time. Close heavy apps and retry.");
        default:
            // Codes without their own text get the generic retry message with the code in
            // upper-case hex, such as 0x88890004.
            return AudioEngine::tr("WASAPI error 0x%1 \u2014 Sonvari will retry automatically.").arg(hex8(code, true));
    }
}

QString setupFailureDiagnostic(std::string_view stage, HRESULT code, const std::u16string& endpointId) {
    return QStringLiteral("SETUP_FAILED stage=%1 hr=0x%2 endpoint='%3'")
        .arg(QString::fromUtf8(stage.data(), static_cast<qsizetype>(stage.size())), hex8(code, false),
             QString::fromStdU16String(endpointId));
}

EngineModeFactors engineModeFactors(int modeIndex) {
    switch (modeIndex) {
        case 0:
            return {4.0f, 2.0f, 1.4f};
        case 2:
            return {0.0f, 0.5f, 0.6f};
        default:
            return {2.0f, 1.0f, 1.0f};
    }
}

void pushWindowSettings(AudioEngine& engine, float targetLufs, bool enabled, int modeIndex, bool regulationFull) {
    const EngineModeFactors factors = engineModeFactors(modeIndex);
    // The exchanges' results are dropped; only the new values matter to the engine thread.
    engine.targetLufs.exchange(targetLufs, std::memory_order_acq_rel);
    engine.enabled.exchange(enabled, std::memory_order_acq_rel);
    engine.modeOffsetDb.exchange(factors.offsetDb, std::memory_order_acq_rel);
    engine.regulationFull.exchange(regulationFull, std::memory_order_acq_rel);
    engine.modeDeadbandDb.exchange(factors.deadbandDb, std::memory_order_acq_rel);
    engine.modeTimeScale.exchange(factors.timeScale, std::memory_order_acq_rel);
}

bool disposeAudioEngine(AudioEngine* engine) {
    if (!engine) return true;
    engine->stop();
    if (!engine->isRunning()) {
        engine->deleteLater();
        return true;
    }
    // A still-running engine is cut off from the window's slots and from its parent, so the
    // parent's destruction cannot delete the running thread. Its own `finished` signal then
    // deletes it.
    engine->disconnect();
    engine->setParent(nullptr);
    QObject::connect(engine, &QThread::finished, engine, &QObject::deleteLater);
    // The body may have returned between the stop's wait and the connection:
    // then `finished` may already be gone, and the destructor's wait covers the
    // last instructions of the thread.
    if (engine->threadDone()) engine->deleteLater();
    // False tells the caller the thread was still running when the stop's wait ended.
    return false;
}

}  // namespace Sonvari
