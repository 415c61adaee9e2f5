/*
 * Tests the program log writer, starting a fresh child for each scenario because the writer opens
 * its file once per process. The child sets Qt's organization name, application name and version,
 * then reads option pairs. The options are a preview folder, a fixed test clock and a default
 * locale. Each remaining word goes to programLogCallback, and the clock advances 1234 ms after
 * each line. The fixture points XDG_DATA_HOME into the test root and fixes TZ, so the log path and
 * the printed local times are reproducible. The checks cover the session header, CRLF ends,
 * rotation at the size threshold, the preview folder, locale independence, quiet loss and one log
 * per host root.
 */
#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

using svtest::slurp;

// One process logs: args are "[--preview DIR] [--clock FILETIME] [--locale NAME] message...".
// The writer opens its file once per process, so every start is a child.
SV_CHILD(programLog) {
    // The log folder under the data folder is named from these two names, which is why logPath has
    // two equal folder parts. The version appears in the BUILD line.
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
    std::unique_ptr<sv::host::TestClock> clock;
    // i is shared by both loops. The option loop stops at the first word that is not a known
    // option, and every word from there on is logged as a message.
    std::size_t i = 0;
    // i + 1 < size ensures an option always has its value. A single trailing word is treated as a
    // message.
    for (; i + 1 < args.size(); i += 2) {
        if (args[i] == "--preview") {
            uiPreviewOptions().enabled = true;
            uiPreviewOptions().dir = args[i + 1];
        } else if (args[i] == "--clock") {
            clock = std::make_unique<sv::host::TestClock>(std::stoll(args[i + 1]));
        } else if (args[i] == "--locale") {
            QLocale::setDefault(QLocale(QString::fromStdString(args[i + 1])));
        } else {
            break;
        }
    }
    LogCallback log = programLogCallback();
    for (; i < args.size(); ++i) {
        log(QString::fromStdString(args[i]));
        // With kClock, the first line is stamped .250 and the second .250 + 1.234 = 01.484
        // seconds, as the first test expects.
        if (clock) clock->advanceMs(1234);
    }
    return 0;
}


// Creates the parent folders first, then writes n copies of fill. The tests use it to prefill a
// log to an exact size, or to put a file where a folder should be.
void writeBytes(const fs::path& p, std::size_t n, char fill) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, fill);
}

class ProgramLog : public svtest::HostRootTest {
protected:
    // TZ is fixed so that local times in the expected texts do not depend on the machine's zone.
    // The children inherit both variables.
    void SetUp() override {
        HostRootTest::SetUp();
        // The application-data folder of the children lies inside this test's root.
        data_ = root() / "xdg-data";
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ::setenv("TZ", "XYZ-2", 1);
    }
    // Unsetting the variables keeps later tests in this process from inheriting this test's data
    // folder and zone.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("TZ");
        HostRootTest::TearDown();
    }
    fs::path logPath() const { return data_ / "Sonvari" / "Sonvari" / "sonvari.log"; }
    // Each call is a new process running the SV_CHILD entry, so each counts as a new start of the
    // writer.
    int run(const std::vector<std::string>& args) { return svtest::runChild("programLog", args); }

    fs::path data_;
};

// 2026-09-22 19:00:00.250 UTC, 21:00:00.250 in the zone the tests set.
const std::string kClock = "134345772002500000";

TEST_F(ProgramLog, SessionHeaderAndLinesAsWrittenOnWindows) {
    ASSERT_EQ(run({"--clock", kClock, "ENGINE: started", "HEARTBEAT  ws=12MB"}), 0);
    // A session opens with an empty line, then a header with local date and time to the second,
    // then the BUILD line. Each message line is "time | text", and every line ends in CRLF.
    EXPECT_EQ(slurp(logPath()),
              "\r\n"
              "=== Sonvari Session 2026-09-22 21:00:00 ===\r\n"
              "BUILD 2.6.50 rev 2\r\n"
              "21:00:00.250 | ENGINE: started\r\n"
              "21:00:01.484 | HEARTBEAT  ws=12MB\r\n");
}

TEST_F(ProgramLog, EveryStartAddsAHeaderAfterAnEmptyLine) {
    ASSERT_EQ(run({"first"}), 0);
    ASSERT_EQ(run({"second"}), 0);
    const QString text = QString::fromStdString(slurp(logPath()));
    // The pattern matches one whole session. The loop below requires matches to follow each other
    // from offset 0 to the end with no gap, so the file must hold exactly two sessions.
    static const QRegularExpression session(
        QStringLiteral("\r\n=== Sonvari Session \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ===\r\nBUILD 2.6.50 rev 2\r\n"
                       "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| (first|second)\r\n"));
    QRegularExpressionMatchIterator it = session.globalMatch(text);
    QStringList seen;
    qsizetype end = 0;
    while (it.hasNext()) {
        QRegularExpressionMatch m = it.next();
        // Each match must begin where the previous one ended, so any text between sessions fails
        // here.
        EXPECT_EQ(m.capturedStart(), end);
        end = m.capturedEnd();
        seen << m.captured(1);
    }
    EXPECT_EQ(end, text.size());
    EXPECT_EQ(seen, (QStringList{"first", "second"}));
}

TEST_F(ProgramLog, AFileOfFiveMebibytesIsRotatedAtTheFirstLine) {
    // 5242880 is 5 × 1024 × 1024, exactly five mebibytes.
    writeBytes(logPath(), 5242880, 'a');
    writeBytes(fs::path(logPath().string() + ".old"), 10, 'z');
    ASSERT_EQ(run({"after rotation"}), 0);
    // The .old file now has the full old log's size instead of the 10 bytes written before, so
    // rotation overwrites an existing .old.
    EXPECT_EQ(fs::file_size(logPath().string() + ".old"), 5242880u);  // the older copy was replaced
    std::string fresh = slurp(logPath());
    // rfind at position 0 is a prefix test: the new file starts with the session's empty line.
    EXPECT_EQ(fresh.rfind("\r\n=== Sonvari Session ", 0), 0u);
    EXPECT_NE(fresh.find("| after rotation\r\n"), std::string::npos);
}

TEST_F(ProgramLog, AFileJustBelowTheThresholdIsKept) {
    // One byte under the threshold, so the next start appends instead of rotating.
    writeBytes(logPath(), 5242879, 'a');
    ASSERT_EQ(run({"appended"}), 0);
    EXPECT_FALSE(fs::exists(logPath().string() + ".old"));
    std::string text = slurp(logPath());
    EXPECT_EQ(text.find_first_not_of('a'), 5242879u);
    // 22 is the length of the prefix compared: 2 for CRLF, 4 for "=== ", 8 for the name and space,
    // 8 for "Session ". The header therefore starts right after the last 'a'.
    EXPECT_EQ(text.compare(5242879, 22, "\r\n=== Sonvari Session "), 0);
    EXPECT_NE(text.find("| appended\r\n"), std::string::npos);
}

TEST_F(ProgramLog, PreviewModeLogsIntoThePreviewFolder) {
    const fs::path preview = root() / "preview run";
    ASSERT_EQ(run({"--preview", preview.string(), "UI_PREVIEW state=ring"}), 0);
    EXPECT_FALSE(fs::exists(logPath()));
    EXPECT_NE(slurp(preview / "sonvari.log").find("| UI_PREVIEW state=ring\r\n"), std::string::npos);
}

TEST_F(ProgramLog, EmbeddedLineBreaksAndNonAsciiTextAreWrittenAsGiven) {
    ASSERT_EQ(run({"--clock", kClock, "two\nlines", "Lautstärke −23 LUFS"}), 0);
    std::string text = slurp(logPath());
    // A newline inside a message is written as CRLF with no new timestamp. The non-ASCII letters
    // appear as their UTF-8 bytes.
    EXPECT_NE(text.find("21:00:00.250 | two\r\nlines\r\n21:00:01.484 | Lautst\xC3\xA4rke \xE2\x88\x92"
                        "23 LUFS\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);  // no byte-order mark
}

TEST_F(ProgramLog, NumbersIgnoreTheUsersLocale) {
    // The header and the stamps must keep ASCII digits and the same format under this Qt default
    // locale.
    ASSERT_EQ(run({"--locale", "ar_EG", "--clock", kClock, "x"}), 0);
    EXPECT_NE(slurp(logPath()).find("=== Sonvari Session 2026-09-22 21:00:00 ===\r\nBUILD 2.6.50 rev 2\r\n"
                                    "21:00:00.250 | x\r\n"),
              std::string::npos);
}

TEST_F(ProgramLog, AnUncreatableFolderLosesTheLinesQuietly) {
    // The data folder is a file, so the log folder cannot be made.
    writeBytes(data_, 3, 'f');
    // The child still ends with 0 even though its lines cannot be written.
    ASSERT_EQ(run({"lost", "also lost"}), 0);
    EXPECT_EQ(slurp(data_), "fff");
}

TEST(ProgramLogFolder, IsQtsApplicationDataLocation) {
    // The writer's folder and Qt's are one: where the settings page opens "the
    // log folder", the log is.
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    // AppDataLocation is built from the organization and application names set just above.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    EXPECT_TRUE(appData.endsWith(QStringLiteral("/Sonvari/Sonvari"))) << appData.toStdString();
}

TEST(UiPreviewOptionsRecord, OneRecordWithDefaults) {
    UiPreviewOptions& a = uiPreviewOptions();
    // uiPreviewOptions returns the same object on every call, so a value set in one place is seen
    // everywhere.
    EXPECT_EQ(&a, &uiPreviewOptions());
    UiPreviewOptions fresh;
    EXPECT_FALSE(fresh.enabled);
    EXPECT_TRUE(fresh.dir.empty());
    EXPECT_FALSE(fresh.interactive);
}

}  // namespace

// The log belongs to the simulated PC: two host roots, two logs, each in its
// user's roaming application data.
TEST(ProgramLogPerHost, EachHostRootHasItsOwnLog) {
    // setenv changes this process's environment, which later tests inherit, so the old value is
    // saved and restored below.
    const char* saved = std::getenv("SONVARI_HOST_ROOT");
    const std::string savedRoot = saved ? saved : "";
    svtest::TempDir first, second;
    for (const auto* dir : {&first, &second}) {
        ::setenv("SONVARI_HOST_ROOT", dir->path().c_str(), 1);
        // The child inherits the variable, so each run logs under its own host root.
        ASSERT_EQ(svtest::runChild("programLog", {"from " + dir->path().filename().string()}), 0);
    }
    if (saved) ::setenv("SONVARI_HOST_ROOT", savedRoot.c_str(), 1);
    else ::unsetenv("SONVARI_HOST_ROOT");
    for (const auto* dir : {&first, &second}) {
        // Here the log lies in the host root's user profile under roaming application data. This
        // test sets no XDG_DATA_HOME.
        const fs::path log = sv::host::userProfile(dir->path()) / "AppData/Roaming/Sonvari/Sonvari/sonvari.log";
        const std::string text = slurp(log);
        EXPECT_NE(text.find("| from " + dir->path().filename().string() + "\r\n"), std::string::npos) << log;
        // Each log must lack the other run's line, which shows the two logs are separate files.
        EXPECT_EQ(text.find("| from " + (dir == &first ? second : first).path().filename().string()),
                  std::string::npos);
    }
}
