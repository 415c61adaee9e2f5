#pragma once
// When the rating question is asked: the start counters, the episodes (a new
// one counts as a prompt, an open one is only shown again) and the pin of the
// rating card into the message centre, which waits while the window is
// hidden or a modal dialog is up. The window hands in what the schedule must
// know of it and the step that creates and pins the card. GUI thread only;
// every step reads and writes the settings store directly.
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "app/program_log.h"

namespace Sonvari {

class ScheduleClock;
class ScheduleTimer;

class RatingSchedule : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The window is visible, not minimised, and its mini pill is not shown.
        std::function<bool()> windowOnScreen;
        std::function<bool()> modalActive;
        std::function<bool()> centreExists;
        std::function<bool()> cardExists;
        // Creates the card and pins it into the message centre with the episode.
        std::function<void(int episode)> pinCard;
        // The resend of deferred rating items.
        std::function<void()> flushPending;
    };

    static constexpr qint64 kFreshPinDelayMs = 3000;
    static constexpr qint64 kRepeatPinDelayMs = 120000;
    static constexpr qint64 kHiddenRetryMs = 30000;
    static constexpr qint64 kModalRetryMs = 1500;
    static constexpr qint64 kNoCentreRetryMs = 30000;
    static constexpr qint64 kFlushDelayMs = 8000;
    static constexpr qint64 kMinuteMs = 60000;

    // clock: null for the system clock.
    RatingSchedule(Hooks hooks, ScheduleClock* clock, QObject* parent);

    // The start of the process: counts the launch, arms the resend of what
    // waits, decides the prompt and arms the pin. Nothing at all with
    // "--demo-mini" or "--preview-onboarding" among the arguments.
    void start(const QStringList& arguments, bool startHidden, const QString& appVersion);
    // One expiry of the pin timer (may restart it).
    void pin(ScheduleTimer* timer, bool freshEpisode, const QString& appVersion);
    // The repeating minute counter; minutes count only while processing is on.
    ScheduleTimer* startMinuteCounter(std::function<bool()> processingEnabled);
    void countMinute(bool processingEnabled);

    // The pin timer of this start (null before the start, after the pin, or
    // when nothing is due).
    ScheduleTimer* pinTimer() const { return pinTimer_; }
    ScheduleTimer* flushTimer() const { return flushTimer_; }
    // The missing message centre was waited for once.
    bool pinRetriedNoCentre = false;
    LogCallback log;

private:
    void say(const QString& line) const;
    void dropPinTimer(ScheduleTimer* timer);

    Hooks hooks_;
    ScheduleClock* clock_;
    ScheduleTimer* pinTimer_ = nullptr;
    ScheduleTimer* flushTimer_ = nullptr;
};

}  // namespace Sonvari
