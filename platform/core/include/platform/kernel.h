#pragma once
// Kernel objects of the simulated host: handles, the thread's last error,
// events, mutexes, file mappings, waits and interlocked operations.
//
// Handles are small numbers in a process-wide table (as on Windows), never
// raw pointers, so a stale or forged handle fails with ERROR_INVALID_HANDLE
// instead of touching freed memory.
//
// Named objects ("Local\X", "Global\X", or a bare name, which is
// session-local) are real cross-process objects: POSIX shared memory per host
// root, process-shared robust mutexes and futex words. An object lives while
// any process holds a handle or a view of it; a process that dies gives its
// share up (its pid is dropped from the object's holder list the next time
// anyone opens or creates the name), and the next creator of a vanished name
// gets fresh memory.
//
// Real-time use: SetEvent, ResetEvent and a zero-time-out wait on an event
// neither allocate nor take a blocking lock (a lock-free handle lookup, atomic
// stores and at most one futex wake), so an audio clock thread may signal
// per-period events.
//
// Other facilities add their own handle kinds (waitable timers, threads,
// processes, files, snapshots) through the extension interface in
// namespace sv::kernel at the end of this header.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using HLOCAL = void*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;

// Windows' "no handle" value for the calls that report failure with it
// (CreateFileW, CreateToolhelp32Snapshot). The same bits are the pseudo handle
// of the current process.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights common to every kind of object are in wintypes.h.

constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002u;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003u;

// CreateEventExW / CreateMutexExW flags.
constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001u;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002u;
constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x00000001u;

// File mappings.
constexpr DWORD PAGE_NOACCESS = 0x01u;
constexpr DWORD PAGE_READONLY = 0x02u;
constexpr DWORD PAGE_READWRITE = 0x04u;
constexpr DWORD PAGE_WRITECOPY = 0x08u;
constexpr DWORD SEC_COMMIT = 0x08000000u;
constexpr DWORD SEC_RESERVE = 0x04000000u;
constexpr DWORD FILE_MAP_COPY = 0x0001u;
constexpr DWORD FILE_MAP_WRITE = 0x0002u;
constexpr DWORD FILE_MAP_READ = 0x0004u;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

// DuplicateHandle options; handle information flags.
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001u;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002u;
constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001u;
constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002u;

// LocalAlloc flags.
constexpr UINT LMEM_FIXED = 0x0000u;
constexpr UINT LMEM_ZEROINIT = 0x0040u;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// --- The thread's last error ----------------------------------------------
DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;

// --- Handles ------------------------------------------------------------------
BOOL CloseHandle(HANDLE object) noexcept;
// Within this process only (source and target process must be the current
// process); the duplicate refers to the same object.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inherit, DWORD options) noexcept;
BOOL GetHandleInformation(HANDLE object, LPDWORD flags) noexcept;
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) noexcept;
// Pseudo handles: -1 the current process, -2 the current thread.
HANDLE GetCurrentProcess() noexcept;
HANDLE GetCurrentThread() noexcept;

// --- Events ---------------------------------------------------------------------
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept;
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) noexcept;
HANDLE OpenEventW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) noexcept;
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;

// --- Mutexes ----------------------------------------------------------------------
// Owned by a thread, recursive; a mutex whose owning thread (or process) ends
// while holding it is abandoned: the next wait takes it and returns
// WAIT_ABANDONED (WAIT_ABANDONED_0 + index for several objects).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept;
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess) noexcept;
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) noexcept;
// Fails with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex) noexcept;

// --- Waits -------------------------------------------------------------------------
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept;
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) noexcept;

// --- File mappings (page-file backed) ----------------------------------------------
// Only INVALID_HANDLE_VALUE as the file (memory shared by name or by handle);
// the size is fixed at creation, and creating an existing name returns it with
// its original size and ERROR_ALREADY_EXISTS.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) noexcept;
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inherit, LPCWSTR name) noexcept;
// Offsets are multiples of the allocation granularity (65536); 0 bytes maps
// the rest of the mapping. A view keeps its mapping alive after the handle is
// closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) noexcept;
BOOL UnmapViewOfFile(LPCVOID baseAddress) noexcept;

// --- Local memory (the allocator of buffers Windows hands out, such as the
// argument array of CommandLineToArgvW) -------------------------------------------
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) noexcept;
HLOCAL LocalFree(HLOCAL memory) noexcept;  // nullptr on success, as on Windows

// --- Interlocked operations ---------------------------------------------------------
// Full barriers; on words of a shared mapping they are atomic across processes.
inline LONG InterlockedIncrement(volatile LONG* p) noexcept { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) noexcept { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) noexcept { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) noexcept {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(volatile LONG* p, LONG v) noexcept { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) noexcept {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the initial value, whether or not it was replaced
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) noexcept { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) noexcept { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) noexcept {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* p) noexcept {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(volatile LONGLONG* p, LONGLONG v) noexcept {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* p, LONGLONG v) noexcept {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* p, LONGLONG exchange, LONGLONG comparand) noexcept {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* p, void* v) noexcept {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) noexcept {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void MemoryBarrier() noexcept { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// =====================================================================================
// Extension interface for the platform's own handle kinds (not for code above
// platform/). A facility derives from sv::kernel::Object (any handle, such as a
// snapshot or a file) or from sv::kernel::Signal (a waitable object with event
// semantics, such as a waitable timer or a thread), hands it to insertHandle,
// and finds it again with objectAs<T>(handle). CloseHandle drops the handle's
// reference; the object is destroyed when its last reference goes.
//
//   class Timer : public sv::kernel::Signal {
//   public:
//       Timer(bool manualReset) : Signal(manualReset, false) {}
//       const char* kind() const noexcept override { return "timer"; }
//   };
//   HANDLE h = sv::kernel::insertHandle(sv::kernel::Ref<sv::kernel::Object>(new Timer(true)));
//   ... on the timer thread:  if (auto t = sv::kernel::objectAs<Timer>(h)) t->signal();
//   ... the object is also waitable with WaitForSingleObject/WaitForMultipleObjects.
// =====================================================================================
namespace sv::kernel {

// A futex word that waiters sleep on: `seq` changes whenever the owning object
// may have become signalled; `waiters` lets the signalling side skip the wake
// system call when nobody sleeps. May live in private or shared memory.
struct WaitWord {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> waiters{0};
};

enum class Take {
    No,         // not signalled: nothing taken
    Yes,        // signalled and taken (an auto-reset event reset, a mutex owned)
    Abandoned,  // a mutex taken whose previous owner ended holding it
};

class Object {
public:
    Object() = default;
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // A short word for listings and diagnostics ("event", "mutex", "timer").
    virtual const char* kind() const noexcept = 0;

    // Waitable kinds override the following.
    virtual bool waitable() const noexcept { return false; }
    // Takes the object when it is signalled, never blocks.
    virtual Take tryTake() noexcept { return Take::No; }
    // Gives back what tryTake took (used when a wait for all objects cannot
    // take every one of them at once).
    virtual void untake() noexcept {}
    // The word to sleep on while the object is not signalled; nullptr makes
    // waiters poll at a short interval. `shared` tells whether the word lives
    // in memory shared between processes.
    virtual WaitWord* waitWord(bool* shared) noexcept {
        *shared = false;
        return nullptr;
    }
    // Blocks until taken or until the deadline (host time, sv::host::nowNs();
    // <0 without time-out). The default loops over tryTake and the wait word;
    // kinds with their own blocking primitive (robust mutexes, process
    // descriptors) override it, sleeping at most realSliceEnd(deadline) at a
    // time so that a scaled or test clock is honoured.
    virtual Take waitUntil(std::int64_t deadlineNs) noexcept;

    void addRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops a reference; destroys the object when the last one goes.
    void dropRef() noexcept;
    // Adds a reference unless the object is already being destroyed.
    bool tryAddRef() noexcept;

private:
    std::atomic<long> refs_{1};
};

// An intrusive owning reference. Adopts the initial reference of `new`.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T* adopt) noexcept : p_(adopt) {}
    Ref(const Ref& o) noexcept : p_(o.p_) {
        if (p_) p_->addRef();
    }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
    template <class U>
    Ref(const Ref<U>& o) noexcept : p_(o.get()) {
        if (p_) p_->addRef();
    }
    ~Ref() {
        if (p_) p_->dropRef();
    }
    Ref& operator=(Ref o) noexcept {
        T* t = p_;
        p_ = o.p_;
        o.p_ = t;
        return *this;
    }
    // Shares an object that someone else holds a reference to.
    static Ref share(T* p) noexcept {
        if (p) p->addRef();
        return Ref(p);
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* detach() noexcept {
        T* t = p_;
        p_ = nullptr;
        return t;
    }

private:
    T* p_ = nullptr;
};

// An in-process waitable with event semantics: manual-reset objects stay
// signalled until reset; auto-reset objects release one waiter per signal.
// signal(), reset() and isSignalled() are real-time safe.
class Signal : public Object {
public:
    Signal(bool manualReset, bool initialState) noexcept;
    bool waitable() const noexcept override { return true; }
    Take tryTake() noexcept override;
    void untake() noexcept override;
    WaitWord* waitWord(bool* shared) noexcept override {
        *shared = false;
        return &word_;
    }

    void signal() noexcept;
    void reset() noexcept;
    bool isSignalled() const noexcept { return state_.load(std::memory_order_acquire) != 0; }
    bool manualReset() const noexcept { return manual_; }

private:
    WaitWord word_;
    std::atomic<std::uint32_t> state_{0};
    bool manual_;
};

// Puts an object into the handle table. Returns nullptr with
// ERROR_NO_SYSTEM_RESOURCES when the table is full. `access` is the handle's
// access mask, checked by the calls that need a right.
HANDLE insertHandle(Ref<Object> object, DWORD access = GENERIC_ALL) noexcept;
// The object behind a handle (a new reference), or empty for an invalid
// handle. Lock-free and allocation-free.
Ref<Object> objectOf(HANDLE handle) noexcept;
// The handle's access mask, 0 for an invalid handle.
DWORD accessOf(HANDLE handle) noexcept;
template <class T>
Ref<T> objectAs(HANDLE handle) noexcept {
    Ref<Object> o = objectOf(handle);
    if (T* t = dynamic_cast<T*>(o.get())) {
        o.detach();
        return Ref<T>(t);
    }
    return Ref<T>();
}

// Time-outs of waits run on the host clock (platform/time.h), so that a time
// scale or a test clock governs them as it governs sleeps.
// The host-time deadline of a Windows time-out (INFINITE gives -1).
std::int64_t deadlineAfter(DWORD milliseconds) noexcept;
// Whether a host-time deadline has passed (never for -1).
bool deadlinePassed(std::int64_t deadlineNs) noexcept;
// The real (CLOCK_MONOTONIC) instant up to which a waiter for a host-time
// deadline may block before it looks at the host clock again; -1 for none.
std::int64_t realSliceEnd(std::int64_t deadlineNs) noexcept;
// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNs() noexcept;

// Futex helpers on a WaitWord: wake every sleeper (skipped when none), and
// sleep while seq still equals `seen`, at most until a real (CLOCK_MONOTONIC)
// instant (<0: no limit).
void wakeAll(WaitWord& word, bool shared) noexcept;
void sleepOn(WaitWord& word, std::uint32_t seen, bool shared, std::int64_t realDeadlineNs) noexcept;

// Number of handles open in this process (the handle count of process facts).
std::size_t handleCount() noexcept;

// The named objects alive in the current host root, for the control tool.
struct NamedObjectInfo {
    std::u16string name;  // "Local\X" or "Global\X"
    std::string kind;     // "event", "mutex", "mapping"
    std::uint64_t size = 0;               // bytes of a mapping
    std::vector<std::uint32_t> holders;   // process ids holding a handle or view
};
std::vector<NamedObjectInfo> namedObjects();

}  // namespace sv::kernel
