/*
 * Checks where crash dumps go, that a crashing process leaves one dump, and how old dumps are
 * pruned. A child process prepares the crash folder the way start-up does, installs the filter,
 * and then writes to an inaccessible page; the parent counts the files afterwards. The fixture
 * points XDG_DATA_HOME at a per-test roaming folder, which puts the crash folder at
 * roaming/Sonvari/crashes. The tests expect pruning to keep the three newest dumps by modification
 * time, to leave other files alone, and to look at no more than 32 dumps per call.
 */
#include <sys/mman.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/crash_dumps.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

// Prepares the crash folder as start-up does, installs the filter and crashes
// with an access violation. args: "" or "nofolder".
SV_CHILD(crashingProgram) {
    // crashFolderPath returns false when the path does not fit in the given length, as the
    // 10-character call in FolderPathIsUnderRoamingData shows.
    char16_t folder[260];
    // Any argument list other than one starting with "nofolder" means the folder is used.
    const bool have = args.empty() || args[0] != "nofolder";
    if (have && crashFolderPath(folder, 260)) {
        pruneCrashDumps(folder);
        installCrashFilter(folder);
    } else {
        // Without a folder, the filter is still installed with nullptr, so it writes no dump but
        // still hands on to the previous filter.
        installCrashFilter(nullptr);
    }
    // The page is PROT_NONE, so the write through it faults. The volatile cast keeps the compiler
    // from dropping the store.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    return 0;
}

// The previous filter is still called after the dump is written.
LONG g_previousCalls = 0;
// Stands in as the previous filter. It counts its calls and returns a result that
// topLevelExceptionFilter must pass back unchanged.
LONG countingFilter(EXCEPTION_POINTERS*) {
    ++g_previousCalls;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class CrashDumpFiles : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        roaming_ = root() / "roaming";
        setenv("XDG_DATA_HOME", roaming_.c_str(), 1);
        folder_ = roaming_ / "Sonvari" / "crashes";
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        svtest::HostRootTest::TearDown();
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        std::error_code ec;
        // The error_code overload yields an empty set when the folder does not exist, instead of
        // throwing.
        for (auto& e : fs::directory_iterator(folder_, ec)) out.insert(e.path().filename().string());
        return out;
    }
    void makeDump(const std::string& name, int ageSeconds) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / name) << "dump";
        // Backdates the file's modification time, because pruning goes by age rather than by name.
        fs::last_write_time(folder_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    }
    fs::path roaming_;
    fs::path folder_;
};

TEST_F(CrashDumpFiles, FolderPathIsUnderRoamingData) {
    char16_t buffer[260];
    ASSERT_TRUE(crashFolderPath(buffer, 260));
    EXPECT_EQ(sv::toUtf8(buffer), roaming_.string() + "\\Sonvari\\crashes");
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_FALSE(crashFolderPath(buffer, 10));  // does not fit
}

TEST_F(CrashDumpFiles, CrashingProgramLeavesOneDumpAndPruningKeepsTheNewestThree) {
    int code = svtest::runChild("crashingProgram");
    // A child killed by a signal exits with 128 plus the signal number, and either signal is
    // accepted here.
    EXPECT_TRUE(code == 128 + SIGSEGV || code == 128 + SIGABRT) << code;
    auto after = names();
    ASSERT_EQ(after.size(), 1u);
    const std::string name = *after.begin();
    EXPECT_EQ(name.rfind("crash_", 0), 0u);
    // The name must have the length of the timestamp pattern. Positions 10, 13, 16, 19 and 22 hold
    // the separators between its fields.
    EXPECT_EQ(name.size(), std::string("crash_2026-12-14_05-40-00.dmp").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".dmp");
    for (std::size_t at : {10u, 13u, 16u, 19u, 22u}) EXPECT_TRUE(name[at] == '-' || name[at] == '_') << name;

    // Four older dumps and a file of another kind: the next start keeps the
    // three newest dumps (the fresh one among them) and the other file.
    fs::last_write_time(folder_ / name, fs::file_time_type::clock::now());
    // The ages are 400, 300, 200 and 500 s, with the fresh dump at 0. The three newest are the
    // fresh dump, 03 and 02, so 01 and 04 are deleted, and notes.txt survives because it is not a
    // dump.
    makeDump("crash_2020-01-01_00-00-01.dmp", 400);
    makeDump("crash_2020-01-01_00-00-02.dmp", 300);
    makeDump("crash_2020-01-01_00-00-03.dmp", 200);
    makeDump("crash_2020-01-01_00-00-04.dmp", 500);
    makeDump("notes.txt", 900);
    char16_t folder[260];
    ASSERT_TRUE(crashFolderPath(folder, 260));
    pruneCrashDumps(folder);
    EXPECT_EQ(names(), (std::set<std::string>{name, "crash_2020-01-01_00-00-02.dmp",
                                              "crash_2020-01-01_00-00-03.dmp", "notes.txt"}));
}

TEST_F(CrashDumpFiles, PruningCounts) {
    char16_t folder[260];
    ASSERT_TRUE(crashFolderPath(folder, 260));
    // Ages 100, 101 and 102 s: exactly three dumps, so none go.
    for (int i = 0; i < 3; ++i) makeDump("crash_a" + std::to_string(i) + ".dmp", 100 + i);
    pruneCrashDumps(folder);
    EXPECT_EQ(names().size(), 3u);  // three: none deleted

    // a3 to a9 are older (103 to 109 s) than a0 to a2, so these seven are the ones deleted.
    for (int i = 3; i < 10; ++i) makeDump("crash_a" + std::to_string(i) + ".dmp", 100 + i);
    pruneCrashDumps(folder);
    EXPECT_EQ(names(), (std::set<std::string>{"crash_a0.dmp", "crash_a1.dmp", "crash_a2.dmp"}));

    // More than 32: one start looks at 32 of them, later starts at the rest.
    fs::remove_all(folder_);
    // From 40 dumps, one call looks at 32, keeps 3 and deletes 29, leaving 11. The second call
    // sees those 11 and cuts them to 3.
    for (int i = 0; i < 40; ++i) makeDump("crash_b" + std::to_string(i) + ".dmp", 100 + i);
    pruneCrashDumps(folder);
    const std::size_t afterFirst = names().size();
    EXPECT_EQ(afterFirst, 40u - 29u);
    pruneCrashDumps(folder);
    EXPECT_EQ(names().size(), 3u);
    pruneCrashDumps(nullptr);  // no folder: nothing happens
}

TEST_F(CrashDumpFiles, WithoutFolderNoDumpButThePreviousFilterRuns) {
    // The counting filter is set first, so installCrashFilter records it as the previous filter.
    SetUnhandledExceptionFilter(&countingFilter);
    installCrashFilter(nullptr);
    EXPECT_EQ(previousExceptionFilter(), &countingFilter);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    // Calls the filter directly with a fake access violation; with no folder, it returns the
    // previous filter's result.
    EXPECT_EQ(topLevelExceptionFilter(&pointers), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_EQ(g_previousCalls, 1);
    EXPECT_TRUE(names().empty());
    // Clears the process-wide filter so it does not stay behind for later tests.
    SetUnhandledExceptionFilter(nullptr);

    int code = svtest::runChild("crashingProgram", {"nofolder"});
    EXPECT_TRUE(code == 128 + SIGSEGV || code == 128 + SIGABRT) << code;
    EXPECT_TRUE(names().empty());
}

}  // namespace
