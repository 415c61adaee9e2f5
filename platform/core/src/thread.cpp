/*
 * Implements Windows-style threads on std::thread. Each CreateThread call wraps the start routine
 * in a Thread object, which is both a waitable signal and the record of the thread's id, exit code
 * and priority. The handle table and the running thread each hold a reference. A CREATE_SUSPENDED
 * thread blocks in waitForRelease until ResumeThread releases it. Calls on GetCurrentThread's
 * pseudo-handle reach the running Thread through a thread-local pointer that run sets.
 */
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/faults.h"

namespace {

class Thread : public sv::kernel::Signal {
public:
    Thread(LPTHREAD_START_ROUTINE start, void* parameter) : Signal(true, false), start_(start), parameter_(parameter) {}
    const char* kind() const noexcept override { return "thread"; }

    // The order matters. The id is published first so CreateThread's spin can end. The exit code
    // is stored before signal, so a waiter that wakes sees the final code rather than
    // STILL_ACTIVE_THREAD.
    void run() {
        id_.store(static_cast<DWORD>(::syscall(SYS_gettid)), std::memory_order_release);
        currentHandlePriority() = &priority_;
        DWORD code = start_(parameter_);
        exitCode_.store(code, std::memory_order_release);
        signal();
    }
    void release() {
        std::lock_guard lock(startMutex_);
        suspended_ = false;
        startCv_.notify_all();
    }
    void waitForRelease() {
        std::unique_lock lock(startMutex_);
        startCv_.wait(lock, [this] { return !suspended_; });
    }
    bool suspended() {
        std::lock_guard lock(startMutex_);
        return suspended_;
    }
    // Set without the lock because CreateThread calls it only before the std::thread exists.
    void setSuspended() { suspended_ = true; }

    std::atomic<DWORD> exitCode_{STILL_ACTIVE_THREAD};
    std::atomic<DWORD> id_{0};
    std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};

    // Null on threads not started by CreateThread. There, pseudo-handle priority calls store
    // nothing and read back THREAD_PRIORITY_NORMAL.
    static std::atomic<int>*& currentHandlePriority() {
        static thread_local std::atomic<int>* p = nullptr;
        return p;
    }

private:
    LPTHREAD_START_ROUTINE start_;
    void* parameter_;
    std::mutex startMutex_;
    std::condition_variable startCv_;
    bool suspended_ = false;
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags,
                    DWORD* threadId) noexcept {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A non-zero value from the fault hook makes creation fail with that error code.
    if (DWORD e = static_cast<DWORD>(sv::faults::take("thread.create"))) {
        SetLastError(e);
        return nullptr;
    }
    auto* t = new (std::nothrow) Thread(start, parameter);
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    sv::kernel::Ref<Thread> ref(t);
    // Set before the thread starts, so waitForRelease already sees it on its first check.
    if (flags & CREATE_SUSPENDED) t->setSuspended();
    HANDLE h = sv::kernel::insertHandle(ref);
    if (!h) return nullptr;
    try {
        // The running thread keeps its own reference, so closing the handle
        // early does not pull the object from under it.
        std::thread([keep = ref] {
            keep->waitForRelease();
            keep->run();
        }).detach();
    } catch (...) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) {
        // For a running thread, spin until it has published its id or has already finished. A
        // suspended thread has not run yet, so the id reported for it is 0.
        if (!(flags & CREATE_SUSPENDED))
            while (t->id_.load(std::memory_order_acquire) == 0 && !t->isSignalled()) std::this_thread::yield();
        *threadId = t->id_.load(std::memory_order_acquire);
    }
    return h;
}

DWORD ResumeThread(HANDLE thread) noexcept {
    auto t = sv::kernel::objectAs<Thread>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    // Returns the previous suspend count, which here is only 1 or 0. Resuming a running thread
    // changes nothing.
    const bool was = t->suspended();
    t->release();
    return was ? 1u : 0u;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) noexcept {
    auto t = sv::kernel::objectAs<Thread>(thread);
    if (!t || !exitCode) {
        // A valid handle with a null out pointer is a parameter error; an unknown handle is a
        // handle error.
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = t->exitCode_.load(std::memory_order_acquire);
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
    if (thread == GetCurrentThread()) {
        if (auto* p = Thread::currentHandlePriority()) p->store(priority);
        return TRUE;
    }
    auto t = sv::kernel::objectAs<Thread>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t->priority_.store(priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) noexcept {
    if (thread == GetCurrentThread()) {
        auto* p = Thread::currentHandlePriority();
        return p ? p->load() : THREAD_PRIORITY_NORMAL;
    }
    auto t = sv::kernel::objectAs<Thread>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority_.load();
}

// Uses the kernel thread id, the same value run stores in id_, so it matches GetThreadId.
DWORD GetCurrentThreadId() noexcept { return static_cast<DWORD>(::syscall(SYS_gettid)); }

DWORD GetThreadId(HANDLE thread) noexcept {
    auto t = sv::kernel::objectAs<Thread>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->id_.load(std::memory_order_acquire);
}
