/*
 * Keeps one helper process running that watches this process, starting it and waiting for it to
 * report ready. spawn creates a uniquely named auto-reset event and the helper, and stores both in
 * the pending slot. waitReady waits on that event and on the process with the mutex released; on a
 * signal, adoptPending moves the helper into the current slot. ensureRunning ties these steps
 * together: it reports a live current helper, adopts a pending one that signalled late, ends one
 * that stayed silent too long, and after a failed start or an early exit tries the older helper
 * once through startWithFallback. Each outcome becomes a short detail or error text, with any
 * earlier note appended.
 */
#include "routing/route_guard_launcher.h"

#include <charconv>
#include <random>
#include <vector>

#include "platform/process.h"
#include "platform/time.h"
#include "routing/route_guard_helper.h"

namespace {

constexpr const char16_t* kOldHelperName = u"SonvariRouteGuard.exe";

// Widens the ASCII digits from std::to_chars into UTF-16. The 24 chars hold the 20 digits of the
// largest uint64 value.
std::u16string decimal(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::u16string(digits, end);
}

// True only for a non-null handle whose zero-timeout wait times out, that is, a process that has
// not exited yet.
bool processRuns(HANDLE process) { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// The part of the ready event's name that no other process can know in
// advance: with it, nobody can make the event before us and signal it.
std::uint64_t readyToken() {
    try {
        std::random_device device;
        // Two 32-bit draws are joined into one 64-bit token, with the first draw shifted into the
        // high half.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // std::random_device may throw when no random source is available; the counter mixed with
        // the process id is used instead.
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        return static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
    }
}

// A file (not a folder) at that path; the host maps "x.exe" to its program "x".
bool programFileExists(const std::u16string& path) { return !sv::process::linuxExecutable(path).empty(); }

}  // namespace

RouteGuardLauncher& RouteGuardLauncher::instance() {
    // Never destroyed: a helper slot may still be used while the process ends.
    static RouteGuardLauncher* launcher = new RouteGuardLauncher();
    return *launcher;
}

RouteGuardStartResult RouteGuardLauncher::ensureRunning(int waitMs) {
    RouteGuardStartResult result;
    ensureRunning(result, waitMs);
    return result;
}

RouteGuardStartResult& RouteGuardLauncher::ensureRunning(RouteGuardStartResult& result, int waitMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (processRuns(current.process)) {
        result = RouteGuardStartResult{true, {}, {}};
        return result;
    }
    // A current helper that has exited is forgotten here, so its handle is not kept or reported as
    // running.
    closeHandles(current);
    // Another thread is inside waitReady with the mutex released; a new spawn now would replace
    // the pending slot it waits on.
    if (starting) {
        result = RouteGuardStartResult{false, {}, u"helper start already in progress"};
        return result;
    }

    std::u16string note;
    const bool alive = processRuns(pending.process);
    // The event is auto-reset, and this zero-timeout wait takes up a signal left over from an
    // earlier wait that timed out.
    const bool signalled = alive && pending.readyEvent && WaitForSingleObject(pending.readyEvent, 0) == WAIT_OBJECT_0;
    const std::uint64_t age = pending.process ? GetTickCount64() - pending.startTick : 0;
    if (alive && signalled) {
        const std::u16string detail = std::u16string(pending.oldHelper ? u"old helper" : u"self") + u" pid " +
                                      decimal(pending.pid) + u" accepted late, after " + decimal(age) + u" ms";
        adoptPending();
        result = RouteGuardStartResult{true, detail, {}};
        return result;
    }
    // Spawns anew when no pending helper is alive or it has been silent for kSilentLimitMs or
    // more: one started 31000 ms ago is ended and replaced, while one started 5000 ms ago is
    // waited on again.
    if (!(alive && age < kSilentLimitMs)) {
        if (alive) {
            TerminateProcess(pending.process, kSilentExitCode);
            note = u"earlier helper pid " + decimal(pending.pid) + u" gave no signal in " + decimal(age) +
                   u" ms and was ended";
        }
        closeHandles(pending);
        std::uint32_t error = 0;
        if (!spawn(false, error)) {
            RouteGuardStartResult local;
            local.error = routeGuardStartText(3, 0, error, 0);
            appendNote(result, std::move(startWithFallback(lock, 3, waitMs, local)), note);
            return result;
        }
    }
    // This is read before waitReady, because a helper that exits early makes waitReady clear the
    // slot and its oldHelper flag.
    const bool waitingForOld = pending.oldHelper;
    RouteGuardStartResult local;
    const int code = waitReady(lock, waitMs, local);
    // Only a start of this executable falls back. A timeout (code 1) is passed on, but
    // startWithFallback returns it unchanged.
    if (code != 0 && !waitingForOld)
        appendNote(result, std::move(startWithFallback(lock, code, waitMs, local)), note);
    else
        appendNote(result, std::move(local), note);
    return result;
}

bool RouteGuardLauncher::currentAlive() {
    std::lock_guard<std::mutex> lock(mutex);
    if (processRuns(current.process)) return true;
    closeHandles(current);
    return false;
}

bool RouteGuardLauncher::spawn(bool oldHelper, std::uint32_t& error) {
    const std::u16string exe = oldHelper ? oldHelperExecutablePath() : ownExecutablePath();
    if (exe.empty()) {
        error = GetLastError();
        return false;
    }
    // Counts each attempt that gets this far, so names made by one process differ even if a token
    // repeats.
    ++startCounter;
    const std::uint32_t self = GetCurrentProcessId();
    const std::u16string name =
        routeGuardReadyEventName(self, static_cast<std::uint32_t>(startCounter),
                                 readyTokenSource ? readyTokenSource() : readyToken());
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (!ready) {
        error = GetLastError();
        return false;
    }
    // For a name that is already taken, CreateEventW returns the existing event and reports
    // ERROR_ALREADY_EXISTS.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Someone else made it and may have signalled it already: a ready
        // signal on it would prove nothing.
        CloseHandle(ready);
        error = ERROR_ALREADY_EXISTS;
        return false;
    }

    // The path is quoted so that a space in it does not split the program name.
    std::u16string line = u"\"" + exe + u"\" ";
    if (!oldHelper) line += u"--route-guard ";
    line += u"--watch " + decimal(self) + u" --ready " + name;
    // CreateProcessW may write into its command-line argument, so it gets a zero-terminated copy.
    std::vector<char16_t> writable(line.begin(), line.end());
    writable.push_back(0);
    const std::u16string folder = directoryOf(exe);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    PROCESS_INFORMATION info{};
    // Handles are not inherited. On failure, the new event is closed and pending stays as it was.
    if (!CreateProcessW(exe.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        error = GetLastError();
        CloseHandle(ready);
        return false;
    }
    if (info.hThread) CloseHandle(info.hThread);
    // An earlier pending helper's handles are closed before the slot is overwritten; that process
    // is not ended here.
    closeHandles(pending);
    pending.process = info.hProcess;
    pending.readyEvent = ready;
    pending.pid = info.dwProcessId;
    pending.startTick = GetTickCount64();
    pending.oldHelper = oldHelper;
    return true;
}

int RouteGuardLauncher::waitReady(std::unique_lock<std::mutex>& lock, int waitMs, RouteGuardStartResult& result) {
    // Set before unlocking, so that ensureRunning in another thread sees a start in progress.
    starting = true;
    const HANDLE handles[2] = {pending.readyEvent, pending.process};
    lock.unlock();
    // A negative waitMs becomes a poll. The lower index wins, so a helper that signalled and then
    // exited still counts as ready.
    const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, waitMs < 0 ? 0u : static_cast<DWORD>(waitMs));
    lock.lock();
    starting = false;

    const std::u16string kind = pending.oldHelper ? u"old helper" : u"self";
    const std::uint32_t pid = pending.pid;
    const std::uint64_t elapsed = GetTickCount64() - pending.startTick;
    if (waited == WAIT_OBJECT_0) {
        result.detail = kind + u" pid " + decimal(pid) + u" ready after " + decimal(elapsed) + u" ms";
        adoptPending();
        result.running = true;
        result.error.clear();
        return 0;
    }
    if (waited == WAIT_OBJECT_0 + 1) {
        DWORD exitCode = 0;
        GetExitCodeProcess(pending.process, &exitCode);
        closeHandles(pending);
        result.error = routeGuardStartText(2, pid, exitCode, 0);
        return 2;
    }
    // A timeout or any other result gives code 1 and leaves the helper pending, so a later
    // ensureRunning can still adopt it.
    result.error = routeGuardStartText(1, pid, 0, static_cast<std::uint32_t>(elapsed));
    return 1;
}

RouteGuardStartResult& RouteGuardLauncher::startWithFallback(std::unique_lock<std::mutex>& lock, int failure,
                                                             int waitMs, RouteGuardStartResult& result) {
    const std::u16string old = oldHelperExecutablePath();
    if (old.empty() || !programFileExists(old) || (failure != 2 && failure != 3)) return result;
    // The first failure's text is kept so that both reasons reach the log.
    const std::u16string previous = result.error;
    std::uint32_t error = 0;
    if (spawn(true, error)) {
        const int code = waitReady(lock, waitMs, result);
        if (code != 0)
            result.error = previous + u"; old SonvariRouteGuard.exe: " + result.error;
        else
            result.detail = result.detail + u" (fallback, self guard: " + previous + u")";
    } else {
        result.error = previous + u"; old SonvariRouteGuard.exe: " + routeGuardStartText(3, 0, error, 0);
    }
    return result;
}

void RouteGuardLauncher::closeHandles(RouteGuardSlot& slot) {
    if (slot.readyEvent) CloseHandle(slot.readyEvent);
    if (slot.process) CloseHandle(slot.process);
    slot = RouteGuardSlot{};
}

// The ready event is no longer needed and is closed. The process handle changes owner, so pending
// is cleared without closing it.
void RouteGuardLauncher::adoptPending() {
    closeHandles(current);
    current = pending;
    if (current.readyEvent) CloseHandle(current.readyEvent);
    current.readyEvent = nullptr;
    pending = RouteGuardSlot{};
}

void RouteGuardLauncher::appendNote(RouteGuardStartResult& out, RouteGuardStartResult&& from,
                                    const std::u16string& note) {
    out = std::move(from);
    if (note.empty()) return;
    // A running result with detail "self pid 500 ready after 120 ms" and a note becomes "self pid
    // 500 ready after 120 ms; " followed by the note.
    std::u16string& text = out.running ? out.detail : out.error;
    text = text.empty() ? note : text + u"; " + note;
}

std::u16string routeGuardStartText(int kind, std::uint32_t pid, std::uint32_t code, std::uint32_t ms) {
    switch (kind) {
    case 1: return u"helper not ready after " + decimal(ms) + u" ms, still starting (pid " + decimal(pid) + u" kept)";
    case 2: return u"helper ended before it was ready (pid " + decimal(pid) + u", exit code " + decimal(code) + u")";
    case 3: return u"helper could not be started (error " + decimal(code) + u")";
    default: return {};
    }
}

std::u16string ownExecutablePath() {
    std::vector<char16_t> buffer(260);
    for (;;) {
        // A cut path fills the whole buffer. The buffer grows from 260 chars through 520, 1040 and
        // so on up to 33280, and a path still cut at that size gives an empty result.
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::u16string(buffer.data(), n);
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string oldHelperExecutablePath() {
    const std::u16string folder = directoryOf(ownExecutablePath());
    if (folder.empty()) return {};
    return folder + u"\\" + kOldHelperName;
}

std::u16string directoryOf(const std::u16string& path) {
    const std::size_t at = path.find_last_of(u"\\/");
    if (at == std::u16string::npos) return {};
    return path.substr(0, at);
}
