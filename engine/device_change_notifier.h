#pragma once
// Receiver of the system's endpoint notifications for the fallback engine. It
// only raises flags that the running session polls; it never clears them.
// Notifications arrive on system threads at any time.
#include <atomic>
#include <cstdint>

#include "platform/mmdevice.h"

namespace Sonvari {

class DeviceChangeNotifier final : public IMMNotificationClient {
public:
    // `restartFlag`: default render device changed, or a device left the
    // active state. `listFlag` (may be null): any change of the device list or
    // of a device property. Both must outlive the notifier's registration.
    // The object starts with one reference; Release deletes it at zero.
    DeviceChangeNotifier(std::atomic<bool>* restartFlag, std::atomic<bool>* listFlag);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

private:
    ~DeviceChangeNotifier() = default;
    void raiseList();

    std::atomic<bool>* restartFlag_;
    std::atomic<bool>* listFlag_;
    std::atomic<std::int32_t> refs_{1};
};

}  // namespace Sonvari
