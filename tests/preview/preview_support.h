#pragma once
// Runs the built program as UI preview processes on the test's host root:
// one state per process, several side by side, each with its own preview
// folder (private hive, program log, picture) and its own environment.
#include <QImage>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "sv_test.h"

namespace svtest {

namespace fs = std::filesystem;

// One preview process to run.
struct PreviewJob {
    std::string state;
    std::vector<std::string> args;  // further options
    std::vector<std::string> env;   // "NAME=value" for this process only
};

struct PreviewResult {
    std::string state;
    int code = -1;
    fs::path dir;      // the preview folder
    fs::path picture;  // the picture it was asked for
    std::string log;   // the program log of the run
    std::string output;

    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    // The first log line that contains `text`, without its time stamp.
    std::string line(const std::string& text) const {
        const std::size_t at = log.find(text);
        if (at == std::string::npos) return {};
        const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::size_t end = log.find('\n', at);
        std::string whole = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!whole.empty() && whole.back() == '\r') whole.pop_back();
        const std::size_t bar = whole.find(" | ");
        return bar == std::string::npos ? whole : whole.substr(bar + 3);
    }
};

inline std::string slurpText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height from a PNG file's header; 0, 0 when it is no PNG.
inline std::pair<int, int> pngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
    static const unsigned char kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(std::begin(kMagic), std::end(kMagic), head)) return {0, 0};
    auto be32 = [&](int at) {
        return static_cast<int>((head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]);
    };
    return {be32(16), be32(20)};
}

// pngcheck, the independent reader, says the file is a sound PNG.
inline bool pngcheckAccepts(const fs::path& file, std::string* report = nullptr) {
    std::string out;
    const int code = runProgram("/usr/bin/pngcheck", {"-q", file.string()}, &out, 30000);
    if (report) *report = out;
    return code == 0;
}

class PreviewTest : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("SONVARI_UI_PREVIEW", "1", 1);
        for (const char* name : {"SV_PREVIEW_STATE", "SV_TOUR_PROBE", "SV_TOUR_PROBE_NEXT", "SV_TOUR_PROBE_T",
                                 "SV_TOUR_PROBE_HOVER", "SV_TOUR_PROBE_REALTIME", "SV_TOUR_PROBE_HIDE",
                                 "SV_TOUR_PROBE_INPUT", "SONVARI_TOUR_DEMO_T", "SONVARI_UI_PREVIEW_RATING"})
            unsetenv(name);
    }
    void TearDown() override {
        unsetenv("SONVARI_UI_PREVIEW");
        unsetenv("XDG_DATA_HOME");
        HostRootTest::TearDown();
    }

    // The folder of a run; a job's `--ui-preview-dir` is set from it.
    fs::path previewDir(const std::string& name) const { return root() / "preview" / name; }

    PreviewResult run(const PreviewJob& job, const std::string& name = {}) const {
        PreviewResult r;
        r.state = job.state;
        r.dir = previewDir(name.empty() ? job.state : name);
        fs::create_directories(r.dir);
        r.picture = r.dir / "shot.png";
        std::vector<std::string> words = job.env;
        words.push_back((binDir() / "sonvari").string());
        words.push_back("--ui-preview");
        words.push_back("--ui-preview-state=" + job.state);
        words.push_back("--ui-preview-dir=" + r.dir.string());
        bool ownOut = true;
        for (const std::string& a : job.args) ownOut = ownOut && a.rfind("--ui-preview-out=", 0) != 0;
        if (ownOut) words.push_back("--ui-preview-out=" + r.picture.string());
        words.insert(words.end(), job.args.begin(), job.args.end());
        r.code = runProgram("/usr/bin/env", words, &r.output, 120000);
        std::ifstream log(r.dir / "sonvari.log", std::ios::binary);
        r.log.assign(std::istreambuf_iterator<char>(log), {});
        return r;
    }

    // Runs the jobs `parallel` at a time (CI has two cores; the processes
    // wait on timers more than they compute); results in the jobs' order.
    std::vector<PreviewResult> runAll(const std::vector<PreviewJob>& jobs, int parallel = 3) const {
        std::vector<PreviewResult> results(jobs.size());
        std::atomic<std::size_t> next{0};
        std::vector<std::future<void>> workers;
        for (int w = 0; w < parallel; ++w)
            workers.push_back(std::async(std::launch::async, [&] {
                for (std::size_t i = next++; i < jobs.size(); i = next++)
                    results[i] = run(jobs[i], jobs[i].state + "_" + std::to_string(i));
            }));
        for (auto& w : workers) w.get();
        return results;
    }
};

// Pixels of a picture that pass a colour test, inside a rectangle.
template <class Test>
int countPixels(const QImage& image, const QRect& area, Test test) {
    int n = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

}  // namespace svtest
