#pragma once
// The route-guard helper mode of the executable: the program started again by
// itself to put the Windows default devices back when the main process ends.
// Until the helper exists, no process is one.
#include "platform/wintypes.h"

// True when this process is a route-guard helper; it has then done its work
// and `exitCode` holds the process's exit code.
bool runRouteGuardIfRequested(int& exitCode);

// Whether the process is a running route-guard helper.
bool isRouteGuardProcess(DWORD processId);
