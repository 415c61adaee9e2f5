#pragma once
// The defaults around a virtual cable install: a snapshot of the four guarded
// defaults right before the driver's setup runs, and afterwards, once the new
// cable endpoint is active, a guard pass that sets every role the cable took
// back. The route-guard helper runs the same pass after its own restore.
// Everything runs on the calling thread, which may or may not have COM.
#include <functional>
#include <string>

#include "routing/capture_guard_evaluate.h"
#include "routing/capture_guard_state.h"

namespace Sonvari::CaptureGuard {

// Records the defaults and the known cable endpoints; marks the snapshot pending.
void snapshotDefaults(const GuardLog& log);
// The setup could not even be started: the snapshot is no longer pending.
void cancelSnapshot(const GuardLog& log);
// Waits up to timeoutMs for a new cable capture endpoint, then runs the
// "install" guard pass; true when the pass ran. `stopRequested` (when given)
// ends the wait early, without the pass: the snapshot stays pending.
bool restoreAfterCable(const DefaultSetter& setter, const GuardLog& log, int timeoutMs,
                       const std::function<bool()>& stopRequested = {});
// One non-interactive pass with its confirmation; `context` is the word of
// its summary line ("install" or "route-guard").
void runGuardPass(const DefaultSetter& setter, const GuardLog& log, const std::u16string& context, bool alwaysLog);

}  // namespace Sonvari::CaptureGuard
