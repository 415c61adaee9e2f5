// Processes of the simulated host.
#include "kernel_internal.h"

namespace sv::kernel::detail {
namespace {
// The current process as a waitable: it never ends while anyone can wait.
class SelfProcess final : public Object {
public:
    const char* kind() const noexcept override { return "process"; }
    bool waitable() const noexcept override { return true; }
};
}  // namespace

Ref<Object> currentProcessObject() noexcept {
    static SelfProcess* self = new SelfProcess();  // lives for the process
    return Ref<Object>::share(self);
}
}  // namespace sv::kernel::detail
