/*
 * Reads each active render endpoint's properties through COM into an OutputDeviceRecord (id,
 * friendly name, mix-format channel count, form-factor kind, lowercase container id) and converts
 * records into OutputCandidate values. Candidates are judged by lowercase substring tests on their
 * names. The name tests feed isEligibleRealOutput and the two scores, score() for real outputs and
 * cableScore() for the virtual cable, which the output choice code ranks. Property values and COM
 * strings are freed on every path through PropValue and CoTaskMemFree.
 */
#include "outputs/output_devices.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/audioclient.h"

namespace {

// A property value that is cleared on every path.
struct PropValue {
    // Copies are deleted because two owners would both call PropVariantClear on the same value.
    PROPVARIANT v;
    PropValue() { PropVariantInit(&v); }
    ~PropValue() { PropVariantClear(&v); }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;
};

sv::ComPtr<IPropertyStore> openStore(IMMDevice* device) {
    sv::ComPtr<IPropertyStore> store;
    if (!device || FAILED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf()))) return {};
    return store;
}

// Activates an audio client only to read the mix format; returns 0 on any failure, which also
// means score() adds no two-channel bonus.
std::int32_t readChannels(IMMDevice* device) {
    sv::ComPtr<IAudioClient> client;
    if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(client.GetAddressOf()))) ||
        !client)
        return 0;
    WAVEFORMATEX* format = nullptr;
    if (FAILED(client->GetMixFormat(&format)) || !format) {
        CoTaskMemFree(format);
        return 0;
    }
    std::int32_t channels = format->nChannels;
    CoTaskMemFree(format);
    return channels;
}

std::int32_t readKind(IMMDevice* device) {
    auto store = openStore(device);
    if (!store) return kOutputKindOther;
    PropValue value;
    // A missing or non-integer form factor counts as other, which score() leaves at the base 100.
    if (FAILED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &value.v)) || value.v.vt != VT_UI4)
        return kOutputKindOther;
    return deviceKindFromFormFactor(value.v.ulVal);
}

// Plain substring tests, not word matches; callers lowercase the text first and put blanks into
// the words where a boundary matters.
bool containsAny(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::u16string_view w) { return text.find(w) != std::u16string_view::npos; });
}

bool contains(std::u16string_view text, std::u16string_view word) { return text.find(word) != std::u16string_view::npos; }

}  // namespace

std::u16string deviceEndpointId(IMMDevice* device) {
    LPWSTR raw = nullptr;
    if (!device || FAILED(device->GetId(&raw)) || !raw) {
        // CoTaskMemFree takes null, so this free covers both a failed call and a returned string.
        CoTaskMemFree(raw);
        return {};
    }
    std::u16string id(raw);
    CoTaskMemFree(raw);
    return id;
}

// The source's strings are left empty; channels and kind are copied as they are.
OutputDeviceRecord::OutputDeviceRecord(OutputDeviceRecord&& o) noexcept
    : id(std::exchange(o.id, {})),
      name(std::exchange(o.name, {})),
      containerId(std::exchange(o.containerId, {})),
      channels(o.channels),
      kind(o.kind) {}

OutputDeviceRecord& OutputDeviceRecord::operator=(OutputDeviceRecord&& o) noexcept {
    if (this != &o) {
        id = std::exchange(o.id, {});
        name = std::exchange(o.name, {});
        containerId = std::exchange(o.containerId, {});
        channels = o.channels;
        kind = o.kind;
    }
    return *this;
}

std::int32_t deviceKindFromFormFactor(std::uint32_t formFactor) {
    switch (formFactor) {
    case RemoteNetworkDevice: return kOutputKindNetwork;
    case Speakers: return kOutputKindSpeakers;
    // Line-level and S/PDIF both map to line, and any form factor not listed here maps to other.
    case LineLevel:
    case SPDIF: return kOutputKindLine;
    case Headphones: return kOutputKindHeadphones;
    case Headset: return kOutputKindHeadset;
    case DigitalAudioDisplayDevice: return kOutputKindDisplay;
    default: return kOutputKindOther;
    }
}

OutputDeviceRecord makeOutputDeviceRecord(IMMDevice* device) {
    OutputDeviceRecord r;
    if (!device) return r;
    // The name is read first because deviceContainerId falls back on it when the container
    // property is missing.
    r.name = deviceFriendlyName(device);
    r.id = deviceEndpointId(device);
    r.channels = readChannels(device);
    r.kind = readKind(device);
    r.containerId = deviceContainerId(device, r.name);
    return r;
}

std::vector<OutputDeviceRecord> listOutputDevices(IMMDeviceEnumerator* enumerator) {
    std::vector<OutputDeviceRecord> list;
    if (!enumerator) return list;
    sv::ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.GetAddressOf())) ||
        !collection || FAILED(collection->GetCount(&count)))
        return list;
    for (UINT i = 0; i < count; ++i) {
        sv::ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.GetAddressOf())) || !device) continue;
        OutputDeviceRecord r = makeOutputDeviceRecord(device.Get());
        // Endpoints whose id cannot be read and cable endpoints never enter the list, so
        // candidates built from it hold no cables.
        if (r.id.empty() || isCableName(r.name.toStdU16String())) continue;
        list.push_back(std::move(r));
    }
    return list;
}

OutputCandidate toOutputCandidate(const OutputDeviceRecord& record) {
    return OutputCandidate{record.id, record.name.toStdU16String(), record.containerId, record.channels, record.kind};
}

std::vector<OutputCandidate> toOutputCandidates(const std::vector<OutputDeviceRecord>& records) {
    std::vector<OutputCandidate> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(toOutputCandidate(r));
    return out;
}

std::u16string deviceIdAt(IMMDeviceEnumerator* enumerator, int role) {
    if (!enumerator) return {};
    sv::ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(role), device.GetAddressOf())))
        return {};
    return deviceEndpointId(device.Get());
}

IMMDevice* findActiveDevice(IMMDeviceEnumerator* enumerator, const OutputDeviceRecord& record) {
    if (!enumerator || record.id.empty()) return nullptr;
    sv::ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDevice(record.id.c_str(), device.GetAddressOf())) || !device) return nullptr;
    DWORD state = 0;
    // GetDevice also finds endpoints that are not active, so any other state is refused; Detach
    // gives the caller the reference.
    if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return nullptr;
    return device.Detach();
}

QString deviceFriendlyName(IMMDevice* device) {
    auto store = openStore(device);
    if (!store) return {};
    PropValue value;
    // Any other property type or a null string yields an empty name.
    if (FAILED(store->GetValue(PKEY_Device_FriendlyName, &value.v)) || value.v.vt != VT_LPWSTR ||
        !value.v.pwszVal)
        return {};
    return QString::fromStdU16String(value.v.pwszVal);
}

std::u16string deviceContainerId(IMMDevice* device, const QString& friendlyName) {
    std::u16string text;
    if (auto store = openStore(device)) {
        PropValue value;
        if (SUCCEEDED(store->GetValue(PKEY_Device_ContainerId, &value.v)) && value.v.vt == VT_CLSID &&
            value.v.puuid) {
            // StringFromGUID2 writes a braced GUID of 38 characters plus terminator, well inside
            // 64, and returns 0 when it cannot.
            char16_t buffer[64] = {};
            if (StringFromGUID2(*value.v.puuid, buffer, 64) > 0) text = buffer;
        }
    }
    // Without a container the friendly name is used instead, so endpoints still group by name;
    // lowercasing makes the key match containerIdSet and chooseAlternativeOutput.
    if (text.empty()) text = friendlyName.toStdU16String();
    return toLowerWide(text);
}

std::set<std::u16string> containerIdSet(const std::vector<OutputDeviceRecord>& records) {
    std::set<std::u16string> ids;
    // Lowercasing again changes nothing for records from makeOutputDeviceRecord, but makes the set
    // hold lowercase keys for any other record.
    for (const auto& r : records) ids.insert(toLowerWide(r.containerId));
    return ids;
}

std::u16string toLowerWide(std::u16string_view text) {
    std::u16string out(text);
    // Only ASCII A–Z is folded; an accented capital keeps its case, which the lowercase word lists
    // must allow for.
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// ---------------------------------------------------------------------------
// Name tests

bool isCableName(const std::u16string& name) {
    const auto n = toLowerWide(name);
    // "cable in " with its trailing blank matches e.g. "CABLE In 16ch"; a name with both "cable"
    // and "vb-audio" also counts, including "CABLE Output (VB-Audio Virtual Cable)".
    return contains(n, u"cable input") || contains(n, u"cable in ") || (contains(n, u"cable") && contains(n, u"vb-audio"));
}

bool isVoiceName(const std::u16string& name) {
    // Padded so that a name that begins or ends with a word still matches the
    // forms with a blank on that side.
    const auto n = u" " + toLowerWide(name) + u" ";
    // Example: "Voice" becomes " voice ", which contains " voice"; unpadded, "voice" would match
    // neither form.
    return containsAny(n, {u" voice", u"voice ", u" chat", u"chat ", u"hands-free", u"hands free", u"communications"});
}

bool isStreamingName(const std::u16string& name) {
    return containsAny(toLowerWide(name),
                       {u"steam streaming", u"remote audio", u"parsec", u"virtual desktop", u"voicemeeter",
                        u"wave link", u"steelseries sonar", u"sonar gaming", u"sonar chat", u"nvidia broadcast",
                        u"obs virtual", u"virtual audio"});
}

bool isPreferredOutputName(const std::u16string& name) {
    // Holds English and German forms; "kopfh" is a prefix, so any ending of that word matches.
    return containsAny(toLowerWide(name),
                       {u" game", u"game ", u" main", u"headphones", u"kopfh", u"speakers", u"lautsprecher"});
}

bool isMultichannelName(const std::u16string& name) {
    return containsAny(toLowerWide(name), {u"16ch", u"16 ch", u"16-channel", u"16 channel", u"multichannel"});
}

bool isCableInputName(const QString& name) {
    // The Output test runs on the original name, case-insensitively, and separates the cable's
    // capture-side endpoint from its render side.
    return isCableName(name.toStdU16String()) && !name.contains(QLatin1String("Output"), Qt::CaseInsensitive);
}

bool isCableMakerDriverName(const QString& name) {
    return name.contains(QLatin1String("VB-Audio"), Qt::CaseInsensitive) ||
           name.contains(QLatin1String("CABLE"), Qt::CaseInsensitive) ||
           name.contains(QLatin1String("VoiceMeeter"), Qt::CaseInsensitive);
}

bool isDisplayOutput(const OutputCandidate& c) {
    // A display form factor is enough; otherwise the GPU audio driver names and HDMI are caught by
    // name.
    if (c.kind == kOutputKindDisplay) return true;
    return containsAny(toLowerWide(c.name),
                       {u"nvidia high definition audio", u"amd high definition audio", u"display audio", u" hdmi"});
}

bool isEligibleRealOutput(const OutputCandidate& c) {
    // Headphones and headsets stay eligible; excluded are empty ids, cables, streaming and voice
    // names, displays and network endpoints.
    return !c.id.empty() && !isCableName(c.name) && !isStreamingName(c.name) && !isVoiceName(c.name) &&
           !isDisplayOutput(c) && c.kind != kOutputKindNetwork;
}

// ---------------------------------------------------------------------------
// Scores

std::int32_t OutputCandidate::score() const {
    if (id.empty() || isCableName(name)) return kExcludedOutputScore;
    // Example: a headphones-kind endpoint "Headphones (USB)" with 2 channels scores 170 + 45 + 10
    // = 225; a headset-kind "Chat Headset" with 2 channels scores 155 - 90 + 10 = 75.
    std::int32_t s = 100;
    switch (kind) {
    case kOutputKindSpeakers: s = 145; break;
    case kOutputKindHeadphones: s = 170; break;
    case kOutputKindHeadset: s = 155; break;
    case kOutputKindLine: s = 120; break;
    case kOutputKindDisplay: s = 10; break;
    case kOutputKindNetwork: s = -20; break;
    default: break;
    }
    if (isPreferredOutputName(name)) s += 45;
    if (isVoiceName(name)) s -= 90;
    if (isStreamingName(name)) s -= 180;
    if (channels == 2) s += 10;
    return s;
}

std::int32_t OutputCandidate::cableScore() const {
    // A cable with more than two channels or a multichannel name is rejected outright rather than
    // ranked low.
    if (!isCableName(name) || isMultichannelName(name) || channels > 2) return kExcludedOutputScore;
    const auto n = toLowerWide(name);
    // Example: "CABLE Input (VB-Audio Virtual Cable)" with 2 channels scores 400 + 250 + 200 =
    // 850; "CABLE Input" alone with 1 channel scores 400 + 40 = 440.
    std::int32_t s = contains(n, u"cable input") ? 400 : 100;
    if (contains(n, u"vb-audio virtual cable")) s += 250;
    if (channels == 2) s += 200;
    else if (channels == 1) s += 40;
    return s;
}
