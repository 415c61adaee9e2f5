/*
 * Builds the read-only picture a guard pass works from, plus the rules that pick the endpoint a
 * role should go back to. collectCurrentDefaults drives the reading. It lists every capture and
 * render endpoint through the MMDevice enumerator into EndpointRecords and asks for the default of
 * each of the four guarded roles. It also scans each flow's endpoint registry key for "Level:n"
 * values to rate each default. The endpoint tests look only at a record's name, adapter,
 * enumerator, state and form factor. chooseTarget combines them with the stored GuardState to name
 * a target.
 */
#include "routing/capture_guard_inventory.h"

#include <array>

#include "outputs/output_devices.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "routing/default_endpoint.h"

namespace Sonvari::CaptureGuard {

namespace {

// Base path of the endpoint registry; scanLevelValues appends "Capture" or "Render" and opens it
// under HKEY_LOCAL_MACHINE in the 64-bit view.
constexpr std::u16string_view kEndpointRegistry = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
// Property ({b3f8fa53-0004-438e-9003-51a46e139bfc}, 6): the adapter's name on
// endpoints whose interface name is empty.
constexpr PROPERTYKEY kAdapterFallbackKey{sv::guidLiteral("b3f8fa53-0004-438e-9003-51a46e139bfc"), 6};

// Space plus the five control characters from tab to carriage return; this is the set trimWide
// strips.
bool isSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

bool containsText(const std::u16string& hay, std::u16string_view needle) {
    return hay.find(needle) != std::u16string::npos;
}

// Frees the COM text of GetId.
std::u16string takeTaskText(LPWSTR text) {
    // A null pointer from GetId yields the empty string; the text is copied into the result before
    // the COM memory is freed.
    std::u16string out = text ? std::u16string(text) : std::u16string();
    if (text) CoTaskMemFree(text);
    return out;
}

// Callers pass role == renComms as `render`, since renComms is the only render role.
const std::vector<EndpointRecord>& listOf(const CurrentDefaults& current, bool render) {
    return render ? current.renderEndpoints : current.captureEndpoints;
}

const EndpointRecord* findIn(const std::vector<EndpointRecord>& list, const std::u16string& id) {
    // An empty id matches nothing, not even a record whose own id is empty, so a role without a
    // default finds no record; otherwise the first match wins.
    if (id.empty()) return nullptr;
    for (const auto& r : list)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace

IMMDeviceEnumerator* createDeviceEnumerator() {
    IMMDeviceEnumerator* enumerator = nullptr;
    // On failure null is returned and the out pointer is not used, so every caller tests for null
    // before use.
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))))
        return nullptr;
    return enumerator;
}

std::u16string endpointStringProperty(IPropertyStore* store, const PROPERTYKEY& key) {
    if (!store) return {};
    PROPVARIANT value;
    // PropVariantInit sets the empty type, so the PropVariantClear below is valid whether GetValue
    // failed or returned some other type.
    PropVariantInit(&value);
    std::u16string out;
    // Only a non-null wide string is taken; a value of any other type under the key leaves the
    // result empty.
    if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal) out = value.pwszVal;
    PropVariantClear(&value);
    return out;
}

EndpointRecord readEndpointRecord(IMMDevice* device) {
    EndpointRecord r;
    // A null device gives the default record: empty strings, form factor -1, state 0.
    if (!device) return r;
    LPWSTR id = nullptr;
    // Id and state are read before the property store, so a device whose store cannot be opened
    // still yields its id and state with empty names.
    if (SUCCEEDED(device->GetId(&id))) r.id = takeTaskText(id);
    DWORD state = 0;
    if (SUCCEEDED(device->GetState(&state))) r.state = state;
    sv::ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf())) || !store) return r;
    r.name = endpointStringProperty(store.Get(), PKEY_Device_FriendlyName);
    r.adapter = endpointStringProperty(store.Get(), PKEY_DeviceInterface_FriendlyName);
    // When the interface name is empty the adapter falls back to this property;
    // isVirtualCableAdapter falls back further, to the parenthesised part of the name, when both
    // are empty.
    if (r.adapter.empty()) r.adapter = endpointStringProperty(store.Get(), kAdapterFallbackKey);
    r.enumerator = endpointStringProperty(store.Get(), DEVPKEY_Device_EnumeratorName);
    PROPVARIANT form;
    PropVariantInit(&form);
    // The form factor is kept only when it arrives as a 32-bit unsigned value; otherwise it stays
    // -1, which no capture test accepts.
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &form)) && form.vt == VT_UI4)
        r.formFactor = static_cast<int>(form.ulVal);
    PropVariantClear(&form);
    return r;
}

std::vector<EndpointRecord> enumerateEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD stateMask) {
    std::vector<EndpointRecord> out;
    sv::ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    // Any failure before the loop returns the empty list, which callers cannot tell apart from a
    // flow with no endpoints.
    if (!enumerator || FAILED(enumerator->EnumAudioEndpoints(flow, stateMask, collection.GetAddressOf())) ||
        !collection || FAILED(collection->GetCount(&count)))
        return out;
    for (UINT i = 0; i < count; ++i) {
        sv::ComPtr<IMMDevice> device;
        // A device that cannot be fetched is skipped, so the list may be shorter than count and
        // its indices need not match collection indices.
        if (FAILED(collection->Item(i, device.GetAddressOf())) || !device) continue;
        out.push_back(readEndpointRecord(device.Get()));
    }
    return out;
}

std::u16string defaultEndpointId(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role, std::u16string* name) {
    sv::ComPtr<IMMDevice> device;
    // No enumerator, no default for this flow and role, or a failed call all give the empty id.
    if (!enumerator || FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, device.GetAddressOf())) || !device)
        return {};
    LPWSTR text = nullptr;
    if (FAILED(device->GetId(&text))) return {};
    std::u16string id = takeTaskText(text);
    // `name` is written only after the id has been read, so on any early return it keeps its old
    // value.
    if (name) *name = deviceFriendlyName(device.Get()).toStdU16String();
    return id;
}

std::u16string endpointNameById(IMMDeviceEnumerator* enumerator, const std::u16string& id) {
    // "-" marks a role without a default and "?" an id that no longer resolves or has no readable
    // name.
    if (id.empty()) return u"-";
    sv::ComPtr<IMMDevice> device;
    if (!enumerator || FAILED(enumerator->GetDevice(id.c_str(), device.GetAddressOf())) || !device) return u"?";
    const QString name = deviceFriendlyName(device.Get());
    return name.isEmpty() ? std::u16string(u"?") : name.toStdU16String();
}

LevelScan scanLevelValues(EDataFlow flow) {
    LevelScan scan;
    std::u16string path(kEndpointRegistry);
    path += flow == eCapture ? u"Capture" : u"Render";
    HKEY flowKey = nullptr;
    // If the flow key cannot be opened the scan stays empty with levelBits 0, so levelStateFor
    // rates every role of this flow as 2.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &flowKey) != ERROR_SUCCESS)
        return scan;
    // The loop ends at the subkey count as well as on ERROR_NO_MORE_ITEMS: an
    // error that repeats for every index must not keep the pass (and with it
    // the guard's one worker) running for ever. Only a name too long for the
    // buffer is skipped; any other error ends the scan with what it has.
    DWORD subKeys = 0;
    const bool counted = RegQueryInfoKeyW(flowKey, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    // When the count query fails, the loop runs until RegEnumKeyExW reports an error such as
    // ERROR_NO_MORE_ITEMS.
    for (DWORD index = 0; !counted || index < subKeys; ++index) {
        // A name longer than 128 characters gives ERROR_MORE_DATA, and that key is skipped.
        std::array<char16_t, 128> name{};
        DWORD chars = static_cast<DWORD>(name.size());
        const LSTATUS status = RegEnumKeyExW(flowKey, index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;
        HKEY endpointKey = nullptr;
        if (RegOpenKeyExW(flowKey, name.data(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &endpointKey) != ERROR_SUCCESS)
            continue;
        int bits = 0;
        // Bit n records "Level:n" for n = 0, 1, 2. Only the value's presence is tested and its
        // data is not read. A key holding Level:0 and Level:2 gets bits 5.
        for (int n = 0; n < 3; ++n) {
            const std::u16string valueName = u"Level:" + std::u16string(1, static_cast<char16_t>(u'0' + n));
            if (RegQueryValueExW(endpointKey, valueName.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
                bits |= 1 << n;
        }
        RegCloseKey(endpointKey);
        scan.levelBits |= bits;
        // chars now holds the name's length without its terminator. The name is lower-cased so it
        // compares equal to the lower-cased group that levelStateFor cuts from an endpoint id.
        scan.entries.emplace_back(toLowerWide(std::u16string_view(name.data(), chars)), bits);
    }
    RegCloseKey(flowKey);
    return scan;
}

int levelStateFor(const LevelScan& scan, const std::u16string& id, ERole role) {
    // The ERole value is the bit index: eCommunications is 2, so bit 4 is tested.
    const int bit = 1 << static_cast<int>(role);
    // When no key of the flow holds this role's value, its absence says nothing about this
    // endpoint, hence 2.
    if (!(scan.levelBits & bit)) return 2;
    std::u16string key;
    // The key is the last braced group of the id, lower-cased: an id ending in ".{ABCD}" gives
    // "{abcd}". Without a closing brace after the last opening one the key stays empty, matches no
    // entry, and the answer is 1.
    const auto open = id.rfind(u'{');
    if (open != std::u16string::npos) {
        const auto close = id.find(u'}', open);
        if (close != std::u16string::npos) key = toLowerWide(std::u16string_view(id).substr(open, close - open + 1));
    }
    for (const auto& [name, bits] : scan.entries)
        if (name == key) return (bits & bit) ? 0 : 1;
    return 1;
}

CurrentDefaults collectCurrentDefaults(IMMDeviceEnumerator* enumerator) {
    CurrentDefaults current;
    // DEVICE_STATEMASK_ALL keeps inactive endpoints too, so a stored id can still be found and its
    // state tested.
    current.captureEndpoints = enumerateEndpoints(enumerator, eCapture, DEVICE_STATEMASK_ALL);
    current.renderEndpoints = enumerateEndpoints(enumerator, eRender, DEVICE_STATEMASK_ALL);
    const LevelScan captureScan = scanLevelValues(eCapture);
    const LevelScan renderScan = scanLevelValues(eRender);
    for (int r = 0; r < kRoleCount; ++r) {
        const ERole w = roleWindowsRole(r);
        if (enumerator) {
            sv::ComPtr<IMMDevice> device;
            // With no enumerator or no default for the role, defaultIds[r] stays empty.
            if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(roleFlow(r), w, device.GetAddressOf())) && device)
                current.defaultIds[r] = readEndpointRecord(device.Get()).id;
        }
        // renComms is the only render role, so it alone uses the render scan.
        const LevelScan& scan = r == renComms ? renderScan : captureScan;
        current.flowHasLevel[r] = (scan.levelBits & (1 << static_cast<int>(w))) != 0;
        // A role without a default gets 2, the same rating as a flow that holds no level values.
        current.levelState[r] = current.defaultIds[r].empty() ? 2 : levelStateFor(scan, current.defaultIds[r], w);
    }
    const EndpointRecord* renderDefault = findIn(current.renderEndpoints, current.defaultIds[renComms]);
    // bestRenderId is filled only when the communications render default is a cable endpoint.
    // Otherwise it stays empty, and chooseTarget's last render candidate matches nothing.
    if (renderDefault && isVirtualCableAdapter(*renderDefault)) current.bestRenderId = bestRenderEndpointId(enumerator);
    return current;
}

std::optional<EndpointRecord> findEndpoint(const CurrentDefaults& current, bool render, const std::u16string& id) {
    // The record is returned by value, so the result does not refer into `current`.
    if (const EndpointRecord* r = findIn(listOf(current, render), id)) return *r;
    return std::nullopt;
}

std::u16string defaultEndpointName(const CurrentDefaults& current, int role) {
    // The default is looked up in the role's own list; an empty id, or one absent from the list,
    // gives "-".
    const EndpointRecord* r = findIn(listOf(current, role == renComms), current.defaultIds[static_cast<std::size_t>(role)]);
    return r ? r->name : std::u16string(u"-");
}

std::u16string trimWide(std::u16string_view text) {
    // Both ends move inward only over isSpace characters; text made only of spaces gives the empty
    // string.
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::u16string(text.substr(begin, end - begin));
}

std::u16string adapterNameFromFriendlyName(std::u16string_view text) {
    const std::u16string t = trimWide(text);
    // The group must close the text: "Mic (USB) left" does not end in ")" and gives empty.
    if (t.empty() || t.back() != u')') return {};
    int depth = 0;
    // Walks backwards counting nesting; the "(" met at depth 1 opens the group that ends at the
    // last character. "Mic (USB (Rear))" gives "USB (Rear)".
    for (std::size_t i = t.size(); i-- > 0;) {
        if (t[i] == u')') {
            ++depth;
        } else if (t[i] == u'(') {
            if (depth == 1) return trimWide(std::u16string_view(t).substr(i + 1, t.size() - 1 - (i + 1)));
            --depth;
        }
    }
    // Unbalanced text such as "a b)" runs past the start without a match and gives empty.
    return {};
}

bool isVbAudioVirtualCableName(std::u16string_view text) {
    // The comparison covers the whole trimmed, lower-cased text, so a name with extra words around
    // the adapter name does not match.
    return toLowerWide(trimWide(text)) == u"vb-audio virtual cable";
}

bool isVirtualCableAdapter(const EndpointRecord& record) {
    // A non-empty adapter property decides on its own; the name's parenthesised part is tested
    // only when the adapter is empty.
    if (!record.adapter.empty()) return isVbAudioVirtualCableName(record.adapter);
    return isVbAudioVirtualCableName(adapterNameFromFriendlyName(record.name));
}

bool isVbAudioVirtualDevice(const EndpointRecord& record) {
    // Adapter and name are joined with a space and lower-cased, so either word found anywhere in
    // either field counts.
    const std::u16string text = toLowerWide(record.adapter + u" " + record.name);
    return containsText(text, u"vb-audio") || containsText(text, u"voicemeeter");
}

bool isPhysicalCapture(const EndpointRecord& record) {
    if (record.state != DEVICE_STATE_ACTIVE || isVbAudioVirtualDevice(record)) return false;
    // An enumerator named "root", in any case and with surrounding space, marks the endpoint as
    // not physical.
    if (toLowerWide(trimWide(record.enumerator)) == u"root") return false;
    // Only form factors 4, 5 and 6 pass, which are the microphone, headset and handset values;
    // unknown (-1) fails.
    return record.formFactor == 4 || record.formFactor == 5 || record.formFactor == 6;
}

bool hasNewCableCapture(const std::vector<EndpointRecord>& captures, const std::vector<std::u16string>& knownIds) {
    for (const auto& r : captures) {
        // Only active cable captures count; an inactive cable endpoint never makes this true.
        if (r.state != DEVICE_STATE_ACTIVE || !isVirtualCableAdapter(r)) continue;
        bool known = false;
        for (const auto& k : knownIds) known = known || k == r.id;
        // The first active cable capture whose id is not in knownIds gives true; an empty list, or
        // all ids known, gives false.
        if (!known) return true;
    }
    return false;
}

std::u16string shortDeviceName(std::u16string_view name) {
    const std::u16string g = adapterNameFromFriendlyName(name);
    const std::u16string s = trimWide(name);
    if (g.empty()) return s;
    // Drops the group, its two parentheses and what precedes them up to the head: "Mic (USB)" has
    // 9 characters and a group of 3, keeps 4, and trims to "Mic".
    const auto keep = static_cast<std::ptrdiff_t>(s.size()) - static_cast<std::ptrdiff_t>(g.size()) - 2;
    const std::u16string head = keep < 0 ? s : trimWide(std::u16string_view(s).substr(0, static_cast<std::size_t>(keep)));
    // If nothing is left before the group, as with "(USB)", the whole trimmed name is returned.
    return head.empty() ? s : head;
}

int bestPhysicalCapture(const CurrentDefaults& current, bool preferComms) {
    // The rank values start above any real rank, and best == -1 takes the first eligible record
    // regardless.
    int best = -1, bestForm = 99, bestBus = 99;
    const auto& list = current.captureEndpoints;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const EndpointRecord& r = list[i];
        if (r.state != DEVICE_STATE_ACTIVE || isVbAudioVirtualDevice(r)) continue;
        const std::u16string bus = toLowerWide(trimWide(r.enumerator));
        if (bus == u"root") continue;
        int form;
        // Lower form ranks win. A headset is 0. With preferComms a handset is 1 and a microphone
        // 2; without it the order is reversed. Other form factors are not candidates.
        if (r.formFactor == 5)
            form = 0;
        else if (r.formFactor == 4)
            form = preferComms ? 2 : 1;
        else if (r.formFactor == 6)
            form = preferComms ? 1 : 2;
        else
            continue;
        // Bus rank: USB 0, HD Audio 1, any other enumerator 2, and an enumerator starting with
        // "bth" 3.
        int busRank = 2;
        if (bus == u"usb")
            busRank = 0;
        else if (bus == u"hdaudio")
            busRank = 1;
        else if (bus.rfind(u"bth", 0) == 0)
            busRank = 3;
        // Form decides before bus, and ties keep the earlier index: a USB microphone (form 1, bus
        // 0) loses to an HD Audio headset (form 0, bus 1).
        if (best == -1 || form < bestForm || (form == bestForm && busRank < bestBus)) {
            best = static_cast<int>(i);
            bestForm = form;
            bestBus = busRank;
        }
    }
    return best;
}

std::pair<std::u16string, std::u16string> chooseTarget(int role, const CurrentDefaults& current,
                                                       const GuardState& state) {
    const auto target = [](const EndpointRecord& r) { return std::make_pair(r.id, r.name); };
    const auto index = static_cast<std::size_t>(role);
    if (role != renComms) {
        // Every capture role first takes the console capture default, whichever capture role is
        // asked, when that default is itself a physical capture.
        if (const EndpointRecord* r = findIn(current.captureEndpoints, current.defaultIds[capConsole]);
            r && isPhysicalCapture(*r))
            return target(*r);
        // Next comes the role's snapshot id, if it is still active and not a cable; unlike the
        // first step, it need not pass isPhysicalCapture.
        if (const EndpointRecord* r = findIn(current.captureEndpoints, state.snapIds[index]);
            r && r->state == DEVICE_STATE_ACTIVE && !isVirtualCableAdapter(*r))
            return target(*r);
        // Last comes the ranked physical capture, using the communications order only for
        // capComms; when nothing qualifies the result is the empty pair.
        const int best = bestPhysicalCapture(current, role == capComms);
        if (best >= 0) return target(current.captureEndpoints[static_cast<std::size_t>(best)]);
        return {};
    }
    // Render candidates in order: the snapshot, the two cable settings, then the computed best
    // render id. Empty ids match nothing and are passed over.
    const std::array<const std::u16string*, 4> candidates{&state.snapIds[index], &state.restoreConsoleId,
                                                          &state.realDeviceId, &current.bestRenderId};
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const EndpointRecord* r = findIn(current.renderEndpoints, *candidates[c]);
        if (!r || r->state != DEVICE_STATE_ACTIVE || isVirtualCableAdapter(*r)) continue;
        // The snapshot was the user's own render default: a name that looks
        // like a cable is taken from it, from no stored id after it.
        if (c > 0 && isCableName(r->name)) continue;
        return target(*r);
    }
    return {};
}

}  // namespace Sonvari::CaptureGuard
