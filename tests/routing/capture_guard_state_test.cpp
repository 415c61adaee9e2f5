// The capture guard's stored state: the "capGuard" key as other processes and
// earlier passes leave it, read back by loadGuardState.
#include <ctime>

#include "platform/registry.h"
#include "platform/wstring.h"
#include "routing/capture_guard_state.h"
#include "sv_test.h"

namespace {

using namespace Sonvari::CaptureGuard;

// The guard's root key under HKEY_CURRENT_USER; guardKeyPath returns it for a null or empty subkey
// name.
constexpr const char16_t* kGuard = u"Software\\Sonvari\\Sonvari\\capGuard";
// The application key, under which the cable values are looked up in several forms.
constexpr const char16_t* kApp = u"Software\\Sonvari\\Sonvari";

class GuardState_ : public svtest::HostRootTest {};

// Only the exact 20-character form YYYY-MM-DDTHH:MM:SSZ parses; fields are range checked one by
// one (month 1 to 12, day 1 to 31, hour below 24, minute below 60, second up to 60), and a day
// past the month's end runs on into the next month: February 2026 has 28 days, so February 31
// gives March 3.
TEST(GuardTimestamp, ParsesOnlyTheExactShapeAndRunsDaysOn) {
    struct Case {
        const char16_t* text;
        bool ok;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {u"1970-01-01T00:00:00Z", true, 0},
        {u"2026-12-13T07:05:00Z", true, 1797145500},
        {u"2026-02-31T00:00:00Z", true, 1772496000},  // = 2026-03-03
        {u"2024-02-29T23:59:60Z", true, 1709251200},  // leap second runs into March 1st
        {u"2026-13-01T00:00:00Z", false, 0},
        {u"2026-00-10T00:00:00Z", false, 0},
        {u"2026-01-32T00:00:00Z", false, 0},
        {u"2026-01-01T24:00:00Z", false, 0},
        {u"2026-01-01T00:60:00Z", false, 0},
        {u"2026-01-01T00:00:61Z", false, 0},
        {u"2026-01-01T00:00:00", false, 0},    // 19 characters
        {u"2026-01-01T00:00:00Z ", false, 0},  // 21
        {u"2026-01-01 00:00:00Z", false, 0},
        {u"2026-01-0aT00:00:00Z", false, 0},
        {u"+026-01-01T00:00:00Z", false, 0},
    };
    for (const Case& c : cases) {
        // The -7 sentinel shows that a failed parse leaves the output untouched.
        std::int64_t out = -7;
        EXPECT_EQ(parseUtcTimestamp(c.text, out), c.ok) << sv::toUtf8(c.text);
        EXPECT_EQ(out, c.ok ? c.seconds : -7) << sv::toUtf8(c.text);
    }
}

TEST(GuardTimestamp, FormatsTwentyCharactersThatParseBack) {
    EXPECT_EQ(formatUtcTimestamp(0), u"1970-01-01T00:00:00Z");
    EXPECT_EQ(formatUtcTimestamp(1797145500), u"2026-12-13T07:05:00Z");
    // Negative seconds format too: -1 is the last second before the epoch.
    EXPECT_EQ(formatUtcTimestamp(-1), u"1969-12-31T23:59:59Z");
    // Each value must survive format then parse unchanged.
    for (std::int64_t s : {951782400ll, 4102444799ll, 1709251199ll, 86399ll}) {
        std::int64_t back = 0;
        ASSERT_TRUE(parseUtcTimestamp(formatUtcTimestamp(s), back)) << s;
        EXPECT_EQ(back, s);
    }
}

// 1209600 s is 14 × 86400, so a snapshot exactly fourteen days old is still fresh and one second
// older is not; times up to exactly one day in the future also count as fresh.
TEST(GuardTimestamp, FreshForFourteenDaysAndOneDayAhead) {
    const std::int64_t now = 1800000000;
    EXPECT_TRUE(snapshotTimeFresh(now - 1209600, now));
    EXPECT_FALSE(snapshotTimeFresh(now - 1209601, now));
    EXPECT_TRUE(snapshotTimeFresh(now + 86400, now));
    EXPECT_FALSE(snapshotTimeFresh(now + 86401, now));
    // Zero is rejected even though it is only 100 s before now.
    EXPECT_FALSE(snapshotTimeFresh(0, 100));  // the epoch itself is never fresh
    // unixNowSeconds must agree with the C library clock within 5 s.
    EXPECT_NEAR(static_cast<double>(unixNowSeconds()), static_cast<double>(time(nullptr)), 5.0);
}

// Every mapping answers for any index, including out-of-range ones: names and tags fall back to
// the renComms entry, roleFlow falls back to capture, hintWord to an empty word, reasonWord to "?"
// and actionWord to "none".
TEST(GuardWords, MappingsAreTotal) {
    EXPECT_EQ(std::u16string(roleRegistryName(1)), u"capMultimedia");
    EXPECT_EQ(std::u16string(roleRegistryName(7)), u"renComms");
    EXPECT_EQ(std::u16string(roleLogTag(2)), u"cap/comms");
    EXPECT_EQ(std::u16string(roleLogTag(-1)), u"ren/comms");
    EXPECT_EQ(roleFlow(3), eRender);
    EXPECT_EQ(roleFlow(9), eCapture);
    EXPECT_EQ(roleWindowsRole(1), eMultimedia);
    EXPECT_EQ(roleWindowsRole(3), eCommunications);
    EXPECT_EQ(std::u16string(hintWord(4)), u"rennone");
    EXPECT_EQ(std::u16string(hintWord(5)), u"");
    EXPECT_EQ(std::u16string(reasonWord(10)), u"deliberate");
    EXPECT_EQ(std::u16string(reasonWord(11)), u"?");
    EXPECT_EQ(std::u16string(actionWord(6)), u"user");
    EXPECT_EQ(std::u16string(actionWord(-1)), u"none");
    // A null or empty subkey gives the root path; a name is appended after a backslash.
    EXPECT_EQ(guardKeyPath(nullptr), kGuard);
    EXPECT_EQ(guardKeyPath(u""), kGuard);
    EXPECT_EQ(guardKeyPath(u"snap"), std::u16string(kGuard) + u"\\snap");
}

TEST_F(GuardState_, EmptyKeyLoadsEmpty) {
    const GuardState s = loadGuardState();
    EXPECT_FALSE(s.snapPending);
    EXPECT_FALSE(s.snapFresh);
    // Every per-role array has kRoleCount entries, and all of them must start empty.
    for (int r = 0; r < kRoleCount; ++r) {
        EXPECT_TRUE(s.snapIds[r].empty() && s.snapNames[r].empty() && s.fixed[r].empty() && s.ack[r].empty() &&
                    s.hinted[r].empty() && s.deliberate[r].empty());
    }
    EXPECT_TRUE(s.knownCableIds.empty());
    EXPECT_TRUE(s.restoreConsoleId.empty() && s.realDeviceId.empty());
}

TEST_F(GuardState_, WrittenStateLoadsBackWithStoredForms) {
    // Snapshot ids and names go under the "snap" subkey; a null subkey writes to the guard root
    // itself.
    ASSERT_TRUE(writeGuardString(u"snap", u"capConsoleId", u"{mic}"));
    ASSERT_TRUE(writeGuardString(u"snap", u"capConsoleName", u"Microphone (Realtek(R) Audio)"));
    ASSERT_TRUE(writeGuardString(u"snap", u"renCommsId", u""));
    // Written 60 s in the past, well inside the fourteen-day window, so the load reports
    // snapFresh.
    ASSERT_TRUE(writeGuardString(nullptr, u"snapTime", formatUtcTimestamp(unixNowSeconds() - 60)));
    ASSERT_TRUE(writeGuardDword(nullptr, u"snapPending", 1));
    ASSERT_TRUE(writeGuardMultiString(nullptr, u"knownCableIds", {u"{a}", u"{bb}"}));
    markRole(u"fixed", capComms, u"{cable-out}");
    markRole(u"hinted", renComms, u"{cable-in}|ren");
    markRole(u"ack", 7, u"{x}");  // out-of-range roles store as renComms
    markRole(u"deliberate", capMultimedia, u"{y}");

    const GuardState s = loadGuardState();
    EXPECT_TRUE(s.snapPending);
    EXPECT_TRUE(s.snapFresh);
    EXPECT_EQ(s.snapIds[capConsole], u"{mic}");
    EXPECT_EQ(s.snapNames[capConsole], u"Microphone (Realtek(R) Audio)");
    EXPECT_EQ(s.fixed[capComms], u"{cable-out}");
    EXPECT_EQ(s.hinted[renComms], u"{cable-in}|ren");
    EXPECT_EQ(s.ack[renComms], u"{x}");
    EXPECT_EQ(s.deliberate[capMultimedia], u"{y}");
    EXPECT_EQ(s.knownCableIds, (std::vector<std::u16string>{u"{a}", u"{bb}"}));

    // Stored forms as Windows keeps them.
    auto sz = sv::reg::readValue(HKEY_CURRENT_USER, std::u16string(kGuard) + u"\\snap", u"capConsoleId");
    ASSERT_TRUE(sz);
    EXPECT_EQ(sz->type, REG_SZ);
    // REG_SZ holds UTF-16 with its terminator: "{mic}" is 5 characters plus the zero, 6 × 2 = 12
    // bytes.
    EXPECT_EQ(sz->data.size(), 12u);  // 5 characters and the zero
    auto empty = sv::reg::readValue(HKEY_CURRENT_USER, std::u16string(kGuard) + u"\\snap", u"renCommsId");
    ASSERT_TRUE(empty);
    // An empty string still stores its 2-byte terminator.
    EXPECT_EQ(empty->data.size(), 2u);
    auto multi = sv::reg::readValue(HKEY_CURRENT_USER, kGuard, u"knownCableIds");
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->type, REG_MULTI_SZ);
    // Each string is stored with its zero and the list ends with one more: "{a}" 3+1, "{bb}" 4+1,
    // final zero 1, so 10 characters × 2 bytes.
    EXPECT_EQ(multi->data.size(), (4u + 5u + 1u) * 2u);

    std::vector<std::u16string> lines;
    // markSnapshotDone clears snapPending and reports it through the log it is given.
    markSnapshotDone([&](const std::u16string& l) { lines.push_back(l); });
    EXPECT_FALSE(loadGuardState().snapPending);
    EXPECT_EQ(lines, std::vector<std::u16string>{u"CAPTURE_GUARD snapshot done (snapPending=0)"});
    markSnapshotDone(nullptr);  // an empty log is fine
}

// Each case stores a single malformed value in an otherwise empty key, and the loader must treat
// that field as if it were missing rather than fail.
TEST_F(GuardState_, WrongTypesStaleTimesAndOverlongValuesReadAsAbsent) {
    struct Case {
        const char* what;
        std::function<void()> store;
        std::function<bool(const GuardState&)> absent;
    };
    const Case cases[] = {
        {"snapPending as text", [] { sv::reg::writeString(HKEY_CURRENT_USER, kGuard, u"snapPending", u"1"); },
         [](const GuardState& s) { return !s.snapPending; }},
        {"snapPending 2", [] { writeGuardDword(nullptr, u"snapPending", 2); },
         [](const GuardState& s) { return !s.snapPending; }},
        {"stale time", [] { writeGuardString(nullptr, u"snapTime", formatUtcTimestamp(unixNowSeconds() - 1209700)); },
         [](const GuardState& s) { return !s.snapFresh; }},
        {"epoch time", [] { writeGuardString(nullptr, u"snapTime", u"1970-01-01T00:00:00Z"); },
         [](const GuardState& s) { return !s.snapFresh; }},
        {"marker as dword", [] { sv::reg::writeDword(HKEY_CURRENT_USER, std::u16string(kGuard) + u"\\fixed", u"capConsole", 5); },
         [](const GuardState& s) { return s.fixed[0].empty(); }},
        {"marker as expandable text",
         [] { sv::reg::writeString(HKEY_CURRENT_USER, std::u16string(kGuard) + u"\\ack", u"capConsole", u"{x}", REG_EXPAND_SZ); },
         [](const GuardState& s) { return s.ack[0].empty(); }},
        {"1024 characters", [] { writeGuardString(u"snap", u"capCommsId", std::u16string(1024, u'x')); },
         [](const GuardState& s) { return s.snapIds[capComms].empty(); }},
        {"known ids as text", [] { writeGuardString(nullptr, u"knownCableIds", u"{a}"); },
         [](const GuardState& s) { return s.knownCableIds.empty(); }},
    };
    for (const Case& c : cases) {
        // The registry layer is reset and the guard tree deleted before each case, so no case sees
        // another case's values.
        sv::reg::resetForTests();
        RegDeleteTreeW(HKEY_CURRENT_USER, kGuard);
        c.store();
        EXPECT_TRUE(c.absent(loadGuardState())) << c.what;
    }
    // 1023 characters still fit the buffer.
    writeGuardString(u"snap", u"capCommsId", std::u16string(1023, u'y'));
    // Together with the 1024-character case this puts the read limit at 1023 characters.
    EXPECT_EQ(loadGuardState().snapIds[capComms].size(), 1023u);
}

TEST_F(GuardState_, KnownCableIdsStopAtTheFirstEmptyString) {
    // Reading stops at the first empty string, so "{c}" after it is lost.
    ASSERT_TRUE(writeGuardMultiString(nullptr, u"knownCableIds", {u"{a}", u"", u"{c}"}));
    EXPECT_EQ(loadGuardState().knownCableIds, std::vector<std::u16string>{u"{a}"});
    // A list stored without its terminating zeros still reads.
    sv::reg::Value raw{REG_MULTI_SZ, {'{', 0, 'q', 0, '}', 0}};
    sv::reg::writeValue(HKEY_CURRENT_USER, kGuard, u"knownCableIds", raw);
    EXPECT_EQ(readGuardMultiString(nullptr, u"knownCableIds"), std::vector<std::u16string>{u"{q}"});
}

// The lookup order is the value in the cable subkey, then a value named "cable/..." in the app
// key, then one named "cable\..." in the app key; an empty value in an earlier place falls through
// to the next one.
TEST_F(GuardState_, CableValuesComeFromTheFirstNonEmptyPlace) {
    const std::u16string cable = std::u16string(kApp) + u"\\cable";
    EXPECT_TRUE(readCableValue(u"realDeviceId").empty());
    sv::reg::writeString(HKEY_CURRENT_USER, kApp, u"cable\\realDeviceId", u"{backslash}");
    EXPECT_EQ(readCableValue(u"realDeviceId"), u"{backslash}");
    sv::reg::writeString(HKEY_CURRENT_USER, kApp, u"cable/realDeviceId", u"{slash}");
    // The slash name now outranks the backslash name written earlier.
    EXPECT_EQ(readCableValue(u"realDeviceId"), u"{slash}");
    sv::reg::writeString(HKEY_CURRENT_USER, cable, u"realDeviceId", u"");  // empty: skipped
    EXPECT_EQ(readCableValue(u"realDeviceId"), u"{slash}");
    // A non-empty value in the cable subkey wins over both flat names, and its expandable type is
    // read as raw text.
    sv::reg::writeString(HKEY_CURRENT_USER, cable, u"realDeviceId", u"%X%\\{sub}", REG_EXPAND_SZ);
    EXPECT_EQ(readCableValue(u"realDeviceId"), u"%X%\\{sub}");  // not expanded
    sv::reg::writeString(HKEY_CURRENT_USER, cable, u"restoreConsoleId", u"{console}");
    // loadGuardState fills realDeviceId and restoreConsoleId through the same lookup.
    const GuardState s = loadGuardState();
    EXPECT_EQ(s.realDeviceId, u"%X%\\{sub}");
    EXPECT_EQ(s.restoreConsoleId, u"{console}");
}

}  // namespace
