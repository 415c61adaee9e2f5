#include <fstream>
#include <thread>

#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

using Registry = svtest::HostRootTest;
using sv::reg::Value;

HKEY create(HKEY root, const char16_t* sub, REGSAM access = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
}

std::string fileText(const std::filesystem::path& p) { return sv::host::readFile(p).value_or(""); }

TEST_F(Registry, FreshRootIsAHealthyPc) {
    EXPECT_EQ(sv::reg::readString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  u"ProductName"),
              u"Windows 10 Pro");
    EXPECT_TRUE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER,
                                 u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                 u"AppsUseLightTheme"),
              1u);
    std::string text = fileText(root() / "registry" / "HKCU.reg");
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
}

TEST_F(Registry, StoredSizesAndTerminatorsAreWindows) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari");
    std::u16string text = u"C:\\Program Files\\Sonvari";
    auto sz = sv::reg::stringBytes(text);
    ASSERT_EQ(RegSetValueExW(h, u"InstallDir", 0, REG_SZ, sz.data(), static_cast<DWORD>(sz.size())), ERROR_SUCCESS);
    auto multi = sv::reg::multiStringBytes({u"a", u"bc"});
    EXPECT_EQ(multi.size(), (2u + 3u + 1u) * 2u);
    ASSERT_EQ(RegSetValueExW(h, u"List", 0, REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size())),
              ERROR_SUCCESS);
    DWORD dw = 7;
    ASSERT_EQ(RegSetValueExW(h, u"Mode", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4), ERROR_SUCCESS);

    struct Case { const char16_t* name; DWORD type; DWORD size; };
    for (auto c : {Case{u"InstallDir", REG_SZ, static_cast<DWORD>((text.size() + 1) * 2)},
                   Case{u"List", REG_MULTI_SZ, 12}, Case{u"Mode", REG_DWORD, 4}}) {
        DWORD type = 0, size = 0;
        EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size) << sv::toUtf8(c.name);
    }
    // Too small a buffer: ERROR_MORE_DATA and the size needed.
    BYTE small[4];
    DWORD size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(h, u"InstallDir", nullptr, nullptr, small, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, (text.size() + 1) * 2);
    EXPECT_EQ(RegQueryValueExW(h, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(Registry, ErrorsAreWindowsCodes) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NoSuchVendor", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(h, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(h, u"x"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(h, u"NewChild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(h, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

    std::u16string longName(REG_MAX_KEY_NAME + 1, u'k');
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    std::u16string okName(REG_MAX_KEY_NAME, u'k');
    HKEY ok = create(HKEY_CURRENT_USER, okName.c_str());
    RegCloseKey(ok);

    // A key with subkeys is not deleted by RegDeleteKeyW; RegDeleteTreeW does it.
    RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\T\\A\\B"));
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A\\B"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\T\\A\\B\\C"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\T"), ERROR_SUCCESS);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\T"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\T"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandleOfADeletedKeyReportsIt) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Gone");
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(h, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    RegCloseKey(h);
}

TEST_F(Registry, EnumerationOrderIsWindows) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Order");
    for (const char16_t* k : {u"zeta", u"Alpha", u"beta", u"_x", u"B2"}) RegCloseKey(create(h, k));
    std::vector<std::u16string> keys;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD chars = 256;
        LSTATUS st = RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, ERROR_SUCCESS);
        keys.emplace_back(name, chars);
    }
    // Upper-cased comparison: '_' (0x5F) sorts after letters.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"B2", u"beta", u"zeta", u"_x"}));

    for (const char16_t* v : {u"second", u"first", u"third"}) {
        DWORD one = 1;
        RegSetValueExW(h, v, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    }
    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD chars = 64;
        LSTATUS st = RegEnumValueW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, ERROR_SUCCESS);
        values.emplace_back(name, chars);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"second", u"first", u"third"}));

    char16_t tiny[3];
    DWORD chars = 3;
    EXPECT_EQ(RegEnumKeyExW(h, 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    DWORD subKeys = 0, maxSub = 0, vals = 0, maxName = 0, maxData = 0;
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &vals, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(vals, 3u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 4u);
    RegCloseKey(h);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\MiXed", u"Name", u"v"), ERROR_SUCCESS);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"SOFTWARE\\mixed", u"NAME"), u"v");
    EXPECT_NE(fileText(root() / "registry" / "HKCU.reg").find("[HKEY_CURRENT_USER\\Software\\MiXed]"),
              std::string::npos);
}

TEST_F(Registry, GetValueRestrictsTypesAndTerminatesStrings) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Get");
    // A REG_SZ stored without its terminating zero reads back terminated.
    std::u16string raw = u"abc";
    RegSetValueExW(h, u"NoZero", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw.data()), 6);
    DWORD size = 0, type = 0;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    char16_t buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    size = sizeof buf;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"abc");
    DWORD dw = 0;
    size = 4;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_DWORD, nullptr, &dw, &size), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Get", u"D", 42), ERROR_SUCCESS);
    size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"D", RRF_RT_DWORD, &type, &dw, &size), ERROR_SUCCESS);
    EXPECT_EQ(dw, 42u);
    EXPECT_EQ(type, REG_DWORD);

    ::setenv("SV_REG_TEST_DIR", "/opt/x", 1);
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Get", u"E", u"%SV_REG_TEST_DIR%\\bin", REG_EXPAND_SZ);
    char16_t out[64];
    size = sizeof out;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_SZ, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"/opt/x\\bin");
    EXPECT_EQ(type, REG_SZ);
    size = sizeof out;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"%SV_REG_TEST_DIR%\\bin");
    // Failure with RRF_ZEROONFAILURE clears the buffer.
    char16_t small[2] = {u'x', u'y'};
    size = sizeof small;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, small, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(small[0], 0);
    RegCloseKey(h);
}

TEST_F(Registry, FaultPointsFailWithTheArmedCode) {
    sv::faults::arm("registry.set", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\F", u"x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\F", u"x", 1), ERROR_SUCCESS);
    sv::faults::arm("registry.open", ERROR_FILE_NOT_FOUND, 1);
    EXPECT_FALSE(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\F", u"x"));
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\F", u"x"), 1u);
}

}  // namespace
