#pragma once
// The capture guard's records and what it keeps in the user registry between
// passes and between processes (the program and its route-guard helper).
//
// A virtual cable's endpoints like to become the default microphone or the
// default communications speaker; the guard watches four default-device roles
// and sets them back or asks the user. Everything here is plain values plus
// single registry reads and writes: no Qt, no locks, usable on any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mmdevice.h"
#include "platform/wintypes.h"

namespace Sonvari::CaptureGuard {

// The guarded roles; every loop over roles runs 0, 1, 2, 3 in this order.
enum Role : std::int32_t {
    capConsole = 0,
    capMultimedia = 1,
    capComms = 2,
    renComms = 3,
};
constexpr int kRoleCount = 4;

// Total mappings: any value other than 0, 1, 2 behaves as renComms.
const char16_t* roleRegistryName(int role);  // "capConsole", ..., "renComms"
const char16_t* roleLogTag(int role);        // "cap/console", ..., "ren/comms"
EDataFlow roleFlow(int role);                // eRender only for 3
ERole roleWindowsRole(int role);             // eConsole, eMultimedia, else eCommunications

// One device notification.
struct DeviceEvent {
    int kind = 0;  // 0 default changed, 1 endpoint added/active, 2 removed/inactive
    Role role = capConsole;
    std::u16string id;
    std::int64_t timeMs = 0;  // steady clock
};

// One audio endpoint as the guard sees it.
struct EndpointRecord {
    std::u16string id;
    std::u16string name;
    std::u16string adapter;
    std::u16string enumerator;
    int formFactor = -1;
    std::uint32_t state = 0;
};

// The live picture of the defaults in one pass.
struct CurrentDefaults {
    std::vector<EndpointRecord> captureEndpoints;
    std::vector<EndpointRecord> renderEndpoints;
    std::array<std::u16string, kRoleCount> defaultIds;
    // 0 the default's key holds the role's "Level:" value, 1 it does not,
    // 2 cannot be told.
    std::array<int, kRoleCount> levelState{2, 2, 2, 2};
    std::array<bool, kRoleCount> flowHasLevel{false, false, false, false};
    std::u16string bestRenderId;
};

// What the "capGuard" key holds.
struct GuardState {
    bool snapPending = false;
    bool snapFresh = false;
    std::array<std::u16string, kRoleCount> snapIds;
    std::array<std::u16string, kRoleCount> snapNames;
    std::vector<std::u16string> knownCableIds;
    std::array<std::u16string, kRoleCount> fixed;
    std::array<std::u16string, kRoleCount> ack;
    std::array<std::u16string, kRoleCount> hinted;  // "<id>|<hint word>"
    std::array<std::u16string, kRoleCount> deliberate;
    std::u16string restoreConsoleId;
    std::u16string realDeviceId;
};

// The verdict for one role.
struct Decision {
    Role role = capConsole;
    int action = 0;    // 0 nothing, 1 set the default to the target, 2 show a hint
    int reason = 0;    // see reasonWord
    int hintKind = 0;  // 0 none, 1 capture with target, 2 capture without, 3 render with, 4 render without
    std::u16string currentId;
    std::u16string currentName;
    std::u16string targetId;
    std::u16string targetName;
};

// The four decisions of a pass with what they imply.
struct DecisionSet {
    std::array<Decision, kRoleCount> decisions{};
    std::vector<std::pair<Role, std::u16string>> deliberateChoices;
    bool snapshotDone = false;
    int cableRoleMask = 0;
};

// The outcome of carrying the decisions out.
struct ActOutcome {
    std::array<int, kRoleCount> perRole{0, 0, 0, 0};  // 1 set and verified, -1 failed, 0 not tried
    int action = 0;                                   // summary action, see actionWord
    std::u16string target;
};

// The result of one evaluation pass.
struct Evaluation {
    CurrentDefaults current;
    GuardState state;
    DecisionSet set;
    std::array<int, kRoleCount> perRole{0, 0, 0, 0};
    int action = 0;
    std::u16string target;
    bool acted = false;
};

// Where a pass reaches the outside world; each slot may be empty.
struct ActHooks {
    std::function<bool(const Decision&)> act;
    std::function<void(const char16_t* marker, Role role, const std::u16string& value)> mark;
    std::function<void()> snapshotDone;
};

// How the guard's operations log a line; empty drops the lines.
using GuardLog = std::function<void(const std::u16string& line)>;

// Summary actions of a pass.
constexpr int kActionNone = 0;
constexpr int kActionSilentInstall = 1;
constexpr int kActionSilentAuto = 2;
constexpr int kActionHint = 3;
constexpr int kActionAck = 4;
constexpr int kActionFail = 5;
constexpr int kActionUser = 6;

// The words the logs and markers use.
const char16_t* hintWord(int hintKind);  // "mic", "nomic", "ren", "rennone", else ""
const char16_t* reasonWord(int reason);  // "-", "ack", ..., "deliberate", else "?"
const char16_t* actionWord(int action);  // "none", ..., "user", else "none"

// --- The "capGuard" key under HKEY_CURRENT_USER ------------------------------------

// "Software\Sonvari\Sonvari\capGuard", plus "\" and sub when sub is set.
std::u16string guardKeyPath(const char16_t* sub);

// Reads the whole key; what cannot be read stays empty. Never fails.
GuardState loadGuardState();

// Writers create the subkey when missing; true on success.
bool writeGuardString(const char16_t* sub, const char16_t* name, const std::u16string& value);
bool writeGuardMultiString(const char16_t* sub, const char16_t* name, const std::vector<std::u16string>& values);
bool writeGuardDword(const char16_t* sub, const char16_t* name, DWORD value);

// One per-role marker ("fixed", "ack", "hinted", "deliberate"); the result of
// the write is dropped.
void markRole(const char16_t* marker, int role, const std::u16string& value);
// Ends a pending snapshot ("snapPending" = 0) and logs that it did.
void markSnapshotDone(const GuardLog& log);

// REG_SZ only, read with a 2048-byte buffer: longer values read as empty.
std::u16string readGuardString(const char16_t* sub, const char16_t* name);
// REG_MULTI_SZ only; the strings up to the first empty one.
std::vector<std::u16string> readGuardMultiString(const char16_t* sub, const char16_t* name);

// A cable setting of the fallback engine, read straight from the registry:
// "...\Sonvari\cable" name, then "cable/" + name, then "cable\" + name under
// the settings key; the first non-empty REG_SZ/REG_EXPAND_SZ text wins.
std::u16string readCableValue(const char16_t* name);

// --- The snapshot time: "YYYY-MM-DDThh:mm:ssZ", UTC ----------------------------------------
std::u16string formatUtcTimestamp(std::int64_t seconds);
// False (and `seconds` untouched) unless the text has exactly that shape with
// fields in range; a day past the month's end runs on into the next month.
bool parseUtcTimestamp(std::u16string_view text, std::int64_t& seconds);
// Whole seconds since 1970-01-01T00:00:00Z from the system clock.
std::int64_t unixNowSeconds();
// A snapshot time counts for 14 days and may lie up to one day ahead.
bool snapshotTimeFresh(std::int64_t snapSeconds, std::int64_t nowSeconds);

}  // namespace Sonvari::CaptureGuard
