/*
 * Checks the COM layer against Windows results: GUID text, the ComObject base's counting and
 * identity, ComPtr ownership, the task allocator, per-thread apartments, classes registered in
 * process, marshalling a pointer between threads through a stream, and in-process servers loaded
 * from a registered shared library. Failures are forced through named fault points, which fixtures
 * clear in TearDown. Apartment state belongs to a thread, so most cases run on a fresh thread from
 * onNewThread and undo their initialisation before it ends. g_alive and the module's own live
 * count show that every object is destroyed once its last reference goes.
 */
#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <thread>
#include <vector>

#include "inproc/inproc_test_module.h"
#include "platform/com.h"
#include "platform/faults.h"
#include "platform/inproc.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

// Runs fn on a fresh thread (a thread with no apartment yet) and waits for it.
template <class F>
void onNewThread(F&& fn) {
    // Joining before returning keeps locals captured by reference valid and lets the thread's
    // expectations finish inside the test.
    std::thread t(std::forward<F>(fn));
    t.join();
}

// A test object with two interfaces; counts the live instances.
std::atomic<int> g_alive{0};
// The ComObject base supplies QueryInterface and one shared count for both interfaces. g_alive
// rises in the constructor and falls in the destructor, which is private so the object ends only
// through its last Release.
class TestObject final : public sv::ComObject<ITestValue, ITestName> {
public:
    TestObject() { ++g_alive; }
    int STDMETHODCALLTYPE Value() override { return value_; }
    void STDMETHODCALLTYPE SetValue(int v) override { value_ = v; }
    int STDMETHODCALLTYPE NameLength() override { return 4; }

private:
    ~TestObject() override { --g_alive; }
    int value_ = 7;
};

// Reads the count without changing it: with 2 references AddRef makes 3 and Release returns 2.
ULONG countOf(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The two ids differ only in the last byte; the fixture registers the first, never the second.
constexpr CLSID CLSID_HostTest = sv::guidLiteral("{0D1E2F30-4152-4637-A8B9-CADBECFD0E1F}");
constexpr CLSID CLSID_Unknown = sv::guidLiteral("{0D1E2F30-4152-4637-A8B9-CADBECFD0E20}");

// ---------------------------------------------------------------------------
// Interface ids and the object base

TEST(ComIds, LiteralsAndWellKnownIdsHaveWindowsValues) {
    // Being usable in static_assert shows guidLiteral is constexpr, and it also accepts the
    // unbraced form.
    static_assert(sv::guidLiteral("00000000-0000-0000-C000-000000000046").Data4[0] == 0xC0);
    EXPECT_EQ(sv::guidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(sv::guidToString(IID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");
    EXPECT_EQ(sv::guidToString(IID_IStream), "{0000000C-0000-0000-C000-000000000046}");
    EXPECT_EQ(sv::guidToString(CLSID_HostTest), "{0D1E2F30-4152-4637-A8B9-CADBECFD0E1F}");
    EXPECT_EQ(sv::iid_of<ITestValue>(), sv::iid_of<const ITestValue>());
    // The fault point name is com.create. followed by the braced uppercase CLSID.
    EXPECT_EQ(sv::com::createFaultPoint(CLSID_HostTest), "com.create.{0D1E2F30-4152-4637-A8B9-CADBECFD0E1F}");
}

TEST(ComIds, TextFormsAsStringFromGuid2Writes) {
    char16_t buf[64];
    // 38 characters plus the terminating zero give 39; a 38-unit buffer returns 0.
    EXPECT_EQ(StringFromGUID2(CLSID_HostTest, buf, 64), 39);
    EXPECT_EQ(std::u16string(buf), u"{0D1E2F30-4152-4637-A8B9-CADBECFD0E1F}");
    EXPECT_EQ(StringFromGUID2(CLSID_HostTest, buf, 38), 0);  // no room for the zero
    EXPECT_EQ(StringFromGUID2(CLSID_HostTest, buf, 39), 39);

    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_HostTest, &text), S_OK);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, CLSID_HostTest);
    CoTaskMemFree(text);

    EXPECT_EQ(CLSIDFromString(u"{0d1e2f30-4152-4637-a8b9-cadbecfd0e1f}", &back), S_OK);  // either case
    EXPECT_EQ(back, CLSID_HostTest);
    // Braces are required, and a ProgID is not resolved here, so both give CO_E_CLASSSTRING.
    EXPECT_EQ(CLSIDFromString(u"0D1E2F30-4152-4637-A8B9-CADBECFD0E1F", &back), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"Sonvari.Apo", &back), CO_E_CLASSSTRING);
    IID iid{};
    EXPECT_EQ(IIDFromString(u"{nonsense}", &iid), E_INVALIDARG);
    // A null string succeeds and yields GUID_NULL.
    EXPECT_EQ(CLSIDFromString(nullptr, &back), S_OK);
    EXPECT_EQ(back, GUID_NULL);
}

TEST(ComObject, QueryInterfaceKeepsIdentityAndCounts) {
    {
        auto obj = sv::makeCom<TestObject>();
        ASSERT_TRUE(obj);
        EXPECT_EQ(obj->refCount(), 1u);

        IUnknown* viaValue = nullptr;
        IUnknown* viaName = nullptr;
        ITestName* name = nullptr;
        ASSERT_EQ(static_cast<ITestValue*>(obj.Get())->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaValue)),
                  S_OK);
        ASSERT_EQ(obj->QueryInterface(IID_PPV_ARGS(&name)), S_OK);
        ASSERT_EQ(name->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaName)), S_OK);
        EXPECT_EQ(viaValue, viaName);  // one identity whatever the route
        EXPECT_EQ(name->NameLength(), 4);
        // Four references: obj, viaValue, name and viaName.
        EXPECT_EQ(obj->refCount(), 4u);

        // Preset to non-null to prove a failing QueryInterface clears the out pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(obj->QueryInterface(IID_IStream, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(obj->QueryInterface(IID_ITestValue, nullptr), E_POINTER);

        // Releases through any interface go to the one count.
        EXPECT_EQ(name->Release(), 3u);
        EXPECT_EQ(viaName->Release(), 2u);
        EXPECT_EQ(viaValue->Release(), 1u);
        EXPECT_EQ(g_alive.load(), 1);
    }
    EXPECT_EQ(g_alive.load(), 0);
}

// Four threads each make 20000 AddRef and Release pairs on one object; a count that ends at 1
// shows no update was lost.
TEST(ComObject, CountIsSafeAcrossThreads) {
    auto obj = sv::makeCom<TestObject>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([p = obj.Get()] {
            for (int i = 0; i < 20000; ++i) {
                p->AddRef();
                p->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(obj->refCount(), 1u);
    obj.Reset();
    EXPECT_EQ(g_alive.load(), 0);
}

// ---------------------------------------------------------------------------
// Smart pointer

TEST(ComPtr, CopiesMovesAndHandsOverReferences) {
    auto obj = sv::makeCom<TestObject>();
    // unknown() hands out the pointer without adding a reference, so countOf(raw) still reads
    // obj's single count.
    IUnknown* raw = obj->unknown();
    {
        sv::ComPtr<TestObject> copy = obj;
        EXPECT_EQ(countOf(raw), 2u);
        sv::ComPtr<TestObject> moved = std::move(copy);
        // The moved-from pointer is empty and the count stays at 2.
        EXPECT_FALSE(copy);
        EXPECT_EQ(countOf(raw), 2u);
        sv::ComPtr<ITestValue> base = moved;  // converting copy
        EXPECT_EQ(countOf(raw), 3u);
        base = nullptr;
        EXPECT_EQ(countOf(raw), 2u);
    }
    EXPECT_EQ(countOf(raw), 1u);

    // Raw pointer construction takes its own reference; Attach takes over one.
    sv::ComPtr<ITestValue> p(static_cast<ITestValue*>(obj.Get()));
    EXPECT_EQ(countOf(raw), 2u);
    ITestValue* detached = p.Detach();
    EXPECT_FALSE(p);
    EXPECT_EQ(countOf(raw), 2u);
    p.Attach(detached);
    EXPECT_EQ(countOf(raw), 2u);

    ITestValue* copied = nullptr;
    EXPECT_EQ(p.CopyTo(&copied), S_OK);
    EXPECT_EQ(countOf(raw), 3u);
    copied->Release();

    sv::ComPtr<ITestName> name;
    // As is a QueryInterface: success gives name a reference (3), failure leaves none empty and
    // the count unchanged.
    EXPECT_EQ(p.As(&name), S_OK);
    EXPECT_EQ(name->NameLength(), 4);
    sv::ComPtr<IStream> none;
    EXPECT_EQ(p.As(&none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    EXPECT_EQ(countOf(raw), 3u);
    // Reset returns the count left after its release, and 0 on an empty pointer.
    EXPECT_EQ(name.Reset(), 2u);
    EXPECT_EQ(p.Reset(), 1u);
    EXPECT_EQ(p.Reset(), 0u);  // empty

    // IID_PPV_ARGS on a smart pointer releases what it held before.
    sv::ComPtr<ITestValue> slot;
    // The second query releases what slot held, so the count is 2, not 3; SetValue through slot
    // shows through obj since both reach one object.
    ASSERT_EQ(obj->QueryInterface(IID_PPV_ARGS(&slot)), S_OK);
    ASSERT_EQ(obj->QueryInterface(IID_PPV_ARGS(&slot)), S_OK);
    EXPECT_EQ(countOf(raw), 2u);
    slot->SetValue(11);
    EXPECT_EQ(obj->Value(), 11);
}

// ---------------------------------------------------------------------------
// Task allocator

TEST(ComTaskMem, AllocatesReallocatesAndFailsOnDemand) {
    // A zero-size request still gives a pointer, and freeing null does nothing.
    void* zero = CoTaskMemAlloc(0);
    EXPECT_NE(zero, nullptr);
    CoTaskMemFree(zero);
    CoTaskMemFree(nullptr);

    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    CoTaskMemFree(p);

    // Count 1 makes only the next allocation return null.
    sv::faults::arm("com.taskmem", 1, 1);
    EXPECT_EQ(CoTaskMemAlloc(16), nullptr);
    void* after = CoTaskMemAlloc(16);
    EXPECT_NE(after, nullptr);
    CoTaskMemFree(after);
}

// ---------------------------------------------------------------------------
// Apartments

TEST(ComApartment, InitialisationResultsFollowWindows) {
    // Each step names the call, its flags, the expected result, and the init count and apartment
    // type after it; APTTYPE_CURRENT stands for no apartment. Repeating the same model gives
    // S_FALSE and raises the count; another model gives RPC_E_CHANGED_MODE and leaves it; a thread
    // may switch models only after fully uninitialising.
    enum Op { Init, Uninit };
    struct Step {
        Op op;
        DWORD flags;
        HRESULT expected;
        int countAfter;
        APTTYPE aptAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const DWORD sta = COINIT_APARTMENTTHREADED, mta = COINIT_MULTITHREADED;
    const std::vector<Case> cases = {
        {"mta twice", {{Init, mta, S_OK, 1, APTTYPE_MTA}, {Init, mta, S_FALSE, 2, APTTYPE_MTA}}},
        {"sta twice", {{Init, sta | COINIT_DISABLE_OLE1DDE, S_OK, 1, APTTYPE_STA}, {Init, sta, S_FALSE, 2, APTTYPE_STA}}},
        {"sta then mta",
         {{Init, sta, S_OK, 1, APTTYPE_STA}, {Init, mta, RPC_E_CHANGED_MODE, 1, APTTYPE_STA},
          {Uninit, 0, S_OK, 0, APTTYPE_CURRENT}}},
        {"mta then sta", {{Init, mta, S_OK, 1, APTTYPE_MTA}, {Init, sta, RPC_E_CHANGED_MODE, 1, APTTYPE_MTA}}},
        {"balanced then other model",
         {{Init, sta, S_OK, 1, APTTYPE_STA}, {Init, sta, S_FALSE, 2, APTTYPE_STA},
          {Uninit, 0, S_OK, 1, APTTYPE_STA}, {Uninit, 0, S_OK, 0, APTTYPE_CURRENT},
          {Init, mta, S_OK, 1, APTTYPE_MTA}}},
        {"extra uninitialise ignored",
         {{Uninit, 0, S_OK, 0, APTTYPE_CURRENT}, {Init, mta, S_OK, 1, APTTYPE_MTA}}},
        {"unknown flag", {{Init, 0x100, E_INVALIDARG, 0, APTTYPE_CURRENT}}},
    };
    for (const Case& c : cases) {
        onNewThread([&] {
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                if (s.op == Init)
                    EXPECT_EQ(CoInitializeEx(nullptr, s.flags), s.expected) << c.name << " step " << i;
                else
                    CoUninitialize();
                EXPECT_EQ(sv::com::initCount(), s.countAfter) << c.name << " step " << i;
                EXPECT_EQ(sv::com::currentApartment(), s.aptAfter) << c.name << " step " << i;
            }
            while (sv::com::initCount() > 0) CoUninitialize();
        });
    }

    onNewThread([] {
        int reserved = 0;
        // A non-null reserved argument is refused with E_INVALIDARG.
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the single-threaded apartment
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    });
}

TEST(ComApartment, ApartmentsArePerThread) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The inner thread gets its own multithreaded apartment while the outer keeps its
        // single-threaded one.
        onNewThread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); CoUninitialize(); });
        EXPECT_EQ(sv::com::currentApartment(), APTTYPE_STA);
        CoUninitialize();
    });
}

TEST(ComApartment, InitialisationCanBeMadeToFail) {
    onNewThread([] {
        // A forced failure leaves the count at 0, and the next call succeeds normally.
        sv::faults::arm("com.initialize", E_OUTOFMEMORY, 1);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
        EXPECT_EQ(sv::com::initCount(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

// ---------------------------------------------------------------------------
// Class creation

class ComClassTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        // Creation makes a TestObject and queries it; when the query fails, the ComPtr drops the
        // only reference, so no object outlives a refused interface.
        sv::com::registerHostClass(CLSID_HostTest, [](REFIID riid, void** ppv) -> HRESULT {
            auto obj = sv::makeCom<TestObject>();
            if (!obj) return E_OUTOFMEMORY;
            return obj->QueryInterface(riid, ppv);
        });
    }
    void TearDown() override {
        sv::com::unregisterHostClass(CLSID_HostTest);
        // Clearing fault points keeps one test's armed failures from reaching the next.
        sv::faults::clearAll();
        HostRootTest::TearDown();
    }
};

TEST_F(ComClassTest, HostClassesAreCreatedOnlyInsideAnApartment) {
    onNewThread([] {
        sv::ComPtr<ITestValue> value;
        // Creation without an apartment fails with CO_E_NOTINITIALIZED.
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value)), CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value)), S_OK);
        EXPECT_EQ(value->Value(), 7);
        // A count of 1 shows the caller holds the only reference.
        EXPECT_EQ(countOf(value.Get()), 1u);
        value.Reset();
        EXPECT_EQ(g_alive.load(), 0);
        CoUninitialize();
        // Use after the apartment has ended fails like never having had one.
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value)), CO_E_NOTINITIALIZED);
        EXPECT_FALSE(value);
    });
}

TEST_F(ComClassTest, CreationResultsAndFailureSwitch) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        struct Case {
            const char* name;
            CLSID clsid;
            DWORD ctx;
            bool outer;
            IID iid;
            HRESULT expected;
        };
        auto obj = sv::makeCom<TestObject>();
        // Host classes count as in-process only, so a local-server-only context finds nothing; any
        // outer unknown is refused as aggregation.
        const Case cases[] = {
            {"found", CLSID_HostTest, CLSCTX_INPROC_SERVER, false, IID_ITestName, S_OK},
            {"unknown class", CLSID_Unknown, CLSCTX_ALL, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
            {"only out of process", CLSID_HostTest, CLSCTX_LOCAL_SERVER, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
            {"aggregation", CLSID_HostTest, CLSCTX_ALL, true, IID_IUnknown, CLASS_E_NOAGGREGATION},
            {"interface refused", CLSID_HostTest, CLSCTX_ALL, false, IID_IStream, E_NOINTERFACE},
        };
        for (const Case& c : cases) {
            void* out = reinterpret_cast<void*>(1);
            HRESULT hr = CoCreateInstance(c.clsid, c.outer ? obj->unknown() : nullptr, c.ctx, c.iid, &out);
            EXPECT_EQ(hr, c.expected) << c.name;
            // The out pointer is null exactly when the call fails.
            EXPECT_EQ(out == nullptr, FAILED(hr)) << c.name;
            if (out) static_cast<IUnknown*>(out)->Release();
        }
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
        obj.Reset();
        EXPECT_EQ(g_alive.load(), 0);  // refused interfaces leave no object behind

        // The switch fails the next N creations of that class only.
        sv::faults::arm(sv::com::createFaultPoint(CLSID_HostTest), REGDB_E_CLASSNOTREG, 2);
        sv::ComPtr<IUnknown> unk;
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), REGDB_E_CLASSNOTREG);
        sv::ComPtr<IClassFactory> factory;
        EXPECT_EQ(CoGetClassObject(CLSID_HostTest, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&factory)), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), S_OK);
        unk.Reset();

        // The class object of a host class creates the same objects.
        ASSERT_EQ(CoGetClassObject(CLSID_HostTest, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&factory)), S_OK);
        sv::ComPtr<ITestValue> value;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&value)), S_OK);
        EXPECT_EQ(value->Value(), 7);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);

        sv::com::unregisterHostClass(CLSID_HostTest);
        EXPECT_FALSE(sv::com::isHostClass(CLSID_HostTest));
        EXPECT_EQ(CoCreateInstance(CLSID_HostTest, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), REGDB_E_CLASSNOTREG);
        CoUninitialize();
    });
    EXPECT_EQ(g_alive.load(), 0);
}

// ---------------------------------------------------------------------------
// Marshalling between threads

TEST(ComMarshal, PointerCrossesThreadsExactlyOnce) {
    // The stream is made on a multithreaded-apartment thread and read on a single-threaded one.
    // The extra AddRef on the stream keeps it alive after the first CoGetInterfaceAndReleaseStream
    // releases it, so the second read finds its data already taken and fails with STG_E_READFAULT.
    auto obj = sv::makeCom<TestObject>();
    IUnknown* raw = obj->unknown();
    IStream* stream = nullptr;
    onNewThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), S_OK);
        CoUninitialize();
    });
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(countOf(raw), 2u);  // the stream holds the marshalled reference
    stream->AddRef();              // keep the stream to try it a second time

    onNewThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        sv::ComPtr<ITestName> name;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&name)), S_OK);
        EXPECT_EQ(name->NameLength(), 4);
        EXPECT_EQ(countOf(raw), 2u);  // the marshalled reference moved into `name`
        name.Reset();
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_PPV_ARGS(&name)), STG_E_READFAULT);
        EXPECT_FALSE(name);
        CoUninitialize();
    });
    // Back to 1 shows the stream no longer holds the object.
    EXPECT_EQ(countOf(raw), 1u);
}

// Every failing path, and releasing the stream unread, must drop the marshalled reference so the
// count returns to 1.
TEST(ComMarshal, FailuresGiveTheReferenceBack) {
    auto obj = sv::makeCom<TestObject>();
    IUnknown* raw = obj->unknown();
    onNewThread([&] {
        IStream* stream = nullptr;
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IStream, raw, &stream), E_NOINTERFACE);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, nullptr, &stream), E_INVALIDARG);
        sv::faults::arm("com.marshal", E_OUTOFMEMORY, 1);
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), E_OUTOFMEMORY);
        EXPECT_EQ(countOf(raw), 1u);

        // Released without unmarshalling.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), S_OK);
        EXPECT_EQ(countOf(raw), 2u);
        stream->Release();
        EXPECT_EQ(countOf(raw), 1u);

        // Unmarshalled on a thread without COM: fails, stream released anyway.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), S_OK);
        // The unmarshal fails without an apartment, yet the stream is still released.
        onNewThread([&] {
            void* out = nullptr;
            EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_ITestValue, &out), CO_E_NOTINITIALIZED);
            EXPECT_EQ(out, nullptr);
        });
        EXPECT_EQ(countOf(raw), 1u);

        // Asked for an interface the object lacks.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), S_OK);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IStream, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(countOf(raw), 1u);

        sv::faults::arm("com.unmarshal", E_FAIL, 1);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ITestValue, raw, &stream), S_OK);
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_ITestValue, &out), E_FAIL);
        EXPECT_EQ(countOf(raw), 1u);
        CoUninitialize();
    });
    sv::faults::clearAll();
}

// ---------------------------------------------------------------------------
// In-process servers

namespace inproc {

std::filesystem::path testModule() { return svtest::binDir() / "libsv_test_inproc.so"; }

bool moduleLoaded() {
    // RTLD_NOLOAD only reports whether the library is already loaded, and dlclose undoes the
    // reference that dlopen added.
    void* h = dlopen(testModule().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Live objects of the test module, -1 when it is not loaded.
int objectsAlive() {
    void* h = dlopen(testModule().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return -1;
    auto fn = reinterpret_cast<TestObjectsAliveFn>(dlsym(h, "TestObjectsAlive"));
    int n = fn ? fn() : -1;
    dlclose(h);
    return n;
}

const std::u16string kValueKey = u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(CLSID_TestInprocValue);

class ComInprocTest : public svtest::HostRootTest {
protected:
    // Fails at once when the test module was not built, then joins the multithreaded apartment per
    // test; TearDown leaves it and unloads modules no longer in use.
    void SetUp() override {
        HostRootTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists(testModule())) << testModule();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        CoFreeUnusedLibraries();
        sv::faults::clearAll();
        HostRootTest::TearDown();
    }
};

TEST_F(ComInprocTest, RegistrationWritesInprocServer32AndRemovesIt) {
    // Registration writes the class's name and InprocServer32 entry with the canonical module path
    // and the Both threading model, and unregistering twice still succeeds.
    ASSERT_EQ(sv::com::registerServer(testModule()), S_OK);
    EXPECT_EQ(sv::reg::readString(HKEY_LOCAL_MACHINE, kValueKey, u""), u"Sonvari test value");
    auto info = sv::com::inprocServer(CLSID_TestInprocValue);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::filesystem::path(sv::toUtf8(info->path)), std::filesystem::canonical(testModule()));
    EXPECT_EQ(info->threadingModel, u"Both");
    EXPECT_FALSE(moduleLoaded());  // registration loads the module only for the call

    ASSERT_EQ(sv::com::unregisterServer(testModule()), S_OK);
    EXPECT_FALSE(sv::reg::keyExists(HKEY_LOCAL_MACHINE, kValueKey));
    EXPECT_FALSE(sv::com::inprocServer(CLSID_TestInprocValue));
    EXPECT_EQ(sv::com::unregisterServer(testModule()), S_OK);  // nothing left to remove

    // regsvr32's failures: no module, no export.
    EXPECT_EQ(sv::com::registerServer(testModule().parent_path() / "libsv_missing.so"),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(sv::com::registerServer(svtest::binDir() / "libsv_platform.so"), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
}

TEST_F(ComInprocTest, ObjectsAreCreatedByClassIdAndTheModuleStaysWhileUsed) {
    sv::ComPtr<ITestValue> value;
    // Value 42 and NameLength 5 tell the module's object apart from TestObject's 7 and 4.
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value)), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(sv::com::registerServer(testModule()), S_OK);

    ASSERT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&value)), S_OK);
    EXPECT_EQ(value->Value(), 42);
    sv::ComPtr<ITestName> name;
    ASSERT_EQ(value.As(&name), S_OK);
    EXPECT_EQ(name->NameLength(), 5);
    EXPECT_TRUE(moduleLoaded());
    EXPECT_EQ(objectsAlive(), 1);
    ASSERT_EQ(sv::com::loadedServers().size(), 1u);

    // Objects alive: the module says it is in use and stays.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(moduleLoaded());
    name.Reset();
    value.Reset();

    // A server lock keeps it too, until unlocked.
    sv::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestInprocValue, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(moduleLoaded());
    ASSERT_EQ(CoGetClassObject(CLSID_TestInprocValue, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&factory)), S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();

    // With no objects and no lock the module is unloaded and leaves the loaded-server list.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(moduleLoaded());
    EXPECT_TRUE(sv::com::loadedServers().empty());

    // Loaded again on the next creation.
    ASSERT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value)), S_OK);
    value->SetValue(3);
    EXPECT_EQ(value->Value(), 3);
}

TEST_F(ComInprocTest, CreationFailuresKeepWindowsResults) {
    ASSERT_EQ(sv::com::registerServer(testModule()), S_OK);
    const std::u16string otherKey = u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(CLSID_TestInprocOther);
    const std::u16string module = sv::fromUtf8(testModule().string());
    sv::ComPtr<IUnknown> unk;

    // The module is asked for a class it does not serve.
    ASSERT_EQ(sv::reg::writeString(HKEY_LOCAL_MACHINE, otherKey + u"\\InprocServer32", u"", module), ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocOther, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)),
              CLASS_E_CLASSNOTAVAILABLE);
    // A registration naming a missing file, or a library that is no server.
    ASSERT_EQ(sv::reg::writeString(HKEY_LOCAL_MACHINE, otherKey + u"\\InprocServer32", u"",
                                   sv::fromUtf8((svtest::binDir() / "libsv_missing.so").string())),
              ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocOther, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    ASSERT_EQ(sv::reg::writeString(HKEY_LOCAL_MACHINE, otherKey + u"\\InprocServer32", u"",
                                   sv::fromUtf8((svtest::binDir() / "libsv_platform.so").string())),
              ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocOther, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), CO_E_ERRORINDLL);

    // Objects the module refuses, aggregation, and the failure switch.
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), S_OK);
    unk.Reset();
    sv::ComPtr<IStream> stream;
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&stream)), E_NOINTERFACE);
    auto outer = sv::makeCom<TestObject>();
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocValue, outer->unknown(), CLSCTX_ALL, IID_PPV_ARGS(&unk)),
              CLASS_E_NOAGGREGATION);
    // The class's fault point fails one creation with E_ACCESSDENIED.
    sv::faults::arm(sv::com::createFaultPoint(CLSID_TestInprocValue), E_ACCESSDENIED, 1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), E_ACCESSDENIED);
    EXPECT_FALSE(unk);
    EXPECT_EQ(objectsAlive(), 0);  // refused interfaces left no object in the module
}

// Exit code 2 means no apartment, 3 a failed creation, otherwise the object's value.
SV_CHILD(create_inproc_value) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    int result = 0;
    {
        sv::ComPtr<ITestValue> value;
        HRESULT hr = CoCreateInstance(CLSID_TestInprocValue, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&value));
        result = FAILED(hr) ? 3 : value->Value();
    }
    CoUninitialize();
    return result;
}

TEST_F(ComInprocTest, RegistrationIsSeenByAnotherProcess) {
    ASSERT_EQ(sv::com::registerServer(testModule()), S_OK);
    // The child sees the registration (42) and, after unregistering, fails to create (3).
    EXPECT_EQ(svtest::runChild("create_inproc_value"), 42);
    ASSERT_EQ(sv::com::unregisterServer(testModule()), S_OK);
    EXPECT_EQ(svtest::runChild("create_inproc_value"), 3);
}

}  // namespace inproc

}  // namespace
