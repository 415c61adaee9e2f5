#include "child_races.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace svtest {

#ifdef SV_TSAN
namespace {
namespace fs = std::filesystem;

constexpr char kStem[] = "race";

fs::path& folder() {
    static fs::path f;
    return f;
}

std::string take(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::error_code ec;
    fs::remove(file, ec);
    return text;
}

class LeftBehind : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reportLeftBehindRaces(); }
};

void removeFolder() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
}
}  // namespace

void watchChildRaces() {
    std::string pattern = (fs::temp_directory_path() / "sonvari-races-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder() = pattern;
    std::atexit(removeFolder);
    // Later options win: the child carries on after a report (the test sees
    // what it does) and its report goes to a file, not into output a test reads.
    const char* own = std::getenv("TSAN_OPTIONS");
    const std::string options = std::string(own ? own : "") + " halt_on_error=0 exitcode=" +
                                std::to_string(kChildRaceExit) + " log_path=" + (folder() / kStem).string();
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
    // Appended after the printer, so that it hears of a test's end first
    // (ends go to the listeners in reverse) and the result line counts it.
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftBehind);
}

void childEnded(int pid, int exitCode) {
    if (folder().empty()) return;  // a child's own children: its test reports them
    const fs::path file = folder() / (std::string(kStem) + "." + std::to_string(pid));
    std::error_code ec;
    if (fs::exists(file, ec))
        ADD_FAILURE() << "ThreadSanitizer report in child " << pid << ":\n" << take(file);
    else if (exitCode == kChildRaceExit)
        ADD_FAILURE() << "child " << pid << " ended with the ThreadSanitizer report code, its report is missing";
}
void reportLeftBehindRaces() {
    if (folder().empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec))
        ADD_FAILURE() << "ThreadSanitizer report in a process this test started (" << entry.path().filename().string()
                      << "):\n"
                      << take(entry.path());
}
#else
void watchChildRaces() {}
void childEnded(int, int) {}
void reportLeftBehindRaces() {}
#endif

}  // namespace svtest
