#pragma once
// System parameters and colours: accessibility settings (high contrast with its
// colours, client-area animation, screen reader) are host settings that
// SystemParametersInfoW and GetSysColor report; the light/dark theme values
// live where Windows keeps them, in the user's registry.
#include <optional>
#include <string>

#include "platform/wintypes.h"

using COLORREF = DWORD;  // 0x00BBGGRR
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

constexpr UINT SPI_GETHIGHCONTRAST = 0x0042;
constexpr UINT SPI_SETHIGHCONTRAST = 0x0043;
constexpr UINT SPI_GETSCREENREADER = 0x0046;
constexpr UINT SPI_SETSCREENREADER = 0x0047;
constexpr UINT SPI_GETCLIENTAREAANIMATION = 0x1042;
constexpr UINT SPI_SETCLIENTAREAANIMATION = 0x1043;
constexpr UINT SPIF_UPDATEINIFILE = 0x0001;
constexpr UINT SPIF_SENDCHANGE = 0x0002;

constexpr DWORD HCF_HIGHCONTRASTON = 0x00000001;
constexpr DWORD HCF_AVAILABLE = 0x00000002;
constexpr DWORD HCF_HOTKEYACTIVE = 0x00000004;
constexpr DWORD HCF_CONFIRMHOTKEY = 0x00000008;
constexpr DWORD HCF_HOTKEYSOUND = 0x00000010;
constexpr DWORD HCF_INDICATOR = 0x00000020;
constexpr DWORD HCF_HOTKEYAVAILABLE = 0x00000040;

struct HIGHCONTRASTW {
    UINT cbSize;
    DWORD dwFlags;
    LPWSTR lpszDefaultScheme;  // the scheme's name; the system owns the text
};
static_assert(sizeof(HIGHCONTRASTW) == 16, "HIGHCONTRASTW keeps Windows' 64-bit layout");

constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_HIGHLIGHTTEXT = 14;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_HOTLIGHT = 26;

// SPI_GETHIGHCONTRAST: pvParam is a HIGHCONTRASTW with cbSize set (and
// uiParam its size). SPI_GETCLIENTAREAANIMATION, SPI_GETSCREENREADER: pvParam
// is a BOOL*. The matching SET actions change the host setting (screen reader:
// uiParam; animation: pvParam holds the BOOL value). Unknown actions fail with
// ERROR_INVALID_SPI_VALUE, bad arguments with ERROR_INVALID_PARAMETER.
// SPI_GETWORKAREA / SPI_SETWORKAREA: pvParam is a RECT* (declared in
// platform/display.h), the primary monitor's work area; a set changes the
// work area of the monitor the rectangle lies on.
BOOL SystemParametersInfoW(UINT action, UINT uiParam, void* pvParam, UINT winIni);
// The colours of the scheme in use (the high-contrast scheme while it is on);
// 0 for an index without a colour here.
DWORD GetSysColor(int index);

namespace sv::host {

// A fresh host is a PC with the usual settings: no high contrast, animations
// on, no screen reader, Windows' blue highlight.
struct SystemParameters {
    bool highContrast = false;
    std::u16string highContrastScheme = u"High Contrast Black";
    COLORREF highContrastHighlight = RGB(0x1A, 0xEB, 0xFF);
    bool clientAreaAnimation = true;
    bool screenReader = false;
    COLORREF highlight = RGB(0x00, 0x78, 0xD7);
};
SystemParameters systemParameters();
bool setSystemParameters(const SystemParameters& parameters);

// "AppsUseLightTheme" and "SystemUsesLightTheme" (REG_DWORD) under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize; an empty
// value is a missing one (setting it removes the value).
struct ThemeValues {
    std::optional<DWORD> appsUseLightTheme;
    std::optional<DWORD> systemUsesLightTheme;
};
ThemeValues themeValues();
bool setThemeValues(const ThemeValues& values);

}  // namespace sv::host
