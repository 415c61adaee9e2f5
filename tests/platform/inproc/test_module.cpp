// A small in-process server for the host's COM tests: one class with a value,
// counting its live objects and server locks so that DllCanUnloadNow can
// answer truthfully.
#include <atomic>
#include <string>

#include "inproc_test_module.h"
#include "platform/inproc.h"
#include "platform/registry.h"

namespace {

// Live ValueObject count. The constructor adds one and the destructor takes one away, so this
// counts objects that have not yet been destroyed. DllCanUnloadNow and TestObjectsAlive both read
// it.
std::atomic<int> g_objects{0};
// Net count of LockServer calls: TRUE adds one and FALSE subtracts one. DllCanUnloadNow allows
// unloading only when this is exactly zero.
std::atomic<int> g_locks{0};

// Registry path of the value class, built from its class id. DllRegisterServer writes under it and
// DllUnregisterServer deletes the whole tree.
const std::u16string kClassKey = u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(CLSID_TestInprocValue);

class ValueObject final : public sv::ComObject<ITestValue, ITestName> {
public:
    ValueObject() { ++g_objects; }
    int STDMETHODCALLTYPE Value() override { return value_; }
    void STDMETHODCALLTYPE SetValue(int v) override { value_ = v; }
    int STDMETHODCALLTYPE NameLength() override { return 5; }

private:
    // Private, so clients cannot delete the object directly. The decrement here is what lets the
    // live count fall when the object is destroyed.
    ~ValueObject() override { --g_objects; }
    // Each new object reports 42 from Value until SetValue changes it.
    int value_ = 42;
};

// One static factory; its count is not tracked (it lives as long as the module).
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The reference count is fixed at 1 because the factory is the static g_factory, which lives
    // as long as the module. No Release ever destroys it, and no AddRef needs tracking.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused. *ppv was already nulled, so the caller gets no pointer back.
        if (outer) return CLASS_E_NOAGGREGATION;
        auto obj = sv::makeCom<ValueObject>();
        if (!obj) return E_OUTOFMEMORY;
        // Hands out the interface the caller asked for, not the object pointer itself. An
        // interface the object lacks shows up in the returned HRESULT.
        return obj->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Unlocks subtract even when no lock is held.
        g_locks += lock ? 1 : -1;
        return S_OK;
    }
};
Factory g_factory;

// Creates or opens the key in the 64-bit view of HKEY_LOCAL_MACHINE and stores one REG_SZ value
// there; a null name sets the key's default value. The byte size includes the terminating null, so
// "abc" is stored as (3 + 1) * 2 = 8 bytes. The key is closed whether or not the set succeeds, and
// the first failing status is returned.
LSTATUS writeSz(const std::u16string& key, const char16_t* name, const std::u16string& data) {
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return st;
    st = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
    RegCloseKey(k);
    return st;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only the value class is served. CLSID_TestInprocOther, or any other id, gets
    // CLASS_E_CLASSNOTAVAILABLE and a null *ppv.
    if (rclsid != CLSID_TestInprocValue) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// S_OK only when no object is alive and the lock count is zero; S_FALSE otherwise.
STDAPI DllCanUnloadNow() { return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    // The path of the module containing this very function is what InprocServer32 points at.
    const std::u16string self = sv::com::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    if (LSTATUS st = writeSz(kClassKey, nullptr, u"Sonvari test value"); st != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(st);
    if (LSTATUS st = writeSz(kClassKey + u"\\InprocServer32", nullptr, self); st != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(st);
    // ThreadingModel "Both". The result of this last write becomes the function's result.
    return HRESULT_FROM_WIN32(writeSz(kClassKey + u"\\InprocServer32", u"ThreadingModel", u"Both"));
}

STDAPI DllUnregisterServer() {
    LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey.c_str());
    // A missing key counts as success, so unregistering twice still returns S_OK.
    return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(st);
}

// Exported with default visibility so tests can look it up by name and call it through
// TestObjectsAliveFn.
extern "C" __attribute__((visibility("default"))) int TestObjectsAlive() { return g_objects.load(); }
