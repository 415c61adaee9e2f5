/*
 * Checks that loading the private preview hive sends HKCU writes into a hive file instead of the
 * user's registry. Each check runs a child process through the SV_CHILD hook. The child loads the
 * hive, then writes or reads values. The parent then checks the file, the user's own registry and
 * the child's printed output. The parent seeds or deletes the theme values first, so the read path
 * shows whether they were copied into the hive. Fault points armed in the child force single steps
 * to fail, so each error text can be checked.
 */
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/preview_hive.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

// This is the theme key whose two light-theme values the read path prints. The parent sets or
// deletes it in the user's registry before it starts a child.
constexpr const char16_t* kPersonalize = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
using svtest::kAppKey;

// args: hive path (Windows form), then "write" or "read", then optionally a
// fault point and code to arm first. Prints the error text
// on failure; "read" prints the value a first run wrote, or "none".
SV_CHILD(previewHive) {
    // Arming happens before the load, so a failing step inside loadPrivatePreviewHive is hit. For
    // example, "read registry.loadappkey 5 1" makes the load fail and print "RegLoadAppKey failed:
    // 5".
    if (args.size() >= 5) sv::faults::arm(args[2], std::stoll(args[3]), std::stoi(args[4]));
    std::string error;
    // A failed load gives exit code 3 with the error text on stdout, which FailuresGiveTheirTexts
    // compares. After a successful load, the registry calls below see the overridden HKCU.
    if (!loadPrivatePreviewHive(sv::fromUtf8(args.at(0)), error)) {
        std::printf("%s\n", error.c_str());
        return 3;
    }
    // A nonzero result from the write becomes exit code 4, so a write failure is told apart from a
    // load failure.
    if (args.at(1) == "write") return sv::reg::writeDword(HKEY_CURRENT_USER, kAppKey, u"normMode", 1) == 0 ? 0 : 4;
    if (args.at(1) == "read") {
        auto v = sv::reg::readDword(HKEY_CURRENT_USER, kAppKey, u"normMode");
        // A missing value prints "none", so a fresh hive and an empty copy can both be checked by
        // text.
        std::printf("%s\n", v ? std::to_string(*v).c_str() : "none");
        // These values are in the hive only if the loader copied them from the user's registry.
        auto light = sv::reg::readDword(HKEY_CURRENT_USER, kPersonalize, u"AppsUseLightTheme");
        auto system = sv::reg::readDword(HKEY_CURRENT_USER, kPersonalize, u"SystemUsesLightTheme");
        std::printf("apps=%s system=%s\n", light ? std::to_string(*light).c_str() : "none",
                    system ? std::to_string(*system).c_str() : "none");
    }
    // A mode other than "write" or "read" does nothing and still ends with 0.
    return 0;
}

class PreviewHive : public svtest::HostRootTest {};

// Turns every '/' into '\\', so the child gets the path in Windows form. For example,
// "a/b/preview_hkcu.dat" becomes "a\\b\\preview_hkcu.dat".
std::string windowsForm(const fs::path& p) {
    std::string s = p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

TEST_F(PreviewHive, SettingsGoToTheHiveFileAndSurviveTheRun) {
    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    // Apps 0 and system 1 differ from each other, so the second run's "apps=0 system=1" shows each
    // value was copied to its own name.
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, kPersonalize, u"AppsUseLightTheme", 0), 0);
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, kPersonalize, u"SystemUsesLightTheme", 1), 0);
    sv::reg::resetForTests();
    const std::string hive = windowsForm(dir / "preview_hkcu.dat");

    std::string out;
    ASSERT_EQ(svtest::runProgram(svtest::selfExe(), {"--sv-child", "previewHive", hive, "write"}, &out), 0) << out;
    EXPECT_TRUE(fs::exists(dir / "preview_hkcu.dat"));
    // The user's registry is untouched.
    sv::reg::resetForTests();
    EXPECT_FALSE(sv::reg::readDword(HKEY_CURRENT_USER, kAppKey, u"normMode").has_value());

    // A second run with the same folder finds what the first left, and the theme copied.
    ASSERT_EQ(svtest::runProgram(svtest::selfExe(), {"--sv-child", "previewHive", hive, "read"}, &out), 0) << out;
    // "1" is the normMode the first run left in the hive file. The theme pair is what the parent
    // seeded before the first run.
    EXPECT_EQ(out, "1\napps=0 system=1\n");
}

TEST_F(PreviewHive, ThemeValuesThatCannotBeReadAreNotCopied) {
    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    // Deleting the whole theme key leaves the loader nothing to copy. The fresh hive also lacks
    // normMode, so all three values print "none".
    RegDeleteTreeW(HKEY_CURRENT_USER, kPersonalize);
    sv::reg::resetForTests();
    std::string out;
    ASSERT_EQ(svtest::runProgram(svtest::selfExe(),
                                 {"--sv-child", "previewHive", windowsForm(dir / "preview_hkcu.dat"), "read"}, &out),
              0)
        << out;
    EXPECT_EQ(out, "none\napps=none system=none\n");
}

TEST_F(PreviewHive, FailuresGiveTheirTexts) {
    std::string out;
    // The folder does not exist: the hive cannot be created.
    EXPECT_EQ(svtest::runProgram(svtest::selfExe(),
                                 {"--sv-child", "previewHive", windowsForm(root() / "missing" / "preview_hkcu.dat"),
                                  "read"},
                                 &out),
              3);
    // Without the folder, the load itself fails, before any fault is armed.
    EXPECT_EQ(out, "RegLoadAppKey failed: 3\n");

    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    const std::string hive = windowsForm(dir / "preview_hkcu.dat");
    struct Case {
        const char* point;
        const char* count;  // the theme read opens a key before the check does
        const char* text;
    };
    // Each case arms one registry step to fail with code 5, and the printed text names that step.
    // For registry.open the count is 2, which is why the struct comment notes the extra open.
    for (const Case& c : {Case{"registry.loadappkey", "1", "RegLoadAppKey failed: 5\n"},
                          Case{"registry.create", "1", "marker key in the private hive failed: 5\n"},
                          Case{"registry.override", "1", "RegOverridePredefKey failed: 5\n"},
                          Case{"registry.open", "2", "HKCU does not show the private hive after the override\n"}}) {
        EXPECT_EQ(svtest::runProgram(svtest::selfExe(), {"--sv-child", "previewHive", hive, "read", c.point, "5", c.count},
                                     &out),
                  3)
            << c.point;
        EXPECT_EQ(out, c.text) << c.point;
    }
}

}  // namespace
