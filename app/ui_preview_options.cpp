/*
 * Reads and checks the command-line options of UI preview mode, and keeps them and a pinned clock
 * in function-local statics. parseUiPreviewOptions resets the options. It goes further only when
 * --ui-preview is present and the environment value is exactly "1". It then applies each prefixed
 * option in argument order and checks all values together. The state must be one of the fixed
 * names or match the tour-intro or news-package pattern. previewNowLocal and previewNowUtc return
 * the pinned time when one is set, and otherwise the real clock.
 */
#include "app/ui_preview_options.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

UiPreviewOptions& uiPreviewOptions() {
    static UiPreviewOptions options;
    return options;
}

namespace {

// Exact, case-sensitive state names; the tour-intro and news-package families are checked by
// pattern instead.
constexpr std::array<std::string_view, 76> kStates = {
    // views and readouts
    "ring", "ring_optimal", "calibrating", "bypass", "graph", "menu", "mini", "tray", "ring_armed",
    "ring_waiting", "ring_adopted", "graph_waiting", "graph_adopted", "mini_waiting", "mini_adopted", "ring_tip",
    "tray_bypass", "adopt_trigger", "ring_held", "ring_adopted_held", "graph_adopted_held", "reset_tip",
    "reset_trigger",
    // report and drawer pages
    "report_png", "signin", "report_xlsx", "page_report", "page_news", "page_goals", "page_rate", "page_feedback",
    "page_shortcuts", "page_settings", "page_help", "menu_signedin", "report", "page_settings_end",
    "page_settings_confirm", "page_settings_privacy",
    // capture hint and cable notice
    "mic_hint", "mic_hint_nomic", "mic_hint_render", "mic_hint_tour", "compat_notice", "compat_notice_open",
    "compat_notice_other_open",
    // tour
    "tour_step_00", "tour_step_01", "tour_step_02", "tour_step_03", "tour_step_04", "tour_step_05",
    "tour_step_06", "tour_step_07", "tour_step_08", "tour_step_09", "tour_step_10", "tour_step_03c",
    "tour_step_04b", "tour_check", "tour_realtime", "tour_video", "tour_video_nocable", "tour_demo_probe",
    "tour_overlay_probe",
    // intro
    "intro_t000", "intro_t050", "intro_t100", "intro_t180", "intro_t260", "intro_wait_150", "intro_wait_300",
    // consent
    "consent", "consent_ticked", "consent_focus", "consent_focus_save"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerOrDigitOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; }

// Accepts "tour_intro_" followed by one to five decimal digits, such as "tour_intro_120".
// "tour_intro_" alone, "tour_intro_123456" or any letter after the prefix fails.
bool isTourIntroState(std::string_view s) {
    constexpr std::string_view prefix = "tour_intro_";
    if (s.substr(0, prefix.size()) != prefix) return false;
    std::string_view digits = s.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (!isDigit(c)) return false;
    return true;
}

// Accepts "news_" plus 1 to 60 lowercase ASCII letters, digits or underscores, such as
// "news_spring_2". An uppercase letter or a hyphen fails.
bool isPackageState(std::string_view s) {
    constexpr std::string_view prefix = "news_";
    if (s.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = s.substr(prefix.size());
    if (rest.empty() || rest.size() > 60) return false;
    for (char c : rest)
        if (!isLowerOrDigitOrUnderscore(c)) return false;
    return true;
}

// 1 to 40 ASCII letters of either case, digits or underscores.
bool isClickName(std::string_view s) {
    if (s.empty() || s.size() > 40) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_')) return false;
    return true;
}

// One letter, or '?' for anything else (also for nothing).
char letterOption(std::string_view rest) { return rest.size() == 1 ? rest[0] : '?'; }

// Zero is accepted along with 'a', 'b' and 'c'. The '?' that letterOption gives for an empty or
// longer value is not, so "--ui-preview-intro-bg=ab" makes the parse fail.
bool introChoiceValid(char c) { return c == 0 || c == 'a' || c == 'b' || c == 'c'; }

// The leading decimal number of an option's text, read as `atoi` reads it
// (blanks and a sign first, anything after the digits ignored, no digits at
// all: 0), except that a number beyond the 32-bit range sets `outOfRange`
// instead of wrapping into some other, possibly valid, value.
std::int32_t optionNumber(std::string_view text, bool& outOfRange) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    // A '+' is skipped because from_chars takes no plus sign. In "+-5" or a lone "+" the '+'
    // stays, from_chars fails, and the result is 0.
    if (i < text.size() && text[i] == '+' && i + 1 < text.size() && text[i + 1] != '-') ++i;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    (void)end;
    // "99999999999" sets outOfRange, which makes the whole parse return 2. "12ms" gives 12 and "
    // -3" gives -3.
    if (error == std::errc::result_out_of_range) outOfRange = true;
    return error == std::errc() ? value : 0;
}

}  // namespace

bool isValidUiPreviewState(const std::string& state) {
    for (std::string_view s : kStates)
        if (s == state) return true;
    return isTourIntroState(state) || isPackageState(state);
}

// The UTF-8 bytes of any non-ASCII character fall outside the allowed set, so such a name fails.
bool isValidPackageStateName(const QString& name) { return isPackageState(name.toStdString()); }

// Page 6 has no name and gives "?", like any number outside 0 to 8.
QString menuPageName(int page) {
    switch (page) {
        case 0: return QStringLiteral("report");
        case 1: return QStringLiteral("news");
        case 2: return QStringLiteral("goals");
        case 3: return QStringLiteral("rate");
        case 4: return QStringLiteral("feedback");
        case 5: return QStringLiteral("shortcuts");
        case 7: return QStringLiteral("settings");
        case 8: return QStringLiteral("help");
        default: return QStringLiteral("?");
    }
}

int parseUiPreviewOptions(int argc, const char* const* argv, const char* environmentValue,
                          UiPreviewOptions& options) {
    // Options are reset first, so every early return leaves the default values.
    options = UiPreviewOptions{};
    // The result is 0 when preview is not asked for, 1 when it is enabled, and 2 when it is asked
    // for but invalid.
    if (!argv || argc < 1) return 0;

    bool requested = false;
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--ui-preview") == 0) requested = true;
    // Both the flag and the environment value "1" are needed. Either one alone gives 0 and ignores
    // every other preview option.
    if (!requested || !environmentValue || std::strcmp(environmentValue, "1") != 0) return 0;

    struct Prefix {
        std::string_view text;
        void (*apply)(UiPreviewOptions&, std::string_view rest, bool& outOfRange);
    };
    // Tested in this order; the first match takes the argument.
    static const Prefix prefixes[] = {
        {"--ui-preview-state=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.state = r; }},
        {"--ui-preview-out=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.outPath = r; }},
        {"--ui-preview-dir=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.dir = r; }},
        {"--ui-preview-hover=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.hover = r; }},
        {"--ui-preview-down=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.down = r; }},
        {"--ui-preview-delay=",
         [](UiPreviewOptions& o, std::string_view r, bool& bad) { o.delayMs = optionNumber(r, bad); }},
        {"--ui-preview-scale=",
         [](UiPreviewOptions& o, std::string_view r, bool& bad) { o.scale = optionNumber(r, bad); }},
        {"--ui-preview-video=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.videoDir = r; }},
        {"--ui-preview-intro-bg=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.introBackground = letterOption(r); }},
        {"--ui-preview-intro-sound=", [](UiPreviewOptions& o, std::string_view r, bool&) { o.introSound = letterOption(r); }},
        {"--ui-preview-video-ms=",
         [](UiPreviewOptions& o, std::string_view r, bool& bad) { o.videoMs = optionNumber(r, bad); }},
        {"--ui-preview-click=",
         [](UiPreviewOptions& o, std::string_view r, bool&) { o.click = r.empty() ? std::string("?") : std::string(r); }},
    };
    bool outOfRange = false;
    // Arguments apply left to right, so a repeated option keeps its last value; an argument
    // matching no prefix is ignored.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string_view arg(argv[i]);
        for (const Prefix& p : prefixes) {
            if (arg.substr(0, p.text.size()) == p.text) {
                p.apply(options, arg.substr(p.text.size()), outOfRange);
                break;
            }
        }
    }
    // An out-of-range number fails the parse even when a later repeat of that option is in range,
    // because the flag is never cleared.
    if (outOfRange) return 2;

    if (!introChoiceValid(options.introBackground) || !introChoiceValid(options.introSound)) return 2;
    // The unsigned cast rejects negatives too: -1 becomes 4294967295, which is above 600000.
    if (static_cast<std::uint32_t>(options.videoMs) > 600000u) return 2;
    // With a video folder, "ring" becomes "tour_video" and only the two tour video states pass. A
    // scale of 1 becomes 2 before the range check.
    if (!options.videoDir.empty()) {
        if (options.state == "ring") options.state = "tour_video";
        if (options.state != "tour_video" && options.state != "tour_video_nocable") return 2;
        if (options.scale == 1) options.scale = 2;
    }
    if (!isValidUiPreviewState(options.state)) return 2;
    // An output file or a video folder is required, and a working folder always is.
    if (options.outPath.empty() && options.videoDir.empty()) return 2;
    if (options.dir.empty()) return 2;
    // The same cast rejects negative delays; 10000 ms is the largest delay accepted.
    if (static_cast<std::uint32_t>(options.delayMs) > 10000u) return 2;
    if (options.scale < 1 || options.scale > 16) return 2;
    if (!options.click.empty()) {
        if (!isClickName(options.click)) return 2;
        // A click needs a still image, no video, and a delay of at least 600 ms.
        if (options.outPath.empty() || !options.videoDir.empty() || options.delayMs < 600) return 2;
    }
    options.enabled = true;
    return 1;
}

// The pinned time stays invalid until it is assigned through this reference; while it is invalid,
// the real clock is used.
QDateTime& previewPinnedTime() {
    static QDateTime pinned;
    return pinned;
}

QDateTime previewNowLocal() {
    const QDateTime& pinned = previewPinnedTime();
    return pinned.isValid() ? pinned : QDateTime::currentDateTime();
}

// Converts the same pinned or real local time, so both readings agree while the clock is pinned.
QDateTime previewNowUtc() { return previewNowLocal().toUTC(); }
