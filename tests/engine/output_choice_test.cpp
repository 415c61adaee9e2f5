// Choosing an output: the ranked list choice, new-device detection, the
// searches over live endpoints, the cable search and the shared-mode probe.
#include "outputs/output_choice.h"

#include "endpoint_fixture.h"
#include "platform/audioclient.h"
#include "platform/faults.h"

namespace {

using svtest::endpoints::Spec;

// Builds a candidate from arguments in a different order than the struct takes them (id, name,
// container, channels, kind), so tests can leave out stereo and an empty container.
OutputCandidate cand(const char16_t* id, const char16_t* name, std::int32_t kind, std::int32_t channels = 2,
                     const char16_t* container = u"") {
    return OutputCandidate{id, name, container, channels, kind};
}

TEST(OutputChoiceSource, Names) {
    const char* names[] = {"none", "manual", "windows-console-default", "windows-multimedia-default",
                           "last-user-choice", "stored-safe-choice", "automatic-score", "last-resort", "none"};
    // Values 0 to 7 map to distinct names; 8, like -1 below, is out of range and falls back to
    // "none".
    for (int v = 0; v <= 8; ++v) EXPECT_STREQ(outputChoiceSourceName(v), names[v]) << v;
    EXPECT_STREQ(outputChoiceSourceName(-1), "none");
    EXPECT_STREQ(outputChoiceSourceName(OutputChoiceSource::LastResort), "last-resort");
}

// Each case turns on one request field to check the precedence: manual, console default,
// multimedia default, last user choice, stored safe choice, then automatic score.
TEST(OutputChoiceList, RulesInOrder) {
    const std::vector<OutputCandidate> list = {
        cand(u"a-speakers", u"Speakers (Realtek)", 1),                  // 0: score 200
        cand(u"b-cable", u"CABLE Input (VB-Audio Virtual Cable)", 1),   // 1
        cand(u"c-headset", u"Headset (Hands-Free)", 3, 1),              // 2: voice device
        cand(u"d-tv", u"LG TV", 5),                                     // 3: display
        cand(u"e-headphones", u"Headphones (USB)", 2),                  // 4: score 225
    };
    using S = OutputChoiceSource;
    // The request fields follow the order of the cases: manual flag, manual id, console default,
    // multimedia default, last user choice, stored safe choice.
    struct Case {
        const char* what;
        OutputChoiceRequest req;
        std::int32_t index;
        S source;
    } const cases[] = {
        {"manual wins", {true, u"d-tv", u"a-speakers", {}, {}, {}}, 3, S::Manual},
        {"manual id no longer listed falls to console default", {true, u"gone", u"a-speakers", {}, {}, {}}, 0,
         S::WindowsConsoleDefault},
        {"manual flag off ignores the id", {false, u"d-tv", {}, {}, {}, {}}, 4, S::AutomaticScore},
        {"console default headset taken as it is", {false, {}, u"c-headset", u"a-speakers", {}, {}}, 2,
         S::WindowsConsoleDefault},
        {"cable console default is passed over", {false, {}, u"b-cable", u"d-tv", {}, {}}, 3,
         S::WindowsMultimediaDefault},
        {"last user choice", {false, {}, {}, {}, u"a-speakers", {}}, 0, S::LastUserChoice},
        {"eligible stored safe choice", {false, {}, {}, {}, {}, u"a-speakers"}, 0, S::StoredSafeChoice},
        {"voice device stored safe choice is skipped", {false, {}, {}, {}, {}, u"c-headset"}, 4, S::AutomaticScore},
        {"nothing requested: best eligible score", {}, 4, S::AutomaticScore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // False disables the last-resort fallback, so an empty eligible set yields index -1.
        const OutputChoice got = chooseOutputDevice(list, c.req, false);
        EXPECT_EQ(got.index, c.index);
        EXPECT_EQ(got.source, c.source);
    }
}

// A voice-only list and a list of only streaming, display or cable devices check when the
// last-resort pass may step in.
TEST(OutputChoiceList, TiesAndLastResort) {
    // Equal scores: the smaller id wins wherever it stands in the list.
    const std::vector<OutputCandidate> tie = {cand(u"b", u"Out", 0, 0), cand(u"a", u"Out", 0, 0),
                                              cand(u"ab", u"Out", 0, 0)};
    // "a" at index 1 beats "b" and "ab": it is the smallest in plain string order, even though "b"
    // comes first in the list.
    EXPECT_EQ(chooseOutputDevice(tie, {}, false).index, 1);

    const std::vector<OutputCandidate> headsetOnly = {cand(u"h", u"Headset (Hands-Free)", 3, 1)};
    // The only device is a voice device, so there is no automatic pick and the source is None.
    EXPECT_EQ(chooseOutputDevice(headsetOnly, {}, false).index, -1);
    EXPECT_EQ(chooseOutputDevice(headsetOnly, {}, false).source, OutputChoiceSource::None);
    // A voice device is no last resort either; streaming and display devices are.
    EXPECT_EQ(chooseOutputDevice(headsetOnly, {}, true).index, -1);
    // Index 3 has an empty id, and the cable at index 2 is never a fallback, so index 0 or 1 must
    // carry the last resort.
    const std::vector<OutputCandidate> odd = {cand(u"s", u"Steam Streaming Speakers", 1), cand(u"t", u"LG TV", 5),
                                              cand(u"c", u"CABLE Input (VB-Audio Virtual Cable)", 1),
                                              cand(u"", u"Speakers", 1)};
    const OutputChoice last = chooseOutputDevice(odd, {}, true);
    EXPECT_EQ(last.index, 0);
    EXPECT_EQ(last.source, OutputChoiceSource::LastResort);
    // A lone cable stays unchosen even with the last resort allowed.
    EXPECT_EQ(chooseOutputDevice({cand(u"c", u"CABLE Input (VB-Audio Virtual Cable)", 1)}, {}, true).index, -1);
    // An empty id never matches, even though the list holds a candidate whose id is empty.
    EXPECT_EQ(indexOfCandidate(odd, u""), -1);
}

// Containers are matched without regard to case ("{OLD-BOX}" counts as known "{old-box}"), and a
// candidate with no container is keyed by its lowercased name.
TEST(OutputChoiceList, AlternativeIsANewContainer) {
    const std::vector<OutputCandidate> list = {
        cand(u"a", u"Speakers", 1, 2, u"{old-box}"),
        cand(u"b", u"Headphones (same box, new endpoint)", 2, 2, u"{OLD-BOX}"),
        cand(u"c", u"Line Out", 4, 2, u""),              // keyed by its name
        cand(u"d", u"USB Speakers", 1, 2, u"{new-box}"),
        cand(u"e", u"Headset (Hands-Free)", 3, 1, u"{other}"),
    };
    std::set<std::u16string> known = {u"{old-box}", u"line out"};
    // Among the unknown containers only "d" and the voice device "e" remain, and the voice device
    // is passed over, so "d" wins.
    OutputChoice got = chooseAlternativeOutput(list, known, {});
    EXPECT_EQ(got.index, 3);
    EXPECT_EQ(got.source, OutputChoiceSource::AutomaticScore);
    // The third argument excludes "d", and nothing else is new, so no alternative is left.
    EXPECT_EQ(chooseAlternativeOutput(list, known, u"d").index, -1);
    known.erase(u"line out");
    // Once "line out" is forgotten, "Line Out" counts as a new device and becomes the pick beside
    // the excluded "d".
    EXPECT_EQ(chooseAlternativeOutput(list, known, u"d").index, 2);
}

// Each test installs its own fake endpoint set through the fixture.
class OutputChoiceLive : public svtest::endpoints::Test {};

TEST_F(OutputChoiceLive, RealOutputPrefersEligibleAndSmallerIds) {
    const auto ids = svtest::endpoints::install({
        {"Monitor Speakers (HDMI)", 9},  // display, score 10 + 45 + 10
        {"Speakers", 1},                 // eligible, 200
        {"Desk Speakers", 1},            // eligible, 200, larger id
        {"Voice (Hands-Free)", 3},
        Spec("Unplugged Headphones", 3).withState(sv::audio::kStateUnplugged),
    });
    auto e = svtest::endpoints::enumerator();
    std::u16string id;
    QString name;
    sv::ComPtr<IMMDevice> d;
    // Attach takes over the reference returned by the chooser without adding one more.
    d.Attach(chooseRealOutputDevice(e.Get(), id, name));
    ASSERT_TRUE(d);
    // Both speakers score 200, and the first one installed wins, which the test names as having
    // the smaller id. The unplugged headphones are never in the running.
    EXPECT_EQ(id, ids[1]);
    EXPECT_EQ(name, QStringLiteral("Speakers"));

    // Avoiding the first speakers leaves the desk speakers as the best eligible endpoint.
    d.Attach(chooseRescueTarget(e.Get(), ids[1], id, name));
    EXPECT_EQ(id, ids[2]);
    // Only the display (65) and the voice device (75) left: they still rank, by score.
    d.Attach(chooseRescueTargetAvoiding(e.Get(), {ids[1], ids[2]}, false, id, name));
    // Voice (75) outranks display (65): with the flag false, ineligible endpoints are still ranked
    // by score.
    EXPECT_EQ(id, ids[3]);
    id.clear();
    // With the flag set, neither the display nor the voice device qualifies, so nothing is
    // returned.
    d.Attach(chooseRescueTargetAvoiding(e.Get(), {ids[1], ids[2]}, true, id, name));
    EXPECT_FALSE(d);
    EXPECT_TRUE(id.empty()) << "out values stay untouched without a choice";
    // A null enumerator yields null and no search.
    EXPECT_EQ(chooseRealOutputDevice(nullptr, id, name), nullptr);
}

TEST_F(OutputChoiceLive, RescueWithOnlyTheAvoidedEndpointFindsNone) {
    const auto ids = svtest::endpoints::install({{"Speakers", 1}, {"CABLE Input (VB-Audio Virtual Cable)", 1}});
    auto e = svtest::endpoints::enumerator();
    std::u16string id;
    QString name;
    // The cable is not a rescue target, so avoiding the only real speakers leaves nothing.
    EXPECT_EQ(chooseRescueTarget(e.Get(), ids[0], id, name), nullptr);
    EXPECT_TRUE(id.empty());
    // With enumeration forced to fail, the search returns null rather than a partial result.
    sv::faults::arm("audio.enumerate", E_FAIL);
    EXPECT_EQ(chooseRescueTarget(e.Get(), {}, id, name), nullptr);
}

TEST_F(OutputChoiceLive, CableSearchPrefersTheRealCableInput) {
    const auto ids = svtest::endpoints::install({
        {"Speakers", 1},
        {"CABLE Output (VB-Audio Virtual Cable)", 1},   // the capture side's name: never taken
        {"Cable Input (Other Vendor)", 1},              // 400 + 200
        {"CABLE Input (VB-Audio Virtual Cable)", 1},    // 400 + 250 + 200
        {"CABLE In 16ch (VB-Audio Virtual Cable)", 1},  // multichannel variant: excluded
    });
    auto e = svtest::endpoints::enumerator();
    IMMDevice* d = nullptr;
    std::u16string id;
    QString name;
    // On success the out pointer receives a reference, which the caller must release, as the next
    // lines do.
    ASSERT_TRUE(findCableEndpoint(e.Get(), &d, id, &name));
    ASSERT_NE(d, nullptr);
    d->Release();
    EXPECT_EQ(id, ids[3]);
    EXPECT_EQ(name, QStringLiteral("CABLE Input (VB-Audio Virtual Cable)"));
    EXPECT_TRUE(hasCableEndpoint(e.Get()));
    EXPECT_TRUE(cableEndpointPresent());

    // Disabling the top-scoring cable makes the search fall back to the other vendor's cable
    // input.
    sv::audio::setEndpointState(ids[3], sv::audio::kStateDisabled);
    ASSERT_TRUE(findCableEndpoint(e.Get(), &d, id));
    d->Release();
    EXPECT_EQ(id, ids[2]);

    sv::audio::setEndpointState(ids[2], sv::audio::kStateDisabled);
    // A non-null sentinel shows that a failed search resets the out pointer to null.
    d = reinterpret_cast<IMMDevice*>(1);
    EXPECT_FALSE(findCableEndpoint(e.Get(), &d, id));
    EXPECT_EQ(d, nullptr);
    EXPECT_FALSE(hasCableEndpoint(e.Get()));
    EXPECT_FALSE(cableEndpointPresent());
    // Without an enumerator there is no cable to report.
    EXPECT_FALSE(hasCableEndpoint(nullptr));
}

TEST_F(OutputChoiceLive, SharedModeProbe) {
    const auto ids = svtest::endpoints::install({{"Speakers", 1}, Spec("Broken", 1).failingClient()});
    // Mix formats of every kind a driver reports must pass through untouched.
    struct Format {
        bool isFloat, extensible;
        std::uint16_t bits, validBits;
    } const formats[] = {{true, true, 32, 32}, {false, true, 24, 24}, {false, true, 32, 24},
                         {false, false, 16, 16}, {true, false, 32, 32}};
    for (const auto& f : formats) {
        SCOPED_TRACE(std::to_string(f.bits) + (f.isFloat ? " float" : " pcm") + (f.extensible ? " ext" : ""));
        // Rewrites the first endpoint's mix format in the fake device state before each probe.
        sv::audio::modify([&](sv::audio::DeviceState& s) {
            auto& fmt = s.findById(ids[0])->format;
            fmt.isFloat = f.isFloat;
            fmt.extensible = f.extensible;
            fmt.bits = f.bits;
            fmt.validBits = f.validBits;
            return true;
        });
        // Every listed format, whether float or PCM, extensible or plain, must let shared-mode
        // initialisation succeed.
        EXPECT_TRUE(probeSharedModeInit(svtest::endpoints::device(ids[0]).Get()));
    }
    // An endpoint whose client fails, and a null device, both make the probe report false.
    EXPECT_FALSE(probeSharedModeInit(svtest::endpoints::device(ids[1]).Get()));
    EXPECT_FALSE(probeSharedModeInit(nullptr));
    // A device-in-use result from initialisation makes even a healthy endpoint fail the probe.
    sv::faults::arm("audio.initialize", static_cast<std::int64_t>(AUDCLNT_E_DEVICE_IN_USE));
    EXPECT_FALSE(probeSharedModeInit(svtest::endpoints::device(ids[0]).Get()));
}

}  // namespace
