#pragma once
// Internal: the event and mutex objects and the named-object machinery.
#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace sv::kernel::detail {

// State of an event, in private memory or in a shared segment.
struct EventState {
    WaitWord word;
    std::atomic<std::uint32_t> state{0};
    std::uint32_t manual = 0;
};

// State of a mutex, in private memory or in a shared segment.
// The owner fields mirror the pthread owner for the rules Windows has and
// pthreads do not: release only by the owning thread, and memory that must stay
// while another thread of this process owns the mutex.
struct MutexState {
    pthread_mutex_t mutex;
    WaitWord word;
    std::atomic<std::int32_t> ownerPid{0};
    std::atomic<std::int32_t> ownerTid{0};
    std::uint32_t depth = 0;  // written by the owner only
};
// Gives up this thread's ownership before the memory goes away; false when
// another thread of this process owns the mutex (the memory must then stay).
bool disownBeforeFree(MutexState* st) noexcept;

void initEventState(EventState* st, bool manualReset, bool initialState) noexcept;
bool initMutexState(MutexState* st, bool processShared) noexcept;

class Event final : public Object {
public:
    Event(bool manualReset, bool initialState) noexcept;
    // A named event: the state lives in `backing`'s shared segment.
    Event(EventState* sharedState, Ref<Object> backing) noexcept;
    const char* kind() const noexcept override { return "event"; }
    bool waitable() const noexcept override { return true; }
    Take tryTake() noexcept override;
    void untake() noexcept override;
    WaitWord* waitWord(bool* shared) noexcept override {
        *shared = shared_;
        return &state_->word;
    }
    void set() noexcept;
    void reset() noexcept;

private:
    EventState own_;
    EventState* state_;
    bool shared_;
    Ref<Object> backing_;
};

class Mutex final : public Object {
public:
    Mutex() noexcept;
    Mutex(MutexState* sharedState, Ref<Object> backing) noexcept;
    ~Mutex() override;
    const char* kind() const noexcept override { return "mutex"; }
    bool waitable() const noexcept override { return true; }
    Take tryTake() noexcept override;
    void untake() noexcept override;
    // The release wakes waiters through the word, but an owner that dies
    // does not: waiters on several objects poll while a mutex is among them.
    WaitWord* waitWord(bool* shared) noexcept override {
        *shared = shared_;
        return nullptr;
    }
    Take waitUntil(std::int64_t deadlineNs) noexcept override;
    bool release() noexcept;
    bool ok() const noexcept { return ok_; }

private:
    Take result(Take t) noexcept;
    Take result(int r) noexcept;
    MutexState* state_;
    bool shared_;
    bool ok_ = false;
    Ref<Object> backing_;
};

enum class NamedKind : std::uint32_t { Event = 1, Mutex = 2, Mapping = 3 };
const char* kindName(NamedKind k) noexcept;

HANDLE createNamedEvent(LPSECURITY_ATTRIBUTES attributes, bool manualReset, bool initialState, LPCWSTR name,
                        DWORD access) noexcept;
HANDLE createNamedMutex(LPSECURITY_ATTRIBUTES attributes, bool initialOwner, LPCWSTR name, DWORD access) noexcept;
HANDLE createNamedMapping(LPSECURITY_ATTRIBUTES attributes, std::uint64_t size, LPCWSTR name, DWORD access) noexcept;
HANDLE openNamed(NamedKind kind, DWORD access, LPCWSTR name) noexcept;

}  // namespace sv::kernel::detail
