// In-process servers: modules found through their class registration, loaded
// with dlopen and kept loaded until CoFreeUnusedLibraries finds that they
// agree to go (DllCanUnloadNow).
#include "platform/inproc.h"

#include <dlfcn.h>

#include <mutex>

#include "com_internal.h"
#include "platform/hostroot.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace sv::com {
namespace {

// The path is the UTF-8 text from the registry and serves as the module's identity, so two
// spellings of one file become two entries.
struct Module {
    std::string path;
    void* handle = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
};

// Recursive: a module may create other classes while the host is inside one
// of its exports.
struct ModuleTable {
    std::recursive_mutex mutex;
    std::vector<Module> modules;
};
ModuleTable& moduleTable() {
    static ModuleTable* t = new ModuleTable;  // modules stay loaded to the end of the process
    return *t;
}

std::u16string classKey(const CLSID& clsid) { return u"CLSID\\" + guidToU16(clsid) + u"\\InprocServer32"; }

void* openModule(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so unresolved ones fail here and not at a later
    // call. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        sv::host::log("com: cannot load module '" + path + "': " + (why ? why : "unknown reason"));
    }
    return handle;
}

template <class Fn>
Fn exportOf(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Calls a module's export; C++ exceptions do not cross a COM boundary.
template <class Call>
HRESULT guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Loads the module only for this one call and unloads it afterwards; the module table never sees
// it.
HRESULT callRegistration(const std::filesystem::path& module, const char* exportName) {
    void* handle = openModule(module.string());
    if (!handle) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    auto fn = exportOf<LPFNREGISTERSERVER>(handle, exportName);
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (fn) {
        // As regsvr32 does, with an apartment of its own when the thread has none.
        HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        hr = guarded([&] { return fn(); });
        // Only an initialization this call made itself is undone, so a caller's apartment
        // survives.
        if (SUCCEEDED(init)) CoUninitialize();
    }
    dlclose(handle);
    return hr;
}

}  // namespace

// The key's default value must be a non-empty REG_SZ or REG_EXPAND_SZ. A missing ThreadingModel
// gives an empty string.
std::optional<InprocServerInfo> inprocServer(const CLSID& clsid) {
    const std::u16string key = classKey(clsid);
    auto value = sv::reg::readValue(HKEY_CLASSES_ROOT, key, u"");
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    InprocServerInfo info;
    info.path = sv::reg::bytesToString(value->data);
    if (info.path.empty()) return std::nullopt;
    info.threadingModel = sv::reg::readString(HKEY_CLASSES_ROOT, key, u"ThreadingModel").value_or(u"");
    return info;
}

HRESULT registerServer(const std::filesystem::path& module) { return callRegistration(module, "DllRegisterServer"); }

HRESULT unregisterServer(const std::filesystem::path& module) {
    return callRegistration(module, "DllUnregisterServer");
}

std::vector<std::filesystem::path> loadedServers() {
    ModuleTable& t = moduleTable();
    std::lock_guard lock(t.mutex);
    std::vector<std::filesystem::path> out;
    for (const Module& m : t.modules) out.emplace_back(m.path);
    return out;
}

// Resolves links through canonical. If that fails, it falls back to an absolute path, and a null
// or unknown address gives an empty string.
std::u16string modulePathOf(const void* address) {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) p = std::filesystem::absolute(info.dli_fname, ec);
    return fromUtf8(p.string());
}

HRESULT detail::inprocClassObject(const CLSID& clsid, ComPtr<IClassFactory>* out) {
    out->Reset();
    auto server = inprocServer(clsid);
    if (!server) return REGDB_E_CLASSNOTREG;
    const std::string path = toUtf8(server->path);

    ModuleTable& t = moduleTable();
    // The lock is held across DllGetClassObject. It is recursive, so a module that creates another
    // class from inside that call on the same thread does not deadlock.
    std::lock_guard lock(t.mutex);
    Module* module = nullptr;
    for (Module& m : t.modules)
        if (m.path == path) module = &m;
    if (!module) {
        Module m;
        m.path = path;
        m.handle = openModule(path);
        // A failed load leaves no entry, so the next request tries again.
        if (!m.handle) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        m.getClassObject = exportOf<LPFNGETCLASSOBJECT>(m.handle, "DllGetClassObject");
        m.canUnloadNow = exportOf<LPFNCANUNLOADNOW>(m.handle, "DllCanUnloadNow");
        if (!m.getClassObject) {
            sv::host::log("com: module '" + path + "' does not export DllGetClassObject");
            dlclose(m.handle);
            return CO_E_ERRORINDLL;
        }
        t.modules.push_back(m);
        module = &t.modules.back();
    }
    // The function pointer is copied because a nested creation during the call may grow the vector
    // and move the Module.
    LPFNGETCLASSOBJECT get = module->getClassObject;
    HRESULT hr =
        guarded([&] { return get(clsid, iid_of<IClassFactory>(), reinterpret_cast<void**>(out->GetAddressOf())); });
    if (FAILED(hr)) {
        *out->GetAddressOf() = nullptr;  // whatever a failing module left there is not a reference
        return hr;
    }
    // A success with a null object is reported as E_NOINTERFACE.
    return *out ? hr : E_NOINTERFACE;
}

}  // namespace sv::com

void CoFreeUnusedLibraries() noexcept {
    sv::com::ModuleTable& t = sv::com::moduleTable();
    std::lock_guard lock(t.mutex);
    // The index advances only when a module is kept, because erase moves the next module into slot
    // i.
    for (std::size_t i = 0; i < t.modules.size();) {
        sv::com::Module& m = t.modules[i];
        // A module without DllCanUnloadNow can never say it is unused.
        if (m.canUnloadNow && sv::com::guarded([&] { return m.canUnloadNow(); }) == S_OK) {
            dlclose(m.handle);
            t.modules.erase(t.modules.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}
