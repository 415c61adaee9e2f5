// Every named state of the UI preview, from the command line of the built
// program: its exit code, its picture (a sound PNG of the expected size, as
// pngcheck reads it) and the log line that shows the state did its work.
#include <QColor>
#include <QImage>

#include "preview_support.h"

namespace {

using PreviewStates = svtest::PreviewTest;

struct StateCase {
    const char* state;
    int width;   // 0: any (the tray menu's size follows its font)
    int height;
    const char* logged;  // a text the run's log holds, or empty
    const char* option = nullptr;  // a further option of the run
};

// The window is 380 x 620; the cable notice adds its line, the steps without
// a cable route the install row; the mini pill and the report picture have
// their own sizes.
const StateCase kStates[] = {
    {"ring", 380, 620, "UI_PREVIEW start state=ring out="},
    {"ring_optimal", 380, 620, ""},
    {"calibrating", 380, 620, ""},
    {"bypass", 380, 620, ""},
    {"graph", 380, 620, ""},
    {"menu", 380, 620, ""},
    {"mini", 92, 32, ""},
    {"tray", 0, 0, ""},
    {"ring_armed", 380, 620, ""},
    {"ring_waiting", 380, 620, ""},
    {"ring_adopted", 380, 620, ""},
    {"graph_waiting", 380, 620, "start state=graph out="},
    {"graph_adopted", 380, 620, ""},
    {"mini_waiting", 92, 32, ""},
    {"mini_adopted", 92, 32, "start state=mini out="},
    {"ring_tip", 380, 620, "start state=ring out="},
    {"tray_bypass", 0, 0, "start state=tray out="},
    {"adopt_trigger", 380, 620, "UI_PREVIEW trigger done trayVisible=1 trayEnabled=1 buttons=1"},
    {"ring_held", 380, 620, ""},
    {"ring_adopted_held", 380, 620, "start state=ring out="},
    {"graph_adopted_held", 380, 620, ""},
    {"reset_tip", 380, 620, ""},
    {"reset_trigger", 380, 620, "UI_PREVIEW reset phase=tour-on button=1"},
    {"report_png", 1440, 1144, "px=1440x1144 dpr=2"},
    {"signin", 380, 620, ""},
    {"report_xlsx", 380, 620, "UI_PREVIEW sheet saved "},
    {"page_report", 380, 620, "MENU: page 0 open"},
    {"page_news", 380, 620, "MENU: page 1 open"},
    {"page_goals", 380, 620, "MENU: page 2 open"},
    {"page_rate", 380, 620, "MENU: page 3 open"},
    {"page_feedback", 380, 620, "MENU: page 4 open"},
    {"page_shortcuts", 380, 620, "MENU: page 5 open"},
    {"page_settings", 380, 620, "MENU: page 7 open"},
    {"page_help", 380, 620, "MENU: page 8 open"},
    {"menu_signedin", 380, 620, ""},
    {"report", 380, 620, ""},
    {"page_settings_end", 380, 620, "UI_PREVIEW settings page at its end\r"},
    {"page_settings_confirm", 380, 620, "UI_PREVIEW settings page at its end, question asked"},
    {"page_settings_privacy", 380, 620,
     "privacy groups: settingsStats=0 settingsExtended=1 settingsAiTraining=0"},
    {"mic_hint", 380, 620, ""},
    {"mic_hint_nomic", 380, 620, ""},
    {"mic_hint_render", 380, 620, ""},
    {"mic_hint_tour", 380, 620, "UI_PREVIEW tour step 01_mode at"},
    {"compat_notice", 380, 642, ""},
    {"compat_notice_open", 380, 642, ""},
    {"compat_notice_other_open", 380, 642, ""},
    {"tour_step_00", 380, 620, "UI_PREVIEW tour step 00_intro at 0.600 s (1/11)"},
    {"tour_step_01", 380, 620, "UI_PREVIEW tour step 01_mode at"},
    {"tour_step_02", 380, 620, "UI_PREVIEW tour step 02_regulation at"},
    {"tour_step_03", 380, 620, "UI_PREVIEW tour step 03_output at"},
    {"tour_step_04", 380, 620, "UI_PREVIEW tour step 04_adopt at"},
    {"tour_step_05", 380, 620, "UI_PREVIEW tour step 05_graph at"},
    {"tour_step_06", 380, 620, "UI_PREVIEW tour step 06_close at"},
    {"tour_step_07", 380, 620, "UI_PREVIEW tour step 07_minimize at"},
    {"tour_step_08", 380, 620, "UI_PREVIEW tour step 08_mini at"},
    {"tour_step_09", 380, 620, "UI_PREVIEW tour step 09_menu at"},
    {"tour_step_10", 380, 620, "UI_PREVIEW tour step 10_outro at"},
    // The install row (48) and the module hint's line (22) under the scope buttons.
    {"tour_step_03c", 380, 690, "UI_PREVIEW tour step 03c_cable at"},
    {"tour_step_04b", 380, 690, "UI_PREVIEW tour step 04b_apps100 at"},
    {"tour_check", 380, 620, "UI_PREVIEW tour_check names=21 missing=0"},
    {"tour_demo_probe", 380, 620, "UI_PREVIEW tour_demo proof live=1 (0->1) sweep frames=3601 bad=0"},
    {"tour_overlay_probe", 380, 620, "TOUR_PROBE steps=mode t=settled"},
    {"tour_intro_1500", 380, 620, "UI_PREVIEW tour intro at 1.500 s"},
    {"intro_t000", 380, 620, "UI_PREVIEW intro t=0.00 total=4.00 running=1"},
    {"intro_t050", 380, 620, ""},
    {"intro_t100", 380, 620, ""},
    {"intro_t180", 380, 620, ""},
    {"intro_t260", 380, 620, "UI_PREVIEW intro t=2.60 total=4.00 running=1"},
    // The intro's sound decides its length; its backdrop is the option's.
    {"intro_t100", 380, 620, "UI_PREVIEW intro t=1.00 total=2.95 running=1", "--ui-preview-intro-sound=c"},
    {"intro_t180", 380, 620, "TOUR_INTRO: start motion=full virtual=1.800 ground=A sound=start_d.wav",
     "--ui-preview-intro-bg=a"},
    {"intro_wait_150", 380, 620, "UI_PREVIEW intro waiting mark after 1.50 s"},
    {"intro_wait_300", 380, 620, "UI_PREVIEW intro waiting mark after 3.00 s"},
    {"consent", 380, 620, "UI_PREVIEW consent consent at 0,0 size 380x620 (window 380x620"},
    {"consent_ticked", 380, 620, ""},
    {"consent_focus", 380, 620, "UI_PREVIEW consent focus on consentAnonymous"},
    {"consent_focus_save", 380, 620, "UI_PREVIEW consent focus on consentDone"},
    {"news_line", 380, 620,
     "UI_PREVIEW news state=news_line hamburger=1 newsRow=1 goalsRow=0 new=1 rating=0 line=1 lineCount=1"},
    // The update card is the one important card; goal cards never count.
    {"news_line_count", 380, 620,
     "UI_PREVIEW news state=news_line_count hamburger=1 newsRow=1 goalsRow=0 new=1 rating=0 line=1 lineCount=1"},
    {"news_menu_nothing_new", 380, 620,
     "UI_PREVIEW news state=news_menu_nothing_new hamburger=0 newsRow=0 goalsRow=0 new=0 rating=0 line=0"},
    {"news_menu_news_new", 380, 620,
     "UI_PREVIEW news state=news_menu_news_new hamburger=1 newsRow=1 goalsRow=0 new=1 rating=0 line=0"},
    {"news_menu_goal_only", 380, 620,
     "UI_PREVIEW news state=news_menu_goal_only hamburger=0 newsRow=0 goalsRow=0 new=0 rating=0 line=0"},
    // The rating dot lights the menu without an unread card.
    {"news_menu_rating_new", 380, 620,
     "UI_PREVIEW news state=news_menu_rating_new hamburger=1 newsRow=1 goalsRow=0 new=0 rating=1 line=0"},
    {"news_hamburger_tip", 380, 620,
     "UI_PREVIEW news hamburger tooltip=\"New messages\" accessible=\"New messages\" trayHint=\"1 new message\""},
    // A second on screen marks the page's cards viewed; the check comes at 1.5 s.
    {"news_page_viewed", 380, 620,
     "UI_PREVIEW news viewed after 1.5 s: hamburger=0 newsRow=0 new=0 keptCardDots=2 cardsBelowEdge=0",
     "--ui-preview-delay=2000"},
    // "tour_realtime" takes ten seconds: its own test covers it.
};

TEST_F(PreviewStates, EveryNamedStateSavesASoundPictureOfItsSize) {
    std::vector<svtest::PreviewJob> jobs;
    for (const StateCase& c : kStates) {
        jobs.push_back({c.state, {}, {}});
        if (c.option) jobs.back().args.push_back(c.option);
    }
    const std::vector<svtest::PreviewResult> results = runAll(jobs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const StateCase& c = kStates[i];
        const svtest::PreviewResult& r = results[i];
        SCOPED_TRACE(c.state);
        EXPECT_EQ(r.code, 0) << r.log;
        std::string report;
        EXPECT_TRUE(svtest::pngcheckAccepts(r.picture, &report)) << report;
        const auto [w, h] = svtest::pngSize(r.picture);
        if (c.width > 0) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
        } else {
            EXPECT_GT(w, 50);
            EXPECT_GT(h, 50);
        }
        EXPECT_TRUE(r.logged(std::string("UI_PREVIEW saved ") + r.picture.string() + " px=")) << r.log;
        if (*c.logged) {
            EXPECT_TRUE(r.logged(c.logged)) << r.log;
        }
        EXPECT_FALSE(r.logged("UI_PREVIEW FAILED")) << r.log;
    }
}

TEST_F(PreviewStates, PackageStateComesFromTheNameOrTheEnvironment) {
    const std::vector<svtest::PreviewResult> r = runAll({
        {"ring", {}, {"SV_PREVIEW_STATE= news_line "}},
        {"news_menu_news_new", {}, {"SV_PREVIEW_STATE=news_line"}},
        {"graph", {}, {"SV_PREVIEW_STATE=news_line"}},
        {"news_nothing_like_this", {}, {}},
    });
    EXPECT_EQ(r[0].code, 0) << r[0].log;
    EXPECT_TRUE(r[0].logged("UI_PREVIEW package state=news_line owner=P7")) << r[0].log;
    EXPECT_TRUE(r[0].logged("UI_PREVIEW news state=news_line "));
    // The state's own package wins; the variable counts only for the plain ring.
    EXPECT_TRUE(r[1].logged("UI_PREVIEW news state=news_menu_news_new ")) << r[1].log;
    EXPECT_FALSE(r[1].logged("news state=news_line "));
    EXPECT_EQ(r[2].code, 0);
    EXPECT_FALSE(r[2].logged("UI_PREVIEW news state=")) << r[2].log;
    // A well-formed name that no package knows.
    EXPECT_EQ(r[3].code, 6);
    EXPECT_TRUE(r[3].logged("UI_PREVIEW FAILED unknown news state: news_nothing_like_this")) << r[3].log;
    EXPECT_TRUE(svtest::pngcheckAccepts(r[3].picture));
}

TEST_F(PreviewStates, ScaledPictureIsLargerAtItsPixelRatioAndTheWorkbookLiesBesideIt) {
    const std::vector<svtest::PreviewResult> results = runAll({
        {"ring", {"--ui-preview-scale=3"}, {}},
        {"report_xlsx", {}, {}},
    });
    const svtest::PreviewResult& scaled = results[0];
    ASSERT_EQ(scaled.code, 0) << scaled.log;
    EXPECT_EQ(svtest::pngSize(scaled.picture), std::make_pair(1140, 1860));
    EXPECT_TRUE(scaled.logged("px=1140x1860 dpr=3 modules=")) << scaled.log;
    // The header's logo is drawn from the icon file's widest image, sharp at this scale.
    EXPECT_TRUE(scaled.logged("UI_PREVIEW logo frames=")) << scaled.log;
    const std::string standIn = scaled.line("UI_PREVIEW logo stand-in at ");
    EXPECT_NE(standIn.find(" 22x22"), std::string::npos) << scaled.log;

    const svtest::PreviewResult& sheet = results[1];
    ASSERT_EQ(sheet.code, 0) << sheet.log;
    const svtest::fs::path workbook = sheet.dir / "shot.xlsx";
    ASSERT_TRUE(svtest::fs::exists(workbook));
    std::string listing;
    ASSERT_EQ(svtest::runProgram("/usr/bin/unzip", {"-l", workbook.string()}, &listing), 0) << listing;
    EXPECT_NE(listing.find("xl/worksheets/sheet1.xml"), std::string::npos) << listing;
}

// Pixel probes where the meaning shows in the picture.
TEST_F(PreviewStates, PicturesShowWhatTheStateMeans) {
    const std::vector<svtest::PreviewResult> results = runAll({
        {"ring", {}, {}},
        {"bypass", {}, {}},
        {"mic_hint", {}, {}},
        {"ring", {"--ui-preview-hover=modeStrong", "--ui-preview-down=modeStrong"}, {}},
    });
    for (const auto& r : results) ASSERT_EQ(r.code, 0) << r.state << "\n" << r.log;
    const QImage ring(QString::fromStdString(results[0].picture.string()));
    const QImage bypass(QString::fromStdString(results[1].picture.string()));
    const QImage hint(QString::fromStdString(results[2].picture.string()));
    const QImage strong(QString::fromStdString(results[3].picture.string()));

    // The ring's arc is drawn in blue while the regulation works; switched off it is gone.
    const QRect ringArea(103, 84, 170, 170);
    auto arcBlue = [](const QColor& c) { return c.blue() > 200 && c.blue() > c.red() + 60; };
    EXPECT_GT(svtest::countPixels(ring, ringArea, arcBlue), 100);
    EXPECT_EQ(svtest::countPixels(bypass, ringArea, arcBlue), 0);
    // The on/off button: green-tinted while active, the plain surface when off.
    const QColor active = ring.pixelColor(40, 572);
    const QColor off = bypass.pixelColor(40, 572);
    EXPECT_GT(active.green(), active.red() + 15) << active.name().toStdString();
    EXPECT_NEAR(off.red(), 0x16, 6) << off.name().toStdString();
    EXPECT_NEAR(off.green(), 0x1b, 6);
    EXPECT_NEAR(off.blue(), 0x22, 6);

    // The hint sheet covers the mode card: the chosen mode's light-blue frame is gone.
    const QRect modeCard(18, 268, 344, 266);
    auto modeFrame = [](const QColor& c) { return std::abs(c.red() - 0x79) < 20 && std::abs(c.green() - 0xc0) < 20 && c.blue() > 230; };
    EXPECT_GT(svtest::countPixels(ring, modeCard, modeFrame), 100);
    EXPECT_EQ(svtest::countPixels(hint, modeCard, modeFrame), 0);

    // Hovered and held down, the Strong button takes its hover look; nothing else changes.
    const QRect strongButton(250, 340, 90, 12);
    EXPECT_NE(ring.copy(strongButton), strong.copy(strongButton));
    const QColor idle = ring.pixelColor(256, 348);
    const QColor hovered = strong.pixelColor(256, 348);
    EXPECT_EQ(idle.name().toStdString(), "#0a1e22");
    EXPECT_EQ(hovered.name().toStdString(), "#0e2a30");
    EXPECT_EQ(ring.copy(QRect(34, 304, 200, 52)), strong.copy(QRect(34, 304, 200, 52)));
}

}  // namespace
