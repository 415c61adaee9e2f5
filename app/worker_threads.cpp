#include "app/worker_threads.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/time.h"

namespace Sonvari {

struct WorkerStop::State {
    std::atomic<bool> requested{false};
    HANDLE event = nullptr;
};

bool WorkerStop::requested() const noexcept { return state_.requested.load(std::memory_order_acquire); }

bool WorkerStop::sleepFor(DWORD ms) const {
    if (requested()) return true;
    if (!state_.event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return requested();
    }
    return WaitForSingleObject(state_.event, ms) == WAIT_OBJECT_0 || requested();
}

HANDLE WorkerStop::event() const noexcept { return state_.event; }

namespace {

struct Worker {
    std::thread thread;
    WorkerStop::State stop;
    bool finished = false;  // the body has returned (under the registry's mutex)
};

// Never destroyed: a worker left running at the program's end still reaches
// it while the process's exit handlers run.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Worker>> workers;
    bool quitting = false;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void requestStop(Worker& w) {
    w.stop.requested.store(true, std::memory_order_release);
    if (w.stop.event) SetEvent(w.stop.event);
}

// Joins the workers whose body has returned and forgets them.
void reapFinished() {
    Registry& r = registry();
    std::vector<std::shared_ptr<Worker>> done;
    {
        std::lock_guard lock(r.mutex);
        for (auto it = r.workers.begin(); it != r.workers.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = r.workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& w : done) {
        if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
        if (w->stop.event) CloseHandle(w->stop.event);
        w->stop.event = nullptr;
    }
}

}  // namespace

namespace {
std::atomic<int> failingStarts{0};
}  // namespace

void failNextWorkerStarts(int count) { failingStarts.store(count < 0 ? 0 : count); }

bool startWorker(std::function<void(const WorkerStop&)> body, QObject* context, std::function<void()> done) {
    reapFinished();
    for (int left = failingStarts.load(); left > 0;)
        if (failingStarts.compare_exchange_weak(left, left - 1)) return false;
    auto worker = std::make_shared<Worker>();
    worker->stop.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Made here, on the GUI thread: the worker only carries it back there.
    QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.quitting) requestStop(*worker);
    try {
        worker->thread = std::thread([worker, body = std::move(body), guard, hasContext, done = std::move(done)] {
            WorkerStop stop(worker->stop);
            body(stop);
            Registry& reg = registry();
            std::lock_guard lock(reg.mutex);
            worker->finished = true;
            reg.changed.notify_all();
            // Nothing reports back once the program is ending: the event loop
            // has stopped, and the application object is about to go.
            if (reg.quitting) return;
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [guard, hasContext, done] {
                    reapFinished();
                    if (done && (!hasContext || guard)) done();
                },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        if (worker->stop.event) CloseHandle(worker->stop.event);
        return false;
    }
    r.workers.push_back(worker);
    return true;
}

int stopWorkersAtQuit(int boundMs) {
    Registry& r = registry();
    std::vector<std::shared_ptr<Worker>> joinable;
    int left = 0;
    {
        std::unique_lock lock(r.mutex);
        r.quitting = true;
        for (const auto& w : r.workers) requestStop(*w);
        // The bound runs on the host clock, as the program's other waits do:
        // under a test clock it passes when the test moves the clock on.
        const std::int64_t deadline = sv::host::nowNs() + static_cast<std::int64_t>(boundMs < 0 ? 0 : boundMs) * 1000000;
        const auto allFinished = [&r] {
            for (const auto& w : r.workers)
                if (!w->finished) return false;
            return true;
        };
        while (!allFinished()) {
            const std::int64_t wait = sv::host::realWaitNs(deadline);
            if (wait <= 0) break;
            r.changed.wait_for(lock, std::chrono::nanoseconds(wait));
        }
        for (auto it = r.workers.begin(); it != r.workers.end();) {
            if ((*it)->finished) {
                joinable.push_back(*it);
                it = r.workers.erase(it);
            } else {
                ++left;  // stays in the registry, running, for good
                ++it;
            }
        }
    }
    for (const auto& w : joinable)
        if (w->thread.joinable()) w->thread.join();
    return left;
}

int runningWorkers() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int n = 0;
    for (const auto& w : r.workers)
        if (!w->finished) ++n;
    return n;
}

}  // namespace Sonvari
