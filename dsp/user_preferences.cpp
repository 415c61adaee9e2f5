/*
 * Loads three user settings from a small JSON-like text file in the user's roaming
 * application-data folder, or from the working directory when no folder is known. The text is not
 * parsed as JSON: each value is found by searching for its quoted key and reading the number after
 * the next colon. A missing or malformed value leaves that setting at its fallback. The
 * constructors fix the path first and then load, so a newly built object already holds the file's
 * values.
 */
#include "dsp/user_preferences.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/knownfolders.h"

namespace Sonvari {

namespace {

constexpr const char* kFileName = "user_preferences.json";
constexpr const char* kProgramFolder = "Sonvari";
// The file holds three small numbers; anything far larger is not ours and is
// not read whole.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// The current user's roaming application-data folder, nullopt when the shell
// cannot give it.
std::optional<std::string> roamingAppDataFolder() {
    char folder[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)) || folder[0] == 0)
        return std::nullopt;
    return std::string(folder);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text after the first ':' that follows the first quoted key, with
// leading white space skipped; nullopt when there is none.
std::optional<std::string_view> valueText(std::string_view text, std::string_view key) {
    std::string pattern;
    pattern.reserve(key.size() + 2);
    pattern += '"';
    pattern += key;
    pattern += '"';
    const std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', at);
    // A colon as the last character leaves no value text.
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    std::size_t pos = colon + 1;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return text.substr(pos);
}

struct Signed {
    bool negative = false;
    std::string_view rest;
};

Signed takeSign(std::string_view s) {
    Signed out{false, s};
    // Only one sign is taken, and the parsers reject a second one.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        out.negative = s[0] == '-';
        out.rest = s.substr(1);
    }
    return out;
}

bool startsHex(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

}  // namespace

std::int32_t readPreferenceInt(std::string_view text, std::string_view key, std::int32_t fallback) {
    const auto value = valueText(text, key);
    if (!value) return fallback;
    const Signed s = takeSign(*value);
    std::uint64_t magnitude = 0;
    const char* first = s.rest.data();
    const char* last = first + s.rest.size();
    // Only digits: a second sign or white space after the sign is no number.
    if (first == last || *first < '0' || *first > '9') return fallback;
    const auto [ptr, ec] = std::from_chars(first, last, magnitude, 10);
    (void)ptr;
    if (ec != std::errc{}) return fallback;
    // The negative limit is one larger. "-2147483648" gives a magnitude of 2147483648, within the
    // limit, and returns the int32 minimum, while "2147483648" returns the fallback.
    const std::int64_t limit = s.negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                          : std::numeric_limits<std::int32_t>::max();
    if (magnitude > static_cast<std::uint64_t>(limit)) return fallback;
    const auto v = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(s.negative ? -v : v);
}

float readPreferenceFloat(std::string_view text, std::string_view key, float fallback) {
    const auto value = valueText(text, key);
    if (!value) return fallback;
    const Signed s = takeSign(*value);
    const char* first = s.rest.data();
    const char* last = first + s.rest.size();
    if (first == last || *first == '-' || *first == '+' || isSpace(*first)) return fallback;
    float v = 0.0f;
    std::from_chars_result r{};
    // Hex text like "0x1p4" is parsed from after the prefix, since from_chars takes no prefix, and
    // gives 16.
    if (startsHex(s.rest)) {
        // "0x..." as the C conversions read it; a bare "0x" is the number 0.
        r = std::from_chars(first + 2, last, v, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument) {
            v = 0.0f;
            r.ec = std::errc{};
        }
    } else {
        r = std::from_chars(first, last, v, std::chars_format::general);
    }
    // Out-of-range values such as "1e99" return the fallback.
    if (r.ec != std::errc{}) return fallback;
    return s.negative ? -v : v;
}

UserPreferences::UserPreferences() : UserPreferences(roamingAppDataFolder()) {}

UserPreferences::UserPreferences(std::optional<std::string> appDataFolder)
    : appDataFolder_(std::move(appDataFolder)) {
    path = filePath();
    load();
}

std::string UserPreferences::filePath() {
    // Without a folder the bare file name is used, relative to the current working directory.
    if (!appDataFolder_ || appDataFolder_->empty()) return kFileName;
    const std::filesystem::path folder = std::filesystem::path(*appDataFolder_) / kProgramFolder;
    std::error_code ec;
    // Only one folder level is created, inside the folder the shell returned.
    std::filesystem::create_directory(folder, ec);  // an existing folder or a failure is not an error here
    return (folder / kFileName).string();
}

void UserPreferences::load() {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // When the file cannot be opened, nothing is read and the settings are left untouched.
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) return;
    std::string text;
    char chunk[4096];
    // At most 16 MiB is read, and a longer file is searched only in that prefix.
    while (text.size() < kMaxFileBytes) {
        const std::size_t want = std::min(sizeof chunk, kMaxFileBytes - text.size());
        const std::size_t got = std::fread(chunk, 1, want, f.get());
        if (got == 0) break;
        text.append(chunk, got);
    }
    loadText(text);
}

void UserPreferences::loadText(std::string_view text) {
    // Each key falls back on its own: 0 sessions, -23.0 for the preferred loudness, and 0 manual
    // night-mode uses.
    useTotal = readPreferenceInt(text, "totalSessions", 0);
    globalPreferredLufs = readPreferenceFloat(text, "globalPreferredLufs", -23.0f);
    nightModeManualCount = readPreferenceInt(text, "nightModeManualCount", 0);
}

}  // namespace Sonvari
