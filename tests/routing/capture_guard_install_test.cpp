// The defaults around a cable install: the snapshot before the setup, the wait
// for the new cable and the guard pass that puts back what it took, also as
// the route-guard helper's own modes.
#include <chrono>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/wstring.h"
#include "routing/capture_guard_install.h"
#include "routing/capture_guard_state.h"
#include "routing/default_endpoint.h"
#include "sv_test.h"
#include "guard_endpoints.h"

namespace {

using namespace Sonvari::CaptureGuard;

// The capture side of the cable is the guard helper's cable GUID, so the defaults checked below
// compare against it, while the render side here only gives the cable its second endpoint.
constexpr const char* kCableOutGuid = svtest::guard::kCableGuid;
constexpr const char* kCableInGuid = "{00000000-0000-0000-0000-0000000000c1}";
using svtest::guard::kMicGuid;
using svtest::guard::kSpeakerGuid;

// Builds the full capture endpoint id as the guard stores it in snapIds: a fixed capture prefix
// followed by the GUID converted from UTF-8.
std::u16string captureId(const char* guid) { return u"{0.0.1.00000000}." + sv::fromUtf8(guid); }

using svtest::guard::endpoint;

// What a cable setup does: the endpoint pair appears and Windows makes the
// cable the default microphone.
void installCable(DWORD captureState = sv::audio::kStateActive) {
    sv::audio::modify([&](sv::audio::DeviceState& s) {
        auto out = endpoint(kCableOutGuid, sv::audio::Flow::Capture, u"CABLE Output (VB-Audio Virtual Cable)", 4, u"ROOT");
        out.state = captureState;
        s.endpoints.push_back(out);
        auto in = endpoint(kCableInGuid, sv::audio::Flow::Render, u"CABLE Input (VB-Audio Virtual Cable)", 1, u"ROOT");
        in.state = captureState;
        s.endpoints.push_back(in);
        // Only an active cable takes the capture defaults, so a disabled install leaves the
        // microphone in every capture role, which the snapshot test relies on.
        if (captureState == sv::audio::kStateActive)
            for (auto& d : s.defaults[1]) d = kCableOutGuid;
        return true;
    });
}

// Each test starts with one speaker and one microphone, and the guard's log lines are collected in
// lines as UTF-8.
class CableInstall : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        sv::audio::modify([](sv::audio::DeviceState& s) {
            s.endpoints.clear();
            s.endpoints.push_back(
                endpoint(kSpeakerGuid, sv::audio::Flow::Render, u"Speakers (Realtek(R) Audio)", 1, u"HDAUDIO"));
            s.endpoints.push_back(
                endpoint(kMicGuid, sv::audio::Flow::Capture, u"Microphone Array (Realtek(R) Audio)", 4, u"HDAUDIO"));
            // defaults[0] holds the render roles and defaults[1] the capture roles, indexed
            // console, multimedia, communications, the order the snapshot log and snapIds follow.
            for (auto& d : s.defaults[0]) d = kSpeakerGuid;
            s.defaults[1][0] = kMicGuid;
            s.defaults[1][1] = kMicGuid;
            s.defaults[1][2].clear();  // no communications microphone
            return true;
        });
    }
    // The returned log captures this, so it must not be used after the fixture is gone.
    GuardLog collector() {
        return [this](const std::u16string& line) { lines.push_back(sv::toUtf8(line)); };
    }
    // Counts lines that contain the needle at least once, not the number of occurrences.
    int countLines(const std::string& needle) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines;
};

TEST_F(CableInstall, SnapshotRecordsTheDefaultsAndTheKnownCables) {
    installCable(sv::audio::kStateDisabled);  // an old, inactive cable is not "known"
    snapshotDefaults(collector());
    ASSERT_EQ(lines.size(), 1u);
    // The empty communications default is logged as "-", and knownCableIds=0 because the disabled
    // cable does not count as known.
    EXPECT_EQ(lines[0], "CAPTURE_GUARD snapshot cap/console=\"Microphone Array (Realtek(R) Audio)\" "
                        "cap/multimedia=\"Microphone Array (Realtek(R) Audio)\" cap/comms=\"-\" "
                        "ren/comms=\"Speakers (Realtek(R) Audio)\" knownCables=0");
    const GuardState state = loadGuardState();
    EXPECT_TRUE(state.snapPending);
    EXPECT_TRUE(state.snapFresh);
    EXPECT_EQ(state.snapIds[0], captureId(kMicGuid));
    EXPECT_EQ(state.snapIds[1], captureId(kMicGuid));
    // An empty default is stored as an empty id, not skipped, so index 2 stays in place.
    EXPECT_EQ(state.snapIds[2], u"");
    EXPECT_EQ(state.snapNames[3], u"Speakers (Realtek(R) Audio)");
    EXPECT_TRUE(state.knownCableIds.empty());

    // Cancelling clears the pending flag that the snapshot set and logs why.
    cancelSnapshot(collector());
    EXPECT_FALSE(loadGuardState().snapPending);
    EXPECT_EQ(lines.back(), "CAPTURE_GUARD snapshot cancelled (no install)");
}

TEST_F(CableInstall, TheNewCableIsFoundAndWhatItTookIsPutBack) {
    // The snapshot is taken before the install, so the cable is not in knownCableIds and counts as
    // new.
    snapshotDefaults(collector());
    installCable();
    lines.clear();
    // The last argument is a wait limit in milliseconds, the same unit the 700 in the waiting test
    // is timed against.
    EXPECT_TRUE(restoreAfterCable(setDefaultEndpointForRole, collector(), 15000));
    const auto devices = sv::audio::snapshot();
    EXPECT_EQ(devices.defaults[1][0], kMicGuid);
    EXPECT_EQ(devices.defaults[1][1], kMicGuid);
    EXPECT_FALSE(loadGuardState().snapPending);
    EXPECT_EQ(countLines("CAPTURE_GUARD_SET role=cap/console reason=install"), 1);
    EXPECT_EQ(countLines("CAPTURE_GUARD snapshot done (snapPending=0)"), 1);
    ASSERT_FALSE(lines.empty());
    // The final line carries the pass's summary: the action taken, its target and the context.
    EXPECT_NE(lines.back().find("action=silent-install target=Microphone Array (Realtek(R) Audio) ctx=install"),
              std::string::npos)
        << lines.back();
}

TEST_F(CableInstall, WaitingEndsWithoutANewCable) {
    lines.clear();
    // With no pending snapshot the call returns false at once and writes exactly one line.
    EXPECT_FALSE(restoreAfterCable(setDefaultEndpointForRole, collector(), 15000));
    EXPECT_EQ(lines, std::vector<std::string>{"CAPTURE_GUARD restore-after-cable: no pending snapshot"});

    installCable();
    // The snapshot now lists the installed cable as known, so no new cable can appear and the wait
    // runs to its limit.
    snapshotDefaults(collector());  // the cable is known now
    lines.clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(restoreAfterCable(setDefaultEndpointForRole, collector(), 700));
    // The whole 700 ms elapses before false comes back, and the snapshot stays pending for a later
    // pass.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "CAPTURE_GUARD restore-after-cable: new cable not active yet, snapshot stays pending"});
    EXPECT_TRUE(loadGuardState().snapPending);
}

TEST_F(CableInstall, AHelperPassLogsOnlyWhenTheCableHoldsARole) {
    runGuardPass(setDefaultEndpointForRole, collector(), u"route-guard", false);
    EXPECT_TRUE(lines.empty()) << "nothing to do, no pending snapshot: no line at all";
    installCable();
    runGuardPass(setDefaultEndpointForRole, collector(), u"route-guard", false);
    ASSERT_EQ(lines.size(), 1u);
    // The cable took the microphone with the registry in step: a hint, which
    // only the program can show, so the pass reports "none".
    EXPECT_NE(lines[0].find("action=none target=- ctx=route-guard why=level/level/level/-"), std::string::npos) << lines[0];
    // A pass that reports none leaves the cable as the capture console default.
    EXPECT_EQ(sv::audio::snapshot().defaults[1][0], kCableOutGuid);
}

TEST_F(CableInstall, TheHelperModesRunTheSameOperations) {
    const auto program = svtest::binDir() / "sonvari";
    std::string output;
    // The helper program runs the same operations on the same stored state and devices the test
    // reads afterwards; exit code 0 means success and the output is shown on failure.
    ASSERT_EQ(svtest::runProgram(program, {"--route-guard", "--snapshot-defaults"}, &output), 0) << output;
    EXPECT_TRUE(loadGuardState().snapPending);
    installCable();
    ASSERT_EQ(svtest::runProgram(program, {"--route-guard", "--restore-after-cable"}, &output), 0) << output;
    EXPECT_EQ(sv::audio::snapshot().defaults[1][0], kMicGuid);
    EXPECT_FALSE(loadGuardState().snapPending);
}

}  // namespace
