/*
 * Keeps a few accessibility and colour settings in a text file of "key value" lines and serves
 * them through SystemParametersInfoW and GetSysColor. Every get rereads the file through
 * systemParameters. Every set reads the file, changes one field and rewrites the whole file
 * through setSystemParameters, so the file is the only shared state. Colours not stored in the
 * file come from two fixed schemes, chosen by the highContrast flag.
 */
#include "platform/sysparams.h"

#include <charconv>
#include <cstring>

#include "platform/display.h"
#include "platform/hostroot.h"
#include "platform/window.h"
#include "platform/wstring.h"
#include "window_internal.h"

namespace sv::host {
namespace {

std::filesystem::path settingsPath() { return pathIn("system-parameters.txt"); }

// Only "1" and "true" count as on. Any other text, an empty value among them, is off.
bool flag(std::string_view v) { return v == "1" || v == "true"; }

COLORREF colour(std::string_view v, COLORREF fallback) {
    std::uint64_t n = 0;
    // A value that does not parse or exceeds 0xFFFFFF leaves the previous colour in place.
    return detail::parseNumber(v, &n) && n <= 0xFFFFFFu ? static_cast<COLORREF>(n) : fallback;
}

// High Contrast Black, and Windows' default scheme, for the other colours.
COLORREF schemeColour(int index, bool highContrast) {
    switch (index) {
        case COLOR_WINDOW: return highContrast ? RGB(0, 0, 0) : RGB(0xFF, 0xFF, 0xFF);
        case COLOR_WINDOWTEXT: return highContrast ? RGB(0xFF, 0xFF, 0xFF) : RGB(0, 0, 0);
        case COLOR_HIGHLIGHTTEXT: return highContrast ? RGB(0, 0, 0) : RGB(0xFF, 0xFF, 0xFF);
        case COLOR_BTNFACE: return highContrast ? RGB(0, 0, 0) : RGB(0xF0, 0xF0, 0xF0);
        case COLOR_GRAYTEXT: return highContrast ? RGB(0x3F, 0xF2, 0x3F) : RGB(0x6D, 0x6D, 0x6D);
        case COLOR_BTNTEXT: return highContrast ? RGB(0xFF, 0xFF, 0xFF) : RGB(0, 0, 0);
        case COLOR_HOTLIGHT: return highContrast ? RGB(0xFF, 0xFF, 0) : RGB(0, 0x66, 0xCC);
        // Indices not listed, COLOR_HIGHLIGHT among them, give 0. GetSysColor handles the
        // highlight itself.
        default: return 0;
    }
}

}  // namespace

SystemParameters systemParameters() {
    SystemParameters p;
    // Lines are read in order, so a key repeated later wins. Unknown keys, the "#" header among
    // them, are ignored.
    for (const std::string& text : detail::readLines(root() / "system-parameters.txt")) {
        std::string_view line = text;
        std::size_t sp = line.find(' ');
        // A line with no space has no value and is skipped.
        if (sp == std::string_view::npos) continue;
        std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "highContrast") p.highContrast = flag(value);
        else if (key == "highContrastScheme") p.highContrastScheme = fromUtf8(detail::unescapeField(value));
        else if (key == "highContrastHighlight") p.highContrastHighlight = colour(value, p.highContrastHighlight);
        else if (key == "clientAreaAnimation") p.clientAreaAnimation = flag(value);
        else if (key == "screenReader") p.screenReader = flag(value);
        else if (key == "highlight") p.highlight = colour(value, p.highlight);
    }
    return p;
}

bool setSystemParameters(const SystemParameters& p) {
    // Every field is written on each save. The header starts with "#", so the reader ignores it as
    // an unknown key.
    std::string out = "# System parameters of the simulated host (colours as 0x00BBGGRR).\n";
    out += std::string("highContrast ") + (p.highContrast ? "1" : "0") + "\n";
    out += "highContrastScheme " + detail::escapeField(toUtf8(p.highContrastScheme), false) + "\n";
    out += "highContrastHighlight " + detail::hex32(p.highContrastHighlight) + "\n";
    out += std::string("clientAreaAnimation ") + (p.clientAreaAnimation ? "1" : "0") + "\n";
    out += std::string("screenReader ") + (p.screenReader ? "1" : "0") + "\n";
    out += "highlight " + detail::hex32(p.highlight) + "\n";
    // Writers take the file lock before replacing the file.
    FileLock lock(pathIn("system-parameters.lock"));
    return writeFileAtomic(settingsPath(), out);
}

}  // namespace sv::host

BOOL SystemParametersInfoW(UINT action, UINT uiParam, void* pvParam, UINT /*winIni*/) {
    using sv::host::SystemParameters;
    auto fail = [](DWORD e) {
        SetLastError(e);
        return FALSE;
    };
    switch (action) {
        case SPI_GETHIGHCONTRAST: {
            auto* hc = static_cast<HIGHCONTRASTW*>(pvParam);
            // The struct size must equal sizeof(HIGHCONTRASTW). uiParam must be either 0 or that
            // same size.
            if (!hc || hc->cbSize != sizeof(HIGHCONTRASTW)) return fail(ERROR_INVALID_PARAMETER);
            if (uiParam != 0 && uiParam != sizeof(HIGHCONTRASTW)) return fail(ERROR_INVALID_PARAMETER);
            SystemParameters p = sv::host::systemParameters();
            // The scheme name stays readable after the call, as the system's own text does.
            static thread_local char16_t scheme[128];
            // Names longer than 127 characters are cut to leave room for the terminator. The
            // buffer belongs to the calling thread, and the next call on that thread overwrites
            // it.
            std::size_t n = std::min<std::size_t>(p.highContrastScheme.size(), 127);
            std::copy(p.highContrastScheme.begin(), p.highContrastScheme.begin() + static_cast<std::ptrdiff_t>(n), scheme);
            scheme[n] = 0;
            // HCF_AVAILABLE and HCF_HOTKEYAVAILABLE are always reported. Only the on flag follows
            // the stored setting.
            hc->dwFlags = HCF_AVAILABLE | HCF_HOTKEYAVAILABLE | (p.highContrast ? HCF_HIGHCONTRASTON : 0);
            hc->lpszDefaultScheme = scheme;
            return TRUE;
        }
        case SPI_SETHIGHCONTRAST: {
            const auto* hc = static_cast<const HIGHCONTRASTW*>(pvParam);
            if (!hc || hc->cbSize != sizeof(HIGHCONTRASTW)) return fail(ERROR_INVALID_PARAMETER);
            SystemParameters p = sv::host::systemParameters();
            p.highContrast = (hc->dwFlags & HCF_HIGHCONTRASTON) != 0;
            // A null or empty scheme keeps the stored name, so a caller can switch the mode alone.
            if (hc->lpszDefaultScheme && *hc->lpszDefaultScheme) p.highContrastScheme = hc->lpszDefaultScheme;
            return sv::host::setSystemParameters(p) ? TRUE : fail(ERROR_CANTWRITE);
        }
        case SPI_GETCLIENTAREAANIMATION:
        case SPI_GETSCREENREADER: {
            auto* out = static_cast<BOOL*>(pvParam);
            if (!out) return fail(ERROR_INVALID_PARAMETER);
            SystemParameters p = sv::host::systemParameters();
            *out = (action == SPI_GETSCREENREADER ? p.screenReader : p.clientAreaAnimation) ? TRUE : FALSE;
            return TRUE;
        }
        case SPI_SETCLIENTAREAANIMATION: {
            SystemParameters p = sv::host::systemParameters();
            // The new value is carried in the pointer itself: any non-null pvParam turns the
            // animation on.
            p.clientAreaAnimation = pvParam != nullptr;
            return sv::host::setSystemParameters(p) ? TRUE : fail(ERROR_CANTWRITE);
        }
        case SPI_SETSCREENREADER: {
            SystemParameters p = sv::host::systemParameters();
            // Unlike the animation setting, this one takes its value from uiParam.
            p.screenReader = uiParam != 0;
            return sv::host::setSystemParameters(p) ? TRUE : fail(ERROR_CANTWRITE);
        }
        case SPI_GETWORKAREA: {
            auto* out = static_cast<RECT*>(pvParam);
            if (!out) return fail(ERROR_INVALID_PARAMETER);
            *out = sv::host::monitors().front().work;
            return TRUE;
        }
        case SPI_SETWORKAREA: {
            // The rectangle names the monitor it lies on, as on Windows.
            const auto* in = static_cast<const RECT*>(pvParam);
            if (!in) return fail(ERROR_INVALID_PARAMETER);
            std::vector<sv::host::Monitor> set = sv::host::monitors();
            for (sv::host::Monitor& m : set) {
                // Only a rectangle lying wholly inside a monitor's bounds matches. The first such
                // monitor takes it and the rest keep theirs; a rectangle outside every monitor
                // fails.
                if (in->left < m.bounds.left || in->top < m.bounds.top || in->right > m.bounds.right ||
                    in->bottom > m.bounds.bottom)
                    continue;
                m.work = *in;
                return sv::host::setMonitors(set) ? TRUE : fail(ERROR_INVALID_PARAMETER);
            }
            return fail(ERROR_INVALID_PARAMETER);
        }
        default: return fail(ERROR_INVALID_SPI_VALUE);
    }
}

DWORD GetSysColor(int index) {
    sv::host::SystemParameters p = sv::host::systemParameters();
    // The highlight colour comes from the file, with a separate stored value for each mode. Every
    // other index comes from the fixed scheme.
    if (index == COLOR_HIGHLIGHT) return p.highContrast ? p.highContrastHighlight : p.highlight;
    return sv::host::schemeColour(index, p.highContrast);
}
