// Events and mutexes, unnamed (process-private memory) or named (state in a
// shared segment, see kernel_named.cpp).
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "kernel_internal.h"
#include "kernel_named.h"
#include "platform/faults.h"

namespace sv::kernel::detail {

// The state is placement-constructed so the same routine works on a member of the object and on
// raw shared-segment memory. The release store of the initial state pairs with the acquire loads
// in tryTake.
void initEventState(EventState* st, bool manualReset, bool initialState) noexcept {
    new (st) EventState();
    st->manual = manualReset ? 1u : 0u;
    st->state.store(initialState ? 1u : 0u, std::memory_order_release);
}

// Builds a recursive, robust pthread mutex, process-shared when the state sits in a shared
// segment. It returns false if any attribute call or pthread_mutex_init fails, and the mutex must
// then be neither locked nor destroyed.
bool initMutexState(MutexState* st, bool processShared) noexcept {
    new (st) MutexState();
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    // Windows' mutexes are recursive and tell the next owner when the previous
    // one ended holding them; robust mutexes report that as EOWNERDEAD.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) ==
                  0 &&
              pthread_mutex_init(&st->mutex, &attr) == 0;
    // The attribute object is destroyed whether or not the chain succeeded; an initialised mutex
    // does not depend on it afterwards.
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// --- Event ---------------------------------------------------------------------------
Event::Event(bool manualReset, bool initialState) noexcept : state_(&own_), shared_(false) {
    // A private event keeps its state inside the object, so state_ points at own_ and no backing
    // segment is held.
    initEventState(&own_, manualReset, initialState);
}

// The shared state is not initialised here: the caller passes memory already set up in the
// segment, and backing_ keeps that segment alive as long as this event.
Event::Event(EventState* sharedState, Ref<Object> backing) noexcept
    : state_(sharedState), shared_(true), backing_(std::move(backing)) {}

// A manual-reset event is only read, so every waiter sees it signalled until reset. An auto-reset
// event is consumed by a compare-exchange from 1 to 0, so of several racing takers exactly one
// gets Yes.
Take Event::tryTake() noexcept {
    if (state_->manual) return state_->state.load(std::memory_order_acquire) ? Take::Yes : Take::No;
    std::uint32_t one = 1;
    return state_->state.compare_exchange_strong(one, 0u, std::memory_order_acq_rel) ? Take::Yes : Take::No;
}

// Gives back a take that a multi-object wait could not keep. An auto-reset event is signalled
// again; a manual one was never consumed, so nothing changes.
void Event::untake() noexcept {
    if (!state_->manual) set();
}

// The state is stored before the wake, so a woken waiter that retries tryTake finds it set. The
// shared flag tells wakeAll the word lives in segment memory.
void Event::set() noexcept {
    state_->state.store(1u, std::memory_order_seq_cst);
    wakeAll(state_->word, shared_);
}

// Reset wakes no one; waiters keep sleeping until the next set.
void Event::reset() noexcept { state_->state.store(0u, std::memory_order_seq_cst); }

// --- Mutex ---------------------------------------------------------------------------
Mutex::Mutex() noexcept : state_(new (std::nothrow) MutexState), shared_(false) {
    // An unnamed mutex owns heap state. ok_ stays false when the allocation or the init fails, and
    // every operation then refuses.
    ok_ = state_ && initMutexState(state_, false);
}

// Named state arrives already initialised by the segment's creator, so ok_ is set without a check.
Mutex::Mutex(MutexState* sharedState, Ref<Object> backing) noexcept
    : state_(sharedState), shared_(true), ok_(true), backing_(std::move(backing)) {}

// Heap state is freed only when no other thread of this process holds the mutex; otherwise the
// memory is left allocated on purpose.
Mutex::~Mutex() {
    // Named state is freed with its segment, which applies the same rule.
    if (shared_ || !state_) return;
    if (ok_ && !disownBeforeFree(state_)) return;  // another thread owns it: keep the memory
    // Only a mutex whose init succeeded is destroyed.
    if (ok_) pthread_mutex_destroy(&state_->mutex);
    delete state_;
}

// Turns a pthread lock result into a Take. 0 means taken, and EOWNERDEAD means taken from a dead
// owner. EBUSY, ETIMEDOUT or any other error means not taken.
Take Mutex::result(int r) noexcept {
    if (r == 0) return result(Take::Yes);
    if (r == EOWNERDEAD) {
        // A robust mutex taken with EOWNERDEAD must be marked consistent, or unlocking it leaves
        // it permanently unusable (ENOTRECOVERABLE).
        pthread_mutex_consistent(&state_->mutex);
        state_->depth = 0;  // the dead owner's count means nothing now
        return result(Take::Abandoned);
    }
    return Take::No;
}

// Counts one more recursive acquisition, and only the step from depth 0 to 1 records the owner.
// Example: take, take, release leaves depth 1 and the owner fields unchanged.
Take Mutex::result(Take t) noexcept {
    if (state_->depth++ == 0) {
        state_->ownerPid.store(static_cast<std::int32_t>(::getpid()), std::memory_order_relaxed);
        // The tid is stored last with release, so a reader that acquires a matching tid also sees
        // the pid.
        state_->ownerTid.store(static_cast<std::int32_t>(::gettid()), std::memory_order_release);
    }
    return t;
}

// After a failed init every take fails instead of touching an uninitialised mutex.
Take Mutex::tryTake() noexcept {
    if (!ok_) return Take::No;
    return result(pthread_mutex_trylock(&state_->mutex));
}

void Mutex::untake() noexcept { release(); }

// A negative deadline means wait forever and blocks directly in pthread_mutex_lock. Otherwise the
// wait is cut into slices ending at realSliceEnd, each tried with a monotonic timed lock. A slice
// that times out loops back to recheck the deadline, and any other result is final.
Take Mutex::waitUntil(std::int64_t deadlineNs) noexcept {
    if (!ok_) return Take::No;
    if (deadlineNs < 0) return result(pthread_mutex_lock(&state_->mutex));
    for (;;) {
        Take t = tryTake();
        if (t != Take::No || deadlinePassed(deadlineNs)) return t;
        std::int64_t end = realSliceEnd(deadlineNs);
        timespec ts{};
        // Splits the nanosecond time into a timespec; an end of 3500000000 gives 3 seconds and
        // 500000000 nanoseconds.
        ts.tv_sec = static_cast<time_t>(end / 1000000000LL);
        ts.tv_nsec = static_cast<long>(end % 1000000000LL);
        int r = pthread_mutex_clocklock(&state_->mutex, CLOCK_MONOTONIC, &ts);
        if (r != ETIMEDOUT) return result(r);
    }
}

// Only the owning thread of the owning process, holding a nonzero depth, may release; ReleaseMutex
// turns false into ERROR_NOT_OWNER.
bool Mutex::release() noexcept {
    if (!ok_ || state_->ownerTid.load(std::memory_order_acquire) != static_cast<std::int32_t>(::gettid()) ||
        state_->ownerPid.load(std::memory_order_relaxed) != static_cast<std::int32_t>(::getpid()) ||
        state_->depth == 0)
        return false;
    // The owner fields are cleared while this thread still holds the lock, so the clear cannot
    // land after the next owner has recorded itself.
    if (--state_->depth == 0) {
        state_->ownerTid.store(0, std::memory_order_relaxed);
        state_->ownerPid.store(0, std::memory_order_release);
    }
    if (pthread_mutex_unlock(&state_->mutex) != 0) return false;
    // The wake reaches waiters that watch the word; a direct waitUntil blocks in the pthread lock
    // instead.
    wakeAll(state_->word, shared_);
    return true;
}

// Returns true when the memory may be freed: the mutex has no owner in this process, or the
// calling thread owned it and has now unlocked every recursive level. Returns false when another
// thread of this process holds it.
bool disownBeforeFree(MutexState* st) noexcept {
    auto pid = static_cast<std::int32_t>(::getpid());
    // An owner pid of 0 or of another process does not pin this process's memory.
    if (st->ownerPid.load(std::memory_order_acquire) != pid) return true;
    if (st->ownerTid.load(std::memory_order_acquire) != static_cast<std::int32_t>(::gettid())) return false;
    // One unlock per recorded level: depth 3 means three unlocks, bringing the pthread recursion
    // count to zero.
    while (st->depth > 0) {
        --st->depth;
        pthread_mutex_unlock(&st->mutex);
    }
    st->ownerTid.store(0, std::memory_order_relaxed);
    st->ownerPid.store(0, std::memory_order_release);
    return true;
}

}  // namespace sv::kernel::detail

using namespace sv::kernel;
using namespace sv::kernel::detail;

// --- Events --------------------------------------------------------------------------------
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) noexcept {
    // A fault injected under this name fails the call with its code before anything is created.
    if (std::int64_t code = sv::faults::take("kernel.createEvent"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    bool manual = flags & CREATE_EVENT_MANUAL_RESET;
    bool initial = flags & CREATE_EVENT_INITIAL_SET;
    // A desired access of zero is taken as full access.
    DWORD access = desiredAccess ? desiredAccess : EVENT_ALL_ACCESS;
    // A non-empty name goes to the named path; a null or empty name gives a private event.
    if (name && *name) return createNamedEvent(attributes, manual, initial, name, access);
    Ref<Object> e(new (std::nothrow) Event(manual, initial));
    if (!e) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    HANDLE h = insertHandle(std::move(e), access);
    if (h) ::SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept {
    // Maps the two BOOLs onto the Ex flags: TRUE, FALSE gives CREATE_EVENT_MANUAL_RESET alone.
    DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (initialState ? CREATE_EVENT_INITIAL_SET : 0);
    return CreateEventExW(attributes, name, flags, EVENT_ALL_ACCESS);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL /*inherit*/, LPCWSTR name) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.openEvent"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    // Only named events can be opened, so a null name is rejected before the lookup.
    if (!name) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return openNamed(NamedKind::Event, desiredAccess, name);
}

namespace {
// Shared check for SetEvent and ResetEvent. The handle must name an Event and carry modify-state,
// generic-all or generic-write access before fn runs.
template <class Fn>
BOOL withEvent(HANDLE h, Fn fn) noexcept {
    DWORD access = 0;
    Ref<Event> e = objectAs<Event>(h);
    if (!e) return fail(ERROR_INVALID_HANDLE, FALSE);
    access = accessOf(h);
    if (!(access & (EVENT_MODIFY_STATE | GENERIC_ALL | GENERIC_WRITE))) return fail(ERROR_ACCESS_DENIED, FALSE);
    fn(*e);
    return TRUE;
}
}  // namespace

BOOL SetEvent(HANDLE event) noexcept {
    return withEvent(event, [](Event& e) { e.set(); });
}

BOOL ResetEvent(HANDLE event) noexcept {
    return withEvent(event, [](Event& e) { e.reset(); });
}

// --- Mutexes ------------------------------------------------------------------------------
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.createMutex"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    bool owner = flags & CREATE_MUTEX_INITIAL_OWNER;
    DWORD access = desiredAccess ? desiredAccess : MUTEX_ALL_ACCESS;
    if (name && *name) return createNamedMutex(attributes, owner, name, access);
    Ref<Mutex> m(new (std::nothrow) Mutex());
    // A failed allocation and a failed mutex init are both reported as out of memory.
    if (!m || !m->ok()) return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    // Initial ownership is a trylock on a brand-new mutex, so the creating thread becomes owner
    // with depth 1.
    if (owner) m->tryTake();
    HANDLE h = insertHandle(Ref<Object>(std::move(m)), access);
    if (h) ::SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept {
    return CreateMutexExW(attributes, name, initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTEX_ALL_ACCESS);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL /*inherit*/, LPCWSTR name) noexcept {
    if (std::int64_t code = sv::faults::take("kernel.openMutex"))
        return fail(static_cast<DWORD>(code), HANDLE(nullptr));
    if (!name) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return openNamed(NamedKind::Mutex, desiredAccess, name);
}

// A handle that is not a mutex gives ERROR_INVALID_HANDLE; a release by any thread but the owner
// gives ERROR_NOT_OWNER.
BOOL ReleaseMutex(HANDLE mutex) noexcept {
    Ref<Mutex> m = objectAs<Mutex>(mutex);
    if (!m) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!m->release()) return fail(ERROR_NOT_OWNER, FALSE);
    return TRUE;
}
