// The device-list refresher enumerates only when woken and hands the list over
// once per enumeration; the two device predicates the cable session uses on a
// default-device change.
#include <chrono>
#include <thread>

#include "../platform/audio_support.h"
#include "engine/device_list_refresher.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "sv_test.h"

namespace {

using namespace sv::audio;

class DeviceListRefresherTest : public svtest::HostRootTest {
protected:
    svtest::audio::ComScope com;
    // Adds a render endpoint to the host store and returns its id, built from the render prefix
    // and the GUID that addEndpoint returns. The tests compare these ids with the ones the
    // refresher and the predicates report.
    std::u16string addRender(const std::u16string& name, DWORD state = kStateActive) {
        Endpoint e;
        e.flow = Flow::Render;
        e.friendlyName = name;
        e.state = state;
        return u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(e));
    }
};

TEST_F(DeviceListRefresherTest, EnumeratesOnlyWhenWokenAndHandsEachListOverOnce) {
    DeviceListRefresher r;
    EXPECT_FALSE(r.isRunning());
    r.start();
    EXPECT_TRUE(r.isRunning());
    // Never woken: several wait slices pass without an enumeration.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<OutputDeviceRecord> list;
    // No list is waiting and generation is still 0, so the refresher did not enumerate while it
    // was never woken.
    EXPECT_FALSE(r.takePending(list));
    EXPECT_EQ(r.generation, 0u);

    // Both the free function and the member wake are used in this test, and each must lead to
    // exactly one enumeration. The first list holds only the host's default speakers.
    wakeDeviceListRefresher(r);
    ASSERT_TRUE(svtest::waitFor([&] { return r.takePending(list); }));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, QString("Speakers (Realtek(R) Audio)"));
    // Taking a list consumes it, so a second take before the next wake finds nothing.
    EXPECT_FALSE(r.takePending(list)) << "the same list is taken once";

    const std::u16string usb = addRender(u"Headphones (USB Audio)");
    addCablePair();
    r.wake();
    ASSERT_TRUE(svtest::waitFor([&] { return r.takePending(list); }));
    // The cable pair adds a render side that must be left out. The new headphones come after the
    // speakers, so they are at index 1.
    ASSERT_EQ(list.size(), 2u) << "the cable's own render side is never listed";
    EXPECT_EQ(list[1].id, usb);

    const auto t0 = std::chrono::steady_clock::now();
    r.stop();
    // stop must return within one wait slice, here under a second, even though nothing woke the
    // thread.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "within a wait slice";
    EXPECT_FALSE(r.isRunning());
    EXPECT_FALSE(r.thread.joinable());
}

TEST_F(DeviceListRefresherTest, StartingAgainReplacesTheThreadAndAFailedEnumerationGivesAnEmptyList) {
    DeviceListRefresher r;
    r.start();
    r.start();  // joins the first thread (assigning over a running one would end the process)
    EXPECT_TRUE(r.isRunning());
    // The enumeration fails at the "audio.enumerate" fault point, and a list is still handed over,
    // but an empty one. It starts with three records, so finding it empty proves it was replaced.
    sv::faults::arm("audio.enumerate", static_cast<HRESULT>(0x80004005u));
    r.wake();
    std::vector<OutputDeviceRecord> list(3);
    ASSERT_TRUE(svtest::waitFor([&] { return r.takePending(list); }));
    EXPECT_TRUE(list.empty());
    // The destructor stops and joins.
}

// By these rows, an id counts as a physical output only if it is found, active, not the session's
// own cable input, and not named like another cable input. A cable name alone does not exclude it,
// as the cable-output row shows.
TEST_F(DeviceListRefresherTest, PhysicalOutputs) {
    const std::u16string speakers = snapshot().endpoints[0].id();
    const std::u16string usb = addRender(u"Headphones (USB Audio)");
    const std::u16string unplugged = addRender(u"Line Out (Dock)", kStateUnplugged);
    const std::u16string otherCable = addRender(u"CABLE-A Input (VB-Audio Cable A)");
    const std::u16string cableOutput = addRender(u"CABLE Output (VB-Audio Virtual Cable)");
    auto [cableIn, cableOut] = addCablePair();
    (void)cableOut;
    auto en = svtest::audio::enumerator();
    struct Case {
        std::u16string id;
        bool physical;
    };
    const Case cases[] = {
        {speakers, true},
        {usb, true},
        {u"", false},
        {cableIn, false},                               // the session's own cable
        {otherCable, false},                            // another cable input
        {cableOutput, true},                            // named a cable, but no cable input
        {unplugged, false},                             // not active
        {u"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", false},  // not found
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPhysicalOutput(c.id, cableIn, en.Get()), c.physical) << sv::toUtf8(c.id);
    // Without an enumerator nothing can be looked up, so even the working speakers give false.
    EXPECT_FALSE(isPhysicalOutput(speakers, cableIn, nullptr));
}

// keepIfListed returns the id when some entry in the list has exactly that id, and an empty id
// otherwise. It is used with both candidate lists and device-record lists.
TEST_F(DeviceListRefresherTest, KeepIfListed) {
    std::vector<OutputCandidate> candidates(2);
    candidates[0].id = u"a";
    candidates[1].id = u"b";
    EXPECT_EQ(keepIfListed(candidates, u"b"), u"b");
    EXPECT_EQ(keepIfListed(candidates, u"B"), u"") << "ids compare exactly";
    EXPECT_EQ(keepIfListed(candidates, u""), u"");
    EXPECT_EQ(keepIfListed(std::vector<OutputCandidate>{}, u"a"), u"");
    std::vector<OutputDeviceRecord> records(1);
    records[0].id = u"a";
    EXPECT_EQ(keepIfListed(records, u"a"), u"a");
    EXPECT_EQ(keepIfListed(records, u"c"), u"");
}

}  // namespace
