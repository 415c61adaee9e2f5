#pragma once
// Autostart with Windows: the value "Sonvari" under the current user's Run key,
// set up at every start of the program on a worker thread and switched by the
// settings page.
#include <QString>
#include <memory>

class QObject;

// What the start-up job did; shared between the job and its result slot.
struct AutostartResult {
    bool first = false;    // "autoConfigDone" was absent
    bool present = false;  // the Run value existed
    bool updated = false;  // the Run value was written in this run
    long status = 0;       // Windows error code of the last registry step
};

// "\"<program path with backslashes>\" --minimized".
QString autostartCommandLine();

// The worker's body: turns autostart on at the first start, and afterwards only
// keeps an existing value pointing at this program. Opens its own settings
// store; logs nothing.
void configureAutostartJob(const QString& commandLine, const std::shared_ptr<AutostartResult>& result);

// Logs "AUTOSTART_CONFIG: ..." for a finished job.
void autostartResultSlot(const AutostartResult& result);

// Runs the job on its own thread; the result is logged on the thread of
// `context` once the thread has finished (not at all when `context` is gone).
void configureAutostartAsync(QObject* context);

// The settings page's switch; logs "AUTOSTART_SET: ..." and returns whether it worked.
bool setAutostart(bool on);

// Whether the Run value "Sonvari" exists (any type).
bool isAutostartRegistered();
