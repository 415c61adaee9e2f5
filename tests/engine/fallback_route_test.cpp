// The two corrective steps of the run loop: the fallback route towards the
// output chosen by hand, and the rescue of a failing default.
#include <mutex>

#include "endpoint_fixture.h"
#include "engine/audio_engine.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "platform/qt/settings.h"

namespace {

using svtest::endpoints::Spec;

// Collects the engine's endpointBound lines in order. manual sets the output chosen by hand,
// failing sets the endpoint the engine last bound, which the rescue treats as the failing one, and
// take returns the lines and empties the list.
class EngineRouteTest : public svtest::endpoints::Test {
protected:
    void SetUp() override {
        svtest::endpoints::Test::SetUp();
        sv::qt::installRegistrySettingsFormat();
        engine = std::make_unique<Sonvari::AudioEngine>();
        QObject::connect(engine.get(), &Sonvari::AudioEngine::endpointBound,
                         [this](const QString& line) { lines.push_back(line.toStdString()); });
    }
    void TearDown() override {
        // Disconnects before the engine is destroyed, so nothing the engine emits during teardown
        // reaches the lambda that captures this.
        QObject::disconnect(engine.get(), nullptr, nullptr, nullptr);
        engine.reset();
        svtest::endpoints::Test::TearDown();
    }
    // Id of the render default for one role, or empty when there is none. Row 0 of defaults is
    // render, indexed by ERole.
    static std::u16string defaultOf(ERole role) {
        const auto guid = sv::audio::snapshot().defaults[0][role];
        return guid.empty() ? std::u16string() : svtest::endpoints::renderId(guid);
    }
    void manual(const std::u16string& id) { engine->manualDeviceId = QString::fromStdU16String(id); }
    void failing(const std::u16string& id) { engine->lastEndpointId = id; }
    std::vector<std::string> take() { return std::exchange(lines, {}); }

    std::unique_ptr<Sonvari::AudioEngine> engine;
    std::vector<std::string> lines;
};

class FallbackRoute : public EngineRouteTest {
protected:
    void SetUp() override {
        EngineRouteTest::SetUp();
        // Five render endpoints in this order: speakers, USB headphones, unplugged headphones, one
        // whose audio client cannot be activated, and the cable input. install makes the speakers,
        // as the first active one, the default of every role.
        ids = svtest::endpoints::install({Spec("Speakers", 1), Spec("Headphones (USB)", 3),
                                          Spec("Old Headphones", 3).withState(sv::audio::kStateUnplugged),
                                          Spec("Locked Device", 1).failingClient(),
                                          Spec("CABLE Input (VB-Audio Virtual Cable)", 1)});
    }
    std::vector<std::u16string> ids;
};

// The hand-chosen device is not the console default, so both the console and multimedia defaults
// move to it and a single line reports ok=yes.
TEST_F(FallbackRoute, ManualDeviceBecomesTheDefault) {
    manual(ids[1]);
    engine->chooseFallbackRoute();
    EXPECT_EQ(take(), std::vector<std::string>{"FALLBACK_ROUTE: target='Headphones (USB)' ok=yes"});
    EXPECT_EQ(defaultOf(eConsole), ids[1]);
    EXPECT_EQ(defaultOf(eMultimedia), ids[1]);
}

TEST_F(FallbackRoute, NothingToDo) {
    struct Case {
        const char* what;
        int manualIndex;  // -1: automatic output
    } const cases[] = {
        {"automatic output", -1},
        {"already the console default", 0},
        {"unplugged", 2},
        {"refuses a shared-mode stream", 3},
        {"the cable", 4},
    };
    // The multimedia default differs; the console default alone decides.
    sv::audio::setDefault(sv::audio::Flow::Render, eMultimedia, ids[1]);
    // Each row in turn must leave no line and no change. Checking the defaults every time means an
    // earlier row cannot hide a move made later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        manual(c.manualIndex < 0 ? std::u16string() : ids[static_cast<std::size_t>(c.manualIndex)]);
        engine->chooseFallbackRoute();
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(defaultOf(eConsole), ids[0]);
        EXPECT_EQ(defaultOf(eMultimedia), ids[1]);
    }
}

TEST_F(FallbackRoute, ConsoleRefusedMultimediaStillSet) {
    manual(ids[1]);
    // The store's policy refuses set-default requests. The console default stays and the
    // multimedia one moves, yet the line says ok=NO, so ok follows the console result.
    sv::audio::modify([](sv::audio::DeviceState& s) {
        s.policy.failNext = 3;
        return true;
    });
    engine->chooseFallbackRoute();
    EXPECT_EQ(take(), std::vector<std::string>{"FALLBACK_ROUTE: target='Headphones (USB)' ok=NO"});
    EXPECT_EQ(defaultOf(eConsole), ids[0]);
    EXPECT_EQ(defaultOf(eMultimedia), ids[1]);
}

class DefaultRescue : public EngineRouteTest {};

// A rescue only moves away from the console default when that default is the failing endpoint.
// Otherwise it still reports a line, naming the avoided id, with target '(none)' and ok=NO.
TEST_F(DefaultRescue, MovesOnlyAwayFromTheFailingDefault) {
    const auto ids = svtest::endpoints::install({Spec("Speakers", 1), Spec("Headphones", 3)});
    // The default works; another endpoint failed: the default stays.
    failing(ids[1]);
    engine->rescueDefaultDevice(7000);
    std::string avoided1 = sv::toUtf8(ids[1]);
    EXPECT_EQ(take(), std::vector<std::string>{"DEFAULT_RESCUE: silentMs=7000 avoided='" + avoided1 +
                                               "' target='(none)' ok=NO"});
    EXPECT_EQ(defaultOf(eConsole), ids[0]);

    // Now the default itself is the failing endpoint, and the only other active endpoint becomes
    // both the console and multimedia default.
    failing(ids[0]);
    engine->rescueDefaultDevice(7000);
    EXPECT_EQ(take(), std::vector<std::string>{"DEFAULT_RESCUE: silentMs=7000 avoided='" + sv::toUtf8(ids[0]) +
                                               "' target='Headphones' ok=yes"});
    EXPECT_EQ(defaultOf(eConsole), ids[1]);
    EXPECT_EQ(defaultOf(eMultimedia), ids[1]);
}

TEST_F(DefaultRescue, NoTarget) {
    struct Case {
        const char* what;
        std::vector<Spec> endpoints;
    } const cases[] = {
        {"the failing endpoint is the only one", {Spec("Speakers", 1)}},
        {"only a voice device and a display besides", {Spec("Speakers", 1), Spec("Headset (Hands-Free)", 5),
                                                        Spec("LG TV", 9)}},
        {"only the cable besides", {Spec("Speakers", 1), Spec("CABLE Input (VB-Audio Virtual Cable)", 1)}},
    };
    // Each row installs fresh endpoints and marks the first one as failing. A single endpoint,
    // endpoints with only the headset (5) or display (9) form factors besides it, and the cable:
    // none of these is accepted as a target, and the console default stays put.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ids = svtest::endpoints::install(c.endpoints);
        failing(ids[0]);
        engine->rescueDefaultDevice(8000);
        EXPECT_EQ(take(), std::vector<std::string>{"DEFAULT_RESCUE: silentMs=8000 avoided='" + sv::toUtf8(ids[0]) +
                                                   "' target='(none)' ok=NO"});
        EXPECT_EQ(defaultOf(eConsole), ids[0]);
    }
}

TEST_F(DefaultRescue, NoSwitchingBackAndForthWithinOneSilentStretch) {
    const auto ids = svtest::endpoints::install(
        {Spec("Speakers A", 1), Spec("Speakers B", 1), Spec("Speakers C", 1), Spec("Speakers D", 1), Spec("Speakers E", 1)});
    // Each new default fails in turn; the same silentMs is one stretch (the
    // calls follow each other at once).
    std::vector<std::u16string> defaults;
    // Each round marks the current default as failing and rescues with the same silentMs, 20000,
    // so all five calls belong to one stretch.
    for (int i = 0; i < 5; ++i) {
        failing(defaultOf(eConsole));
        engine->rescueDefaultDevice(20000);
        defaults.push_back(defaultOf(eConsole));
    }
    // A to B, B to C (never back to A), C to D; then it gives up.
    const std::vector<std::u16string> want = {ids[1], ids[2], ids[3], ids[3], ids[3]};
    EXPECT_EQ(defaults, want);
    const auto got = take();
    ASSERT_EQ(got.size(), 5u);
    // The fourth call finds no target, even though E was never used. After three moves within one
    // stretch, the rescue stops.
    EXPECT_NE(got[3].find("target='(none)' ok=NO"), std::string::npos);

    // A session started since: a new stretch may move again.
    engine->rescueDefaultDevice(7000);
    EXPECT_EQ(defaultOf(eConsole), ids[0]);
}

TEST_F(DefaultRescue, NoDefaultAtAllGetsOne) {
    const auto ids = svtest::endpoints::install({Spec("Headphones", 3)});
    sv::audio::modify([](sv::audio::DeviceState& s) {
        for (auto& d : s.defaults[0]) d.clear();
        return true;
    });
    // With no render default at all, the line names an empty avoided id and the only endpoint
    // becomes the default.
    engine->rescueDefaultDevice(6500);
    EXPECT_EQ(take(), std::vector<std::string>{"DEFAULT_RESCUE: silentMs=6500 avoided='' target='Headphones' ok=yes"});
    EXPECT_EQ(defaultOf(eConsole), ids[0]);
}

TEST_F(DefaultRescue, WithoutEnumeratorNothingIsReported) {
    svtest::endpoints::install({Spec("Speakers", 1), Spec("Headphones", 3)});
    sv::faults::arm(sv::com::createFaultPoint(CLSID_MMDeviceEnumerator), static_cast<std::int64_t>(E_OUTOFMEMORY));
    engine->rescueDefaultDevice(7000);
    // Creating the device enumerator fails, and the rescue returns without emitting any line.
    EXPECT_TRUE(take().empty());
}

}  // namespace
