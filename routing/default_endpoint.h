#pragma once
// Setting the Windows default render endpoint per role through IPolicyConfig
// (the interface behind the sound control panel; Windows documents no other
// way), the best real render endpoint to fall back on, and putting the console
// and multimedia defaults back when a virtual-cable route ends.
//
// The calling thread has initialised COM (either apartment).
#include <functional>
#include <string>

#include <QString>

#include "platform/mmdevice.h"

// Up to three tries, 75 ms and then 150 ms apart; false at once for an empty id.
bool setDefaultEndpointForRole(const std::u16string& id, ERole role);
// Console and multimedia in each try (the multimedia call also when the console
// call failed); a try succeeds only when both calls did.
bool setDefaultEndpointConsoleAndMultimedia(const std::u16string& id);

// The id of the best active render endpoint that is not a virtual cable (last
// resort included), or empty.
std::u16string bestRenderEndpointId(IMMDeviceEnumerator* enumerator);

// Puts back the console and multimedia render defaults that a cable route
// changed, from the stored "cable/..." settings, and reports
// "DEFAULT_RESTORED: ..." through `report`. `failedEndpointId` is the endpoint
// whose stream set-up failed last: it is never a restore target. Runs on the
// engine thread and on the GUI thread, possibly at once: calls are taken one
// after the other, so the later one sees what the earlier one restored.
using RestoreReport = std::function<void(const QString& line)>;
void restoreDefaultsAfterCable(const std::u16string& failedEndpointId, const RestoreReport& report);
