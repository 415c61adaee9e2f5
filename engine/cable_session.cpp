// One cable-mode session: Windows plays everything into the virtual cable,
// which this session makes the default playback device; the session captures
// the cable in loopback on the engine thread, runs the processing chain on it
// and plays the result on the real output device through the ring and the
// render thread. The engine's run loop calls it again after every end.
#include <QCoreApplication>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "dsp/dsp_engine.h"
#include "engine/adopt_level_stats.h"
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"
#include "engine/cable_pass.h"
#include "engine/cable_render.h"
#include "engine/clock_adjust.h"
#include "engine/device_change_notifier.h"
#include "engine/device_list_refresher.h"
#include "engine/engine_stats.h"
#include "outputs/output_choice.h"
#include "outputs/output_devices.h"
#include "engine/session_probe.h"
#include "platform/audio_codes.h"
#include "platform/audio_policy.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/time.h"
#include "engine/default_restore.h"
#include "routing/default_endpoint.h"
#include "routing/route_guard_launcher.h"

namespace Sonvari {

namespace {

// Converts a UTF-16 id or name into a QString for settings values, log text and the signals sent
// to the window.
QString fromWide(const std::u16string& s)
{
    return QString::fromStdU16String(s);
}

// Converts a QString back to the UTF-16 form that endpoint ids use here, for ids read from
// settings or from the manual choice.
std::u16string toWide(const QString& s)
{
    return s.toStdU16String();
}

// Every read and write in this file uses this same organization and application pair, so values
// one session writes (such as cable/realDeviceId) are what the next session reads.
QSettings programSettings()
{
    return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
}

// Whole milliseconds of a frame count at a rate, rounded half up.
long long roundedMs(std::uint64_t frames, int rate)
{
    // Adds 0.5 and floors, so a framesToMs result of 12.5 becomes 13 and 12.4 becomes 12.
    return static_cast<long long>(std::floor(framesToMs(frames, rate) + 0.5f));
}

// Turns a flag into "yes" or "no" for the endpointBound log line.
QString yesNo(bool v)
{
    return v ? QStringLiteral("yes") : QStringLiteral("no");
}

// Everything one session holds. The destructor is the end scope: every end
// from the creation of the events on runs it, in the order the Windows
// objects need.
class CableSession {
public:
    // Stores references only and acquires nothing; all Windows objects are created later in setup,
    // and sessionStarted_ writes straight into the caller's flag.
    CableSession(AudioEngine& engine, DspEngine& chain, bool& sessionStarted)
        : engine_(engine), chain_(chain), sessionStarted_(sessionStarted)
    {
    }
    // Because cleanup runs on every exit, including each early return in setup, every resource it
    // touches has a started flag or a null check.
    ~CableSession() { cleanup(); }
    // Copying is deleted because the destructor releases handles and COM objects, and two copies
    // would release them twice.
    CableSession(const CableSession&) = delete;
    CableSession& operator=(const CableSession&) = delete;

    bool run();

private:
    bool setup();
    bool steadyState();
    void cleanup();

    // Ends of a running session.
    bool endWith(const QString& reason, bool retry);
    QString summary() const;
    bool handleNewList(const std::vector<OutputDeviceRecord>& list);
    bool handleDefaultChange();
    void mirrorVolume();
    bool guardWatch(std::uint64_t nowMs);
    bool deviceRefresh(std::uint64_t nowMs);
    bool setupFailure(const char* stage, HRESULT hr, const std::u16string& endpoint);
    bool engineError(const QString& text);

    AudioEngine& engine_;
    DspEngine& chain_;
    bool& sessionStarted_;

    // Windows objects, released by cleanup in this order.
    sv::ComPtr<IMMDeviceEnumerator> enumerator_;
    // Held as a raw pointer and ended with Release in cleanup, after it is unregistered from the
    // enumerator.
    DeviceChangeNotifier* notifier_ = nullptr;
    // Records whether registration succeeded, so cleanup unregisters only a callback that was
    // actually registered.
    bool notifierRegistered_ = false;
    HANDLE captureEvent_ = nullptr;
    HANDLE renderEvent_ = nullptr;
    sv::ComPtr<IMMDevice> cable_;
    sv::ComPtr<IMMDevice> real_;
    sv::ComPtr<IAudioEndpointVolume> cableVolume_;
    sv::ComPtr<IAudioEndpointVolume> realVolume_;
    sv::ComPtr<IAudioClient> captureClient_;
    sv::ComPtr<IAudioCaptureClient> capture_;
    sv::ComPtr<IAudioClient> renderClient_;
    sv::ComPtr<IAudioRenderClient> render_;
    // Allocated by GetMixFormat and needed only until both streams are initialized; setup frees it
    // and sets it to null there, so cleanup frees it only when setup ended earlier.
    WAVEFORMATEX* mixFormat_ = nullptr;
    HANDLE mmcss_ = nullptr;
    // These three flags let cleanup stop only what was started, whichever step of setup the
    // session ended at.
    bool captureStarted_ = false;
    bool renderStarted_ = false;
    bool renderThreadStarted_ = false;

    // Route identity.
    std::u16string cableId_;
    QString cableName_;
    std::u16string realId_;
    QString realName_;
    QString route_ = QStringLiteral("none");
    // Defaults to put back when cable mode is left; setup fills them from the current defaults,
    // then from settings, then from the real device.
    std::u16string restoreConsole_;
    std::u16string restoreMultimedia_;

    // Format and sizes.
    CableStreamFormat format_;
    std::uint32_t bufferFrames_ = 0;
    CableRenderSizes sizes_;
    // True only when the render stream was initialized with rate adjustment and
    // marshalClockAdjustment succeeded; otherwise the render thread gets no clock.
    bool clockAdjust_ = false;

    // Output lists.
    std::vector<OutputDeviceRecord> outputs_;
    // Container ids of the outputs listed at the start, passed to chooseAlternativeOutput as its
    // baseline when the device list changes later.
    std::set<std::u16string> startContainers_;
    // The id set last sent to the window; handleNewList emits outputDevicesChanged only when a new
    // list differs from it.
    std::set<std::u16string> reportedIds_;
    std::uint64_t lastRefreshMs_ = 0;
    // Zero means no debounced refresh is pending; otherwise it is the tick at which the next
    // device listing is due.
    std::uint64_t refreshDueMs_ = 0;
    std::uint64_t lastGuardCheckMs_ = 0;

    // Volume mirror.
    bool mirrorSeen_ = false;
    float mirrorVolume_ = 1.0f;
    BOOL mirrorMute_ = FALSE;

    // Workers and the pass.
    CableRing ring_;
    CableRenderContext renderCtx_;
    RingTargetControl ringControl_;
    ClockAdjustState clock_;
    DeviceListRefresher refresher_;
    bool refresherStarted_ = false;
    // Created late in setup, so summary and cleanup check it for null before use.
    std::unique_ptr<SessionProbeState> probe_;
    EngineStatsRing stats_;
    bool statsStarted_ = false;
    CablePass pass_;
    bool passReady_ = false;
    // Defaults to true and is replaced by the engine/singleSessionComp setting once the streams
    // run.
    bool singleSession_ = true;
};

// Reports the text and returns false, so a failing step in setup can be one `return
// engineError(...)`.
bool CableSession::engineError(const QString& text)
{
    engine_.reportEngineError(text);
    return false;
}

// Same pattern for Windows failures, carrying a stage label, the HRESULT and the endpoint id
// involved.
bool CableSession::setupFailure(const char* stage, HRESULT hr, const std::u16string& endpoint)
{
    engine_.reportSetupFailure(stage, hr, endpoint);
    return false;
}

bool CableSession::run()
{
    // Cleared first, so the caller sees true only when setup reached the running render thread;
    // steadyState runs only after a complete setup.
    sessionStarted_ = false;
    if (!setup())
        return false;
    return steadyState();
}

bool CableSession::setup()
{
    AudioEngine& e = engine_;
    // 1-2: enumerator and the notifier that raises the engine's change flags.
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator_));
    if (FAILED(hr) || !enumerator_)
        return engineError(QStringLiteral("Audio enumerator not available"));
    // Both change flags are cleared before the notifier is registered, so changes raised before
    // this session do not trigger an immediate re-check in the loop.
    e.defaultChanged.store(false);
    e.devicesChanged.store(false);
    notifier_ = new DeviceChangeNotifier(&e.defaultChanged, &e.devicesChanged);
    notifierRegistered_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(notifier_));

    // 3: the two stream events.
    captureEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Both are unnamed auto-reset events: steadyState waits on the capture one, and the render one
    // goes to the render thread through renderCtx_.
    renderEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (captureEvent_ == nullptr || renderEvent_ == nullptr)
        return engineError(QStringLiteral("Could not create audio sync events"));

    // 4: the cable; without one the session ends silently.
    if (!findCableEndpoint(enumerator_.Get(), cable_.ReleaseAndGetAddressOf(), cableId_, &cableName_))
        return false;

    // 5-6: outputs, the current defaults and the first pass of the restore targets.
    outputs_ = listOutputDevices(enumerator_.Get());
    // Candidates are built from outputs_ in the same order, so an index returned by
    // chooseOutputDevice indexes outputs_, which the bounds check below relies on.
    const std::vector<OutputCandidate> candidates = toOutputCandidates(outputs_);
    // The ids at role indexes 0 and 1 are kept only when keepIfListed accepts them against the
    // output list; a current default that passes replaces the stored restore target, so the stored
    // ids from an earlier session are used only when it does not.
    const std::u16string consoleDefault = keepIfListed(outputs_, deviceIdAt(enumerator_.Get(), 0));
    const std::u16string multimediaDefault = keepIfListed(outputs_, deviceIdAt(enumerator_.Get(), 1));
    {
        QSettings settings = programSettings();
        restoreConsole_ = toWide(settings.value(QStringLiteral("cable/restoreConsoleId")).toString());
        restoreMultimedia_ = toWide(settings.value(QStringLiteral("cable/restoreMultimediaId")).toString());
    }
    if (!consoleDefault.empty())
        restoreConsole_ = consoleDefault;
    if (!multimediaDefault.empty())
        restoreMultimedia_ = multimediaDefault;

    // 7: the real device by the ranked choice.
    OutputChoiceRequest request;
    {
        QMutexLocker lock(&e.deviceMutex);
        // manualDeviceId is read under deviceMutex, as it is everywhere in this file, and copied
        // so the rest of setup works from one snapshot.
        request.manual = !e.manualDeviceId.isEmpty();
        request.manualId = toWide(e.manualDeviceId);
    }
    request.consoleDefaultId = consoleDefault;
    request.multimediaDefaultId = multimediaDefault;
    std::u16string storedReal;
    {
        QSettings settings = programSettings();
        request.lastUserChoiceId = toWide(settings.value(QStringLiteral("cable/lastUserDeviceId")).toString());
        storedReal = toWide(settings.value(QStringLiteral("cable/realDeviceId")).toString());
    }
    request.storedSafeChoiceId = storedReal;
    // The choice also records its source, which becomes route_; when no ranked choice yields an
    // active device, route_ stays "none".
    const OutputChoice choice = chooseOutputDevice(candidates, request, true);
    if (choice.index >= 0 && choice.index < static_cast<std::int32_t>(outputs_.size())) {
        const OutputDeviceRecord& record = outputs_[static_cast<std::size_t>(choice.index)];
        // Attach takes the returned pointer without an extra reference; if findActiveDevice
        // returns null, real_ stays empty and the fallback search below runs.
        real_.Attach(findActiveDevice(enumerator_.Get(), record));
        if (real_) {
            realId_ = record.id;
            realName_ = record.name;
            route_ = QString::fromLatin1(outputChoiceSourceName(choice.source));
        }
    }

    // 8: fallback search.
    if (!real_) {
        // Rejects an empty id, the cable itself, any device that is not active and any whose name
        // isCableMakerDriverName matches; on success it also fills real_, realId_ and realName_,
        // so the first accepted id wins.
        const auto usable = [&](const std::u16string& id) -> bool {
            if (id.empty() || id == cableId_)
                return false;
            sv::ComPtr<IMMDevice> device;
            if (FAILED(enumerator_->GetDevice(reinterpret_cast<LPCWSTR>(id.c_str()), device.GetAddressOf())) ||
                !device)
                return false;
            DWORD state = 0;
            if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE)
                return false;
            const QString name = deviceFriendlyName(device.Get());
            if (isCableMakerDriverName(name))
                return false;
            real_ = device;
            realId_ = id;
            realName_ = name;
            return true;
        };
        // Tried in order: the device at role index 0, then the stored real device id, and only if
        // both are rejected chooseRealOutputDevice.
        if (!usable(deviceIdAt(enumerator_.Get(), 0)) && !usable(storedReal)) {
            std::u16string id;
            QString name;
            real_.Attach(chooseRealOutputDevice(enumerator_.Get(), id, name));
            if (real_) {
                realId_ = id;
                realName_ = name;
            }
        }
        if (!real_)
            return engineError(QStringLiteral(
                "No physical audio output found. Connect speakers or headphones and Sonvari will auto-connect."));
    }

    // 9: restore targets that are no longer listed fall back to the real device.
    if (indexOfCandidate(candidates, restoreConsole_) < 0)
        restoreConsole_ = realId_;
    if (indexOfCandidate(candidates, restoreMultimedia_) < 0)
        restoreMultimedia_ = realId_;
    {
        QSettings settings = programSettings();
        // Persisted so the next session passes it as the stored safe choice and as the second
        // fallback above.
        settings.setValue(QStringLiteral("cable/realDeviceId"), fromWide(realId_));
        settings.setValue(QStringLiteral("cable/realDeviceName"), realName_);
        settings.setValue(QStringLiteral("cable/activeCableId"), fromWide(cableId_));
        settings.sync();
    }

    // 10: what the device watch compares against.
    startContainers_ = containerIdSet(outputs_);
    for (const OutputDeviceRecord& r : outputs_)
        reportedIds_.insert(r.id);
    lastRefreshMs_ = GetTickCount64();
    lastGuardCheckMs_ = lastRefreshMs_;

    // 11: the Windows volume the user sees starts where the real device was.
    cable_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                     reinterpret_cast<void**>(cableVolume_.ReleaseAndGetAddressOf()));
    real_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                    reinterpret_cast<void**>(realVolume_.ReleaseAndGetAddressOf()));
    if (cableVolume_ && realVolume_) {
        float scalar = 1.0f;
        if (SUCCEEDED(realVolume_->GetMasterVolumeLevelScalar(&scalar)))
            cableVolume_->SetMasterVolumeLevelScalar(scalar, nullptr);
        BOOL mute = FALSE;
        if (SUCCEEDED(realVolume_->GetMute(&mute)))
            cableVolume_->SetMute(mute, nullptr);
    }

    // 12: the cable's client and its mix format, which both streams use.
    hr = cable_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(captureClient_.ReleaseAndGetAddressOf()));
    // E_POINTER stands in when Activate succeeded but returned no client, so the report always
    // carries a failing code.
    if (FAILED(hr) || !captureClient_)
        return setupFailure("cable-activate", FAILED(hr) ? hr : E_POINTER, cableId_);
    if (FAILED(captureClient_->GetMixFormat(&mixFormat_)) || mixFormat_ == nullptr)
        return engineError(QStringLiteral("Could not read the virtual cable's audio format."));
    const std::optional<CableStreamFormat> format = cableStreamFormat(*mixFormat_);
    if (!format)
        return engineError(QStringLiteral("Could not read the virtual cable's audio format."));
    format_ = *format;
    // The chain gets at most two channels: a 6-channel cable mix sets up the chain for 2, while
    // format_.channels stays 6 for the ring and render thread.
    chain_.setFormat(format_.rate, std::min(format_.channels, 2));
    chain_.config.maxBoostDb = 0.0f;

    // 13: loopback capture of the cable.
    hr = captureClient_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 200000, 0,
                                    mixFormat_, nullptr);
    if (FAILED(hr))
        return setupFailure("cable-capture-init", hr, cableId_);
    hr = captureClient_->SetEventHandle(captureEvent_);
    if (FAILED(hr))
        return setupFailure("cable-capture-event", hr, cableId_);
    hr = captureClient_->GetService(IID_PPV_ARGS(capture_.ReleaseAndGetAddressOf()));
    if (FAILED(hr) || !capture_)
        return setupFailure("cable-capture-service", FAILED(hr) ? hr : E_POINTER, cableId_);

    // 14: the render stream on the real device, in the cable's format.
    static constexpr DWORD kRenderFlags[3] = {
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_RATEADJUST,
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
    };
    int attempt = -1;
    HRESULT renderHr = E_FAIL;
    // Each attempt activates a fresh client, and the loop stops as soon as attempt holds the index
    // of a successful set of flags.
    for (int i = 0; i < 3 && attempt < 0; ++i) {
        renderClient_.Reset();
        renderHr = real_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(renderClient_.ReleaseAndGetAddressOf()));
        if (FAILED(renderHr) || !renderClient_)
            continue;
        // Requests a 100 ms shared buffer (1000000 in 100-ns units) in the cable's mix format, so
        // samples pass from capture to render without any format change in this code.
        renderHr = renderClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, kRenderFlags[i], 1000000, 0, mixFormat_, nullptr);
        if (SUCCEEDED(renderHr))
            attempt = i;
    }
    if (attempt < 0) {
        renderClient_.Reset();
        return setupFailure("render-init", FAILED(renderHr) ? renderHr : E_FAIL, realId_);
    }
    // Only the first two flag sets include AUDCLNT_STREAMFLAGS_RATEADJUST, so clock adjustment is
    // attempted only for attempt 0 or 1.
    if (attempt < 2)
        clockAdjust_ = marshalClockAdjustment(clock_, renderClient_.Get(), format_.rate);
    // Each call runs only when the previous one succeeded, so the final check sees the first
    // failure, or E_FAIL when a zero buffer size or a null service is the only problem.
    hr = renderClient_->SetEventHandle(renderEvent_);
    if (SUCCEEDED(hr))
        hr = renderClient_->GetBufferSize(&bufferFrames_);
    if (SUCCEEDED(hr))
        hr = renderClient_->GetService(IID_PPV_ARGS(render_.ReleaseAndGetAddressOf()));
    // Freed here, after its last use, on both the success and the failure path; the null keeps
    // cleanup from freeing it a second time.
    CoTaskMemFree(mixFormat_);
    mixFormat_ = nullptr;
    if (FAILED(hr) || bufferFrames_ == 0 || !render_)
        return setupFailure("render-init", FAILED(hr) ? hr : E_FAIL, realId_);

    // 15: sizes, the ring and the render thread's record.
    REFERENCE_TIME period = 0;
    // A failed period query leaves 0, which cableRenderSizes receives along with the rate and
    // buffer size.
    if (FAILED(renderClient_->GetDevicePeriod(&period, nullptr)))
        period = 0;
    sizes_ = cableRenderSizes(format_.rate, period, bufferFrames_);
    ring_.reset(format_.rate, format_.channels);

    // 16: the device starts from a buffer of silence.
    BYTE* data = nullptr;
    // The whole buffer is queued flagged silent, so the device begins with one buffer of silence
    // (4800 frames at 48000 Hz is 100 ms) before the render thread writes audio.
    hr = render_->GetBuffer(bufferFrames_, &data);
    if (SUCCEEDED(hr))
        hr = render_->ReleaseBuffer(bufferFrames_, AUDCLNT_BUFFERFLAGS_SILENT);
    if (FAILED(hr))
        return setupFailure("render-prefill", hr, realId_);

    // 17: the capture thread is this one.
    DWORD taskIndex = 0;
    // MMCSS registration is for this thread, which does the capture; a null handle on failure
    // means cleanup does not revert it.
    mmcss_ = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);

    // 18: a route guard must watch the process before the default is touched.
    RouteGuardStartResult guard = RouteGuardLauncher::instance().ensureRunning(1500);
    if (!guard.detail.empty())
        e.routeGuardInfo = fromWide(guard.detail);
    e.routeGuardReason = fromWide(guard.error);
    if (!guard.running) {
        const QString reason = guard.error.empty() ? QStringLiteral("no reason given") : fromWide(guard.error);
        emit e.cableModeChanged(false, QStringLiteral("route guard unavailable - refusing cable takeover (%1)").arg(reason));
        return false;
    }

    // 19: take over the default device.
    if (!setDefaultEndpointConsoleAndMultimedia(cableId_)) {
        emit e.cableModeChanged(false, QStringLiteral("SetDefaultEndpoint failed — falling back to loopback mode"));
        restoreDefaultsAfterCable(e);
        return false;
    }

    // 20: both streams.
    hr = captureClient_->Start();
    captureStarted_ = SUCCEEDED(hr);
    if (SUCCEEDED(hr)) {
        hr = renderClient_->Start();
        renderStarted_ = SUCCEEDED(hr);
    }
    if (FAILED(hr)) {
        restoreDefaultsAfterCable(e);
        return setupFailure("stream-start", hr, realId_);
    }

    // 21: the render thread, then the restore targets are kept for the guard.
    renderCtx_.client = renderClient_.Get();
    renderCtx_.renderClient = render_.Get();
    renderCtx_.renderEvent = renderEvent_;
    renderCtx_.rate = format_.rate;
    renderCtx_.channels = format_.channels;
    renderCtx_.sample = format_.sample;
    renderCtx_.bufferFrames = bufferFrames_;
    renderCtx_.ring = &ring_;
    renderCtx_.clock = clockAdjust_ ? &clock_ : nullptr;
    renderCtx_.fill.init(sizes_.fillTarget, bufferFrames_, sizes_.framesPerPeriod);
    renderCtx_.counters.lastProgressTick.store(GetTickCount64());
    ringControl_.configure(ring_, renderCtx_, sizes_, static_cast<std::int64_t>(GetTickCount64()));
    // A failed thread start is reported as E_OUTOFMEMORY after the defaults are put back.
    renderThreadStarted_ = startRenderThread(renderCtx_);
    if (!renderThreadStarted_) {
        restoreDefaultsAfterCable(e);
        return setupFailure("stream-start", E_OUTOFMEMORY, realId_);
    }
    // Set only once the cable is the default and both streams and the render thread run; the
    // restore targets are saved only from this point on.
    sessionStarted_ = true;
    {
        QSettings settings = programSettings();
        settings.setValue(QStringLiteral("cable/restoreConsoleId"), fromWide(restoreConsole_));
        settings.setValue(QStringLiteral("cable/restoreMultimediaId"), fromWide(restoreMultimedia_));
        settings.sync();
    }

    // 22-25: the window learns of the session.
    e.cableActive.store(true);
    e.active.store(true);
    e.hasError.store(false);
    emit e.engineStarted();
    // The ring target is shown in whole milliseconds through roundedMs, and the fill target with
    // zero decimals.
    emit e.endpointBound(
        QStringLiteral("CABLE-MODE cable='%1' real='%2' rate=%3 ch=%4 float=%5 renderBuf=%6 ringTargetMs=%7 "
                       "clockAdjust=%8 route=%9 app=%10 fillTargetMs=%11 periodMs=%12")
            .arg(cableName_, realName_)
            .arg(format_.rate)
            .arg(format_.channels)
            .arg(yesNo(format_.sample == SampleKind::Float32))
            .arg(bufferFrames_)
            .arg(roundedMs(sizes_.ringTarget, format_.rate))
            .arg(yesNo(clockAdjust_), route_, QCoreApplication::applicationVersion())
            .arg(QString::number(static_cast<double>(framesToMs(sizes_.fillTarget, format_.rate)), 'f', 0))
            .arg(sizes_.periodMs));
    QStringList ids, names;
    for (const OutputDeviceRecord& r : outputs_) {
        ids << fromWide(r.id);
        names << r.name;
    }
    // The device list is reported as automatic when no manual device id is set, read under
    // deviceMutex.
    bool automatic;
    {
        QMutexLocker lock(&e.deviceMutex);
        automatic = e.manualDeviceId.isEmpty();
    }
    emit e.outputDevicesChanged(ids, names, fromWide(realId_), realName_, automatic);
    QString started = QStringLiteral("cable='%1' → real='%2'").arg(cableName_, realName_);
    if (!e.routeGuardInfo.isEmpty())
        started += QStringLiteral(" guard=%1").arg(e.routeGuardInfo);
    // The guard detail is shown once in the start message and then cleared.
    e.routeGuardInfo.clear();
    emit e.cableModeChanged(true, started);

    // 26: statistics writer.
    stats_.prepare(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/telemetry.csv"),
                   &e.running);
    statsStarted_ = stats_.start();

    // 27: device-list refresher, session probe, compensation mode.
    refresherStarted_ = true;
    refresher_.start();
    {
        QSettings settings = programSettings();
        singleSession_ = settings.value(QStringLiteral("engine/singleSessionComp"), true).toBool();
    }
    // The probe gets the cable id and this process's id; the capture client's session instance
    // identifier is passed as its own session, and the returned string is freed with
    // CoTaskMemFree.
    probe_ = std::make_unique<SessionProbeState>(cableId_, static_cast<std::uint32_t>(GetCurrentProcessId()));
    probe_->holdTable = &e.holdTable;
    {
        sv::ComPtr<IAudioSessionControl> control;
        if (SUCCEEDED(captureClient_->GetService(IID_PPV_ARGS(control.GetAddressOf()))) && control) {
            sv::ComPtr<IAudioSessionControl2> control2;
            if (SUCCEEDED(control.As(&control2)) && control2) {
                LPWSTR identifier = nullptr;
                if (SUCCEEDED(control2->GetSessionInstanceIdentifier(&identifier)) && identifier != nullptr) {
                    probe_->setOwnSessionId(reinterpret_cast<const char16_t*>(identifier));
                    CoTaskMemFree(identifier);
                }
            }
        }
    }
    // The engine's compensation follows the session mode, and its stored state is cleared when
    // several sessions are compensated.
    e.volumeCompensation.singleSession = singleSession_;
    if (!singleSession_)
        e.volumeCompensation.clear();

    // 28: target mode, the probe and the loop state.
    CablePass::Flags flags;
    {
        QSettings settings = programSettings();
        flags.fixedTarget = settings.value(QStringLiteral("engine/fixedTargetCable"), true).toBool();
        if (flags.fixedTarget) {
            flags.relativeCeiling = settings.value(QStringLiteral("engine/relativeCeiling"), true).toBool();
            flags.scaleInvariant = settings.value(QStringLiteral("engine/scaleInvariant"), true).toBool();
        } else {
            flags.relativeCeiling = false;
            flags.scaleInvariant = false;
        }
    }
    flags.singleSession = singleSession_;
    // adoptBusy is raised only for scale-invariant single-session mode, and is lowered again when
    // steadyState leaves its loop and in cleanup.
    e.adoptBusy.store(flags.scaleInvariant && singleSession_);
    // The probe runs only in single-session mode, and the pass is given a null probe otherwise.
    if (singleSession_)
        probe_->start();
    CablePass::Links links;
    links.engine = &e;
    links.chain = &chain_;
    links.probe = singleSession_ ? probe_.get() : nullptr;
    links.ring = &ring_;
    links.render = &renderCtx_;
    links.ringControl = &ringControl_;
    links.stats = &stats_;
    links.realVolume = realVolume_.Get();
    pass_.reset(links, format_, flags);
    passReady_ = true;
    return true;
}

// Gathers the counters of the pass, render context, ring control, clock, stats writer and probe
// into one text appended to every end message; probe counters are clamped to zero and skipped
// while no probe exists.
QString CableSession::summary() const
{
    CableSessionCounters c;
    c.droppedFrames = pass_.droppedFrames;
    c.underruns = renderCtx_.counters.underruns.load();
    c.audibleUnderruns = ringControl_.audibleUnderruns();
    c.missingFrames = renderCtx_.counters.missingFrames.load();
    c.captureDiscontinuities = pass_.captureDiscontinuities;
    c.clockErrors = clock_.clockErrors.load();
    c.renderErrors = renderCtx_.counters.renderErrors.load();
    c.statsDrops = stats_.droppedCount();
    c.concealments = renderCtx_.counters.concealments.load();
    c.reprimes = ringControl_.reprimes();
    c.nonFiniteBlocks = pass_.nonFiniteBlocks;
    c.sampleRate = format_.rate;
    c.fillTargetFrames = renderCtx_.fill.publishedTarget.load();
    c.ringTargetFrames = ringControl_.target();
    c.fillTargetRaises = renderCtx_.fill.publishedRaises.load();
    c.ringTargetRaises = ringControl_.escalations();
    c.compPeakDb = pass_.compensationPeakDb;
    if (probe_) {
        c.probeAnalyses = static_cast<std::uint64_t>(std::max(probe_->analyses.load(), 0));
        c.probeScanFailures = static_cast<std::uint64_t>(std::max(probe_->scanFailures.load(), 0));
        c.probeMirrors = static_cast<std::uint64_t>(std::max(probe_->mirrorEvents.load(), 0));
        c.probeAnalysisUsTotal = static_cast<std::uint64_t>(std::max<std::int64_t>(probe_->analysisTimeUs.load(), 0));
        c.probeScans = static_cast<std::uint64_t>(std::max(probe_->scans.load(), 0));
        c.probeScanUsTotal = static_cast<std::uint64_t>(std::max<std::int64_t>(probe_->scanTimeUs.load(), 0));
    }
    c.leadSum100ns = pass_.leadSum;
    c.leadCount = pass_.leadCount;
    c.packetsWithoutTimestamp = pass_.packetsWithoutTimestamp;
    c.tornReads = pass_.tornReads;
    c.staleStates = pass_.staleStates;
    return formatCableStats(c);
}

// Always returns false so callers can return it directly; retry sets retryNow, and the active
// flags drop before the window is told the reason.
bool CableSession::endWith(const QString& reason, bool retry)
{
    if (retry)
        engine_.retryNow.store(true);
    engine_.active.store(false);
    engine_.cableActive.store(false);
    emit engine_.cableModeChanged(false, reason);
    return false;
}

// Checks the guard at most once per 5000 ms: with the last check at 10000, a tick of 14999 skips
// and 15000 checks; a dead guard restores the defaults and ends the session without a retry.
bool CableSession::guardWatch(std::uint64_t nowMs)
{
    if (nowMs - lastGuardCheckMs_ < 5000)
        return true;
    if (!RouteGuardLauncher::instance().currentAlive()) {
        restoreDefaultsAfterCable(engine_);
        endWith(QStringLiteral("route guard stopped - leaving cable mode safely (%1)").arg(summary()), false);
        return false;
    }
    // The check time advances only after the guard was found alive.
    lastGuardCheckMs_ = nowMs;
    return true;
}

// Three outcomes: the real device is no longer listed, so end and retry; a better automatic
// alternative or a listed manual device other than the current one exists, so store it as
// cable/realDeviceId and end so the next setup binds it; otherwise only the window's list is
// updated.
bool CableSession::handleNewList(const std::vector<OutputDeviceRecord>& list)
{
    const std::vector<OutputCandidate> candidates = toOutputCandidates(list);
    const auto listed = [&](const std::u16string& id) {
        return std::any_of(list.begin(), list.end(), [&](const OutputDeviceRecord& r) { return r.id == id; });
    };
    if (!listed(realId_)) {
        endWith(QStringLiteral("active output disappeared - selecting a fallback (%1)").arg(summary()), true);
        return false;
    }
    QString manualId;
    {
        QMutexLocker lock(&engine_.deviceMutex);
        manualId = engine_.manualDeviceId;
    }
    std::int32_t target = -1;
    if (manualId.isEmpty()) {
        // With no manual choice, chooseAlternativeOutput compares the new list against the
        // containers listed when the session started.
        target = chooseAlternativeOutput(candidates, startContainers_, realId_).index;
    } else {
        const std::u16string wanted = toWide(manualId);
        // A manual id equal to the device in use needs no switch, so target stays -1.
        if (wanted != realId_)
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].id == wanted) {
                    target = static_cast<std::int32_t>(i);
                    break;
                }
    }
    if (target >= 0 && target < static_cast<std::int32_t>(list.size())) {
        const OutputDeviceRecord& r = list[static_cast<std::size_t>(target)];
        {
            QSettings settings = programSettings();
            settings.setValue(QStringLiteral("cable/realDeviceId"), fromWide(r.id));
            settings.setValue(QStringLiteral("cable/realDeviceName"), r.name);
            settings.sync();
        }
        endWith(QStringLiteral("new output '%1' connected — switching cable mode onto it (%2)").arg(r.name, summary()),
                true);
        return false;
    }
    std::set<std::u16string> ids;
    for (const OutputDeviceRecord& r : list)
        ids.insert(r.id);
    // Set comparison ignores order, so a list that only reorders the same ids emits nothing.
    if (ids != reportedIds_) {
        reportedIds_ = ids;
        QStringList idList, names;
        for (const OutputDeviceRecord& r : list) {
            idList << fromWide(r.id);
            names << r.name;
        }
        emit engine_.outputDevicesChanged(idList, names, fromWide(realId_), realName_, manualId.isEmpty());
    }
    return true;
}

// A change notice schedules a listing 1500 ms later, and each further notice pushes it back: a
// change at 1000 sets 2500, another at 2000 sets 3500; with nothing pending a listing runs every
// 5000 ms.
bool CableSession::deviceRefresh(std::uint64_t nowMs)
{
    if (engine_.devicesChanged.exchange(false))
        refreshDueMs_ = nowMs + 1500;
    const bool due = refreshDueMs_ != 0 && nowMs >= refreshDueMs_;
    if (due || (refreshDueMs_ == 0 && nowMs - lastRefreshMs_ >= 5000)) {
        refreshDueMs_ = 0;
        lastRefreshMs_ = nowMs;
        // With the refresher thread running it is only woken, and its list arrives through
        // takePending on this or a later pass; otherwise the listing runs here synchronously.
        if (refresher_.isRunning()) {
            wakeDeviceListRefresher(refresher_);
        } else {
            if (!handleNewList(listOutputDevices(enumerator_.Get())))
                return false;
        }
    }
    std::vector<OutputDeviceRecord> fresh;
    if (refresher_.takePending(fresh))
        return handleNewList(fresh);
    return true;
}

bool CableSession::handleDefaultChange()
{
    if (!engine_.defaultChanged.exchange(false))
        return true;
    // Both role ids are read, and the first one isPhysicalOutput accepts becomes the candidate,
    // role index 0 first.
    const std::u16string console = deviceIdAt(enumerator_.Get(), 0);
    const std::u16string multimedia = deviceIdAt(enumerator_.Get(), 1);
    std::u16string candidate;
    if (isPhysicalOutput(console, cableId_, enumerator_.Get()))
        candidate = console;
    else if (isPhysicalOutput(multimedia, cableId_, enumerator_.Get()))
        candidate = multimedia;
    // A stop clears `running` before it puts the defaults back: a real device
    // that became the default after that is the stop's work, not the user's
    // choice, and must not be stored as one.
    if (!engine_.running.load())
        return true;
    // A real device the user made default becomes the persisted manual choice and the session ends
    // to re-bind onto it; a candidate whose name isCableInputName matches only gets the cable
    // reasserted as default.
    if (!candidate.empty() && candidate != cableId_) {
        QString name;
        sv::ComPtr<IMMDevice> device;
        if (SUCCEEDED(enumerator_->GetDevice(reinterpret_cast<LPCWSTR>(candidate.c_str()), device.GetAddressOf())))
            name = deviceFriendlyName(device.Get());
        if (!isCableInputName(name)) {
            // The user moved the default to a real device: it becomes the manual choice.
            {
                QSettings settings = programSettings();
                settings.setValue(QStringLiteral("cable/realDeviceId"), fromWide(candidate));
                settings.setValue(QStringLiteral("cable/realDeviceName"), name);
                settings.setValue(QStringLiteral("cable/lastUserDeviceId"), fromWide(candidate));
                settings.setValue(QStringLiteral("cable/outputMode"), QStringLiteral("manual"));
                settings.setValue(QStringLiteral("cable/manualDeviceId"), fromWide(candidate));
                settings.setValue(QStringLiteral("cable/manualDeviceName"), name);
                settings.sync();
            }
            {
                QMutexLocker lock(&engine_.deviceMutex);
                engine_.manualDeviceId = fromWide(candidate);
                engine_.manualDeviceName = name;
            }
            endWith(QStringLiteral("default changed to physical device '%1' — re-binding cable mode onto it (%2)")
                        .arg(name, summary()),
                    true);
            return false;
        }
        setDefaultEndpointConsoleAndMultimedia(cableId_);
        return true;
    }
    // With no candidate, any default that is set and not the cable is taken back to the cable.
    if ((!console.empty() && console != cableId_) || (!multimedia.empty() && multimedia != cableId_))
        setDefaultEndpointConsoleAndMultimedia(cableId_);
    return true;
}

void CableSession::mirrorVolume()
{
    if (!cableVolume_ || !realVolume_)
        return;
    float scalar = 0.0f;
    BOOL mute = FALSE;
    if (FAILED(cableVolume_->GetMasterVolumeLevelScalar(&scalar)) || FAILED(cableVolume_->GetMute(&mute)))
        return;
    if (!mirrorSeen_) {
        mirrorSeen_ = true;
    } else if (std::fabs(scalar - mirrorVolume_) > 0.0005f || (mute != FALSE) != (mirrorMute_ != FALSE)) {
        realVolume_->SetMasterVolumeLevelScalar(scalar, nullptr);
        realVolume_->SetMute(mute, nullptr);
    } else {
        return;
    }
    mirrorVolume_ = scalar;
    mirrorMute_ = mute;
}

// Each pass waits up to 200 ms for the capture event so the checks still run when the cable
// delivers nothing, then runs guard, ring control, device-loss, preference, device-list, default
// and volume checks before draining packets.
bool CableSession::steadyState()
{
    AudioEngine& e = engine_;
    HRESULT hr = S_OK;
    while (e.running.load()) {
        pass_.beginPass();
        WaitForSingleObject(captureEvent_, 200);
        const std::uint64_t now = GetTickCount64();
        if (!guardWatch(now))
            return false;
        ringControl_.onCapturePass(static_cast<std::int64_t>(now));
        if (renderCtx_.deviceLost.load())
            return endWith(QStringLiteral("output device lost — re-binding onto surviving device (%1)").arg(summary()),
                           true);
        if (e.outputChoiceChanged.exchange(false))
            return endWith(QStringLiteral("output preference changed - re-binding cable mode (%1)").arg(summary()),
                           true);
        if (!deviceRefresh(now))
            return false;
        if (!handleDefaultChange())
            return false;
        mirrorVolume();

        UINT32 next = 0;
        hr = capture_->GetNextPacketSize(&next);
        // Drains every packet available this pass; each buffer is released before a stall verdict
        // is acted on, and any failed call leaves the loop with its HRESULT.
        while (SUCCEEDED(hr) && next > 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 devicePosition = 0, qpcPosition = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
            if (FAILED(hr))
                break;
            const CablePass::Verdict verdict = pass_.packet(data, frames, flags, qpcPosition);
            hr = capture_->ReleaseBuffer(frames);
            if (verdict == CablePass::Verdict::Stall) {
                // fetch_add returns the earlier count, so the first stall (0) only re-binds, while
                // any later one (1 or more) parks cable mode and gives the default device back.
                const bool again = e.cableRestarts.fetch_add(1) >= 1;
                if (again) {
                    e.parkCable.store(true);
                    restoreDefaultsAfterCable(e);
                }
                return endWith(QStringLiteral("output stalled %1 ms while audio was playing - %2 (%3)")
                                   .arg(pass_.stallMs)
                                   .arg(again ? QStringLiteral(
                                                    "default device released, running unprocessed so sound keeps working")
                                              : QStringLiteral("re-binding"),
                                        summary()),
                               true);
            }
            if (FAILED(hr))
                break;
            hr = capture_->GetNextPacketSize(&next);
        }
        if (FAILED(hr))
            break;
        pass_.housekeeping();
    }

    // A loop exit with running still set is an error and returns false with the HRESULT as eight
    // hex digits; only a stop restores the defaults here and returns true.
    e.active.store(false);
    e.cableActive.store(false);
    e.adoptBusy.store(false);
    const QString counters = summary();
    if (e.running.load()) {
        emit e.cableModeChanged(false, QStringLiteral("engine error — re-binding (hr=0x%1, %2)")
                                           .arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0'))
                                           .arg(counters));
        return false;
    }
    restoreDefaultsAfterCable(e);
    emit e.cableModeChanged(false,
                            QStringLiteral("engine stopped — default restored to '%1' (%2)").arg(realName_, counters));
    return true;
}

// The render thread stops first so nothing still uses the render client, ring or clock; streams
// stop before interfaces are released, services before clients before devices, the callback is
// unregistered before the enumerator goes, and the events close only after the streams that signal
// them.
void CableSession::cleanup()
{
    engine_.adoptBusy.store(false);
    if (renderThreadStarted_)
        stopRenderThread(renderCtx_);
    clock_.stop();
    if (mmcss_ != nullptr)
        AvRevertMmThreadCharacteristics(mmcss_);
    if (captureStarted_)
        captureClient_->Stop();
    if (renderStarted_)
        renderClient_->Stop();
    if (mixFormat_ != nullptr)
        CoTaskMemFree(mixFormat_);
    capture_.Reset();
    render_.Reset();
    captureClient_.Reset();
    renderClient_.Reset();
    cableVolume_.Reset();
    realVolume_.Reset();
    cable_.Reset();
    real_.Reset();
    if (notifier_ != nullptr) {
        if (notifierRegistered_ && enumerator_)
            enumerator_->UnregisterEndpointNotificationCallback(notifier_);
        notifier_->Release();
    }
    enumerator_.Reset();
    if (captureEvent_ != nullptr)
        CloseHandle(captureEvent_);
    if (renderEvent_ != nullptr)
        CloseHandle(renderEvent_);
    pass_.inputMeter.reset();
    pass_.level = CableLevelLogic{};
    // The probe is stopped before it is destroyed; the refresher and stats writer are stopped only
    // if they were started.
    if (probe_)
        probe_->stop();
    probe_.reset();
    if (refresherStarted_)
        refresher_.stop();
    if (statsStarted_)
        stats_.stop();
}

}  // namespace

// Each call builds one session on the stack, so its destructor runs cleanup when run returns,
// whatever the outcome.
bool AudioEngine::runCableMode(DspEngine& chain, bool& sessionStarted)
{
    CableSession session(*this, chain, sessionStarted);
    return session.run();
}

}  // namespace Sonvari
