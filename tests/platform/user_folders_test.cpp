#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/shell.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

namespace fs = std::filesystem;

fs::path roamingOf(const fs::path& root) { return sv::host::userProfile(root) / "AppData" / "Roaming"; }

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Writes where this process finds %APPDATA% into the file args[0].
SV_CHILD(whereIsAppData) {
    std::ofstream(args.at(0)) << sv::host::knownFolder(FOLDERID_RoamingAppData)->string();
    return 0;
}

class UserFolders : public svtest::HostRootTest {
protected:
    std::string childAppData() {
        const fs::path out = root() / "child-appdata.txt";
        EXPECT_EQ(svtest::runChild("whereIsAppData", {out.string()}), 0);
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(UserFolders, ApplicationDataLiesInTheHostRoot) {
    const fs::path roaming = roamingOf(root());
    EXPECT_EQ(sv::host::knownFolder(FOLDERID_RoamingAppData), roaming);
    EXPECT_EQ(sv::host::knownFolder(FOLDERID_LocalAppData), sv::host::userProfile(root()) / "AppData" / "Local");
    EXPECT_EQ(sv::host::environmentVariable(u"APPDATA"), sv::fromUtf8(roaming.string()));
    // What Qt and every other XDG reader of the process see.
    EXPECT_EQ(env("XDG_DATA_HOME"), roaming.string());
    EXPECT_EQ(env("XDG_CONFIG_HOME"), (sv::host::userProfile(root()) / "AppData" / "Local").string());
    EXPECT_EQ(env("SONVARI_HOST_ROOT"), root().string());
    EXPECT_EQ(sv::host::nativePath(u"C:\\Users\\User\\AppData\\Roaming"), roaming);

    svtest::TempDir other;
    sv::host::setRoot(other.path());
    EXPECT_EQ(sv::host::knownFolder(FOLDERID_RoamingAppData), roamingOf(other.path()));
    sv::host::setRoot(root());
    EXPECT_EQ(sv::host::knownFolder(FOLDERID_RoamingAppData), roaming);
}

TEST_F(UserFolders, ARuntimeFolderOnlyWhereTheSessionGivesNone) {
    // Outside a desktop session: a private folder of the root's user.
    const std::string before = env("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    svtest::TempDir other;
    sv::host::setRoot(other.path());
    const fs::path runtime = sv::host::userProfile(other.path()) / "AppData" / "Local" / "Temp" / "runtime";
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), runtime.string());
    EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_all);
    sv::host::setRoot(root());  // it follows the root it was made for
    EXPECT_EQ(env("XDG_RUNTIME_DIR"),
              (sv::host::userProfile(root()) / "AppData" / "Local" / "Temp" / "runtime").string());

    // A session's own folder is kept.
    ::setenv("XDG_RUNTIME_DIR", other.path().c_str(), 1);
    sv::host::setRoot(other.path());
    EXPECT_EQ(env("XDG_RUNTIME_DIR"), other.path().string());
    sv::host::setRoot(root());
    if (before.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
}

TEST_F(UserFolders, ChildProcessesFindTheFoldersOfTheirRoot) {
    EXPECT_EQ(childAppData(), roamingOf(root()).string());

    // A parent that points the folders elsewhere for its children keeps them there.
    const fs::path custom = root() / "custom";
    ::setenv("XDG_DATA_HOME", custom.c_str(), 1);
    EXPECT_EQ(childAppData(), custom.string());
    ::setenv("XDG_DATA_HOME", roamingOf(root()).c_str(), 1);

    // A child sent to another root gets that root's user, whatever it inherited.
    svtest::TempDir other;
    ::setenv("SONVARI_HOST_ROOT", other.path().c_str(), 1);
    const std::string fromOther = childAppData();
    ::setenv("SONVARI_HOST_ROOT", root().c_str(), 1);
    EXPECT_EQ(fromOther, roamingOf(other.path()).string());
}

}  // namespace
