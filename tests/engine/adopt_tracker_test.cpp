// The adopt tracker (what the window shows of a "Keep this volume" request)
// and the volume compensation of the playing application.
#include <cmath>
#include <vector>

#include "engine/adopt_tracker.h"
#include "engine/session_probe.h"
#include "sv_test.h"

using namespace Sonvari;

namespace {

// The inputs come first, followed by the expected AdoptState fields in the order AdoptState is
// brace-initialised in run().
struct Tick {
    std::int32_t engineState;
    bool busy;
    bool enabled;
    bool grace;
    std::int64_t nowMs;
    // expected
    std::int32_t buttonState;
    bool pending;
    bool held;
    bool buttonsVisible;
    bool trayVisible;
    bool trayEnabled;
    std::int32_t event;
};

// Each scenario starts from a fresh tracker, so earlier scenarios leave no timing or event state
// behind. The failure message lists every field so a mismatch shows which one differs.
void run(const char* what, const std::vector<Tick>& ticks) {
    AdoptTracker t;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const Tick& k = ticks[i];
        const AdoptState s = t.update(k.engineState, k.busy, k.enabled, k.grace, k.nowMs);
        const AdoptState want{k.buttonState, k.pending, k.held, k.buttonsVisible, k.trayVisible, k.trayEnabled, k.event};
        EXPECT_EQ(s, want) << what << ", tick " << i << ": got button " << s.buttonState << " pending " << s.pending
                           << " held " << s.held << " visible " << s.buttonsVisible << " tray " << s.trayVisible << "/"
                           << s.trayEnabled << " event " << s.event;
    }
}

}  // namespace

TEST(AdoptTracker, EngineStatesBecomeDisplayAndOneEventPerChange) {
    // State 1 first seen at 100 ms emits event 1 once. pending turns on 3000 ms later, at 3100 but
    // not at 3099. State 2 shows held and emits event 2. A drop from 2 to 0 emits nothing, and an
    // unknown state 7 shows as 0.
    run("wait, keep, fall back",
        {{0, true, true, false, 0, 0, false, false, true, true, true, 0},
         {1, true, true, false, 100, 1, false, false, true, true, true, 1},
         {1, true, true, false, 3099, 1, false, false, true, true, true, 0},
         {1, true, true, false, 3100, 1, true, false, true, true, true, 0},  // 3000 ms after the wait began
         {2, true, true, false, 3200, 2, false, true, true, true, true, 2},
         {2, true, true, false, 3300, 2, false, true, true, true, true, 0},
         {0, true, true, false, 3400, 0, false, false, true, true, true, 0},   // no event for 2 -> 0
         {7, true, true, false, 3500, 0, false, false, true, true, true, 0}});  // unknown state counts as 0
    // Going from 1 back to 0 without passing through 2 emits event 3 once, on the tick of the
    // change.
    run("a request that expires",
        {{1, true, true, false, 0, 1, false, false, true, true, true, 1},
         {0, true, true, false, 100, 0, false, false, true, true, true, 3},
         {0, true, true, false, 200, 0, false, false, true, true, true, 0}});
    // With grace, the held display set at 0 ms survives the drop to 0 at 100 ms until 2100 ms,
    // exactly 2000 ms after the drop.
    run("grace keeps a kept volume on display for less than 2 s",
        {{2, true, true, true, 0, 2, false, true, true, true, true, 2},
         {0, true, true, true, 100, 2, false, true, true, true, true, 0},
         {0, true, true, true, 2099, 2, false, true, true, true, true, 0},
         {0, true, true, true, 2100, 0, false, false, true, true, true, 0}});
    run("without grace it ends on the same tick",
        {{2, true, true, false, 0, 2, false, true, true, true, true, 2},
         {0, true, true, false, 100, 0, false, false, true, true, true, 0}});
}

// Once busy is false, the kept display stays for 19 calls, 100 ms apart. On the 20th call the
// buttons and tray action hide, and only trayEnabled stays true.
TEST(AdoptTracker, SilentEngineKeepsTheDisplayFor19TicksThenDisarms) {
    std::vector<Tick> ticks = {{2, true, true, false, 0, 2, false, true, true, true, true, 2}};
    for (int i = 1; i <= 19; ++i) ticks.push_back({0, false, true, false, i * 100, 2, false, true, true, true, true, 0});
    ticks.push_back({0, false, true, false, 2000, 0, false, false, false, false, true, 0});
    run("adoptBusy gone", ticks);

    // With enabled off, the button reads 0 and the buttons hide. While the engine still reports
    // state 1, the tray action stays visible but disabled, even when busy drops. Turning enabled
    // back on emits event 1 again.
    run("switch off: the tray action stays while armed, disabled, nothing else shows",
        {{1, true, true, false, 0, 1, false, false, true, true, true, 1},
         {1, true, false, false, 100, 0, false, false, false, true, false, 0},
         {1, false, false, false, 200, 0, false, false, false, true, false, 0},
         {1, true, true, false, 300, 1, false, false, true, true, true, 1}});
}

namespace {

// Builds a valid verdict whose sessions agree on one volume, with the given signature and hold. By
// default one session is active and audible.
CompensationInput playing(float volume, float holdDb, std::uint64_t signature, int audible = 1, int sessions = 1) {
    return CompensationInput{true, audible, sessions, true, volume, signature, holdDb};
}

}  // namespace

TEST(VolumeCompensation, AttenuationRulesOnAProbeVerdict) {
    struct Case {
        const char* what;
        CompensationInput in;
        float volumeDb;
        float totalDb;
    };
    // The volume part is -20 log10(volume), so 0.5 gives 6.0206 dB, and the total adds the hold.
    // Both are capped at 40 dB. A non-finite hold is ignored. A volume below 0.01, which would
    // give 40.9 dB, is unusable and yields 0, as do no audible session, disagreeing volumes or an
    // invalid verdict.
    const Case cases[] = {
        {"half volume", playing(0.5f, 0, 1), 6.0206f, 6.0206f},
        {"half volume and a hold of 3 dB", playing(0.5f, 3, 1), 6.0206f, 9.0206f},
        {"full volume", playing(1.0f, 2, 1), 0, 2},
        {"capped at 40 dB", playing(0.01f, 30, 1), 40, 40},
        {"hold not finite", playing(0.5f, std::nanf(""), 1), 6.0206f, 6.0206f},
        {"below 0.01 is not usable", playing(0.009f, 3, 1), 0, 0},
        {"nobody audible", playing(0.5f, 3, 1, 0), 0, 0},
        {"volumes differ", CompensationInput{true, 1, 2, false, 0.5f, 1, 3}, 0, 0},
        {"not valid", CompensationInput{false, 1, 1, true, 0.5f, 1, 3}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(compensationVolumeAttenuationDb(c.in), c.volumeDb, 1e-3) << c.what;
        EXPECT_NEAR(compensationAttenuationDb(c.in), c.totalDb, 1e-3) << c.what;
    }
}

TEST(VolumeCompensation, RisesAtOnceExceptAfterFewerSessionsOrARestart) {
    VolumeCompensation c;
    c.singleSession = true;
    // The first compensation and a hold change under the same signature both take effect at once.
    // volumePartDb keeps only the 6.02 dB that comes from the volume.
    EXPECT_NEAR(c.stepInput(playing(0.5f, 0, 11), 0.01f), 6.02f, 0.01f) << "a fresh compensation";
    EXPECT_NEAR(c.stepInput(playing(0.5f, 3, 11), 0.01f), 9.02f, 0.01f) << "a new hold, same session";
    EXPECT_NEAR(c.volumePartDb, 6.02f, 0.01f);
    EXPECT_NEAR(c.stepInput(playing(1.0f, 0, 11), 0.01f), 0.0f, 1e-6f) << "falls at once";

    // Two sessions give way to one other session at a quarter volume: eased in
    // at 8 dB per second of audio.
    c.stepInput(playing(1.0f, 0, 21, 2, 2), 0.01f);
    float got = 0;
    for (int i = 0; i < 50; ++i) got = c.stepInput(playing(0.25f, 0, 22), 0.01f);
    EXPECT_NEAR(got, 4.0f, 1e-3f) << "half a second";
    for (int i = 0; i < 110; ++i) got = c.stepInput(playing(0.25f, 0, 22), 0.01f);
    EXPECT_NEAR(got, 12.04f, 0.01f) << "reaches the attenuation and stays";
    EXPECT_FALSE(c.ramping);

    // Nobody audible clears it at once; an invalid verdict too, and the next
    // rise after that is eased in.
    EXPECT_EQ(c.stepInput(playing(0.25f, 0, 22, 0), 0.01f), 0.0f);
    c.stepInput(playing(0.25f, 0, 22), 0.01f);
    EXPECT_EQ(c.stepInput(CompensationInput{}, 0.01f), 0.0f);
    // The rise after the invalid verdict is eased, so one step of 0.1 s reaches 8 * 0.1 = 0.8 dB.
    EXPECT_NEAR(c.stepInput(playing(0.25f, 0, 22), 0.1f), 0.8f, 1e-4f);

    // With singleSession off, even a valid single-session verdict gives no compensation, and
    // compensationDb is 0 too.
    c.singleSession = false;
    EXPECT_EQ(c.stepInput(playing(0.25f, 0, 22), 0.01f), 0.0f);
    EXPECT_EQ(c.compensationDb, 0.0f);
}

TEST(VolumeCompensation, StepsOnTheProbesSessionState) {
    SessionState st;
    st.valid = true;
    st.audibleCount = st.activeCount = 1;
    st.consistent = true;
    st.volume = 0.5f;
    st.signature = 5;
    st.minHoldDb = 3.0f;
    VolumeCompensation c;
    c.singleSession = true;
    // step() turns the session state into the same input: volume 0.5 gives 6.02 dB and minHoldDb
    // adds 3, for 9.02 dB.
    EXPECT_NEAR(c.step(st, 0.01f), 9.02f, 0.01f);
    EXPECT_NEAR(c.compensationDb, st.totalAttenuationDb(true), 1e-4f) << "the same rule as the probe's";
}
