/*
 * Tests the host's emulated monitor layout. parseMonitors turns a text spec into monitors with
 * bounds and a work area, setMonitors stores such a list, and monitors() reads it back. When
 * nothing usable is stored, monitors() gives one 1920x1080 screen with a 40-pixel bottom taskbar.
 * The work area is also reached through SystemParametersInfoW, and the control tool prints and
 * replaces the layout; its regsvr and unregsvr commands are checked against the in-process server
 * registry.
 */
#include <fstream>

#include "inproc/inproc_test_module.h"
#include "platform/display.h"
#include "platform/hostroot.h"
#include "platform/inproc.h"
#include "platform/kernel.h"
#include "platform/sysparams.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

namespace fs = std::filesystem;
using sv::host::Monitor;

// Compares all four edges, so each check passes or fails a whole rectangle at once.
bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class Display : public svtest::HostRootTest {};

// A spec is WIDTHxHEIGHT, an optional +X+Y origin and an optional :N taskbar on a side, bottom
// when no side is named; the bar is cut from that side of the work area. For the left case the
// screen spans x -1280 to 0, and a 60-pixel bar moves the work area's left edge to -1280 + 60 =
// -1220.
TEST(MonitorText, ParsesSizesPositionsAndTaskbars) {
    struct Case {
        const char* text;
        RECT bounds;
        RECT work;
    };
    const Case cases[] = {
        {"1920x1080:40", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
        {"1920x1080:40bottom", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
        {"2560x1440+1920+0:48top", {1920, 0, 4480, 1440}, {1920, 48, 4480, 1440}},
        {"1280x1024+-1280+0:60left", {-1280, 0, 0, 1024}, {-1220, 0, 0, 1024}},
        {"1366x768:40right", {0, 0, 1366, 768}, {0, 0, 1326, 768}},
        {"800x600", {0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        auto set = sv::host::parseMonitors(c.text);
        ASSERT_TRUE(set) << c.text;
        ASSERT_EQ(set->size(), 1u) << c.text;
        EXPECT_TRUE(same(set->front().bounds, c.bounds)) << c.text;
        EXPECT_TRUE(same(set->front().work, c.work)) << c.text;
        // Monitors are named by their place in the list, starting at DISPLAY1.
        EXPECT_EQ(set->front().name, "\\\\.\\DISPLAY1");
    }
    // Specs are split on any run of spaces, and spaces at either end are ignored.
    auto two = sv::host::parseMonitors("  2560x1440:48   1920x1080+2560+0 ");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].name, "\\\\.\\DISPLAY2");

    // Refused: empty text, a missing width, height or taskbar size, an unknown side, zero width, a
    // taskbar as tall as the screen, half an origin, trailing words and a negative taskbar.
    for (const char* bad : {"", "   ", "1920", "1920x", "x1080", "1920x1080:", "1920x1080:40middle", "0x1080",
                            "100x100:100", "1920x1080+5", "1920x1080 junk", "1920x1080:-4"})
        EXPECT_FALSE(sv::host::parseMonitors(bad)) << bad;
}

TEST_F(Display, AFreshHostHasAFullHdMonitorWithATaskbar) {
    const auto set = sv::host::monitors();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(same(set[0].bounds, RECT{0, 0, 1920, 1080}));
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_TRUE(same(work, RECT{0, 0, 1920, 1040}));
    // Clearing the error first shows that the failing call itself sets ERROR_INVALID_PARAMETER.
    SetLastError(0);
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Display, TheWorkAreaIsSetOnTheMonitorItLiesOn) {
    ASSERT_TRUE(sv::host::setMonitors(*sv::host::parseMonitors("1920x1080:40 1280x1024+1920+0")));
    // The second monitor spans x 1920 to 3200; this rectangle lies inside it, so only that
    // monitor's work area changes.
    RECT second{1920, 30, 3200, 1024};
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETWORKAREA, 0, &second, SPIF_SENDCHANGE));
    auto set = sv::host::monitors();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(same(set[1].work, second));
    EXPECT_TRUE(same(set[0].work, RECT{0, 0, 1920, 1040}));  // the primary keeps its own

    // It crosses x = 1920, the edge between the two monitors, so the call is refused.
    RECT across{1800, 0, 2000, 100};  // on no single monitor
    SetLastError(0);
    EXPECT_FALSE(SystemParametersInfoW(SPI_SETWORKAREA, 0, &across, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Display, UnusableSetsAreRefusedAndAnUnreadableFileGivesTheDefault) {
    // A work area 900 wide cannot lie inside 800-wide bounds, so this set is refused, as is an
    // empty one.
    Monitor m{"\\\\.\\DISPLAY1", {0, 0, 800, 600}, {0, 0, 900, 600}};
    EXPECT_FALSE(sv::host::setMonitors({m}));
    EXPECT_FALSE(sv::host::setMonitors({}));
    // A monitors.txt that does not parse is not an error for callers: monitors() returns the
    // default layout.
    std::ofstream(root() / "monitors.txt") << "\\\\.\\DISPLAY1 0 0 10 nonsense\n";
    const auto set = sv::host::monitors();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(same(set[0].work, RECT{0, 0, 1920, 1040}));
}

TEST_F(Display, ControlToolListsAndSetsTheScreens) {
    const fs::path tool = svtest::binDir() / "sonvari-host";
    std::string out;
    ASSERT_EQ(svtest::runProgram(tool, {"screens"}, &out), 0) << out;
    EXPECT_EQ(out, "\\\\.\\DISPLAY1  1920x1080+0+0  work area 1920x1040+0+0  primary\n");
    ASSERT_EQ(svtest::runProgram(tool, {"screens", "set", "2560x1440:48top", "1920x1080+2560+0"}, &out), 0) << out;
    auto set = sv::host::monitors();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_TRUE(same(set[0].work, RECT{0, 48, 2560, 1440}));
    // A spec that does not parse exits with 2 and leaves the stored layout as it was.
    EXPECT_EQ(svtest::runProgram(tool, {"screens", "set", "big"}, &out), 2);
    EXPECT_EQ(sv::host::monitors().size(), 2u);
    ASSERT_EQ(svtest::runProgram(tool, {"screens", "reset"}, &out), 0) << out;
    EXPECT_EQ(sv::host::monitors().size(), 1u);
}

// regsvr32 through the control tool, as an installer registers the audio
// processing object.
TEST_F(Display, ControlToolRegistersAndUnregistersInprocServers) {
    const fs::path tool = svtest::binDir() / "sonvari-host";
    const fs::path module = svtest::binDir() / "libsv_test_inproc.so";
    const CLSID clsid = CLSID_TestInprocValue;
    std::string out;
    ASSERT_EQ(svtest::runProgram(tool, {"regsvr", module.string()}, &out), 0) << out;
    EXPECT_NE(out.find("DllRegisterServer in " + module.string() + " succeeded."), std::string::npos) << out;
    auto info = sv::com::inprocServer(clsid);
    ASSERT_TRUE(info);
    // The registry holds the canonical path, so the path given to the tool is canonicalized before
    // comparing.
    EXPECT_EQ(fs::path(sv::toUtf8(info->path)), fs::canonical(module));

    ASSERT_EQ(svtest::runProgram(tool, {"unregsvr", module.string()}, &out), 0) << out;
    EXPECT_FALSE(sv::com::inprocServer(clsid));

    // regsvr32's exit codes: the module does not load, no entry point; and a usage error.
    EXPECT_EQ(svtest::runProgram(tool, {"regsvr", (root() / "missing.so").string()}, &out), 3) << out;
    EXPECT_EQ(svtest::runProgram(tool, {"regsvr", (svtest::binDir() / "libsv_platform.so").string()}, &out), 4) << out;
    EXPECT_EQ(svtest::runProgram(tool, {"unregsvr"}, &out), 2) << out;
    // A registration that fails (its registry writes are refused: the host's faults file arms the tool).
    std::ofstream(root() / "faults.txt") << "registry.create 5 -1\nregistry.set 5 -1\n";
    // The tool exits with 5, the refused error, and prints 0x80070005, the HRESULT form of Win32
    // error 5.
    EXPECT_EQ(svtest::runProgram(tool, {"regsvr", module.string()}, &out), 5) << out;
    EXPECT_NE(out.find("DllRegisterServer in " + module.string() + " failed with 0x80070005"), std::string::npos) << out;
}

}  // namespace
