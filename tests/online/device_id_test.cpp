/*
 * Checks the device id. readDeviceIdInputs gathers the processor signature and brand, a volume
 * serial and one adapter address from host facts, which the fixture replaces through sv::host
 * overrides. computeDeviceId hashes these into sixteen upper-case hex digits. Every test sets its
 * overrides before reading, so the id depends only on the values given here. The tests pin the id
 * for the fixture's facts, expect it to stay unchanged when only skipped adapters are added, and
 * expect it to change when any one fact changes.
 */
#include <QRegularExpression>

#include "online/device_id.h"
#include "platform/facts.h"
#include "sv_test.h"

namespace {

using sv::host::AdapterFacts;

// Keeps the address exactly as given, so tests can pass all-zero and eight-byte addresses.
AdapterFacts adapter(UINT type, std::vector<std::uint8_t> mac, const char* name) {
    AdapterFacts a;
    a.type = type;
    a.address = std::move(mac);
    a.name = name;
    return a;
}

class DeviceId : public svtest::HostRootTest {
protected:
    // The facts are given as hex text. The test below expects them read back as the numbers
    // 0x000906EA and 0x1A2B3C4D.
    void SetUp() override {
        HostRootTest::SetUp();
        sv::host::setFactOverride("cpu.signature", "0x000906EA");
        sv::host::setFactOverride("cpu.brand", "Test CPU");
        sv::host::setFactOverride("volume.serial", "0x1A2B3C4D");
        sv::host::setAdapterOverride({adapter(MIB_IF_TYPE_ETHERNET, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, "eth0")});
    }
};

TEST_F(DeviceId, HashesTheHostsFactsInTheirOrder) {
    const DeviceIdInputs in = readDeviceIdInputs();
    EXPECT_EQ(in.cpuSignature, 0x000906EAu);
    EXPECT_EQ(in.cpuBrand, "Test CPU");
    EXPECT_EQ(in.volumeSerial, 0x1A2B3C4Du);
    EXPECT_TRUE(in.macFound);
    EXPECT_EQ(in.macAddress, (std::array<std::uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // FNV-1a from the program's start value over the signature (low byte first),
    // the brand, the serial (low byte first) and the address, worked out apart.
    EXPECT_EQ(computeDeviceId(), "CE3E7A2EF926CA8F");
    // deviceIdForAccount gives the same sixteen digits as a QString.
    EXPECT_EQ(deviceIdForAccount(), QStringLiteral("CE3E7A2EF926CA8F"));
}

TEST_F(DeviceId, StableSixteenHexDigitsWithNothingInClear) {
    const std::string id = computeDeviceId();
    // Two calls give the same id, so nothing varies between reads.
    EXPECT_EQ(id, computeDeviceId());
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[0-9A-F]{16}"))
                    .match(QString::fromStdString(id))
                    .hasMatch())
        << id;
    // Neither the address nor the signature appears in the id in hex, and neither does the serial
    // in either byte order.
    for (const char* fact : {"021122334455", "1A2B3C4D", "4D3C2B1A", "000906EA"})
        EXPECT_EQ(id.find(fact), std::string::npos) << fact;
}

TEST_F(DeviceId, ChangesWithEachFact) {
    const std::string base = computeDeviceId();
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"processor", [] { sv::host::setFactOverride("cpu.signature", "0x000906EB"); }},
        {"brand", [] { sv::host::setFactOverride("cpu.brand", "Test CPU 2"); }},
        {"volume", [] { sv::host::setFactOverride("volume.serial", "0x1A2B3C4E"); }},
        {"adapter",
         [] { sv::host::setAdapterOverride({adapter(MIB_IF_TYPE_ETHERNET, {0x02, 0x11, 0x22, 0x33, 0x44, 0x56}, "eth0")}); }},
    };
    for (const Case& c : cases) {
        // SetUp runs again so each case changes one fact from the fixture's values. The ASSERT
        // confirms the reset brought back the base id.
        SetUp();
        ASSERT_EQ(computeDeviceId(), base);
        c.change();
        EXPECT_NE(computeDeviceId(), base) << c.name;
    }
}

// The loopback, all-zero and eight-byte adapters are passed over. wlan0 is taken as the first real
// one, and eth1 after it is ignored. Its address matches the fixture's, so the id matches too.
TEST_F(DeviceId, FirstRealAdapterCountsOthersAreSkipped) {
    const std::vector<std::uint8_t> real = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    sv::host::setAdapterOverride({
        adapter(MIB_IF_TYPE_LOOPBACK, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "lo"),
        adapter(MIB_IF_TYPE_ETHERNET, {0, 0, 0, 0, 0, 0}, "zero"),
        adapter(MIB_IF_TYPE_ETHERNET, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, "long"),
        adapter(IF_TYPE_IEEE80211, real, "wlan0"),
        adapter(MIB_IF_TYPE_ETHERNET, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, "eth1"),
    });
    const DeviceIdInputs in = readDeviceIdInputs();
    EXPECT_TRUE(in.macFound);
    EXPECT_EQ(std::vector<std::uint8_t>(in.macAddress.begin(), in.macAddress.end()), real);
    EXPECT_EQ(computeDeviceId(), "CE3E7A2EF926CA8F");
}

TEST_F(DeviceId, NoAdapterStillGivesAnId) {
    sv::host::setAdapterOverride({});
    const DeviceIdInputs none = readDeviceIdInputs();
    EXPECT_FALSE(none.macFound);
    EXPECT_EQ(none.macAddress, (std::array<std::uint8_t, 6>{}));
    // A loopback-only list gives the same id as no adapter at all, since the loopback one is
    // skipped.
    sv::host::setAdapterOverride({adapter(MIB_IF_TYPE_LOOPBACK, {1, 2, 3, 4, 5, 6}, "lo")});
    const std::string onlyLoopback = computeDeviceId();
    EXPECT_EQ(onlyLoopback.size(), 16u);
    sv::host::setAdapterOverride({});
    EXPECT_EQ(computeDeviceId(), onlyLoopback);
}

// Seven adapters, six of them loopback ahead of the real one, still give the single-adapter id.
TEST_F(DeviceId, ManyAdaptersNeedTheLargerBuffer) {
    std::vector<AdapterFacts> many;
    for (int i = 0; i < 6; ++i) many.push_back(adapter(MIB_IF_TYPE_LOOPBACK, {1, 2, 3, 4, 5, std::uint8_t(i)}, "lo"));
    many.push_back(adapter(MIB_IF_TYPE_ETHERNET, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, "eth9"));
    sv::host::setAdapterOverride(many);
    EXPECT_EQ(computeDeviceId(), "CE3E7A2EF926CA8F");
}

}  // namespace
