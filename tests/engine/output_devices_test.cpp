// Render endpoint records, the name tests and the two scores.
#include "outputs/output_devices.h"

#include "endpoint_fixture.h"
#include "platform/faults.h"

namespace {

using svtest::endpoints::Spec;

// One row per name: the name and the expected result of each of the five name tests, in the order
// the loop checks them.
struct NameCase {
    const char16_t* name;
    bool cable, voice, streaming, preferred, multichannel;
};

// These rows show that the name tests look at more than a single word: "My Cable Box" is no cable
// name, "voice" inside "Invoiced" is no voice word, and "Endgame" is not preferred while "GAME
// (SteelSeries Arctis)" is. The empty name fails all five tests.
TEST(OutputNames, WordTables) {
    const NameCase cases[] = {
        {u"CABLE Input (VB-Audio Virtual Cable)", true, false, false, false, false},
        {u"Cable In 16ch (VB-Audio)", true, false, false, false, true},
        {u"CABLE Output (VB-Audio Virtual Cable)", true, false, false, false, false},
        {u"My Cable Box", false, false, false, false, false},
        {u"Voice Chat (Headset)", false, true, false, false, false},   // begins with the word
        {u"Xbox Chat", false, true, false, false, false},              // ends with it
        {u"Invoiced Speakers", false, false, false, true, false},      // "voice" inside a word
        {u"Headset (Hands-Free AG Audio)", false, true, false, false, false},
        {u"Communications Headphones", false, true, false, true, false},
        {u"Steam Streaming Speakers", false, false, true, true, false},
        {u"VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)", false, true, true, false, false},
        {u"Lautsprecher (Realtek(R) Audio)", false, false, false, true, false},
        {u"Kopfhörer (USB)", false, false, false, true, false},
        {u"GAME (SteelSeries Arctis)", false, false, false, true, false},
        {u"Endgame", false, false, false, false, false},
        {u"Multichannel Out", false, false, false, false, true},
        {u"", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::u16string n = c.name;
        // The trace prints the name in UTF-8, so a failing expectation tells which row it came
        // from.
        SCOPED_TRACE(sv::toUtf8(n));
        EXPECT_EQ(isCableName(n), c.cable);
        EXPECT_EQ(isVoiceName(n), c.voice);
        EXPECT_EQ(isStreamingName(n), c.streaming);
        EXPECT_EQ(isPreferredOutputName(n), c.preferred);
        EXPECT_EQ(isMultichannelName(n), c.multichannel);
    }
}

// The same kind of tests on QString names, where case is ignored: "cable input" matches like
// "CABLE Input". A cable output name is a maker-driver name but never a cable input name.
TEST(OutputNames, QtStringTestsIgnoreCase) {
    struct Case {
        const char* name;
        bool cableInput, makerDriver;
    } const cases[] = {
        {"CABLE Input (VB-Audio Virtual Cable)", true, true},
        {"cable input", true, true},
        {"CABLE Output (VB-Audio Virtual Cable)", false, true},  // a cable name, never an input name
        {"Cable-A output vb-audio", false, true},
        {"VoiceMeeter Aux", false, true},
        {"vb-audio hi-fi", false, true},
        {"Speakers (Realtek(R) Audio)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCableInputName(QString::fromUtf8(c.name)), c.cableInput);
        EXPECT_EQ(isCableMakerDriverName(QString::fromUtf8(c.name)), c.makerDriver);
    }
}

TEST(OutputNames, LowerCasingTouchesAsciiOnly) {
    // Only ASCII letters are lowered: the braces, dashes and "Ä" come back unchanged.
    EXPECT_EQ(toLowerWide(u"{ABC}-Ä-z"), u"{abc}-Ä-z");
}

// One row per device: name, kind and channel count go in, and the two scores, eligibility and the
// display flag are expected out.
struct ScoreCase {
    const char16_t* name;
    std::int32_t kind, channels;
    std::int32_t score, cableScore;
    bool eligible, display;
};

TEST(OutputScores, RealAndCableScores) {
    // A cable name is excluded from the real score and gets a cable score. Every other name is
    // excluded from the cable score.
    constexpr std::int32_t X = kExcludedOutputScore;
    // Worked cable scores: a CABLE Input with 2 channels gives 850, with 0 channels 650, and
    // another maker's cable input with 1 channel 440. A CABLE Output gives 550. The 16ch name and
    // 8 channels exclude the device from both scores. "Monitor hdmi" and "hdmi Monitor" both score
    // 110, but only the first counts as a display output, and it is then not eligible.
    const ScoreCase cases[] = {
        {u"Speakers (Realtek(R) Audio)", 1, 2, 200, X, true, false},
        {u"Headset (BT Hands-Free)", 3, 1, 65, X, false, false},
        {u"Headphones (USB)", 2, 2, 225, X, true, false},
        {u"Line Out", 4, 6, 120, X, true, false},
        {u"LG TV (NVIDIA High Definition Audio)", 5, 2, 20, X, false, true},
        {u"Monitor hdmi", 0, 2, 110, X, false, true},
        {u"hdmi Monitor", 0, 2, 110, X, true, false},  // no blank before the word
        {u"Remote Speaker", 6, 2, -10, X, false, false},
        {u"Steam Streaming Speakers", 1, 2, 20, X, false, false},
        {u"Neutral", 0, 0, 100, X, true, false},
        {u"Neutral", 9, 0, 100, X, true, false},  // kinds outside the table count as other
        {u"CABLE Input (VB-Audio Virtual Cable)", 1, 2, X, 850, false, false},
        {u"CABLE Input (VB-Audio Virtual Cable)", 1, 0, X, 650, false, false},
        {u"Cable Input (Other)", 1, 1, X, 440, false, false},
        {u"Cable In 16ch (VB-Audio)", 1, 2, X, X, false, false},
        {u"CABLE Input (VB-Audio Virtual Cable)", 1, 8, X, X, false, false},
        {u"CABLE Output (VB-Audio Virtual Cable)", 1, 2, X, 550, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sv::toUtf8(c.name) + " kind " + std::to_string(c.kind) + " ch " + std::to_string(c.channels));
        // Aggregate order is id, name, container id, channels, kind. Every row gets the same
        // non-empty id, so only name, kind and channels vary.
        OutputCandidate cand{u"{id}", c.name, {}, c.channels, c.kind};
        EXPECT_EQ(cand.score(), c.score);
        EXPECT_EQ(cand.cableScore(), c.cableScore);
        EXPECT_EQ(isEligibleRealOutput(cand), c.eligible);
        EXPECT_EQ(isDisplayOutput(cand), c.display);
    }
    // With an empty id even plain speakers are excluded and not eligible.
    OutputCandidate noId{{}, u"Speakers", {}, 2, 1};
    EXPECT_EQ(noId.score(), X);
    EXPECT_FALSE(isEligibleRealOutput(noId));
}

TEST(OutputRecords, FormFactorToKind) {
    // The expected kind for each form factor 0 to 11, indexed by form factor. Form factors 4, 6,
    // 7, 10 and 11 all give kind 0.
    const std::int32_t expected[] = {6, 1, 4, 2, 0, 3, 0, 0, 4, 5, 0, 0};
    for (std::uint32_t ff = 0; ff < 12; ++ff) EXPECT_EQ(deviceKindFromFormFactor(ff), expected[ff]) << ff;
}

TEST(OutputRecords, MovedFromRecordIsEmpty) {
    OutputDeviceRecord a;
    a.id = u"{0.0.0.00000000}.{x}";
    a.name = QStringLiteral("Speakers");
    a.containerId = u"speakers";
    a.channels = 2;
    a.kind = 1;
    // Move construction must leave the source's three strings empty, and the move assignment below
    // must do the same. The candidate made from the final record must still carry every field.
    OutputDeviceRecord b(std::move(a));
    EXPECT_TRUE(a.id.empty() && a.name.isEmpty() && a.containerId.empty());
    OutputDeviceRecord c;
    c = std::move(b);
    EXPECT_TRUE(b.id.empty() && b.name.isEmpty() && b.containerId.empty());
    const OutputCandidate cand = toOutputCandidate(c);
    EXPECT_EQ(cand.id, u"{0.0.0.00000000}.{x}");
    EXPECT_EQ(cand.name, u"Speakers");
    EXPECT_EQ(cand.containerId, u"speakers");
    EXPECT_EQ(cand.channels, 2);
    EXPECT_EQ(cand.kind, 1);
}

class OutputEnumeration : public svtest::endpoints::Test {};

TEST_F(OutputEnumeration, ListsActiveRealOutputsWithTheirFields) {
    // Each spec gives a name, a form factor, a channel count and a container GUID. The form factor
    // reaches the record through deviceKindFromFormFactor: 5 gives 3, 9 gives 5 and 4 gives 0. Two
    // endpoints share the CCCC container.
    const auto ids = svtest::endpoints::install({
        {"Speakers (Realtek(R) Audio)", 1, 2, "{AAAAAAAA-1111-2222-3333-444444444444}"},
        {"CABLE Input (VB-Audio Virtual Cable)", 1, 2, "{BBBBBBBB-1111-2222-3333-444444444444}"},
        {"Headset (WH-1000XM4 Hands-Free)", 5, 1, ""},
        {"LG TV (HDMI)", 9, 8, "{CCCCCCCC-1111-2222-3333-444444444444}"},
        Spec("Headphones (WH-1000XM4 Stereo)", 3).withState(sv::audio::kStateUnplugged),
        {"Odd Render", 4, 2, "{CCCCCCCC-1111-2222-3333-444444444444}"},
        Spec("Broken Client").failingClient(),
    });
    auto e = svtest::endpoints::enumerator();
    const auto list = listOutputDevices(e.Get());
    // Seven endpoints are installed and five are listed: the cable input and the unplugged
    // headphones are left out. The failing client is still listed, with 0 channels.
    ASSERT_EQ(list.size(), 5u);
    struct Want {
        std::u16string id;
        const char* name;
        const char16_t* container;
        int channels, kind;
    } const want[] = {
        {ids[0], "Speakers (Realtek(R) Audio)", u"{aaaaaaaa-1111-2222-3333-444444444444}", 2, 1},
        {ids[2], "Headset (WH-1000XM4 Hands-Free)", u"headset (wh-1000xm4 hands-free)", 1, 3},
        {ids[3], "LG TV (HDMI)", u"{cccccccc-1111-2222-3333-444444444444}", 8, 5},
        {ids[5], "Odd Render", u"{cccccccc-1111-2222-3333-444444444444}", 2, 0},  // microphone form factor
        {ids[6], "Broken Client", u"broken client", 0, 0},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].id, want[i].id);
        EXPECT_EQ(list[i].name, QString::fromUtf8(want[i].name));
        EXPECT_EQ(list[i].containerId, want[i].container);
        EXPECT_EQ(list[i].channels, want[i].channels);
        EXPECT_EQ(list[i].kind, want[i].kind);
    }
    const auto set = containerIdSet(list);
    // Five records hold four distinct containers, because the TV and "Odd Render" share one. The
    // set keeps one copy of the shared id.
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.count(u"{cccccccc-1111-2222-3333-444444444444}"), 1u);

    const auto cands = toOutputCandidates(list);
    // Candidates keep the list's order, so index 1 is still the headset.
    ASSERT_EQ(cands.size(), list.size());
    EXPECT_EQ(cands[1].name, u"Headset (WH-1000XM4 Hands-Free)");

    EXPECT_TRUE(listOutputDevices(nullptr).empty());
    // With the enumeration fault armed to fail, the list is empty rather than partial, just as it
    // is for a null enumerator.
    sv::faults::arm("audio.enumerate", E_FAIL);
    EXPECT_TRUE(listOutputDevices(e.Get()).empty());
}

TEST_F(OutputEnumeration, LookupsByRoleAndId) {
    const auto ids = svtest::endpoints::install({
        {"Speakers", 1},
        Spec("Headphones", 3).withState(sv::audio::kStateUnplugged),
    });
    auto e = svtest::endpoints::enumerator();
    // Roles 0 and 1 both resolve to the speakers. The unplugged headphones are never a default.
    EXPECT_EQ(deviceIdAt(e.Get(), 0), ids[0]);
    EXPECT_EQ(deviceIdAt(e.Get(), 1), ids[0]);
    // Clearing the default id of role 2 for data flow 0 makes deviceIdAt return an empty string
    // for that role.
    sv::audio::modify([](sv::audio::DeviceState& s) {
        s.defaults[0][2].clear();
        return true;
    });
    EXPECT_EQ(deviceIdAt(e.Get(), 2), u"");
    EXPECT_EQ(deviceIdAt(nullptr, 0), u"");

    OutputDeviceRecord r;
    r.id = ids[0];
    sv::ComPtr<IMMDevice> active;
    // Attach takes the returned reference without adding one, so the found device is released when
    // `active` goes out of scope.
    active.Attach(findActiveDevice(e.Get(), r));
    ASSERT_TRUE(active);
    EXPECT_EQ(deviceFriendlyName(active.Get()), QStringLiteral("Speakers"));
    r.id = ids[1];
    // Only active endpoints are found. The unplugged headphones and an empty id both give null.
    EXPECT_EQ(findActiveDevice(e.Get(), r), nullptr);
    r.id.clear();
    EXPECT_EQ(findActiveDevice(e.Get(), r), nullptr);

    EXPECT_TRUE(deviceFriendlyName(nullptr).isEmpty());
    // A record made from a null device has empty strings and 0 channels.
    const OutputDeviceRecord empty = makeOutputDeviceRecord(nullptr);
    EXPECT_TRUE(empty.id.empty() && empty.name.isEmpty() && empty.containerId.empty());
    EXPECT_EQ(empty.channels, 0);
}

}  // namespace
