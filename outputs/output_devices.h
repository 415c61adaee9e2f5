#pragma once
// Render endpoints as the fallback engine and the routing guard see them: the
// list records, their all-wide candidate form, the look-ups by id and role,
// and the name tests and scores that rank real outputs and virtual cables.
//
// Everything here is stateless and runs on the caller's thread, which must have
// initialised COM. Failures never raise: they end in empty strings, zeros, an
// empty list or no device.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "platform/mmdevice.h"

// Device kind, from the endpoint's form factor.
enum OutputDeviceKind : std::int32_t {
    kOutputKindOther = 0,
    kOutputKindSpeakers = 1,
    kOutputKindHeadphones = 2,
    kOutputKindHeadset = 3,
    kOutputKindLine = 4,
    kOutputKindDisplay = 5,
    kOutputKindNetwork = 6,
};

// A score that never wins: the choice services drop such candidates before
// comparing.
constexpr std::int32_t kExcludedOutputScore = -1073741824;

// One render endpoint, as listed for the engine and its signals.
struct OutputDeviceRecord {
    std::u16string id;           // IMMDevice::GetId
    QString name;                // friendly name; empty when unreadable
    std::u16string containerId;  // lower-case; the lower-cased name when the endpoint has none
    std::int32_t channels = 0;   // of the shared-mode mix format; 0 unknown
    std::int32_t kind = kOutputKindOther;

    OutputDeviceRecord() = default;
    OutputDeviceRecord(const OutputDeviceRecord&) = default;
    OutputDeviceRecord& operator=(const OutputDeviceRecord&) = default;
    // A moved-from record is left with empty strings, whatever the library does.
    OutputDeviceRecord(OutputDeviceRecord&& o) noexcept;
    OutputDeviceRecord& operator=(OutputDeviceRecord&& o) noexcept;
};

// The same endpoint with every text wide, as the scoring and choice services take it.
struct OutputCandidate {
    std::u16string id;
    std::u16string name;
    std::u16string containerId;
    std::int32_t channels = 0;
    std::int32_t kind = kOutputKindOther;

    // Rank as a real output (kExcludedOutputScore for no id or a cable).
    std::int32_t score() const;
    // Rank as the virtual cable's render side (kExcludedOutputScore unless a
    // stereo-or-less cable that is not a multichannel variant).
    std::int32_t cableScore() const;
};

// ---------------------------------------------------------------------------
// Records and enumeration

std::int32_t deviceKindFromFormFactor(std::uint32_t formFactor);

// Active render endpoints in the enumerator's order, without endpoints that have
// no id and without the virtual cable's own render side.
std::vector<OutputDeviceRecord> listOutputDevices(IMMDeviceEnumerator* enumerator);
OutputDeviceRecord makeOutputDeviceRecord(IMMDevice* device);

OutputCandidate toOutputCandidate(const OutputDeviceRecord& record);
// Same length and order: index i of both lists is the same endpoint.
std::vector<OutputCandidate> toOutputCandidates(const std::vector<OutputDeviceRecord>& records);

// The default render endpoint's id for role 0 console, 1 multimedia, 2
// communications; empty when there is none or a step fails.
std::u16string deviceIdAt(IMMDeviceEnumerator* enumerator, int role);
// The same look-up under the name the routing guard uses.
inline std::u16string defaultRenderEndpointId(IMMDeviceEnumerator* enumerator, ERole role) {
    return deviceIdAt(enumerator, role);
}
// The record's endpoint when it is still active; the caller owns the reference.
IMMDevice* findActiveDevice(IMMDeviceEnumerator* enumerator, const OutputDeviceRecord& record);
// The endpoint id; empty when the device is null or gives none.
std::u16string deviceEndpointId(IMMDevice* device);
QString deviceFriendlyName(IMMDevice* device);
// Container id in its lower-cased registry form, or the lower-cased friendly
// name when the endpoint has none.
std::u16string deviceContainerId(IMMDevice* device, const QString& friendlyName);
// Lower-cased container ids of every record.
std::set<std::u16string> containerIdSet(const std::vector<OutputDeviceRecord>& records);

// Lower-cases A-Z only: the word tables are ASCII, and a locale-dependent
// mapping would make ids and keys differ between machines.
std::u16string toLowerWide(std::u16string_view text);

// ---------------------------------------------------------------------------
// Name tests (lower-cased copy, plain substring search)

bool isCableName(const std::u16string& name);
bool isVoiceName(const std::u16string& name);
bool isStreamingName(const std::u16string& name);
bool isPreferredOutputName(const std::u16string& name);
bool isMultichannelName(const std::u16string& name);
// Case-insensitive tests on a Qt string.
bool isCableInputName(const QString& name);
bool isCableMakerDriverName(const QString& name);

bool isDisplayOutput(const OutputCandidate& candidate);
// A physical output the engine may pick on its own: has an id, is no cable,
// streaming or voice device, no display output and not on the network.
bool isEligibleRealOutput(const OutputCandidate& candidate);
