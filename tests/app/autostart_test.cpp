/*
 * Checks the program's autostart handling, which keeps a per-user Run registry value pointing at
 * the program. Each step (a start, switching on or off, asking whether it is registered, printing
 * the command line) runs in a fresh child process, and the parent then reads the registry and the
 * log. The fixture points XDG_DATA_HOME at a folder for each test, so the child's log lands where
 * log() reads it. A first start writes the value and then the autoConfigDone marker. Later starts
 * keep the user's choice and only bring an existing value up to date.
 */
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/autostart.h"
#include "app/program_log.h"
#include "platform/faults.h"
#include "platform/qt/settings.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

// The Run key path the fixture reads directly, to compare with what the child wrote.
constexpr const char16_t* kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
using svtest::kAppKey;

// One start of the program's autostart handling. args: what to do ("start",
// "on", "off", "registered"), then optionally a fault point to arm.
SV_CHILD(autostart) {
    // argc and argv must outlive the QCoreApplication. The name is a mutable array because argv
    // holds char*.
    int argc = 1;
    char name[] = "Sonvari";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // These two names make AppDataLocation end in /Sonvari/Sonvari, which is the folder the
    // fixture's log() reads.
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    sv::qt::installRegistrySettingsFormat();
    // The optional second argument arms a fault point with 5, and the tests then expect status=5
    // in the log line.
    if (args.size() >= 2) sv::faults::arm(args[1], 5);
    const std::string& what = args.at(0);
    // The exit code is 0 for success or "registered" and 1 otherwise; the parent compares these
    // codes directly.
    if (what == "on" || what == "off") return setAutostart(what == "on") ? 0 : 1;
    if (what == "registered") return isAutostartRegistered() ? 0 : 1;
    if (what == "commandline") {
        // Only the command line and a newline go to stdout, and commandLine() in the fixture keeps
        // the text up to that first newline.
        std::printf("%s\n", autostartCommandLine().toStdString().c_str());
        return 0;
    }
    // The job runs on its own thread; its result is logged back on this one,
    // as one more line in the log.
    const QString logPath = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sonvari.log");
    // Counts AUTOSTART_CONFIG lines in the whole log, and a missing log counts as 0. Comparing
    // against the count taken before the job means a line from an earlier child does not end this
    // one early.
    auto results = [logPath] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count("AUTOSTART_CONFIG") : 0;
    };
    const auto before = results();
    QObject context;
    // context is declared before the event loop runs and lives until exec() returns.
    configureAutostartAsync(&context);
    // If no new log line arrives within 20 s, the child exits with 9, so the parent's
    // ASSERT_EQ(..., 0) fails instead of waiting forever.
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(9); });
    QTimer poll;
    // Every 20 ms, checks for a new AUTOSTART_CONFIG line. An exit code of 0 therefore only means
    // the line appeared; the tests read the line itself for the outcome.
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (results() > before) QCoreApplication::exit(0);
    });
    poll.start(20);
    return app.exec();
}

class Autostart : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        data_ = root() / "data";
        // Each test's log and Qt data paths resolve under root()/data, so tests never see each
        // other's state.
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        svtest::HostRootTest::TearDown();
    }
    // After every child, the parent calls sv::reg::resetForTests before it reads the registry
    // itself.
    int run(const std::string& what, const std::string& fault = {}) {
        std::vector<std::string> args{what};
        if (!fault.empty()) args.push_back(fault);
        const int code = svtest::runChild("autostart", args);
        sv::reg::resetForTests();
        return code;
    }
    std::string log() const {
        // Matches AppDataLocation plus "/sonvari.log" under the XDG_DATA_HOME set in SetUp. The
        // file is read in binary so the "\r\n" line endings the tests match stay intact.
        std::ifstream in(data_ / "Sonvari" / "Sonvari" / "sonvari.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::u16string commandLine() {
        std::string out;
        // Runs this test executable in child mode with "commandline" and captures its stdout.
        svtest::runProgram(svtest::selfExe(), {"--sv-child", "autostart", "commandline"}, &out);
        return sv::fromUtf8(out.substr(0, out.find('\n')));
    }
    std::optional<sv::reg::Value> runValue() { return sv::reg::readValue(HKEY_CURRENT_USER, kRun, u"Sonvari"); }
    // Only the presence of autoConfigDone is checked, not its contents.
    bool done() { return sv::reg::readValue(HKEY_CURRENT_USER, kAppKey, u"autoConfigDone").has_value(); }
    fs::path data_;
};

TEST_F(Autostart, CommandLineIsTheQuotedProgramPathWithMinimized) {
    std::string exe = svtest::selfExe().string();
    for (char& c : exe)
        if (c == '/') c = '\\';
    // The expected text is the executable path with slashes turned into backslashes, wrapped in
    // quotes, followed by " --minimized".
    EXPECT_EQ(commandLine(), sv::fromUtf8("\"" + exe + "\" --minimized"));
}

TEST_F(Autostart, FirstStartTurnsItOnLaterStartsKeepTheUsersChoice) {
    // Fetched before any start, as the exact text the program is expected to write.
    const std::u16string cmd = commandLine();
    ASSERT_EQ(run("start"), 0);
    // On a first start with no value present, the program writes the value, so the line reads
    // first=yes present=no updated=yes.
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=yes present=no updated=yes status=0\r\n"), std::string::npos)
        << log();
    auto value = runValue();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, REG_SZ);
    EXPECT_EQ(value->data, sv::reg::stringBytes(cmd));  // terminating zero included
    EXPECT_TRUE(done());

    // The same value again: nothing to write.
    ASSERT_EQ(run("start"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=no present=yes updated=no status=0\r\n"), std::string::npos);

    // The user switched it off: later starts leave it off.
    ASSERT_EQ(run("off"), 0);
    EXPECT_FALSE(runValue().has_value());
    ASSERT_EQ(run("start"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=no present=no updated=no status=0\r\n"), std::string::npos);
    EXPECT_FALSE(runValue().has_value());
    // The value is absent, so the "registered" child exits with 1.
    EXPECT_EQ(run("registered"), 1);

    // The program moved: the existing value follows it.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kRun, u"Sonvari", u"\"C:\\Old\\Sonvari.exe\" --minimized"), 0);
    ASSERT_EQ(run("start"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=no present=yes updated=yes status=0\r\n"), std::string::npos);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, kRun, u"Sonvari"), cmd);
}

TEST_F(Autostart, FirstStartWithTheValueAlreadyThereOnlyMarksItDone) {
    // A matching value is already there, so the start logs updated=no but still writes the done
    // marker.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kRun, u"Sonvari", commandLine()), 0);
    ASSERT_EQ(run("start"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=yes present=yes updated=no status=0\r\n"), std::string::npos);
    EXPECT_TRUE(done());
}

TEST_F(Autostart, ValueTypes) {
    const std::u16string cmd = commandLine();
    // The same text as REG_EXPAND_SZ is left alone.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kRun, u"Sonvari", cmd, REG_EXPAND_SZ), 0);
    ASSERT_EQ(run("start"), 0);
    EXPECT_EQ(runValue()->type, REG_EXPAND_SZ);
    // Text stored without its terminating zero still compares whole.
    sv::reg::Value bare{REG_SZ, {}};
    // Builds the UTF-16 little-endian bytes without a trailing zero; for example, 'A' (0x0041)
    // becomes 0x41, 0x00.
    for (char16_t c : cmd) {
        bare.data.push_back(static_cast<BYTE>(c & 0xFF));
        bare.data.push_back(static_cast<BYTE>(c >> 8));
    }
    ASSERT_EQ(sv::reg::writeValue(HKEY_CURRENT_USER, kRun, u"Sonvari", bare), 0);
    ASSERT_EQ(run("start"), 0);
    EXPECT_NE(log().find("present=yes updated=no"), std::string::npos);
    // A value of another type is replaced by the text.
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, kRun, u"Sonvari", 1), 0);
    ASSERT_EQ(run("start"), 0);
    EXPECT_EQ(runValue()->type, REG_SZ);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, kRun, u"Sonvari"), cmd);
}

TEST_F(Autostart, RefusedRegistryLeavesTheFirstStartForNextTime) {
    // Even when the registry refuses, the "start" child exits with 0, because it only waits for
    // the log line. The failure shows as status=5 and updated=no.
    ASSERT_EQ(run("start", "registry.create"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=yes present=no updated=no status=5\r\n"), std::string::npos)
        << log();
    EXPECT_FALSE(runValue().has_value());
    EXPECT_FALSE(done());

    // This start logs first=yes again, which proves the earlier refused start left no marker
    // behind.
    ASSERT_EQ(run("start", "registry.set"), 0);
    EXPECT_NE(log().find("AUTOSTART_CONFIG: first=yes present=no updated=no status=5\r\n"), std::string::npos);
    EXPECT_FALSE(done());
}

TEST_F(Autostart, SwitchOnOffAndRefused) {
    // Switching off writes the done marker too, so a later start will not switch autostart back
    // on.
    ASSERT_EQ(run("off"), 0);  // nothing to delete is fine
    EXPECT_NE(log().find("AUTOSTART_SET: on=no status=0\r\n"), std::string::npos);
    EXPECT_TRUE(done());

    ASSERT_EQ(run("on"), 0);
    EXPECT_NE(log().find("AUTOSTART_SET: on=yes status=0\r\n"), std::string::npos);
    EXPECT_EQ(runValue()->type, REG_SZ);
    EXPECT_EQ(run("registered"), 0);

    // With creation refused, "on" exits with 1 and the log says "open failed".
    ASSERT_EQ(run("on", "registry.create"), 1);
    EXPECT_NE(log().find("AUTOSTART_SET: on=yes open failed status=5\r\n"), std::string::npos);
    ASSERT_EQ(run("off", "registry.delete"), 1);
    EXPECT_NE(log().find("AUTOSTART_SET: on=no status=5\r\n"), std::string::npos);
    // The failed delete leaves the value written by the earlier "on" in place.
    EXPECT_TRUE(runValue().has_value());
}

}  // namespace
