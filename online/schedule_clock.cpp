/*
 * Runs ScheduleTimers on either kind of clock. On the system clock, each timer drives its own
 * QTimer, whose timeout calls fire(). On a manual clock, a running timer is registered in the
 * clock's list, and advanceMs fires the entries in deadline order, with ties broken by arming
 * order. fire() stops a single-shot timer, or sets a repeating timer's next deadline, before it
 * emits timeout, so a handler that restarts or stops the timer starts from a settled state.
 */
#include "online/schedule_clock.h"

#include <QTimer>
#include <algorithm>
#include <limits>

#include "app/ui_preview_options.h"

namespace Sonvari {

namespace {

class SystemScheduleClock final : public ScheduleClock {
public:
    qint64 nowMs() const override {
        // The preview clock when pinned, else the current time.
        return previewNowUtc().toMSecsSinceEpoch();
    }
};

}  // namespace

ScheduleClock& systemScheduleClock() {
    static SystemScheduleClock clock;
    return clock;
}

ScheduleTimer::ScheduleTimer(ScheduleClock* clock, QObject* parent)
    : QObject(parent), clock_(clock ? clock : &systemScheduleClock()) {
    if (!clock_->isManual()) {
        qtimer_ = new QTimer(this);
        connect(qtimer_, &QTimer::timeout, this, &ScheduleTimer::fire);
    }
}

ScheduleTimer::~ScheduleTimer() {
    if (active_) clock_->timerGone(this);
}

void ScheduleTimer::setInterval(qint64 ms) { intervalMs_ = std::max<qint64>(0, ms); }

void ScheduleTimer::start(qint64 ms) {
    setInterval(ms);
    start();
}

void ScheduleTimer::start() {
    // Removing the old registration first means a restart leaves the timer in a manual clock's
    // list only once.
    if (active_) clock_->timerGone(this);
    active_ = true;
    deadlineMs_ = clock_->nowMs() + intervalMs_;
    if (qtimer_) {
        // QTimer counts in int milliseconds; longer schedules are not used.
        const qint64 capped = std::min<qint64>(intervalMs_, std::numeric_limits<int>::max());
        qtimer_->setSingleShot(singleShot_);
        qtimer_->start(static_cast<int>(capped));
    } else {
        clock_->timerArmed(this);
    }
}

void ScheduleTimer::stop() {
    if (!active_) return;
    active_ = false;
    if (qtimer_)
        qtimer_->stop();
    else
        clock_->timerGone(this);
}

qint64 ScheduleTimer::remainingMs() const {
    if (!active_) return -1;
    // A deadline that has passed on a clock that was not yet advanced gives 0, not a negative
    // value.
    return std::max<qint64>(0, deadlineMs_ - clock_->nowMs());
}

void ScheduleTimer::fire() {
    if (!active_) return;
    if (singleShot_) {
        stop();
    } else {
        // The next deadline counts from now. On a manual clock, now has just been set to the
        // deadline, so a 1000 ms timer due at 5000 gets 6000. Re-arming gives it a new sequence
        // number, so it sorts after timers with the same deadline that were armed earlier.
        deadlineMs_ = clock_->nowMs() + intervalMs_;
        if (!qtimer_) clock_->timerArmed(this);
    }
    emit timeout();
}

ManualScheduleClock::ManualScheduleClock(qint64 startMs) : nowMs_(startMs) {}

ManualScheduleClock::~ManualScheduleClock() {
    // Timers that outlive the clock would point at nothing: stop them.
    for (ScheduleTimer* t : std::vector<ScheduleTimer*>(timers_)) t->active_ = false;
}

void ManualScheduleClock::timerArmed(ScheduleTimer* t) {
    // Removing the timer before appending it keeps each timer in the list at most once.
    timerGone(t);
    t->armSeq_ = ++seq_;
    timers_.push_back(t);
}

void ManualScheduleClock::timerGone(ScheduleTimer* t) { timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end()); }

ScheduleTimer* ManualScheduleClock::earliest() const {
    ScheduleTimer* best = nullptr;
    for (ScheduleTimer* t : timers_) {
        if (!best || t->deadlineMs_ < best->deadlineMs_ ||
            (t->deadlineMs_ == best->deadlineMs_ && t->armSeq_ < best->armSeq_))
            best = t;
    }
    return best;
}

void ManualScheduleClock::advanceMs(qint64 ms) {
    // A negative step moves nothing. The earliest timer is looked up again after each firing,
    // because handlers may start or stop timers, and one started with a deadline within the target
    // fires in this same call.
    const qint64 target = nowMs_ + std::max<qint64>(0, ms);
    for (;;) {
        ScheduleTimer* t = earliest();
        if (!t || t->deadlineMs_ > target) break;
        // Time never goes back when a deadline already lies behind now, for example after
        // setNowUtc jumped past it.
        nowMs_ = std::max(nowMs_, t->deadlineMs_);
        // A repeating timer of interval 0 would never let time move on.
        if (!t->singleShot_ && t->intervalMs_ == 0) t->intervalMs_ = 1;
        t->fire();
    }
    nowMs_ = target;
}

bool ManualScheduleClock::advanceToNext() {
    ScheduleTimer* t = earliest();
    if (!t) return false;
    // A deadline already behind now gives a step of 0, so that timer fires at the current time.
    advanceMs(std::max<qint64>(0, t->deadlineMs_ - nowMs_));
    return true;
}

qint64 ManualScheduleClock::nextDueInMs() const {
    ScheduleTimer* t = earliest();
    return t ? std::max<qint64>(0, t->deadlineMs_ - nowMs_) : -1;
}

int ManualScheduleClock::activeTimers() const { return static_cast<int>(timers_.size()); }

}  // namespace Sonvari
