/*
 * Checks that the roaming application-data folder reported by SHGetKnownFolderPath is the same as
 * Qt's generic data folder, for several HOME and XDG_DATA_HOME settings. It also checks that this
 * folder plus /Sonvari/Sonvari is Qt's application-data folder. Variable sets or unsets one
 * environment variable and restores the old value when it goes out of scope.
 */
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdlib>
#include <optional>

#include "platform/com.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

class Variable {
public:
    // A null value unsets the variable. Any old value is copied first, so the destructor can put
    // it back.
    Variable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Variable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the caller's name string must outlive the Variable.
    const char* name_;
    std::optional<std::string> old_;
};

QString roaming() {
    PWSTR path = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path), S_OK);
    // A null path gives an empty string, and the returned buffer is freed with CoTaskMemFree
    // either way.
    QString out = path ? QString::fromStdString(sv::toUtf8(path)) : QString();
    CoTaskMemFree(path);
    return out;
}

// %APPDATA%\Sonvari\Sonvari and Qt's application-data folder must be one
// folder, whatever the environment says, since the program writes through one
// and the helper process and the settings page read through the other.
TEST(KnownFoldersAgreeWithQt, RoamingAppDataIsQtsGenericDataFolder) {
    svtest::TempDir dir;
    const std::string base = dir.path().string();
    const std::string home = base + "/home";
    // The doubled and trailing slashes test whether both sides tidy the path the same way.
    const std::string homeUntidy = base + "//home/";
    const std::string data = base + "/data";
    struct Case {
        const char* home;
        const char* xdgData;
    };
    const Case cases[] = {
        {home.c_str(), nullptr},
        {homeUntidy.c_str(), nullptr},
        {home.c_str(), data.c_str()},
        {home.c_str(), ""},
    };
    // These names give AppDataLocation its /Sonvari/Sonvari suffix.
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    for (const Case& c : cases) {
        // Both Variables are destroyed at the end of each pass, so every case starts from the
        // original environment.
        Variable h("HOME", c.home);
        Variable x("XDG_DATA_HOME", c.xdgData);
        const QString ours = roaming();
        EXPECT_EQ(ours, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            << c.home << " " << (c.xdgData ? c.xdgData : "(unset)");
        EXPECT_EQ(ours + QStringLiteral("/Sonvari/Sonvari"),
                  QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    }
}

}  // namespace
