#pragma once
// Time on the simulated host: the performance counter, the tick count, system
// and local time and sleeps, all read from one host timeline.
//
// The timeline normally follows the machine's monotonic clock. Two things can
// bend it for the whole process:
//  - a time scale (the audio host runs long scenarios faster than real time):
//    host time then advances `scale` times as fast as real time;
//  - a test clock (sv::host::TestClock): host time stands still until the test
//    sets or advances it; sleeps and timed waits then end when the test moves
//    the clock past their deadline.
// Every clock read here is lock-free and allocation-free, so real-time threads
// may call QueryPerformanceCounter and GetTickCount64.
#include <atomic>
#include <cstdint>

#include "platform/wintypes.h"

// Kernel handle types, declared as the kernel facility declares them, so that
// this header stands alone.
using HANDLE = void*;
using LPVOID = void*;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The counter runs at 10 MHz (one count per 100 ns), as on current Windows.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// Milliseconds since the host started; GetTickCount wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTimeAsFileTime(FILETIME* time);
void GetSystemTimePreciseAsFileTime(FILETIME* time);
void GetSystemTime(SYSTEMTIME* time);  // UTC
void GetLocalTime(SYSTEMTIME* time);   // the process's time zone (TZ)
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD milliseconds);

// Waitable timers: kernel objects that become signalled at their due time on
// the host timeline, waited on with WaitForSingleObject/WaitForMultipleObjects
// and closed with CloseHandle (which cancels them). A high-resolution timer
// fires at its due time; a plain one at the next 15.625 ms tick of the system
// clock, as Windows' default timer resolution does. Unnamed timers only.
constexpr DWORD CREATE_WAITABLE_TIMER_MANUAL_RESET = 0x00000001u;
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002u;
constexpr DWORD TIMER_QUERY_STATE = 0x0001u;
constexpr DWORD TIMER_MODIFY_STATE = 0x0002u;
constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003u;
using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

// Fault points: "time.timer.create" fails every creation, "time.timer.highres"
// only high-resolution ones (as on Windows before version 1803), each with the
// armed error.
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess);
// dueTime < 0: relative, in 100-ns units; >= 0: absolute, a FILETIME (UTC).
// period in ms, 0 for a one-shot timer. Setting resets the signalled state.
// Completion routines are not supported (ERROR_NOT_SUPPORTED).
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completionRoutine,
                      LPVOID argument, BOOL resume);
// Stops the timer without changing its signalled state.
BOOL CancelWaitableTimer(HANDLE timer);

namespace sv::host {

// Host time on the monotonic timeline, in nanoseconds.
std::int64_t nowNs() noexcept;
// Host wall-clock time in 100-ns units since 1601 (the FILETIME value).
std::int64_t nowFileTime() noexcept;
// 1970-01-01 in FILETIME units.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Time scale: host time runs `scale` times as fast as real time (> 0). Taken
// from $SONVARI_HOST_TIME_SCALE on first use, so child processes share it.
// Ignored while a test clock holds the timeline.
void setTimeScale(double scale);
double timeScale() noexcept;

// Changes whenever the timeline is set, advanced, scaled or released; waits
// that sleep on the test clock watch it.
std::uint64_t clockEpoch() noexcept;
bool clockIsManual() noexcept;

// For timed waits built on the host clock (events, timers, sleeps): how long to
// block in real time before looking at the host clock again when waiting for
// host instant `deadlineNs`. 0 when the deadline has passed. Under a test clock
// the answer is a short poll slice (or until the clock moves, see
// waitForClockChange), since only the test knows when time moves on.
std::int64_t realWaitNs(std::int64_t deadlineNs) noexcept;
// Blocks until the timeline is changed (clockEpoch() != epoch: a test clock
// set, advanced, installed or removed, or a new scale) or realTimeoutNs elapses.
void waitForClockChange(std::uint64_t epoch, std::int64_t realTimeoutNs);
// Sleeps until host instant deadlineNs, honouring the scale and the test clock.
void sleepUntilNs(std::int64_t deadlineNs);

// A fixed clock for tests. While an instance exists, host time moves only
// through set/advance; on destruction the timeline continues in real time from
// where the test left it (never going backwards). One instance at a time.
class TestClock {
public:
    // Freezes the timeline at its current value.
    TestClock();
    // Freezes it and sets the wall clock to `fileTime` (FILETIME units).
    explicit TestClock(std::int64_t fileTime);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void advanceNs(std::int64_t ns);
    void advanceMs(std::int64_t ms) { advanceNs(ms * 1000000); }
    // Moves the monotonic timeline to `ns` (forwards only; earlier values are ignored).
    void setNs(std::int64_t ns);
    std::int64_t nowNs() const;
    // Sets the wall clock (system and local time) without moving the timeline.
    void setFileTime(std::int64_t fileTime);
    // Convenience: wall clock from Unix milliseconds.
    void setUnixMs(std::int64_t unixMs) { setFileTime(kFileTimeUnixEpoch + unixMs * 10000); }
    // When on, Sleep() advances the clock by its length instead of blocking, so
    // single-threaded loops run instantly.
    void setSleepAdvances(bool on);
};

}  // namespace sv::host

namespace sv {

// The clock that pure policies take as a parameter, so tests drive them
// without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic timeline (the tick count).
    virtual std::int64_t nowMs() const = 0;
    // Performance-counter position (10 MHz).
    virtual std::int64_t nowQpc() const = 0;
    static constexpr std::int64_t kQpcFrequency = 10000000;
};

// The host clock (honours the time scale and the test clock).
class PlatformClock final : public Clock {
public:
    std::int64_t nowMs() const override;
    std::int64_t nowQpc() const override;
};
// A process-wide PlatformClock.
Clock& platformClock();

// A clock of its own that moves only when told; independent of the host.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t startMs = 0) : ns_(startMs * 1000000) {}
    std::int64_t nowMs() const override { return ns_.load(std::memory_order_acquire) / 1000000; }
    std::int64_t nowQpc() const override { return ns_.load(std::memory_order_acquire) / 100; }
    void setMs(std::int64_t ms) { ns_.store(ms * 1000000, std::memory_order_release); }
    void advanceMs(std::int64_t ms) { ns_.fetch_add(ms * 1000000, std::memory_order_acq_rel); }
    void advanceNs(std::int64_t ns) { ns_.fetch_add(ns, std::memory_order_acq_rel); }

private:
    std::atomic<std::int64_t> ns_;
};

}  // namespace sv
