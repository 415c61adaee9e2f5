#pragma once
// The capture guard in the main window's process: listens to the Windows
// device notifications, turns bursts of them into check requests, runs each
// check as a dry pass and a confirming pass on short-lived worker threads, and
// shows what must not be changed silently as a hint sheet over the window. It
// reaches the window only through its ten hooks, so it can be built and tested
// without one.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mmdevice.h"
#include "routing/capture_guard_state.h"

class QWidget;
class CaptureHintSheet;

// The device events of the last minute, shared by the host and the
// notification client (which may still be called while the host goes away).
class CaptureEventLog {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::size_t kDropOnOverflow = 64;
    static constexpr std::int64_t kKeepMs = 60000;

    // Appends one event; returns the previous value of the pending flag.
    bool push(Sonvari::CaptureGuard::DeviceEvent event);
    // Ages out events older than a minute and returns a copy of the rest.
    std::vector<Sonvari::CaptureGuard::DeviceEvent> takeRecent(std::int64_t nowMs);
    // Takes the pending flag (true when events came since the last take).
    bool takePending() { return pending.exchange(false); }
    std::size_t size();

private:
    std::mutex mutex;
    std::vector<Sonvari::CaptureGuard::DeviceEvent> events;
    std::atomic<bool> pending{false};
};

// Steady milliseconds: the monotonic clock, the events' time base.
std::int64_t captureGuardSteadyMs();

// The guard's intervals. The product keeps these; tests shorten them.
struct CaptureGuardTiming {
    int pollMs = 500;
    int debounceMs = 2000;
    int startMs = 5000;
    int confirmMs = 3000;
    int recheckMs = 3000;
    int postponeSlackMs = 500;
    int stageFreeMs = 1000;
    int trayClickMs = 20000;
};

class CaptureGuardHost : public QObject {
public:
    struct Hooks {
        std::function<void(const QString& line)> log;
        std::function<bool()> windowShown;
        std::function<bool()> suspended;
        std::function<void(const QString& title, const QString& text)> trayMessage;
        std::function<void(unsigned mask, int action)> noteTelemetry;
        std::function<int()> sheetTop;
        std::function<void()> bringToFront;
        std::function<bool()> tourActive;
        std::function<void(std::function<void()>)> deferUntilTourEnd;
        std::function<bool()> windowBusy;
    };

    using Timing = CaptureGuardTiming;

    // One pass, shared by the GUI thread and its worker.
    struct Job {
        bool act = false;
        bool hasPrevious = false;
        std::array<Sonvari::CaptureGuard::Decision, Sonvari::CaptureGuard::kRoleCount> previous{};
        std::vector<Sonvari::CaptureGuard::DeviceEvent> events;
        std::int64_t nowMs = 0;
        std::vector<Sonvari::CaptureGuard::Decision> userSwitches;
        bool done = false;
        Sonvari::CaptureGuard::CurrentDefaults current;
        Sonvari::CaptureGuard::DecisionSet set;
        std::array<int, Sonvari::CaptureGuard::kRoleCount> perRole{0, 0, 0, 0};
        int action = 0;
        std::u16string target;
        int switchedCount = 0;
        int failedCount = 0;
        std::vector<std::u16string> logLines;
    };

    CaptureGuardHost(QWidget* owner, Hooks hooks, Timing timing = Timing());
    ~CaptureGuardHost() override;

    // Enumerator, notification client, timers and the start check; once.
    void startNotifications();
    // Asks for a check; never blocks.
    void requestCheck(const QString& reason);
    // The guided tour starts: a hint that is up goes away until it ends.
    void holdForTour();
    // A click on a tray message.
    void trayMessageClicked();
    // The UI preview's made-up hint.
    friend void presentCaptureHintPreview(CaptureGuardHost& host, const QString& state);
    // Shows a hint for these decisions, or waits for the tour or a free
    // window and checks again then.
    void present(const std::vector<Sonvari::CaptureGuard::Decision>& decisions);

    // What other parts of the window set directly.
    bool pausedForInstall = false;
    std::int64_t nextAllowedMs = 0;
    QTimer* confirmTimer = nullptr;
    QTimer* debounceTimer = nullptr;

    // Read by tests and by the window.
    CaptureHintSheet* sheet() const { return sheet_.data(); }
    const std::vector<Sonvari::CaptureGuard::Decision>& shownDecisions() const { return shownDecisions_; }
    bool busy() const { return busy_; }
    bool notificationsActive() const { return notifier_ != nullptr; }
    std::shared_ptr<CaptureEventLog> eventLog() const { return eventLog_; }
    int unstableCount() const { return unstableCount_; }

    // The worker body: touches only the job, COM, the endpoints and the registry.
    static void work(Job& job);

private:
    void runPass(bool confirm, const QString& reason);
    void startWorker(const std::shared_ptr<Job>& job, std::function<void()> completion);
    void finishPass(const std::shared_ptr<Job>& job, bool confirm, const QString& reason);
    void closeStaleHint(const std::array<Sonvari::CaptureGuard::Decision, Sonvari::CaptureGuard::kRoleCount>& decisions,
                        const Sonvari::CaptureGuard::CurrentDefaults& current);
    void forwardJobLog(const Job& job);
    void ensureSheet();
    void primaryClicked();
    void keepClicked();
    void deferCheckToTourEnd();
    void log(const QString& line) const;
    void noteTelemetry(unsigned mask, int action) const;
    bool hook(const std::function<bool()>& h) const { return h && h(); }

    QPointer<QWidget> owner_;
    Hooks hooks_;
    Timing timing_;
    std::shared_ptr<CaptureEventLog> eventLog_;
    IMMDeviceEnumerator* enumerator_ = nullptr;
    IMMNotificationClient* notifier_ = nullptr;
    QTimer* pollTimer_ = nullptr;
    QTimer* stageFreeTimer_ = nullptr;
    bool busy_ = false;
    bool rerunAfterBusy_ = false;
    bool requestWhileConfirming_ = false;
    bool delayedRequestArmed_ = false;
    int unstableCount_ = 0;
    QString pendingReason_;
    bool previewMode_ = false;
    bool waitingForTour_ = false;
    std::int64_t trayClickDeadlineMs_ = 0;
    std::array<Sonvari::CaptureGuard::Decision, Sonvari::CaptureGuard::kRoleCount> lastDecisions_{};
    QString confirmReason_;
    Sonvari::CaptureGuard::CurrentDefaults current_;
    std::vector<Sonvari::CaptureGuard::Decision> shownDecisions_;
    std::vector<std::u16string> previousHintedMarkers_;
    QPointer<CaptureHintSheet> sheet_;
};

// The UI preview's fixture: a made-up hint ("mic_hint", "mic_hint_nomic" or
// "mic_hint_render") for an invented cable, speaker and microphone, shown
// without waits, markers, log lines or tray message; its buttons do nothing.
void presentCaptureHintPreview(CaptureGuardHost& host, const QString& state);

// The priority of a summary action when passes are folded into one report:
// a failure outranks a silent set, which outranks a hint.
int captureGuardActionPriority(int action);
