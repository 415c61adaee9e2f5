// Waitable timers on the host timeline. One service thread per process keeps
// the armed timers in due order and signals each when the host clock passes
// its due time; the timer objects are kernel handles, so every wait of the
// kernel facility works on them.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/time.h"

namespace {

constexpr std::int64_t kPlainTickNs = 15625000;  // the default system timer resolution
constexpr std::int64_t kIdleWaitNs = 1000000000;
constexpr std::int64_t kTimerSliceNs = 50000000;    // a scale change is noticed this soon

class Timer;

// The armed timers. Holds no references: a timer leaves the list in its
// destructor (under the list's lock), and the service takes a reference with
// tryAddRef before touching one, so a timer whose last handle closes mid-way
// is never signalled after it is gone.
class Service {
public:
    static Service& instance() {
        // Never destroyed: the thread may still run while the process exits.
        static Service* s = new Service;
        return *s;
    }

    void arm(Timer* t, std::int64_t dueNs, std::int64_t periodNs);
    void cancel(Timer* t);

private:
    struct Entry {
        Timer* timer;
        std::int64_t dueNs;
        std::int64_t periodNs;
    };

    Service() {
        std::thread([this] { run(); }).detach();
    }
    void removeLocked(Timer* t) {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [t](const Entry& e) { return e.timer == t; }),
                       entries_.end());
    }
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

class Timer final : public sv::kernel::Signal {
public:
    Timer(bool manualReset, bool highResolution) : Signal(manualReset, false), highResolution_(highResolution) {}
    ~Timer() override { Service::instance().cancel(this); }
    const char* kind() const noexcept override { return "timer"; }
    bool highResolution() const { return highResolution_; }

private:
    bool highResolution_;
};

void Service::arm(Timer* t, std::int64_t dueNs, std::int64_t periodNs) {
    {
        std::lock_guard lock(mutex_);
        removeLocked(t);
        entries_.push_back(Entry{t, dueNs, periodNs});
    }
    changed_.notify_all();
}

void Service::cancel(Timer* t) {
    std::lock_guard lock(mutex_);
    removeLocked(t);
}

void Service::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::int64_t now = sv::host::nowNs();
        std::int64_t earliest = INT64_MAX;
        std::vector<sv::kernel::Ref<Timer>> fire;
        for (Entry& e : entries_) {
            if (e.dueNs > now) {
                earliest = std::min(earliest, e.dueNs);
                continue;
            }
            if (e.timer->tryAddRef()) fire.emplace_back(e.timer);
            if (e.periodNs > 0) {
                // A late periodic timer fires once and keeps its rhythm.
                std::int64_t missed = (now - e.dueNs) / e.periodNs + 1;
                e.dueNs += missed * e.periodNs;
                earliest = std::min(earliest, e.dueNs);
            } else {
                e.timer = nullptr;
            }
        }
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.timer; }),
                       entries_.end());
        if (!fire.empty()) {
            lock.unlock();
            for (auto& t : fire) t->signal();
            fire.clear();  // the last reference may destroy a timer, which takes the lock
            lock.lock();
            continue;
        }
        std::int64_t wait = earliest == INT64_MAX ? kIdleWaitNs : std::min(sv::host::realWaitNs(earliest), kTimerSliceNs);
        if (wait <= 0) continue;
        changed_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
}

// The host instant a due time names, rounded to the clock tick for plain timers.
std::int64_t dueInstant(const LARGE_INTEGER& due, bool highResolution) {
    std::int64_t now = sv::host::nowNs();
    // In 100-ns units from now; an absolute time in the past is due at once.
    std::int64_t ahead = due.QuadPart < 0 ? (due.QuadPart == INT64_MIN ? INT64_MAX : -due.QuadPart)
                                          : std::max<std::int64_t>(0, due.QuadPart - sv::host::nowFileTime());
    // Far-off due times saturate instead of overflowing the timeline.
    const std::int64_t room = (INT64_MAX - kPlainTickNs - now) / 100;
    std::int64_t at = now + std::min(ahead, room) * 100;
    if (!highResolution) at = (at + kPlainTickNs - 1) / kPlainTickNs * kPlainTickNs;
    return at;
}

HANDLE createTimer(LPCWSTR name, DWORD flags, DWORD access) {
    if (flags & ~(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool high = (flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0;
    if (name && *name) {
        // High-resolution timers cannot be named on Windows either.
        SetLastError(high ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (std::int64_t code = sv::faults::take("time.timer.create"); code != 0) {
        SetLastError(static_cast<DWORD>(code));
        return nullptr;
    }
    if (high) {
        if (std::int64_t code = sv::faults::take("time.timer.highres"); code != 0) {
            SetLastError(static_cast<DWORD>(code));
            return nullptr;
        }
    }
    HANDLE h = sv::kernel::insertHandle(
        sv::kernel::Ref<sv::kernel::Object>(new Timer((flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0, high)),
        access);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, LPCWSTR name) {
    return createTimer(name, manualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0, TIMER_ALL_ACCESS);
}

HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES /*attributes*/, LPCWSTR name, DWORD flags, DWORD desiredAccess) {
    return createTimer(name, flags, desiredAccess);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE completionRoutine,
                      LPVOID /*argument*/, BOOL /*resume*/) {
    sv::kernel::Ref<Timer> t = sv::kernel::objectAs<Timer>(timer);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(sv::kernel::accessOf(timer) & (TIMER_MODIFY_STATE | GENERIC_WRITE | GENERIC_ALL))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!dueTime || period < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (completionRoutine) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    t->reset();
    Service::instance().arm(t.get(), dueInstant(*dueTime, t->highResolution()),
                            static_cast<std::int64_t>(period) * 1000000);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
    sv::kernel::Ref<Timer> t = sv::kernel::objectAs<Timer>(timer);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Service::instance().cancel(t.get());
    return TRUE;
}
