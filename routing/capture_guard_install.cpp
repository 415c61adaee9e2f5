/*
 * Records a snapshot of the defaults before a cable install, waits for the new cable afterwards
 * and runs the guard pass that undoes the defaults the cable took. Each function sets up its own
 * COM apartment and enumerator on the calling thread. The state is shared only through the guard
 * store: snapshotDefaults writes the snap values, knownCableIds and snapPending, which
 * restoreAfterCable and the evaluation then read.
 */
#include "routing/capture_guard_install.h"

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/time.h"
#include "routing/capture_guard_act.h"
#include "routing/capture_guard_inventory.h"

namespace Sonvari::CaptureGuard {

namespace {

// Constants: the poll interval while waiting for the cable, the settling pause before the pass,
// and the gap between the dry pass and the confirming pass.
constexpr DWORD kPollMs = 500;
constexpr DWORD kSettleMs = 1500;
constexpr DWORD kConfirmMs = 1200;

// RPC_E_CHANGED_MODE means the thread already has COM in a different model. COM is still usable
// then, and the guard leaves that apartment alone.
bool comUsable(const ComApartmentGuard& com) { return SUCCEEDED(com.result()) || com.result() == RPC_E_CHANGED_MODE; }

}  // namespace

void snapshotDefaults(const GuardLog& log) {
    ComApartmentGuard com(COINIT_MULTITHREADED);
    if (!comUsable(com)) return;
    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    enumerator.Attach(createDeviceEnumerator());
    if (!enumerator) {
        if (log) log(u"CAPTURE_GUARD snapshot failed (no enumerator)");
        return;
    }
    std::u16string line = u"CAPTURE_GUARD snapshot";
    // A role with no default writes empty Id and Name strings, so no value from an earlier
    // snapshot is left behind.
    for (int r = 0; r < kRoleCount; ++r) {
        EndpointRecord record;
        sv::ComPtr<IMMDevice> device;
        if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(roleFlow(r), roleWindowsRole(r), device.GetAddressOf())) &&
            device)
            record = readEndpointRecord(device.Get());
        const std::u16string name = roleRegistryName(r);
        (void)writeGuardString(u"snap", (name + u"Id").c_str(), record.id);
        (void)writeGuardString(u"snap", (name + u"Name").c_str(), record.name);
        line += u" " + std::u16string(roleLogTag(r)) + u"=\"" + (record.name.empty() ? u"-" : record.name) + u"\"";
    }
    std::vector<std::u16string> cables;
    // Only active endpoints of both flows are recorded. hasNewCableCapture later compares the
    // endpoints present against this list.
    for (EDataFlow flow : {eCapture, eRender})
        for (const EndpointRecord& r : enumerateEndpoints(enumerator.Get(), flow, DEVICE_STATE_ACTIVE))
            if (isVirtualCableAdapter(r)) cables.push_back(r.id);
    (void)writeGuardMultiString(nullptr, u"knownCableIds", cables);
    (void)writeGuardString(nullptr, u"snapTime", formatUtcTimestamp(unixNowSeconds()));
    (void)writeGuardDword(nullptr, u"snapPending", 1);
    // The enumerator is released here, before the COM guard ends the apartment.
    enumerator.Reset();
    if (log) {
        line += u" knownCables=";
        // The count's ASCII digits are widened one by one into the line.
        for (char c : std::to_string(cables.size())) line += static_cast<char16_t>(c);
        log(line);
    }
}

void cancelSnapshot(const GuardLog& log) {
    (void)writeGuardDword(nullptr, u"snapPending", 0);
    if (log) log(u"CAPTURE_GUARD snapshot cancelled (no install)");
}

bool restoreAfterCable(const DefaultSetter& setter, const GuardLog& log, int timeoutMs,
                       const std::function<bool()>& stopRequested) {
    const auto stopping = [&stopRequested] { return stopRequested && stopRequested(); };
    // The pending flag is read from the store. Without a pending snapshot the function returns at
    // once and nothing runs.
    if (!loadGuardState().snapPending) {
        if (log) log(u"CAPTURE_GUARD restore-after-cable: no pending snapshot");
        return false;
    }
    bool found = false;
    {
        ComApartmentGuard com(COINIT_MULTITHREADED);
        if (!comUsable(com)) return false;
        sv::ComPtr<IMMDeviceEnumerator> enumerator;
        enumerator.Attach(createDeviceEnumerator());
        if (!enumerator) return false;
        const std::vector<std::u16string> known = readGuardMultiString(nullptr, u"knownCableIds");
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            // The check comes before the timeout test, so a timeout of zero or less still checks
            // once. With 3000 ms there are about seven checks, 500 ms apart.
            if (hasNewCableCapture(enumerateEndpoints(enumerator.Get(), eCapture, DEVICE_STATE_ACTIVE), known)) {
                found = true;
                break;
            }
            if (GetTickCount64() - start >= static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs) || stopping()) break;
            Sleep(kPollMs);
        }
    }
    // A stop request makes the function return false without running the pass, even when the cable
    // was found.
    if (stopping()) return false;
    if (!found) {
        if (log) log(u"CAPTURE_GUARD restore-after-cable: new cable not active yet, snapshot stays pending");
        return false;
    }
    Sleep(kSettleMs);
    runGuardPass(setter, log, u"install", true);
    return true;
}

void runGuardPass(const DefaultSetter& setter, const GuardLog& log, const std::u16string& context, bool alwaysLog) {
    ComApartmentGuard com(COINIT_MULTITHREADED);
    if (!comUsable(com)) return;
    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    enumerator.Attach(createDeviceEnumerator());
    if (!enumerator) return;
    // The first pass is dry and uses no events, so no deliberate choices are learned here.
    Evaluation ev = Win::Evaluate(enumerator.Get(), false, nullptr, {}, 0, setter, log);
    bool anySet = false;
    for (const Decision& d : ev.set.decisions) anySet = anySet || d.action == 1;
    if (anySet) {
        // The acting pass repeats 1200 ms later and sets only the roles for which both passes made
        // the same decision.
        const auto earlier = ev.set.decisions;
        Sleep(kConfirmMs);
        ev = Win::Evaluate(enumerator.Get(), true, &earlier, {}, 0, setter, log);
    } else if (ev.set.snapshotDone) {
        ev = Win::Evaluate(enumerator.Get(), true, nullptr, {}, 0, setter, log);
    }
    // Nobody can be shown a hint here: the role stays for the program's own guard.
    const int action = ev.action == kActionHint ? kActionNone : ev.action;
    // The summary is logged when asked for, when any role sits on a cable, or when an acting pass
    // ran.
    if (log && (alwaysLog || ev.set.cableRoleMask != 0 || ev.acted))
        log(formatEvaluationLog(ev.current, ev.set.decisions, action, action != 0 ? ev.target : std::u16string(),
                                context));
}

}  // namespace Sonvari::CaptureGuard
