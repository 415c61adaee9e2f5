// Kernel objects: handles, events, mutexes, waits, named objects across
// processes and file mappings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {
using svtest::HostRootTest;

// Closes a handle at the end of a scope.
struct Owned {
    // The handle this wrapper closes; null means there is nothing to close.
    HANDLE h = nullptr;
    Owned() = default;
    explicit Owned(HANDLE x) : h(x) {}
    ~Owned() {
        if (h) CloseHandle(h);
    }
    // Copying is deleted so that no handle is closed twice by two wrappers.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // The implicit conversion lets an Owned be passed directly to calls that take a HANDLE.
    operator HANDLE() const { return h; }
};

// Reads an atomic counter for use inside waitFor predicates.
int count(const std::atomic<int>& n) { return n.load(); }

class KernelTest : public HostRootTest {};

// --- Handles and the last error ---------------------------------------------------------

TEST_F(KernelTest, ClosedAndForgedHandlesFailWithInvalidHandle) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(CloseHandle(e), TRUE);
    // Cleared first so the next check proves that the second CloseHandle itself set
    // ERROR_INVALID_HANDLE.
    SetLastError(0);
    EXPECT_EQ(CloseHandle(e), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The slot is reused, but the old value does not name the new object.
    Owned e2(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(e2.h, nullptr);
    // A new handle must not equal the closed one, so the stale value cannot reach the new event.
    // SetEvent and waits through it must fail instead.
    EXPECT_NE(e2.h, e);
    EXPECT_EQ(SetEvent(e), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);

    // Null, an arbitrary large value and a small number are all rejected with WAIT_FAILED and
    // ERROR_INVALID_HANDLE.
    for (HANDLE bad : {HANDLE(nullptr), reinterpret_cast<HANDLE>(std::intptr_t(0x1234567)),
                       reinterpret_cast<HANDLE>(std::intptr_t(3))}) {
        // Reset on each pass so a leftover error from the previous value cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(KernelTest, LastErrorIsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    // A new thread reads a last error of 0; the main thread's ERROR_ACCESS_DENIED stays its own.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(KernelTest, DuplicateHandleOutlivesTheSource) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    // The duplicate refers to the same event. After the source is closed, dup alone keeps the
    // object alive and usable.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_TRUE(SetEvent(dup));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(dup));
}

// --- Events ------------------------------------------------------------------------------------

TEST_F(KernelTest, AutoResetEventSetOnceReleasesOneWaiter) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(e.h, nullptr);
    // Without waiters the signal stays until one wait takes it.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));  // a second set of a set event adds nothing
    // This wait takes the single pending signal. Auto-reset clears it, so the next zero-time wait
    // times out.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

    // Blocked waiters: each set lets exactly one through.
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The 20 s bound keeps a lost wakeup from hanging the test. A waiter that times out is
            // never counted, so the count check then fails.
            if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) ++released;
        });
    // Round n sets the event once and expects exactly n releases in total. If a set lands before
    // any waiter blocks, the signal waits for one taker, so the count still goes up by one.
    for (int expected = 1; expected <= 3; ++expected) {
        // Wait until every waiter that is still due sleeps in the event before setting.
        std::this_thread::yield();
        ASSERT_TRUE(SetEvent(e));
        // waitFor polls for up to 10 s. The streamed round number shows which set failed to
        // release anyone.
        ASSERT_TRUE(svtest::waitFor([&] { return count(released) == expected; }, 10000)) << expected;
        EXPECT_EQ(count(released), expected);
    }
    for (auto& t : waiters) t.join();
    // All three signals were consumed by waiters, so none is left over.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST_F(KernelTest, ManualResetEventReleasesAllUntilReset) {
    Owned e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) ++released;
        });
    // One set on a manual-reset event must let all four blocked waiters through.
    ASSERT_TRUE(SetEvent(e));
    EXPECT_TRUE(svtest::waitFor([&] { return count(released) == 4; }, 10000));
    for (auto& t : waiters) t.join();
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // still set
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // Once reset, a bounded wait also times out; nothing sets the event again.
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
}

TEST_F(KernelTest, InitialStateAndCreateEventExFlags) {
    // Auto-reset, created set: the first wait takes the signal and the second finds none.
    Owned a(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    // Manual reset and initially set through the Ex flags, so repeated waits leave the event set.
    Owned b(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
}

TEST_F(KernelTest, TimeOutsRunOnTheHostClock) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Waits measure time on the host clock, which this test moves forward by hand.
    sv::host::TestClock clock;
    const std::int64_t start = clock.nowNs();
    // 0xDEAD marks "wait not ended yet"; any real result replaces it.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(e, 300); });
    // Host time moves in steps; the wait ends once its time-out has passed in
    // host time. (Small steps: host time never runs backwards, so what this
    // test adds stays added for the tests after it.)
    bool ended = svtest::waitFor(
        [&] {
            // Each poll adds 10 ms of host time, so about 30 polls carry the clock past the 300 ms
            // time-out.
            clock.advanceMs(10);
            return result.load() != 0xDEADu;
        },
        20000);
    // If the wait never ended, setting the event frees the waiter so that join cannot hang. The
    // result is then WAIT_OBJECT_0 and the test fails.
    if (!ended) SetEvent(e);
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
    // At least 300 ms of host time, 300 000 000 ns, must have passed before the time-out was
    // reported.
    EXPECT_GE(clock.nowNs() - start, 300 * 1000000LL);
}

// --- Several objects ---------------------------------------------------------------------------

TEST_F(KernelTest, WaitForAnyReturnsTheLowestSignalledIndex) {
    Owned a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Owned b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Owned c(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Array order fixes the indexes: a is 0, b is 1, c is 2.
    HANDLE hs[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(c);
    SetEvent(b);
    // b and c are both set, and the lowest index wins: WAIT_OBJECT_0 + 1. b is manual reset and
    // stays set, hence the ResetEvent next.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(b);
    // With b cleared, c at index 2 is returned, and its auto-reset signal is taken.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);  // c was auto-reset

    // A blocked wait wakes for a set from another thread.
    std::thread setter([&] { SetEvent(c); });
    // The setter may run before or after the wait blocks; either way c is reported.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 20000), WAIT_OBJECT_0 + 2);
    setter.join();
}

TEST_F(KernelTest, WaitForAllTakesNothingUntilEveryObjectIsSignalled) {
    Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Owned b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[] = {a, b};
    SetEvent(a);
    // Only a is set, so a wait for all times out.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 10), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a's signal must not be consumed by the failed wait";
    SetEvent(a);
    std::thread setter([&] { SetEvent(b); });
    // Both are set, so the wait for all returns WAIT_OBJECT_0 and consumes both auto-reset
    // signals. The wait-for-any that follows therefore times out.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(KernelTest, WaitForMultipleRejectsBadArguments) {
    Owned a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // One handle given twice, to test the duplicate rule.
    HANDLE twice[] = {a, a};
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},  // one object twice in a wait for all
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
    };
    // Every case must give WAIT_FAILED with ERROR_INVALID_PARAMETER: a zero count, a count above
    // MAXIMUM_WAIT_OBJECTS, a duplicate in a wait for all, and a null array.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_TIMEOUT);  // allowed for any
}

// The extension interface: a facility's own waitable kind.
class TestSignal final : public sv::kernel::Signal {
public:
    TestSignal() : Signal(false, false) {}
    // The kind name of this test object.
    const char* kind() const noexcept override { return "test"; }
};

TEST_F(KernelTest, OwnWaitableKindsJoinWaitsAndCloseHandle) {
    // The test object is given a handle that WaitForMultipleObjects and CloseHandle accept.
    HANDLE h = sv::kernel::insertHandle(sv::kernel::Ref<sv::kernel::Object>(new TestSignal()));
    ASSERT_NE(h, nullptr);
    Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[] = {e, h};
    // objectAs looks up the handle's object as a TestSignal. Signalling it from another thread
    // wakes the wait at index 1.
    std::thread t([&] { sv::kernel::objectAs<TestSignal>(h)->signal(); });
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20000), WAIT_OBJECT_0 + 1);
    t.join();
    // objectAs yields nothing for a handle of another kind.
    EXPECT_FALSE(sv::kernel::objectAs<TestSignal>(e.h));  // another kind
    EXPECT_EQ(SetEvent(h), FALSE);                         // not an event
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // CloseHandle takes it like any built-in object.
    EXPECT_TRUE(CloseHandle(h));
}

// --- Mutexes -----------------------------------------------------------------------------------

TEST_F(KernelTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    Owned m(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_NE(m.h, nullptr);
    // The creator already owns the mutex, so its own wait succeeds at once and raises the hold
    // count to 2.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion: held twice now
    DWORD otherWait = 0, otherRelease = 0, otherError = 0;
    // Another thread can neither take the mutex nor release it.
    std::thread([&] {
        otherWait = WaitForSingleObject(m, 0);
        otherRelease = ReleaseMutex(m);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_EQ(otherRelease, DWORD(FALSE));
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);

    // The first release drops the hold count from 2 to 1.
    EXPECT_TRUE(ReleaseMutex(m));
    std::thread([&] { otherWait = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT) << "still held once";
    EXPECT_TRUE(ReleaseMutex(m));
    // A third release fails: the count is zero and this thread no longer owns the mutex.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    std::atomic<bool> taken{false};
    // Now free, another thread takes it and releases it.
    std::thread t([&] {
        taken = WaitForSingleObject(m, 20000) == WAIT_OBJECT_0;
        ReleaseMutex(m);
    });
    t.join();
    EXPECT_TRUE(taken);
}

TEST_F(KernelTest, MutexOfAnEndedThreadIsAbandoned) {
    Owned m(CreateMutexW(nullptr, FALSE, nullptr));
    // This thread takes the mutex and ends without releasing it.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // The next waiter gets WAIT_ABANDONED and also ownership.
    EXPECT_EQ(WaitForSingleObject(m, 20000), WAIT_ABANDONED);
    // The abandoning wait took ownership; afterwards the mutex is normal again.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));

    Owned e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Abandoned once more. In a multiple wait with e unset, the mutex at index 1 gives
    // WAIT_ABANDONED_0 + 1.
    std::thread([&] { WaitForSingleObject(m, 0); }).join();
    HANDLE hs[] = {e, m};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 20000), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(KernelTest, ClosingAHeldMutexFromItsOwnerIsSafe) {
    // Created owned and then taken again, so it is held twice when its handle is closed.
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(m));  // the owner thread goes on and ends normally afterwards
    // Another thread creates and closes its own owned mutex. The test checks only that these steps
    // return.
    std::thread([] {
        HANDLE n = CreateMutexW(nullptr, TRUE, nullptr);
        CloseHandle(n);
    }).join();
}

// --- Named objects in one process ------------------------------------------------------------

TEST_F(KernelTest, CreatingAnExistingNameOpensItAndSaysSo) {
    Owned a(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvTestEvent"));
    ASSERT_NE(a.h, nullptr);
    // A fresh create sets the last error to ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    Owned b(CreateEventW(nullptr, TRUE, TRUE, u"Local\\SvTestEvent"));  // flags of the second call are ignored
    ASSERT_NE(b.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Still unset: the TRUE initial state of the second create had no effect on the existing
    // event.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "one auto-reset object behind both handles";

    // A bare name is the session's namespace; Global is another one.
    Owned c(CreateEventW(nullptr, FALSE, FALSE, u"SvTestEvent"));
    // A bare name reaches the same object as the Local prefix.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    Owned g(CreateEventW(nullptr, FALSE, FALSE, u"Global\\SvTestEvent"));
    // The Global namespace holds a separate object with the same leaf name.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Names are case-sensitive.
    Owned d(CreateEventW(nullptr, FALSE, FALSE, u"Local\\svtestevent"));
    // A name differing only in case is a new object.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    Owned m(CreateMutexW(nullptr, FALSE, u"Local\\SvTestMutex"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    Owned m2(CreateMutexW(nullptr, TRUE, u"Local\\SvTestMutex"));
    // Opening through create does not give initial ownership.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "initial ownership only for the creator"; })
        .join();
}

TEST_F(KernelTest, OpeningAndNamingErrors) {
    struct Case {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"Local\\SvNoSuchObject", ERROR_FILE_NOT_FOUND},
        {u"Global\\SvNoSuchObject", ERROR_FILE_NOT_FOUND},
        {u"Local\\Sv\\Deeper", ERROR_PATH_NOT_FOUND},
    };
    // A missing name gives ERROR_FILE_NOT_FOUND. A name with a further backslash after the prefix
    // gives ERROR_PATH_NOT_FOUND. All three open calls fail for each name.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << sv::toUtf8(c.name);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, c.name), nullptr);
        EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, c.name), nullptr);
    }
    // A 300-character leaf exceeds the name length limit.
    std::u16string longName = u"Local\\" + std::u16string(300, u'x');
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    // One namespace for all kinds: a name taken by an event is no mutex.
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvTaken"));
    // Creating a mutex, or opening a mapping, under an event's name fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\SvTaken"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Local\\SvTaken"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(KernelTest, HandleRightsAreChecked) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvRights"));
    // SYNCHRONIZE only: waiting is allowed, but setting is denied.
    Owned syncOnly(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\SvRights"));
    ASSERT_NE(syncOnly.h, nullptr);
    EXPECT_FALSE(SetEvent(syncOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // EVENT_MODIFY_STATE only: setting is allowed, but waiting is denied.
    Owned modifyOnly(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\SvRights"));
    EXPECT_TRUE(SetEvent(modifyOnly));
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The set made through modifyOnly is seen through syncOnly, so both handles name one object.
    EXPECT_EQ(WaitForSingleObject(syncOnly, 0), WAIT_OBJECT_0);

    Owned map(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\SvRightsMap"));
    Owned readOnly(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Local\\SvRightsMap"));
    // A handle opened with FILE_MAP_READ cannot give a writable view.
    EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    void* view = MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(KernelTest, ObjectsAreOwnerOnlyAndListed) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvListed"));
    Owned m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Global\\SvListedMap"));
    auto objects = sv::kernel::namedObjects();
    bool sawEvent = false, sawMap = false;
    for (const auto& o : objects) {
        // Only this process holds the event, so its single holder is our pid.
        if (o.name == u"Local\\SvListed") {
            sawEvent = true;
            EXPECT_EQ(o.kind, "event");
            ASSERT_EQ(o.holders.size(), 1u);
            EXPECT_EQ(o.holders[0], static_cast<std::uint32_t>(::getpid()));
        }
        if (o.name == u"Global\\SvListedMap") {
            sawMap = true;
            EXPECT_EQ(o.kind, "mapping");
            // The listed size is the size given at creation.
            EXPECT_EQ(o.size, 352u);
        }
    }
    EXPECT_TRUE(sawEvent);
    EXPECT_TRUE(sawMap);

    int segments = 0;
    // Host segments are regular files in /dev/shm starting with "sv-". Each one owned by us must
    // have mode 0600. At least two are expected while the event and the mapping are open.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        struct stat st {};
        if (entry.path().filename().string().rfind("sv-", 0) != 0) continue;
        // Only segments: other tests running at once may keep folders there.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) continue;
        ++segments;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    EXPECT_GE(segments, 2);

    // Closing the last handle removes the object.
    CloseHandle(e.h);
    // Cleared so that Owned's destructor does not close the handle a second time.
    e.h = nullptr;
    for (const auto& o : sv::kernel::namedObjects()) EXPECT_NE(o.name, u"Local\\SvListed");
}

// --- File mappings ------------------------------------------------------------------------------

TEST_F(KernelTest, MappingViewsShareMemoryAndKeepTheObject) {
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvView");
    ASSERT_NE(map, nullptr);
    // One view of 352 bytes and one whole view (length 0) of the same mapping.
    auto* a = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    auto* b = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a[10], 0);  // fresh memory is zero
    // A write through a is read back through b, so both views share memory.
    a[10] = 0x5F1C2D3E;
    EXPECT_EQ(b[10], 0x5F1C2D3E);
    // Interlocked calls on word 11 through both views: 0 goes to 1, a compare-exchange turns 1
    // into 7, and an exchange turns 7 into 9.
    EXPECT_EQ(InterlockedIncrement(&b[11]), 1);
    EXPECT_EQ(InterlockedCompareExchange(&a[11], 7, 1), 1);
    EXPECT_EQ(InterlockedExchange(&b[11], 9), 7);
    EXPECT_EQ(a[11], 9);

    // The handle closed, the views keep the object alive under its name.
    ASSERT_TRUE(CloseHandle(map));
    // The name still resolves because the views keep the object alive.
    HANDLE again = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvView");
    ASSERT_NE(again, nullptr);
    auto* c = static_cast<volatile LONG*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    EXPECT_EQ(c[10], 0x5F1C2D3E);
    EXPECT_TRUE(UnmapViewOfFile(const_cast<LONG*>(c)));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(UnmapViewOfFile(const_cast<LONG*>(a)));
    EXPECT_TRUE(UnmapViewOfFile(const_cast<LONG*>(b)));
    // b is already unmapped, so a second unmap fails with ERROR_INVALID_ADDRESS.
    EXPECT_FALSE(UnmapViewOfFile(const_cast<LONG*>(b)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

    // Gone with the last view: the next creator gets fresh memory.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvView"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Owned fresh(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvView"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* d = static_cast<volatile LONG*>(MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    EXPECT_EQ(d[10], 0);
    UnmapViewOfFile(const_cast<LONG*>(d));
}

TEST_F(KernelTest, MappingArgumentsAsWindowsChecksThem) {
    SetLastError(0);
    // A zero size with no backing file is rejected.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"Local\\SvZero"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    Owned m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, nullptr));
    ASSERT_NE(m.h, nullptr);
    // A view offset of 4096 is refused with ERROR_MAPPED_ALIGNMENT, while 65536 below is accepted.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 4096, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    // A view longer than the 100000-byte mapping is refused with ERROR_ACCESS_DENIED.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 200000), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Offset 65536 with length 0 maps to the end: 100000 - 65536 = 34464 bytes.
    auto* tail = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 65536, 0));
    ASSERT_NE(tail, nullptr);
    auto* whole = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Index 34463 of tail is byte 99999 of the whole mapping.
    tail[100000 - 65536 - 1] = 42;
    EXPECT_EQ(whole[100000 - 1], 42);
    UnmapViewOfFile(tail);
    UnmapViewOfFile(whole);

    // An existing mapping keeps its size.
    Owned first(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvSized"));
    Owned second(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, u"Local\\SvSized"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The 8192 requested by the second create is ignored. The mapping stays 352 bytes, so an
    // 8192-byte view fails.
    EXPECT_EQ(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 8192), nullptr);
}

// --- Across processes ---------------------------------------------------------------------------

// Takes the named mutex, reports through the ready event and waits to be killed.
SV_CHILD(kernel_hold_mutex) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Local\\SvAbandon");
    // Distinct return codes show which step failed. 4 comes back only if the child is not killed
    // within 60 s.
    if (!m || WaitForSingleObject(m, 20000) != WAIT_OBJECT_0) return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\SvAbandonReady");
    if (!ready || !SetEvent(ready)) return 3;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 4;
}

TEST_F(KernelTest, MutexHeldByAKilledProcessIsAbandonedToTheNextWaiter) {
    // Created before the child starts, so the child's OpenEventW finds it.
    Owned ready(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvAbandonReady"));
    svtest::Child child = svtest::startChild("kernel_hold_mutex");
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    Owned m(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Local\\SvAbandon"));
    ASSERT_NE(m.h, nullptr);
    // The child holds the mutex, so a zero-time wait times out.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    std::atomic<DWORD> result{0xDEAD};
    // The waiter starts before the kill so that it can be blocked when the child dies.
    std::thread waiter([&] {
        result = WaitForSingleObject(m, 20000);
        // Releases the ownership taken through abandonment, so the main thread can take the mutex
        // afterwards.
        if (result == WAIT_ABANDONED) ReleaseMutex(m);
    });
    svtest::killChild(child);
    // waitChild must report 128 + SIGKILL for the killed child.
    EXPECT_EQ(svtest::waitChild(child), 128 + SIGKILL);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
}

// Waits on the named auto-reset event and counts through the mapping.
SV_CHILD(kernel_event_waiter) {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, u"Local\\SvGo");
    HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvCount");
    if (!e || !map) return 2;
    auto* words = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Word 0 counts children that reached their wait; word 1 counts the ones released.
    InterlockedIncrement(&words[0]);  // waiting now
    DWORD r = WaitForSingleObject(e, 20000);
    if (r == WAIT_OBJECT_0) InterlockedIncrement(&words[1]);
    return r == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(KernelTest, AutoResetEventSetOnceReleasesOneWaitingProcess) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvGo"));
    Owned map(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Local\\SvCount"));
    auto* words = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    svtest::Child a = svtest::startChild("kernel_event_waiter");
    svtest::Child b = svtest::startChild("kernel_event_waiter");
    // The first set may come before both children block. Auto-reset keeps that signal for one
    // taker, so only one child is released either way.
    ASSERT_TRUE(svtest::waitFor([&] { return words[0] == 2; }, 20000));
    SetEvent(e);
    ASSERT_TRUE(svtest::waitFor([&] { return words[1] >= 1; }, 20000));
    // Exactly one release per set.
    EXPECT_EQ(words[1], 1);
    SetEvent(e);
    // The second set frees the other child, so both exit with 0.
    int ra = svtest::waitChild(a), rb = svtest::waitChild(b);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(words[1], 2);
    UnmapViewOfFile(const_cast<LONG*>(words));
}

// Adds to the shared word many times.
SV_CHILD(kernel_increment) {
    HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvCounter");
    if (!map) return 2;
    auto* words = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Each child adds 20000 to word 11.
    for (int i = 0; i < 20000; ++i) InterlockedIncrement(&words[11]);
    return 0;
}

TEST_F(KernelTest, InterlockedIncrementsOnASharedWordAreNotLost) {
    Owned map(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvCounter"));
    auto* words = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::vector<svtest::Child> children;
    for (int i = 0; i < 3; ++i) children.push_back(svtest::startChild("kernel_increment"));
    for (int i = 0; i < 20000; ++i) InterlockedIncrement(&words[11]);
    for (auto& c : children) EXPECT_EQ(svtest::waitChild(c), 0);
    // Three children plus the parent, each adding 20000: 4 * 20000 = 80000.
    EXPECT_EQ(words[11], 80000);
    UnmapViewOfFile(const_cast<LONG*>(words));
}

// Creates the mapping, writes a mark, then either stays until told to end or
// ends at once, as the argument says.
SV_CHILD(kernel_make_mapping) {
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvLife");
    // Returns 2 if the call opened an existing mapping instead of creating one.
    if (!map || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    auto* words = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    words[0] = 0x5F1C2D3E;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\SvLifeReady");
    if (!ready) return 3;
    SetEvent(ready);
    // With "stay" the child waits to be killed; otherwise it ends once ready is set.
    if (!args.empty() && args[0] == "stay") std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;  // ends without closing anything: the system closes for it
}

TEST_F(KernelTest, MappingLivesWhileAnotherProcessHoldsItAndIsFreshAfterwards) {
    Owned ready(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvLifeReady"));
    svtest::Child maker = svtest::startChild("kernel_make_mapping", {"stay"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    HANDLE map = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvLife");
    ASSERT_NE(map, nullptr);
    auto* view = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0x5F1C2D3E);

    // The creator dies; our handle keeps the object, and a create opens it.
    svtest::killChild(maker);
    // The child is reaped before the create, so its handles are gone.
    svtest::waitChild(maker);
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvLife");
    // Our handle and view kept the object alive, so this create opens it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto* view2 = static_cast<volatile LONG*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    EXPECT_EQ(view2[0], 0x5F1C2D3E);
    UnmapViewOfFile(const_cast<LONG*>(view2));
    CloseHandle(again);

    // Both holders gone: the next creator gets fresh memory.
    UnmapViewOfFile(const_cast<LONG*>(view));
    CloseHandle(map);
    // With no holder left, the name is gone.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvLife"), nullptr);
    // Exit code 0 requires a fresh create, not an open.
    EXPECT_EQ(svtest::runChild("kernel_make_mapping"), 0) << "the child must create, not open";
}

TEST_F(KernelTest, ObjectOfAProcessThatEndedWithoutClosingIsGone) {
    Owned ready(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvLifeReady"));
    // The child ends without "stay" and closes nothing itself.
    EXPECT_EQ(svtest::runChild("kernel_make_mapping"), 0);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\SvLife"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The object is also absent from the listing.
    for (const auto& o : sv::kernel::namedObjects()) EXPECT_NE(o.name, u"Local\\SvLife");
    // And the next creator in this process starts fresh.
    Owned map(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SvLife"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* view = static_cast<volatile LONG*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 352));
    EXPECT_EQ(view[0], 0);
    UnmapViewOfFile(const_cast<LONG*>(view));
}

TEST_F(KernelTest, EachHostRootHasItsOwnObjects) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SvPerRoot"));
    svtest::TempDir other;
    // Remembers the fixture's root, then switches to another one, where the same name is not
    // found.
    std::filesystem::path mine = root();
    sv::host::setRoot(other.path());
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\SvPerRoot"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Restores the fixture's root, so the original event is found again.
    sv::host::setRoot(mine);
    Owned again(OpenEventW(SYNCHRONIZE, FALSE, u"Local\\SvPerRoot"));
    EXPECT_NE(again.h, nullptr);
}

}  // namespace

namespace {
TEST_F(KernelTest, ControlToolListsNamedObjectsWithTheirHolders) {
    Owned e(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SonvariDataReady"));
    Owned m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 352, u"Local\\SonvariIPC"));
    std::string out;
    // Runs the host's control program with "objects" and captures what it prints.
    ASSERT_EQ(svtest::runProgram(svtest::binDir() / "sonvari-host", {"objects"}, &out), 0) << out;
    std::string pid = std::to_string(::getpid());
    // Each holder is shown as a pid followed by the executable's file name with ".exe" added.
    std::string leaf = svtest::selfExe().filename().string() + ".exe";
    // Exactly these two lines, tab-separated, are expected. Any other named object still open in
    // this process at this point would make the output differ.
    EXPECT_EQ(out, "Local\\SonvariDataReady\tevent\tholders=" + pid + " (" + leaf + ")\n" +
                       "Local\\SonvariIPC\tmapping\tsize=352\tholders=" + pid + " (" + leaf + ")\n");
}
}  // namespace
