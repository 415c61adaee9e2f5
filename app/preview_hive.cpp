/*
 * Swaps HKEY_CURRENT_USER for an application hive loaded from a file, so later registry access by
 * the process lands in that file. The user's two theme values are read from the real key first,
 * because afterwards HKEY_CURRENT_USER names the hive. A marker key is created in the hive and
 * then opened through the redirected root to prove that the override holds. Only then are the
 * theme values written into the hive.
 */
#include "app/preview_hive.h"

#include "platform/knownfolders.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace {

constexpr const char16_t* kPersonalize = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const char16_t* kMarker = u"SonvariPreviewHive";

// A theme value to carry over. read stays false unless the value exists as a four-byte REG_DWORD,
// so missing or mistyped values are not copied.
struct ThemeValue {
    const char16_t* name;
    bool read = false;
    DWORD value = 0;
};

void readTheme(HKEY key, ThemeValue& theme) {
    DWORD type = 0;
    DWORD size = sizeof(theme.value);
    theme.read = RegQueryValueExW(key, theme.name, nullptr, &type, reinterpret_cast<BYTE*>(&theme.value), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD && size == sizeof(DWORD);
}

}  // namespace

bool loadPrivatePreviewHive(const std::u16string& hiveFile, std::string& error) {
    ThemeValue themes[] = {{u"AppsUseLightTheme"}, {u"SystemUsesLightTheme"}};
    HKEY personalize = nullptr;
    // Failing to open the real key is not an error: nothing is read, so nothing is written later.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, KEY_READ, &personalize) == ERROR_SUCCESS) {
        for (ThemeValue& theme : themes) readTheme(personalize, theme);
        RegCloseKey(personalize);
    }

    // The host's file calls take its own path form; on Windows this is the same path.
    const std::u16string file = sv::fromUtf8(sv::host::nativePath(hiveFile).string());
    HKEY hive = nullptr;  // stays open for the life of the process
    LSTATUS status = RegLoadAppKeyW(file.c_str(), &hive, KEY_ALL_ACCESS, 0, 0);
    if (status != ERROR_SUCCESS) {
        error = "RegLoadAppKey failed: " + std::to_string(status);
        return false;
    }

    HKEY marker = nullptr;
    status = RegCreateKeyExW(hive, kMarker, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &marker, nullptr);
    if (status != ERROR_SUCCESS) {
        error = "marker key in the private hive failed: " + std::to_string(status);
        return false;
    }
    RegCloseKey(marker);

    status = RegOverridePredefKey(HKEY_CURRENT_USER, hive);
    if (status != ERROR_SUCCESS) {
        error = "RegOverridePredefKey failed: " + std::to_string(status);
        return false;
    }

    HKEY check = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMarker, 0, KEY_READ, &check) != ERROR_SUCCESS) {
        error = "HKCU does not show the private hive after the override";
        return false;
    }
    RegCloseKey(check);

    // Copying the theme is best effort: once the override is proven, a failure here still returns
    // true.
    HKEY target = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &target, nullptr) != ERROR_SUCCESS)
        return true;
    for (const ThemeValue& theme : themes) {
        if (!theme.read) continue;
        RegSetValueExW(target, theme.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&theme.value), sizeof(DWORD));
    }
    RegCloseKey(target);
    return true;
}
