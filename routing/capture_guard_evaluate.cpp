/*
 * Decides, for each guarded role, whether to leave a cable default alone, set it back silently
 * (action 1) or hint (action 2). First the recent default-change events are scanned to learn which
 * cable choices the user made deliberately. Then decideRole checks each role against the stored
 * guard state. applyDecisions carries out the set, or only summarises it, through hooks. Evaluate
 * ties these steps together on a working copy of the state.
 */
#include "routing/capture_guard_evaluate.h"

#include <optional>

#include "routing/capture_guard_act.h"
#include "routing/capture_guard_inventory.h"

namespace Sonvari::CaptureGuard {

namespace {

// Endpoint of an event that is not a default change, looked up in the capture
// list first: an endpoint added or lost says nothing about which flow it is.
const EndpointRecord* eventEndpoint(const CurrentDefaults& current, const std::u16string& id) {
    // An empty id never matches, so events without an id give no endpoint.
    if (id.empty()) return nullptr;
    for (const auto& r : current.captureEndpoints)
        if (r.id == id) return &r;
    for (const auto& r : current.renderEndpoints)
        if (r.id == id) return &r;
    return nullptr;
}

// Reason and names are not compared, so a confirming pass still matches when only the reason
// differs.
bool sameDecision(const Decision& a, const Decision& b) {
    return a.role == b.role && a.action == b.action && a.hintKind == b.hintKind && a.currentId == b.currentId &&
           a.targetId == b.targetId;
}

Decision withCurrent(int role, const EndpointRecord& cur, int action, int reason, int hintKind,
                     const std::pair<std::u16string, std::u16string>& target) {
    Decision d;
    d.role = static_cast<Role>(role);
    d.action = action;
    d.reason = reason;
    d.hintKind = hintKind;
    d.currentId = cur.id;
    d.currentName = cur.name;
    d.targetId = target.first;
    d.targetName = target.second;
    return d;
}

}  // namespace

std::u16string hintMarkerValue(const EndpointRecord& record, int hintKind) {
    return record.id + u"|" + hintWord(hintKind);
}

// The checks run in a fixed order and the first one that applies decides: the user's "keep it",
// then a snapshot in which the role was already a cable, then a silent set-back, then the hints. A
// role whose default is missing or is not a cable gets a default Decision carrying only its role.
Decision decideRole(int role, const CurrentDefaults& current, const GuardState& state) {
    const auto r = static_cast<std::size_t>(role);
    const bool render = role == renComms;
    const std::optional<EndpointRecord> cur = findEndpoint(current, render, current.defaultIds[r]);
    if (!cur || !isVirtualCableAdapter(*cur)) {
        Decision d;
        d.role = static_cast<Role>(role);
        return d;
    }
    const auto target = chooseTarget(role, current, state);
    const bool hasTarget = !target.first.empty();
    const std::pair<std::u16string, std::u16string> none;

    // Row 2: the user said "keep it" to this endpoint; a microphone that has
    // appeared since a "no microphone" hint asks again.
    if (!state.ack[r].empty() && state.ack[r] == cur->id &&
        !(hasTarget && state.hinted[r] == hintMarkerValue(*cur, render ? 4 : 2)))
        return withCurrent(role, *cur, 0, 1, 0, none);

    // The role is left with reason 2 when the snapshot already showed a cable: the same id, a
    // cable adapter name in the stored snapshot name, or a snapshot endpoint that is itself a
    // cable.
    const std::u16string& snap = state.snapIds[r];
    const std::optional<EndpointRecord> snapRecord = findEndpoint(current, render, snap);
    if (!snap.empty() && (snap == cur->id || isVbAudioVirtualCableName(adapterNameFromFriendlyName(state.snapNames[r])) ||
                          (snapRecord && isVirtualCableAdapter(*snapRecord))))
        return withCurrent(role, *cur, 0, 2, 0, none);

    // A match in either the "fixed" or the "deliberate" marker skips the silent set-back entirely
    // and leads to a hint instead.
    const bool fixedHit = !state.fixed[r].empty() && state.fixed[r] == cur->id;
    const bool userHit = !state.deliberate[r].empty() && state.deliberate[r] == cur->id;
    if (!fixedHit && !userHit) {
        // A pending, fresh snapshot whose endpoint is active and is not a cable wins over
        // chooseTarget: the role is set back to that endpoint with reason 3, which is logged as
        // "install".
        if (state.snapPending && state.snapFresh && !snap.empty() && snapRecord &&
            snapRecord->state == DEVICE_STATE_ACTIVE && !isVirtualCableAdapter(*snapRecord))
            return withCurrent(role, *cur, 1, 3, 0, {snapRecord->id, snapRecord->name});
        // Worked case: a capture role whose default is a cable, with no ack, snapshot or markers
        // and a levelState of 1, gives action 1 with reason 4 when a target exists. Without a
        // target it gives action 0 with reason 8.
        if (current.levelState[r] == 1)
            return hasTarget ? withCurrent(role, *cur, 1, 4, 0, target) : withCurrent(role, *cur, 0, 8, 0, none);
    }
    if (!hasTarget) return withCurrent(role, *cur, 0, 8, 0, none);
    // A hint already given for this endpoint with the same kind is not repeated. The role stays at
    // action 0 with reason 5 but keeps the target.
    if (state.hinted[r] == hintMarkerValue(*cur, render ? 3 : 1)) return withCurrent(role, *cur, 0, 5, 0, target);
    // The hint kinds used here are 3 for render and 1 for capture. The "keep it" check above
    // compares against kinds 4 and 2 instead.
    const int hintKind = render ? 3 : 1;
    if (fixedHit) return withCurrent(role, *cur, 2, 9, hintKind, target);
    if (userHit) return withCurrent(role, *cur, 2, 10, hintKind, target);
    return withCurrent(role, *cur, 2, current.levelState[r] == 2 ? 7 : 6, hintKind, target);
}

// The state is changed in place: each deliberate choice learned here is written into
// state.deliberate before the roles are decided.
DecisionSet buildDecisionSet(const CurrentDefaults& current, GuardState& state, const std::vector<DeviceEvent>& events,
                             std::int64_t nowMs) {
    DecisionSet set;
    for (const DeviceEvent& e : events) {
        // Only default-change events (kind 0) that are at least 1500 ms old are used. For example,
        // with nowMs at 10000, an event at 9000 is skipped and an event at 8500 is taken.
        if (e.kind != 0 || e.timeMs > nowMs - 1500 || e.id.empty()) continue;
        const std::optional<EndpointRecord> chosen = findEndpoint(current, e.role == renComms, e.id);
        if (!chosen || !isVirtualCableAdapter(*chosen)) continue;
        // A cable that came up, or an endpoint that went away, around the
        // change means Windows moved the default, not the user.
        bool disturbed = false;
        for (const DeviceEvent& s : events) {
            // Nearby events are looked at from 30 s before the change to 3 s after it.
            if (s.kind == 0 || s.timeMs < e.timeMs - 30000 || s.timeMs > e.timeMs + 3000) continue;
            // A lost endpoint (kind 2) always counts as a disturbance. An added endpoint (kind 1)
            // counts only when it is a cable.
            if (s.kind == 2) {
                disturbed = true;
            } else if (s.kind == 1) {
                const EndpointRecord* added = eventEndpoint(current, s.id);
                disturbed = disturbed || (added && isVirtualCableAdapter(*added));
            }
            if (disturbed) break;
        }
        if (disturbed) continue;
        auto& slot = state.deliberate[static_cast<std::size_t>(e.role)];
        // A choice that is already recorded is not repeated, so each one is marked only once.
        if (slot == e.id) continue;
        slot = e.id;
        set.deliberateChoices.emplace_back(e.role, e.id);
    }
    for (int r = 0; r < kRoleCount; ++r) {
        set.decisions[static_cast<std::size_t>(r)] = decideRole(r, current, state);
        // Every role with a nonzero reason sets its bit. For example, roles 0 and 3 give a mask of
        // 0b1001, which is 9.
        if (set.decisions[static_cast<std::size_t>(r)].reason != 0) set.cableRoleMask |= 1 << r;
    }
    // The snapshot ends when it is pending and is either no longer fresh or a new cable capture
    // endpoint has appeared.
    set.snapshotDone = state.snapPending && (!state.snapFresh || hasNewCableCapture(current.captureEndpoints,
                                                                                    state.knownCableIds));
    return set;
}

// Deliberate choices are marked before any role is set. A role that fails does not stop the other
// roles from being tried.
ActOutcome applyDecisions(const DecisionSet& set, const std::array<Decision, kRoleCount>* earlier,
                          const ActHooks& hooks) {
    ActOutcome out;
    bool failed = false, silentInstall = false, silentAuto = false, hintSeen = false;
    if (hooks.mark)
        for (const auto& [role, id] : set.deliberateChoices) hooks.mark(u"deliberate", role, id);
    for (int r = 0; r < kRoleCount; ++r) {
        const Decision& d = set.decisions[static_cast<std::size_t>(r)];
        if (d.action == 2) {
            hintSeen = true;
        } else if (d.action == 1) {
            if (earlier) {
                const Decision& e = (*earlier)[static_cast<std::size_t>(r)];
                // When the earlier pass did not also decide to set with the same details, the role
                // is skipped and its perRole value is left as it was.
                if (!(e.action == 1 && sameDecision(d, e))) continue;
            }
            if (!hooks.act || !hooks.act(d)) {
                out.perRole[static_cast<std::size_t>(r)] = -1;
                failed = true;
                continue;
            }
            out.perRole[static_cast<std::size_t>(r)] = 1;
            // The cable being replaced is marked "fixed". If it becomes the default again,
            // decideRole will hint (reason 9) instead of setting it back once more.
            if (hooks.mark) hooks.mark(u"fixed", d.role, d.currentId);
            (d.reason == 3 ? silentInstall : silentAuto) = true;
            if (out.target.empty()) out.target = d.targetName;
        }
    }
    if (set.snapshotDone && hooks.snapshotDone) hooks.snapshotDone();
    // Precedence: any failure, then an install set, then an automatic set, then a hint, then
    // nothing.
    out.action = failed          ? kActionFail
                 : silentInstall ? kActionSilentInstall
                 : silentAuto    ? kActionSilentAuto
                 : hintSeen      ? kActionHint
                                 : kActionNone;
    // If no set succeeded, the target falls back to the first decision that has a nonzero action
    // and a target name, which is usually a hint.
    if (out.target.empty())
        for (const Decision& d : set.decisions)
            if (d.action != 0 && !d.targetName.empty()) {
                out.target = d.targetName;
                break;
            }
    return out;
}

namespace Win {

Evaluation Evaluate(IMMDeviceEnumerator* enumerator, bool act, const std::array<Decision, kRoleCount>* earlier,
                    const std::vector<DeviceEvent>& events, std::int64_t nowMs, const DefaultSetter& setter,
                    const GuardLog& log) {
    Evaluation ev;
    ev.current = collectCurrentDefaults(enumerator);
    ev.state = loadGuardState();
    // Deliberate choices are learned on a copy, so ev.state keeps the state exactly as it was
    // loaded.
    GuardState working = ev.state;
    ev.set = buildDecisionSet(ev.current, working, events, nowMs);
    if (act) {
        const ActOutcome outcome = applyDecisions(ev.set, earlier, RealHooks(enumerator, setter, log));
        ev.perRole = outcome.perRole;
        ev.action = outcome.action;
        ev.target = outcome.target;
        ev.acted = true;
    } else {
        // The dry pass drops the marks and the end of the snapshot, and its act hook always
        // reports success. As a result, the summary assumes every set works, and perRole and acted
        // stay unset.
        DecisionSet dry = ev.set;
        dry.deliberateChoices.clear();
        dry.snapshotDone = false;
        ActHooks pretend;
        pretend.act = [](const Decision&) { return true; };
        const ActOutcome outcome = applyDecisions(dry, nullptr, pretend);
        ev.action = outcome.action;
        ev.target = outcome.target;
    }
    return ev;
}

}  // namespace Win
}  // namespace Sonvari::CaptureGuard
