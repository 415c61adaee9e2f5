/*
 * Picks a render endpoint in two ways. Over a prepared candidate list, chooseOutputDevice walks
 * the caller's preferences in a fixed order before falling back to the highest score. Over the
 * live active render endpoints of an enumerator, the rescue and cable searches build a record for
 * each endpoint and keep the running winner in KeptEndpoint. Both ways rank by OutputCandidate
 * scores and break ties toward the lexically smaller id, so the result does not depend on
 * enumeration order. probeSharedModeInit separately checks whether an endpoint accepts a
 * shared-mode stream.
 */
#include "outputs/output_choice.h"

#include <algorithm>
#include <functional>

#include "platform/audioclient.h"

namespace {

// The highest score among the candidates that pass, ties to the smaller id.
std::int32_t bestIndex(const std::vector<OutputCandidate>& candidates,
                       const std::function<bool(const OutputCandidate&)>& passes) {
    // best stays -1 until a candidate passes, so an empty list or one where nothing passes yields
    // -1; bestScore is only compared once best is set.
    std::int32_t best = -1;
    std::int32_t bestScore = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (!passes(c)) continue;
        const std::int32_t s = c.score();
        // score() gives kExcludedOutputScore for an empty id or a cable name, so such a candidate
        // is skipped even when the predicate lets it through.
        if (s == kExcludedOutputScore) continue;
        // Example: two candidates both scoring 225, with ids u"{b}" then u"{a}": the second
        // replaces the first because its id compares smaller, and it would also win in the
        // opposite order.
        if (best < 0 || s > bestScore || (s == bestScore && c.id < candidates[static_cast<std::size_t>(best)].id)) {
            best = static_cast<std::int32_t>(i);
            bestScore = s;
        }
    }
    return best;
}

sv::ComPtr<IMMDeviceCollection> activeRenderEndpoints(IMMDeviceEnumerator* enumerator, UINT& count) {
    count = 0;
    sv::ComPtr<IMMDeviceCollection> collection;
    if (!enumerator || FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.GetAddressOf())) ||
        !collection || FAILED(collection->GetCount(&count))) {
        // count is zeroed on every failure, so the callers' loops run no times and never touch the
        // empty collection.
        count = 0;
        return {};
    }
    return collection;
}

// The endpoint that wins a running comparison: higher value, ties to the
// smaller id. Keeping one reads its id again; an endpoint whose id cannot be
// read is dropped.
struct KeptEndpoint {
    sv::ComPtr<IMMDevice> device;
    std::u16string id;
    QString name;
    std::int32_t value = 0;

    void offer(IMMDevice* candidateDevice, const std::u16string& candidateId, const QString& candidateName,
               std::int32_t candidateValue) {
        // Once something is kept, a candidate must beat its value or tie it with a smaller id; the
        // first offer always goes on to the id check.
        if (device && !(candidateValue > value || (candidateValue == value && candidateId < id))) return;
        // The stored id is the one read back from the device, not candidateId; if that read fails,
        // the previous winner stays in place.
        std::u16string reread = deviceEndpointId(candidateDevice);
        if (reread.empty()) return;
        device = candidateDevice;
        id = std::move(reread);
        name = candidateName;
        value = candidateValue;
    }
};

}  // namespace

// Casts to the integer overload, whose cases 1..7 are the enum's values.
const char* outputChoiceSourceName(OutputChoiceSource source) {
    return outputChoiceSourceName(static_cast<std::int32_t>(source));
}

const char* outputChoiceSourceName(std::int32_t source) {
    switch (source) {
    case 1: return "manual";
    case 2: return "windows-console-default";
    case 3: return "windows-multimedia-default";
    case 4: return "last-user-choice";
    case 5: return "stored-safe-choice";
    case 6: return "automatic-score";
    case 7: return "last-resort";
    default: return "none";
    }
}

std::int32_t indexOfCandidate(const std::vector<OutputCandidate>& candidates, const std::u16string& id) {
    // The scan returns the first match and never a cable, so an id that names a cable acts as if
    // it were unknown.
    if (id.empty()) return -1;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].id == id && !isCableName(candidates[i].name)) return static_cast<std::int32_t>(i);
    return -1;
}

OutputChoice chooseOutputDevice(const std::vector<OutputCandidate>& candidates, const OutputChoiceRequest& request,
                                bool allowLastResort) {
    std::int32_t i = -1;
    // A manual id is looked at only when request.manual is set; a manual id that matches nothing
    // falls through to the Windows defaults instead of failing.
    if (request.manual && (i = indexOfCandidate(candidates, request.manualId)) >= 0)
        return {i, OutputChoiceSource::Manual};
    // The Windows defaults and the user's last choice are taken as they are,
    // headsets and displays included: the user picked them.
    if ((i = indexOfCandidate(candidates, request.consoleDefaultId)) >= 0)
        return {i, OutputChoiceSource::WindowsConsoleDefault};
    if ((i = indexOfCandidate(candidates, request.multimediaDefaultId)) >= 0)
        return {i, OutputChoiceSource::WindowsMultimediaDefault};
    if ((i = indexOfCandidate(candidates, request.lastUserChoiceId)) >= 0) return {i, OutputChoiceSource::LastUserChoice};
    // Unlike the entries above, the stored safe choice must also pass isEligibleRealOutput; an
    // ineligible stored id falls through to the automatic score.
    if ((i = indexOfCandidate(candidates, request.storedSafeChoiceId)) >= 0 &&
        isEligibleRealOutput(candidates[static_cast<std::size_t>(i)]))
        return {i, OutputChoiceSource::StoredSafeChoice};
    if ((i = bestIndex(candidates, isEligibleRealOutput)) >= 0) return {i, OutputChoiceSource::AutomaticScore};
    // The last resort admits displays, network, streaming and other ineligible outputs, but still
    // not cables, voice-named endpoints or empty ids.
    if (allowLastResort) {
        i = bestIndex(candidates,
                      [](const OutputCandidate& c) { return !c.id.empty() && !isCableName(c.name) && !isVoiceName(c.name); });
        if (i >= 0) return {i, OutputChoiceSource::LastResort};
    }
    // Empty braces give index -1 and source None.
    return {};
}

OutputChoice chooseAlternativeOutput(const std::vector<OutputCandidate>& candidates,
                                     const std::set<std::u16string>& knownContainers,
                                     const std::u16string& excludedId) {
    const std::int32_t i = bestIndex(candidates, [&](const OutputCandidate& c) {
        if (c.id.empty() || c.id == excludedId || !isEligibleRealOutput(c)) return false;
        // Keys are lowercased to match containerIdSet; a candidate with no container id is looked
        // up by its name.
        const auto key = toLowerWide(c.containerId.empty() ? c.name : c.containerId);
        return knownContainers.count(key) == 0;
    });
    if (i < 0) return {};
    return {i, OutputChoiceSource::AutomaticScore};
}

IMMDevice* chooseRescueTargetAvoiding(IMMDeviceEnumerator* enumerator, const std::vector<std::u16string>& avoidIds,
                                      bool eligibleOnly, std::u16string& outId, QString& outName) {
    UINT count = 0;
    // On failure count is 0 and collection is empty, so the loop is skipped and nullptr is
    // returned.
    auto collection = activeRenderEndpoints(enumerator, count);
    KeptEndpoint kept;
    for (UINT i = 0; i < count; ++i) {
        sv::ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.GetAddressOf())) || !device) continue;
        const OutputDeviceRecord record = makeOutputDeviceRecord(device.Get());
        const OutputCandidate c = toOutputCandidate(record);
        if (c.id.empty() || isCableName(c.name)) continue;
        if (std::find(avoidIds.begin(), avoidIds.end(), c.id) != avoidIds.end()) continue;
        // An ordinary score lies between -290 (170-type base gone, -20 - 90 - 180) and 225 (170 +
        // 45 + 10), so an eligible endpoint gets at least 9710 with the bonus.
        const bool eligible = isEligibleRealOutput(c);
        if (eligibleOnly && !eligible) continue;
        // Every eligible endpoint ranks above every other one.
        kept.offer(device.Get(), c.id, record.name, c.score() + (eligible ? 10000 : 0));
    }
    if (!kept.device) return nullptr;
    outId = kept.id;
    outName = kept.name;
    // Detach hands the reference held by kept to the caller, who must release it.
    return kept.device.Detach();
}

IMMDevice* chooseRealOutputDevice(IMMDeviceEnumerator* enumerator, std::u16string& outId, QString& outName) {
    return chooseRescueTargetAvoiding(enumerator, {}, false, outId, outName);
}

IMMDevice* chooseRescueTarget(IMMDeviceEnumerator* enumerator, const std::u16string& avoidId, std::u16string& outId,
                              QString& outName) {
    std::vector<std::u16string> avoid;
    if (!avoidId.empty()) avoid.push_back(avoidId);
    return chooseRescueTargetAvoiding(enumerator, avoid, false, outId, outName);
}

bool findCableEndpoint(IMMDeviceEnumerator* enumerator, IMMDevice** outDevice, std::u16string& outId,
                       QString* outName) {
    if (outDevice) *outDevice = nullptr;
    UINT count = 0;
    auto collection = activeRenderEndpoints(enumerator, count);
    KeptEndpoint kept;
    for (UINT i = 0; i < count; ++i) {
        sv::ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.GetAddressOf())) || !device) continue;
        // The friendly name is checked first, so the full record, which activates an audio client
        // to read channels, is built only for cable render endpoints; names containing "Output"
        // fail here.
        if (!isCableInputName(deviceFriendlyName(device.Get()))) continue;
        const OutputDeviceRecord record = makeOutputDeviceRecord(device.Get());
        const OutputCandidate c = toOutputCandidate(record);
        const std::int32_t s = c.cableScore();
        // cableScore gives at least 100 to any cable it accepts, so this test concerns only the
        // ones it rejects: multichannel names or more than two channels.
        if (s < 0) continue;
        kept.offer(device.Get(), c.id, record.name, s);
    }
    if (!kept.device) return false;
    outId = kept.id;
    if (outName) *outName = kept.name;
    if (outDevice) *outDevice = kept.device.Detach();
    return true;
}

bool hasCableEndpoint(IMMDeviceEnumerator* enumerator) {
    IMMDevice* device = nullptr;
    std::u16string id;
    const bool found = findCableEndpoint(enumerator, &device, id);
    // findCableEndpoint detached an owned reference into device; it is released here because only
    // the yes/no answer is returned.
    if (device) device->Release();
    return found;
}

bool cableEndpointPresent() {
    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    // Creates its own enumerator, so the caller needs none; a failed creation reads as no cable.
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(enumerator.GetAddressOf()))) ||
        !enumerator)
        return false;
    return hasCableEndpoint(enumerator.Get());
}

bool probeSharedModeInit(IMMDevice* device) {
    if (!device) return false;
    sv::ComPtr<IAudioClient> client;
    if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.GetAddressOf()))) ||
        !client)
        return false;
    WAVEFORMATEX* format = nullptr;
    // CoTaskMemFree takes null, so this free covers both halves of the failure test.
    if (FAILED(client->GetMixFormat(&format)) || !format) {
        CoTaskMemFree(format);
        return false;
    }
    // The endpoint's own mix format, passed through untouched: whatever its
    // sub-format and depth, it is the one format shared mode must accept.
    const HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, format, nullptr);
    // The duration 200000 is in 100-nanosecond units, i.e. 20 ms; the client is never started and
    // is released by its ComPtr on return.
    CoTaskMemFree(format);
    return SUCCEEDED(hr);
}
