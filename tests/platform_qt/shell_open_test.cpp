/*
 * Checks two links between Qt and the host. First, sv::qt::openUrl and openFolder hand their
 * requests to the host's shell, which records each attempt. Second, Qt's writable standard
 * locations resolve to the host user's folders inside the current host root. The fixture makes
 * sure the Qt application exists and unsets SONVARI_HOST_XDG_OPEN before each test.
 */
#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdlib>

#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/qt/shell.h"
#include "platform/shell.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

namespace fs = std::filesystem;

class QtOnTheHost : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        ::unsetenv("SONVARI_HOST_XDG_OPEN");
    }
};

TEST_F(QtOnTheHost, PagesAndFoldersOpenThroughTheShellRecord) {
    EXPECT_TRUE(sv::qt::openUrl(QUrl(QStringLiteral("https://example.org/help?topic=cable&x=1"))));
    EXPECT_TRUE(sv::qt::openFolder(QString::fromStdString(root().string())));
    EXPECT_FALSE(sv::qt::openFolder(QString::fromStdString((root() / "missing").string())));
    EXPECT_FALSE(sv::qt::openUrl(QUrl()));

    // Four calls make three records: the empty URL is refused without a record, and the missing
    // folder is recorded as failed with ERROR_FILE_NOT_FOUND.
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].verb, "open");
    EXPECT_EQ(records[0].file, "https://example.org/help?topic=cable&x=1");
    EXPECT_EQ(records[0].outcome, "done");
    EXPECT_FALSE(records[0].handedOver);
    EXPECT_EQ(records[1].file, root().string());
    EXPECT_EQ(records[1].outcome, "done");
    EXPECT_EQ(records[2].outcome, "failed");
    EXPECT_EQ(records[2].error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// The program's files, written through Qt's folders, and %APPDATA% are one
// folder inside the host root, and each root has its own.
TEST_F(QtOnTheHost, QtsFoldersAreTheHostUsersFolders) {
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    const fs::path appData = sv::host::userProfile(root()) / "AppData";
    auto qtFolder = [](QStandardPaths::StandardLocation l) {
        return fs::path(QStandardPaths::writableLocation(l).toStdString());
    };
    EXPECT_EQ(qtFolder(QStandardPaths::AppDataLocation), appData / "Roaming" / "Sonvari" / "Sonvari");
    // GenericDataLocation equals the host's RoamingAppData known folder, while the config and
    // cache locations sit under Local.
    EXPECT_EQ(qtFolder(QStandardPaths::GenericDataLocation), *sv::host::knownFolder(FOLDERID_RoamingAppData));
    EXPECT_EQ(qtFolder(QStandardPaths::GenericConfigLocation), appData / "Local");
    EXPECT_EQ(qtFolder(QStandardPaths::GenericCacheLocation), appData / "Local" / "cache");

    svtest::TempDir other;
    // Switching the root changes Qt's folder at once, without a new application object. The
    // fixture's root is restored before other goes out of scope.
    sv::host::setRoot(other.path());
    EXPECT_EQ(qtFolder(QStandardPaths::AppDataLocation),
              sv::host::userProfile(other.path()) / "AppData" / "Roaming" / "Sonvari" / "Sonvari");
    sv::host::setRoot(root());
}

}  // namespace
