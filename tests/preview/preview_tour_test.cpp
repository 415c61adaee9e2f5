// The tour states of the UI preview: the overlay probe on its targets with
// keys and clicks, the real-time tour started from the help page, and the
// demo proof with its graph picture. (The stills of every step are in the
// state table.)
#include <QImage>

#include "preview_support.h"

namespace {

using PreviewTour = svtest::PreviewTest;

TEST_F(PreviewTour, OverlayProbeShowsItsTargetsAndTakesKeysAndClicks) {
    const std::vector<svtest::PreviewJob> jobs = {
        {"tour_overlay_probe", {}, {}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE=mode,,regulation"}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE=regulation"}},
        {"tour_overlay_probe", {"--lang=de"}, {"SV_TOUR_PROBE=regulation"}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE=mode,  "}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE_T=120"}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE_NEXT=1", "SV_TOUR_PROBE_INPUT=1"}},
        {"tour_overlay_probe", {"--ui-preview-delay=1500"}, {"SV_TOUR_PROBE_REALTIME=1", "SV_TOUR_PROBE_HIDE=1"}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE_NEXT=1"}},
        {"tour_overlay_probe", {}, {"SV_TOUR_PROBE_NEXT=1", "SV_TOUR_PROBE_HOVER=next"}},
    };
    const std::vector<svtest::PreviewResult> r = runAll(jobs);
    for (const svtest::PreviewResult& one : r) ASSERT_EQ(one.code, 0) << one.log;

    auto field = [](const std::string& line, const std::string& name) {
        const std::size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t begin = at + name.size() + 2;
        // Rectangles are "x,y wxh": two words.
        std::size_t end = line.find(' ', begin);
        if (name == "hole" || name == "bubble" || name == "next" || name == "skip") end = line.find(' ', end + 1);
        return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    const std::string settled = r[0].line("TOUR_PROBE steps=");
    EXPECT_EQ(settled.rfind("TOUR_PROBE steps=mode t=settled ", 0), 0u) << settled;
    EXPECT_NE(field(settled, "hole"), "0.0,0.0 0.0x0.0");
    EXPECT_EQ(field(settled, "next"), "0.0,0.0 0.0x0.0") << "no Next button unless asked for";
    EXPECT_EQ(field(settled, "reduced"), "0");

    // Two targets 5 s apart: the last one is shown, the empty item is dropped.
    const std::string two = r[1].line("TOUR_PROBE steps=");
    EXPECT_EQ(two.rfind("TOUR_PROBE steps=mode+regulation t=settled ", 0), 0u) << two;
    EXPECT_EQ(field(two, "hole"), field(r[2].line("TOUR_PROBE steps="), "hole"));
    EXPECT_NE(field(two, "hole"), field(settled, "hole"));
    // The regulation label is found in either language.
    EXPECT_EQ(field(r[3].line("TOUR_PROBE steps="), "hole"), field(r[2].line("TOUR_PROBE steps="), "hole"));
    // A blank item stays in the list and shows as a step without anchor.
    const std::string blank = r[4].line("TOUR_PROBE steps=");
    EXPECT_EQ(blank.rfind("TOUR_PROBE steps=mode+   t=settled ", 0), 0u) << blank;
    EXPECT_EQ(field(blank, "hole"), "0.0,0.0 0.0x0.0");
    // 0.12 s after the last target the spotlight still moves and no bubble is painted.
    const std::string early = r[5].line("TOUR_PROBE steps=");
    EXPECT_EQ(early.rfind("TOUR_PROBE steps=mode t=120 ", 0), 0u) << early;
    EXPECT_NE(field(early, "hole"), field(settled, "hole"));
    EXPECT_EQ(field(early, "bubble"), "0.0,0.0 0.0x0.0");

    // Next: three keys and a click (the held key counts once); Skip: Escape on
    // the overlay, Escape on a control below it, a click. The title strip
    // still drags the window; after the fade nothing reaches the tour.
    EXPECT_EQ(r[6].line("TOUR_PROBE input "),
              "TOUR_PROBE input next=4 skip=3 shortcutOverride=1 titleStripToWindow=1 withNextButton=1")
        << r[6].log;
    EXPECT_EQ(r[6].line("TOUR_PROBE afterHide "), "TOUR_PROBE afterHide visible=0 hasFocus=0 extraNext=0 skip=3");

    // Real time with hiding: faded out by the closing line.
    EXPECT_EQ(r[7].line("TOUR_PROBE realtime ").rfind("TOUR_PROBE realtime steps=mode visible=0 ", 0), 0u) << r[7].log;

    // The hovered Next button is painted in its hover look.
    const std::string plain = r[8].line("TOUR_PROBE steps=");
    EXPECT_NE(field(plain, "next"), "0.0,0.0 0.0x0.0");
    const QImage withoutHover(QString::fromStdString(r[8].picture.string()));
    const QImage withHover(QString::fromStdString(r[9].picture.string()));
    EXPECT_NE(withoutHover, withHover);
}

TEST_F(PreviewTour, RealTimeTourFromTheHelpPageReturnsToIt) {
    const svtest::PreviewResult r = run({"tour_realtime", {"--ui-preview-delay=10000"}, {}});
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(svtest::pngcheckAccepts(r.picture));
    EXPECT_EQ(svtest::pngSize(r.picture), std::make_pair(380, 620));
    EXPECT_TRUE(r.logged("UI_PREVIEW tour_realtime help link found"));
    EXPECT_TRUE(r.logged("UI_PREVIEW tour_realtime after click running=1 intro=1 page=0")) << r.log;
    const std::string at9 = r.line("UI_PREVIEW tour_realtime at 9 s ");
    EXPECT_EQ(at9.rfind("UI_PREVIEW tour_realtime at 9 s running=1 step=", 0), 0u) << at9;
    EXPECT_EQ(at9.find("step=-"), std::string::npos) << at9;
    EXPECT_EQ(r.line("UI_PREVIEW tour_realtime stopped ").rfind("UI_PREVIEW tour_realtime stopped running=0 page=1 pageIsHelp=1 ", 0),
              0u)
        << r.log;
}

TEST_F(PreviewTour, DemoProofSweepsTwoMinutesAndSavesTheGraph) {
    const std::vector<svtest::PreviewResult> r = runAll({
        {"tour_demo_probe", {}, {}},
        {"tour_demo_probe", {}, {"SONVARI_TOUR_DEMO_T=3601"}},
        {"tour_demo_probe", {}, {"SONVARI_TOUR_DEMO_T=0"}},
    });
    for (const svtest::PreviewResult& one : r) ASSERT_EQ(one.code, 0) << one.log;
    const std::string proof = r[0].line("UI_PREVIEW tour_demo proof ");
    for (const char* part : {"live=1 (0->1)", "sweep frames=3601 bad=0", "same=1", "off-restored=1", "resumed=1"})
        EXPECT_NE(proof.find(part), std::string::npos) << part << "\n" << proof;
    EXPECT_TRUE(r[0].logged("UI_PREVIEW tour_demo t=12.0 ring='"));
    EXPECT_TRUE(r[1].logged("UI_PREVIEW tour_demo t=12.0 ring='")) << "out of range: the default";
    EXPECT_TRUE(r[2].logged("UI_PREVIEW tour_demo t=0.0 ring='"));

    // The graph picture lies beside the main one, both sound.
    const svtest::fs::path graph = r[0].dir / "shot_graph.png";
    EXPECT_TRUE(r[0].logged("UI_PREVIEW tour_demo graph saved " + graph.string() + " px=380x620"));
    EXPECT_TRUE(svtest::pngcheckAccepts(graph));
    EXPECT_TRUE(svtest::pngcheckAccepts(r[0].picture));
    EXPECT_NE(QImage(QString::fromStdString(graph.string())), QImage(QString::fromStdString(r[0].picture.string())));
}

}  // namespace
