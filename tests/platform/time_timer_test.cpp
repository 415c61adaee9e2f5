/*
 * Checks the host's waitable timers: high-resolution and plain, auto- and manual-reset, relative
 * and absolute due times, periodic timers, and the errors they give. Most tests hold time with a
 * TestClock, advance it by hand and poll the timer with signalled. Because that poll waits, it
 * also consumes an auto-reset timer's signal. Faults armed through sv::faults make timer creation
 * fail on demand.
 */
#include <atomic>
#include <thread>

#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

LARGE_INTEGER relativeMs(std::int64_t ms) {
    LARGE_INTEGER due{};
    // A negative due time is relative, in 100-ns units, so 10 ms becomes -100,000.
    due.QuadPart = -ms * 10000;
    return due;
}

// A zero-timeout wait, so for an auto-reset timer it also takes the signal.
bool signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

using WaitableTimer = svtest::HostRootTest;

TEST_F(WaitableTimer, HighResolutionTimerSignalsAWait) {
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(signalled(t));
    LARGE_INTEGER due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    // Auto-reset: the wait took it.
    EXPECT_FALSE(signalled(t));
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(WaitableTimer, TestClockDecidesWhenTimersFire) {
    sv::host::TestClock clock;
    HANDLE manual = CreateWaitableTimerExW(nullptr, nullptr,
                                           CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
    HANDLE periodic = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(periodic, nullptr);
    // The manual timer is due once at 100 ms. The periodic one is due at 10 ms and every 10 ms
    // after that.
    LARGE_INTEGER due = relativeMs(100);
    ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
    due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(periodic, &due, 10, nullptr, nullptr, FALSE));

    EXPECT_FALSE(svtest::waitFor([&] { return signalled(periodic); }, 50));
    clock.advanceMs(10);
    // Only advancing the frozen clock fires timers. At 10 ms the periodic timer signals, while the
    // manual one, due at 100 ms, does not.
    EXPECT_TRUE(svtest::waitFor([&] { return signalled(periodic); }, 10000));
    EXPECT_FALSE(signalled(manual));
    clock.advanceMs(10);
    EXPECT_TRUE(svtest::waitFor([&] { return signalled(periodic); }, 10000));
    // At 20 ms the periodic timer fires again. 99 ms is still short of the manual timer, and the
    // next millisecond reaches it.
    clock.advanceMs(79);
    EXPECT_FALSE(svtest::waitFor([&] { return signalled(manual); }, 50));
    clock.advanceMs(1);
    EXPECT_TRUE(svtest::waitFor([&] { return signalled(manual); }, 10000));
    EXPECT_TRUE(signalled(manual));  // manual-reset stays signalled

    // Setting again resets it; cancelling stops it without signalling.
    due = relativeMs(5);
    ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(signalled(manual));
    ASSERT_TRUE(CancelWaitableTimer(manual));
    clock.advanceMs(50);
    EXPECT_FALSE(svtest::waitFor([&] { return signalled(manual); }, 50));

    CloseHandle(manual);
    CloseHandle(periodic);
}

TEST_F(WaitableTimer, WaitOnTimerAndEventTogether) {
    // The probe's pattern: wake event and timer, whichever comes first.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    HANDLE both[2] = {wake, t};
    LARGE_INTEGER due = relativeMs(10);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    // WaitForMultipleObjects reports the index of the object that ended the wait: 1 for the timer,
    // 0 for the event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
    due = relativeMs(60000);
    // Re-armed 60 s away, the timer cannot end the second wait, so only the event can.
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    SetEvent(wake);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(wake);
}

TEST_F(WaitableTimer, PlainTimersFireOnTheClockTick) {
    sv::host::TestClock clock;
    // Put the clock on a tick boundary, then ask for 1 ms.
    const std::int64_t tick = 15625000;
    // Rounds the clock up to the next multiple of the 15,625,000 ns tick.
    clock.setNs((clock.nowNs() / tick + 1) * tick);
    HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    ASSERT_NE(t, nullptr);
    LARGE_INTEGER due = relativeMs(1);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    // A plain 1 ms timer fires only on the next tick. After 2 ms it has not fired; a further
    // 13,625,000 ns lands exactly on the tick at 15,625,000 ns.
    clock.advanceMs(2);
    EXPECT_FALSE(svtest::waitFor([&] { return signalled(t); }, 50));
    clock.advanceNs(tick - 2000000);
    EXPECT_TRUE(svtest::waitFor([&] { return signalled(t); }, 10000));
    CloseHandle(t);
}

TEST_F(WaitableTimer, AbsoluteDueTimeOnTheWallClock) {
    sv::host::TestClock clock;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER due{};
    // A positive due time is absolute on the wall clock, and 300,000 units of 100 ns past now is
    // 30 ms; the test clock holds the wall clock still.
    due.QuadPart = static_cast<LONGLONG>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
                   30 * 10000;  // 30 ms from now
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    clock.advanceMs(29);
    EXPECT_FALSE(svtest::waitFor([&] { return signalled(t); }, 50));
    clock.advanceMs(1);
    EXPECT_TRUE(svtest::waitFor([&] { return signalled(t); }, 10000));
    CloseHandle(t);
}

TEST_F(WaitableTimer, DueTimesInThePastAndFarAway) {
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET, TIMER_ALL_ACCESS);
    LARGE_INTEGER due{};
    due.QuadPart = 0;  // an absolute time in 1601: due at once
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    // INT64_MIN and INT64_MIN + 1 are relative due times, and INT64_MAX is an absolute one. Each
    // re-arm must succeed and clear the signal left by the first wait.
    for (LONGLONG far : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
        due.QuadPart = far;
        ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
        EXPECT_FALSE(signalled(t));
    }
    CloseHandle(t);
}

TEST_F(WaitableTimer, ErrorsAsWindowsGivesThem) {
    SetLastError(0);
    // A flag outside the accepted ones is refused, and so is a name on a high-resolution timer.
    EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, 0x10, TIMER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateWaitableTimerExW(nullptr, u"Named", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Without high-resolution timers the caller falls back to a plain one.
    sv::faults::arm("time.timer.highres", ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS),
              nullptr);
    HANDLE plain = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    EXPECT_NE(plain, nullptr);

    LARGE_INTEGER due = relativeMs(1);
    // A null handle and an event handle both give ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetWaitableTimer(nullptr, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));  // not a timer
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A negative period is an invalid parameter, and a completion routine is not supported.
    EXPECT_FALSE(SetWaitableTimer(plain, &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetWaitableTimer(plain, &due, 0, [](LPVOID, DWORD, DWORD) {}, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // With only SYNCHRONIZE and TIMER_QUERY_STATE, the timer can be waited on but not set.
    HANDLE queryOnly = CreateWaitableTimerExW(nullptr, nullptr, 0, SYNCHRONIZE | TIMER_QUERY_STATE);
    EXPECT_FALSE(SetWaitableTimer(queryOnly, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // This fault makes plain timer creation fail with ERROR_NOT_ENOUGH_MEMORY.
    sv::faults::arm("time.timer.create", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateWaitableTimerW(nullptr, TRUE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    CloseHandle(queryOnly);
    CloseHandle(event);
    CloseHandle(plain);
}

TEST_F(WaitableTimer, ClosingArmedTimersIsSafe) {
    // Timers closed while armed, or while firing, never touch freed memory.
    for (int i = 0; i < 200; ++i) {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        LARGE_INTEGER due = relativeMs(i % 3);
        SetWaitableTimer(t, &due, i % 2, nullptr, nullptr, FALSE);
        if (i % 4 == 0) std::this_thread::yield();
        CloseHandle(t);
    }
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    LARGE_INTEGER due = relativeMs(1);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
}

}  // namespace
