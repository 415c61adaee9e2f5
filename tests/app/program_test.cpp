// The built desktop program, run as a separate process with a private host root.
#include <QImage>

#include "platform/hostroot.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "program_runner.h"

namespace fs = std::filesystem;

namespace {

using svtest::kAppKey;

using svtest::Program;
using svtest::Running;
using svtest::slurp;

TEST_F(Program, InvalidPreviewOptionsEndWithTwoAndLeaveNothing) {
    setenv("SONVARI_UI_PREVIEW", "1", 1);
    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    // Naming a folder without an output picture is an invalid preview, and the run must end with
    // 2.
    EXPECT_EQ(run({"--ui-preview", "--ui-preview-dir=" + dir.string()}), 2);  // no picture named
    EXPECT_EQ(run(previewArgs(dir, {"--ui-preview-scale=17"})), 2);
    // Invalid options end the run before the hive, the shot, the log or a window is made.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(logPath()));
    EXPECT_TRUE(sv::host::windows().empty());
}

TEST_F(Program, PreviewWithoutItsHiveEndsWithThree) {
    setenv("SONVARI_UI_PREVIEW", "1", 1);
    // The hive cannot be made in a missing folder, so the run ends with 3 and does not create the
    // folder.
    EXPECT_EQ(run(previewArgs(root() / "no-such-folder")), 3);
    EXPECT_FALSE(fs::exists(root() / "no-such-folder"));
}

TEST_F(Program, PreviewRunWorksInItsOwnHiveBesideARunningInstance) {
    makeDumps(5);
    Running first({"--minimized"});
    ASSERT_TRUE(waitForStart(first.pid()));
    // makeDumps gave ages 100 to 104 s, and the program proper kept three of the five.
    EXPECT_EQ(dumpCount(), 3u);  // the program proper pruned the old dumps
    // Rewriting the same five names brings the count back to 5. The count after the preview then
    // shows whether the preview pruned any.
    makeDumps(5);

    setenv("SONVARI_UI_PREVIEW", "1", 1);
    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    std::string out;
    // The handled option has the preview write cableOfferShown, which the checks below find in its
    // hive and not in the user's registry.
    ASSERT_EQ(run(previewArgs(dir, {"--installer-cable-handled"}), &out), 0) << out;
    EXPECT_TRUE(first.alive());  // no single-instance check in a preview

    QImage shot(QString::fromStdString((dir / "shot.png").string()));
    // 380 × 620 is the window size the program proper logs at start.
    EXPECT_EQ(shot.size(), QSize(380, 620));
    EXPECT_EQ(dumpCount(), 5u);  // a preview never prunes
    EXPECT_TRUE(fs::exists(dir / "sonvari.log"));
    // The preview's settings are in its hive, not in the user's registry.
    const std::string hive = slurp(dir / "preview_hkcu.dat");
    EXPECT_NE(hive.find("SonvariPreviewHive"), std::string::npos);
    EXPECT_NE(hive.find("\"normMode\"=dword:00000001"), std::string::npos) << hive;
    EXPECT_NE(hive.find("Sonvari\\ui]\n\"lastMode\"=\"window\""), std::string::npos) << hive;
    EXPECT_NE(hive.find("\"regulationFull\""), std::string::npos) << hive;
    EXPECT_NE(hive.find("\"cableOfferShown\""), std::string::npos) << hive;
    sv::reg::resetForTests();
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"normMode").has_value());
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"cableOfferShown").has_value());
}

TEST_F(Program, DemoMiniScalesTheInterfaceAlsoInAPreview) {
    setenv("SONVARI_UI_PREVIEW", "1", 1);
    fs::path dir = root() / "shots";
    fs::create_directories(dir);
    ASSERT_EQ(run(previewArgs(dir, {"--demo-mini"})), 0);
    // 266 × 434 is 0.7 of 380 × 620: 380 × 0.7 = 266 and 620 × 0.7 = 434.
    EXPECT_EQ(QImage(QString::fromStdString((dir / "shot.png").string())).size(), QSize(266, 434));
    // Only the exact word counts.
    ASSERT_EQ(run(previewArgs(dir, {"--demo-minis", "--DEMO-MINI"})), 0);
    EXPECT_EQ(QImage(QString::fromStdString((dir / "shot.png").string())).size(), QSize(380, 620));
}

TEST_F(Program, InstallerHandOverWritesOrRemovesTheCableValues) {
    // now is taken before the start, so a grace deadline written at start must lie 30 to 90 s past
    // it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    {
        // Leaving the block destroys Running, which kills the program once its window exists, so
        // the values are read after it ends.
        Running p({"--minimized", "--installer-cable-offer", "--installer-cable-handled"});
        ASSERT_TRUE(waitForStart(p.pid()));
    }
    sv::reg::resetForTests();
    auto shown = sv::reg::readString(HKEY_CURRENT_USER, kAppKey, u"cableOfferShown");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, u"true");
    auto grace = sv::reg::readQword(HKEY_CURRENT_USER, kAppKey, u"cableInstallGraceUntilMs");
    ASSERT_TRUE(grace.has_value());
    EXPECT_GE(static_cast<long long>(*grace), now + 30000);
    EXPECT_LE(static_cast<long long>(*grace), now + 90000);

    {  // capitals change nothing
        // Uppercase options are not recognized, so the values from the first block stay.
        Running p({"--minimized", "--INSTALLER-CABLE-OFFER"});
        ASSERT_TRUE(waitForStart(p.pid()));
    }
    sv::reg::resetForTests();
    EXPECT_TRUE(sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"cableOfferShown").has_value());
    {
        // The offer without the handled option removes both values.
        Running p({"--minimized", "--installer-cable-offer"});
        ASSERT_TRUE(waitForStart(p.pid()));
    }
    sv::reg::resetForTests();
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"cableOfferShown").has_value());
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"cableInstallGraceUntilMs").has_value());
}

TEST_F(Program, SecondInstanceWakesTheFirstAndEndsWithZero) {
    Running first({"--minimized"});
    ASSERT_TRUE(waitForStart(first.pid()));
    HWND window = windowOf(first.pid());
    std::string out;
    // The second start with no options must end with 0 instead of becoming a second program.
    EXPECT_EQ(run({}, &out), 0) << out;
    // The first instance's window was brought to the front from its own event
    // loop: it asked for the foreground, which the second start had allowed.
    const std::string granted = "foreground " + sv::host::hwndText(window) + " by " + std::to_string(first.pid());
    EXPECT_TRUE(svtest::waitFor(
        [&] {
            for (const std::string& line : sv::host::foregroundRecord())
                if (line.rfind(granted, 0) == 0) return true;
            return false;
        },
        20000))
        << granted;
    EXPECT_TRUE(first.alive());
    // The second start built no window of its own.
    for (const auto& w : sv::host::windows()) EXPECT_EQ(w.processId, static_cast<DWORD>(first.pid()));
}

TEST_F(Program, AfterTheFirstEndsTheNextStartIsTheProgram) {
    {
        // The first instance is killed at the end of the block. The next start must then run as
        // the program and keep running.
        Running first({"--minimized"});
        ASSERT_TRUE(waitForStart(first.pid()));
    }
    Running next({"--minimized"});
    ASSERT_TRUE(waitForStart(next.pid()));
    EXPECT_TRUE(next.alive());
}

}  // namespace

namespace {

TEST_F(Program, TheProgramLogsItsStartAutostartAndHeartbeat) {
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    // The heartbeat comes after start-up, so once it is in the log, the start and autostart lines
    // are checked in the same text.
    EXPECT_TRUE(svtest::waitFor([&] { return slurp(logPath()).find("HEARTBEAT  ws=") != std::string::npos; }, 30000));
    const std::string log = slurp(logPath());
    EXPECT_NE(log.find("| App starting, window size 380x620\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| AUTOSTART_CONFIG: first=yes present=no updated=yes status=0\r\n"), std::string::npos) << log;
}

}  // namespace
