/*
 * Checks small platform pieces against Windows behaviour: Win32 errors as HRESULTs, GUID text,
 * UTF-16 conversion and hashing, atomic file writes under the test's host root, and fault points
 * that make named calls fail a set number of times, armed in process or through a file a child
 * process reads.
 */
#include <fstream>

#include "platform/faults.h"
#include "platform/guid.h"
#include "platform/hostroot.h"
#include "platform/wintypes.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

TEST(Codes, Win32ErrorsBecomeHresultsAsOnWindows) {
    struct Case { DWORD error; std::uint32_t hr; };
    // The code sits in the low 16 bits under facility 7 with the failure bit set:
    // ERROR_ALREADY_EXISTS, 183 or 0xB7, becomes 0x800700B7; ERROR_SUCCESS stays 0.
    for (auto c : {Case{ERROR_SUCCESS, 0u}, Case{ERROR_FILE_NOT_FOUND, 0x80070002u},
                   Case{ERROR_ACCESS_DENIED, 0x80070005u}, Case{ERROR_ALREADY_EXISTS, 0x800700B7u},
                   Case{ERROR_HOTKEY_ALREADY_REGISTERED, 0x80070581u}})
        EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(c.error)), c.hr) << c.error;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_TRUE(FAILED(E_FAIL));
    // S_FALSE counts as success because only the top bit decides.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Guid, TextFormRoundTripsAndRejectsOtherShapes) {
    auto g = sv::guidFromString("{bcde0395-e52f-467c-8e3d-c4579291692e}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0xBCDE0395u);
    EXPECT_EQ(g->Data4[7], 0x2E);
    // Lowercase input is accepted, and printing always gives the braced uppercase form.
    EXPECT_EQ(sv::guidToString(*g), "{BCDE0395-E52F-467C-8E3D-C4579291692E}");
    // Rejected in turn: empty, no braces, one digit short, a letter in place of a hyphen, a
    // non-hex digit.
    for (const char* bad : {"", "bcde0395-e52f-467c-8e3d-c4579291692e", "{bcde0395-e52f-467c-8e3d-c4579291692}",
                            "{bcde0395xe52f-467c-8e3d-c4579291692e}", "{bcde0395-e52f-467c-8e3d-c4579291692g}"})
        EXPECT_FALSE(sv::guidFromString(bad)) << bad;
    GUID a = sv::newGuid(), b = sv::newGuid();
    EXPECT_NE(a, b);
    EXPECT_EQ(sv::guidFromString(sv::guidToString(a)), a);
    // The top nibble of Data3 is the version, and new GUIDs carry 4.
    EXPECT_EQ((a.Data3 >> 12), 4);
}

TEST(WString, Utf16ConversionsAndAsciiLowering) {
    std::u16string s = u"Lautsprecher (Realtek\u00AE) \U0001F3B5";
    EXPECT_EQ(sv::fromUtf8(sv::toUtf8(s)), s);
    // Only ASCII letters change, so Ä stays as it is.
    EXPECT_EQ(sv::asciiLower(std::u16string_view(u"ÄBC Speakers")), u"Äbc speakers");
    EXPECT_TRUE(sv::equalsIgnoreAsciiCase(u"CABLE Input", u"cable input"));
    // FNV-1a over UTF-16 units, low byte first: "a" is 0x61 0x00.
    std::uint64_t h = 14695981039346656037ull;
    h = (h ^ 0x61) * 1099511628211ull;
    h = (h ^ 0x00) * 1099511628211ull;
    EXPECT_EQ(sv::fnv1a64(u"a"), h);
}

class HostRoot : public svtest::HostRootTest {};

TEST_F(HostRoot, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
    auto p = sv::host::pathIn("state/devices.json");
    ASSERT_TRUE(sv::host::writeFileAtomic(p, "one"));
    ASSERT_TRUE(sv::host::writeFileAtomic(p, "two"));
    EXPECT_EQ(sv::host::readFile(p), "two");
    int files = 0;
    // Exactly one entry after two writes shows each write left no temporary file beside the
    // target.
    for (auto& e : std::filesystem::directory_iterator(p.parent_path())) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(sv::host::readFile(root() / "missing"));
}

TEST_F(HostRoot, FaultPointsFailTheGivenNumberOfCalls) {
    // Count 2 fails the next two takes and then reports S_OK; -1 fails until disarmed; unarmed
    // names always give S_OK.
    sv::faults::arm("registry.set", E_ACCESSDENIED, 2);
    EXPECT_EQ(sv::faults::takeHr("registry.set"), E_ACCESSDENIED);
    EXPECT_EQ(sv::faults::takeHr("registry.set"), E_ACCESSDENIED);
    EXPECT_EQ(sv::faults::takeHr("registry.set"), S_OK);
    EXPECT_EQ(sv::faults::takeHr("other"), S_OK);
    sv::faults::arm("audio.start", E_FAIL, -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sv::faults::takeHr("audio.start"), E_FAIL);
    sv::faults::disarm("audio.start");
    EXPECT_EQ(sv::faults::takeHr("audio.start"), S_OK);
}

SV_CHILD(faultFromRootFile) {
    // 0x80070005 is E_ACCESSDENIED, the value armed in the root file.
    return sv::faults::takeHr("policy.setDefault") == static_cast<HRESULT>(0x80070005u) ? 0 : 1;
}

TEST_F(HostRoot, FaultPointsCanBeArmedThroughTheRootForAnotherProcess) {
    // One point per line as name, HRESULT and count; lines starting with # are skipped.
    std::ofstream(root() / "faults.txt") << "# armed by the control tool\npolicy.setDefault 0x80070005 1\n";
    EXPECT_EQ(svtest::runChild("faultFromRootFile"), 0);
}

}  // namespace
