// The handle table, the thread's last error and the waits.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "futex_waitv.h"
#include "kernel_internal.h"
#include "platform/kernel.h"
#include "platform/time.h"

namespace {
// Each thread has its own value, starting at 0.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() noexcept { return t_lastError; }
void SetLastError(DWORD error) noexcept { t_lastError = error; }

namespace sv::kernel {
using sv::kernel::detail::fail;

// --- Objects ------------------------------------------------------------------------
Object::~Object() = default;

// The thread that drops the last reference deletes the object; acq_rel makes earlier writes from
// other holders visible to it.
void Object::dropRef() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Adds a reference only while the count is above zero, so an object already on its way to deletion
// is not revived. A failed compare-exchange reloads n and retries.
bool Object::tryAddRef() noexcept {
    long n = refs_.load(std::memory_order_relaxed);
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
}

// This is real monotonic time, which is what futex and clock_nanosleep deadlines need. Host-time
// deadlines come from host::nowNs instead.
std::int64_t monotonicNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// -1 stands for no deadline. Otherwise it is a host-time instant; for example, 250 ms gives now +
// 250,000,000 ns.
std::int64_t deadlineAfter(DWORD milliseconds) noexcept {
    if (milliseconds == INFINITE) return -1;
    return host::nowNs() + std::int64_t(milliseconds) * 1000000LL;
}

// A negative deadline never passes.
bool deadlinePassed(std::int64_t deadlineNs) noexcept { return deadlineNs >= 0 && host::nowNs() >= deadlineNs; }

// Maps a host-time deadline to a real monotonic instant by adding the real wait that
// host::realWaitNs gives, and keeps -1 as no deadline.
std::int64_t realSliceEnd(std::int64_t deadlineNs) noexcept {
    if (deadlineNs < 0) return -1;
    return monotonicNs() + host::realWaitNs(deadlineNs);
}

namespace {
// Splits nanoseconds into seconds and nanoseconds; for example, 1,500,000,000 becomes {1,
// 500000000}.
timespec toTimespec(std::int64_t ns) noexcept {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

// The futex calls act on the 32-bit sequence counter itself.
std::uint32_t* rawWord(WaitWord& w) noexcept { return reinterpret_cast<std::uint32_t*>(&w.seq); }
}  // namespace

// The counter rises before the waiter count is read, and both are seq_cst. Pairing with sleepOn's
// increment-then-check, either the sleeper sees the new sequence or the waker sees the sleeper, so
// a wake is never lost while the syscall is skipped when nobody waits.
void wakeAll(WaitWord& word, bool shared) noexcept {
    word.seq.fetch_add(1, std::memory_order_seq_cst);
    if (word.waiters.load(std::memory_order_seq_cst) == 0) return;
    // Shared words omit the private flag, so the wake also reaches waiters in other processes that
    // share the memory.
    int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    ::syscall(SYS_futex, rawWord(word), op, INT_MAX, nullptr, nullptr, 0);
}

// Returns at once when seq has already moved past seen. Otherwise it returns on a wake, a timeout
// or a spurious return without saying which, and the caller must re-check its condition.
void sleepOn(WaitWord& word, std::uint32_t seen, bool shared, std::int64_t realDeadlineNs) noexcept {
    word.waiters.fetch_add(1, std::memory_order_seq_cst);
    if (word.seq.load(std::memory_order_seq_cst) == seen) {
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
        int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
        // A negative deadline passes a null timeout, which waits without a limit.
        timespec ts = toTimespec(realDeadlineNs);
        ::syscall(SYS_futex, rawWord(word), op, seen, realDeadlineNs < 0 ? nullptr : &ts, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
    }
    word.waiters.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {
// Objects without a wait word are polled at this interval.
constexpr std::int64_t kPollNs = 2'000'000;

// The real instant to sleep until for a host-time deadline; polling waiters
// wake at least every kPollNs.
std::int64_t sliceDeadline(std::int64_t deadlineNs, bool poll) noexcept {
    // When polling, the sleep is cut to 2 ms ahead unless the real deadline comes sooner. For
    // example, with a deadline 10 ms away this returns now + 2 ms.
    std::int64_t end = realSliceEnd(deadlineNs);
    if (!poll) return end;
    std::int64_t slice = monotonicNs() + kPollNs;
    return end < 0 || slice < end ? slice : end;
}

// Sleeps until an absolute real instant. An interrupted sleep just returns early, and the caller's
// loop sleeps again.
void nap(std::int64_t realUntil) noexcept {
    timespec ts = toTimespec(realUntil);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

bool passed(std::int64_t deadlineNs) noexcept { return deadlinePassed(deadlineNs); }
}  // namespace

Take Object::waitUntil(std::int64_t deadlineNs) noexcept {
    for (;;) {
        bool shared = false;
        WaitWord* w = waitWord(&shared);
        // The sequence is read before tryTake, so a signal arriving between the two changes seq
        // and the following sleep returns at once.
        std::uint32_t seen = w ? w->seq.load(std::memory_order_seq_cst) : 0;
        Take t = tryTake();
        if (t != Take::No) return t;
        if (passed(deadlineNs)) return Take::No;
        // Objects with a wait word sleep on it until the deadline; objects without one are polled
        // every kPollNs.
        if (w)
            sleepOn(*w, seen, shared, sliceDeadline(deadlineNs, false));
        else
            nap(sliceDeadline(deadlineNs, true));
    }
}

// --- Signal -------------------------------------------------------------------------
Signal::Signal(bool manualReset, bool initialState) noexcept : manual_(manualReset) {
    // Relaxed is enough because no other thread can see the object while it is being constructed.
    state_.store(initialState ? 1u : 0u, std::memory_order_relaxed);
}

// A manual-reset signal stays set for every waiter. An auto-reset one is cleared by a 1→0
// compare-exchange, so exactly one waiter wins each signal.
Take Signal::tryTake() noexcept {
    if (manual_) return state_.load(std::memory_order_acquire) ? Take::Yes : Take::No;
    std::uint32_t one = 1;
    return state_.compare_exchange_strong(one, 0u, std::memory_order_acq_rel) ? Take::Yes : Take::No;
}

// Gives back an auto-reset signal taken during a failed wait-all; a manual-reset signal consumed
// nothing.
void Signal::untake() noexcept {
    if (!manual_) signal();
}

// The state is stored before the wake, so a woken waiter's tryTake sees it.
void Signal::signal() noexcept {
    state_.store(1u, std::memory_order_seq_cst);
    wakeAll(word_, false);
}

// Clearing needs no wake because no waiter can be taking a cleared signal.
void Signal::reset() noexcept { state_.store(0u, std::memory_order_seq_cst); }

// --- The handle table -----------------------------------------------------------------
namespace {
// A handle is ((generation << 16) | (slot + 1)) << 2: a multiple of four
// below 2^31, as Windows' handles are, and a closed handle's value does not
// name the next object put in its slot.
constexpr std::uint32_t kSlots = 65535;
// With 13 generation bits, the largest handle is ((0x1FFF << 16) | 0xFFFF) << 2 = 0x7FFFFFFC, just
// below 2^31. A slot's generation wraps after 8192 closes.
constexpr std::uint32_t kGenMask = 0x1FFF;

// users counts lookups in progress on the slot. generation changes at every close so that stale
// handles are rejected.
struct Slot {
    std::atomic<Object*> object{nullptr};
    std::atomic<std::uint32_t> users{0};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<DWORD> access{0};
    std::atomic<DWORD> flags{0};
};

Slot g_slots[kSlots];
std::mutex g_tableMutex;
// Indices of closed slots, reused last-in first-out before any never-used slot.
std::vector<std::uint32_t>* g_free = nullptr;  // guarded by g_tableMutex; never destroyed
// The next never-used slot, handed out only when the free list is empty.
std::uint32_t g_nextUnused = 0;
std::atomic<std::size_t> g_open{0};

// Rejects 0, values that are not multiples of four, values of 2^31 and above, and a slot field of
// 0. For example, 0x40008 >> 2 = 0x10002 decodes to index 1 with generation 1.
bool decode(HANDLE h, std::uint32_t* index, std::uint32_t* generation) noexcept {
    auto v = reinterpret_cast<std::uintptr_t>(h);
    if (v == 0 || (v & 3u) != 0 || v >= (std::uintptr_t(1) << 31)) return false;
    v >>= 2;
    std::uint32_t i = static_cast<std::uint32_t>(v & 0xFFFFu);
    if (i == 0) return false;
    *index = i - 1;
    *generation = static_cast<std::uint32_t>(v >> 16) & kGenMask;
    return true;
}

HANDLE encode(std::uint32_t index, std::uint32_t generation) noexcept {
    std::uintptr_t v = ((std::uintptr_t(generation & kGenMask) << 16) | (index + 1)) << 2;
    return reinterpret_cast<HANDLE>(v);
}

bool isCurrentProcess(HANDLE h) noexcept { return h == reinterpret_cast<HANDLE>(std::intptr_t(-1)); }

// Looks a handle up; the slot's user count keeps CloseHandle from dropping the
// object between the load and the new reference.
Object* lookup(HANDLE h, DWORD* access) noexcept {
    std::uint32_t index = 0, generation = 0;
    if (!decode(h, &index, &generation) || index >= kSlots) return nullptr;
    Slot& s = g_slots[index];
    // users is raised before the object is read. CloseHandle empties the slot and then waits for
    // users to reach zero before dropping its reference, so o stays alive until addRef.
    s.users.fetch_add(1, std::memory_order_seq_cst);
    Object* o = s.object.load(std::memory_order_seq_cst);
    // The generation check rejects a closed handle whose slot now holds a different object.
    if (o && s.generation.load(std::memory_order_seq_cst) == generation) {
        o->addRef();
        if (access) *access = s.access.load(std::memory_order_relaxed);
    } else {
        o = nullptr;
    }
    s.users.fetch_sub(1, std::memory_order_seq_cst);
    return o;
}

// Gives the slot only for flag access and takes no reference. The slots are static, so the pointer
// itself stays valid.
Slot* slotOf(HANDLE h) noexcept {
    std::uint32_t index = 0, generation = 0;
    if (!decode(h, &index, &generation) || index >= kSlots) return nullptr;
    Slot& s = g_slots[index];
    if (!s.object.load(std::memory_order_acquire) || s.generation.load(std::memory_order_acquire) != generation)
        return nullptr;
    return &s;
}
}  // namespace

// Takes over the caller's reference through detach. The slot keeps the generation its last close
// left, so the new handle differs from the closed one.
HANDLE insertHandle(Ref<Object> object, DWORD access) noexcept {
    if (!object) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    std::uint32_t index = 0;
    {
        std::lock_guard lock(g_tableMutex);
        // Allocated lazily without throwing. If the allocation fails, only never-used slots are
        // handed out, and CloseHandle cannot recycle slots.
        if (!g_free) g_free = new (std::nothrow) std::vector<std::uint32_t>();
        if (g_free && !g_free->empty()) {
            index = g_free->back();
            g_free->pop_back();
        } else if (g_nextUnused < kSlots) {
            index = g_nextUnused++;
        } else {
            return fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE(nullptr));
        }
        Slot& s = g_slots[index];
        s.access.store(access, std::memory_order_relaxed);
        s.flags.store(0, std::memory_order_relaxed);
        // The object is published last, after access and flags are set for the new occupant.
        s.object.store(object.detach(), std::memory_order_seq_cst);
    }
    g_open.fetch_add(1, std::memory_order_relaxed);
    return encode(index, g_slots[index].generation.load(std::memory_order_relaxed));
}

Ref<Object> objectOf(HANDLE handle) noexcept {
    if (isCurrentProcess(handle)) return sv::kernel::detail::currentProcessObject();
    return Ref<Object>(lookup(handle, nullptr));
}

DWORD accessOf(HANDLE handle) noexcept {
    // The current-process pseudo-handle always reports full access.
    if (isCurrentProcess(handle)) return 0x001FFFFFu;  // PROCESS_ALL_ACCESS
    DWORD access = 0;
    // lookup added a reference that is needed only long enough to read the access, so it is
    // dropped at once.
    if (Object* o = lookup(handle, &access)) o->dropRef();
    return access;
}

std::size_t handleCount() noexcept { return g_open.load(std::memory_order_relaxed); }

}  // namespace sv::kernel

using namespace sv::kernel;
using sv::kernel::detail::fail;

BOOL CloseHandle(HANDLE object) noexcept {
    // Closing the -1 and -2 pseudo-handles succeeds without doing anything.
    if (isCurrentProcess(object) || object == reinterpret_cast<HANDLE>(std::intptr_t(-2))) return TRUE;
    std::uint32_t index = 0, generation = 0;
    if (!decode(object, &index, &generation) || index >= kSlots) return fail(ERROR_INVALID_HANDLE, FALSE);
    Object* o = nullptr;
    {
        std::lock_guard lock(g_tableMutex);
        Slot& s = g_slots[index];
        if (s.generation.load(std::memory_order_relaxed) != generation || !s.object.load(std::memory_order_relaxed))
            return fail(ERROR_INVALID_HANDLE, FALSE);
        // A protected handle is refused and its slot left untouched.
        if (s.flags.load(std::memory_order_relaxed) & HANDLE_FLAG_PROTECT_FROM_CLOSE)
            return fail(ERROR_INVALID_HANDLE, FALSE);
        // The slot is emptied before the wait, so later lookups see null. The wait on users then
        // lets any lookup already in progress finish its addRef.
        o = s.object.exchange(nullptr, std::memory_order_seq_cst);
        while (s.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        // Bumping the generation makes the old handle value stop matching, even after the slot is
        // reused.
        s.generation.store((generation + 1) & kGenMask, std::memory_order_seq_cst);
        if (g_free) g_free->push_back(index);
    }
    g_open.fetch_sub(1, std::memory_order_relaxed);
    // Dropping the reference may delete the object, which is why it happens after the table lock
    // is released.
    o->dropRef();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD desiredAccess,
                     BOOL /*inherit*/, DWORD options) noexcept {
    // Only copies within the current process are supported.
    if (!isCurrentProcess(sourceProcess) || !isCurrentProcess(targetProcess))
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    DWORD access = 0;
    Ref<Object> o;
    if (isCurrentProcess(source)) {
        o = sv::kernel::detail::currentProcessObject();
        access = accessOf(source);
    } else {
        o = Ref<Object>(lookup(source, &access));
    }
    if (!o) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Without DUPLICATE_SAME_ACCESS, desiredAccess replaces the source's access as given.
    if (!(options & DUPLICATE_SAME_ACCESS)) access = desiredAccess;
    if (!target) {
        // The source is still closed when the target pointer is missing, and the call fails.
        if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    HANDLE h = insertHandle(std::move(o), access);
    // The source is closed only after the new slot holds its own reference, so the object survives
    // the close.
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    // A failed insertHandle has already set the last error.
    if (!h) return FALSE;
    *target = h;
    return TRUE;
}

BOOL GetHandleInformation(HANDLE object, LPDWORD flags) noexcept {
    Slot* s = slotOf(object);
    if (!s) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (flags) *flags = s->flags.load(std::memory_order_relaxed);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) noexcept {
    Slot* s = slotOf(object);
    if (!s) return fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD now = s->flags.load(std::memory_order_relaxed);
    // Only the bits in mask change. For example, now = 3, mask = 2 and flags = 0 give 1.
    s->flags.store((now & ~mask) | (flags & mask), std::memory_order_relaxed);
    return TRUE;
}

HANDLE GetCurrentProcess() noexcept { return reinterpret_cast<HANDLE>(std::intptr_t(-1)); }
HANDLE GetCurrentThread() noexcept { return reinterpret_cast<HANDLE>(std::intptr_t(-2)); }

// --- Waits ---------------------------------------------------------------------------------
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
    DWORD access = 0;
    Ref<Object> o;
    if (isCurrentProcess(object)) {
        o = sv::kernel::detail::currentProcessObject();
        access = SYNCHRONIZE;
    } else {
        o = Ref<Object>(lookup(object, &access));
    }
    if (!o || !o->waitable()) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    // Either SYNCHRONIZE or GENERIC_ALL in the handle's access allows the wait.
    if (!(access & (SYNCHRONIZE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    // A zero timeout makes one attempt and never sleeps.
    Take t = milliseconds == 0 ? o->tryTake() : o->waitUntil(deadlineAfter(milliseconds));
    switch (t) {
    case Take::Yes: return WAIT_OBJECT_0;
    case Take::Abandoned: return WAIT_ABANDONED;
    case Take::No: break;
    }
    return WAIT_TIMEOUT;
}

namespace {
// Once set, every later multi-object wait skips futex_waitv and polls.
std::atomic<bool> g_noWaitv{false};

// Sleeps until any of the words changes from what was seen, or the deadline.
void sleepOnAny(WaitWord** words, const bool* shared, const std::uint32_t* seen, DWORD n, bool poll,
                std::int64_t deadlineNs) noexcept {
    std::int64_t until = sliceDeadline(deadlineNs, poll);
    DWORD withWord = 0;
    for (DWORD i = 0; i < n; ++i)
        if (words[i]) ++withWord;
    // With exactly one wait word and nothing to poll, a plain futex wait is enough.
    if (withWord == 1 && !poll) {
        for (DWORD i = 0; i < n; ++i)
            if (words[i]) sleepOn(*words[i], seen[i], shared[i], until);
        return;
    }
    if (withWord > 0 && !g_noWaitv.load(std::memory_order_relaxed)) {
        // The array is sized for the largest wait, and k never exceeds n, which the caller limits
        // to MAXIMUM_WAIT_OBJECTS.
        sv::futex::Waitv v[MAXIMUM_WAIT_OBJECTS];
        DWORD k = 0;
        for (DWORD i = 0; i < n; ++i) {
            if (!words[i]) continue;
            v[k].val = seen[i];
            v[k].uaddr = reinterpret_cast<std::uintptr_t>(rawWord(*words[i]));
            v[k].flags = sv::futex::kSize32 | (shared[i] ? 0 : sv::futex::kPrivate);
            v[k].reserved = 0;
            ++k;
            // Each waiter count is raised before the sequences are re-read, as in sleepOn, so a
            // concurrent wakeAll does not skip the wake syscall.
            words[i]->waiters.fetch_add(1, std::memory_order_seq_cst);
        }
        // If any sequence has already moved, the syscall is skipped and r stays 0.
        bool unchanged = true;
        for (DWORD i = 0; i < n; ++i)
            if (words[i] && words[i]->seq.load(std::memory_order_seq_cst) != seen[i]) unchanged = false;
        long r = 0;
        if (unchanged) {
            timespec ts = toTimespec(until);
            r = ::syscall(SYS_futex_waitv, v, k, 0, until < 0 ? nullptr : &ts, CLOCK_MONOTONIC);
        }
        int err = errno;
        for (DWORD i = 0; i < n; ++i)
            if (words[i]) words[i]->waiters.fetch_sub(1, std::memory_order_seq_cst);
        // Only ENOSYS or EINVAL mark futex_waitv as unusable. A timeout, a value mismatch or a
        // wake just returns, and the caller re-checks its objects.
        if (!(r < 0 && (err == ENOSYS || err == EINVAL))) return;
        g_noWaitv.store(true, std::memory_order_relaxed);
    }
    // Without a multi-word futex wait: poll.
    nap(sliceDeadline(deadlineNs, true));
}
}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) noexcept {
    // count must be 1 to MAXIMUM_WAIT_OBJECTS.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    Ref<Object> objects[MAXIMUM_WAIT_OBJECTS];
    WaitWord* words[MAXIMUM_WAIT_OBJECTS];
    bool shared[MAXIMUM_WAIT_OBJECTS];
    std::uint32_t seen[MAXIMUM_WAIT_OBJECTS];
    bool poll = false;
    for (DWORD i = 0; i < count; ++i) {
        DWORD access = 0;
        if (isCurrentProcess(handles[i])) {
            objects[i] = sv::kernel::detail::currentProcessObject();
            access = SYNCHRONIZE;
        } else {
            objects[i] = Ref<Object>(lookup(handles[i], &access));
        }
        if (!objects[i] || !objects[i]->waitable()) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        if (!(access & (SYNCHRONIZE | GENERIC_ALL))) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
        // A wait-all may not name the same object twice, since it would try to take it twice.
        if (waitAll)
            for (DWORD j = 0; j < i; ++j)
                if (objects[j].get() == objects[i].get()) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        words[i] = objects[i]->waitWord(&shared[i]);
        // One object without a wait word makes the whole wait poll.
        if (!words[i]) poll = true;
    }
    std::int64_t deadline = deadlineAfter(milliseconds);
    for (;;) {
        // The sequences are sampled before the take pass, so a signal during the pass makes the
        // following sleep return at once.
        for (DWORD i = 0; i < count; ++i) seen[i] = words[i] ? words[i]->seq.load(std::memory_order_seq_cst) : 0;
        if (waitAll) {
            DWORD taken = 0;
            // count here means nothing was abandoned; otherwise it holds the first abandoned
            // index. For example, with three objects where object 1 is abandoned, the result is
            // WAIT_ABANDONED_0 + 1.
            DWORD abandoned = count;
            for (; taken < count; ++taken) {
                Take t = objects[taken]->tryTake();
                if (t == Take::No) break;
                if (t == Take::Abandoned && abandoned == count) abandoned = taken;
            }
            if (taken == count) return abandoned < count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
            // Wait-all is all or nothing: objects taken before the first refusal are given back
            // before sleeping.
            for (DWORD i = 0; i < taken; ++i) objects[i]->untake();
        } else {
            for (DWORD i = 0; i < count; ++i) {
                Take t = objects[i]->tryTake();
                // In a wait-any, the lowest index that can be taken wins.
                if (t == Take::Yes) return WAIT_OBJECT_0 + i;
                if (t == Take::Abandoned) return WAIT_ABANDONED_0 + i;
            }
        }
        if (milliseconds == 0 || passed(deadline)) return WAIT_TIMEOUT;
        sleepOnAny(words, shared, seen, count, poll, deadline);
    }
}

// --- Local memory ------------------------------------------------------------------------------
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept {
    // A zero size allocates one byte so that a success is never null.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL memory) noexcept {
    // Returns null, the success value for LocalFree.
    std::free(memory);
    return nullptr;
}
