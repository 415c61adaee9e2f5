#pragma once
// The time and timers of the GUI thread's long schedules (polls every few
// hours, retry ladders, card windows, day rules), behind one seam so that tests
// drive them without waiting.
//
// A ScheduleClock gives "now" (UTC) and runs ScheduleTimers. The system clock
// is the preview clock when the UI preview pinned one, else the real time, and
// its timers are QTimers. A ManualScheduleClock stands still until a test moves
// it; moving it fires the timers that fall due, in deadline order, on the spot.
#include <QDateTime>
#include <QObject>
#include <QtGlobal>
#include <vector>

class QTimer;

namespace Sonvari {

class ScheduleTimer;

class ScheduleClock {
public:
    virtual ~ScheduleClock() = default;
    // Milliseconds since the epoch (UTC).
    virtual qint64 nowMs() const = 0;
    QDateTime nowUtc() const { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }

protected:
    friend class ScheduleTimer;
    // A manual clock keeps the timers itself; the system clock lets each timer
    // run a QTimer.
    virtual bool isManual() const { return false; }
    virtual void timerArmed(ScheduleTimer*) {}
    virtual void timerGone(ScheduleTimer*) {}
};

// The process's system clock.
ScheduleClock& systemScheduleClock();

// A single-shot or repeating timer on a ScheduleClock (null: the system clock).
// Intervals are 64-bit milliseconds; a negative one counts as 0.
class ScheduleTimer : public QObject {
    Q_OBJECT
public:
    explicit ScheduleTimer(ScheduleClock* clock, QObject* parent = nullptr);
    ~ScheduleTimer() override;

    void setSingleShot(bool on) { singleShot_ = on; }
    bool isSingleShot() const { return singleShot_; }
    void setInterval(qint64 ms);
    qint64 interval() const { return intervalMs_; }
    // (Re)starts with the current interval, or with the given one.
    void start();
    void start(qint64 ms);
    void stop();
    bool isActive() const { return active_; }
    // Milliseconds until it fires; -1 when it is not running.
    qint64 remainingMs() const;
    qint64 deadlineMs() const { return deadlineMs_; }

signals:
    void timeout();

private:
    friend class ManualScheduleClock;
    void fire();

    ScheduleClock* clock_;
    QTimer* qtimer_ = nullptr;
    bool singleShot_ = false;
    bool active_ = false;
    qint64 intervalMs_ = 0;
    qint64 deadlineMs_ = 0;
    quint64 armSeq_ = 0;
};

class ManualScheduleClock final : public ScheduleClock {
public:
    explicit ManualScheduleClock(qint64 startMs);
    explicit ManualScheduleClock(const QDateTime& start) : ManualScheduleClock(start.toMSecsSinceEpoch()) {}
    ~ManualScheduleClock() override;

    qint64 nowMs() const override { return nowMs_; }
    void setNowUtc(const QDateTime& t) { nowMs_ = t.toMSecsSinceEpoch(); }
    // Moves time on by ms, firing every timer that falls due on the way (a
    // timer started by a handler fires too when its deadline is reached).
    void advanceMs(qint64 ms);
    // Moves on to the next deadline and fires what is due there; false when
    // no timer runs.
    bool advanceToNext();
    // Milliseconds to the earliest running timer, -1 when none runs.
    qint64 nextDueInMs() const;
    int activeTimers() const;

protected:
    bool isManual() const override { return true; }
    void timerArmed(ScheduleTimer* t) override;
    void timerGone(ScheduleTimer* t) override;

private:
    ScheduleTimer* earliest() const;

    qint64 nowMs_;
    quint64 seq_ = 0;
    std::vector<ScheduleTimer*> timers_;
};

}  // namespace Sonvari
