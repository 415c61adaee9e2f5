/*
 * Checks that QSettings in Qt's native format lands in the host's registry. Values go under
 * HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for the system scope, at
 * Software\<organization>\<application>, with groups as subkeys. The tests write through QSettings
 * and read the raw type and bytes with sv::reg, or write raw and read through QSettings, including
 * from child processes declared with SV_CHILD. Each writing QSettings is scoped in a block so that
 * its destructor has flushed before the raw check runs. A fresh object is made whenever changes by
 * another writer have to be seen.
 */
#include <QCoreApplication>
#include <QSettings>

#include "platform/qt/settings.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

const char16_t* kKey = u"Software\\Sonvari\\Sonvari";

// No explicit installation: the first QSettings does it, and a new host root
// per test is followed.
using Settings = svtest::HostRootTest;

// Returns the stored type and bytes of one HKEY_CURRENT_USER value, or nothing when the value is
// absent.
std::optional<sv::reg::Value> raw(const char16_t* sub, const char16_t* name) {
    return sv::reg::readValue(HKEY_CURRENT_USER, sub, name);
}

std::vector<BYTE> sz(std::u16string_view s) { return sv::reg::stringBytes(s); }

TEST_F(Settings, ValuesAreStoredWithQtsWindowsTypes) {
    {
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.setValue("Language", QStringLiteral("de"));
        s.setValue("normMode", 2);
        s.setValue("count", 7u);
        s.setValue("regulationFull", true);
        s.setValue("cableInstallGraceUntilMs", qint64(1700000000123));
        s.setValue("accountEmails", QStringList{"a@x", "b@x"});
        s.setValue("emptyList", QStringList{});
        s.setValue("listWithEmpty", QStringList{"a", ""});
        s.setValue("blob", QByteArray("ab\x01", 3));
        s.setValue("blobWithZero", QByteArray("a\0b", 3));
        s.setValue("at", QStringLiteral("@home"));
        s.setValue("ratio", 0.5);
        s.setValue("cable/realDeviceId", QStringLiteral("{0.0.0.00000000}.{x}"));
        EXPECT_EQ(s.status(), QSettings::NoError);
    }
    struct Case {
        const char16_t* sub;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Integers become little-endian REG_DWORD bytes (2 gives {2, 0, 0, 0}), the qint64 becomes a
    // REG_QWORD, and string lists become REG_MULTI_SZ, an empty list being one UTF-16 terminator
    // {0, 0}. Booleans, doubles and byte arrays are kept as text. A leading @ is doubled ("@home"
    // to "@@home") so it is not read as a type marker. The slash in "cable/realDeviceId" becomes a
    // subkey.
    std::vector<Case> cases = {
        {kKey, u"Language", REG_SZ, sz(u"de")},
        {kKey, u"normMode", REG_DWORD, {2, 0, 0, 0}},
        {kKey, u"count", REG_DWORD, {7, 0, 0, 0}},
        {kKey, u"regulationFull", REG_SZ, sz(u"true")},
        {kKey, u"cableInstallGraceUntilMs", REG_QWORD, {0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0, 0}},
        {kKey, u"accountEmails", REG_MULTI_SZ, sv::reg::multiStringBytes({u"a@x", u"b@x"})},
        {kKey, u"emptyList", REG_MULTI_SZ, {0, 0}},
        {kKey, u"blob", REG_SZ, sz(u"@ByteArray(ab\x01)")},
        {kKey, u"at", REG_SZ, sz(u"@@home")},
        {kKey, u"ratio", REG_SZ, sz(u"0.5")},
        {u"Software\\Sonvari\\Sonvari\\cable", u"realDeviceId", REG_SZ, sz(u"{0.0.0.00000000}.{x}")},
    };
    for (const auto& c : cases) {
        auto v = raw(c.sub, c.name);
        ASSERT_TRUE(v) << sv::toUtf8(c.name);
        EXPECT_EQ(v->type, c.type) << sv::toUtf8(c.name);
        EXPECT_EQ(v->data, c.data) << sv::toUtf8(c.name);
    }
    // Text holding a zero character cannot be REG_SZ: Qt writes REG_BINARY.
    auto zero = raw(kKey, u"blobWithZero");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->type, REG_BINARY);
    // The text form "@ByteArray(a\0b)" has 11 + 3 + 1 = 15 UTF-16 units, which is 30 bytes.
    EXPECT_EQ(zero->data.size(), std::u16string_view(u"@ByteArray(a\0b)", 15).size() * 2);
    // A list with an empty string is kept as one REG_SZ in Qt's variant form.
    auto withEmpty = raw(kKey, u"listWithEmpty");
    ASSERT_TRUE(withEmpty);
    EXPECT_EQ(withEmpty->type, REG_SZ);

    // Reading back restores the types: the REG_DWORD returns as Int, the REG_QWORD as LongLong,
    // and the @-forms as byte arrays and plain text.
    QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
    EXPECT_EQ(s.value("Language").toString(), "de");
    EXPECT_EQ(s.value("normMode").metaType().id(), QMetaType::Int);
    EXPECT_EQ(s.value("normMode").toInt(), 2);
    EXPECT_TRUE(s.value("regulationFull").toBool());
    EXPECT_EQ(s.value("cableInstallGraceUntilMs").metaType().id(), QMetaType::LongLong);
    EXPECT_EQ(s.value("cableInstallGraceUntilMs").toLongLong(), 1700000000123);
    EXPECT_EQ(s.value("accountEmails").toStringList(), (QStringList{"a@x", "b@x"}));
    EXPECT_EQ(s.value("emptyList").toStringList(), QStringList{});
    EXPECT_EQ(s.value("listWithEmpty").toStringList(), (QStringList{"a", ""}));
    EXPECT_EQ(s.value("blob").toByteArray(), QByteArray("ab\x01", 3));
    EXPECT_EQ(s.value("blobWithZero").toByteArray(), QByteArray("a\0b", 3));
    EXPECT_EQ(s.value("at").toString(), "@home");
    EXPECT_EQ(s.value("cable/realDeviceId").toString(), "{0.0.0.00000000}.{x}");
    // The cable subkey is the only group.
    EXPECT_EQ(s.childGroups(), QStringList{"cable"});
}

TEST_F(Settings, EveryNativeConstructorReachesTheRegistry) {
    {
        QSettings a(QSettings::UserScope, "Sonvari", "Sonvari");
        a.setValue("scopeCtor", 1);
        QSettings b(QSettings::NativeFormat, QSettings::UserScope, "Sonvari", "Sonvari");
        b.setValue("formatCtor", 2);
        // Both the scope-only and the NativeFormat constructors are given the registry format.
        EXPECT_EQ(a.format(), sv::qt::registrySettingsFormat());
        EXPECT_EQ(b.format(), sv::qt::registrySettingsFormat());
        // A settings file named by the caller stays a file.
        QSettings file(QString::fromStdString((root() / "own.ini").string()), QSettings::IniFormat);
        file.setValue("x", 1);
    }
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, kKey, u"scopeCtor"), 1u);
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, kKey, u"formatCtor"), 2u);
    // The INI file exists once its object has been destroyed at the end of the block.
    EXPECT_TRUE(std::filesystem::exists(root() / "own.ini"));
}

TEST_F(Settings, DefaultConstructorUsesTheApplicationsKey) {
    // The default constructor takes the organization and application names from the application
    // object, so one must exist first.
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName("Sonvari");
    QCoreApplication::setApplicationName("Sonvari");
    {
        QSettings s;
        EXPECT_EQ(s.format(), sv::qt::registrySettingsFormat());
        s.setValue("ui/lastMode", "tray");
    }
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\ui", u"lastMode"), u"tray");
    {
        QSettings s;
        s.remove("ui/lastMode");
    }
    // The group's key goes with its last value.
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\ui"));
    {
        QSettings s(QSettings::SystemScope);
        // The system scope writes under HKEY_LOCAL_MACHINE with the same path.
        s.setValue("InstallChannel", "store");
    }
    EXPECT_EQ(sv::reg::readString(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallChannel"), u"store");
    // The user scope falls back to the machine's values, as on Windows.
    QSettings user;
    EXPECT_EQ(user.value("InstallChannel").toString(), "store");
}

TEST_F(Settings, RawChangesAreSeenByTheNextSettingsObject) {
    {
        QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
        s.setValue("a", 1);
        s.setValue("b", 2);
    }
    // Another writer changes and removes values behind Qt's back.
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, kKey, u"a", 10), ERROR_SUCCESS);
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kKey, u"c", u"new"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, u"b"), ERROR_SUCCESS);
    {
        QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
        // The new object sees all three raw changes: the rewritten DWORD, the deleted b and the
        // added c.
        EXPECT_EQ(s.value("a").toInt(), 10);
        EXPECT_FALSE(s.contains("b"));
        EXPECT_EQ(s.value("c").toString(), "new");
        s.setValue("d", 4);  // writes only what changed: "c" stays as the other writer left it
    }
    // A raw change made after the last object wrote is read by the next object, and d, written
    // alongside, is still there.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kKey, u"c", u"newer"), ERROR_SUCCESS);
    QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
    EXPECT_EQ(s.value("c").toString(), "newer");
    EXPECT_EQ(s.value("d").toInt(), 4);
}

TEST_F(Settings, KeysCreatedLaterByOthersAreFound) {
    // A key that did not exist when the first QSettings looked.
    {
        QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Later", "App");
        // Looking up a key that does not exist yet must not stick: the object below finds the
        // value once it has been written.
        EXPECT_FALSE(s.contains("x"));
    }
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Later\\App", u"x", u"1"), ERROR_SUCCESS);
    QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Later", "App");
    EXPECT_EQ(s.value("x").toString(), "1");
}

TEST_F(Settings, PrivateHiveOverrideRedirectsSettings) {
    // Written to the normal HKEY_CURRENT_USER before the override. The test then shows it hidden
    // while the override is in place and back once the override is removed.
    sv::reg::writeString(HKEY_CURRENT_USER, kKey, u"Language", u"en");
    auto file = root() / "preview_hkcu.dat";
    HKEY hive = nullptr;
    std::u16string wfile = sv::fromUtf8(file.string());
    // Loads a private hive from a file in the test root. The handle stays open until the end of
    // the test.
    ASSERT_EQ(RegLoadAppKeyW(wfile.c_str(), &hive, KEY_ALL_ACCESS, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, hive), ERROR_SUCCESS);
    {
        QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
        // The private hive does not hold the value written at the top.
        EXPECT_FALSE(s.contains("Language"));
        s.setValue("normMode", 1);
    }
    // The write went into the private hive.
    EXPECT_EQ(sv::reg::readDword(hive, kKey, u"normMode"), 1u);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
    // After the override is removed with nullptr, the normal HKEY_CURRENT_USER holds no normMode.
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, kKey, u"normMode"));
    QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
    EXPECT_EQ(s.value("Language").toString(), "en");
    RegCloseKey(hive);
}

SV_CHILD(settings_writer) {
    // This child does not install the registry format itself; it relies on the two-name
    // constructor to reach the registry. sync flushes the values before the status is checked.
    QSettings s("Sonvari", "Sonvari");
    s.setValue("cable/realDeviceId", QStringLiteral("{0.0.0.00000000}.{child}"));
    s.setValue("cableOfferShown", true);
    s.sync();
    return s.status() == QSettings::NoError ? 0 : 1;
}

SV_CHILD(settings_reader) {
    // This child installs the format explicitly before using it.
    sv::qt::installRegistrySettingsFormat();
    QSettings s(sv::qt::registrySettingsFormat(), QSettings::UserScope, "Sonvari", "Sonvari");
    if (s.value("normMode").toInt() != 2) return 1;
    if (s.value("Language").toString() != "de") return 2;
    return 0;
}

TEST_F(Settings, OtherProcessesSeeSettingsRawAndTheReverse) {
    ASSERT_EQ(svtest::runChild("settings_writer"), 0);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\cable", u"realDeviceId"),
              u"{0.0.0.00000000}.{child}");
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, kKey, u"cableOfferShown"), u"true");

    // Raw writes made here after the writer child has ended. The reader exits 1 or 2 for the first
    // value it finds wrong.
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, kKey, u"normMode", 2), ERROR_SUCCESS);
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, kKey, u"Language", u"de"), ERROR_SUCCESS);
    EXPECT_EQ(svtest::runChild("settings_reader"), 0);
}

}  // namespace
