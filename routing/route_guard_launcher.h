#pragma once
// Starts the route-guard helper that watches this process before the fallback
// engine makes the virtual cable the Windows default device, keeps it, and
// reports every failure as a short text for the engine's log.
//
// The helper is this executable started with "--route-guard"; when that start
// fails or the helper ends before it is ready, an older separate helper
// "SonvariRouteGuard.exe" beside the program is tried once.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernel.h"

// One started helper; all zero when empty.
struct RouteGuardSlot {
    HANDLE process = nullptr;
    HANDLE readyEvent = nullptr;  // closed once the helper is adopted
    std::uint32_t pid = 0;
    std::uint64_t startTick = 0;  // GetTickCount64 at creation
    bool oldHelper = false;       // started from "SonvariRouteGuard.exe"
};

// The answer of one ensureRunning.
struct RouteGuardStartResult {
    bool running = false;
    std::u16string detail;  // how the guard came about (may be empty)
    std::u16string error;   // why there is none; empty when running
};

class RouteGuardLauncher {
public:
    // The one launcher of the process, never destroyed.
    static RouteGuardLauncher& instance();

    // Makes sure a helper watches this process, waiting at most waitMs for a
    // newly started one. Thread-safe.
    RouteGuardStartResult& ensureRunning(RouteGuardStartResult& result, int waitMs);
    RouteGuardStartResult ensureRunning(int waitMs);
    // Whether the adopted helper still runs; an ended one is forgotten.
    bool currentAlive();

    // The steps below are called with `mutex` held.
    // Creates the ready event and the helper process into `pending`.
    bool spawn(bool oldHelper, std::uint32_t& error);
    // 0 ready and adopted, 1 not ready within waitMs (kept pending), 2 ended
    // before it was ready. Releases the mutex while it waits.
    int waitReady(std::unique_lock<std::mutex>& lock, int waitMs, RouteGuardStartResult& result);
    // The one further attempt with the older helper, after a failure of kind 2 or 3.
    RouteGuardStartResult& startWithFallback(std::unique_lock<std::mutex>& lock, int failure, int waitMs,
                                             RouteGuardStartResult& result);
    static void closeHandles(RouteGuardSlot& slot);
    void adoptPending();
    // Moves `from` into `out` and adds a note to the text that carries the
    // outcome (detail when running, error otherwise), joined with "; ".
    static void appendNote(RouteGuardStartResult& out, RouteGuardStartResult&& from, const std::u16string& note);

    std::mutex mutex;
    RouteGuardSlot current;  // the helper that reported ready
    RouteGuardSlot pending;  // the helper started last, not (yet) adopted
    bool starting = false;   // a waitReady waits with the mutex released
    int startCounter = 0;    // ready events created so far
    // Where the unguessable part of a ready event's name comes from; empty
    // takes it from the system's random source (tests fix it).
    std::uint64_t (*readyTokenSource)() = nullptr;

    // A pending helper that stays silent this long is ended at the next start.
    static constexpr std::uint64_t kSilentLimitMs = 30000;
    static constexpr unsigned kSilentExitCode = 65;

private:
    RouteGuardLauncher() = default;
};

// 1 not ready yet, 2 ended before ready, 3 could not be started; other kinds
// give an empty text.
std::u16string routeGuardStartText(int kind, std::uint32_t pid, std::uint32_t code, std::uint32_t ms);
// Full path of the running executable; empty on failure.
std::u16string ownExecutablePath();
// "SonvariRouteGuard.exe" in the program's folder; empty without a folder.
std::u16string oldHelperExecutablePath();
// The text before the last "\" or "/"; empty when there is none.
std::u16string directoryOf(const std::u16string& path);
