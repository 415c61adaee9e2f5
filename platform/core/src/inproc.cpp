// In-process servers: modules found through their class registration.
#include "com_internal.h"

namespace sv::com::detail {

HRESULT inprocClassObject(const CLSID&, ComPtr<IClassFactory>* out) {
    out->Reset();
    return REGDB_E_CLASSNOTREG;
}

}  // namespace sv::com::detail
