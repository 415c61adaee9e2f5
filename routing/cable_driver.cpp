/*
 * Reports the virtual cable driver as present when its driver file exists under the system root or
 * when either of two service keys holds a value, checked in that order.
 */
#include "routing/cable_driver.h"

#include <filesystem>
#include <string>

#include "platform/knownfolders.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace {

// True only when the key opens for reading and its first value can be read; a missing or empty key
// gives false.
bool serviceKeyHoldsValues(const char16_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char16_t name[256];
    DWORD length = 256;
    bool any = RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return any;
}

}  // namespace

bool cableDriverInstalled() {
    // Without a SystemRoot variable the check falls back to C:\Windows.
    std::u16string root = sv::host::environmentVariable(u"SystemRoot").value_or(u"C:\\Windows");
    std::error_code ec;
    if (std::filesystem::exists(sv::host::nativePath(root + u"\\System32\\drivers\\vbaudio_cable64_win7.sys"), ec))
        return true;
    if (serviceKeyHoldsValues(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioVACMME")) return true;
    return serviceKeyHoldsValues(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioCable");
}
