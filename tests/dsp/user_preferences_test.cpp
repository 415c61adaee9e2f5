/*
 * These tests cover how user preferences are read from loose JSON-like text and where the file is
 * looked for. readPreferenceInt and readPreferenceFloat are checked on raw strings, including
 * decimal parsing under comma-decimal locales. UserPreferences is built against a temporary
 * application-data folder: it creates its program folder, reads the keys it finds and keeps
 * defaults for missing or malformed ones. It also falls back to a bare file name when no folder is
 * available. The host fixture points the roaming known folder at a temporary directory, so the
 * default constructor, and AiAnalyzer's copy of the preferences, read from there.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <string>

#include "dsp/ai_analyzer.h"
#include "dsp/user_preferences.h"
#include "platform/faults.h"
#include "platform/knownfolders.h"
#include "sv_test.h"

namespace {

using Sonvari::readPreferenceFloat;
using Sonvari::readPreferenceInt;
using Sonvari::UserPreferences;

// The file is opened in binary mode with truncation, so the bytes land exactly as given and
// earlier contents are discarded.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(UserPreferences, IntegerKeySearch) {
    struct Case {
        const char* text;
        std::int32_t expected;
    };
    // The expected values set out the rule. The first occurrence of the quoted key anywhere is
    // used, even one in value position, and the colon need not follow it directly. Whitespace,
    // tabs and line breaks may precede the number, and a single sign may come right before the
    // digits. Reading stops at the first non-digit, so 3.9 gives 3 and 0x1F gives 0. No digits, or
    // a value outside the 32-bit signed range, yields the fallback.
    const Case cases[] = {
        {R"({"totalSessions": 12})", 12},
        {R"({"totalSessions" : 7})", 7},
        {"{\"totalSessions\"\t:\n\r -42,", -42},
        {R"({"totalSessions":+8})", 8},
        {R"({"totalSessions": "12"})", -1},        // a JSON string is not a number
        {R"({"totalSessions": 3.9})", 3},
        {R"({"totalSessions": 3000000000})", -1},  // out of range
        {R"({"totalSessions": -2147483648})", -2147483647 - 1},
        {R"({"totalSessions": 2147483647})", 2147483647},
        {R"({"totalSessions": 2147483648})", -1},
        {R"({"totalSessions": 99999999999999999999999})", -1},
        {R"({"totalSessions": 12abc})", 12},
        {R"({"totalSessions": abc})", -1},
        {R"({"totalSessions": - 5})", -1},
        {R"({"totalSessions": --5})", -1},
        {R"({"totalSessions": 0x1F})", 0},
        {R"({"totalSessions":)", -1},              // the colon is the last character
        {R"({"totalSessions" 5})", -1},            // no colon after the key
        {R"({"TotalSessions": 5})", -1},           // letter case matters
        {R"({totalSessions: 5})", -1},             // the quotes are part of the key
        {R"({"a": "totalSessions", "b": 9, "totalSessions": 5})", 9},  // first occurrence counts
        {R"({"totalSessions": 4, "totalSessions": 5})", 4},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(readPreferenceInt(c.text, "totalSessions", -1), c.expected) << c.text;
}

TEST(UserPreferences, FloatKeySearch) {
    struct Case {
        const char* text;
        float expected;
    };
    // Unlike the integer reader, these cases accept an exponent (2.5e1 gives 25; a bare 3e gives
    // 3), a hex form (0x10 gives 16) and a leading sign or dot. A value beyond float range such as
    // -1e40 falls back to -23, while 1e38 is kept.
    const Case cases[] = {
        {R"({"globalPreferredLufs": -18.5})", -18.5f},
        {R"({"globalPreferredLufs": -20x})", -20.0f},
        {R"({"globalPreferredLufs": -1e40})", -23.0f},  // out of range
        {R"({"globalPreferredLufs": 1e38})", 1e38f},
        {R"({"globalPreferredLufs": +.5})", 0.5f},
        {R"({"globalPreferredLufs": 2.5e1,})", 25.0f},
        {R"({"globalPreferredLufs": 3e})", 3.0f},
        {R"({"globalPreferredLufs": -16,5})", -16.0f},  // a comma never is a decimal point
        {R"({"globalPreferredLufs": 0x10})", 16.0f},
        {R"({"globalPreferredLufs": "-18"})", -23.0f},
        {R"({"globalPreferredLufs": .})", -23.0f},
        {R"({"globalPreferredLufs": -})", -23.0f},
        {R"({"globalPreferredLufs": })", -23.0f},
        {R"({"globalpreferredlufs": -10})", -23.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readPreferenceFloat(c.text, "globalPreferredLufs", -23.0f), c.expected) << c.text;
}

TEST(UserPreferences, DecimalPointIgnoresTheLocale) {
    // Whatever locale the process runs under, "." is the decimal point.
    const std::string savedC = std::setlocale(LC_ALL, nullptr);
    const std::locale savedCpp = std::locale();
    for (const char* name : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "C.UTF-8"}) {
        // A locale the system lacks is skipped. If none exists, the loop checks nothing.
        if (!std::setlocale(LC_ALL, name)) continue;
        // The C++ locale may throw for a name that setlocale accepted. In that case the C locale
        // alone stays changed and the checks still run.
        try {
            std::locale::global(std::locale(name));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(readPreferenceFloat(R"({"globalPreferredLufs": -18.5})", "globalPreferredLufs", -23.0f), -18.5f)
            << name;
        // Under the German or French locales a comma is the decimal separator, yet the reader must
        // stop at it and give -18.
        EXPECT_EQ(readPreferenceFloat(R"({"globalPreferredLufs": -18,5})", "globalPreferredLufs", -23.0f), -18.0f)
            << name;
    }
    // The C++ global is restored first, then the C locale from the saved name, leaving the process
    // as it was before the test.
    std::locale::global(savedCpp);
    std::setlocale(LC_ALL, savedC.c_str());
}

TEST(UserPreferences, FileInTheProgramFolder) {
    svtest::TempDir dir;
    const auto appData = dir.path() / "Roaming";
    std::filesystem::create_directories(appData);

    // No file: defaults, and the program folder exists afterwards.
    UserPreferences none(appData.string());
    EXPECT_EQ(none.useTotal, 0);
    EXPECT_EQ(none.globalPreferredLufs, -23.0f);
    EXPECT_EQ(none.nightModeManualCount, 0);
    // The constructor creates the program folder even when there is no file to read.
    EXPECT_TRUE(std::filesystem::is_directory(appData / "Sonvari"));
    // The values are compared as filesystem paths rather than as strings.
    EXPECT_EQ(std::filesystem::path(none.path), appData / "Sonvari" / "user_preferences.json");

    writeText(appData / "Sonvari" / "user_preferences.json",
              "{\n  \"totalSessions\": 12,\n  \"globalPreferredLufs\": -18.5\n}\n");
    UserPreferences some(appData.string());
    // The file's totalSessions key is what fills useTotal. nightModeManualCount is absent and
    // stays 0.
    EXPECT_EQ(some.useTotal, 12);
    EXPECT_EQ(some.globalPreferredLufs, -18.5f);
    EXPECT_EQ(some.nightModeManualCount, 0);

    writeText(appData / "Sonvari" / "user_preferences.json",
              R"({"nightModeManualCount": 3, "totalSessions": "x", "globalPreferredLufs": null})");
    // Each key is read on its own, so a string totalSessions and a null level fall back to
    // defaults while the valid count of 3 is kept.
    UserPreferences malformed(appData.string());
    EXPECT_EQ(malformed.useTotal, 0);
    EXPECT_EQ(malformed.globalPreferredLufs, -23.0f);
    EXPECT_EQ(malformed.nightModeManualCount, 3);

    // Bytes that are not text: the search runs over them all, zero bytes included.
    writeText(appData / "Sonvari" / "user_preferences.json", std::string("\0\xff\"totalSessions\"\0:5\0", 21));
    UserPreferences binary(appData.string());
    EXPECT_EQ(binary.useTotal, 5);
}

TEST(UserPreferences, UnusableFolders) {
    svtest::TempDir dir;
    // No application-data folder: the bare name in the current directory.
    UserPreferences bare(std::nullopt);
    EXPECT_EQ(bare.path, "user_preferences.json");
    UserPreferences empty(std::string{});
    EXPECT_EQ(empty.path, "user_preferences.json");

    // A folder that cannot be created (its parent is a file): defaults.
    writeText(dir.path() / "file", "x");
    // The program folder would have to be created under a regular file, which fails. The test
    // expects construction to finish with defaults rather than throw.
    UserPreferences blocked((dir.path() / "file").string());
    EXPECT_EQ(blocked.useTotal, 0);
    EXPECT_EQ(blocked.globalPreferredLufs, -23.0f);

    // The file's place is taken by a folder.
    std::filesystem::create_directories(dir.path() / "Sonvari" / "user_preferences.json");
    // A directory sits where the file should be, so nothing is read and useTotal stays 0.
    UserPreferences folder(dir.path().string());
    EXPECT_EQ(folder.useTotal, 0);
}

// The folder comes from the host's known folders (roaming application data).
class UserPreferencesHost : public svtest::HostRootTest {
protected:
    // The base set-up runs first so root() exists before the roaming folder is created under it
    // and registered as the override.
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        roaming_ = root() / "roaming";
        std::filesystem::create_directories(roaming_);
        sv::host::setKnownFolderOverride(FOLDERID_RoamingAppData, roaming_);
    }
    // The override is cleared before the base tear-down, so it never outlives the test or points
    // at a removed folder.
    void TearDown() override {
        sv::host::setKnownFolderOverride(FOLDERID_RoamingAppData, {});
        svtest::HostRootTest::TearDown();
    }
    std::filesystem::path roaming_;
};

TEST_F(UserPreferencesHost, DefaultFolderIsRoamingAppData) {
    std::filesystem::create_directories(roaming_ / "Sonvari");
    writeText(roaming_ / "Sonvari" / "user_preferences.json",
              R"({"totalSessions": 41, "globalPreferredLufs": -16.25, "nightModeManualCount": 2})");
    // The default constructor takes its folder from the overridden roaming known folder, so it
    // finds the file written above.
    UserPreferences prefs;
    EXPECT_EQ(std::filesystem::path(prefs.path), roaming_ / "Sonvari" / "user_preferences.json");
    EXPECT_EQ(prefs.useTotal, 41);
    EXPECT_EQ(prefs.globalPreferredLufs, -16.25f);
    EXPECT_EQ(prefs.nightModeManualCount, 2);

    // Every bundle carries its own copy, read when it is built.
    Sonvari::AiAnalyzer ai;
    EXPECT_EQ(ai.preferences.useTotal, 41);
}

TEST_F(UserPreferencesHost, ProgramFolderIsCreated) {
    UserPreferences prefs;
    EXPECT_TRUE(std::filesystem::is_directory(roaming_ / "Sonvari"));
    EXPECT_EQ(prefs.useTotal, 0);
}

TEST_F(UserPreferencesHost, ShellFailureGivesTheBareName) {
    // The armed fault makes the known-folder lookup fail with E_FAIL. The preferences then use the
    // bare name, create nothing under roaming and keep the default level.
    sv::faults::arm("shell.knownfolder", E_FAIL);
    UserPreferences prefs;
    EXPECT_EQ(prefs.path, "user_preferences.json");
    EXPECT_FALSE(std::filesystem::exists(roaming_ / "Sonvari"));
    EXPECT_EQ(prefs.globalPreferredLufs, -23.0f);
}

}  // namespace
