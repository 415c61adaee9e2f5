#include "routing/default_endpoint.h"

#include <QSettings>
#include <QString>

#include <chrono>
#include <initializer_list>
#include <mutex>

#include "outputs/output_choice.h"
#include "outputs/output_devices.h"
#include "platform/audio_policy.h"
#include "platform/time.h"

namespace {

constexpr int kAttempts = 3;
constexpr DWORD kPauseStepMs = 75;  // after attempt n: n x 75 ms

// One SetDefaultEndpoint call per role on a policy object of its own. Any
// failure, creation included, fails the attempt.
bool attempt(const std::u16string& id, std::initializer_list<ERole> roles) {
    sv::ComPtr<IPolicyConfig> policy;
    if (FAILED(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                                reinterpret_cast<void**>(policy.GetAddressOf()))) ||
        !policy)
        return false;
    bool ok = true;
    for (ERole role : roles)
        if (FAILED(policy->SetDefaultEndpoint(id.c_str(), role))) ok = false;
    return ok;
}

bool setWithRetries(const std::u16string& id, std::initializer_list<ERole> roles) {
    if (id.empty()) return false;
    for (int n = 1; n <= kAttempts; ++n) {
        if (attempt(id, roles)) return true;
        if (n < kAttempts) Sleep(kPauseStepMs * static_cast<DWORD>(n));
    }
    return false;
}

QString friendlyNameOfDefault(IMMDeviceEnumerator* enumerator, ERole role, std::u16string& id) {
    id = deviceIdAt(enumerator, role);
    if (id.empty()) return {};
    sv::ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDevice(id.c_str(), device.GetAddressOf())) || !device) return {};
    return deviceFriendlyName(device.Get());
}

// Opens the endpoint when it is active now; empty otherwise.
sv::ComPtr<IMMDevice> openActive(IMMDeviceEnumerator* enumerator, const std::u16string& id) {
    if (id.empty()) return {};
    sv::ComPtr<IMMDevice> device;
    DWORD state = 0;
    if (FAILED(enumerator->GetDevice(id.c_str(), device.GetAddressOf())) || !device ||
        FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE)
        return {};
    return device;
}

// A stored target that can take the default back: active, no cable, not the
// endpoint that just failed, and it accepts a shared-mode stream.
bool isRestoreTarget(IMMDeviceEnumerator* enumerator, const std::u16string& id, const std::u16string& failedId) {
    if (id.empty() || (!failedId.empty() && id == failedId)) return false;
    auto device = openActive(enumerator, id);
    if (!device || isCableInputName(deviceFriendlyName(device.Get()))) return false;
    return probeSharedModeInit(device.Get());
}

std::u16string wide(const QString& s) { return s.toStdU16String(); }

// The restores of the whole process run one at a time: the engine thread (end
// of a cable session or of the run loop) and the GUI thread (stop, session end)
// may ask at the same moment, and the later caller must see the defaults the
// earlier one has just put back instead of acting on a half-restored picture.
// The wait is bounded: a restore stuck in an abandoned engine thread must not
// freeze the window's own restore at session end.
std::timed_mutex& restoreMutex() {
    static std::timed_mutex m;
    return m;
}
constexpr auto kRestoreWait = std::chrono::seconds(3);

}  // namespace

bool setDefaultEndpointForRole(const std::u16string& id, ERole role) { return setWithRetries(id, {role}); }

bool setDefaultEndpointConsoleAndMultimedia(const std::u16string& id) {
    return setWithRetries(id, {eConsole, eMultimedia});
}

std::u16string bestRenderEndpointId(IMMDeviceEnumerator* enumerator) {
    std::vector<OutputCandidate> candidates;
    sv::ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    if (!enumerator || FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.GetAddressOf())) ||
        !collection || FAILED(collection->GetCount(&count)))
        return {};
    for (UINT i = 0; i < count; ++i) {
        sv::ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.GetAddressOf())) || !device) continue;
        // The guard's ranking needs no container id; the rest as the list fills it.
        OutputDeviceRecord r = makeOutputDeviceRecord(device.Get());
        if (r.id.empty()) continue;
        r.containerId.clear();
        candidates.push_back(toOutputCandidate(r));
    }
    const OutputChoice choice = chooseOutputDevice(candidates, OutputChoiceRequest{}, true);
    if (choice.index < 0) return {};
    return candidates[static_cast<std::size_t>(choice.index)].id;
}

void restoreDefaultsAfterCable(const std::u16string& failedEndpointId, const RestoreReport& report) {
    std::unique_lock serial(restoreMutex(), std::defer_lock);
    (void)serial.try_lock_for(kRestoreWait);

    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(enumerator.GetAddressOf()))) ||
        !enumerator)
        return;
    IMMDeviceEnumerator* e = enumerator.Get();

    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    const std::u16string activeCableId = wide(settings.value(QStringLiteral("cable/activeCableId")).toString());
    const QString realDeviceId = settings.value(QStringLiteral("cable/realDeviceId")).toString();
    // A key that exists but holds an empty text stays empty: only a missing key
    // falls back to the real device.
    auto storedTarget = [&](const char* key) {
        return wide(settings.value(QLatin1String(key), realDeviceId).toString());
    };

    std::u16string consoleId;
    const QString consoleName = friendlyNameOfDefault(e, eConsole, consoleId);
    const std::u16string& failedId = failedEndpointId;

    const bool consoleIsCable = isCableInputName(consoleName) ||
                                (!activeCableId.empty() && activeCableId == consoleId) ||
                                (!failedId.empty() && failedId == consoleId);
    if (consoleIsCable) {
        std::u16string consoleTarget = storedTarget("cable/restoreConsoleId");
        std::u16string multimediaTarget = storedTarget("cable/restoreMultimediaId");
        const bool consoleUsable = isRestoreTarget(e, consoleTarget, failedId);
        const bool multimediaUsable = isRestoreTarget(e, multimediaTarget, failedId);
        if (!consoleUsable || !multimediaUsable) {
            std::u16string fallbackId;
            QString fallbackName;
            sv::ComPtr<IMMDevice> fallback;
            fallback.Attach(chooseRescueTarget(e, failedId, fallbackId, fallbackName));
            if (!consoleUsable) consoleTarget = fallbackId;
            if (!multimediaUsable) multimediaTarget = fallbackId;
        }

        bool consoleOk = true;
        if (!consoleTarget.empty()) consoleOk = setDefaultEndpointForRole(consoleTarget, eConsole);
        bool ok;
        if (!multimediaTarget.empty())
            ok = setDefaultEndpointForRole(multimediaTarget, eMultimedia) && consoleOk;
        else
            ok = consoleOk && !consoleTarget.empty();
        if (report)
            report(QStringLiteral("DEFAULT_RESTORED: from='%1' console='%2' multimedia='%3' ok=%4")
                                      .arg(consoleName, QString::fromStdU16String(consoleTarget),
                                           QString::fromStdU16String(multimediaTarget),
                                           ok ? QStringLiteral("yes") : QStringLiteral("NO")));
    }

    // The multimedia default on its own: repairs what the console part could
    // not set or did not cover.
    std::u16string multimediaId;
    const QString multimediaName = friendlyNameOfDefault(e, eMultimedia, multimediaId);
    if (isCableInputName(multimediaName) || (!activeCableId.empty() && activeCableId == multimediaId)) {
        std::u16string target = storedTarget("cable/restoreMultimediaId");
        // A stored id that names a cable would only set the cable again.
        auto device = openActive(e, target);
        const bool storedIsCable = device && isCableInputName(deviceFriendlyName(device.Get()));
        if (!device || storedIsCable) {
            std::u16string realId;
            QString realName;
            sv::ComPtr<IMMDevice> real;
            real.Attach(chooseRealOutputDevice(e, realId, realName));
            if (real)
                target = realId;
            else if (storedIsCable)
                target.clear();
        }
        setDefaultEndpointForRole(target, eMultimedia);
    }
}
