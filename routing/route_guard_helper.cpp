/*
 * Runs the route-guard helper mode. runRouteGuardIfRequested splits the process command line,
 * parseRouteGuardArgs turns it into a mode, and that mode runs while a named instance event marks
 * the process as a helper for isRouteGuardProcess. Watch mode holds a handle on the watched
 * process, signals the launcher's ready event, blocks until that process ends and then calls
 * restoreFromCableNow. That restore shares one enumerator and one RestoreContext between the
 * console and multimedia roles, then hands the capture roles to the guard pass. Results are
 * written through routeGuardLog as whole appended lines.
 */
#include "routing/route_guard_helper.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "outputs/output_devices.h"
#include "platform/cmdline.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/time.h"
#include "platform/wstring.h"
#include "routing/capture_guard_install.h"
#include "routing/capture_guard_state.h"
#include "routing/default_endpoint.h"

namespace {

// How long "--restore-after-cable" waits for the new cable endpoint.
constexpr int kRestoreAfterCableWaitMs = 15000;

// Matched as a prefix when deciding whether the command line is a helper one at all, but exactly
// as argv[1] in the grammar, so "--route-guardx" ends in usage rather than a normal start.
constexpr std::u16string_view kSwitch = u"--route-guard";
// A 64-bit token written as hex takes exactly 16 digits.
constexpr std::size_t kTokenDigits = 16;

bool keywordIs(const char16_t* arg, std::u16string_view keyword) {
    return arg && sv::equalsIgnoreAsciiCase(arg, keyword);
}

// to_chars writes ASCII digits, which widen one by one into the UTF-16 string; 24 bytes hold the
// 20 digits of the largest 64-bit value.
std::u16string decimal(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::u16string(digits, end);
}

// 1 to 10 decimal digits with a value from 1 to 4294967295; leading zeros allowed.
bool parseProcessId(std::u16string_view text, std::uint32_t& out) {
    // Ten digits reach 4294967295. Summing in 64 bits keeps "9999999999" from wrapping, so the
    // range check below rejects it; "0042" gives 42.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    // Zero is refused along with values above 32 bits.
    if (v < 1 || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool isLowerHex(std::u16string_view text) {
    for (char16_t c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

// The ready event of the watched process: the plain name, the counted name,
// or the counted name with the launcher's unguessable token. Compared exactly,
// and the count must be written as the launcher writes it (no leading zeros).
bool acceptReadyName(std::uint32_t pid, std::u16string_view name) {
    // With pid 1234 the base is "Local\SonvariRouteGuardReady_1234"; "..._1234_7" and
    // "..._1234_7_" plus 16 lower-case hex digits are accepted.
    const std::u16string base = routeGuardReadyEventName(pid, 0);
    if (name == base) return true;
    // At least the underscore and one count digit must follow the base.
    if (name.size() < base.size() + 2 || name.substr(0, base.size()) != base || name[base.size()] != u'_')
        return false;
    std::u16string_view rest = name.substr(base.size() + 1);
    std::u16string_view count = rest;
    std::u16string_view token;
    // Only the first underscore splits; any further underscore lands in the token and fails the
    // hex check.
    if (const std::size_t sep = rest.find(u'_'); sep != std::u16string_view::npos) {
        count = rest.substr(0, sep);
        token = rest.substr(sep + 1);
        if (token.size() != kTokenDigits || !isLowerHex(token)) return false;
    }
    std::uint32_t n = 0;
    if (!parseProcessId(count, n)) return false;
    // Rebuilding the counted name from the parsed number rejects "_07", since decimal(7) gives
    // "7".
    return routeGuardReadyEventName(pid, n) == name.substr(0, base.size() + 1 + count.size());
}

void watchProcess(const RouteGuardArgs& args) {
    // Asked to end among the last applications at a Windows shutdown, without
    // a retry prompt, so the helper normally outlives the program it watches.
    SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, args.watchedPid);
    if (process) {
        // The ready event is set only once the process handle is held, so an exit after this point
        // still ends the wait below.
        if (!args.readyEventName.empty()) {
            if (HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args.readyEventName.c_str())) {
                SetEvent(ready);
                CloseHandle(ready);
            }
        }
        // The wait may last for hours: give the memory back first.
        SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
        // Returns however the process ends, normally or not.
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    } else {
        // Ended already, or not ours to watch: no ready signal, so the
        // launcher sees this helper end before it was ready.
        Sleep(500);
    }
    // Runs in both branches, including when the process could not be opened.
    restoreFromCableNow();
}

// Pads with leading zeros to `width`; 7 with width 2 gives "07", and longer values are written in
// full.
void appendPadded(std::string& out, unsigned value, std::size_t width) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const std::size_t n = static_cast<std::size_t>(end - digits);
    if (n < width) out.append(width - n, '0');
    out.append(digits, n);
}

std::u16string endpointName(IMMDevice* device) {
    std::u16string name;
    IPropertyStore* store = nullptr;
    // Empty when the store cannot be opened or the name is not a wide string.
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return name;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
        name = value.pwszVal;
    PropVariantClear(&value);
    store->Release();
    return name;
}

// The name of an endpoint that is active now; empty otherwise.
std::u16string activeEndpointName(IMMDeviceEnumerator* enumerator, const std::u16string& id) {
    if (!enumerator || id.empty()) return {};
    IMMDevice* device = nullptr;
    if (FAILED(enumerator->GetDevice(id.c_str(), &device)) || !device) return {};
    DWORD state = 0;
    std::u16string name;
    if (SUCCEEDED(device->GetState(&state)) && state == DEVICE_STATE_ACTIVE) name = endpointName(device);
    device->Release();
    return name;
}

}  // namespace

// "Local\" places the name in the current session's namespace.
std::u16string routeGuardInstanceEventName(std::uint32_t pid) {
    return u"Local\\SonvariRouteGuardInstance_" + decimal(pid);
}

std::u16string routeGuardReadyEventName(std::uint32_t pid, std::uint32_t n) {
    std::u16string name = u"Local\\SonvariRouteGuardReady_" + decimal(pid);
    if (n != 0) name += u"_" + decimal(n);
    return name;
}

std::u16string routeGuardReadyEventName(std::uint32_t pid, std::uint32_t n, std::uint64_t token) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string name = routeGuardReadyEventName(pid, n);
    name += u'_';
    // Most significant nibble first, always 16 digits: token 0xAB gives fourteen zeros then "ab".
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(token >> shift) & 0xF];
    return name;
}

// Two passes: the first only decides whether any argument starts with the switch, the second
// checks the grammar.
RouteGuardArgs parseRouteGuardArgs(int argc, const char16_t* const* argv) {
    RouteGuardArgs args;
    if (argc < 2 || !argv) return args;
    bool helper = false;
    for (int i = 1; i < argc && !helper; ++i) {
        const char16_t* a = argv[i];
        if (!a) continue;
        const std::u16string_view text(a);
        helper = text.size() >= kSwitch.size() && sv::equalsIgnoreAsciiCase(text.substr(0, kSwitch.size()), kSwitch);
    }
    if (!helper) return args;

    // From here on every return that is not a recognised command leaves the usage mode.
    args.mode = kRouteGuardUsage;
    for (int i = 1; i < argc; ++i)
        if (!argv[i]) return args;
    // The switch must be exactly argv[1], and a command must follow it.
    if (!keywordIs(argv[1], kSwitch) || argc == 2) return args;

    int i = 2;
    // "--dry-run" must come right after the switch and still be followed by a command.
    if (keywordIs(argv[2], u"--dry-run")) {
        args.dryRun = true;
        if (argc < 4) return args;
        i = 3;
    }
    if (keywordIs(argv[i], u"--watch")) {
        // Either the pid alone or the pid plus "--ready <name>": "prog --route-guard --watch 1234"
        // has argc 4 = i + 2.
        if (argc != i + 2 && argc != i + 4) return args;
        std::uint32_t pid = 0;
        if (!parseProcessId(argv[i + 1], pid)) return args;
        std::u16string name;
        if (argc == i + 4) {
            if (!keywordIs(argv[i + 2], u"--ready")) return args;
            name = argv[i + 3];
            if (!acceptReadyName(pid, name)) return args;
        }
        args.mode = kRouteGuardWatch;
        args.watchedPid = pid;
        args.readyEventName = std::move(name);
        return args;
    }
    // The other commands must be the last argument; an unknown one stays in usage mode.
    if (argc != i + 1) return args;
    if (keywordIs(argv[i], u"--restore-now"))
        args.mode = kRouteGuardRestoreNow;
    else if (keywordIs(argv[i], u"--snapshot-defaults"))
        args.mode = kRouteGuardSnapshotDefaults;
    else if (keywordIs(argv[i], u"--restore-after-cable"))
        args.mode = kRouteGuardRestoreAfterCable;
    return args;
}

bool runRouteGuardIfRequested(int& exitCode) {
    exitCode = 0;
    const char16_t* line = GetCommandLineW();
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &argc);
    if (!argv) {
        // When the line cannot be split but holds the switch (case-sensitive here), the process
        // still counts as a helper and exits with the usage code instead of starting the full
        // program.
        if (line && std::u16string_view(line).find(kSwitch) != std::u16string_view::npos) {
            exitCode = kRouteGuardExitUsage;
            return true;
        }
        return false;
    }
    const RouteGuardArgs args = parseRouteGuardArgs(argc, argv);
    LocalFree(argv);

    if (args.mode == kRouteGuardNotHelper) return false;
    if (args.mode == kRouteGuardUsage) {
        exitCode = kRouteGuardExitUsage;
        return true;
    }
    if (args.dryRun) {
        // A dry run does nothing else and creates no instance event: watch gives 42, restore after
        // cable 45.
        exitCode = kRouteGuardExitDryRunBase + args.mode;
        return true;
    }

    exitCode = kRouteGuardExitDone;
    // Manual-reset, named after this process's id, created before the work so isRouteGuardProcess
    // sees it for its whole length; if creation fails, the work still runs.
    HANDLE instance = CreateEventW(nullptr, TRUE, FALSE, routeGuardInstanceEventName(GetCurrentProcessId()).c_str());
    switch (args.mode) {
    case kRouteGuardWatch: watchProcess(args); break;
    case kRouteGuardRestoreNow: restoreFromCableNow(); break;
    case kRouteGuardSnapshotDefaults: Sonvari::CaptureGuard::snapshotDefaults(routeGuardLog); break;
    case kRouteGuardRestoreAfterCable:
        (void)Sonvari::CaptureGuard::restoreAfterCable(setDefaultEndpointForRole, routeGuardLog,
                                                       kRestoreAfterCableWaitMs);
        break;
    default: break;
    }
    if (instance) CloseHandle(instance);
    return true;
}

bool isRouteGuardProcess(DWORD processId) {
    // The name exists only while some process holds a handle to it, here the helper's instance
    // handle.
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, routeGuardInstanceEventName(processId).c_str());
    if (!event) return false;
    CloseHandle(event);
    return true;
}

bool isUsableRenderEndpoint(IMMDeviceEnumerator* enumerator, const std::u16string& id) {
    if (!enumerator || id.empty()) return false;
    IMMDevice* device = nullptr;
    if (FAILED(enumerator->GetDevice(id.c_str(), &device)) || !device) return false;
    DWORD state = 0;
    const bool active = SUCCEEDED(device->GetState(&state)) && state == DEVICE_STATE_ACTIVE;
    // The cable is recognised by its friendly name only.
    const bool usable = active && !isCableName(endpointName(device));
    device->Release();
    return usable;
}

void restoreRenderRole(RestoreContext& context, int role, const std::u16string& settingName) {
    IMMDeviceEnumerator* enumerator = context.enumerator;
    if (!enumerator) return;
    std::u16string currentId;
    std::u16string currentName;
    IMMDevice* current = nullptr;
    // The role's current default render endpoint; when there is none, both id and name stay empty.
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(role), &current)) && current) {
        currentId = deviceEndpointId(current);
        if (!currentId.empty()) currentName = endpointName(current);
        current->Release();
    }
    const bool cableHoldsRole = isCableName(currentName) ||
                                (!context.activeCableId.empty() && context.activeCableId == currentId);
    // A role held by a non-cable device is left alone.
    if (!cableHoldsRole) return;

    std::u16string target = Sonvari::CaptureGuard::readCableValue(settingName.c_str());
    // Fallback order: the stored per-role setting, then the stored real device, then the best
    // render endpoint.
    if (!isUsableRenderEndpoint(enumerator, target)) {
        target = context.realDeviceId;
        if (!isUsableRenderEndpoint(enumerator, target)) {
            // Shared by both roles through the context; an empty result is looked up again for the
            // second role.
            if (context.bestCache.empty()) context.bestCache = bestRenderEndpointId(enumerator);
            target = context.bestCache;
            // With nothing usable the role stays on the cable and no line is logged.
            if (!isUsableRenderEndpoint(enumerator, target)) return;
        }
    }
    const bool ok = setDefaultEndpointForRole(target, static_cast<ERole>(role));
    // Looked up after the switch; empty when the target is not active.
    const std::u16string targetName = activeEndpointName(enumerator, target);
    routeGuardLog(u"render " + std::u16string(role == eConsole ? u"console" : u"multimedia") +
                  (ok ? u" restored from '" : u" restore FAILED from '") + currentName + u"' to '" + targetName +
                  u"'");
}

void restoreFromCableNow() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means COM already runs in another apartment on this thread, which still
    // serves the calls below.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        enumerator) {
        RestoreContext context;
        context.enumerator = enumerator;
        context.realDeviceId = Sonvari::CaptureGuard::readCableValue(u"realDeviceId");
        context.activeCableId = Sonvari::CaptureGuard::readCableValue(u"activeCableId");
        // Console first, then multimedia, sharing one context.
        restoreRenderRole(context, eConsole, u"restoreConsoleId");
        restoreRenderRole(context, eMultimedia, u"restoreMultimediaId");
        enumerator->Release();
    }
    // The capture roles and the communications speaker the cable may have
    // taken, too; the pass makes its own enumerator.
    Sonvari::CaptureGuard::runGuardPass(setDefaultEndpointForRole, routeGuardLog, u"route-guard", false);
    // Only a successful initialisation of this call (S_OK or S_FALSE) is balanced; a changed-mode
    // result is not.
    if (SUCCEEDED(init)) CoUninitialize();
}

void routeGuardLog(const std::u16string& text) {
    char16_t appData[260];
    const DWORD n = GetEnvironmentVariableW(u"APPDATA", appData, 260);
    // A result of 260 or more is the size needed, meaning the path did not fit; 0 means APPDATA is
    // unset. Either way nothing is logged.
    if (n == 0 || n >= 260) return;
    const std::u16string base(appData, n);
    std::error_code ec;
    // Errors are kept in `ec` and ignored; a missing folder shows up as fopen failing.
    std::filesystem::create_directories(sv::host::nativePath(base + u"\\Sonvari\\Sonvari"), ec);
    const std::filesystem::path file = sv::host::nativePath(base + u"\\Sonvari\\Sonvari\\sonvari.log");

    SYSTEMTIME t{};
    // Local time of day only; the line carries no date.
    GetLocalTime(&t);
    std::string stamp;
    appendPadded(stamp, t.wHour, 2);
    stamp += ':';
    appendPadded(stamp, t.wMinute, 2);
    stamp += ':';
    appendPadded(stamp, t.wSecond, 2);
    stamp += '.';
    appendPadded(stamp, t.wMilliseconds, 3);
    stamp += " | ";
    const std::string line = stamp + "ROUTE_GUARD " + sv::toUtf8(text) + "\r\n";

    // Appending, unbuffered: the whole line goes out in one write, so lines of
    // the program and of the helper never interleave inside a line.
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return;
    // Unbuffered, so the single fwrite below passes the whole line in one write.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}
