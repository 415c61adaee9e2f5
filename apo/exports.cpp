// The module's class factory and its four exports.
#include <cstring>
#include <new>

#include "apo/sonvari_apo.h"
#include "platform/inproc.h"
#include "platform/registry.h"

namespace {

// Counts LockServer(TRUE) calls not yet undone; DllCanUnloadNow reports the module busy while this
// or the object count is above zero.
std::atomic<long> g_serverLocks{0};

// One static instance, g_factory, serves every request, so AddRef and Release keep no count and
// never delete it.
class SonvariAPOFactory final : public IClassFactory {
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
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* apo = new (std::nothrow) SonvariAPO();
        if (!apo) return E_OUTOFMEMORY;
        // The new object starts with a count of 1. A granted interface raises it to 2, and the
        // Release below leaves exactly the caller's reference.
        HRESULT hr = apo->QueryInterface(riid, ppv);
        apo->Release();  // a refused interface destroys the new object
        return hr;
    }
    // Windows keeps a module in memory while a server lock is held.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // An unlock that arrives while the count reads zero is ignored rather than taking the
        // count below zero.
        if (lock)
            g_serverLocks.fetch_add(1);
        else if (g_serverLocks.load() > 0)
            g_serverLocks.fetch_sub(1);
        return S_OK;
    }
};

SonvariAPOFactory g_factory;

// Built once on first use: the HKLM class key, with the class GUID's text appended.
const std::u16string& classKey() {
    static const std::u16string key = u"SOFTWARE\\Classes\\CLSID\\" + sv::guidToU16(CLSID_SonvariAPO);
    return key;
}

HRESULT writeString(const std::u16string& subKey, const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    // Creates the key, or opens it if present, in the 64-bit registry view. A null name sets the
    // key's default value.
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                nullptr, &key, nullptr);
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
    // The byte count includes the terminating null, so an 11-character value is written as 24
    // bytes.
    s = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

}  // namespace

// Only this class's CLSID is served, always with the same static factory. On either failure *ppv
// is set to null.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    if (rclsid != CLSID_SonvariAPO) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        g_factory.AddRef();
        *ppv = static_cast<IClassFactory*>(&g_factory);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The module must stay loaded while an object or a server lock exists: its
// code is still in use.
STDAPI DllCanUnloadNow() {
    return sonvariApoModuleLocks().load() == 0 && g_serverLocks.load() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    // The module's own file is found from the address of this function, and a path longer than 260
    // characters is cut to 260.
    std::u16string path = sv::com::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    if (path.size() > 260) path.resize(260);
    // Three values are written in order. The first failure returns at once and leaves any values
    // already written in place.
    HRESULT hr = writeString(classKey(), nullptr, u"Sonvari APO");
    if (FAILED(hr)) return hr;
    const std::u16string server = classKey() + u"\\InprocServer32";
    hr = writeString(server, nullptr, path);
    if (FAILED(hr)) return hr;
    return writeString(server, u"ThreadingModel", u"Both");
}

STDAPI DllUnregisterServer() {
    LSTATUS s = RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey().c_str());
    // A key that is already gone counts as success, so unregistering twice does not fail.
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}
