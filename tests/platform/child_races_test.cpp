// The test support's watch on the processes a test starts: under
// ThreadSanitizer a race in a child fails the test that started it, with the
// child's report, however the child was reaped; a child without one keeps
// its own exit code.
#include <gtest/gtest-spi.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "child_races.h"
#include "sv_test.h"

namespace {

#ifdef SV_TSAN

int g_unguarded = 0;

// The writer's write comes first in time, which a relaxed flag makes sure of
// without ordering the two writes for the sanitizer: the race is reported
// whichever thread the system runs first.
SV_CHILD(races) {
    std::atomic<bool> written{false};
    std::thread writer([&written, n = args.size()] {
        g_unguarded = static_cast<int>(n) + 1;
        written.store(true, std::memory_order_relaxed);
    });
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    g_unguarded = 2;
    writer.join();
    return g_unguarded > 100;
}

SV_CHILD(exits_three) { return 3; }

// Outside the expectation macros, which cannot see a test's locals.
int g_code = 0;

TEST(ChildRaces, AReportInAChildFailsTheTestWithTheReport) {
    EXPECT_NONFATAL_FAILURE(g_code = svtest::runChild("races"), "data race");
    EXPECT_EQ(g_code, svtest::kChildRaceExit);
}

TEST(ChildRaces, AChildWithoutAReportKeepsItsExitCode) { EXPECT_EQ(svtest::runChild("exits_three"), 3); }

// A child reaped without the support (a program a test kills, a program's
// own helper) fails the test when it ends.
TEST(ChildRaces, AReportOfAChildReapedElsewhereFailsTheTestAtItsEnd) {
    svtest::Child child = svtest::startChild("races");
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_EQ(WEXITSTATUS(status), svtest::kChildRaceExit);
    EXPECT_NONFATAL_FAILURE(svtest::reportLeftBehindRaces(), "data race");
}

#endif

}  // namespace
