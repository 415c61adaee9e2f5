// The tour video of the UI preview: numbered frames on the virtual clock and
// the timeline of sounds; an earlier recording's own files go, nothing else
// in the folder does; a frame that cannot be written ends the run with its
// failure code and a timeline instead of holding it until the watchdog.
#include <QImage>
#include <fstream>

#include "preview_support.h"

namespace {

namespace fs = std::filesystem;
using PreviewVideo = svtest::PreviewTest;

std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int frameCount(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        n += e.is_regular_file() && name.rfind("frame_", 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(PreviewVideo, ShortRecordingWritesNumberedFramesAndTheTimeline) {
    struct Case {
        std::vector<std::string> args;
        const char* lang;
        int scale;  // the frames' scale: at least 2
    } cases[] = {
        {{"--ui-preview-video-ms=1000"}, "en", 2},
        {{"--ui-preview-video-ms=1000", "--lang=de", "--ui-preview-scale=3"}, "de", 3},
    };
    std::vector<svtest::PreviewJob> jobs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path folder = root() / ("video" + std::to_string(i));
        jobs.push_back({"tour_video", cases[i].args, {}});
        jobs.back().args.push_back("--ui-preview-video=" + folder.string());
    }
    const std::vector<svtest::PreviewResult> results = runAll(jobs);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].lang);
        const fs::path folder = root() / ("video" + std::to_string(i));
        const svtest::PreviewResult& r = results[i];
        ASSERT_EQ(r.code, 0) << r.log;
        EXPECT_TRUE(r.logged("UI_PREVIEW video frames=30 seconds=1.00 sounds=1 end=? timeline=ok\r")) << r.log;
        EXPECT_EQ(frameCount(folder), 30);
        for (const char* frame : {"frame_00000.png", "frame_00029.png"}) {
            EXPECT_TRUE(svtest::pngcheckAccepts(folder / frame)) << frame;
            EXPECT_EQ(svtest::pngSize(folder / frame), std::make_pair(380 * cases[i].scale, 620 * cases[i].scale));
        }
        // The intro, then the first step on screen: the frames move on with the virtual clock.
        EXPECT_NE(QImage(QString::fromStdString((folder / "frame_00000.png").string())),
                  QImage(QString::fromStdString((folder / "frame_00029.png").string())));
        const std::vector<std::string> timeline = lines(folder / "timeline.txt");
        ASSERT_EQ(timeline.size(), 6u);
        EXPECT_EQ(timeline[0], "fps\t30");
        EXPECT_EQ(timeline[1], "frames\t30");
        EXPECT_EQ(timeline[2], "scale\t" + std::to_string(cases[i].scale));
        EXPECT_EQ(timeline[3], std::string("lang\t") + cases[i].lang);
        EXPECT_EQ(timeline[4], "end\t?") << "the tour still runs when the length is reached";
        // The intro's sound came through the sound hook at 0 s, once.
        EXPECT_EQ(timeline[5], "0.000\t" + (svtest::binDir() / "tour" / "start_d.wav").string());
    }
}

TEST_F(PreviewVideo, CleanUpRemovesOnlyTheRecordingsOwnFiles) {
    const fs::path folder = root() / "video";
    const fs::path outside = root() / "outside";
    fs::create_directories(folder / "sub");
    fs::create_directories(outside);
    auto write = [](const fs::path& p, const char* text) { std::ofstream(p, std::ios::binary) << text; };
    write(folder / "frame_99999.png", "old frame");
    write(folder / "timeline.txt", "old timeline");
    write(folder / "notes.txt", "keep");
    write(folder / "frame_notes.txt", "keep");
    write(folder / "sub" / "frame_00001.png", "keep");
    write(outside / "frame_00002.png", "keep");
    fs::create_symlink(outside / "frame_00002.png", folder / "frame_88888.png");

    const svtest::PreviewResult r = run({"tour_video", {"--ui-preview-video=" + folder.string(), "--ui-preview-video-ms=100"}, {}});
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_FALSE(fs::exists(folder / "frame_99999.png"));
    EXPECT_EQ(lines(folder / "timeline.txt").at(0), "fps\t30");
    EXPECT_TRUE(fs::exists(folder / "frame_00002.png"));  // 100 ms: three frames
    EXPECT_FALSE(fs::exists(folder / "frame_00003.png"));
    EXPECT_EQ(svtest::slurpText(folder / "notes.txt"), "keep");
    EXPECT_EQ(svtest::slurpText(folder / "frame_notes.txt"), "keep");
    EXPECT_EQ(svtest::slurpText(folder / "sub" / "frame_00001.png"), "keep") << "no recursion";
    EXPECT_TRUE(fs::is_symlink(folder / "frame_88888.png")) << "a link is not the recording's file";
    EXPECT_EQ(svtest::slurpText(outside / "frame_00002.png"), "keep") << "nor is what it points at";
}

TEST_F(PreviewVideo, FailedFrameEndsTheRunWithItsCodeAndTimeline) {
    const fs::path blocked = root() / "blocked";
    // The fourth frame cannot be written: its name is taken by a folder.
    fs::create_directories(blocked / "frame_00003.png");
    const fs::path file = root() / "a-file";
    std::ofstream(file) << "x";
    const std::vector<svtest::PreviewResult> r = runAll({
        {"tour_video", {"--ui-preview-video=" + blocked.string()}, {}},
        {"tour_video", {"--ui-preview-video=" + (file / "frames").string()}, {}},
    });

    // Without a length the tour would run for a minute; the failure ends it
    // at once (the watchdog would only come after 900 s).
    EXPECT_EQ(r[0].code, 7) << r[0].log;
    const std::string summary = r[0].line("UI_PREVIEW video frames=");
    EXPECT_NE(summary.find(" timeline=ok FRAME WRITE FAILED"), std::string::npos) << summary;
    const std::vector<std::string> timeline = lines(blocked / "timeline.txt");
    ASSERT_GE(timeline.size(), 2u);
    const int frames = std::stoi(timeline[1].substr(7));
    EXPECT_GE(frames, 4);
    EXPECT_LE(frames, 4 + 13) << "at most the frames in flight follow the failed one";
    EXPECT_TRUE(fs::is_directory(blocked / "frame_00003.png"));

    EXPECT_EQ(r[1].code, 5) << r[1].log;
    EXPECT_TRUE(r[1].logged("UI_PREVIEW FAILED video folder " + (file / "frames").string())) << r[1].log;
}

}  // namespace
