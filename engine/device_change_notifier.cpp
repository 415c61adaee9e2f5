/*
 * Implements a COM notification client whose callbacks only set shared atomic flags. Device
 * additions, removals, property changes and state changes set the list flag; a state change to
 * anything but active, or a change of the console or multimedia render default, sets the restart
 * flag. The reference count starts at one and the object deletes itself when Release brings it to
 * zero.
 */
#include "engine/device_change_notifier.h"

namespace Sonvari {

DeviceChangeNotifier::DeviceChangeNotifier(std::atomic<bool>* restartFlag, std::atomic<bool>* listFlag)
    : restartFlag_(restartFlag), listFlag_(listFlag) {}

HRESULT DeviceChangeNotifier::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IMMNotificationClient derives from IUnknown, so the one pointer serves both requested
    // interfaces.
    if (riid == sv::iid_of<IUnknown>() || riid == sv::iid_of<IMMNotificationClient>()) {
        *ppv = static_cast<IMMNotificationClient*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Increments need no ordering; Release uses acq_rel so every earlier use happens before the
// delete.
ULONG DeviceChangeNotifier::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG DeviceChangeNotifier::Release() {
    const std::int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

void DeviceChangeNotifier::raiseList() {
    if (listFlag_) listFlag_->exchange(true, std::memory_order_acq_rel);
}

HRESULT DeviceChangeNotifier::OnDeviceStateChanged(LPCWSTR, DWORD newState) {
    raiseList();
    if (newState != DEVICE_STATE_ACTIVE && restartFlag_) restartFlag_->exchange(true, std::memory_order_acq_rel);
    return S_OK;
}

HRESULT DeviceChangeNotifier::OnDeviceAdded(LPCWSTR) {
    raiseList();
    return S_OK;
}

HRESULT DeviceChangeNotifier::OnDeviceRemoved(LPCWSTR) {
    raiseList();
    return S_OK;
}

HRESULT DeviceChangeNotifier::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
    if (flow == eRender && (role == eConsole || role == eMultimedia) && restartFlag_)
        restartFlag_->exchange(true, std::memory_order_acq_rel);
    return S_OK;
}

HRESULT DeviceChangeNotifier::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    raiseList();
    return S_OK;
}

}  // namespace Sonvari
