#pragma once
// Messages from the system: what Windows sends every top-level window when the
// machine goes to sleep or wakes up, or when the session ends. The host posts
// them (a test or the control tool scripts a suspend/resume cycle); they
// arrive like any posted message, as native messages on the GUI thread.
#include "platform/window.h"

namespace sv::host {

// Posts msg to every top-level window, or to those of one process when
// processId is not 0. Returns how many windows it reached.
int postSystemMessage(UINT msg, WPARAM wParam, LPARAM lParam, DWORD processId = 0);

// WM_POWERBROADCAST with one of the PBT_ events.
int postPowerBroadcast(WPARAM event, DWORD processId = 0);
// The machine sleeps and wakes: PBT_APMSUSPEND, then on the wake
// PBT_APMRESUMEAUTOMATIC followed by PBT_APMRESUMESUSPEND (a user is present),
// as Windows sends them.
int postSuspend(DWORD processId = 0);
int postResume(DWORD processId = 0);

// The session ends (or the end is cancelled): WM_QUERYENDSESSION, then
// WM_ENDSESSION with wParam TRUE when it ends, FALSE when it was cancelled.
// flags is the lParam of both (ENDSESSION_LOGOFF, ENDSESSION_CLOSEAPP, ...).
int postEndSession(bool ending, LPARAM flags = 0, DWORD processId = 0);

}  // namespace sv::host
