#pragma once
// The route-guard helper mode of the executable: the program started again by
// itself to put the Windows default devices back when the main process ends.
// `main` offers the command line to runRouteGuardIfRequested before anything
// else; the single-instance check passes over processes for which
// isRouteGuardProcess is true.
#include "routing/route_guard_helper.h"
