#pragma once
// The whole decision of one capture guard pass: a fresh picture of the
// endpoints, the stored guard state and the recent device notifications give,
// per guarded role, "leave it", "set it back silently" or "ask the user"; an
// acting pass carries the silent ones out and records what it did. The same
// code decides in the desktop program (two passes a few seconds apart) and in
// the route-guard helper's guard pass.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mmdevice.h"
#include "routing/capture_guard_state.h"

namespace Sonvari::CaptureGuard {

// Makes the endpoint the default for the Windows role; true on success.
using DefaultSetter = std::function<bool(const std::u16string& id, ERole role)>;

// "<id>|<hint word>" of the record, the form the "hinted" marker keeps.
std::u16string hintMarkerValue(const EndpointRecord& record, int hintKind);

Decision decideRole(int role, const CurrentDefaults& current, const GuardState& state);
// Learns the user's own choices of a cable endpoint from the events (into
// state.deliberate and the set's deliberateChoices), then decides each role.
DecisionSet buildDecisionSet(const CurrentDefaults& current, GuardState& state, const std::vector<DeviceEvent>& events,
                             std::int64_t nowMs);
// With `earlier` given, a set is carried out only when the earlier pass made
// the same decision (role, action, hint kind, current and target).
ActOutcome applyDecisions(const DecisionSet& set, const std::array<Decision, kRoleCount>* earlier,
                          const ActHooks& hooks);

namespace Win {

// One pass. `nowMs` is on the events' steady clock; setter and log are used
// only when `act` is true. A dry pass writes, sets and logs nothing but reports
// the summary acting would produce.
Evaluation Evaluate(IMMDeviceEnumerator* enumerator, bool act, const std::array<Decision, kRoleCount>* earlier,
                    const std::vector<DeviceEvent>& events, std::int64_t nowMs, const DefaultSetter& setter,
                    const GuardLog& log);

}  // namespace Win
}  // namespace Sonvari::CaptureGuard
