#pragma once
// The desktop program's own audio path, used while the audio processing object
// gives no sign of life. One thread (this QThread) loops over sessions: cable
// mode when a virtual cable is installed, loopback mode otherwise. The window
// and the engine share only the atomics and mutex-guarded members below and
// the seven queued signals.
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/adopt_level_stats.h"
#include "engine/adopt_tracker.h"
#include "engine/app_volume_hold.h"
#include "engine/fallback_route.h"
#include "platform/wintypes.h"

namespace sv {
class Clock;
}

namespace Sonvari {

class DspEngine;

// The readings the window mirrors; every field is written and read under the
// engine's meterMutex.
struct EngineMeterSnapshot {
    float lufsI = -100.0f;
    float lufsM = -100.0f;
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    float gainDb = 0.0f;
    float limiterReductionDb = 0.0f;
    std::int32_t contentClass = 0;
    bool valid = false;
    float master = 1.0f;
    float masterDb = 0.0f;
    bool applying = false;
};

class AudioEngine : public QThread {
    Q_OBJECT

public:
    explicit AudioEngine(QObject* parent = nullptr);
    // Stops first. A thread that is still running after the bounded stop is
    // waited for here rather than destroyed under its feet; owners that must
    // not block hand the engine to disposeAudioEngine instead of deleting it.
    ~AudioEngine() override;

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // GUI thread: ends the loop, puts the Windows defaults back, waits up to
    // 800 ms for the thread, serves a pending ADOPT reset once the thread has
    // ended and saves the volume holds. Never terminates the thread.
    void stop();

    void reportEngineError(const QString& text);
    void reportSetupFailure(std::string_view stage, HRESULT code, const std::u16string& endpointId);

    // Sessions and corrective steps of the run loop, on the engine thread.
    bool runCableMode(DspEngine& chain, bool& sessionStarted);
    bool runLoopbackMode(DspEngine& chain, bool& sessionStarted);
    void chooseFallbackRoute();
    void rescueDefaultDevice(std::uint64_t silentMs);

    // Volume holds: written back to the settings when the table changed;
    // release requests of the window served for the given application key.
    void saveAppVolumeHold();
    AdoptResetResult processAdoptRequests(std::uint64_t currentKey);

    // True once the thread body has returned.
    bool threadDone() const;

    // Bounded wait of stop (host time).
    static constexpr unsigned long kStopWaitMs = 800;

    QMutex meterMutex;
    QMutex deviceMutex;
    EngineMeterSnapshot meterSnapshot;
    QString lastError;
    QString manualDeviceId;
    QString manualDeviceName;
    std::u16string lastEndpointId;

    std::atomic<bool> running{false};
    std::atomic<bool> active{false};
    std::atomic<bool> hasError{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> defaultChanged{false};
    std::atomic<bool> devicesChanged{false};
    std::atomic<bool> outputChoiceChanged{false};
    std::atomic<bool> retryNow{false};
    std::atomic<std::int32_t> cableRestarts{0};
    std::atomic<bool> parkCable{false};
    VolumeCompensation volumeCompensation;

    std::atomic<std::int32_t> statusAudible{0};
    std::atomic<std::int32_t> statusSessions{0};
    std::atomic<std::int32_t> statusSame{0};
    std::atomic<float> statusVolume{1.0f};
    std::atomic<float> statusCompDb{0.0f};
    std::atomic<std::int32_t> statusMirrors{0};
    std::atomic<bool> statusValid{false};
    std::atomic<float> statusPreDb{0.0f};
    std::atomic<std::int32_t> calibrating{0};
    std::atomic<float> statusHoldDb{0.0f};
    std::atomic<float> statusLevel{1.0f};
    std::atomic<float> statusRefineSec{0.0f};
    std::atomic<std::int32_t> statusApps{0};

    AppVolumeHoldTable holdTable;
    AdoptLevelStats holdState{holdTable, -18.0f};
    // The holds are loaded from the settings as the engine is built; the
    // generation after loading counts as saved.
    std::uint32_t savedHoldGeneration = loadAppVolumeHold(holdTable);
    std::atomic<bool> adoptRequested{false};
    std::atomic<std::uint64_t> adoptResetKey{0};
    std::atomic<bool> adoptResetAll{false};
    std::atomic<std::uint64_t> adoptHeldKey{0};
    std::atomic<std::uint64_t> adoptStatus{0};
    std::atomic<bool> adoptBusy{false};

    QMutex textMutex;
    QString sessionsText;
    QString routeGuardInfo;
    QString routeGuardReason;

    std::atomic<bool> postMaster{false};
    std::atomic<bool> cableActive{false};
    std::atomic<bool> cableAllowed{true};
    std::atomic<bool> regulationFull{false};
    std::atomic<float> modeDeadbandDb{1.0f};
    std::atomic<float> modeTimeScale{1.0f};
    std::atomic<bool> cruiseOn{false};
    std::atomic<float> referenceLineLufs{-18.0f};
    std::atomic<float> cruiseLufs{-100.0f};
    std::atomic<float> modeOffsetDb{3.0f};
    std::atomic<float> targetLufs{-23.0f};

    // Default rescue bookkeeping (engine thread only).
    DefaultRescueState rescueState;

signals:
    void engineStarted();
    void engineError(const QString& msg);
    void endpointBound(const QString& info);
    void loopbackModeChanged(bool postMaster, const QString& reason);
    void cableModeChanged(bool active, const QString& reason);
    void engineDiagnostic(const QString& msg);
    void outputDevicesChanged(const QStringList& deviceIds, const QStringList& deviceNames, const QString& activeId,
                              const QString& activeName, bool automatic);

protected:
    void run() override;

private:
    // Raised by stop; a stop issued before the thread raised `running` still
    // ends the loop before its first pass.
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> threadDone_{false};
};

// The user text for a set-up failure code (translated through the Qt object
// system); unknown codes give the generic text with eight upper-case digits.
QString setupFailureText(HRESULT code);
// "SETUP_FAILED stage=... hr=0x........ endpoint='...'" with lower-case digits.
QString setupFailureDiagnostic(std::string_view stage, HRESULT code, const std::u16string& endpointId);

// Mode factors the window pushes for its mode index (0 Light, 1 Normal,
// 2 Strong; any other index counts as Normal).
struct EngineModeFactors {
    float offsetDb;
    float deadbandDb;
    float timeScale;
};
EngineModeFactors engineModeFactors(int modeIndex);

// The engine-side half of the window's engine start: pushes target, on/off,
// mode offset, regulation scope, deadband and time scale, each by atomic
// exchange, in that order.
void pushWindowSettings(AudioEngine& engine, float targetLufs, bool enabled, int modeIndex, bool regulationFull);

// Stops the engine and lets it go: a thread that has ended is deleted at the
// next turn of the owner's event loop; one that is still running loses its
// parent and its connections and deletes itself once it finishes. Returns
// whether the thread had ended within the stop's wait.
bool disposeAudioEngine(AudioEngine* engine);

// The run loop's decisions (back-off, parking, rescue, default restore), kept
// apart from the Windows calls so that they run against any clock.
class EngineRunLoop {
public:
    // What one pass needs from the engine.
    struct Passes {
        virtual ~Passes() = default;
        virtual bool keepRunning() = 0;
        // Enumerator created and a cable endpoint present.
        virtual bool cableAvailable() = 0;
        virtual bool runCable(bool& sessionStarted) = 0;
        // Before a loopback pass: the fallback route and whether cable mode may
        // be handed over to during it.
        virtual void prepareLoopback(bool cableAllowed) = 0;
        virtual bool runLoopback(bool& sessionStarted) = 0;
        virtual void afterLoopback() = 0;
        virtual void rescue(std::uint64_t silentMs) = 0;
        virtual void restoreDefaults() = 0;
        virtual void parked() = 0;
        // Read-and-clear of the engine's flags.
        virtual bool takeParkCable() = 0;
        virtual bool takeRetryNow() = 0;
        virtual void clearCableRestarts() = 0;
        // Waits up to ms of host time; may end early when the loop should stop.
        virtual void wait(std::int64_t ms) = 0;
    };

    EngineRunLoop(Passes& passes, const sv::Clock& clock);

    // Runs passes while keepRunning(); restores the defaults at the end.
    void run();
    // One pass; returns false when the loop is to end.
    bool pass();

    // Wait after a failed pass (public for the tables of the tests).
    static std::int64_t loopbackWaitMs(int loopbackFailures);
    static std::int64_t cableWaitMs(int backoffStep);

    static constexpr std::int64_t kParkMs = 60000;
    static constexpr std::int64_t kRescueAfterMs = 6000;
    static constexpr std::int64_t kRescueEveryMs = 10000;

    int cableFailures = 0;
    int backoffStep = 0;
    int loopbackFailures = 0;
    std::int64_t lastStartMs = 0;
    std::int64_t lastRescueMs = 0;
    bool parkSet = false;
    std::int64_t parkUntilMs = 0;

private:
    bool rescued_ = false;
    Passes& passes_;
    const sv::Clock& clock_;
};

}  // namespace Sonvari
