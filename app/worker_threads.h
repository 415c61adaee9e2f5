#pragma once
// The program's short-lived worker threads (an install, a guard pass, a report
// load, the autostart set-up), kept so that none outlives the program's end:
// every worker is registered while it runs, `main` asks them all to stop and
// waits for them, with a bound, before it returns. A worker that does not end
// within the bound is left running as the fallback engine's hung thread is:
// its thread and stop state are never destroyed, and the host's own state
// stays alive until the process exits.
//
//   startWorker([job](const Sonvari::WorkerStop& stop) { ... }, this, [this, job] { use(*job); });
//
// The body runs on a thread of its own; `done` runs afterwards on the GUI
// thread, unless `context` has gone by then or the program is ending.
#include <QObject>

#include <functional>

#include "platform/kernel.h"

namespace Sonvari {

// How long `main` waits in all for the workers still running at its end.
inline constexpr int kWorkerQuitWaitMs = 3000;

// What a worker body is given: whether the program wants it to end now.
class WorkerStop {
public:
    struct State;
    explicit WorkerStop(State& state) : state_(state) {}

    bool requested() const noexcept;
    // Waits up to `ms`; true, at once, when the stop comes first.
    bool sleepFor(DWORD ms) const;
    // A manual-reset event of the host that is set when the stop is asked
    // for, to wait on together with a process or another object.
    HANDLE event() const noexcept;

private:
    State& state_;
};

// Starts `body` on a new thread. False when no thread could be made (nothing
// runs, and `done` is not called).
bool startWorker(std::function<void(const WorkerStop&)> body, QObject* context = nullptr,
                 std::function<void()> done = {});

// For tests: the next `count` starts find no thread to run on, as a system
// out of threads answers.
void failNextWorkerStarts(int count);

// For the end of `main`: asks every running worker to stop, waits up to
// `boundMs` in all for them, joins those that ended and leaves the others
// running. Returns how many were left. Workers started afterwards are still
// registered, but none reports back any more.
int stopWorkersAtQuit(int boundMs = kWorkerQuitWaitMs);

// Workers whose body has not returned yet.
int runningWorkers();

}  // namespace Sonvari
