// The two corrective steps of the run loop that move the Windows default render
// endpoint on the user's behalf: towards the output chosen by hand before a
// loopback session, and away from a failing endpoint after a silent stretch.
#include <QMutexLocker>
#include <QString>

#include <algorithm>
#include <cstdlib>

#include "engine/audio_engine.h"
#include "outputs/output_choice.h"
#include "outputs/output_devices.h"
#include "platform/time.h"
#include "routing/default_endpoint.h"

namespace Sonvari {

namespace {

sv::ComPtr<IMMDeviceEnumerator> makeEnumerator() {
    sv::ComPtr<IMMDeviceEnumerator> e;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(e.GetAddressOf()))))
        return {};
    return e;
}

// Console first, then multimedia; both are tried even when the first failed.
bool setConsoleThenMultimedia(const std::u16string& id) {
    const bool console = setDefaultEndpointForRole(id, eConsole);
    const bool multimedia = setDefaultEndpointForRole(id, eMultimedia);
    return console && multimedia;
}

QString yesNo(bool ok) { return ok ? QStringLiteral("yes") : QStringLiteral("NO"); }

// Two calls belong to one silent stretch when they name the same start; the
// run loop and this code read the host clock at slightly different moments.
constexpr std::int64_t kStretchToleranceMs = 1000;

}  // namespace

void AudioEngine::chooseFallbackRoute() {
    QString manualId;
    {
        QMutexLocker lock(&deviceMutex);
        manualId = manualDeviceId;
    }
    if (manualId.isEmpty()) return;
    auto enumerator = makeEnumerator();
    if (!enumerator) return;
    const std::u16string id = manualId.toStdU16String();
    if (deviceIdAt(enumerator.Get(), eConsole) == id) return;

    sv::ComPtr<IMMDevice> device;
    DWORD state = 0;
    if (FAILED(enumerator->GetDevice(id.c_str(), device.GetAddressOf())) || !device ||
        FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE)
        return;
    const QString name = deviceFriendlyName(device.Get());
    if (isCableInputName(name) || !probeSharedModeInit(device.Get())) return;
    device.Reset();

    const bool ok = setConsoleThenMultimedia(id);
    emit endpointBound(QStringLiteral("FALLBACK_ROUTE: target='%1' ok=%2").arg(name, yesNo(ok)));
}

void AudioEngine::rescueDefaultDevice(std::uint64_t silentMs) {
    auto enumerator = makeEnumerator();
    if (!enumerator) return;
    std::u16string avoided;
    {
        QMutexLocker lock(&deviceMutex);
        avoided = lastEndpointId;
    }

    const std::int64_t stretchStart =
        static_cast<std::int64_t>(GetTickCount64()) - static_cast<std::int64_t>(silentMs);
    if (rescueState.stretchStartMs < 0 || std::llabs(stretchStart - rescueState.stretchStartMs) > kStretchToleranceMs)
        rescueState = DefaultRescueState{stretchStart, 0, {}};

    // The default is moved only when it is the endpoint that fails (or there is
    // none): a default the user picked meanwhile, or one that works while
    // another endpoint failed, stays. The target must be a real output.
    const std::u16string current = deviceIdAt(enumerator.Get(), eConsole);
    std::u16string targetId;
    QString targetName;
    if (rescueState.moves < kDefaultRescueMaxMoves && (current.empty() || current == avoided)) {
        std::vector<std::u16string> avoid = rescueState.movedFrom;
        if (!avoided.empty()) avoid.push_back(avoided);
        if (!current.empty()) avoid.push_back(current);
        sv::ComPtr<IMMDevice> target;
        target.Attach(chooseRescueTargetAvoiding(enumerator.Get(), avoid, true, targetId, targetName));
    }

    bool ok = false;
    if (!targetId.empty()) {
        ok = setConsoleThenMultimedia(targetId);
        ++rescueState.moves;
        if (!current.empty()) rescueState.movedFrom.push_back(current);
    }
    emit endpointBound(QStringLiteral("DEFAULT_RESCUE: silentMs=%1 avoided='%2' target='%3' ok=%4")
                           .arg(QString::number(silentMs), QString::fromStdU16String(avoided),
                                targetName.isEmpty() ? QStringLiteral("(none)") : targetName, yesNo(ok)));
}

}  // namespace Sonvari
