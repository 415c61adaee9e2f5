#pragma once
// The route-guard helper mode of the program: the same executable, started by
// the program with "--route-guard", watches the program's process and puts the
// Windows default render devices back from the virtual cable when the program
// has ended without doing so itself (crash, kill, session end).
//
// `main` calls runRouteGuardIfRequested before anything else, before COM and
// before any Qt object exists, so nothing here uses Qt.
#include <cstdint>
#include <string>

#include "platform/mmdevice.h"
#include "platform/wintypes.h"

// The parsed helper command line.
struct RouteGuardArgs {
    // 0 not a helper command line, 1 a helper command line that breaks the
    // grammar, 2 watch, 3 restore now, 4 snapshot defaults, 5 restore after cable.
    int mode = 0;
    bool dryRun = false;
    std::uint32_t watchedPid = 0;  // mode 2 only
    std::u16string readyEventName;  // empty without "--ready"
};

constexpr int kRouteGuardNotHelper = 0;
constexpr int kRouteGuardUsage = 1;
constexpr int kRouteGuardWatch = 2;
constexpr int kRouteGuardRestoreNow = 3;
constexpr int kRouteGuardSnapshotDefaults = 4;
constexpr int kRouteGuardRestoreAfterCable = 5;

// Process exit codes of the helper mode.
constexpr int kRouteGuardExitDone = 0;
constexpr int kRouteGuardExitUsage = 64;
constexpr int kRouteGuardExitDryRunBase = 40;  // + mode

// True when the process is a route-guard helper; it has then done its work and
// `exitCode` holds the process exit code. False (exitCode 0) otherwise.
bool runRouteGuardIfRequested(int& exitCode);

// Pure: argv[0] (the program) is ignored.
RouteGuardArgs parseRouteGuardArgs(int argc, const char16_t* const* argv);

// "Local\SonvariRouteGuardInstance_<pid>": held by a helper while it runs.
std::u16string routeGuardInstanceEventName(std::uint32_t pid);
// "Local\SonvariRouteGuardReady_<pid>", plus "_<n>" when n is not 0.
std::u16string routeGuardReadyEventName(std::uint32_t pid, std::uint32_t n);
// The launcher's form: the counted name plus "_" and 16 lower-case hex digits
// that nobody can guess in advance.
std::u16string routeGuardReadyEventName(std::uint32_t pid, std::uint32_t n, std::uint64_t token);

// Whether the process is a running route-guard helper (its instance event exists).
bool isRouteGuardProcess(DWORD processId);

// One run of the render restore.
struct RestoreContext {
    IMMDeviceEnumerator* enumerator = nullptr;
    std::u16string activeCableId;
    std::u16string realDeviceId;
    std::u16string bestCache;  // the best real render endpoint, looked up at most once
};

// Puts the console and multimedia render defaults back from the cable.
void restoreFromCableNow();
// One render role (eConsole or eMultimedia); `settingName` is the cable
// setting that names the role's default from before cable mode.
void restoreRenderRole(RestoreContext& context, int role, const std::u16string& settingName);
// Not empty, opens, exactly active, and not the cable by its name.
bool isUsableRenderEndpoint(IMMDeviceEnumerator* enumerator, const std::u16string& id);

// Appends "HH:MM:SS.mmm | ROUTE_GUARD <text>" to the program log.
void routeGuardLog(const std::u16string& text);
