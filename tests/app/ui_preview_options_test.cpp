/*
 * Checks parseUiPreviewOptions, which reads a command line and an environment value into
 * UiPreviewOptions and returns a code that these tests expect to be 0 when no preview is
 * requested, 1 for a valid request and 2 for a rejected one. parse puts a program path in front of
 * the given words and hands them, with the environment value, to the parser. base supplies the
 * three words a valid request needs, so each case adds only the words it tests. Further tests
 * cover the package and page names and the preview clock that can be pinned.
 */
#include <string>
#include <vector>

#include "app/ui_preview_options.h"
#include "sv_test.h"

namespace {

// Keeps the parser's return code together with the options it filled, so a case can check both.
struct Parsed {
    int result;
    UiPreviewOptions options;
};

// argv[0] is the program path; the words follow.
Parsed parse(std::vector<std::string> words, const char* env = "1") {
    // The c_str pointers stay valid only while words lives, which is until parse returns; argv is
    // used only inside this call.
    std::vector<const char*> argv{"sonvari.exe"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    Parsed run;
    // A rejected request is expected to leave state at "ring", so this marker passes only if the
    // parser resets the options itself.
    run.options.state = "left over";  // every call starts from the defaults
    // The default environment value "1" is the only one the first table accepts as a request.
    run.result = parseUiPreviewOptions(static_cast<int>(argv.size()), argv.data(), env, run.options);
    return run;
}

// The smallest valid preview command line plus extra words.
std::vector<std::string> base(std::vector<std::string> extra = {}) {
    // Both dir and out are needed: the validation table rejects a request with only one of them,
    // unless a video folder takes the place of out.
    std::vector<std::string> w{"--ui-preview", "--ui-preview-dir=C:/shots", "--ui-preview-out=C:/shots/a.png"};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
}

// Each row changes either the environment value or the switch. Only the exact switch with an
// environment value of exactly "1" gives 1. An unset, empty, padded or "true" value, an "=1"
// suffix, upper case or a missing switch all give 0 and leave enabled false.
TEST(UiPreviewOptionsParse, RequestNeedsTheExactSwitchAndEnvironmentValue) {
    struct Case {
        std::vector<std::string> words;
        const char* env;
        int expected;
    };
    const Case cases[] = {
        {base(), "1", 1},
        {base(), nullptr, 0},
        {base(), "", 0},
        {base(), "1 ", 0},
        {base(), "true", 0},
        {{"--ui-preview=1", "--ui-preview-dir=d", "--ui-preview-out=o"}, "1", 0},
        {{"--UI-PREVIEW", "--ui-preview-dir=d", "--ui-preview-out=o"}, "1", 0},
        {{"--ui-preview-dir=d", "--ui-preview-out=o"}, "1", 0},
    };
    for (const Case& c : cases) {
        Parsed run = parse(c.words, c.env);
        // The environment value and first word together tell the rows apart in a failure message.
        EXPECT_EQ(run.result, c.expected) << (c.env ? c.env : "(unset)") << " " << c.words[0];
        EXPECT_EQ(run.options.enabled, c.expected == 1);
        if (c.expected == 0) {
            EXPECT_EQ(run.options.state, "ring");  // defaults kept
        }
    }
}

// Ranges shown here: delay 0 to 10000, scale 1 to 16, video-ms 0 to 600000. A click name may have
// at most 40 characters and no hyphen, needs a delay of at least 600 and rules out a video. A
// state name must be a known name, tour_step up to 10, tour_intro_ with 1 to 5 digits, or news_
// with 1 to 60 lowercase letters.
TEST(UiPreviewOptionsParse, ValidationTable) {
    struct Case {
        std::vector<std::string> words;
        int expected;
    };
    // 41 characters is one over the longest click name accepted; substr(1) gives the 40 that pass.
    const std::string longClick(41, 'a');
    const Case cases[] = {
        {base({"--ui-preview-delay=abc"}), 1},
        {base({"--ui-preview-delay=-5"}), 2},
        {base({"--ui-preview-delay=10001"}), 2},
        {base({"--ui-preview-delay=10000"}), 1},
        {base({"--ui-preview-delay=0"}), 1},
        // Numbers are read as far as they go, but one beyond 32 bits is not
        // wrapped into a valid value (2^32 + 1 would become a delay of 1).
        {base({"--ui-preview-delay=12ms"}), 1},
        {base({"--ui-preview-delay= +700"}), 1},
        {base({"--ui-preview-delay=4294967297"}), 2},
        {base({"--ui-preview-scale=4294967298"}), 2},
        {base({"--ui-preview-video-ms=4294967296"}), 2},
        {base({"--ui-preview-delay=-99999999999"}), 2},
        {base({"--ui-preview-scale=0"}), 2},
        {base({"--ui-preview-scale=17"}), 2},
        {base({"--ui-preview-scale=16"}), 1},
        {base({"--ui-preview-intro-bg="}), 2},
        {base({"--ui-preview-intro-bg=ab"}), 2},
        {base({"--ui-preview-intro-bg=c"}), 1},
        {base({"--ui-preview-intro-bg=d"}), 2},
        {base({"--ui-preview-intro-sound=a"}), 1},
        {base({"--ui-preview-intro-sound=x"}), 2},
        {base({"--ui-preview-click="}), 2},
        {base({"--ui-preview-click=" + longClick, "--ui-preview-delay=600"}), 2},
        {base({"--ui-preview-click=" + longClick.substr(1), "--ui-preview-delay=600"}), 1},
        {base({"--ui-preview-click=sv-mode", "--ui-preview-delay=600"}), 2},
        {base({"--ui-preview-click=svMode", "--ui-preview-delay=599"}), 2},
        {base({"--ui-preview-click=svMode", "--ui-preview-delay=600"}), 1},
        {base({"--ui-preview-click=svMode"}), 1},  // the default delay is 700
        {base({"--ui-preview-click=svMode", "--ui-preview-video=C:/v"}), 2},
        {base({"--ui-preview-video-ms=600000"}), 1},
        {base({"--ui-preview-video-ms=600001"}), 2},
        {base({"--ui-preview-video-ms=-1"}), 2},
        {base({"--ui-preview-video=C:/v", "--ui-preview-state=graph"}), 2},
        {base({"--ui-preview-video=C:/v", "--ui-preview-state=tour_video_nocable"}), 1},
        {{"--ui-preview", "--ui-preview-dir=d"}, 2},
        {{"--ui-preview", "--ui-preview-out=o"}, 2},
        {{"--ui-preview", "--ui-preview-dir=d", "--ui-preview-video=v"}, 1},
        {base({"--ui-preview-state=nonsense"}), 2},
        {base({"--ui-preview-state=page_settings_privacy"}), 1},
        {base({"--ui-preview-state=tour_step_10"}), 1},
        {base({"--ui-preview-state=tour_step_11"}), 2},
        {base({"--ui-preview-state=tour_intro_1"}), 1},
        {base({"--ui-preview-state=tour_intro_12345"}), 1},
        {base({"--ui-preview-state=tour_intro_123456"}), 2},
        {base({"--ui-preview-state=tour_intro_"}), 2},
        {base({"--ui-preview-state=tour_intro_12a"}), 2},
        {base({"--ui-preview-state=news_a"}), 1},
        {base({"--ui-preview-state=news_"}), 2},
        {base({"--ui-preview-state=news_" + std::string(60, 'x')}), 1},
        {base({"--ui-preview-state=news_" + std::string(61, 'x')}), 2},
        {base({"--ui-preview-state=news_Big"}), 2},
    };
    // The last word is printed because in most rows it is the one that row adds.
    for (const Case& c : cases) EXPECT_EQ(parse(c.words).result, c.expected) << c.words.back();
}

// One command line sets every field at once. It also holds a repeated state, a bare word and an
// unknown switch, and none of these makes the request fail.
TEST(UiPreviewOptionsParse, FieldsAndTheirRules) {
    Parsed run = parse(base({"--ui-preview-state=graph", "--ui-preview-state=menu", "--ui-preview-hover=svRing",
                          "--ui-preview-down=svSwitch", "--ui-preview-delay=900", "--ui-preview-scale=3",
                          "--ui-preview-intro-bg=b", "--ui-preview-intro-sound=c", "--ui-preview-video-ms=5000",
                          "--ui-preview-click=svMode", "unrelated", "--ui-preview-unknown=1"}));
    ASSERT_EQ(run.result, 1);
    const UiPreviewOptions& o = run.options;
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.state, "menu");  // the later one counts
    EXPECT_EQ(o.dir, "C:/shots");
    EXPECT_EQ(o.outPath, "C:/shots/a.png");
    EXPECT_EQ(o.hover, "svRing");
    EXPECT_EQ(o.down, "svSwitch");
    EXPECT_EQ(o.delayMs, 900);
    EXPECT_EQ(o.scale, 3);
    EXPECT_EQ(o.introBackground, 'b');
    EXPECT_EQ(o.introSound, 'c');
    EXPECT_EQ(o.videoMs, 5000);
    EXPECT_EQ(o.click, "svMode");
    // No video folder was given, so videoDir stays empty even though video-ms was set.
    EXPECT_TRUE(o.videoDir.empty());

    // A video folder turns the default state into the video and the scale into 2,
    // but keeps a scale that was given.
    Parsed video = parse({"--ui-preview", "--ui-preview-dir=d", "--ui-preview-video=C:/frames"});
    ASSERT_EQ(video.result, 1);
    EXPECT_EQ(video.options.state, "tour_video");
    EXPECT_EQ(video.options.scale, 2);
    Parsed scaled = parse({"--ui-preview", "--ui-preview-dir=d", "--ui-preview-video=v", "--ui-preview-scale=3"});
    ASSERT_EQ(scaled.result, 1);
    EXPECT_EQ(scaled.options.scale, 3);
}

// The delay is read like atoi: leading space and a single sign are skipped, digits are read up to
// the first non-digit, and the value is 0 when no digit comes first.
TEST(UiPreviewOptionsParse, NumbersReadLikeAtoiWithinTheirRange) {
    const struct {
        const char* text;
        int delay;
    } cases[] = {{"abc", 0}, {"12ms", 12}, {" +700", 700}, {"+-5x", 0}, {"", 0}, {"2147483647", 2147483647}};
    for (const auto& c : cases) {
        // The result is not checked: 2147483647 is over the delay limit in the table above, yet
        // delayMs is still expected to hold it.
        Parsed run = parse({"--ui-preview", "--ui-preview-dir=d", "--ui-preview-out=o",
                            std::string("--ui-preview-delay=") + c.text});
        EXPECT_EQ(run.options.delayMs, c.delay) << c.text;
    }
}

// The null at argv[1] must be skipped. The count sets how far the parser reads, so the
// out-of-range scale at index 5 counts only when the count is 6.
TEST(UiPreviewOptionsParse, NullWordsAndOnlyTheGivenCountAreRead) {
    const char* argv[] = {"sonvari.exe", nullptr, "--ui-preview", "--ui-preview-dir=d", "--ui-preview-out=o",
                          "--ui-preview-scale=99"};
    UiPreviewOptions o;
    EXPECT_EQ(parseUiPreviewOptions(5, argv, "1", o), 1);  // the bad scale lies beyond the count
    EXPECT_EQ(parseUiPreviewOptions(6, argv, "1", o), 2);
    // o was enabled by the first call, so enabled being false after this call shows that a zero
    // count with a null argv still resets the options.
    EXPECT_EQ(parseUiPreviewOptions(0, nullptr, "1", o), 0);
    EXPECT_FALSE(o.enabled);
}

// Package names must use lowercase letters, digits and underscores after news_, so a capital or a
// hyphen fails. menuPageName gives fixed names for pages 0 to 9, with "?" for 6, 9 and -1.
TEST(UiPreviewOptionsParse, PackageNamesAndPageNames) {
    EXPECT_TRUE(isValidPackageStateName(QStringLiteral("news_spring_2026")));
    EXPECT_FALSE(isValidPackageStateName(QStringLiteral("News_a")));
    EXPECT_FALSE(isValidPackageStateName(QStringLiteral("news_a-b")));
    const char* names[] = {"report", "news", "goals", "rate", "feedback", "shortcuts", "?", "settings", "help", "?"};
    for (int page = 0; page < 10; ++page) EXPECT_EQ(menuPageName(page), QString::fromLatin1(names[page])) << page;
    EXPECT_EQ(menuPageName(-1), QStringLiteral("?"));
}

// previewPinnedTime returns a shared pin. While the pin is invalid, the preview clock follows the
// real local time; once it is set, the local and UTC readings both come from it. The test clears
// the pin at the end so that later tests see the real clock.
TEST(UiPreviewClock, UnpinnedIsNowPinnedIsFixed) {
    EXPECT_FALSE(previewPinnedTime().isValid());
    // Five seconds of slack covers the time between the two reads.
    EXPECT_LE(qAbs(previewNowLocal().secsTo(QDateTime::currentDateTime())), 5);
    previewPinnedTime() = QDateTime(QDate(2026, 9, 22), QTime(21, 0));
    EXPECT_EQ(previewNowLocal(), QDateTime(QDate(2026, 9, 22), QTime(21, 0)));
    EXPECT_EQ(previewNowUtc(), previewNowLocal().toUTC());
    previewPinnedTime() = QDateTime();
}

}  // namespace
