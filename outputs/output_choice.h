#pragma once
// Which render endpoint to use: a ranked choice from the user's explicit
// preferences down to the automatic score, the detection of a newly connected
// output, score-only searches over the live endpoints, the search for the
// virtual cable's render side and a shared-mode stream check.
//
// Stateless; the calling thread has initialised COM. Every IMMDevice returned
// belongs to the caller.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "outputs/output_devices.h"
#include "platform/mmdevice.h"

// How an output was chosen.
enum class OutputChoiceSource : std::int32_t {
    None = 0,
    Manual = 1,
    WindowsConsoleDefault = 2,
    WindowsMultimediaDefault = 3,
    LastUserChoice = 4,
    StoredSafeChoice = 5,
    AutomaticScore = 6,
    LastResort = 7,
};

// "manual", "windows-console-default", ..., "none" (also for values outside 1..7).
const char* outputChoiceSourceName(OutputChoiceSource source);
const char* outputChoiceSourceName(std::int32_t source);

// The caller's preferences; every id empty when unknown.
struct OutputChoiceRequest {
    bool manual = false;
    std::u16string manualId;
    std::u16string consoleDefaultId;
    std::u16string multimediaDefaultId;
    std::u16string lastUserChoiceId;
    std::u16string storedSafeChoiceId;
};

struct OutputChoice {
    std::int32_t index = -1;  // into the candidate list; -1 for none
    OutputChoiceSource source = OutputChoiceSource::None;
};

// First candidate with that id that is not a cable; -1 for an empty id or no match.
std::int32_t indexOfCandidate(const std::vector<OutputCandidate>& candidates, const std::u16string& id);

OutputChoice chooseOutputDevice(const std::vector<OutputCandidate>& candidates, const OutputChoiceRequest& request,
                                bool allowLastResort);

// The best eligible output whose container (or name, without one) is not in
// `knownContainers`: a device that was not there before. Source 6, or none.
OutputChoice chooseAlternativeOutput(const std::vector<OutputCandidate>& candidates,
                                     const std::set<std::u16string>& knownContainers,
                                     const std::u16string& excludedId);

// The best live real output by score, eligible endpoints first. `outId` and
// `outName` are written only when one is chosen.
IMMDevice* chooseRealOutputDevice(IMMDeviceEnumerator* enumerator, std::u16string& outId, QString& outName);
// As chooseRealOutputDevice, passing over `avoidId` (when not empty).
IMMDevice* chooseRescueTarget(IMMDeviceEnumerator* enumerator, const std::u16string& avoidId,
                              std::u16string& outId, QString& outName);
// As chooseRescueTarget over several avoided ids; with `eligibleOnly` an
// endpoint that is not an eligible real output is never taken.
IMMDevice* chooseRescueTargetAvoiding(IMMDeviceEnumerator* enumerator, const std::vector<std::u16string>& avoidIds,
                                      bool eligibleOnly, std::u16string& outId, QString& outName);

// The virtual cable's render endpoint with the best cable score (never its
// capture-side "Output" endpoint). On true `*outDevice` holds a reference the
// caller owns; `outName` is filled when given.
bool findCableEndpoint(IMMDeviceEnumerator* enumerator, IMMDevice** outDevice, std::u16string& outId,
                       QString* outName = nullptr);
bool hasCableEndpoint(IMMDeviceEnumerator* enumerator);

// Whether the endpoint takes a 20 ms shared-mode stream in its own mix format
// (initialised, never started).
bool probeSharedModeInit(IMMDevice* device);

// Whether the virtual cable's render endpoint is active now (its own enumerator;
// false when none can be created).
bool cableEndpointPresent();
