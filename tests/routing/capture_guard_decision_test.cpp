// The capture guard's decision core: the endpoint picture of a pass, the rule
// table per role, the user's own choices, acting with the confirm rule and the
// read-back, and the one-line summary of a pass.
#include <chrono>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "routing/capture_guard_act.h"
#include "routing/capture_guard_evaluate.h"
#include "routing/capture_guard_inventory.h"
#include "routing/default_endpoint.h"
#include "sv_test.h"
#include "guard_endpoints.h"

namespace {

using namespace Sonvari::CaptureGuard;

// --- Records and pictures made by hand -----------------------------------------------------------

EndpointRecord rec(std::u16string id, std::u16string name, std::u16string adapter = {}, int form = 4,
                   std::u16string bus = u"USB", std::uint32_t state = 1) {
    // Builds an endpoint record by hand; the defaults (form 4, bus "USB", state 1) match the USB
    // microphone below, so most calls give only an id and a name.
    EndpointRecord r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.adapter = std::move(adapter);
    r.formFactor = form;
    r.enumerator = std::move(bus);
    r.state = state;
    return r;
}

// Capture ids start with {0.0.1.00000000} and render ids with {0.0.0.00000000}, the same prefix
// captureId uses on the simulated PC.
const EndpointRecord kCableOut = rec(u"{0.0.1.00000000}.{c0}", u"CABLE Output (VB-Audio Virtual Cable)", {}, 4, u"ROOT");
const EndpointRecord kUsbMic = rec(u"{0.0.1.00000000}.{m1}", u"Mikrofon (USB Audio)", u"USB Audio", 4, u"USB");
const EndpointRecord kHdaMic = rec(u"{0.0.1.00000000}.{m2}", u"Microphone (Realtek(R) Audio)", u"Realtek(R) Audio", 4,
                                   u"HDAUDIO");
const EndpointRecord kVoiceMeeter =
    rec(u"{0.0.1.00000000}.{v1}", u"VoiceMeeter Output (VB-Audio VoiceMeeter VAIO)", {}, 4, u"ROOT");
const EndpointRecord kCableIn = rec(u"{0.0.0.00000000}.{c1}", u"CABLE Input (VB-Audio Virtual Cable)", {}, 1, u"ROOT");
const EndpointRecord kSpeakers = rec(u"{0.0.0.00000000}.{s1}", u"Lautsprecher (Realtek Audio)", u"Realtek Audio", 1,
                                     u"HDAUDIO");

// The four default ids and level states are indexed by role, with capture roles 0 to 2 and the
// render role 3; flowHasLevel is set for all four so that the level states are read.
CurrentDefaults picture(std::vector<EndpointRecord> captures, std::vector<EndpointRecord> renders,
                        std::array<std::u16string, 4> defaults, std::array<int, 4> levels = {0, 0, 0, 0}) {
    CurrentDefaults c;
    c.captureEndpoints = std::move(captures);
    c.renderEndpoints = std::move(renders);
    c.defaultIds = std::move(defaults);
    c.levelState = levels;
    c.flowHasLevel = {true, true, true, true};
    return c;
}

TEST(CaptureGuardNames, AdapterShortNameAndCableTests) {
    // The adapter name is the bracketed text that closes the trimmed name, matched with nesting so
    // "Intel(R)" stays whole; trailing text or a missing opening bracket gives an empty name.
    EXPECT_EQ(adapterNameFromFriendlyName(u"CABLE Output (VB-Audio Virtual Cable)"), u"VB-Audio Virtual Cable");
    EXPECT_EQ(adapterNameFromFriendlyName(u"  Mic (Intel(R) Smart Sound)  "), u"Intel(R) Smart Sound");
    EXPECT_EQ(adapterNameFromFriendlyName(u"Mic (USB) x"), u"");
    EXPECT_EQ(adapterNameFromFriendlyName(u"Mic USB)"), u"");
    EXPECT_EQ(adapterNameFromFriendlyName(u""), u"");
    // The short name drops that bracketed suffix and trims, but a name made only of a bracket
    // stays as it is.
    EXPECT_EQ(shortDeviceName(u"Mikrofon (USB Audio)"), u"Mikrofon");
    EXPECT_EQ(shortDeviceName(u"(USB Audio)"), u"(USB Audio)");
    EXPECT_EQ(shortDeviceName(u" Headset "), u"Headset");

    struct Case {
        EndpointRecord r;
        bool cable;
    };
    const Case cases[] = {
        {rec(u"a", u"CABLE Input (VB-Audio Virtual Cable)"), true},
        {rec(u"a", u"X", u"  VB-AUDIO virtual cable "), true},
        {rec(u"a", u"CABLE Input (VB-Audio Virtual Cable)", u"VB-Audio Virtual Cables"), false},
        {kVoiceMeeter, false},
        {kUsbMic, false},
    };
    // The cable test compares the adapter name, trimmed and case-insensitively, with the whole
    // cable name: a record without an adapter uses the one from its name, a given adapter wins
    // over the name, and "Cables" does not match.
    for (const Case& c : cases) EXPECT_EQ(isVirtualCableAdapter(c.r), c.cable) << sv::toUtf8(c.r.name);
    EXPECT_TRUE(isVbAudioVirtualDevice(kVoiceMeeter));
    // A VB-Audio device, the ROOT bus (trimmed, any case) and state 8 each rule a capture out as
    // physical.
    EXPECT_FALSE(isPhysicalCapture(kVoiceMeeter));
    EXPECT_FALSE(isPhysicalCapture(rec(u"r", u"Mic", {}, 4, u" root ")));
    EXPECT_FALSE(isPhysicalCapture(rec(u"r", u"Mic", {}, 4, u"USB", 8)));
}

// Form factor decides first and the bus only breaks ties: a headset beats a USB microphone even on
// HDAUDIO, a handset wins only when comms is asked for, and among equal forms USB comes before
// HDAUDIO and HDAUDIO before BTHENUM; only non-physical captures give -1.
TEST(CaptureGuardNames, BestPhysicalCaptureRanksFormThenBus) {
    const auto usbHeadset = rec(u"h1", u"Headset (USB)", {}, 5, u"USB");
    const auto hdaHeadset = rec(u"h2", u"Headset (HDA)", {}, 5, u"HDAUDIO");
    const auto usbHandset = rec(u"p1", u"Handset (USB)", {}, 6, u"USB");
    const auto btMic = rec(u"b1", u"Mic (BT)", {}, 4, u"BTHENUM");
    const auto rootMic = rec(u"r1", u"Mic (Root)", {}, 4, u"ROOT");
    struct Case {
        std::vector<EndpointRecord> list;
        bool comms;
        int want;
    };
    const Case cases[] = {
        {{hdaHeadset, usbHeadset}, false, 1},
        {{kUsbMic, hdaHeadset}, false, 1},
        {{kHdaMic, usbHandset}, true, 1},
        {{kHdaMic, usbHandset}, false, 0},
        {{btMic, kHdaMic}, false, 1},
        {{rootMic, kVoiceMeeter}, false, -1},
        {{kUsbMic, rec(u"m3", u"Mic 2 (USB)", {}, 4, u"usb")}, false, 0},  // ties keep the earlier
    };
    for (const Case& c : cases) {
        CurrentDefaults cur;
        cur.captureEndpoints = c.list;
        EXPECT_EQ(bestPhysicalCapture(cur, c.comms), c.want);
    }
}

// --- The rule table ------------------------------------------------------------------------------

TEST(CaptureGuardRules, DecideRoleRowByRow) {
    // Each row runs decideRole for one role and checks the action (0 nothing, 1 set, 2 hint),
    // reason, hint kind, target and echoed role; the row's text names the rule its reason belongs
    // to.
    const std::u16string cable = kCableOut.id, mic = kUsbMic.id;
    struct Case {
        const char* what;
        CurrentDefaults cur;
        GuardState state;
        int role;
        int action, reason, hintKind;
        std::u16string target;
    };
    // The base picture has the cable as default for all three capture roles and the speakers for
    // render, with the USB microphone present as a target.
    const auto base = [&](std::array<int, 4> levels = {0, 0, 0, 0}) {
        return picture({kCableOut, kUsbMic, kVoiceMeeter}, {kSpeakers, kCableIn}, {cable, cable, cable, kSpeakers.id},
                       levels);
    };
    GuardState none;
    GuardState ack;
    ack.ack[0] = cable;
    GuardState ackNoMic = ack;
    // Hint records join the endpoint id with a kind suffix; a no-mic hint for the cable stops the
    // acknowledgement from holding once a microphone is there, giving reason 6 and a hint to it.
    ackNoMic.hinted[0] = cable + u"|nomic";
    GuardState snapBefore;
    snapBefore.snapIds[0] = cable;
    GuardState snapFresh;
    // A fresh pending snapshot naming the microphone gives a set back to it (reason 3) even with
    // every level state at 0.
    snapFresh.snapPending = snapFresh.snapFresh = true;
    snapFresh.snapIds[0] = mic;
    GuardState snapFixed = snapFresh;
    // Once fixed[0] records that the cable was already replaced, the same situation yields a hint
    // (reason 9) instead of a second silent set.
    snapFixed.fixed[0] = cable;
    GuardState hintedMic;
    hintedMic.hinted[1] = cable + u"|mic";
    GuardState hintedRen;
    hintedRen.hinted[1] = cable + u"|ren";
    GuardState deliberate;
    deliberate.deliberate[2] = cable;
    CurrentDefaults voiceMeeter = base();
    voiceMeeter.defaultIds[0] = kVoiceMeeter.id;
    CurrentDefaults physical = base();
    physical.defaultIds[0] = mic;
    // Only the cable is a capture, so there is no target: reason 8 and no action, for level state
    // 1 on role 0 and 2 on role 1.
    CurrentDefaults noMic = picture({kCableOut}, {kSpeakers}, {cable, cable, cable, kSpeakers.id}, {1, 2, 0, 0});
    // The render default sits on the cable's input while the snapshot names the speakers, which
    // yields hint kind 3 towards them.
    CurrentDefaults renderCable = picture({kUsbMic}, {kSpeakers, kCableIn}, {mic, mic, mic, kCableIn.id});
    GuardState renderSnap;
    renderSnap.snapIds[3] = kSpeakers.id;

    const Case cases[] = {
        {"VoiceMeeter default", voiceMeeter, none, 0, 0, 0, 0, {}},
        {"physical default", physical, ack, 0, 0, 0, 0, {}},
        {"ack holds", base(), ack, 0, 0, 1, 0, {}},
        {"ack gone once a mic appeared after a no-mic hint", base(), ackNoMic, 0, 2, 6, 1, mic},
        {"snapshot taken with the cable already default", base(), snapBefore, 0, 0, 2, 0, {}},
        {"fresh snapshot wins over the level", base(), snapFresh, 0, 1, 3, 0, mic},
        {"fixed earlier: hint instead", base(), snapFixed, 0, 2, 9, 1, mic},
        {"no level value: set silently", base({1, 0, 0, 0}), none, 0, 1, 4, 0, mic},
        {"no level value and no target", noMic, none, 0, 0, 8, 0, {}},
        {"schema unknown and no target", noMic, none, 1, 0, 8, 0, {}},
        {"hinted mic", base(), hintedMic, 1, 0, 5, 0, mic},
        {"hinted ren does not match a capture role", base(), hintedRen, 1, 2, 6, 1, mic},
        {"deliberate", base(), deliberate, 2, 2, 10, 1, mic},
        {"schema", base({0, 0, 2, 0}), none, 2, 2, 7, 1, mic},
        {"render comms on the cable", renderCable, renderSnap, 3, 2, 6, 3, kSpeakers.id},
    };
    // All five fields are checked, so a row that reaches the right action through the wrong rule
    // still fails.
    for (const Case& c : cases) {
        const Decision d = decideRole(c.role, c.cur, c.state);
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.reason, c.reason) << c.what;
        EXPECT_EQ(d.hintKind, c.hintKind) << c.what;
        EXPECT_EQ(d.targetId, c.target) << c.what;
        EXPECT_EQ(d.role, c.role) << c.what;
    }
}

// A render endpoint whose name looks like the cable is passed over even when realDeviceId points
// at it, so the restore id wins; a snapshot id for the render role is taken as it is.
TEST(CaptureGuardRules, RenderTargetSkipsCableNamesExceptTheSnapshot) {
    const auto lookalike = rec(u"{0.0.0.00000000}.{l1}", u"Cable Input Adapter", u"Some Brand", 1, u"USB");
    CurrentDefaults cur = picture({}, {kCableIn, lookalike, kSpeakers}, {u"", u"", u"", kCableIn.id});
    GuardState state;
    state.realDeviceId = lookalike.id;
    state.restoreConsoleId = kSpeakers.id;
    EXPECT_EQ(chooseTarget(3, cur, state).first, kSpeakers.id);
    state.snapIds[3] = lookalike.id;
    EXPECT_EQ(chooseTarget(3, cur, state).first, lookalike.id);
}

// A default change on a capture role counts as the user's own choice unless it came soon after the
// cable appeared, an endpoint vanished soon after it, or it is too recent to judge.
TEST(CaptureGuardRules, UserChoicesFromRecentEvents) {
    const CurrentDefaults cur = picture({kCableOut, kUsbMic}, {kSpeakers}, {kCableOut.id, kCableOut.id, kCableOut.id, u""});
    const std::int64_t now = 1'000'000;
    // Event kinds 0, 1 and 2 are a default change, an arrival and a removal; times are
    // milliseconds, so age 10000 is ten seconds before now.
    const auto change = [&](std::int64_t age) { return DeviceEvent{0, capConsole, kCableOut.id, now - age}; };
    const auto added = [&](std::int64_t at, std::u16string id) { return DeviceEvent{1, capConsole, std::move(id), at}; };
    const auto removed = [&](std::int64_t at) { return DeviceEvent{2, capConsole, u"gone", at}; };
    struct Case {
        const char* what;
        std::vector<DeviceEvent> events;
        bool chosen;
    };
    // Worked from the rows: the cable arriving 31 s before the change lets it count, 10 s does
    // not; a removal 3 s after cancels it, 4 s does not; a change 1 s old is not judged yet, 1.5 s
    // is; a microphone's arrival does not matter.
    const Case cases[] = {
        {"31 s after the cable came up", {added(now - 41000, kCableOut.id), change(10000)}, true},
        {"10 s after the cable came up", {added(now - 20000, kCableOut.id), change(10000)}, false},
        {"an endpoint removed 3 s after", {change(10000), removed(now - 7000)}, false},
        {"an endpoint removed 4 s after", {change(10000), removed(now - 6000)}, true},
        {"a microphone came up around it", {added(now - 12000, kUsbMic.id), change(10000)}, true},
        {"1 s old: not looked at yet", {change(1000)}, false},
        {"1.5 s old", {change(1500)}, true},
    };
    for (const Case& c : cases) {
        GuardState state;
        const DecisionSet set = buildDecisionSet(cur, state, c.events, now);
        EXPECT_EQ(set.deliberateChoices.size(), c.chosen ? 1u : 0u) << c.what;
        // buildDecisionSet writes the choice into the state it is given, and the decision for that
        // role then becomes reason 10.
        EXPECT_EQ(state.deliberate[0], c.chosen ? kCableOut.id : u"") << c.what;
        if (c.chosen) {
            EXPECT_EQ(set.decisions[0].reason, 10) << c.what << ": the own choice is hinted, not undone";
        }
    }
    GuardState known;
    known.deliberate[0] = kCableOut.id;
    EXPECT_TRUE(buildDecisionSet(cur, known, {change(10000)}, now).deliberateChoices.empty())
        << "a choice already on record is not recorded again";
}

// --- Acting ---------------------------------------------------------------------------------------

Decision setDecision(int role, int reason, std::u16string target) {
    Decision d;
    d.role = static_cast<Role>(role);
    d.action = 1;
    d.reason = reason;
    d.currentId = kCableOut.id;
    d.targetId = target;
    d.targetName = u"name of " + target;
    return d;
}

// A hint decision with reason 6 and kind 1 towards a fixed target.
Decision hintDecision(int role) {
    Decision d;
    d.role = static_cast<Role>(role);
    d.action = 2;
    d.reason = 6;
    d.hintKind = 1;
    d.currentId = kCableOut.id;
    d.targetId = u"hint-target";
    d.targetName = u"Hint target";
    return d;
}

TEST(CaptureGuardActing, ConfirmRuleSummaryAndMarkers) {
    std::vector<std::string> calls;
    ActHooks hooks;
    // The act hook fails only for the target "refuses"; every hook appends to calls, so the order
    // of side effects can be compared.
    hooks.act = [&](const Decision& d) {
        calls.push_back("act " + sv::toUtf8(d.targetId));
        return d.targetId != u"refuses";
    };
    hooks.mark = [&](const char16_t* marker, Role role, const std::u16string& v) {
        calls.push_back(sv::toUtf8(marker) + " " + std::to_string(role) + " " + sv::toUtf8(v));
    };
    hooks.snapshotDone = [&] { calls.push_back("snapshot done"); };

    {
        SCOPED_TRACE("target changed between the passes");
        // The earlier pass chose mic-a and this one mic-b; a set is carried out only when both
        // passes agree on its target, so nothing is called and the outcome is none.
        DecisionSet set;
        set.decisions[0] = setDecision(0, 4, u"mic-b");
        std::array<Decision, 4> earlier{};
        earlier[0] = setDecision(0, 4, u"mic-a");
        calls.clear();
        const ActOutcome out = applyDecisions(set, &earlier, hooks);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(out.perRole[0], 0);
        EXPECT_EQ(out.action, kActionNone);
    }
    {
        SCOPED_TRACE("one verified install set, one failed set");
        DecisionSet set;
        set.decisions[0] = setDecision(0, 3, u"mic");
        set.decisions[1] = setDecision(1, 4, u"refuses");
        set.deliberateChoices.emplace_back(capComms, kCableOut.id);
        set.snapshotDone = true;
        calls.clear();
        const ActOutcome out = applyDecisions(set, nullptr, hooks);
        // perRole holds 1 for a verified set, -1 for a failed one and 0 for roles left alone; one
        // failure makes the overall action fail, while the target names the successful set.
        EXPECT_EQ(out.perRole, (std::array<int, 4>{1, -1, 0, 0}));
        EXPECT_EQ(out.action, kActionFail);
        EXPECT_EQ(out.target, u"name of mic");
        // Deliberate markers come first, each successful act is followed by a fixed marker
        // carrying the id it replaced, a failed act leaves none, and snapshotDone comes last
        // because the set says the snapshot is done.
        const std::vector<std::string> want = {"deliberate 2 " + sv::toUtf8(kCableOut.id), "act mic",
                                               "fixed 0 " + sv::toUtf8(kCableOut.id), "act refuses", "snapshot done"};
        EXPECT_EQ(calls, want) << "no marker for the failed role";
    }
    {
        SCOPED_TRACE("a verified auto set and a hint");
        DecisionSet set;
        set.decisions[0] = hintDecision(0);
        set.decisions[2] = setDecision(2, 4, u"mic");
        const ActOutcome out = applyDecisions(set, nullptr, hooks);
        // A successful set outranks a hint in the overall action and supplies the target.
        EXPECT_EQ(out.action, kActionSilentAuto);
        EXPECT_EQ(out.target, u"name of mic");
    }
    {
        SCOPED_TRACE("only a hint");
        DecisionSet set;
        set.decisions[3] = hintDecision(3);
        // Empty hooks still let a hint through, since a hint needs no act.
        const ActOutcome out = applyDecisions(set, nullptr, {});
        EXPECT_EQ(out.action, kActionHint);
        EXPECT_EQ(out.target, u"Hint target");
    }
    {
        SCOPED_TRACE("no act slot: a set fails");
        DecisionSet set;
        set.decisions[0] = setDecision(0, 4, u"mic");
        // Without an act hook a set cannot be carried out, so it counts as failed.
        EXPECT_EQ(applyDecisions(set, nullptr, {}).action, kActionFail);
    }
}

TEST(CaptureGuardLog, SummaryLineShapes) {
    // The summary prints c, m and k for the three capture defaults and k for render, each with its
    // name and class (vb, phys, other, none); reason 6 shows as "level" in why, and roles without
    // a reason show "-".
    CurrentDefaults cur = picture({kCableOut, kUsbMic}, {kSpeakers}, {kCableOut.id, kCableOut.id, kUsbMic.id, kSpeakers.id});
    cur.captureEndpoints[1].name = u"Mikrofon (USB Audio)";
    std::array<Decision, 4> d{};
    d[0].reason = 6;
    d[1].reason = 6;
    EXPECT_EQ(sv::toUtf8(formatEvaluationLog(cur, d, kActionHint, u"Mikrofon (USB Audio)", u"event")),
              "CAPTURE_GUARD cap[c=CABLE Output (VB-Audio Virtual Cable)|vb m=CABLE Output (VB-Audio Virtual "
              "Cable)|vb k=Mikrofon (USB Audio)|phys] ren[k=Lautsprecher (Realtek Audio)|other] schema=ok "
              "renSchema=ok action=hint target=Mikrofon (USB Audio) ctx=event why=level/level/-/-");

    CurrentDefaults empty;
    // With no endpoints every name prints "-", both schema fields read n/a, and the unknown action
    // code 42 prints as none.
    empty.flowHasLevel = {true, false, true, false};
    EXPECT_EQ(sv::toUtf8(formatEvaluationLog(empty, {}, 42, {}, u"start")),
              "CAPTURE_GUARD cap[c=-|none m=-|none k=-|none] ren[k=-|none] schema=n/a renSchema=n/a action=none "
              "target=- ctx=start why=-/-/-/-");
}

// --- On the simulated PC ----------------------------------------------------------------------------

using svtest::guard::endpoint;
using svtest::guard::kCableGuid;
using svtest::guard::kMicGuid;
using svtest::guard::kSpeakerGuid;

class CaptureGuardHost_ : public svtest::HostRootTest {
protected:
    // Each test starts on a simulated PC with the speakers, the USB microphone and the cable,
    // every render default on the speakers and every capture default on the cable.
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        // COM is initialised per test, and TearDown releases the enumerator before CoUninitialize,
        // as COM objects must be released before their apartment is uninitialised.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        sv::audio::modify([](sv::audio::DeviceState& s) {
            s.endpoints.clear();
            s.endpoints.push_back(endpoint(kSpeakerGuid, sv::audio::Flow::Render, u"Lautsprecher (Realtek Audio)", 1,
                                           u"HDAUDIO", u"Realtek Audio"));
            s.endpoints.push_back(endpoint(kMicGuid, sv::audio::Flow::Capture, u"Mikrofon (USB Audio)", 4, u"USB",
                                           u"USB Audio"));
            s.endpoints.push_back(endpoint(kCableGuid, sv::audio::Flow::Capture,
                                           u"CABLE Output (VB-Audio Virtual Cable)", 4, u"ROOT"));
            for (auto& d : s.defaults[0]) d = kSpeakerGuid;
            for (auto& d : s.defaults[1]) d = kCableGuid;
            return true;
        });
        enumerator_.Attach(createDeviceEnumerator());
        ASSERT_TRUE(enumerator_);
    }
    void TearDown() override {
        enumerator_.Reset();
        CoUninitialize();
        svtest::HostRootTest::TearDown();
    }
    static std::u16string captureId(const char* guid) { return u"{0.0.1.00000000}." + sv::fromUtf8(guid); }
    // Reads the simulated capture default for a role and turns its GUID into an endpoint id.
    static std::u16string defaultCapture(ERole role) {
        return captureId(sv::audio::snapshot().defaults[1][role].c_str());
    }
    // Changes how one endpoint's simulated registry key holds the level values.
    static void levels(const char* guid, sv::audio::LevelValues v) {
        sv::audio::modify([&](sv::audio::DeviceState& s) {
            s.find(guid)->levelValues = v;
            return true;
        });
    }
    sv::ComPtr<IMMDeviceEnumerator> enumerator_;
};

TEST_F(CaptureGuardHost_, PictureReadsPropertiesDefaultsAndLevelStates) {
    CurrentDefaults cur = collectCurrentDefaults(enumerator_.Get());
    ASSERT_EQ(cur.captureEndpoints.size(), 2u);
    const auto mic = findEndpoint(cur, false, captureId(kMicGuid));
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->adapter, u"USB Audio");
    EXPECT_EQ(mic->enumerator, u"USB");
    EXPECT_EQ(mic->formFactor, 4);
    EXPECT_EQ(mic->state, 1u);
    EXPECT_EQ(cur.defaultIds[0], captureId(kCableGuid));
    EXPECT_EQ(cur.levelState, (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(cur.flowHasLevel, (std::array<bool, 4>{true, true, true, true}));
    EXPECT_EQ(defaultEndpointName(cur, 3), u"Lautsprecher (Realtek Audio)");

    // A stale registry: the cable took the defaults, but its key never got the
    // values, which stayed with the microphone.
    levels(kCableGuid, sv::audio::LevelValues::Absent);
    // The cable is default for every capture role but holds no values, and no other capture key
    // does either.
    cur = collectCurrentDefaults(enumerator_.Get());
    EXPECT_EQ(cur.levelState[0], 2) << "no capture endpoint holds the value at all";
    sv::audio::modify([](sv::audio::DeviceState& s) {
        // Making the microphone default first lets its key take the values; freezing them there
        // and moving the defaults back to the cable leaves them on a key that is not the
        // default's, which reads as state 1.
        for (auto& d : s.defaults[1]) d = kMicGuid;
        return true;
    });
    levels(kMicGuid, sv::audio::LevelValues::Frozen);
    sv::audio::modify([](sv::audio::DeviceState& s) {
        for (auto& d : s.defaults[1]) d = kCableGuid;
        return true;
    });
    cur = collectCurrentDefaults(enumerator_.Get());
    EXPECT_EQ(cur.levelState[0], 1);
    EXPECT_TRUE(cur.flowHasLevel[0]);

    LevelScan scan = scanLevelValues(eCapture);
    // An id without braces, or a GUID no key holds, reads as 1 while levelBits is set; with
    // levelBits cleared the same id reads as 2.
    EXPECT_EQ(levelStateFor(scan, u"no braces", eConsole), 1);
    EXPECT_EQ(levelStateFor(scan, u"{0.0.1.00000000}.{11111111-0000-0000-0000-000000000000}", eConsole), 1);
    scan.levelBits = 0;
    EXPECT_EQ(levelStateFor(scan, u"no braces", eConsole), 2);
}

TEST_F(CaptureGuardHost_, EnumerationErrorsEndTheScan) {
    // Every index failing the same way must end the scan, not loop for ever.
    sv::faults::arm("registry.enum", ERROR_ACCESS_DENIED, -1);
    const auto started = std::chrono::steady_clock::now();
    const LevelScan scan = scanLevelValues(eCapture);
    sv::faults::disarm("registry.enum");
    EXPECT_TRUE(scan.entries.empty());
    // The time bound only catches a scan that keeps going; a scan that ends returns no entries.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(CaptureGuardHost_, SetDefaultVerifiedReadsBackAndLogs) {
    // setDefaultVerified calls the setter, reads the default back and logs exactly one line with
    // before, after, target and result.
    std::vector<std::string> lines;
    const GuardLog log = [&](const std::u16string& l) { lines.push_back(sv::toUtf8(l)); };
    const std::u16string mic = captureId(kMicGuid);
    const std::string prefix = "CAPTURE_GUARD_SET role=cap/console reason=auto before=\"CABLE Output (VB-Audio "
                               "Virtual Cable)\" after=";
    struct Case {
        const char* what;
        sv::audio::PolicyScript script;
        bool ok;
        std::string tail;
    };
    sv::audio::PolicyScript noSwitch;
    // noSwitchNext makes the simulated setter report success without switching, so the read-back
    // still sees the cable and the result is not-verified.
    noSwitch.noSwitchNext = 5;
    sv::audio::PolicyScript delayed;
    // switchDelayMs lags the switch by 100 ms; the result is still ok, so the read-back tolerates
    // that delay.
    delayed.switchDelayMs = 100;
    const Case cases[] = {
        {"plain", {}, true, "\"Mikrofon (USB Audio)\" target=\"Mikrofon (USB Audio)\" result=ok"},
        {"succeeds without switching", noSwitch, false,
         "\"CABLE Output (VB-Audio Virtual Cable)\" target=\"Mikrofon (USB Audio)\" result=not-verified"},
        {"switches a little later", delayed, true, "\"Mikrofon (USB Audio)\" target=\"Mikrofon (USB Audio)\" result=ok"},
    };
    for (const Case& c : cases) {
        // Each case starts with the cable as console capture default, so every line has the same
        // before name.
        sv::audio::setDefault(sv::audio::Flow::Capture, eConsole, captureId(kCableGuid));
        sv::audio::modify([&](sv::audio::DeviceState& s) {
            s.policy = c.script;
            return true;
        });
        lines.clear();
        EXPECT_EQ(setDefaultVerified(enumerator_.Get(), capConsole, mic, u"auto", setDefaultEndpointForRole, log), c.ok)
            << c.what;
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0], prefix + c.tail) << c.what;
    }

    // A setter that says no although Windows switched.
    sv::audio::modify([](sv::audio::DeviceState& s) {
        s.policy = {};
        return true;
    });
    sv::audio::setDefault(sv::audio::Flow::Capture, eConsole, captureId(kCableGuid));
    lines.clear();
    const DefaultSetter liar = [](const std::u16string& id, ERole role) {
        setDefaultEndpointForRole(id, role);
        return false;
    };
    // The setter's own failure decides the result, set-failed, even though the default did change.
    EXPECT_FALSE(setDefaultVerified(enumerator_.Get(), capConsole, mic, u"user", liar, log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("reason=user"), std::string::npos);
    EXPECT_NE(lines[0].find("target=\"Mikrofon (USB Audio)\" result=set-failed"), std::string::npos) << lines[0];

    lines.clear();
    // An id with no matching endpoint still logs, with the target name shown as "?".
    EXPECT_FALSE(setDefaultVerified(enumerator_.Get(), capConsole, u"{0.0.1.00000000}.{unknown}", u"auto",
                                    [](const std::u16string&, ERole) { return false; }, log));
    EXPECT_NE(lines.at(0).find("target=\"?\""), std::string::npos) << lines[0];
    // An empty id and a null enumerator are refused before anything is logged, so the line from
    // the unknown id stays the only one.
    EXPECT_FALSE(setDefaultVerified(enumerator_.Get(), capConsole, {}, u"auto", setDefaultEndpointForRole, log));
    EXPECT_FALSE(setDefaultVerified(nullptr, capConsole, mic, u"auto", setDefaultEndpointForRole, log));
    EXPECT_EQ(lines.size(), 1u) << "refused calls log nothing";
}

TEST_F(CaptureGuardHost_, DryPassDecidesAndTheConfirmPassActs) {
    // The cable became the default microphone without the registry noticing:
    // a silent set back to the USB microphone once two passes agree.
    levels(kCableGuid, sv::audio::LevelValues::Absent);
    levels(kSpeakerGuid, sv::audio::LevelValues::Tracked);
    sv::audio::modify([](sv::audio::DeviceState& s) {
        s.find(kMicGuid)->levelValues = sv::audio::LevelValues::Frozen;
        return true;
    });
    // The microphone's key still holds the values from before the cable came.
    ASSERT_EQ(ERROR_SUCCESS, sv::reg::writeDword(HKEY_LOCAL_MACHINE,
                                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" +
                                        sv::fromUtf8(kMicGuid),
                                    u"Level:0", 1));
    std::vector<std::string> lines;
    const GuardLog log = [&](const std::u16string& l) { lines.push_back(sv::toUtf8(l)); };

    // The dry pass (second argument false) decides and reports the action it would take, but sets
    // nothing, logs nothing and leaves perRole at 0.
    const Evaluation dry = Win::Evaluate(enumerator_.Get(), false, nullptr, {}, 0, setDefaultEndpointForRole, log);
    EXPECT_FALSE(dry.acted);
    EXPECT_EQ(dry.set.decisions[0].action, 1);
    EXPECT_EQ(dry.set.decisions[0].reason, 4);
    EXPECT_EQ(dry.action, kActionSilentAuto);
    EXPECT_EQ(dry.perRole, (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(defaultCapture(eConsole), captureId(kCableGuid)) << "a dry pass sets nothing";

    // The confirm pass gets the dry pass's decisions; both pick the microphone, so it sets it,
    // reads it back and saves the replaced cable id as fixed[0] in the guard state.
    const Evaluation confirm =
        Win::Evaluate(enumerator_.Get(), true, &dry.set.decisions, {}, 0, setDefaultEndpointForRole, log);
    EXPECT_TRUE(confirm.acted);
    EXPECT_EQ(confirm.perRole[0], 1);
    EXPECT_EQ(confirm.action, kActionSilentAuto);
    EXPECT_EQ(confirm.target, u"Mikrofon (USB Audio)");
    EXPECT_EQ(defaultCapture(eConsole), captureId(kMicGuid));
    EXPECT_EQ(loadGuardState().fixed[0], captureId(kCableGuid));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("CAPTURE_GUARD_SET role=cap/console reason=auto", 0), 0u) << lines[0];
}

TEST_F(CaptureGuardHost_, WithoutAnEnumeratorNothingIsDecided) {
    // Without an enumerator the picture is empty, every level state reads 2, no role gets a reason
    // and nothing is done.
    const Evaluation ev = Win::Evaluate(nullptr, true, nullptr, {}, 0, setDefaultEndpointForRole, {});
    EXPECT_TRUE(ev.current.captureEndpoints.empty());
    EXPECT_EQ(ev.current.levelState, (std::array<int, 4>{2, 2, 2, 2}));
    for (const Decision& d : ev.set.decisions) EXPECT_EQ(d.reason, 0);
    EXPECT_EQ(ev.action, kActionNone);
}

}  // namespace
