#pragma once
// The registry of the simulated PC: the hives HKEY_LOCAL_MACHINE,
// HKEY_CURRENT_USER and the merged HKEY_CLASSES_ROOT view, with Windows' calls,
// value types, byte sizes, access rights and result codes.
//
// Each hive is kept as a "Windows Registry Editor Version 5.00" text file in
// the host root ("registry/HKLM.reg", "registry/HKCU.reg"). Every call looks at
// the file first and reads it again when another process has changed it; every
// change is a read-modify-write under the hive's file lock, written atomically.
// Handles may be used from any thread.
//
// Fault points (sv::faults; the armed code is returned as the status):
// "registry.open", "registry.create", "registry.query" (RegQueryValueExW and
// RegGetValueW), "registry.set", "registry.delete" (values, keys, trees),
// "registry.enum" (RegEnumKeyExW, RegEnumValueW, RegQueryInfoKeyW),
// "registry.loadappkey", "registry.override".
//
// A damaged hive file (edited by hand, cut short) is read as far as it
// parses; each bad line is reported with path and line number in the host
// log, and before the next write replaces it the file is kept as
// "<hive>.corrupt-<n>".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

// Predefined keys (Windows' values).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_EXECUTE = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValueW flags.
constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x00020000;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// RegLoadAppKeyW options.
constexpr DWORD REG_PROCESS_APPKEY = 0x00000001;

// Name limits, in UTF-16 code units without the terminating zero.
constexpr DWORD REG_MAX_KEY_NAME = 255;
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM desired, const void* securityAttributes, PHKEY result, DWORD* disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize);
LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data,
                        DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegDeleteKeyValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                      LPWSTR className, DWORD* classChars, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameChars, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* dataSize);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, DWORD* classChars, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen,
                         DWORD* maxValueLen, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);
LSTATUS RegFlushKey(HKEY key);
// Loads an application hive from a file (created when missing) and returns its
// root key. The file is kept in the same text form as the machine's hives.
LSTATUS RegLoadAppKeyW(LPCWSTR file, PHKEY result, REGSAM desired, DWORD options, DWORD reserved);
// Maps a predefined key to another open key for the rest of the process (or
// until called again); a null `newKey` restores the default mapping.
LSTATUS RegOverridePredefKey(HKEY key, HKEY newKey);

namespace sv::reg {

// One-call conveniences over the calls above. Readers return nullopt when the
// key or value is missing or of another type.
std::optional<std::u16string> readString(HKEY root, std::u16string_view subKey, std::u16string_view name);
std::optional<DWORD> readDword(HKEY root, std::u16string_view subKey, std::u16string_view name);
std::optional<std::uint64_t> readQword(HKEY root, std::u16string_view subKey, std::u16string_view name);
std::optional<std::vector<std::u16string>> readMultiString(HKEY root, std::u16string_view subKey,
                                                           std::u16string_view name);
// Raw value: type and bytes exactly as stored.
struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
std::optional<Value> readValue(HKEY root, std::u16string_view subKey, std::u16string_view name);
bool keyExists(HKEY root, std::u16string_view subKey);

// Writers create the key when missing; they return the Windows status.
LSTATUS writeString(HKEY root, std::u16string_view subKey, std::u16string_view name, std::u16string_view value,
                    DWORD type = REG_SZ);
LSTATUS writeDword(HKEY root, std::u16string_view subKey, std::u16string_view name, DWORD value);
LSTATUS writeQword(HKEY root, std::u16string_view subKey, std::u16string_view name, std::uint64_t value);
LSTATUS writeMultiString(HKEY root, std::u16string_view subKey, std::u16string_view name,
                         const std::vector<std::u16string>& values);
LSTATUS writeValue(HKEY root, std::u16string_view subKey, std::u16string_view name, const Value& value);

// Stored forms: a REG_SZ of n characters is (n+1)*2 bytes; a REG_MULTI_SZ is
// every string with its zero, then one more zero.
std::vector<BYTE> stringBytes(std::u16string_view s);
std::vector<BYTE> multiStringBytes(const std::vector<std::u16string>& values);
// Text of a stored REG_SZ/REG_EXPAND_SZ (up to the first zero); strings of a
// REG_MULTI_SZ up to the first empty one.
std::u16string bytesToString(const std::vector<BYTE>& data);
std::vector<std::u16string> bytesToMultiString(const std::vector<BYTE>& data);

// "HKCU\Software\X" (also "HKEY_CURRENT_USER\...", HKLM, HKCR) split into the
// predefined key and the path below it. False for an unknown root.
bool splitKeyPath(std::u16string_view full, HKEY* root, std::u16string* subKey);

// The key and everything below it in "Windows Registry Editor Version 5.00"
// form, with full key names ("[HKEY_CURRENT_USER\Software\X]").
LSTATUS exportText(HKEY root, std::u16string_view subKey, std::string* utf8Text);
// The same written to a file as regedit writes it (UTF-16LE with BOM, CRLF).
LSTATUS exportFile(HKEY root, std::u16string_view subKey, const std::filesystem::path& file);

// The file behind a predefined key in this process (after any override this
// is the application hive's file).
std::filesystem::path hiveFile(HKEY predefined);

// A small file beside each hive that is rewritten (new size, new time) after
// every change to that hive by any process; caches built on top of the
// registry compare its metadata to know when to read again.
std::filesystem::path hiveStampFile(HKEY predefined);
// A folder with one link per application key of the hive behind `predefined`:
// "<vendor>/<app>.reg" for "Software\<vendor>\<app>" and "<vendor>.reg" for
// "Software\<vendor>", each pointing at the hive's stamp file. Links appear
// when such keys are written by any process.
std::filesystem::path applicationLinkFolder(HKEY predefined);
// The path inside its hive that HKEY_CURRENT_USER is overridden to (empty:
// the hive's root or no override).
std::vector<std::u16string> overriddenUserPath();
// Called (in this process) after RegOverridePredefKey changed a mapping.
void onOverrideChanged(std::function<void()> callback);

// Drops every cached hive and override of this process (tests, root change).
void resetForTests();

}  // namespace sv::reg
