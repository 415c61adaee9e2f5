#pragma once
// The simulated PC's audio endpoints: what Windows keeps in its endpoint store
// and shares between processes (the endpoint list, states, properties, mix
// formats, master volumes, device periods, defaults per flow and role).
//
// The state lives in "<root>/audio/devices.json", changed only under the
// lock file beside it, so every process sees one endpoint list. A watcher
// thread in each process notices changes made by any process and reports them
// to listeners (the enumerator's notification clients, streams that must be
// invalidated) on that host thread, never on the caller's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/wintypes.h"

namespace sv::audio {

// Windows' EDataFlow / ERole / DEVICE_STATE_* values.
enum class Flow : int { Render = 0, Capture = 1 };
constexpr int kRoleConsole = 0;
constexpr int kRoleMultimedia = 1;
constexpr int kRoleCommunications = 2;
constexpr DWORD kStateActive = 0x1;
constexpr DWORD kStateDisabled = 0x2;
constexpr DWORD kStateNotPresent = 0x4;
constexpr DWORD kStateUnplugged = 0x8;

// The shared-mode mix format of an endpoint.
struct MixFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::uint16_t bits = 32;       // container bits per sample: 16, 24 or 32
    std::uint16_t validBits = 32;  // valid bits (24 in a 32-bit container, ...)
    bool isFloat = true;           // IEEE float (bits 32) or integer PCM
    bool extensible = true;        // WAVE_FORMAT_EXTENSIBLE with a sub-format
    std::uint32_t channelMask = 0x3;
    friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

enum class LevelValues { Tracked, Frozen, Absent };

struct Endpoint {
    std::string guid;  // "{xxxxxxxx-...}" lower-case
    Flow flow = Flow::Render;
    DWORD state = kStateActive;
    // Properties; an empty text or an empty optional is an absent property.
    std::u16string friendlyName;     // PKEY_Device_FriendlyName
    std::u16string description;      // PKEY_Device_DeviceDesc
    std::u16string interfaceName;    // PKEY_DeviceInterface_FriendlyName
    std::u16string enumeratorName;   // DEVPKEY_Device_EnumeratorName
    std::optional<std::uint32_t> formFactor;  // PKEY_AudioEndpoint_FormFactor
    std::optional<GUID> containerId;          // PKEY_Device_ContainerId
    MixFormat format;
    float volume = 1.0f;  // master volume, scalar 0..1
    bool mute = false;
    std::int64_t periodHns = 100000;  // default device period, 100-ns units
    double driftPpm = 0;              // how much faster the device clock runs than the counter
    bool loopbackPostMaster = true;   // loopback taps after (true) or before the master volume
    bool rateAdjust = true;           // streams may use AUDCLNT_STREAMFLAGS_RATEADJUST
    bool activationFails = false;     // IMMDevice::Activate of an audio client fails
    std::string cablePeer;            // the other end of a virtual cable pair
    std::string effectClsid;          // effect module bound to the endpoint
    std::u16string sourceWav;         // capture: what the device "hears" (empty: silence)
    // The endpoint key's "Level:n" values in the endpoint registry: kept in
    // step with the defaults ("tracked"), left as they are from now on
    // ("frozen": a stale registry), or never there ("absent").
    LevelValues levelValues = LevelValues::Tracked;

    std::u16string id() const;  // "{0.0.0.00000000}.{guid}" / "{0.0.1.00000000}.{guid}"
};

// Scripted behaviour of IPolicyConfig::SetDefaultEndpoint.
struct PolicyScript {
    int failNext = 0;                                          // fail this many calls
    HRESULT failCode = static_cast<HRESULT>(0x80004005u);      // with this code
    int noSwitchNext = 0;                                      // then succeed without switching
    int switchDelayMs = 0;                                     // switch only after this delay
};

struct PendingSwitch {
    Flow flow = Flow::Render;
    int role = 0;
    std::string guid;
    std::int64_t dueEpochMs = 0;
};

struct DeviceState {
    std::uint64_t serial = 0;  // raised by every change
    std::vector<Endpoint> endpoints;  // enumeration order
    std::string defaults[2][3];       // [flow][role] -> guid ("" = none)
    PolicyScript policy;
    std::vector<PendingSwitch> pending;

    const Endpoint* find(std::string_view guid) const;
    Endpoint* find(std::string_view guid);
    const Endpoint* findById(std::u16string_view id) const;
    Endpoint* findById(std::u16string_view id);
};

// Parses an endpoint id into its flow and guid; nullopt for other text.
struct ParsedId {
    Flow flow;
    std::string guid;
};
std::optional<ParsedId> parseEndpointId(std::u16string_view id);

// The state as stored now (cached; re-read when the file changed). A fresh
// root gets one speaker and one microphone.
DeviceState snapshot();
// Read-modify-write under the lock. fn returns whether it changed anything;
// only then is the state written (serial raised, registry kept in step).
bool modify(const std::function<bool(DeviceState&)>& fn);

// Conveniences over modify().
std::string addEndpoint(Endpoint ep);  // returns the guid (a new one when empty)
bool removeEndpoint(std::u16string_view id);
bool setEndpointState(std::u16string_view id, DWORD state);
bool setDefault(Flow flow, int role, std::u16string_view id);
bool setVolume(std::u16string_view id, float scalar);
bool setMute(std::u16string_view id, bool mute);
bool bindEffect(std::u16string_view id, std::string_view clsid);  // "" unbinds
// The virtual cable: "CABLE Input" render + "CABLE Output" capture, paired.
// Returns the two ids (render, capture).
std::pair<std::u16string, std::u16string> addCablePair();

// Change reports, delivered on the watcher thread of this process.
struct DeviceChange {
    enum class Kind { Added, Removed, StateChanged, DefaultChanged, PropertyChanged, VolumeChanged };
    Kind kind = Kind::Added;
    Flow flow = Flow::Render;
    int role = 0;             // DefaultChanged
    std::u16string id;        // endpoint id (empty for "no default")
    DWORD state = 0;          // StateChanged
    PROPERTYKEY key{};        // PropertyChanged
    float volume = 1.0f;      // VolumeChanged
    bool mute = false;        // VolumeChanged
};
using Listener = std::function<void(const DeviceChange&)>;
int addListener(Listener fn);
// Waits for a running call of that listener unless called from inside one.
void removeListener(int token);
// Makes the watcher look at the state now. Changes made through this
// header wake the watchers of every process by themselves.
void pokeWatcher();
// True when called on the watcher thread.
bool onWatcherThread();
// What this process's watcher has done (for tests): how often it came back
// from a sleep, whether it sleeps now, and whether that sleep is a polling
// slice (nothing to sleep on until the root has device state).
struct WatcherActivity {
    std::uint64_t wakeups = 0;
    bool sleeping = false;
    bool polling = false;
};
WatcherActivity watcherActivity();

// Well-known property keys (Windows' values).
extern const PROPERTYKEY PKEY_Device_FriendlyName_Key;
extern const PROPERTYKEY PKEY_Device_DeviceDesc_Key;
extern const PROPERTYKEY PKEY_DeviceInterface_FriendlyName_Key;
extern const PROPERTYKEY PKEY_Device_EnumeratorName_Key;
extern const PROPERTYKEY PKEY_AudioEndpoint_FormFactor_Key;
extern const PROPERTYKEY PKEY_Device_ContainerId_Key;

}  // namespace sv::audio
