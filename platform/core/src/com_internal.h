#pragma once
// Pieces shared by the COM sources of the host.
#include "platform/com.h"

namespace sv::com::detail {

// True when the calling thread has initialised COM.
bool apartmentReady() noexcept;

// The class object of an in-process server registered for the class, loading
// its module when needed. REGDB_E_CLASSNOTREG when no server is registered.
HRESULT inprocClassObject(const CLSID& clsid, ComPtr<IClassFactory>* out);

}  // namespace sv::com::detail
