// Apartments, the task allocator and class creation.
#include "platform/com.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/faults.h"
#include "platform/wstring.h"
#include "com_internal.h"

// ---------------------------------------------------------------------------
// Task allocator

LPVOID CoTaskMemAlloc(SIZE_T cb) noexcept {
    // A nonzero result from the com.taskmem fault point makes the allocation fail with null, just
    // as running out of memory would.
    if (sv::faults::take("com.taskmem") != 0) return nullptr;
    // A zero-byte request still gives a distinct block, as the task allocator does.
    return std::malloc(cb ? cb : 1);
}

// A zero size still yields a 1-byte block rather than freeing pv. When this returns null, from the
// fault point or from realloc, pv is left untouched and the caller still owns it.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) noexcept {
    if (sv::faults::take("com.taskmem") != 0) return nullptr;
    return std::realloc(pv, cb ? cb : 1);
}

// std::free ignores null, so CoTaskMemFree(nullptr) does nothing.
void CoTaskMemFree(LPVOID pv) noexcept { std::free(pv); }

// ---------------------------------------------------------------------------
// Apartments

namespace {
// The COM state of one thread: count is the number of successful initialise calls not yet matched
// by CoUninitialize, and type is the model the first of them fixed.
struct ThreadApartment {
    int count = 0;
    APTTYPE type = APTTYPE_CURRENT;
};
// Each thread has its own copy, so one thread's apartment never affects another's.
thread_local ThreadApartment t_apartment;

// Any flag outside this set is rejected with E_INVALIDARG. The multithreaded model is the absence
// of COINIT_APARTMENTTHREADED.
constexpr DWORD kKnownInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
}  // namespace

// The first call on a thread fixes the model and returns S_OK. Later calls with the same model
// only count up and return S_FALSE. For example, STA then STA then MTA gives S_OK, S_FALSE,
// RPC_E_CHANGED_MODE, leaves count at 2 and needs two CoUninitialize calls.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) noexcept {
    if (pvReserved != nullptr || (dwCoInit & ~kKnownInitFlags) != 0) return E_INVALIDARG;
    if (HRESULT hr = sv::faults::takeHr("com.initialize"); FAILED(hr)) return hr;
    const APTTYPE wanted = (dwCoInit & COINIT_APARTMENTTHREADED) ? APTTYPE_STA : APTTYPE_MTA;
    ThreadApartment& a = t_apartment;
    if (a.count == 0) {
        a.type = wanted;
        a.count = 1;
        return S_OK;
    }
    // A mismatched call is not counted, so the caller must not balance it with CoUninitialize.
    if (a.type != wanted) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) noexcept { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() noexcept {
    ThreadApartment& a = t_apartment;
    if (a.count == 0) return;  // unbalanced calls are ignored, as on Windows
    // When the last call is matched, the type goes back to APTTYPE_CURRENT, so the next initialise
    // may choose either model.
    if (--a.count == 0) a.type = APTTYPE_CURRENT;
}

// The qualifier is always NONE. An uninitialised thread gets APTTYPE_CURRENT together with
// CO_E_NOTINITIALIZED.
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) noexcept {
    if (!pAptType || !pAptQualifier) return E_INVALIDARG;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    if (t_apartment.count == 0) {
        *pAptType = APTTYPE_CURRENT;
        return CO_E_NOTINITIALIZED;
    }
    *pAptType = t_apartment.type;
    return S_OK;
}

namespace sv::com {

APTTYPE currentApartment() noexcept { return t_apartment.count ? t_apartment.type : APTTYPE_CURRENT; }
int initCount() noexcept { return t_apartment.count; }

// This is the check that class creation and marshalling make before they do anything else.
bool detail::apartmentReady() noexcept { return t_apartment.count > 0; }

// ---------------------------------------------------------------------------
// The host's own classes

namespace {
struct ClassTable {
    std::mutex mutex;
    std::unordered_map<GUID, HostFactory> classes;
};
ClassTable& classTable() {
    // The table is never deleted, so lookups stay valid during process exit.
    static ClassTable* table = new ClassTable;  // outlives static destructors of other modules
    return *table;
}

// The class object of a host class: creation goes straight to its factory.
class HostClassFactory final : public ComObject<IClassFactory> {
public:
    explicit HostClassFactory(HostFactory f) : factory_(std::move(f)) {}
    // Aggregation is refused before the factory runs, and *ppv is cleared first so every failure
    // leaves it null.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return callFactory(factory_, riid, ppv);
    }
    // There is no server lifetime to pin, so locking is a no-op.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // Converts anything the factory throws into an HRESULT (bad_alloc becomes E_OUTOFMEMORY,
    // anything else E_UNEXPECTED), so noexcept callers never end the process. It also nulls *ppv
    // on any failure.
    static HRESULT callFactory(const HostFactory& f, REFIID riid, void** ppv) noexcept {
        try {
            HRESULT hr = f(riid, ppv);
            if (FAILED(hr)) *ppv = nullptr;
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

private:
    HostFactory factory_;
};

// The factory is copied out under the lock and called only after the lock is released, so a
// factory may itself register or look up classes.
bool findHostClass(const CLSID& clsid, HostFactory* out) {
    ClassTable& t = classTable();
    std::lock_guard lock(t.mutex);
    auto it = t.classes.find(clsid);
    if (it == t.classes.end()) return false;
    *out = it->second;
    return true;
}
}  // namespace

// Registering an id again replaces its factory.
void registerHostClass(const CLSID& clsid, HostFactory factory) {
    ClassTable& t = classTable();
    std::lock_guard lock(t.mutex);
    t.classes[clsid] = std::move(factory);
}

void unregisterHostClass(const CLSID& clsid) {
    ClassTable& t = classTable();
    std::lock_guard lock(t.mutex);
    t.classes.erase(clsid);
}

bool isHostClass(const CLSID& clsid) {
    ClassTable& t = classTable();
    std::lock_guard lock(t.mutex);
    return t.classes.count(clsid) != 0;
}

// Each class gets its own fault point, so creation of a single class can be made to fail.
std::string createFaultPoint(const CLSID& clsid) { return "com.create." + guidToString(clsid); }

namespace {
// What CoCreateInstance and CoGetClassObject share: the checks, the fault
// point and finding the class. Exactly one of the outputs is filled.
HRESULT resolveClass(REFCLSID rclsid, DWORD ctx, HostFactory* hostFactory, ComPtr<IClassFactory>* classObject) {
    // An uninitialised thread fails with CO_E_NOTINITIALIZED before any fault point is consulted.
    if (!detail::apartmentReady()) return CO_E_NOTINITIALIZED;
    try {
        // Building the fault point name allocates, which is why bad_alloc is caught here.
        if (HRESULT hr = faults::takeHr(createFaultPoint(rclsid)); FAILED(hr)) return hr;
        // Every class on this host is served in process; asking only for
        // another context finds nothing registered.
        if ((ctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        // A host class shadows any in-process server registered under the same id.
        if (findHostClass(rclsid, hostFactory)) return S_OK;
        return detail::inprocClassObject(rclsid, classObject);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
}  // namespace

}  // namespace sv::com

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    sv::com::HostFactory host;
    sv::ComPtr<IClassFactory> factory;
    HRESULT hr = sv::com::resolveClass(rclsid, dwClsContext, &host, &factory);
    if (FAILED(hr)) return hr;
    // Only a host class leaves the class object empty. Its factory is then called directly, with
    // no class object created.
    if (!factory) {
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return sv::com::HostClassFactory::callFactory(host, riid, ppv);
    }
    try {
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    } catch (...) {
        hr = E_UNEXPECTED;  // a module's exception ends at the COM boundary
    }
    // This also clears any pointer a failing module wrote out.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                         LPVOID* ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only a null server info is accepted.
    if (pServerInfo) return E_INVALIDARG;  // no remote machines here
    sv::com::HostFactory host;
    sv::ComPtr<IClassFactory> factory;
    HRESULT hr = sv::com::resolveClass(rclsid, dwClsContext, &host, &factory);
    if (FAILED(hr)) return hr;
    if (!factory) {
        // A host class has no class object of its own, so one is made around its factory. The
        // caller then gets a real IClassFactory.
        factory = sv::makeCom<sv::com::HostClassFactory>(std::move(host));
        if (!factory) return E_OUTOFMEMORY;
    }
    // The caller's pointer carries its own reference from QueryInterface. The reference held by
    // the local ComPtr is dropped on return.
    return factory->QueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Text forms of ids

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) noexcept {
    // The output needs 38 characters plus a terminator. With a shorter buffer nothing is written
    // and 0 is returned. Otherwise the return is 39.
    constexpr int kChars = 38;
    if (!lpsz || cchMax < kChars + 1) return 0;
    const std::string text = sv::guidToString(rguid);
    // The text is widened one char at a time.
    for (int i = 0; i < kChars; ++i) lpsz[i] = static_cast<char16_t>(text[static_cast<std::size_t>(i)]);
    lpsz[kChars] = 0;
    return kChars + 1;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) noexcept {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(char16_t)));
    if (!*lplpsz) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) noexcept { return StringFromCLSID(rclsid, lplpsz); }

namespace {
HRESULT guidFromText(LPCOLESTR text, GUID* out, HRESULT bad) noexcept {
    if (!out) return E_INVALIDARG;
    // Null text is accepted as GUID_NULL and succeeds.
    if (!text) {
        *out = GUID_NULL;
        return S_OK;
    }
    try {
        auto g = sv::guidFromU16(std::u16string_view(text, sv::u16len(text)));
        // bad lets each caller report its own code: CO_E_CLASSSTRING for class ids, E_INVALIDARG
        // for interface ids.
        if (!g) return bad;
        *out = *g;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
}  // namespace

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) noexcept {
    return guidFromText(lpsz, pclsid, CO_E_CLASSSTRING);
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) noexcept { return guidFromText(lpsz, lpiid, E_INVALIDARG); }
