/*
 * Carries out silent guard decisions by setting a default and reading it back, and builds the log
 * lines of a guard pass. setDefaultVerified does the set and check, roleLogText and
 * formatEvaluationLog describe the current defaults, and RealHooks wraps these into the hooks that
 * applyDecisions calls.
 */
#include "routing/capture_guard_act.h"

#include <optional>

#include "platform/time.h"
#include "routing/capture_guard_inventory.h"

namespace Sonvari::CaptureGuard {

namespace {

// If the target never shows up, the pause follows every failed read, including the last one, so
// the wait adds up to 4 × 75 = 300 ms.
constexpr int kReadBacks = 4;
constexpr DWORD kReadBackPauseMs = 75;

// Not "quoted": std::quoted would win by argument-dependent lookup wherever <iomanip> is seen.
std::u16string inQuotes(const std::u16string& text) { return u"\"" + (text.empty() ? u"-" : text) + u"\""; }

}  // namespace

bool setDefaultVerified(IMMDeviceEnumerator* enumerator, Role role, const std::u16string& targetId,
                        const char16_t* reasonWord, const DefaultSetter& setter, const GuardLog& log) {
    if (!enumerator || targetId.empty() || !setter) return false;
    const EDataFlow flow = roleFlow(role);
    const ERole windowsRole = roleWindowsRole(role);
    std::u16string before;
    // The text written into before and after is what the log shows. The id returned by the later
    // reads is what gets compared with targetId.
    defaultEndpointId(enumerator, flow, windowsRole, &before);
    const bool setOk = setter(targetId, windowsRole);
    // Windows may take a moment to announce the new default: read it back a
    // few times before calling the set unverified, whatever the setter said.
    std::u16string after, lastId;
    for (int read = 1; read <= kReadBacks; ++read) {
        lastId = defaultEndpointId(enumerator, flow, windowsRole, &after);
        if (lastId == targetId) break;
        Sleep(kReadBackPauseMs);
    }
    // A setter that reports success but whose target never reads back gives false and
    // "not-verified". A setter that fails gives false and "set-failed", even if Windows shows the
    // target anyway.
    const bool result = setOk && lastId == targetId;
    if (log) {
        log(u"CAPTURE_GUARD_SET role=" + std::u16string(roleLogTag(role)) + u" reason=" + reasonWord +
            u" before=" + inQuotes(before) + u" after=" + inQuotes(after) + u" target=" +
            inQuotes(endpointNameById(enumerator, targetId)) + u" result=" +
            (result ? u"ok" : setOk ? u"not-verified" : u"set-failed"));
    }
    return result;
}

std::u16string roleLogText(const CurrentDefaults& current, int role) {
    // Only renComms is looked up among the render endpoints; every other role is looked up among
    // the capture endpoints.
    const std::optional<EndpointRecord> r =
        findEndpoint(current, role == renComms, current.defaultIds[static_cast<std::size_t>(role)]);
    const char16_t* kind = u"none";
    // "phys" is only possible for the capture roles. A render default that is not a cable is
    // always "other", and a default that is not found is "none".
    if (r) kind = isVirtualCableAdapter(*r) ? u"vb" : (role != renComms && isPhysicalCapture(*r)) ? u"phys" : u"other";
    return defaultEndpointName(current, role) + u"|" + kind;
}

std::u16string formatEvaluationLog(const CurrentDefaults& current, const std::array<Decision, kRoleCount>& decisions,
                                   int action, const std::u16string& target, const std::u16string& context) {
    // schema is "ok" only when the first three flows all have a level. Flow 3 is reported on its
    // own as renSchema.
    const bool schema = current.flowHasLevel[0] && current.flowHasLevel[1] && current.flowHasLevel[2];
    std::u16string line = u"CAPTURE_GUARD cap[c=" + roleLogText(current, 0) + u" m=" + roleLogText(current, 1) +
                          u" k=" + roleLogText(current, 2) + u"] ren[k=" + roleLogText(current, 3) + u"] schema=" +
                          (schema ? u"ok" : u"n/a") + u" renSchema=" + (current.flowHasLevel[3] ? u"ok" : u"n/a") +
                          u" action=" + actionWord(action) + u" target=" + (target.empty() ? u"-" : target) +
                          u" ctx=" + context + u" why=";
    // One reason word per role, in role order and joined by "/", so four roles give three
    // separators.
    for (int r = 0; r < kRoleCount; ++r) {
        if (r) line += u"/";
        line += reasonWord(decisions[static_cast<std::size_t>(r)].reason);
    }
    return line;
}

namespace Win {

ActHooks RealHooks(IMMDeviceEnumerator* enumerator, const DefaultSetter& setter, const GuardLog& log) {
    ActHooks hooks;
    // The lambda keeps the raw enumerator pointer, so the enumerator must stay alive while the
    // hooks are used. Reason 3 is logged as "install"; every other reason is logged as "auto".
    hooks.act = [enumerator, setter, log](const Decision& d) {
        return setDefaultVerified(enumerator, d.role, d.targetId, d.reason == 3 ? u"install" : u"auto", setter, log);
    };
    // The role markers are recorded through markRole, and a finished snapshot is reported through
    // markSnapshotDone with the same log.
    hooks.mark = [](const char16_t* marker, Role role, const std::u16string& value) { markRole(marker, role, value); };
    hooks.snapshotDone = [log] { markSnapshotDone(log); };
    return hooks;
}

}  // namespace Win
}  // namespace Sonvari::CaptureGuard
