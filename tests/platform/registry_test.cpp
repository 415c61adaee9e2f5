/*
 * Tests the registry layer: Windows-style Reg* calls and the sv::reg helpers, whose data lives in
 * regedit-format text hive files under root()/registry. Values are written through one path and
 * read back through another: the Reg* API, the hive file text, a read after sv::reg::resetForTests
 * drops what is held in memory, a child process, or the sonvari-host control tool. Other cases
 * feed the reader damaged, random or unreadable hive files and check that what parses is kept,
 * errors come back as Windows codes and a bad file is not overwritten. Concurrent writers in three
 * threads and a child check that no change is lost.
 */
#include <sys/stat.h>
#include <unistd.h>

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

// Creates or opens `sub` under `root` with the given access. The EXPECT records a failure, but the
// caller still gets `h`, which starts null and so stays null if the call never wrote it.
HKEY create(HKEY root, const char16_t* sub, REGSAM access = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
}

// A missing or unreadable file reads as empty text, so a search in it simply fails instead of
// ending the test.
std::string fileText(const std::filesystem::path& p) { return sv::host::readFile(p).value_or(""); }

TEST_F(Registry, FreshRootIsAHealthyPc) {
    // A fresh host root already holds the values a default Windows 10 install would show, in both
    // the machine and the user hive.
    EXPECT_EQ(sv::reg::readString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  u"ProductName"),
              u"Windows 10 Pro");
    EXPECT_TRUE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER,
                                 u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                 u"AppsUseLightTheme"),
              1u);
    std::string text = fileText(root() / "registry" / "HKCU.reg");
    // rfind with start position 0 is a starts-with check: the user hive file must begin with the
    // regedit 5.00 header.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
}

TEST_F(Registry, StoredSizesAndTerminatorsAreWindows) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari");
    std::u16string text = u"C:\\Program Files\\Sonvari";
    // stringBytes includes the terminating zero, as the stored size checked below shows: (chars +
    // 1) * 2 bytes.
    auto sz = sv::reg::stringBytes(text);
    ASSERT_EQ(RegSetValueExW(h, u"InstallDir", 0, REG_SZ, sz.data(), static_cast<DWORD>(sz.size())), ERROR_SUCCESS);
    // "a", zero, "bc", zero, then the final list zero make 2 + 3 + 1 = 6 UTF-16 units, which is 12
    // bytes.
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
        // A null data pointer with a size pointer asks only for the type and the stored size.
        EXPECT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size) << sv::toUtf8(c.name);
    }
    // Too small a buffer: ERROR_MORE_DATA and the size needed.
    BYTE small[4];
    // Four bytes cannot hold the 25-character path with its terminator, so the call reports
    // ERROR_MORE_DATA and writes the 52 bytes needed into size.
    DWORD size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(h, u"InstallDir", nullptr, nullptr, small, &size), static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, (text.size() + 1) * 2);
    // A missing value gives ERROR_FILE_NOT_FOUND even when no buffer is passed.
    EXPECT_EQ(RegQueryValueExW(h, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

TEST_F(Registry, ErrorsAreWindowsCodes) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NoSuchVendor", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // The key is opened with KEY_READ only (KEY_WOW64_64KEY is accepted alongside it), so setting,
    // deleting a value and creating a subkey below must all fail with ERROR_ACCESS_DENIED.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(h, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(h, u"x"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(h, u"NewChild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // A second close of the same handle, and any use of it after the close, report
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(h, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

    // One character over REG_MAX_KEY_NAME is rejected with ERROR_INVALID_PARAMETER; exactly
    // REG_MAX_KEY_NAME characters is accepted below.
    std::u16string longName(REG_MAX_KEY_NAME + 1, u'k');
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    std::u16string okName(REG_MAX_KEY_NAME, u'k');
    HKEY ok = create(HKEY_CURRENT_USER, okName.c_str());
    RegCloseKey(ok);

    // A key with subkeys is not deleted by RegDeleteKeyW; RegDeleteTreeW does it.
    RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\T\\A\\B"));
    // While B still exists, deleting A fails with ERROR_ACCESS_DENIED; once B is gone, deleting it
    // again reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\T\\A\\B"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\T\\A\\B\\C"));
    // RegDeleteTreeW removes T with all its nested keys at once; a second call finds nothing and
    // reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\T"), ERROR_SUCCESS);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\T"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\T"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandleOfADeletedKeyReportsIt) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Gone");
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
    DWORD one = 1;
    // A handle that stays open on a deleted key does not write into a new key of that name; it
    // reports ERROR_KEY_DELETED.
    EXPECT_EQ(RegSetValueExW(h, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    RegCloseKey(h);
}

TEST_F(Registry, EnumerationOrderIsWindows) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Order");
    // The subkeys are created out of order and each new handle is closed at once, so the
    // enumeration below must sort them itself.
    for (const char16_t* k : {u"zeta", u"Alpha", u"beta", u"_x", u"B2"}) RegCloseKey(create(h, k));
    std::vector<std::u16string> keys;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD chars = 256;
        // chars is in and out: the buffer size going in, and the name length without its
        // terminator on success.
        LSTATUS st = RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(st, ERROR_SUCCESS);
        keys.emplace_back(name, chars);
    }
    // Upper-cased comparison: '_' (0x5F) sorts after letters.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"B2", u"beta", u"zeta", u"_x"}));

    // Values are enumerated in the order they were written, not sorted as subkeys are; the results
    // of these writes are not checked.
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
    // Three characters cannot hold "Alpha" and its terminator, so the call reports
    // ERROR_MORE_DATA.
    EXPECT_EQ(RegEnumKeyExW(h, 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    DWORD subKeys = 0, maxSub = 0, vals = 0, maxName = 0, maxData = 0;
    EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &vals, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Lengths are in characters without a terminator: the longest subkey name "Alpha" is 5, the
    // longest value name "second" is 6, and each DWORD holds 4 bytes of data.
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(vals, 3u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 4u);
    RegCloseKey(h);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    // Written as "MiXed", found as "mixed"; the hive file keeps the spelling used when the key was
    // created.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\MiXed", u"Name", u"v"), ERROR_SUCCESS);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"SOFTWARE\\mixed", u"NAME"), u"v");
    EXPECT_NE(fileText(root() / "registry" / "HKCU.reg").find("[HKEY_CURRENT_USER\\Software\\MiXed]"),
              std::string::npos);
}

TEST_F(Registry, GetValueRestrictsTypesAndTerminatesStrings) {
    HKEY h = create(HKEY_CURRENT_USER, u"Software\\Get");
    // A REG_SZ stored without its terminating zero reads back terminated.
    std::u16string raw = u"abc";
    // Six bytes store "abc" without its terminating zero.
    RegSetValueExW(h, u"NoZero", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw.data()), 6);
    DWORD size = 0, type = 0;
    // The size query reports 8 bytes, the three characters plus the terminator RegGetValueW adds.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    // The buffer is filled with nonzero units first, so building a u16string from it proves that a
    // terminator was written.
    char16_t buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    size = sizeof buf;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"abc");
    DWORD dw = 0;
    size = 4;
    // A DWORD type filter on a string value gives ERROR_UNSUPPORTED_TYPE; flags of 0 allow no type
    // at all and give ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", RRF_RT_REG_DWORD, nullptr, &dw, &size), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(RegGetValueW(h, nullptr, u"NoZero", 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Get", u"D", 42), ERROR_SUCCESS);
    size = 4;
    // RegGetValueW can also take a subkey path below a predefined root instead of an open key.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"D", RRF_RT_DWORD, &type, &dw, &size), ERROR_SUCCESS);
    EXPECT_EQ(dw, 42u);
    EXPECT_EQ(type, REG_DWORD);

    // Binary data passes RRF_RT_DWORD only with four bytes; RRF_RT_REG_BINARY takes any size.
    sv::reg::writeValue(HKEY_CURRENT_USER, u"Software\\Get", u"B4", Value{REG_BINARY, {1, 0, 0, 0}});
    sv::reg::writeValue(HKEY_CURRENT_USER, u"Software\\Get", u"B3", Value{REG_BINARY, {1, 2, 3}});
    size = 4;
    // `h` was opened on Software\Get before these values were written by path, and it still sees
    // them; four binary bytes pass the DWORD filter.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"B4", RRF_RT_DWORD, &type, &dw, &size), ERROR_SUCCESS);
    EXPECT_EQ(dw, 1u);
    size = 4;
    // Three binary bytes fail the DWORD filter with ERROR_DATATYPE_MISMATCH, while the binary
    // filter below takes them.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"B3", RRF_RT_DWORD, &type, &dw, &size), ERROR_DATATYPE_MISMATCH);
    BYTE b3[3];
    size = 3;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"B3", RRF_RT_REG_BINARY, &type, b3, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);

    ::setenv("SV_REG_TEST_DIR", "/opt/x", 1);
    // The REG_EXPAND_SZ text names a variable set in this process's environment just above.
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Get", u"E", u"%SV_REG_TEST_DIR%\\bin", REG_EXPAND_SZ);
    char16_t out[64];
    size = sizeof out;
    // With RRF_RT_REG_SZ the variable is expanded and the type comes back as REG_SZ, not
    // REG_EXPAND_SZ.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_SZ, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"/opt/x\\bin");
    EXPECT_EQ(type, REG_SZ);
    size = sizeof out;
    // RRF_NOEXPAND together with RRF_RT_REG_EXPAND_SZ returns the stored text unchanged.
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(out), u"%SV_REG_TEST_DIR%\\bin");
    // Failure with RRF_ZEROONFAILURE clears the buffer.
    char16_t small[2] = {u'x', u'y'};
    // Two characters are too few for the expanded text, so the call fails with ERROR_MORE_DATA and
    // RRF_ZEROONFAILURE overwrites the 'x'.
    size = sizeof small;
    EXPECT_EQ(RegGetValueW(h, nullptr, u"E", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, small, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(small[0], 0);
    RegCloseKey(h);
}

TEST_F(Registry, FaultPointsFailWithTheArmedCode) {
    // Armed with a count of 1, only the next set fails with the armed code; the write right after
    // it succeeds.
    sv::faults::arm("registry.set", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\F", u"x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\F", u"x", 1), ERROR_SUCCESS);
    sv::faults::arm("registry.open", ERROR_FILE_NOT_FOUND, 1);
    // When the open fault fires the read comes back empty; the next read, with the fault used up,
    // finds the stored 1.
    EXPECT_FALSE(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\F", u"x"));
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\F", u"x"), 1u);
}


// Every type survives the text file: written in one "process" (cache dropped),
// read back byte for byte.
TEST_F(Registry, EveryTypeRoundTripsThroughTheHiveFile) {
    // The cases cover escaping in strings and names, non-ASCII text, the default value (empty
    // name), malformed data such as an unterminated string, an odd byte count and a two-byte
    // DWORD, empty data, and a type number with no name.
    std::vector<std::pair<std::u16string, Value>> values = {
        {u"sz", {REG_SZ, sv::reg::stringBytes(u"quote \" backslash \\ umlaut \u00e4 note \U0001F3B5")}},
        {u"", {REG_SZ, sv::reg::stringBytes(u"default value")}},
        {u"sz-empty", {REG_SZ, sv::reg::stringBytes(u"")}},
        {u"sz-newline", {REG_SZ, sv::reg::stringBytes(u"two\nlines")}},
        {u"sz-unterminated", {REG_SZ, {0x61, 0x00, 0x62, 0x00}}},
        {u"sz-odd", {REG_SZ, {0x61, 0x00, 0x00}}},
        {u"expand", {REG_EXPAND_SZ, sv::reg::stringBytes(u"%SystemRoot%\\System32")}},
        {u"multi", {REG_MULTI_SZ, sv::reg::multiStringBytes({u"one", u"two", u"three"})}},
        {u"multi-empty", {REG_MULTI_SZ, {0, 0}}},
        {u"dword", {REG_DWORD, {0x78, 0x56, 0x34, 0x12}}},
        {u"dword-short", {REG_DWORD, {0x01, 0x02}}},
        {u"qword", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}}},
        {u"binary", {REG_BINARY, std::vector<BYTE>(100, 0xAB)}},
        {u"binary-empty", {REG_BINARY, {}}},
        {u"none", {REG_NONE, {0x00}}},
        {u"odd type", {0x12345, {0xFF}}},
        {u"name \"quoted\" \\ back", {REG_DWORD, {1, 0, 0, 0}}},
    };
    // Each write is checked on its own, and the value name is printed on failure.
    for (const auto& [name, v] : values)
        ASSERT_EQ(sv::reg::writeValue(HKEY_CURRENT_USER, u"Software\\RoundTrip\\Sub", name, v), ERROR_SUCCESS)
            << sv::toUtf8(name);
    std::string text = fileText(root() / "registry" / "HKCU.reg");
    // The DWORD bytes are stored little-endian, so 78 56 34 12 appear in the file as
    // dword:12345678.
    EXPECT_NE(text.find("\"dword\"=dword:12345678\n"), std::string::npos) << text;
    // A QWORD is written as hex(b) with its bytes in stored order; expand and multi strings appear
    // as hex(2) and hex(7) UTF-16LE bytes.
    EXPECT_NE(text.find("\"qword\"=hex(b):01,02,03,04,05,06,07,80\n"), std::string::npos);
    EXPECT_NE(text.find("\"expand\"=hex(2):25,00,53,00"), std::string::npos);
    EXPECT_NE(text.find("\"multi\"=hex(7):6f,00,6e,00,65,00,00,00"), std::string::npos);
    // The default value is written as @, and quotes and backslashes in names are escaped with
    // backslashes.
    EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"name \\\"quoted\\\" \\\\ back\"=dword:00000001"), std::string::npos);
    EXPECT_NE(text.find("\"binary-empty\"=hex:\n"), std::string::npos);
    // Long binary data is wrapped like regedit's, on lines ending in a backslash.
    EXPECT_NE(text.find(",\\\n  ab,"), std::string::npos);

    // Dropping the cache makes the reads below parse the hive file, as a new process would.
    sv::reg::resetForTests();
    for (const auto& [name, v] : values) {
        auto back = sv::reg::readValue(HKEY_CURRENT_USER, u"Software\\RoundTrip\\Sub", name);
        ASSERT_TRUE(back) << sv::toUtf8(name);
        EXPECT_EQ(back->type, v.type) << sv::toUtf8(name);
        // Both type and bytes must come back exactly, the malformed cases included.
        EXPECT_EQ(back->data, v.data) << sv::toUtf8(name);
    }
    // Value order survives too.
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\RoundTrip\\Sub", 0, KEY_READ, &h), ERROR_SUCCESS);
    char16_t name[64];
    DWORD chars = 64;
    // Index 2 must be the third value written, so the order of values survives the trip through
    // the file.
    ASSERT_EQ(RegEnumValueW(h, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, chars), u"sz-empty");
    RegCloseKey(h);
}

TEST_F(Registry, ExportWritesRegeditsFile) {
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Exp\\Child", u"v", u"x");
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Exp", u"d", 3);
    std::string text;
    ASSERT_EQ(sv::reg::exportText(HKEY_CURRENT_USER, u"Software\\Exp", &text), ERROR_SUCCESS);
    // exportText writes the header, a blank line, then each key in brackets followed by its values
    // and a blank line, the parent key before its child.
    EXPECT_EQ(text,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\Exp]\n\"d\"=dword:00000003\n\n"
              "[HKEY_CURRENT_USER\\Software\\Exp\\Child]\n\"v\"=\"x\"\n\n");
    auto file = root() / "out.reg";
    ASSERT_EQ(sv::reg::exportFile(HKEY_CURRENT_USER, u"Software\\Exp", file), ERROR_SUCCESS);
    std::string bytes = fileText(file);
    ASSERT_GE(bytes.size(), 4u);
    // The exported file is UTF-16LE: the FF FE byte order mark followed by 'W' as two bytes, and
    // CRLF line ends.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFEW\0", 4));
    EXPECT_NE(bytes.find(std::string("\r\0\n\0", 4)), std::string::npos);
    // Exporting a key that does not exist gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(sv::reg::exportText(HKEY_CURRENT_USER, u"Software\\Nope", &text), ERROR_FILE_NOT_FOUND);
}

// A hive file damaged by hand or cut short by a crash: everything that parses
// is kept, the rest is reported with path and line, the file is kept as a
// copy before the next write replaces it.
TEST_F(Registry, DamagedHiveKeepsWhatParsesAndIsNeverSilentlyReplaced) {
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Keep", u"before", u"ok");
    // After the reset, the next read has to parse the file on disk again.
    sv::reg::resetForTests();
    auto hive = root() / "registry" / "HKCU.reg";
    std::string good = fileText(hive);
    // The lines appended are a good DWORD, a bad DWORD, a garbage line, a key without its closing
    // bracket, a value after it, a key from another hive, and a key whose last value ends in a
    // continuation backslash at the end of the file.
    std::string bad = good +
                      "[HKEY_CURRENT_USER\\Software\\Damaged]\n"
                      "\"fine\"=dword:00000005\n"
                      "\"broken\"=dword:zz\n"
                      "garbage line\n"
                      "[HKEY_CURRENT_USER\\Software\\NoClose\n"
                      "\"orphan\"=\"x\"\n"
                      "[HKEY_LOCAL_MACHINE\\Elsewhere]\n"
                      "[HKEY_CURRENT_USER\\Software\\Damaged\\Cut]\n"
                      "\"half\"=hex:01,02,\\\n";
    ASSERT_TRUE(sv::host::writeFileAtomic(hive, bad));

    // The key written before the damage and the good DWORD inside the damaged part both read back.
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Keep", u"before"), u"ok");
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\Damaged", u"fine"), 5u);
    // The bad DWORD and the cut-off hex value are dropped, while the key Cut itself is still
    // created.
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, u"Software\\Damaged", u"broken"));
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, u"Software\\Damaged\\Cut", u"half"));
    EXPECT_TRUE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Damaged\\Cut"));
    // Reading changed nothing on disk.
    EXPECT_EQ(fileText(hive), bad);

    std::string log = fileText(root() / "host.log");
    // Counts newlines to find the 1-based line of "broken", the line the log must name in its
    // path:line: form.
    int brokenLine = 0, lineNo = 1;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        if (bad.compare(i, 9, "\"broken\"=") == 0) brokenLine = lineNo;
        if (bad[i] == '\n') ++lineNo;
    }
    EXPECT_NE(log.find(hive.string() + ":" + std::to_string(brokenLine) + ": bad dword value"), std::string::npos)
        << log;
    EXPECT_NE(log.find("without closing ']'"), std::string::npos);
    EXPECT_NE(log.find("past the end of the file"), std::string::npos);

    // The first write after the damage keeps the damaged file as .corrupt-1 before the new file
    // replaces it.
    ASSERT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Keep", u"after", 1), ERROR_SUCCESS);
    EXPECT_EQ(fileText(hive.string() + ".corrupt-1"), bad);
    sv::reg::resetForTests();
    // What parsed from the damaged file ("fine") is carried into the rewritten file together with
    // the new value.
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\Damaged", u"fine"), 5u);
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\Keep", u"after"), 1u);
    // The rewritten file is clean: the next write keeps no further copy.
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Keep", u"again", 1);
    EXPECT_FALSE(std::filesystem::exists(hive.string() + ".corrupt-2"));
}

TEST_F(Registry, ArbitraryBytesNeverCrashTheReader) {
    auto hive = root() / "registry" / "HKLM.reg";
    // The base text ends in the middle of a hex(7) value.
    std::string base = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=hex(7):61,00";
    // A fixed seed, so every run feeds the reader the same bytes.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        // Each round takes a prefix of base of length round mod (base size + 1), then adds round
        // mod 40 pseudo-random bytes; every seventh round also begins with the bytes FF FE.
        std::string text = base.substr(0, static_cast<std::size_t>(round) % (base.size() + 1));
        for (int k = 0; k < round % 40; ++k) {
            seed = seed * 1103515245u + 12345u;
            text += static_cast<char>((seed >> 16) & 0xFF);
        }
        if (round % 7 == 0) text = "\xFF\xFE" + text;
        ASSERT_TRUE(sv::host::writeFileAtomic(hive, text));
        HKEY h;
        // The open result and the read are ignored; the test only needs the reader to survive
        // every input.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, KEY_READ, &h) == ERROR_SUCCESS) RegCloseKey(h);
        (void)sv::reg::readMultiString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", u"a");
    }
}

TEST_F(Registry, ClassesRootMergesUserOverMachine) {
    sv::reg::writeString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.svx", u"", u"MachineDoc");
    sv::reg::writeString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\.svx", u"Machine", u"m");
    // With no user entry, HKEY_CLASSES_ROOT shows the machine's classes.
    EXPECT_EQ(sv::reg::readString(HKEY_CLASSES_ROOT, u".svx", u""), u"MachineDoc");
    sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Classes\\.svx", u"", u"UserDoc");
    // A user default value then overrides the machine one, while a value that exists only on the
    // machine key still shows through.
    EXPECT_EQ(sv::reg::readString(HKEY_CLASSES_ROOT, u".svx", u""), u"UserDoc");
    EXPECT_EQ(sv::reg::readString(HKEY_CLASSES_ROOT, u".svx", u"Machine"), u"m");
    // A new key under a machine-only path lands in the machine's classes.
    ASSERT_EQ(sv::reg::writeString(HKEY_CLASSES_ROOT, u"CLSID\\{0}\\InprocServer32", u"", u"x.so"), ERROR_SUCCESS);
    EXPECT_EQ(sv::reg::readString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{0}\\InprocServer32", u""),
              u"x.so");
    // Deleting through HKEY_CLASSES_ROOT removes the machine copy the new key was written to.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{0}"), ERROR_SUCCESS);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{0}"));
}

TEST_F(Registry, ApplicationHiveOverridesTheUserKey) {
    // The real user value is set to 0 so the end of the test can show the override left it alone.
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        u"AppsUseLightTheme", 0);
    auto file = root() / "preview" / "preview_hkcu.dat";
    std::filesystem::create_directories(file.parent_path());
    std::u16string wfile = sv::fromUtf8(file.string());
    HKEY hive = nullptr;
    // A file in a directory that does not exist gives ERROR_PATH_NOT_FOUND; a missing file in an
    // existing directory is created.
    EXPECT_EQ(RegLoadAppKeyW((wfile + u"-missing-dir/x").c_str(), &hive, KEY_ALL_ACCESS, 0, 0), ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(RegLoadAppKeyW(wfile.c_str(), &hive, KEY_ALL_ACCESS, 0, 0), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(file));
    // A marker key in the application hive, created through a KEY_READ handle request, lets the
    // checks below tell which hive HKCU resolves to.
    HKEY marker = create(hive, u"SonvariPreviewHive", KEY_READ);
    RegCloseKey(marker);
    // After the override HKCU resolves into the application hive: the marker is visible and the
    // real hive's Run key is not.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, hive), ERROR_SUCCESS);
    EXPECT_TRUE(sv::reg::keyExists(HKEY_CURRENT_USER, u"SonvariPreviewHive"));
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"Language", u"de"),
              ERROR_SUCCESS);
    // The real user hive did not change; the application hive file holds the value.
    EXPECT_EQ(fileText(root() / "registry" / "HKCU.reg").find("Language"), std::string::npos);
    EXPECT_NE(fileText(file).find("\"Language\"=\"de\""), std::string::npos);
    // hiveFile of HKCU now names the application hive file.
    EXPECT_EQ(sv::reg::hiveFile(HKEY_CURRENT_USER), file);

    // Passing null ends the override, so the marker is gone and the earlier 0 reads back from the
    // real hive.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"SonvariPreviewHive"));
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                 u"AppsUseLightTheme"),
              0u);
    // Loaded again in a later run, the hive still holds what was written.
    sv::reg::resetForTests();
    // After the reset, the hive is loaded again from its file, and the value written through the
    // override is read through the new handle.
    HKEY again = nullptr;
    ASSERT_EQ(RegLoadAppKeyW(wfile.c_str(), &again, KEY_ALL_ACCESS, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(sv::reg::readString(again, u"Software\\Sonvari\\Sonvari", u"Language"), u"de");
    RegCloseKey(again);
}

TEST_F(Registry, WritesAreAtomicAndLeaveNoTemporaryFiles) {
    auto hive = root() / "registry" / "HKCU.reg";
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\A", u"x", 1);
    auto inodeBefore = std::filesystem::status(hive).permissions();
    (void)inodeBefore;
    // The inode of the hive is taken before and after the second write.
    struct stat a {}, b {};
    ASSERT_EQ(::stat(hive.c_str(), &a), 0);
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\A", u"x", 2);
    ASSERT_EQ(::stat(hive.c_str(), &b), 0);
    // A new file replaced the old one (rename), so a reader saw one or the other.
    EXPECT_NE(a.st_ino, b.st_ino);
    // No file with ".tmp." in its name may be left in the registry directory.
    for (const auto& e : std::filesystem::directory_iterator(root() / "registry"))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// Many threads of one process and two processes change the same hive at once;
// no change is lost (every write is a read-modify-write under the lock).
SV_CHILD(registry_writer) {
    // Writes 25 values named args[0] plus the index; it ends with 1 at the first failed write.
    for (int i = 0; i < 25; ++i)
        if (sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Race", sv::fromUtf8(args.at(0) + std::to_string(i)),
                                static_cast<DWORD>(i)) != ERROR_SUCCESS)
            return 1;
    return 0;
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    // The child writes "child0" to "child24" while three threads here write "t<thread>-<index>",
    // all to the same key at the same time.
    auto child = svtest::startChild("registry_writer", {"child"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\Race",
                                    u"t" + sv::fromUtf8(std::to_string(t) + "-" + std::to_string(i)),
                                    static_cast<DWORD>(i));
        });
    for (auto& t : threads) t.join();
    // The child gets up to 60000 ms to finish.
    ASSERT_EQ(svtest::waitChild(child, 60000), 0);
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_READ, &h), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 25 from the child plus 3 × 25 from the threads make 100 distinct names, so any lost write
    // makes the count smaller.
    EXPECT_EQ(values, 100u);
    RegCloseKey(h);
}

SV_CHILD(registry_reader) {
    auto v = sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Cross", u"fromParent");
    // Exit 1 means the parent's value was not seen, 2 means writing back failed.
    if (v != u"hello") return 1;
    return sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Cross", u"fromChild", u"back") == ERROR_SUCCESS ? 0 : 2;
}

TEST_F(Registry, ChangesOfAnotherProcessAreSeenByTheNextRead) {
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Cross", u"fromParent", u"hello"), ERROR_SUCCESS);
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Cross", 0, KEY_READ, &h), ERROR_SUCCESS);
    // "fromChild" is absent before the child runs, so finding it later proves it came from the
    // child.
    EXPECT_FALSE(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Cross", u"fromChild"));
    ASSERT_EQ(svtest::runChild("registry_reader"), 0);
    // The handle opened before the change sees it as well.
    char16_t buf[16];
    DWORD size = sizeof buf;
    // `h` was opened before the child ran, and it still sees the child's value.
    EXPECT_EQ(RegQueryValueExW(h, u"fromChild", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"back");
    RegCloseKey(h);
}


TEST_F(Registry, ControlToolSetsQueriesExportsAndDeletes) {
    // The sonvari-host control tool is run as a separate program from the build's bin directory.
    auto tool = svtest::binDir() / "sonvari-host";
    std::string out;
    const std::string key = "HKCU\\Software\\Sonvari\\Sonvari";
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "set", key, "Language", "REG_SZ", "de"}, &out), 0) << out;
    // A DWORD given as "0x2" is read as hex; for REG_MULTI_SZ a literal backslash-zero in the text
    // separates items, so "a\0b" stores "a" and "b".
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "set", key, "normMode", "REG_DWORD", "0x2"}, &out), 0) << out;
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "set", key + "\\cable", "ids", "REG_MULTI_SZ", "a\\0b"}, &out), 0);
    EXPECT_EQ(sv::reg::readString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"Language"), u"de");
    EXPECT_EQ(sv::reg::readDword(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"normMode"), 2u);
    EXPECT_EQ(sv::reg::readMultiString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\cable", u"ids"),
              (std::vector<std::u16string>{u"a", u"b"}));

    // A QWORD written directly appears in the query output too.
    sv::reg::writeQword(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"graceUntil", 0x1234567890ull);
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "query", key}, &out), 0) << out;
    // Query output: the key path, each value on its own line indented by four spaces with four
    // spaces between fields, a blank line, then each subkey path.
    EXPECT_EQ(out,
              key + "\n    Language    REG_SZ    de\n    normMode    REG_DWORD    0x2\n"
                    "    graceUntil    REG_QWORD    0x1234567890\n\n" + key + "\\cable\n");
    // Exit 1 for a missing value; exit 2 for a DWORD above 32 bits and for an unknown root name.
    EXPECT_EQ(svtest::runProgram(tool, {"reg", "query", key, "missing"}, &out), 1);
    EXPECT_EQ(svtest::runProgram(tool, {"reg", "set", key, "x", "REG_DWORD", "4294967296"}, &out), 2);
    EXPECT_EQ(svtest::runProgram(tool, {"reg", "query", "HKXX\\Software"}, &out), 2);

    auto file = root() / "export.reg";
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "export", key, file.string()}, &out), 0) << out;
    // The exported file starts with the FF FE byte order mark.
    EXPECT_EQ(fileText(file).substr(0, 2), "\xFF\xFE");

    // Deleting with a value name removes only that value; without one the whole key goes.
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "delete", key, "Language"}, &out), 0) << out;
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", u"Language"));
    ASSERT_EQ(svtest::runProgram(tool, {"reg", "delete", key}, &out), 0) << out;
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari"));
}


TEST_F(Registry, CreateOpenAndDeleteDetails) {
    DWORD disposition = 0;
    HKEY h = nullptr;
    // A trailing backslash is accepted, and the disposition reports a new key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\D\\E\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY again = nullptr;
    // The same path in other case opens the existing key, and the disposition says so.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\d\\e", 0, nullptr, 0, KEY_READ, nullptr, &again,
                              &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // A leading backslash or an empty path component gives ERROR_BAD_PATHNAME.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &again), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\D", 0, KEY_READ, &again), ERROR_BAD_PATHNAME);

    // Emptying a key through its handle keeps the key; deleting "" deletes the
    // handle's own key when the handle may delete.
    sv::reg::writeDword(h, u"Child", u"x", 1);
    // An empty subkey writes the value onto the key of `h` itself.
    sv::reg::writeDword(h, u"", u"y", 2);
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\D\\E", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    // The read-only handle may neither empty the key nor delete it.
    EXPECT_EQ(RegDeleteTreeW(readOnly, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(readOnly, u""), ERROR_ACCESS_DENIED);
    // RegDeleteTreeW with a null subkey removes every subkey and value of the key but keeps the
    // key.
    ASSERT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);
    // Both counts start at 9, so zeros prove the call wrote them.
    DWORD subs = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subs, 0u);
    EXPECT_EQ(values, 0u);
    // Deleting "" through a handle with delete rights removes the handle's own key; a predefined
    // root cannot be deleted.
    ASSERT_EQ(RegDeleteKeyW(h, u""), ERROR_SUCCESS);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_CURRENT_USER, u"Software\\D\\E"));
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
    RegCloseKey(h);
    RegCloseKey(readOnly);

    // The predefined keys need no closing and give themselves back.
    HKEY self = nullptr;
    // A null subkey under a predefined key gives that key itself, and closing a predefined key
    // succeeds.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &self), ERROR_SUCCESS);
    EXPECT_EQ(self, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, UnreadableHiveIsNeverOverwritten) {
    // Mode 0 does not stop root from reading a file, so the test is skipped when run as root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\U", u"x", 1);
    auto hive = root() / "registry" / "HKCU.reg";
    std::string before = fileText(hive);
    // After the reset, the write has to read the hive file before it can merge in the change.
    sv::reg::resetForTests();
    ASSERT_EQ(::chmod(hive.c_str(), 0), 0);
    // The write fails with ERROR_CANTWRITE instead of replacing the unreadable hive with a file
    // that holds only the new value.
    EXPECT_EQ(sv::reg::writeDword(HKEY_CURRENT_USER, u"Software\\U", u"x", 2), static_cast<LSTATUS>(ERROR_CANTWRITE));
    ::chmod(hive.c_str(), 0644);
    // After permissions are restored, the file is byte for byte what it was before.
    EXPECT_EQ(fileText(hive), before);
}

}  // namespace
