// Keeps the endpoint registry in step with the device state:
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render|Capture
// holds one key per endpoint ("{guid}") with its "DeviceState", and the
// endpoint that is the default of role n holds a value "Level:n".
#include <set>

#include "audio_internal.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace sv::audio::detail {

namespace {
constexpr std::u16string_view kBase = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";

std::set<std::u16string> subKeys(const std::u16string& path) {
    std::set<std::u16string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD len = 256;
        LSTATUS st = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_SUCCESS) out.insert(std::u16string(name, len));
        else if (st != ERROR_MORE_DATA) break;  // no more items, or the key is gone
    }
    RegCloseKey(key);
    return out;
}
}  // namespace

void syncRegistry(const DeviceState& s) {
    for (int f = 0; f < 2; ++f) {
        std::u16string flowPath = std::u16string(kBase) + (f == 0 ? u"Render" : u"Capture");
        std::set<std::u16string> present;
        for (const auto& e : s.endpoints) {
            if (static_cast<int>(e.flow) != f) continue;
            std::u16string keyName = sv::fromUtf8(e.guid);
            present.insert(keyName);
            std::u16string path = flowPath + u"\\" + keyName;
            if (sv::reg::readDword(HKEY_LOCAL_MACHINE, path, u"DeviceState") != e.state)
                sv::reg::writeDword(HKEY_LOCAL_MACHINE, path, u"DeviceState", e.state);
            // A frozen endpoint keeps whatever its key holds: the stale
            // registry Windows sometimes leaves behind.
            if (e.levelValues == LevelValues::Frozen) continue;
            for (int r = 0; r < 3; ++r) {
                std::u16string name = u"Level:" + sv::fromUtf8(std::to_string(r));
                bool want = e.levelValues == LevelValues::Tracked && s.defaults[f][r] == e.guid;
                bool has = sv::reg::readValue(HKEY_LOCAL_MACHINE, path, name).has_value();
                if (want && !has) sv::reg::writeDword(HKEY_LOCAL_MACHINE, path, name, 1);
                if (!want && has) RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str());
            }
        }
        for (const auto& k : subKeys(flowPath))
            if (!present.count(sv::asciiLower(k))) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (flowPath + u"\\" + k).c_str());
    }
}

}  // namespace sv::audio::detail
