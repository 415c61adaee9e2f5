/*
 * Delivers a system notification by sending one message to each live window, or only to the
 * windows of one process, and counts the windows that accepted it. The power and session helpers
 * only pick the message and send the matching pairs.
 */
#include "platform/sysmsg.h"

#include "window_internal.h"

namespace sv::host {

// A processId of zero reaches every window. The count includes only sends that returned
// ERROR_SUCCESS.
int postSystemMessage(UINT msg, WPARAM wParam, LPARAM lParam, DWORD processId) {
    int reached = 0;
    MSG m;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    for (const auto& w : detail::liveWindows()) {
        if (processId && w.owner.pid != processId) continue;
        m.hwnd = w.hwnd;
        if (detail::sendToProcess(w.owner, m) == ERROR_SUCCESS) ++reached;
    }
    return reached;
}

int postPowerBroadcast(WPARAM event, DWORD processId) {
    return postSystemMessage(WM_POWERBROADCAST, event, 0, processId);
}

int postSuspend(DWORD processId) { return postPowerBroadcast(PBT_APMSUSPEND, processId); }

int postResume(DWORD processId) {
    // The count comes from the first broadcast only.
    int reached = postPowerBroadcast(PBT_APMRESUMEAUTOMATIC, processId);
    postPowerBroadcast(PBT_APMRESUMESUSPEND, processId);
    return reached;
}

int postEndSession(bool ending, LPARAM flags, DWORD processId) {
    // The query's result is discarded. The return value counts only WM_ENDSESSION deliveries.
    postSystemMessage(WM_QUERYENDSESSION, 0, flags, processId);
    return postSystemMessage(WM_ENDSESSION, ending ? TRUE : FALSE, flags, processId);
}

}  // namespace sv::host
