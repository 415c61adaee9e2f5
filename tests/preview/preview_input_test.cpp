// Simulated input of the UI preview: a click lands on the control it names
// (or the run says what covered it), unknown controls and names fail the run
// with exit code 6 while the picture is still written, and the package state
// from the environment follows its naming rule.
#include <QImage>

#include "preview_support.h"

namespace {

using PreviewInput = svtest::PreviewTest;

struct InputCase {
    const char* state;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::vector<const char*> logged;
};

TEST_F(PreviewInput, ClicksHoversAndPressesReportWhereTheyLanded) {
    const std::vector<InputCase> cases = {
        // The menu button takes the click, and the drawer is open in the picture.
        {"ring",
         {"--ui-preview-click=hamburger"},
         {},
         0,
         {"UI_PREVIEW click hamburger at 11,11 route=window",
          "UI_PREVIEW click result hamburger: window=shown mini=0 page=none drawer=1 newsLine=0"}},
        // The tour's overlay lies over the header: the click is caught and named.
        {"tour_step_01",
         {"--ui-preview-click=hamburger"},
         {},
         6,
         {"route=covered:svTourOverlay", "UI_PREVIEW FAILED click hamburger is covered by svTourOverlay"}},
        // No pill in the ring state.
        {"ring",
         {"--ui-preview-click=miniPill"},
         {},
         6,
         {"UI_PREVIEW FAILED click control not on screen: miniPill", "UI_PREVIEW FAILED click miniPill did not happen"}},
        // The news line's link opens the news page, which hides the line.
        {"news_line",
         {"--ui-preview-click=newsLine"},
         {},
         0,
         {"route=window", "UI_PREVIEW click result newsLine: window=shown mini=0 page=news drawer=0 newsLine=0 newLine=1"}},
        // The pill itself takes a click; the window stays hidden behind it.
        {"mini", {"--ui-preview-click=miniPill"}, {}, 0, {"UI_PREVIEW click result miniPill: window=hidden mini=1"}},
        // A valid option name that is no clickable control.
        {"ring",
         {"--ui-preview-click=modeLight"},
         {},
         6,
         {"UI_PREVIEW FAILED click name not allowed: modeLight (allowed: miniPill, newsLine, hamburger)"}},
        // Both failures of one run are reported; the picture is still saved.
        {"ring",
         {"--ui-preview-hover=noSuchControl", "--ui-preview-down=svRegHint"},
         {},
         6,
         {"UI_PREVIEW FAILED unknown hover control: noSuchControl", "UI_PREVIEW FAILED unknown down control: svRegHint",
          "UI_PREVIEW saved "}},
        // A tray entry is hovered by its index; a bad index changes nothing.
        {"tray", {"--ui-preview-hover=tray:0"}, {}, 0, {"UI_PREVIEW saved "}},
        {"tray", {"--ui-preview-hover=tray:x"}, {}, 0, {"UI_PREVIEW saved "}},
        // A package name from the environment with an upper-case letter.
        {"ring", {}, {"SV_PREVIEW_STATE=news_Spring"}, 6, {"UI_PREVIEW FAILED package state name: news_Spring"}},
    };
    std::vector<svtest::PreviewJob> jobs;
    for (const InputCase& c : cases) jobs.push_back({c.state, c.args, c.env});
    const std::vector<svtest::PreviewResult> results = runAll(jobs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InputCase& c = cases[i];
        const svtest::PreviewResult& r = results[i];
        SCOPED_TRACE(std::string(c.state) + " " + (c.args.empty() ? std::string() : c.args[0]));
        EXPECT_EQ(r.code, c.code) << r.log;
        for (const char* text : c.logged) EXPECT_TRUE(r.logged(text)) << text << "\n" << r.log;
        EXPECT_TRUE(svtest::pngcheckAccepts(r.picture)) << "the picture is written in every case";
        if (c.code == 0) {
            EXPECT_FALSE(r.logged("FAILED")) << r.log;
        }
    }
    // The hovered tray entry is highlighted; the bad index leaves the menu as it was.
    const QImage hovered(QString::fromStdString(results[7].picture.string()));
    const QImage plain(QString::fromStdString(results[8].picture.string()));
    ASSERT_EQ(hovered.size(), plain.size());
    EXPECT_NE(hovered.copy(0, 0, hovered.width(), 40), plain.copy(0, 0, plain.width(), 40));
}

TEST_F(PreviewInput, HotkeysAndResetsGoThroughTheWindowsFilter) {
    const std::vector<svtest::PreviewResult> results = runAll({{"adopt_trigger", {}, {}}, {"reset_trigger", {}, {}}});
    const svtest::PreviewResult& trigger = results[0];
    ASSERT_EQ(trigger.code, 0) << trigger.log;
    // Before the adopt is available the hotkey is handled but ignored; then it
    // is forwarded; switched off it is ignored again.
    const std::size_t before = trigger.log.find("trigger phase=before-availability");
    const std::size_t available = trigger.log.find("trigger phase=available");
    const std::size_t bypass = trigger.log.find("trigger phase=bypass");
    ASSERT_TRUE(before < available && available < bypass) << trigger.log;
    EXPECT_NE(trigger.log.find("ADOPT ignored reason=unavailable", before), std::string::npos);
    EXPECT_LT(trigger.log.find("ADOPT forwarded (ui preview, no engine)", available), bypass);
    EXPECT_NE(trigger.log.find("ADOPT ignored reason=bypass", bypass), std::string::npos);
    EXPECT_TRUE(trigger.logged("UI_PREVIEW trigger WM_HOTKEY id=3 handled=1"));

    const svtest::PreviewResult& reset = results[1];
    ASSERT_EQ(reset.code, 0) << reset.log;
    for (const char* line : {"reset phase=held button=1", "reset WM_HOTKEY id=7 handled=1",
                             "reset phase=after-hotkey button=0", "reset phase=after-click button=0",
                             "reset phase=tour-on button=1", "reset phase=tour-off button=0"})
        EXPECT_TRUE(reset.logged(line)) << line << "\n" << reset.log;
}

}  // namespace
