#pragma once
// One instance of the desktop program per user session: the first start holds
// a named mutex; a later start wakes the first one's window and ends.
#include "platform/window.h"

// True when another instance handles this start (the caller exits with 0);
// false when this process goes on as a full instance (holding the instance
// mutex only when it is the first).
bool activateRunningInstance();

// Closes the instance mutex when this process holds it.
void closeInstanceMutex();

// The window-enumeration callback of the search: `slot` points at the HWND
// that receives a matching window. FALSE (stop) when it stored one.
BOOL findInstanceWindowProc(HWND hwnd, LPARAM slot);
