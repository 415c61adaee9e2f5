#pragma once
// The picture a capture guard pass starts from: every capture and render
// endpoint with the few properties the rules need, the default of each guarded
// role, and what the Windows endpoint registry says about each default's
// "Level:n" values. Also the endpoint tests and the target choice the rules are
// made of. Nothing here changes a setting; every call runs on the calling
// thread, which has initialised COM.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mmdevice.h"
#include "routing/capture_guard_state.h"

namespace Sonvari::CaptureGuard {

// One data flow of the endpoint registry: per endpoint key (lower-cased GUID
// in braces) bit n set when the key holds "Level:n" (n = 0, 1, 2 = the Windows
// roles), and the union of all bits.
struct LevelScan {
    int levelBits = 0;
    std::vector<std::pair<std::u16string, int>> entries;
};

// --- Reading ------------------------------------------------------------------------------------

// A new MMDeviceEnumerator, or null; the caller releases it.
IMMDeviceEnumerator* createDeviceEnumerator();
// Id, state and the properties of the record; the empty record for null.
EndpointRecord readEndpointRecord(IMMDevice* device);
// The endpoints of one flow in collection order; empty on any failure.
std::vector<EndpointRecord> enumerateEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD stateMask);
// The default's id, or empty; its friendly name goes to `name` on success.
std::u16string defaultEndpointId(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role,
                                 std::u16string* name = nullptr);
// "-" for an empty id, "?" when the endpoint or its name cannot be read.
std::u16string endpointNameById(IMMDeviceEnumerator* enumerator, const std::u16string& id);
// The VT_LPWSTR text of the key, or empty.
std::u16string endpointStringProperty(IPropertyStore* store, const PROPERTYKEY& key);

// --- The picture of a pass ----------------------------------------------------------------------

CurrentDefaults collectCurrentDefaults(IMMDeviceEnumerator* enumerator);
LevelScan scanLevelValues(EDataFlow flow);
// 0 the endpoint's key holds the role's value, 1 it does not, 2 no endpoint of
// the flow holds it (cannot be told).
int levelStateFor(const LevelScan& scan, const std::u16string& id, ERole role);
// The first record with this id in the capture (render = false) or render
// list; none for an empty id.
std::optional<EndpointRecord> findEndpoint(const CurrentDefaults& current, bool render, const std::u16string& id);
// The name of the role's default, or "-" when it has no record.
std::u16string defaultEndpointName(const CurrentDefaults& current, int role);

// --- Endpoint tests -----------------------------------------------------------------------------

// Trims ASCII white space (what iswspace holds for in the C locale).
std::u16string trimWide(std::u16string_view text);
// The text of the last top-level parenthesised group at the end, trimmed, or
// empty: "CABLE Output (VB-Audio Virtual Cable)" gives "VB-Audio Virtual Cable".
std::u16string adapterNameFromFriendlyName(std::u16string_view text);
bool isVbAudioVirtualCableName(std::u16string_view text);
// A virtual-cable endpoint, by its adapter (or the adapter part of its name).
bool isVirtualCableAdapter(const EndpointRecord& record);
// Any virtual device of the cable's maker (VoiceMeeter too).
bool isVbAudioVirtualDevice(const EndpointRecord& record);
// An active, real microphone, headset or handset.
bool isPhysicalCapture(const EndpointRecord& record);
bool hasNewCableCapture(const std::vector<EndpointRecord>& captures, const std::vector<std::u16string>& knownIds);
// The name without its parenthesised adapter part.
std::u16string shortDeviceName(std::u16string_view name);

// --- Choice of endpoints ------------------------------------------------------------------------

// Index into the capture list, or -1: headsets first, then microphones and
// handsets (handsets first for communications), USB before HD Audio before
// others before Bluetooth.
int bestPhysicalCapture(const CurrentDefaults& current, bool preferComms);
// (id, name) the role should be switched to; both empty when there is none.
std::pair<std::u16string, std::u16string> chooseTarget(int role, const CurrentDefaults& current,
                                                       const GuardState& state);

}  // namespace Sonvari::CaptureGuard
