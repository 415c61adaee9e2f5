/*
 * Watches the audio system's default devices and steps in when they sit on the cable.
 * Notifications arriving on audio-system threads only land in a shared, locked event log. The poll
 * timer picks them up on the GUI thread and debounces them into a check. Each check runs in two
 * passes on one of the program's workers. An unconfirmed pass only looks. When it finds something,
 * the confirm timer runs a second pass that may act and shows the hint sheet. The sheet's buttons
 * then switch defaults on a worker or record an acknowledgement. busy_ keeps one worker at a time,
 * and construction must precede startNotifications, since the constructor makes the debounce and
 * confirm timers.
 */
#include "windows/guard/capture_guard_host.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <chrono>

#include "app/i18n_tables.h"
#include "app/worker_threads.h"
#include "platform/com.h"
#include "platform/shell.h"
#include "routing/capture_guard_act.h"
#include "routing/capture_guard_evaluate.h"
#include "routing/capture_guard_inventory.h"
#include "routing/default_endpoint.h"
#include "windows/guard/capture_hint_sheet.h"

using namespace Sonvari::CaptureGuard;

namespace {

// Converts the routing layer's UTF-16 strings for logs and widget text.
QString q(const std::u16string& s) { return QString::fromStdU16String(s); }

// Called on the threads the audio system delivers notifications on: it only
// records the event; the host's poll timer notices.
class CaptureGuardNotifier final : public IMMNotificationClient {
public:
    // The log is held by shared pointer, so it stays valid for as long as the audio system keeps a
    // reference to the notifier, even after the host is gone.
    explicit CaptureGuardNotifier(std::shared_ptr<CaptureEventLog> log) : log_(std::move(log)) {}

    // Only IUnknown and IMMNotificationClient are answered, each adding a reference as COM
    // requires; any other interface gets null and E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic because references are taken and given back on several threads. It
    // starts at 1 for the host's own reference, which the destructor or a failed registration
    // gives back.
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    // fetch_sub returns the old count, so one is subtracted. The object deletes itself at zero and
    // afterwards touches only the local copy.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    // Recorded against the console capture role, with the same kind as OnDeviceAdded when the new
    // state is active and the same kind as OnDeviceRemoved otherwise.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD newState) override {
        push(newState == DEVICE_STATE_ACTIVE ? 1 : 2, capConsole, id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        push(1, capConsole, id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        push(2, capConsole, id);
        return S_OK;
    }
    // Capture defaults map console and multimedia to their roles and anything else to
    // communications. Of render defaults only the communications role is recorded, and other flows
    // are ignored.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        if (flow == eCapture)
            push(0, role == eConsole ? capConsole : role == eMultimedia ? capMultimedia : capComms, id);
        else if (flow == eRender && role == eCommunications)
            push(0, renComms, id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    // The ID is copied into the event, so the caller's buffer may go away. A null ID becomes
    // empty, and the time uses the steady clock that takeRecent ages events with.
    void push(int kind, Role role, LPCWSTR id) {
        (void)log_->push(DeviceEvent{kind, role, id ? std::u16string(id) : std::u16string(), captureGuardSteadyMs()});
    }
    std::shared_ptr<CaptureEventLog> log_;
    std::atomic<ULONG> refs_{1};
};

// Only role, action, hint kind and both IDs are compared, so decisions that differ just in names
// or reason count as the same.
bool sameDecision(const Decision& a, const Decision& b) {
    return a.role == b.role && a.action == b.action && a.hintKind == b.hintKind && a.currentId == b.currentId &&
           a.targetId == b.targetId;
}

}  // namespace

// A steady clock is used so that nextAllowedMs and the tray-click deadline do not jump when the
// wall clock is changed.
std::int64_t captureGuardSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Actions 0 to 6 index the table; any other value yields -1, below every table entry.
int captureGuardActionPriority(int action) {
    static constexpr int kPriority[] = {0, 4, 3, 2, 1, 5, 3};
    return action >= 0 && action <= 6 ? kPriority[action] : -1;
}

// --- The event log --------------------------------------------------------------------------------

bool CaptureEventLog::push(DeviceEvent event) {
    {
        // When the log is full, the oldest kDropOnOverflow events go at once rather than one per
        // push, which keeps the cost per event low.
        std::lock_guard lock(mutex);
        if (events.size() >= kCapacity) events.erase(events.begin(), events.begin() + kDropOnOverflow);
        events.push_back(std::move(event));
    }
    // Set after the lock is released; the returned old value says whether a notification was
    // already waiting for the poll timer.
    return pending.exchange(true);
}

std::vector<DeviceEvent> CaptureEventLog::takeRecent(std::int64_t nowMs) {
    std::lock_guard lock(mutex);
    // Events older than kKeepMs go for good. Were kKeepMs 5000 and nowMs 10000, an event at 4999
    // goes and one at 5000 stays. The kept events are copied, not taken, so a later pass sees them
    // again until they age out.
    std::erase_if(events, [nowMs](const DeviceEvent& e) { return e.timeMs < nowMs - kKeepMs; });
    return events;
}

std::size_t CaptureEventLog::size() {
    std::lock_guard lock(mutex);
    return events.size();
}

// --- The host -------------------------------------------------------------------------------------

CaptureGuardHost::CaptureGuardHost(QWidget* owner, Hooks hooks, Timing timing)
    : QObject(owner), owner_(owner), hooks_(std::move(hooks)), timing_(timing),
      eventLog_(std::make_shared<CaptureEventLog>()) {
    // The two timers exist from the start, so that a check asked for before
    // the notifications are set up (or by a host that never sets them up)
    // and the window's resume handler find them.
    debounceTimer = new QTimer(this);
    // The poll timer restarts this timer on each tick that finds events, so a burst pushes the
    // check back until one debounceMs passes quietly.
    debounceTimer->setSingleShot(true);
    connect(debounceTimer, &QTimer::timeout, this, [this] { requestCheck(QStringLiteral("event")); });
    confirmTimer = new QTimer(this);
    confirmTimer->setSingleShot(true);
    // The confirm pass runs directly, past requestCheck's gates, with the reason the unconfirmed
    // pass saved.
    connect(confirmTimer, &QTimer::timeout, this, [this] { runPass(true, confirmReason_); });
}

CaptureGuardHost::~CaptureGuardHost() {
    // Unregistering first stops further calls before the host's reference is given back.
    if (enumerator_ && notifier_) enumerator_->UnregisterEndpointNotificationCallback(notifier_);
    if (notifier_) notifier_->Release();
    if (enumerator_) enumerator_->Release();
}

void CaptureGuardHost::log(const QString& line) const {
    if (hooks_.log) hooks_.log(line);
}

void CaptureGuardHost::noteTelemetry(unsigned mask, int action) const {
    if (hooks_.noteTelemetry) hooks_.noteTelemetry(mask, action);
}

// The enumerator is made on the GUI thread. Without it, or when registration fails, nothing feeds
// the log, and only the start check below runs a pass.
void CaptureGuardHost::startNotifications() {
    enumerator_ = createDeviceEnumerator();
    if (!enumerator_) {
        log(QStringLiteral("CAPTURE_GUARD no enumerator on the GUI thread - start check only"));
    } else {
        notifier_ = new CaptureGuardNotifier(eventLog_);
        if (FAILED(enumerator_->RegisterEndpointNotificationCallback(notifier_))) {
            log(QStringLiteral("CAPTURE_GUARD notifications unavailable - start check only"));
            // Gives back the reference the notifier was created with, which deletes it.
            notifier_->Release();
            notifier_ = nullptr;
        }
    }
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, [this] {
        // takePending clears the flag, so Qt objects are only touched on the GUI thread, at most
        // once per pollMs.
        if (eventLog_->takePending()) debounceTimer->start(timing_.debounceMs);
    });
    pollTimer_->start(timing_.pollMs);
    QTimer::singleShot(timing_.startMs, this, [this] { requestCheck(QStringLiteral("start")); });
}

void CaptureGuardHost::trayMessageClicked() {
    // A click opens the window only before the deadline set when a hint's tray message was shown.
    // The deadline is then cleared, so a second click does nothing.
    if (captureGuardSteadyMs() < trayClickDeadlineMs_ && hooks_.bringToFront) {
        trayClickDeadlineMs_ = 0;
        hooks_.bringToFront();
    }
}

// --- Scheduling -----------------------------------------------------------------------------------

void CaptureGuardHost::requestCheck(const QString& reason) {
    // While paused or suspended, the request is dropped, not remembered.
    if (pausedForInstall || hook(hooks_.suspended)) return;
    const std::int64_t now = captureGuardSteadyMs();
    if (now >= nextAllowedMs) {
        // A confirm is pending, so the request is only noted; finishPass schedules another check
        // after the confirm pass.
        if (confirmTimer->isActive()) {
            requestWhileConfirming_ = true;
            return;
        }
        runPass(false, reason);
        return;
    }
    // One delayed request at a time: while armed, later requests and their reasons are dropped.
    if (delayedRequestArmed_) return;
    delayedRequestArmed_ = true;
    // Computed in 64 bits: a far-off postponement must not wrap into a
    // negative (immediate) delay.
    const std::int64_t delay = std::min<std::int64_t>(nextAllowedMs - now + timing_.postponeSlackMs, 24LL * 3600 * 1000);
    QTimer::singleShot(static_cast<int>(delay), this, [this, reason] {
        delayedRequestArmed_ = false;
        // The delayed request goes through requestCheck again, so every gate is checked anew when
        // it fires.
        requestCheck(reason);
    });
}

void CaptureGuardHost::runPass(bool confirm, const QString& reason) {
    if (busy_) {
        // Only the latest reason is kept, and after the worker it runs through requestCheck as an
        // unconfirmed pass.
        rerunAfterBusy_ = true;
        pendingReason_ = reason;
        return;
    }
    if (pausedForInstall || hook(hooks_.suspended)) return;
    // The job is shared between the worker, which writes only into it, and the completion on the
    // GUI thread.
    auto job = std::make_shared<Job>();
    job->act = confirm;
    job->nowMs = captureGuardSteadyMs();
    job->events = eventLog_->takeRecent(job->nowMs);
    if (confirm) {
        job->hasPrevious = true;
        // A confirm pass hands the unconfirmed pass's decisions to the evaluation as the previous
        // ones.
        job->previous = lastDecisions_;
    }
    startWorker(job, [this, job, confirm, reason] { finishPass(job, confirm, reason); });
}

void CaptureGuardHost::startWorker(const std::shared_ptr<Job>& job, std::function<void()> completion) {
    // Set before the worker starts, and cleared again at once when it cannot be started.
    busy_ = true;
    const bool started = Sonvari::startWorker([job](const Sonvari::WorkerStop&) { work(*job); }, this,
                                              [this, completion = std::move(completion)] {
                                                  // Cleared before the completion, so that the queued
                                                  // rerun below can start a new pass.
                                                  busy_ = false;
                                                  completion();
                                                  if (rerunAfterBusy_) {
                                                      rerunAfterBusy_ = false;
                                                      requestCheck(pendingReason_);
                                                  }
                                              });
    if (!started) busy_ = false;
}

void CaptureGuardHost::work(Job& job) {
    // The worker joins a multithreaded apartment. RPC_E_CHANGED_MODE means the thread already has
    // COM in another mode, which still lets it be used.
    ComApartmentGuard com(COINIT_MULTITHREADED);
    if (FAILED(com.result()) && com.result() != RPC_E_CHANGED_MODE) {
        job.logLines.push_back(u"CAPTURE_GUARD COM unavailable");
        return;
    }
    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    // Each pass makes its own enumerator instead of using the GUI thread's enumerator_.
    enumerator.Attach(createDeviceEnumerator());
    if (!enumerator) {
        job.logLines.push_back(u"CAPTURE_GUARD no device enumerator");
        return;
    }
    const GuardLog log = [&job](const std::u16string& line) { job.logLines.push_back(line); };
    const DefaultSetter setter = [](const std::u16string& id, ERole role) { return setDefaultEndpointForRole(id, role); };
    // With no user switches, the pass evaluates and may act. Otherwise each chosen switch is
    // applied and verified, and the role is marked "fixed" on success. The defaults are then
    // reread and a decision set is built from the stored guard state.
    if (job.userSwitches.empty()) {
        Evaluation ev = Win::Evaluate(enumerator.Get(), job.act, job.hasPrevious ? &job.previous : nullptr, job.events,
                                      job.nowMs, setter, log);
        job.current = std::move(ev.current);
        job.set = std::move(ev.set);
        job.perRole = ev.perRole;
        job.action = ev.action;
        job.target = std::move(ev.target);
    } else {
        for (const Decision& d : job.userSwitches) {
            if (setDefaultVerified(enumerator.Get(), d.role, d.targetId, u"user", setter, log)) {
                markRole(u"fixed", d.role, d.currentId);
                ++job.switchedCount;
            } else {
                ++job.failedCount;
            }
        }
        job.current = collectCurrentDefaults(enumerator.Get());
        GuardState state = loadGuardState();
        job.set = buildDecisionSet(job.current, state, {}, job.nowMs);
    }
    // Left false on the early returns; the completions then only forward the log lines.
    job.done = true;
}

void CaptureGuardHost::forwardJobLog(const Job& job) {
    // Log lines gathered on the worker are logged here, on the GUI thread.
    for (const auto& line : job.logLines) log(q(line));
}

void CaptureGuardHost::finishPass(const std::shared_ptr<Job>& job, bool confirm, const QString& reason) {
    forwardJobLog(*job);
    if (!job->done) return;
    current_ = job->current;
    const auto& decisions = job->set.decisions;
    int action = 0;
    if (!confirm) {
        // An unconfirmed pass with any finding is not logged. It stores its decisions and reason
        // and arms the confirm timer. A pass without findings is logged with action 0.
        bool findings = job->set.snapshotDone || !job->set.deliberateChoices.empty();
        for (const Decision& d : decisions) findings = findings || d.action != 0;
        if (findings) {
            lastDecisions_ = decisions;
            confirmReason_ = reason;
            confirmTimer->start(timing_.confirmMs);
            return;
        }
    } else {
        action = job->action;
    }
    // The target is logged only when an action was taken.
    log(q(formatEvaluationLog(current_, decisions, action, action != 0 ? job->target : std::u16string(),
                              reason.toStdU16String())));
    noteTelemetry(static_cast<unsigned>(job->set.cableRoleMask), action);
    // Runs after both kinds of pass, so a stale sheet closes even when nothing needs confirming.
    closeStaleHint(decisions, current_);
    if (!confirm) return;

    std::vector<Decision> captureHints, renderHints;
    bool stable = true;
    for (int r = 0; r < kRoleCount; ++r) {
        const Decision& d = decisions[static_cast<std::size_t>(r)];
        const Decision& before = lastDecisions_[static_cast<std::size_t>(r)];
        // A hint needs an action-2 decision equal to the same role's decision from the unconfirmed
        // pass. Any acting decision that changed between the passes makes the result unstable.
        if (d.action == 2 && sameDecision(d, before)) (d.role == renComms ? renderHints : captureHints).push_back(d);
        if (d.action != 0 && !sameDecision(d, before)) stable = false;
    }
    // Capture hints take precedence; render hints appear only when no capture role needs one.
    if (!captureHints.empty())
        present(captureHints);
    else if (!renderHints.empty())
        present(renderHints);

    bool again = false;
    if (stable) {
        unstableCount_ = 0;
        again = requestWhileConfirming_;
        requestWhileConfirming_ = false;
    } else if (++unstableCount_ <= 5) {
        requestWhileConfirming_ = false;
        again = true;
    } else {
        again = requestWhileConfirming_;
        requestWhileConfirming_ = false;
    }
    // The recheck goes through requestCheck, so the pause and rate gates still apply.
    if (again) QTimer::singleShot(timing_.recheckMs, this, [this, reason] { requestCheck(reason); });
}

void CaptureGuardHost::closeStaleHint(const std::array<Decision, kRoleCount>& decisions, const CurrentDefaults& current) {
    // Only a visible, non-preview sheet is judged.
    if (!sheet_ || !sheet_->isVisible() || previewMode_) return;
    bool stillOnCable = false, offeredGone = false;
    for (const Decision& s : shownDecisions_) {
        const Decision& n = decisions[static_cast<std::size_t>(s.role)];
        // Roles whose default has moved off the hinted device are skipped. The sheet stays while
        // one role is still on it and no offered device is gone.
        if (n.currentId != s.currentId) continue;
        stillOnCable = true;
        // A new decision with reason 8 counts as the offered device being gone.
        if (n.reason == 8) {
            offeredGone = true;
        } else if (!s.targetId.empty()) {
            // The target is looked up among the render endpoints for renComms, else among the
            // capture ones; missing or not active counts as gone.
            const auto offered = findEndpoint(current, s.role == renComms, s.targetId);
            offeredGone = offeredGone || !offered || offered->state != DEVICE_STATE_ACTIVE;
        }
    }
    if (stillOnCable && !offeredGone) return;
    sheet_->hide();
    shownDecisions_.clear();
    log(offeredGone ? QStringLiteral("CAPTURE_GUARD hint closed (the offered device is gone)")
                    : QStringLiteral("CAPTURE_GUARD hint closed (no longer on the cable)"));
}

// --- The hint sheet --------------------------------------------------------------------------------

void CaptureGuardHost::ensureSheet() {
    // Made once on the owner widget and reused; the window's sheetTop hook decides where it sits.
    if (sheet_) return;
    sheet_ = new CaptureHintSheet(owner_);
    sheet_->setObjectName(QStringLiteral("captureHint"));
    sheet_->topProvider = hooks_.sheetTop;
    sheet_->onPrimary = [this] { primaryClicked(); };
    sheet_->onKeep = [this] { keepClicked(); };
}

void CaptureGuardHost::deferCheckToTourEnd() {
    waitingForTour_ = true;
    // The QPointer makes the callback do nothing when the host has been destroyed before the tour
    // ends.
    hooks_.deferUntilTourEnd([self = QPointer<CaptureGuardHost>(this)] {
        if (!self) return;
        self->waitingForTour_ = false;
        self->requestCheck(QStringLiteral("tour-end"));
    });
}

void CaptureGuardHost::present(const std::vector<Decision>& decisions) {
    if (decisions.empty()) return;
    // Preview skips the tour and busy-window gates, so it shows at once.
    if (!previewMode_) {
        if (hook(hooks_.tourActive) && hooks_.deferUntilTourEnd) {
            // During a tour the decisions are dropped; a fresh check after the tour builds the
            // hint anew.
            if (waitingForTour_) return;
            log(QStringLiteral("CAPTURE_GUARD hint waits for the end of the tour"));
            deferCheckToTourEnd();
            return;
        }
        if (hook(hooks_.windowBusy)) {
            // Made once. While a dialog is open, it polls every stageFreeMs and asks for a check
            // when the window is free.
            if (!stageFreeTimer_) {
                stageFreeTimer_ = new QTimer(this);
                stageFreeTimer_->setInterval(timing_.stageFreeMs);
                connect(stageFreeTimer_, &QTimer::timeout, this, [this] {
                    if (hook(hooks_.windowBusy)) return;
                    stageFreeTimer_->stop();
                    requestCheck(QStringLiteral("stage-free"));
                });
            }
            if (stageFreeTimer_->isActive()) return;
            log(QStringLiteral("CAPTURE_GUARD hint waits for a free window (a dialog is open)"));
            stageFreeTimer_->start();
            return;
        }
    }
    ensureSheet();
    shownDecisions_ = decisions;
    // Cleared here and refilled below, in the order of shownDecisions_, for holdForTour.
    previousHintedMarkers_.clear();

    // The text follows the last capComms decision when there is one, else the first decision.
    const Decision* shown = &decisions.front();
    bool hasComms = false, hasOtherCapture = false;
    for (const Decision& d : decisions) {
        if (d.role == capComms) {
            shown = &d;
            hasComms = true;
        }
        if (d.role == capConsole || d.role == capMultimedia) hasOtherCapture = true;
    }
    const QString current = q(shortDeviceName(shown->currentName));
    const QString target = q(shortDeviceName(shown->targetName));
    const QString fullTarget = q(shown->targetName);
    const i18n_hint::Strings& t = i18n_hint::strings();
    QString title, body, button, tray, tooltip;
    switch (shown->hintKind) {
    case 1:
        title = t.hintMicTitle;
        // The calls-only wording is used when the communications capture role is hinted without
        // console or multimedia.
        body = (hasComms && !hasOtherCapture ? t.hintMicCallsText : t.hintMicText).arg(current);
        button = t.hintUseDevice.arg(target);
        tray = t.hintTrayMic.arg(current);
        tooltip = fullTarget;
        break;
    case 2:
        title = t.hintMicTitle;
        body = t.hintNoMicText.arg(current);
        button = t.hintOpenRecording;
        tray = t.hintTrayMic.arg(current);
        break;
    case 3:
        title = t.hintCallSoundTitle;
        body = t.hintCallSoundText.arg(current);
        button = t.hintUseDevice.arg(target);
        tray = t.hintTrayCalls.arg(current);
        tooltip = fullTarget;
        break;
    // Every hint kind not listed above gets the playback text.
    default:
        title = t.hintCallSoundTitle;
        body = t.hintCallSoundNoSpeakerText.arg(current);
        button = t.hintOpenPlayback;
        tray = t.hintTrayCalls.arg(current);
        break;
    }
    sheet_->setContent(title, body, button, tooltip, t.hintLeaveIt);
    if (owner_)
        if (auto* compat = owner_->findChild<QWidget*>(QStringLiteral("compatHint"), Qt::FindDirectChildrenOnly))
            compat->hide();
    sheet_->placeInParent();
    sheet_->show();
    sheet_->raise();
    // A preview writes no markers, logs nothing and sends no tray message.
    if (previewMode_) return;

    QStringList roles;
    for (const Decision& d : decisions) {
        // Each role's old "hinted" value is kept before "currentId|word" is written, so
        // holdForTour can give it back by index.
        previousHintedMarkers_.push_back(readGuardString(u"hinted", roleRegistryName(d.role)));
        (void)writeGuardString(u"hinted", roleRegistryName(d.role), d.currentId + u"|" + hintWord(d.hintKind));
        roles << q(roleLogTag(d.role));
    }
    const bool windowShown = hook(hooks_.windowShown);
    log(QStringLiteral("CAPTURE_GUARD hint shown kind=%1 roles=%2 cable=%3 target=%4 window=%5")
            .arg(q(hintWord(shown->hintKind)), roles.join(QLatin1Char(',')), q(shown->currentName),
                 shown->targetName.empty() ? QStringLiteral("-") : fullTarget,
                 windowShown ? QStringLiteral("shown") : QStringLiteral("hidden+tray")));
    // The tray message is sent only when the window is hidden and a tray exists. It opens the
    // click window that trayMessageClicked honours.
    if (!windowShown && hooks_.trayMessage) {
        hooks_.trayMessage(title, tray);
        trayClickDeadlineMs_ = captureGuardSteadyMs() + timing_.trayClickMs;
    }
}

void CaptureGuardHost::primaryClicked() {
    if (previewMode_ || shownDecisions_.empty()) return;
    const int kind = shownDecisions_.front().hintKind;
    // Kinds 2 and 4 open the Sound panel on tab 1 or tab 0 instead of switching anything.
    if (kind == 2 || kind == 4) {
        // The Sound control panel on its recording or playback tab, started by
        // its full path: nothing found through the search path is run.
        const std::u16string control = sv::host::expandEnvironmentStrings(u"%SystemRoot%\\System32\\control.exe");
        ShellExecuteW(nullptr, u"open", control.c_str(), kind == 2 ? u"mmsys.cpl,,1" : u"mmsys.cpl,,0", nullptr,
                      SW_SHOWNORMAL);
        log(QStringLiteral("CAPTURE_GUARD hint: opened the %1 devices")
                .arg(kind == 2 ? QStringLiteral("recording") : QStringLiteral("playback")));
        sheet_->hide();
        shownDecisions_.clear();
        return;
    }
    // While a worker runs, the click is ignored and the sheet stays shown.
    if (busy_) return;
    auto job = std::make_shared<Job>();
    job->nowMs = captureGuardSteadyMs();
    for (const Decision& d : shownDecisions_)
        if (!d.targetId.empty()) job->userSwitches.push_back(d);
    sheet_->hide();
    startWorker(job, [this, job] {
        forwardJobLog(*job);
        if (!job->done) return;
        // kActionUser when every switch was verified, else kActionFail. The logged target is the
        // first switch's name.
        const int action = job->failedCount == 0 ? kActionUser : kActionFail;
        const std::u16string target = job->userSwitches.empty() ? std::u16string() : job->userSwitches.front().targetName;
        log(q(formatEvaluationLog(job->current, job->set.decisions, action, target, u"user")));
        noteTelemetry(static_cast<unsigned>(job->set.cableRoleMask), action);
        shownDecisions_.clear();
    });
}

void CaptureGuardHost::keepClicked() {
    if (previewMode_ || shownDecisions_.empty()) return;
    auto decisions = lastDecisions_;
    unsigned mask = 0;
    for (const Decision& d : shownDecisions_) {
        (void)writeGuardString(u"ack", roleRegistryName(d.role), d.currentId);
        // Reason 1 is set only in a copy made for the log line; lastDecisions_ is unchanged.
        decisions[static_cast<std::size_t>(d.role)].reason = 1;
        // Each role sets its own bit, so a role of value 2 adds 4 to the mask.
        mask |= 1u << d.role;
    }
    log(q(formatEvaluationLog(current_, decisions, kActionAck, {}, u"user")));
    noteTelemetry(mask, kActionAck);
    shownDecisions_.clear();
    sheet_->hide();
}

void CaptureGuardHost::holdForTour() {
    if (previewMode_ || !sheet_ || sheet_->isHidden() || shownDecisions_.empty()) return;
    // The markers saved in present are given back by index, and an empty string is used when none
    // was saved. Hints interrupted by the tour can then be offered again after it.
    for (std::size_t i = 0; i < shownDecisions_.size(); ++i)
        markRole(u"hinted", shownDecisions_[i].role,
                 i < previousHintedMarkers_.size() ? previousHintedMarkers_[i] : std::u16string());
    sheet_->hide();
    shownDecisions_.clear();
    // Cleared so that a late click on the tray message no longer raises the window.
    trayClickDeadlineMs_ = 0;
    log(QStringLiteral("CAPTURE_GUARD hint put away for the tour (marker given back, check again after it)"));
    if (!waitingForTour_ && hooks_.deferUntilTourEnd) deferCheckToTourEnd();
}

// Builds a single action-2 decision from the state name; any unknown state shows the hint kind 1
// sample.
void presentCaptureHintPreview(CaptureGuardHost& host, const QString& state) {
    Decision d;
    d.action = 2;
    d.currentId = u"preview-cable";
    if (state == QLatin1String("mic_hint_render")) {
        d.role = renComms;
        d.hintKind = 3;
        d.currentName = u"CABLE Input (VB-Audio Virtual Cable)";
        d.targetId = u"preview-speakers";
        d.targetName = u"Speakers (Realtek(R) Audio)";
    } else if (state == QLatin1String("mic_hint_nomic")) {
        d.role = capComms;
        d.hintKind = 2;
        d.currentName = u"CABLE Output (VB-Audio Virtual Cable)";
    } else {
        d.role = capComms;
        d.hintKind = 1;
        d.currentName = u"CABLE Output (VB-Audio Virtual Cable)";
        d.targetId = u"preview-mic";
        d.targetName = u"Microphone Array (Realtek(R) Audio)";
    }
    // Set before present, so the gates, markers, log line and tray message are all skipped.
    host.previewMode_ = true;
    host.present({d});
}
