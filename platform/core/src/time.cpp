/*
 * Provides a host clock that follows the machine's monotonic clock. It can run faster or slower by
 * a scale factor, or stay frozen under a test clock that advances only when told. One process-wide
 * Timeline holds the anchor, scale, manual value and wall-clock offset. Readers take a lock-free
 * snapshot through a sequence counter, and writers go through Timeline::write, which also bumps an
 * epoch and wakes sleepers so they recompute their wait. The Windows time, tick, counter and sleep
 * calls are built on nowNs and nowFileTime, and the calendar helpers convert between FILETIME
 * ticks and civil dates.
 */
#include "platform/time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

std::int64_t realMonoNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t realWallFileTime() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // FILETIME counts 100 ns ticks, so seconds are multiplied by 10^7 and nanoseconds divided by
    // 100 before the Unix epoch's offset is added.
    return sv::host::kFileTimeUnixEpoch + static_cast<std::int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

double scaleFromEnvironment() {
    const char* env = std::getenv("SONVARI_HOST_TIME_SCALE");
    if (!env || !*env) return 1.0;
    double v = 1.0;
    auto [end, ec] = std::from_chars(env, env + std::strlen(env), v);
    // Falls back to real speed on trailing characters, on a value not above zero, or on one above
    // a million. NaN falls back too, because the comparison fails.
    if (ec != std::errc() || *end != '\0' || !(v > 0.0) || v > 1e6) return 1.0;
    return v;
}

// The timeline's parameters, published with a sequence lock so that readers
// (real-time threads among them) never block: writers make the sequence odd,
// change the fields, and make it even again.
struct Timeline {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::int64_t> anchorReal{0};  // real monotonic ns at the anchor
    std::atomic<std::int64_t> anchorHost{0};  // host ns at the anchor
    std::atomic<double> scale{1.0};
    std::atomic<bool> manual{false};
    std::atomic<std::int64_t> manualNs{0};
    std::atomic<std::int64_t> wallOffset{0};  // FILETIME of host instant 0

    // Bumped after each write. Sleepers compare it with the value they saw to notice any clock
    // change.
    std::atomic<std::uint64_t> epoch{1};
    // When set under a test clock, a sleep moves the clock to its deadline instead of waiting.
    std::atomic<bool> sleepAdvances{false};
    std::mutex writeMutex;  // writers only
    std::mutex waitMutex;
    std::condition_variable changed;

    Timeline() {
        std::int64_t real = realMonoNs();
        anchorReal.store(real);
        anchorHost.store(real);  // the tick count starts where the machine's did
        scale.store(scaleFromEnvironment());
        // Host time starts equal to the real monotonic time. This offset therefore makes
        // wallOffset + host/100 equal the real wall clock at start.
        wallOffset.store(realWallFileTime() - real / 100);
    }

    struct Snapshot {
        std::int64_t anchorReal, anchorHost, manualNs, wallOffset;
        double scale;
        bool manual;
    };

    Snapshot read() const noexcept {
        Snapshot s{};
        for (;;) {
            // An odd value means a writer is mid-change, so wait for it. After the loads, an
            // unchanged sequence proves that no write overlapped them; otherwise the loop retries.
            std::uint32_t s1 = seq.load(std::memory_order_acquire);
            if (s1 & 1u) {
                std::this_thread::yield();
                continue;
            }
            s.anchorReal = anchorReal.load(std::memory_order_relaxed);
            s.anchorHost = anchorHost.load(std::memory_order_relaxed);
            s.scale = scale.load(std::memory_order_relaxed);
            s.manual = manual.load(std::memory_order_relaxed);
            s.manualNs = manualNs.load(std::memory_order_relaxed);
            s.wallOffset = wallOffset.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq.load(std::memory_order_relaxed) == s1) return s;
        }
    }

    static std::int64_t hostNs(const Snapshot& s, std::int64_t real) noexcept {
        if (s.manual) return s.manualNs;
        std::int64_t elapsed = real - s.anchorReal;
        // Scale 1 takes an exact integer path. Example: anchorReal 10 s, anchorHost 10 s, scale 2
        // and real 11 s give 10 + 1 × 2 = 12 s.
        if (s.scale == 1.0) return s.anchorHost + elapsed;
        return s.anchorHost + static_cast<std::int64_t>(static_cast<double>(elapsed) * s.scale);
    }

    std::int64_t now() const noexcept { return hostNs(read(), realMonoNs()); }

    // Runs `change` on the fields with the sequence odd, then wakes waiters.
    template <class F>
    void write(F&& change) {
        {
            std::lock_guard lock(writeMutex);
            // writeMutex keeps writers from interleaving their odd and even increments.
            seq.fetch_add(1, std::memory_order_acq_rel);
            std::atomic_thread_fence(std::memory_order_release);
            change();
            seq.fetch_add(1, std::memory_order_release);
        }
        {
            // The epoch is bumped under waitMutex, and waiters check it under the same mutex. So
            // any waiter that saw the old epoch is already waiting when notify_all runs, and its
            // wake-up is not lost.
            std::lock_guard lock(waitMutex);
            epoch.fetch_add(1, std::memory_order_acq_rel);
        }
        changed.notify_all();
    }

    // Current host time computed inside a write (the sequence is odd, so read
    // the fields directly).
    std::int64_t nowLocked() const noexcept {
        // Calling read here would spin forever, because this thread itself holds the sequence odd.
        Snapshot s{anchorReal.load(), anchorHost.load(), manualNs.load(), wallOffset.load(), scale.load(),
                   manual.load()};
        return hostNs(s, realMonoNs());
    }
};

Timeline& timeline() {
    // Built when the library loads (see below), before any caller runs, and
    // never destroyed: threads that sleep or read the clock may outlive the
    // static destructors at process exit.
    static Timeline* t = new Timeline;
    return *t;
}
// Forces the Timeline to be built during this library's static initialisation.
[[maybe_unused]] const bool g_timelineReady = (timeline(), true);

constexpr std::int64_t kManualPollNs = 2000000;  // how often waits look at a test clock
constexpr std::int64_t kMaxSliceNs = 50000000;   // sleeps re-check scale changes this often

// Days since 1970-01-01 of a civil date, and the reverse (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year; an era is 400
    // years or 146097 days. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080, so 584388 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so yoe stays in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // The era division rounds down for negative day counts, such as dates before 1970, so doe
    // stays in 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so its values 10 and 11 become January and February of the next
    // year, which the following line adds.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void toFileTime(std::int64_t v, FILETIME* ft) {
    // Splits the signed 100 ns count into two 32-bit halves; fromFileTime joins them again.
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
}

std::int64_t fromFileTime(const FILETIME* ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
}

}  // namespace

namespace sv::host {

std::int64_t nowNs() noexcept { return timeline().now(); }

std::int64_t nowFileTime() noexcept {
    const Timeline& t = timeline();
    Timeline::Snapshot s = t.read();
    // One snapshot serves both the offset and the host time, so a concurrent write cannot mix old
    // and new values.
    return s.wallOffset + Timeline::hostNs(s, realMonoNs()) / 100;
}

void setTimeScale(double scale) {
    // Zero, negative and NaN scales are ignored.
    if (!(scale > 0.0)) return;
    Timeline& t = timeline();
    t.write([&] {
        // Re-anchoring at the current host time keeps the clock continuous; only its rate after
        // this instant changes. Example: host reads 5 s at scale 1, scale is set to 3, and one
        // real second later host reads 8 s.
        std::int64_t host = t.nowLocked();
        t.anchorReal.store(realMonoNs(), std::memory_order_relaxed);
        t.anchorHost.store(host, std::memory_order_relaxed);
        t.scale.store(scale, std::memory_order_relaxed);
    });
}

double timeScale() noexcept { return timeline().scale.load(std::memory_order_acquire); }

std::uint64_t clockEpoch() noexcept { return timeline().epoch.load(std::memory_order_acquire); }

bool clockIsManual() noexcept { return timeline().manual.load(std::memory_order_acquire); }

std::int64_t realWaitNs(std::int64_t deadlineNs) noexcept {
    Timeline::Snapshot s = timeline().read();
    std::int64_t remaining = deadlineNs - Timeline::hostNs(s, realMonoNs());
    if (remaining <= 0) return 0;
    // A frozen clock moves only when written, so waits poll at a fixed interval instead.
    if (s.manual) return kManualPollNs;
    if (s.scale == 1.0) return remaining;
    // Host nanoseconds become real ones by dividing by the scale: 10 ms left at scale 4 is 2.5 ms
    // real. A tiny positive result rounds up to 1, so callers never treat it as already due.
    std::int64_t real = static_cast<std::int64_t>(static_cast<double>(remaining) / s.scale);
    return real > 0 ? real : 1;
}

void waitForClockChange(std::uint64_t epoch, std::int64_t realTimeoutNs) {
    Timeline& t = timeline();
    std::unique_lock lock(t.waitMutex);
    // Returns as soon as any write changes the epoch, or otherwise after the real timeout.
    t.changed.wait_for(lock, std::chrono::nanoseconds(realTimeoutNs),
                       [&] { return t.epoch.load(std::memory_order_acquire) != epoch; });
}

void sleepUntilNs(std::int64_t deadlineNs) {
    Timeline& t = timeline();
    for (;;) {
        // The epoch is taken before the wait is computed. A write in between therefore makes the
        // wait return at once, and the loop recomputes.
        std::uint64_t epoch = clockEpoch();
        if (t.manual.load(std::memory_order_acquire) && t.sleepAdvances.load(std::memory_order_acquire)) {
            t.write([&] {
                // Only moves forward, so a sleeper with an earlier deadline never pulls the clock
                // back.
                if (t.manual.load() && t.manualNs.load() < deadlineNs) t.manualNs.store(deadlineNs);
            });
            return;
        }
        std::int64_t wait = realWaitNs(deadlineNs);
        // Sleeps are cut into slices and rechecked, so a scale change mid-sleep shortens or
        // lengthens the remaining real wait.
        if (wait <= 0) return;
        // Under a test clock only a change of the clock can end the sleep; the
        // slice is a safety net against a missed wake-up.
        waitForClockChange(epoch, t.manual.load() ? kMaxSliceNs : std::min(wait, kMaxSliceNs));
    }
}

namespace {
std::atomic<int> g_testClocks{0};
}

TestClock::TestClock() {
    Timeline& t = timeline();
    // Test clocks nest, and only the last one destroyed returns the timeline to real time.
    g_testClocks.fetch_add(1);
    t.write([&] {
        // Freezes at the current host time, so readers see no jump. For a nested clock, nowLocked
        // already returns the frozen value.
        std::int64_t host = t.nowLocked();
        t.manualNs.store(host, std::memory_order_relaxed);
        t.manual.store(true, std::memory_order_relaxed);
    });
}

TestClock::TestClock(std::int64_t fileTime) : TestClock() { setFileTime(fileTime); }

TestClock::~TestClock() {
    Timeline& t = timeline();
    // fetch_sub returns the count before the decrement, so 1 means this was the last test clock.
    if (g_testClocks.fetch_sub(1) != 1) return;
    t.sleepAdvances.store(false);
    t.write([&] {
        // Real running resumes from the frozen value, so time continues where the test left it
        // instead of jumping to the real time.
        std::int64_t host = t.manualNs.load(std::memory_order_relaxed);
        t.anchorReal.store(realMonoNs(), std::memory_order_relaxed);
        t.anchorHost.store(host, std::memory_order_relaxed);
        t.manual.store(false, std::memory_order_relaxed);
    });
}

void TestClock::advanceNs(std::int64_t ns) {
    // Non-positive steps are ignored, so the test clock never goes backwards.
    if (ns <= 0) return;
    Timeline& t = timeline();
    t.write([&] { t.manualNs.fetch_add(ns, std::memory_order_relaxed); });
}

void TestClock::setNs(std::int64_t ns) {
    Timeline& t = timeline();
    t.write([&] {
        // Only later values are taken, so setNs never rewinds the clock.
        if (ns > t.manualNs.load(std::memory_order_relaxed)) t.manualNs.store(ns, std::memory_order_relaxed);
    });
}

std::int64_t TestClock::nowNs() const { return sv::host::nowNs(); }

void TestClock::setFileTime(std::int64_t fileTime) {
    Timeline& t = timeline();
    t.write([&] {
        std::int64_t host = t.manualNs.load(std::memory_order_relaxed);
        // Shifts only the wall offset so the current host instant reads as fileTime. Tick and
        // counter values are unaffected.
        t.wallOffset.store(fileTime - host / 100, std::memory_order_relaxed);
    });
}

void TestClock::setSleepAdvances(bool on) { timeline().sleepAdvances.store(on, std::memory_order_release); }

}  // namespace sv::host

namespace sv {

std::int64_t PlatformClock::nowMs() const { return host::nowNs() / 1000000; }
// Counts 100 ns ticks, the same unit QueryPerformanceCounter returns.
std::int64_t PlatformClock::nowQpc() const { return host::nowNs() / 100; }

Clock& platformClock() {
    // Never destroyed: threads left running at the program's end still read it.
    static PlatformClock* clock = new PlatformClock;
    return *clock;
}

}  // namespace sv

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    count->QuadPart = sv::host::nowNs() / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = sv::Clock::kQpcFrequency;
    return TRUE;
}

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(sv::host::nowNs() / 1000000); }

// Keeps the low 32 bits, so the value wraps about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFull); }

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time) toFileTime(sv::host::nowFileTime(), time);
}

// Has the same resolution as GetSystemTimeAsFileTime. Both read the host clock, so the time scale
// and test clocks apply.
void GetSystemTimePreciseAsFileTime(FILETIME* time) { GetSystemTimeAsFileTime(time); }

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* st) {
    if (!fileTime || !st) return FALSE;
    std::int64_t v = fromFileTime(fileTime);
    if (v < 0) return FALSE;  // Windows refuses values with the top bit set
    // 864000000000 is one day of 100 ns ticks (86400 s × 10^7).
    std::int64_t days = v / 864000000000LL;
    std::int64_t inDay = v % 864000000000LL;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days - 134774, y, m, d);  // 134774 days from 1601-01-01 to 1970-01-01
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // Sunday is 0 here. Example: v 0 gives days 0, the date 1601-01-01 and wDayOfWeek 1.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(inDay / 36000000000LL);
    st->wMinute = static_cast<WORD>(inDay / 600000000LL % 60);
    st->wSecond = static_cast<WORD>(inDay / 10000000LL % 60);
    st->wMilliseconds = static_cast<WORD>(inDay / 10000LL % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) {
    if (!st || !fileTime) return FALSE;
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The year must lie in 1601..30827. wDayOfWeek is neither checked nor used.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
        return FALSE;
    // February gains a day only in Gregorian leap years, so 1900-02-29 is refused while 2000-02-29
    // is accepted.
    unsigned maxDay = kDays[st->wMonth - 1] + (st->wMonth == 2 && isLeap(st->wYear) ? 1 : 0);
    if (st->wDay > maxDay) return FALSE;
    std::int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
    std::int64_t v = days * 864000000000LL + st->wHour * 36000000000LL + st->wMinute * 600000000LL +
                     st->wSecond * 10000000LL + st->wMilliseconds * 10000LL;
    toFileTime(v, fileTime);
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* time) {
    if (!time) return;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, time);
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!time) return;
    std::int64_t ft = sv::host::nowFileTime();
    std::int64_t unix100 = ft - sv::host::kFileTimeUnixEpoch;
    // Floor division for times before 1970 keeps frac non-negative: unix100 −1 gives secs −1 and
    // frac 9999999.
    std::time_t secs = static_cast<std::time_t>(unix100 >= 0 ? unix100 / 10000000 : (unix100 - 9999999) / 10000000);
    std::int64_t frac = unix100 - static_cast<std::int64_t>(secs) * 10000000;
    ::tzset();
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    // A leap second reported as 60 is clamped to 59.
    time->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    time->wMilliseconds = static_cast<WORD>(frac / 10000);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        // Sleep(0) only yields and never touches the clock.
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // INFINITE never returns.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // Converted to a host deadline, so the sleep follows the time scale and any test clock.
    sv::host::sleepUntilNs(sv::host::nowNs() + static_cast<std::int64_t>(milliseconds) * 1000000);
}
