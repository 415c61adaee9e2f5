/*
 * Declares the COM interfaces a client walks to reach audio endpoints. It creates the enumerator
 * from CLSID_MMDeviceEnumerator, a class that registerAudioClasses puts in the COM class table.
 * From the enumerator it gets a collection, a default endpoint or a device by id. Each IMMDevice
 * then exposes its properties through an IPropertyStore as PROPVARIANT values keyed by
 * PROPERTYKEY. Strings handed out come from the task allocator and are freed with CoTaskMemFree or
 * PropVariantClear. Change events travel the other way, into an IMMNotificationClient that the
 * client implements and registers with the enumerator.
 */
#pragma once
// The endpoint device API of the simulated host: the device enumerator, its
// devices and collections, endpoint notifications, property stores with
// PROPVARIANT values and the endpoint property keys, with Windows' names,
// vtable order and values.
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/waveformat.h"

// ---------------------------------------------------------------------------
// PROPVARIANT

using VARTYPE = WORD;
using VARIANT_BOOL = std::int16_t;
// True is all 16 bits set (0xFFFF as a WORD), not 1, as in Windows' VARIANT_BOOL.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The tag in PROPVARIANT::vt that says which union member is live. VT_I4 means lVal, VT_LPWSTR
// means pwszVal, VT_CLSID means puuid and VT_BLOB means blob. The numbers must stay Windows' own.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
    VT_CLSID = 72,
};

// cbSize bytes starting at pBlobData. Inside a PROPVARIANT the data belongs to the value and
// PropVariantClear frees it.
struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

// Only the union member named by vt is meaningful. Reading another member reinterprets the same
// bytes.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        std::int16_t iVal;
        LONG lVal;
        ULONG ulVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        char* pszVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        BLOB blob;
    };
};
// vt and the three reserved WORDs fill 8 bytes. The union starts at offset 8, and its largest
// member, BLOB, takes 16 bytes (a 4-byte count, 4 bytes of padding and an 8-byte pointer). That
// gives 8 + 16 = 24.
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT keeps Windows' 64-bit layout");
using REFPROPVARIANT = const PROPVARIANT&;
using REFPROPERTYKEY = const PROPERTYKEY&;

// Clear picks what to free from vt, so a PROPVARIANT must be initialised before it is cleared or
// filled.
void PropVariantInit(PROPVARIANT* pv) noexcept;
// Frees what the value owns (strings, class ids, blobs: task allocator) and
// empties it.
HRESULT PropVariantClear(PROPVARIANT* pv) noexcept;
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) noexcept;

// ---------------------------------------------------------------------------
// Property store

constexpr DWORD STGM_READ = 0x0;
// OpenPropertyStore takes one of these access modes.
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;
// The severity bit is set, so FAILED() is true; facility 3 is the storage facility.
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
// Severity bit clear, so SUCCEEDED() is true even though the result is only partial.
constexpr HRESULT INPLACE_S_TRUNCATED = static_cast<HRESULT>(0x000401A0);

// The methods keep Windows' vtable order, because clients call them by slot. GetAt takes indexes 0
// to GetCount() - 1.
struct IPropertyStore : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // An absent property gives S_OK with VT_EMPTY.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};
SV_INTERFACE_ID(IPropertyStore, "886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99");

// Endpoint property keys.
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName{sv::guidLiteral("a45c254e-df1c-4efd-8020-67d146a850e0"), 14};
// A key is a format id plus a property id. Several keys share a format id and differ only in the
// number, such as FriendlyName (14) and DeviceDesc (2).
inline constexpr PROPERTYKEY PKEY_Device_DeviceDesc{sv::guidLiteral("a45c254e-df1c-4efd-8020-67d146a850e0"), 2};
inline constexpr PROPERTYKEY DEVPKEY_Device_EnumeratorName{sv::guidLiteral("a45c254e-df1c-4efd-8020-67d146a850e0"),
                                                           24};
inline constexpr PROPERTYKEY PKEY_DeviceInterface_FriendlyName{
    sv::guidLiteral("026e516e-b814-414b-83cd-856d6fef4822"), 2};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_FormFactor{sv::guidLiteral("1da5d803-d492-4edd-8c23-e0c0ffee7f0e"),
                                                           0};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_GUID{sv::guidLiteral("1da5d803-d492-4edd-8c23-e0c0ffee7f0e"), 4};
inline constexpr PROPERTYKEY PKEY_Device_ContainerId{sv::guidLiteral("8c7ed206-3f8a-4827-b3ab-ae9e1faefc6c"), 2};
inline constexpr PROPERTYKEY PKEY_AudioEngine_DeviceFormat{sv::guidLiteral("f19f064d-082c-4e27-bc73-6882a1bb8e4c"),
                                                           0};

// EndpointFormFactor
enum EndpointFormFactor : int {
    // The values the PKEY_AudioEndpoint_FormFactor property takes; 10 stands for an unknown form.
    RemoteNetworkDevice = 0,
    Speakers = 1,
    LineLevel = 2,
    Headphones = 3,
    Microphone = 4,
    Headset = 5,
    Handset = 6,
    UnknownDigitalPassthrough = 7,
    SPDIF = 8,
    DigitalAudioDisplayDevice = 9,
    UnknownFormFactor = 10,
};

// ---------------------------------------------------------------------------
// Devices

enum EDataFlow : int { eRender = 0, eCapture = 1, eAll = 2 };
// A default endpoint exists for each pair of flow and role.
enum ERole : int { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
// The states are single bits, and 0xF = 1|2|4|8 covers all four. EnumAudioEndpoints with mask 0x1
// lists only active devices.
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

// Facility 7 (Win32) and code 0x490, which is 1168.
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

// The string from GetId is the one GetDevice accepts and the id that notifications pass.
struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                                               void** ppInterface) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) = 0;  // free with CoTaskMemFree
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) = 0;
};
SV_INTERFACE_ID(IMMDevice, "D666063F-1587-4E43-81F1-B948E807363F");

// Item takes indexes 0 to GetCount() - 1.
struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};
SV_INTERFACE_ID(IMMDeviceCollection, "0BD7A1BE-7A1A-44DB-8397-CC5392387B5E");

// Implemented by the client; called on a host thread.
struct IMMNotificationClient : IUnknown {
    // dwNewState holds one of the DEVICE_STATE_ bits.
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR pwstrDefaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;
};
SV_INTERFACE_ID(IMMNotificationClient, "7991EEC9-7E89-4D85-8390-6C703CEC60C0");

// A client is registered and later unregistered with the same pointer.
struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                         IMMDeviceCollection** ppDevices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** ppEndpoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
};
SV_INTERFACE_ID(IMMDeviceEnumerator, "A95664D2-9614-4F35-A746-DE8DB63617E6");

// The class id handed to COM to create the IMMDeviceEnumerator.
inline constexpr CLSID CLSID_MMDeviceEnumerator = sv::guidLiteral("BCDE0395-E52F-467C-8E3D-C4579291692E");

namespace sv::audio {
// Registers the host's audio classes (device enumerator, policy config) in
// the COM class table. Done on first use of the audio system; tests that
// unregister classes call it again.
void registerAudioClasses();
}  // namespace sv::audio
