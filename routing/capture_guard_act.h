#pragma once
// Carrying a silent capture guard decision out, and the one-line summary of a
// pass. A set counts only when Windows reports the target as the new default.
#include <array>
#include <string>

#include "platform/com.h"
#include "platform/mmdevice.h"
#include "routing/capture_guard_evaluate.h"
#include "routing/capture_guard_state.h"

namespace Sonvari::CaptureGuard {

// Sets the role's default through the setter and reads it back (up to four
// reads, 75 ms apart); logs one "CAPTURE_GUARD_SET ..." line. False at once,
// without a line, for a null enumerator, an empty target or an empty setter.
bool setDefaultVerified(IMMDeviceEnumerator* enumerator, Role role, const std::u16string& targetId,
                        const char16_t* reasonWord, const DefaultSetter& setter, const GuardLog& log);

// "<default's name>|<none|vb|phys|other>"
std::u16string roleLogText(const CurrentDefaults& current, int role);
// The line that begins "CAPTURE_GUARD cap[c=".
std::u16string formatEvaluationLog(const CurrentDefaults& current, const std::array<Decision, kRoleCount>& decisions,
                                   int action, const std::u16string& target, const std::u16string& context);

// Ends the apartment at the end of the scope only when this scope began it.
class ComApartmentGuard {
public:
    explicit ComApartmentGuard(DWORD model) : result_(CoInitializeEx(nullptr, model)) {}
    ~ComApartmentGuard() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartmentGuard(const ComApartmentGuard&) = delete;
    ComApartmentGuard& operator=(const ComApartmentGuard&) = delete;
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

namespace Win {
// The hooks an acting pass uses: set and verify, the role markers, the end of
// a pending snapshot. The enumerator must outlive the hooks.
ActHooks RealHooks(IMMDeviceEnumerator* enumerator, const DefaultSetter& setter, const GuardLog& log);
}  // namespace Win

}  // namespace Sonvari::CaptureGuard
