/*
 * Checks the host's clocks: the performance counter, the tick counts, the wall clock and the
 * FILETIME/SYSTEMTIME conversions. The TestClock tests hold every clock still and move it by hand.
 * qpc and fileTimeNow read the counter and the wall clock as counts of 100 ns, and ZoneGuard fixes
 * TZ for the local-time test. The scale and realWaitNs tests show how host time maps onto real
 * waiting. ManualClock is a separate clock object read through sv::Clock.
 */
#include "platform/time.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "sv_test.h"

namespace {

std::int64_t qpc() {
    LARGE_INTEGER v{};
    EXPECT_TRUE(QueryPerformanceCounter(&v));
    return v.QuadPart;
}

std::int64_t fileTimeNow() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // Joins the two 32-bit halves into one count of 100-ns units since 1601.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Sets TZ for the life of the object.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // Records whether TZ was set at all, so the destructor can either restore the old value or
        // remove it.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
    }
    ~ZoneGuard() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    std::string old_;
    bool had_ = false;
};

}  // namespace

TEST(Time, CounterRunsAtTenMegahertzAndAgreesWithTheTickCount) {
    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    // At 10,000,000 counts a second, a millisecond is 10,000 counts, which is why a / 10000 below
    // turns counter values into milliseconds.
    EXPECT_EQ(f.QuadPart, 10000000);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));

    std::int64_t a = qpc();
    ULONGLONG t = GetTickCount64();
    std::int64_t b = qpc();
    EXPECT_LE(a, b);
    // The tick count, read between a and b, must lie between them once they are in milliseconds.
    EXPECT_GE(static_cast<std::int64_t>(t), a / 10000);
    EXPECT_LE(static_cast<std::int64_t>(t), b / 10000);
    // GetTickCount is the low 32 bits of GetTickCount64.
    EXPECT_EQ(GetTickCount(), static_cast<DWORD>(GetTickCount64()));
}

TEST(Time, SystemTimeFollowsTheRealClock) {
    // Without a test clock the host's wall clock is the machine's.
    std::int64_t host = fileTimeNow();
    // Seconds since 1970 times 10,000,000, plus the FILETIME of the Unix epoch, gives real time in
    // FILETIME units; up to 5 s of difference is allowed.
    std::int64_t real = sv::host::kFileTimeUnixEpoch + static_cast<std::int64_t>(std::time(nullptr)) * 10000000;
    EXPECT_LT(std::llabs(host - real), 5LL * 10000000);
}

TEST(Time, FileTimeAndSystemTimeConvertBothWays) {
    struct Case {
        std::int64_t fileTime;
        SYSTEMTIME st;  // year, month, day of week, day, h, m, s, ms
    };
    // FILETIME 0 is Monday 1 January 1601 (day of week 1), and 116444736000000000 is Thursday 1
    // January 1970. The two 2000 values, 10,000 apart, straddle midnight by one millisecond. 29
    // February 2000 checks a leap year divisible by 400.
    const Case cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000LL, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {125938367999990000LL, {2000, 1, 1, 31, 23, 59, 59, 999}},
        {125938368000000000LL, {2000, 2, 2, 1, 0, 0, 0, 0}},
        {125963423990000000LL, {2000, 2, 2, 29, 23, 59, 59, 0}},
        {134030412001230000LL, {2025, 9, 1, 22, 19, 0, 0, 123}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        FILETIME ft{static_cast<DWORD>(c.fileTime & 0xFFFFFFFF), static_cast<DWORD>(c.fileTime >> 32)};
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.st.wYear);
        EXPECT_EQ(st.wMonth, c.st.wMonth);
        EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(st.wDay, c.st.wDay);
        EXPECT_EQ(st.wHour, c.st.wHour);
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wSecond, c.st.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds);
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
        EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
        EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
    }
}

TEST(Time, InvalidSystemTimesAreRefused) {
    const SYSTEMTIME bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0},  // before 1601
        {2023, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
        {1900, 2, 0, 29, 0, 0, 0, 0},   // century, not a leap year
        {2024, 13, 0, 1, 0, 0, 0, 0},   {2024, 0, 0, 1, 0, 0, 0, 0},    {2024, 4, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 0, 0, 0, 0, 0},    {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0},
        {2024, 1, 0, 1, 0, 0, 60, 0},   {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    }
    SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
    // Setting only the top bit of the high word makes the 64-bit time negative, and that cannot be
    // converted.
    FILETIME negative{0, 0x80000000u};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

TEST(Time, TestClockHoldsEveryClockStillUntilAdvanced) {
    sv::host::TestClock clock;
    std::int64_t q = qpc();
    ULONGLONG t = GetTickCount64();
    std::int64_t w = fileTimeNow();
    std::int64_t p = sv::platformClock().nowQpc();
    // A real 5 ms sleep must leave every clock exactly where it stood.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(qpc(), q);
    EXPECT_EQ(GetTickCount64(), t);
    EXPECT_EQ(fileTimeNow(), w);
    EXPECT_EQ(sv::platformClock().nowQpc(), p);

    clock.advanceMs(1500);
    // 1500 ms is 15,000,000 units of 100 ns, for both the counter and the wall clock.
    EXPECT_EQ(qpc(), q + 15000000);
    EXPECT_EQ(GetTickCount64(), t + 1500);
    EXPECT_EQ(fileTimeNow(), w + 15000000);
    EXPECT_EQ(sv::platformClock().nowMs(), static_cast<std::int64_t>(t + 1500));

    // The timeline never runs backwards.
    std::int64_t now = clock.nowNs();
    clock.setNs(now - 1000000000);
    EXPECT_EQ(clock.nowNs(), now);
    clock.setNs(now + 7);
    EXPECT_EQ(clock.nowNs(), now + 7);
}

TEST(Time, TestClockSetsSystemAndLocalTime) {
    ZoneGuard zone("XYZ-2");  // two hours east of UTC, no daylight saving
    // 2026-09-22 19:00:00.250 UTC
    SYSTEMTIME want{2026, 9, 2, 22, 19, 0, 0, 250};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&want, &ft));
    std::int64_t v = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    sv::host::TestClock clock(v);

    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    EXPECT_EQ(utc.wHour, 19);
    EXPECT_EQ(utc.wMilliseconds, 250);
    EXPECT_EQ(local.wYear, 2026);
    EXPECT_EQ(local.wMonth, 9);
    EXPECT_EQ(local.wDay, 22);
    EXPECT_EQ(local.wDayOfWeek, 2);
    // 19:00 UTC plus two hours is 21:00 local time; three more hours reach 00:00 on the 23rd.
    EXPECT_EQ(local.wHour, 21);
    EXPECT_EQ(local.wMilliseconds, 250);

    // Crossing midnight locally.
    clock.advanceMs(3LL * 3600 * 1000);
    GetLocalTime(&local);
    EXPECT_EQ(local.wDay, 23);
    EXPECT_EQ(local.wHour, 0);

    clock.setUnixMs(0);
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wYear, 1970);
    EXPECT_EQ(utc.wHour, 0);
}

TEST(Time, TickCountWrapsAfterFortyNineDays) {
    sv::host::TestClock clock;
    // wrap is 2^32 milliseconds in nanoseconds, the period of the 32-bit tick count. base is the
    // next multiple above now because the clock will not move back, and 5 ms past it GetTickCount
    // reads 5.
    std::int64_t wrap = (std::int64_t{1} << 32) * 1000000;
    std::int64_t base = (clock.nowNs() / wrap + 1) * wrap;
    clock.setNs(base + 5000000);
    EXPECT_EQ(GetTickCount(), 5u);
    EXPECT_EQ(GetTickCount64() % (std::uint64_t{1} << 32), 5u);
}

TEST(Time, SleepUnderTheTestClockEndsWhenTheClockPassesItsEnd) {
    sv::host::TestClock clock;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        Sleep(500);
        done = true;
    });
    // Let the sleeper start and register its deadline before moving time on.
    EXPECT_FALSE(svtest::waitFor([&] { return done.load(); }, 50));
    clock.advanceMs(499);
    // At 499 ms the deadline is still one millisecond away, so the sleeper must still be blocked.
    EXPECT_FALSE(svtest::waitFor([&] { return done.load(); }, 50));
    clock.advanceMs(1);
    EXPECT_TRUE(svtest::waitFor([&] { return done.load(); }, 10000));
    sleeper.join();
}

TEST(Time, SleepCanAdvanceTheTestClock) {
    sv::host::TestClock clock;
    clock.setSleepAdvances(true);
    ULONGLONG t = GetTickCount64();
    // Each Sleep moves the clock on by its length, so 1000 sleeps of 60,000 ms add 60,000,000 ms.
    for (int i = 0; i < 1000; ++i) Sleep(60000);
    EXPECT_EQ(GetTickCount64(), t + 60000000ull);
}

TEST(Time, ReleasingTheTestClockContinuesFromWhereItStood) {
    std::int64_t before = sv::host::nowNs();
    std::int64_t advanced;
    {
        sv::host::TestClock clock;
        clock.advanceMs(10000);
        advanced = clock.nowNs();
    }
    std::int64_t after = sv::host::nowNs();
    // Time goes on from the advanced point, so host time has moved at least 10 s although little
    // real time passed.
    EXPECT_GE(after, advanced);
    EXPECT_GE(after - before, 10000LL * 1000000);
    EXPECT_FALSE(sv::host::clockIsManual());
}

TEST(Time, ScaledHostTimeRunsFasterThanRealTime) {
    sv::host::setTimeScale(200.0);
    EXPECT_DOUBLE_EQ(sv::host::timeScale(), 200.0);
    auto realStart = std::chrono::steady_clock::now();
    ULONGLONG hostStart = GetTickCount64();
    Sleep(20000);  // 20 s of host time, about 0.1 s of real time
    ULONGLONG hostElapsed = GetTickCount64() - hostStart;
    auto realElapsed = std::chrono::steady_clock::now() - realStart;
    sv::host::setTimeScale(1.0);
    EXPECT_GE(hostElapsed, 20000u);
    EXPECT_LT(realElapsed, std::chrono::seconds(15));
}

TEST(Time, RealWaitLengthFollowsTheScaleAndTheTestClock) {
    std::int64_t now = sv::host::nowNs();
    // A deadline already past needs no real wait; one second ahead at scale 1 needs nearly a
    // second.
    EXPECT_EQ(sv::host::realWaitNs(now - 1), 0);
    EXPECT_GT(sv::host::realWaitNs(now + 1000000000), 900000000);
    sv::host::setTimeScale(10.0);
    now = sv::host::nowNs();
    // At scale 10, one second of host time is about 100 ms of real time, hence the window of 50 to
    // 100 ms.
    std::int64_t w = sv::host::realWaitNs(now + 1000000000);
    EXPECT_LE(w, 100000000);
    EXPECT_GT(w, 50000000);
    sv::host::setTimeScale(1.0);
    {
        sv::host::TestClock clock;
        now = clock.nowNs();
        EXPECT_GT(sv::host::realWaitNs(now + 1), 0);  // a poll slice: only the test moves time
        // A deadline equal to the frozen now has already been reached.
        EXPECT_EQ(sv::host::realWaitNs(now), 0);
    }
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
    // The constructor takes milliseconds: 1000 ms is 10,000,000 counter units, and setMs(5) gives
    // 50,000.
    sv::ManualClock clock(1000);
    EXPECT_EQ(clock.nowMs(), 1000);
    EXPECT_EQ(clock.nowQpc(), 10000000);
    clock.advanceMs(250);
    EXPECT_EQ(clock.nowMs(), 1250);
    clock.setMs(5);
    EXPECT_EQ(clock.nowQpc(), 50000);
    // Reading through the sv::Clock reference must report the same value.
    const sv::Clock& base = clock;
    EXPECT_EQ(base.nowMs(), 5);
}
