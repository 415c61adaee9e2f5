/*
 * Counts launches and minutes of use, starts a delayed flush of deferred rating items, and decides
 * at each start whether the rating card should be pinned. start records the first launch and the
 * launch count, arms flushTimer_ when a rating, comment or store click waits, and, when
 * isRatingPromptDue holds, opens or continues a prompt episode and arms pinTimer_. When that timer
 * fires, pin checks the window, any modal, the prompt state and the message centre through the
 * hooks, retrying later where it can, before pinning the card. startMinuteCounter ticks every
 * kMinuteMs and adds a runtime minute only while processing is enabled.
 */
#include "online/rating_schedule.h"

#include <QSettings>

#include "online/rating_state.h"
#include "online/schedule_clock.h"

namespace Sonvari {

// A null clock selects the system clock, as in RatingClient.
RatingSchedule::RatingSchedule(Hooks hooks, ScheduleClock* clock, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), clock_(clock ? clock : &systemScheduleClock()) {}

void RatingSchedule::say(const QString& line) const {
    if (log) log(line);
}

void RatingSchedule::start(const QStringList& arguments, bool startHidden, const QString& appVersion) {
    // Demonstrations and the onboarding preview leave the user's counters alone.
    if (arguments.contains(QStringLiteral("--demo-mini")) || arguments.contains(QStringLiteral("--preview-onboarding")))
        return;
    QSettings settings = ratingSettings();
    const QString nowText = ratingIsoTime(clock_->nowUtc());
    const qint64 nowS = clock_->nowMs() / 1000;

    // Written only once, so later starts keep the first launch time.
    if (settings.value(RatingKeys::firstLaunchAt).toString().isEmpty())
        settings.setValue(RatingKeys::firstLaunchAt, nowText);
    settings.setValue(RatingKeys::launchCount, settings.value(RatingKeys::launchCount, 0).toInt() + 1);

    const bool somethingWaits = !settings.value(RatingKeys::pendingJson).toString().isEmpty() ||
                                !settings.value(RatingKeys::pendingComment).toString().isEmpty() ||
                                settings.value(RatingKeys::pendingStoreClick, false).toBool();
    // The same test as RatingClient's somethingPending: a stored rating id alone does not start a
    // flush.
    if (somethingWaits) {
        // Created once and reused, so a second start only restarts the same single-shot delay.
        if (!flushTimer_) {
            flushTimer_ = new ScheduleTimer(clock_, this);
            flushTimer_->setSingleShot(true);
            connect(flushTimer_, &ScheduleTimer::timeout, this, [this] {
                if (hooks_.flushPending) hooks_.flushPending();
            });
        }
        flushTimer_->start(kFlushDelayMs);
    }

    const RatingState state = readRatingState(settings);
    // When no prompt is due the episode is closed, so the next due start counts a new prompt.
    if (!isRatingPromptDue(state, nowS, appVersion.toStdString())) {
        settings.setValue(RatingKeys::episodeOpen, false);
        return;
    }

    if (settings.value(RatingKeys::episodeOpen, false).toBool()) {
        const qint64 last = isoToEpochSeconds(settings.value(RatingKeys::lastPromptAt).toString());
        // A missing or unreadable lastPromptAt (0 or less) ages the episode out; a clock set back
        // before it (nowS < last) does not.
        const bool agedOut = last <= 0 || (nowS >= last && nowS - last >= kRatingLaterAgainS);
        if (agedOut) {
            settings.setValue(RatingKeys::episodeOpen, false);
            say(QStringLiteral("RATING: unanswered episode aged out, counting the next prompt"));
        }
    }
    bool newEpisode = false;
    int prompts = state.promptCount;
    // Only a new episode raises promptCount, so starts within an open episode repeat the same
    // prompt without counting it.
    if (!settings.value(RatingKeys::episodeOpen, false).toBool()) {
        newEpisode = true;
        prompts = state.promptCount + 1;
        settings.setValue(RatingKeys::promptCount, prompts);
        settings.setValue(RatingKeys::lastPromptAt, nowText);
        settings.setValue(RatingKeys::episodeOpen, true);
    }
    say(QStringLiteral("RATING: due (status=%1 launches=%2 minutes=%3 prompts=%4 newEpisode=%5)")
            .arg(QString::fromLatin1(ratingStatusWord(state.status)))
            .arg(state.launchCount)
            .arg(state.runtimeMinutes)
            .arg(prompts)
            .arg(newEpisode ? QStringLiteral("yes") : QStringLiteral("no")));

    // A start with the window hidden uses the repeat delay even for a new episode.
    const bool freshEpisode = newEpisode && !startHidden;
    // The previous pin timer and its connection go with it, so at most one pin is scheduled.
    delete pinTimer_;
    pinTimer_ = new ScheduleTimer(clock_, this);
    pinTimer_->setSingleShot(true);
    ScheduleTimer* timer = pinTimer_;
    connect(timer, &ScheduleTimer::timeout, this,
            [this, timer, freshEpisode, appVersion] { pin(timer, freshEpisode, appVersion); });
    timer->start(freshEpisode ? kFreshPinDelayMs : kRepeatPinDelayMs);
}

// deleteLater rather than delete, because the timer passed in may be the one whose timeout is
// running.
void RatingSchedule::dropPinTimer(ScheduleTimer* timer) {
    if (!timer) return;
    timer->stop();
    timer->deleteLater();
    if (pinTimer_ == timer) pinTimer_ = nullptr;
}

void RatingSchedule::pin(ScheduleTimer* timer, bool freshEpisode, const QString& appVersion) {
    // A missing hook counts as on screen and no modal; both cases retry rather than give up.
    if (hooks_.windowOnScreen && !hooks_.windowOnScreen()) {
        if (timer) timer->start(kHiddenRetryMs);
        return;
    }
    if (hooks_.modalActive && hooks_.modalActive()) {
        if (timer) timer->start(kModalRetryMs);
        return;
    }
    QSettings settings = ratingSettings();
    const RatingState state = readRatingState(settings);
    const qint64 nowS = clock_->nowMs() / 1000;
    // Checked again at pin time, since the user may have rated or deleted in the meantime.
    if (!isRatingPromptDue(state, nowS, appVersion.toStdString()) ||
        !settings.value(RatingKeys::episodeOpen, false).toBool()) {
        dropPinTimer(timer);
        say(QStringLiteral("RATING: answered before the pin, card not pinned"));
        return;
    }
    // A missing hook counts as a missing centre; pinRetriedNoCentre allows a single retry for the
    // lifetime of this object.
    if (!hooks_.centreExists || !hooks_.centreExists()) {
        if (!pinRetriedNoCentre) {
            pinRetriedNoCentre = true;
            if (timer) timer->start(kNoCentreRetryMs);
        } else {
            dropPinTimer(timer);
            say(QStringLiteral("RATING: message centre missing, card not pinned"));
        }
        return;
    }
    dropPinTimer(timer);
    // An existing card is left alone; the timer is already gone, so nothing retries.
    if (hooks_.cardExists && hooks_.cardExists()) return;

    const int episode = settings.value(RatingKeys::promptCount, 0).toInt();
    if (hooks_.pinCard) hooks_.pinCard(episode);
    if (freshEpisode) {
        say(QStringLiteral("RATING: card pinned, new episode"));
    } else {
        // Recorded only for a repeated episode, with the episode number that pinCard received.
        settings.setValue(RatingKeys::autoOpenedRating, episode);
        say(QStringLiteral("RATING: card pinned, dot only"));
    }
}

ScheduleTimer* RatingSchedule::startMinuteCounter(std::function<bool()> processingEnabled) {
    auto* timer = new ScheduleTimer(clock_, this);
    timer->setSingleShot(false);
    connect(timer, &ScheduleTimer::timeout, this, [this, processingEnabled = std::move(processingEnabled)] {
        // An unset processingEnabled counts as disabled, so no minute is added.
        countMinute(processingEnabled && processingEnabled());
    });
    timer->start(kMinuteMs);
    return timer;
}

void RatingSchedule::countMinute(bool processingEnabled) {
    if (!processingEnabled) return;
    QSettings settings = ratingSettings();
    settings.setValue(RatingKeys::runtimeMinutes, settings.value(RatingKeys::runtimeMinutes, 0).toInt() + 1);
}

}  // namespace Sonvari
