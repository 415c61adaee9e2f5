#pragma once
// COM of the simulated host: IUnknown with Windows' vtable layout, interface
// ids, our smart pointer, a reference-counting base for objects, the task
// allocator, apartments, class creation (the host's own classes and in-process
// servers found through the registry) and interface marshalling between
// threads.
//
// On x86-64 Linux there is one calling convention, so STDMETHODCALLTYPE is
// empty; an interface is a class of pure virtual functions and no data, whose
// vtable holds the methods in declaration order exactly as Windows' does. No
// interface declares a destructor slot.
#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/guid.h"
#include "platform/wintypes.h"

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

using LPVOID = void*;
using LPCVOID = const void*;
using SIZE_T = std::size_t;
using LPOLESTR = char16_t*;
using LPCOLESTR = const char16_t*;
using LPCLSID = CLSID*;
using LPIID = IID*;

// ---------------------------------------------------------------------------
// Interface ids

namespace sv {
namespace detail {
consteval std::uint32_t hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
    throw "not a hexadecimal digit";  // makes a bad literal a compile error
}
consteval std::uint32_t hexField(const char* s, int from, int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | hexDigit(s[from + i]);
    return v;
}
}  // namespace detail

// A GUID from its text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces allowed),
// checked at compile time.
template <std::size_t N>
consteval GUID guidLiteral(const char (&text)[N]) {
    static_assert(N == 37 || N == 39, "a GUID literal has 36 characters, or 38 with braces");
    const char* s = N == 39 ? text + 1 : text;
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "misplaced '-' in a GUID literal";
    if (N == 39 && (text[0] != '{' || text[37] != '}')) throw "unbalanced braces in a GUID literal";
    GUID g{};
    g.Data1 = detail::hexField(s, 0, 8);
    g.Data2 = static_cast<std::uint16_t>(detail::hexField(s, 9, 4));
    g.Data3 = static_cast<std::uint16_t>(detail::hexField(s, 14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(detail::hexField(s, 19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(detail::hexField(s, 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(detail::hexField(s, 24 + 2 * i, 2));
    return g;
}

// The id of an interface type, declared next to the interface with
// SV_INTERFACE_ID. Interfaces derived from another one than IUnknown name
// their parent with SV_INTERFACE_PARENT so that QueryInterface finds it too.
template <class T>
struct InterfaceId;
template <class T>
struct InterfaceParent {
    using type = void;
};
// By value: ids are never objects of their own, so no module carries a shared
// (unique) symbol for one, which would keep it from being unloaded.
template <class T>
constexpr IID iid_of() noexcept {
    return InterfaceId<std::remove_cv_t<T>>::get();
}

}  // namespace sv

#define SV_INTERFACE_ID(Iface, text)                                               \
    template <>                                                                    \
    struct sv::InterfaceId<Iface> {                                                \
        static constexpr IID get() noexcept { return ::sv::guidLiteral(text); }   \
    };                                                                             \
    constexpr IID IID_##Iface = ::sv::InterfaceId<Iface>::get()

#define SV_INTERFACE_PARENT(Iface, Parent) \
    template <>                            \
    struct sv::InterfaceParent<Iface> {    \
        using type = Parent;               \
    }

// ---------------------------------------------------------------------------
// IUnknown and IClassFactory

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // Typed form: p->QueryInterface(&other).
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(sv::iid_of<Q>(), reinterpret_cast<void**>(pp));
    }

protected:
    ~IUnknown() = default;  // objects end through Release, never delete
};
SV_INTERFACE_ID(IUnknown, "00000000-0000-0000-C000-000000000046");
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
SV_INTERFACE_ID(IClassFactory, "00000001-0000-0000-C000-000000000046");

// Only the sequential part of a stream is declared: the marshalling stream is
// all the program handles, and it only passes it on and releases it.
struct ISequentialStream : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};
SV_INTERFACE_ID(ISequentialStream, "0C733A30-2A1C-11CE-ADE5-00AA0044773D");

struct IStream : ISequentialStream {};
SV_INTERFACE_ID(IStream, "0000000C-0000-0000-C000-000000000046");
SV_INTERFACE_PARENT(IStream, ISequentialStream);
using LPSTREAM = IStream*;

// IID_PPV_ARGS(&p) for a raw interface pointer or an sv::ComPtr.
#define IID_PPV_ARGS(pp) ::sv::detail::ppvIid(pp), ::sv::detail::ppvSlot(pp)

// ---------------------------------------------------------------------------
// Smart pointer

namespace sv {

template <class T>
class ComPtr {
public:
    using InterfaceType = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes its own reference (the caller keeps its one).
    ComPtr(T* p) noexcept : p_(p) { addRef(); }
    ComPtr(const ComPtr& o) noexcept : p_(o.p_) { addRef(); }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) noexcept : p_(o.Get()) {
        addRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.Detach()) {}
    ~ComPtr() { release(); }

    ComPtr& operator=(std::nullptr_t) noexcept {
        release();
        return *this;
    }
    ComPtr& operator=(T* p) noexcept {
        if (p_ != p) ComPtr(p).Swap(*this);
        return *this;
    }
    ComPtr& operator=(const ComPtr& o) noexcept {
        if (p_ != o.p_) ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr& operator=(const ComPtr<U>& o) noexcept {
        ComPtr(o).Swap(*this);
        return *this;
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // The slot itself; whatever it held is not released (use
    // ReleaseAndGetAddressOf to fill a pointer that may already hold one).
    T** GetAddressOf() noexcept { return &p_; }
    T* const* GetAddressOf() const noexcept { return &p_; }
    T** ReleaseAndGetAddressOf() noexcept {
        release();
        return &p_;
    }

    // Takes over a reference the caller owns.
    void Attach(T* p) noexcept {
        if (p_ && p_ != p) p_->Release();
        p_ = p;
    }
    // Hands the reference to the caller.
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    // Releases the reference; returns what Release returned (0 when empty).
    ULONG Reset() noexcept {
        T* p = std::exchange(p_, nullptr);
        return p ? p->Release() : 0;
    }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // Copies out with a reference of its own.
    HRESULT CopyTo(T** pp) const noexcept {
        if (!pp) return E_POINTER;
        *pp = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }
    // QueryInterface into another smart pointer.
    template <class U>
    HRESULT As(ComPtr<U>* out) const noexcept {
        if (!out) return E_POINTER;
        if (!p_) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }
    HRESULT AsIID(REFIID riid, ComPtr<IUnknown>* out) const noexcept {
        if (!out) return E_POINTER;
        if (!p_) {
            out->Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(riid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    void addRef() const noexcept {
        if (p_) p_->AddRef();
    }
    void release() noexcept {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* p_ = nullptr;
};

namespace detail {
template <class T>
constexpr IID ppvIid(T**) noexcept {
    return iid_of<T>();
}
template <class T>
constexpr IID ppvIid(ComPtr<T>*) noexcept {
    return iid_of<T>();
}
template <class T>
void** ppvSlot(T** pp) noexcept {
    return reinterpret_cast<void**>(pp);
}
template <class T>
void** ppvSlot(ComPtr<T>* p) noexcept {
    return reinterpret_cast<void**>(p->ReleaseAndGetAddressOf());
}

template <class I>
inline bool interfaceMatches(REFIID riid) noexcept {
    if (riid == iid_of<I>()) return true;
    using Parent = typename InterfaceParent<I>::type;
    if constexpr (std::is_void_v<Parent>)
        return false;
    else
        return interfaceMatches<Parent>(riid);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Object base: the reference count (atomic, starting at 1 for the creator) and
// QueryInterface over the listed interfaces and their parents. IUnknown always
// answers with the first interface, so identity comparisons hold. Objects are
// made with makeCom and end with their last Release.
template <class... Ifaces>
class ComObject : public Ifaces... {
    static_assert(sizeof...(Ifaces) >= 1, "a COM object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Ifaces...>>;

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == iid_of<IUnknown>())
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            (void)((detail::interfaceMatches<Ifaces>(riid) ? (*ppv = static_cast<Ifaces*>(this), true) : false) ||
                   ...);
        if (!*ppv) *ppv = queryExtra(riid);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

    // The identity pointer of this object.
    IUnknown* unknown() noexcept { return static_cast<IUnknown*>(static_cast<First*>(this)); }
    // The current count, for diagnostics and tests.
    ULONG refCount() const noexcept { return refs_.load(std::memory_order_acquire); }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    // Further interfaces not listed in the base (answered without AddRef;
    // QueryInterface adds the reference). nullptr when not supported.
    virtual void* queryExtra(REFIID) { return nullptr; }

private:
    std::atomic<ULONG> refs_{1};
};

// A new object holding the creator's reference, or empty when memory ran out.
template <class T, class... Args>
ComPtr<T> makeCom(Args&&... args) {
    ComPtr<T> p;
    p.Attach(new (std::nothrow) T(std::forward<Args>(args)...));
    return p;
}

}  // namespace sv

// ---------------------------------------------------------------------------
// Task allocator: memory handed between a callee and its caller (strings,
// formats, records). Alloc(0) gives a valid block; Free(nullptr) does nothing.
// Fault point "com.taskmem" makes allocations fail (null).
LPVOID CoTaskMemAlloc(SIZE_T cb) noexcept;
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) noexcept;
void CoTaskMemFree(LPVOID pv) noexcept;

// ---------------------------------------------------------------------------
// Apartments

enum tagCOINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};
using COINIT = tagCOINIT;

enum APTTYPE : int {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER : int {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

// Per thread: S_OK the first time, S_FALSE for each further call in the same
// model (each must be balanced by CoUninitialize), RPC_E_CHANGED_MODE for the
// other model (not counted). Fault point "com.initialize".
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) noexcept;
HRESULT CoInitialize(LPVOID pvReserved) noexcept;  // single-threaded apartment
void CoUninitialize() noexcept;
HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) noexcept;

// ---------------------------------------------------------------------------
// Creation

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

struct COSERVERINFO;  // remote servers do not exist on the simulated host

// The calling thread must have initialised COM. The host's own classes come
// first; other classes are in-process servers registered under
// HKLM\SOFTWARE\Classes\CLSID\{clsid}\InprocServer32. Fault point
// "com.create.{CLSID}" (the class id in its braced text form) makes creation
// of that class fail with the armed code.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) noexcept;
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                         LPVOID* ppv) noexcept;
// Asks every loaded in-process server whether it can be unloaded
// (DllCanUnloadNow) and unloads those that answer S_OK.
void CoFreeUnusedLibraries() noexcept;

// ---------------------------------------------------------------------------
// Marshalling between threads. Within one process the interface pointer itself
// travels; the stream carries it exactly once: the first unmarshal takes it,
// any further one fails. A stream released unread gives its reference back.
// Fault points "com.marshal" and "com.unmarshal".
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) noexcept;
// Always releases the stream, also on failure.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) noexcept;

// ---------------------------------------------------------------------------
// Text forms of class and interface ids ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")

// Writes the 38 characters and a zero; returns 39, or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) noexcept;
// The text in task memory (CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) noexcept;
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) noexcept;
// The braced form only (program ids are not registered on this host):
// CO_E_CLASSSTRING / E_INVALIDARG for other text. A null text gives GUID_NULL.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) noexcept;
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) noexcept;

// ---------------------------------------------------------------------------
// Host-side helpers

namespace sv::com {

// Makes a new object of a host class for the requested interface.
using HostFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Registers one of the host's own classes (the device enumerator, the policy
// config). A later registration of the same class replaces the earlier one.
void registerHostClass(const CLSID& clsid, HostFactory factory);
void unregisterHostClass(const CLSID& clsid);
bool isHostClass(const CLSID& clsid);

// The apartment of the calling thread (APTTYPE_CURRENT when COM is not
// initialised) and how many CoInitializeEx calls are still to be balanced.
APTTYPE currentApartment() noexcept;
int initCount() noexcept;

// The fault point name of creating a class: "com.create.{CLSID}".
std::string createFaultPoint(const CLSID& clsid);

}  // namespace sv::com
