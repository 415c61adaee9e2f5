/*
 * Here no command line starts helper mode and no process counts as a route guard.
 */
#include "app/route_guard.h"

bool runRouteGuardIfRequested(int& /*exitCode*/) { return false; }

bool isRouteGuardProcess(DWORD /*processId*/) { return false; }
