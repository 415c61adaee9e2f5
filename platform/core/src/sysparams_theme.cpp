// The theme values live in the user registry; this part of the system
// parameters is kept apart from the window and kernel calls.
#include "platform/registry.h"
#include "platform/sysparams.h"

namespace sv::host {
namespace {
constexpr char16_t kPersonalize[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
}  // namespace

ThemeValues themeValues() {
    ThemeValues v;
    v.appsUseLightTheme = sv::reg::readDword(HKEY_CURRENT_USER, kPersonalize, u"AppsUseLightTheme");
    v.systemUsesLightTheme = sv::reg::readDword(HKEY_CURRENT_USER, kPersonalize, u"SystemUsesLightTheme");
    return v;
}

bool setThemeValues(const ThemeValues& values) {
    bool ok = true;
    auto apply = [&](const char16_t* name, const std::optional<DWORD>& v) {
        if (v) {
            ok = sv::reg::writeDword(HKEY_CURRENT_USER, kPersonalize, name, *v) == ERROR_SUCCESS && ok;
        } else {
            LSTATUS s = RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, name);
            ok = (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) && ok;
        }
    };
    apply(u"AppsUseLightTheme", values.appsUseLightTheme);
    apply(u"SystemUsesLightTheme", values.systemUsesLightTheme);
    return ok;
}

}  // namespace sv::host
