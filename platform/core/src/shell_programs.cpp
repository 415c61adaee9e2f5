/*
 * Recognises the system programs and setup files that ShellExecute may run: PowerShell and a cable
 * setup program, which is identified by the marker at the start of its file. It starts them
 * through a host control tool as separate processes. PowerShell parameters are turned into an
 * expand-archive request or an error request, and the cable setup uses the tool's cable-setup
 * mode. Small key=number files under the host root steer runCableSetup (delay, failure, reboot,
 * exit code) and hold expand-archive limits. runCableSetup installs the driver file and service
 * keys and either adds cable endpoints now or leaves a pending marker that finishPendingCableSetup
 * consumes on the next start.
 */
#include "platform/shell_programs.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/audio_devices.h"
#include "platform/cmdline.h"
#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace sv::host {
namespace fs = std::filesystem;

namespace {

fs::path scriptPath() { return pathIn("shell/cable_setup.txt"); }
fs::path expandLimitsPath() { return pathIn("shell/expand_limits.txt"); }

fs::path systemRoot() { return *knownFolder(FOLDERID_Windows); }

std::string lowerPath(const fs::path& p) { return asciiLower(p.lexically_normal().string()); }

// Both sides become host paths, are normalised and lowercased, so case and "a\..\b" spellings
// compare equal.
bool samePath(std::u16string_view windowsPath, const fs::path& p) {
    return lowerPath(nativePath(windowsPath)) == lowerPath(p);
}

fs::path powershellPath() { return systemRoot() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }

bool isPowershell(std::u16string_view file) {
    std::string f = asciiLower(toUtf8(file));
    // Bare names match wherever they appear; anything else must be the full PowerShell path under
    // the system root.
    return f == "powershell.exe" || f == "powershell" || samePath(file, powershellPath());
}

// The control tool that runs the stand-ins: beside the running executable (the
// build puts every program in one folder), else where SONVARI_HOST_TOOL says,
// else where the build made it.
std::string runnerPath() {
    std::error_code ec;
    // On failure (no /proc) the tool beside the running program is not tried.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "sonvari-host";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    if (const char* env = std::getenv("SONVARI_HOST_TOOL"); env && *env && ::access(env, X_OK) == 0) return env;
#ifdef SV_HOST_TOOL_PATH
    if (::access(SV_HOST_TOOL_PATH, X_OK) == 0) return SV_HOST_TOOL_PATH;
#endif
    // An empty result makes startRunner fail with ERROR_FILE_NOT_FOUND.
    return {};
}

HANDLE startRunner(const std::vector<std::u16string>& args, std::u16string_view directory, DWORD* error) {
    std::string runner = runnerPath();
    if (runner.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::u16string exe = fromUtf8(runner);
    // The tool always gets "program" as its first argument, followed by the mode and its
    // arguments.
    std::vector<std::u16string> all{u"program"};
    all.insert(all.end(), args.begin(), args.end());
    std::u16string line = cmdline::join(exe, all);
    std::u16string dir(directory);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CREATE_NO_WINDOW runs the tool without a console window, and an empty directory keeps the
    // caller's current one.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        *error = GetLastError();
        return nullptr;
    }
    // The thread handle is not needed; the process handle goes to the caller, who must close it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// PowerShell's stand-in takes a script file and its named parameters:
//   [-NoProfile] [-NonInteractive] [-ExecutionPolicy X] -File SCRIPT -LiteralPath ZIP -DestinationPath DIR
// Anything else (a -Command, an unknown script) ends with exit code 1, as a
// script that PowerShell cannot run does.
std::vector<std::u16string> powershellArgs(std::u16string_view parameters) {
    // The dummy "x" fills the program-name slot, which the splitter parses by different rules, and
    // is then erased. "-NoProfile -File C:\s.ps1 -LiteralPath C:\a.zip -DestinationPath C:\out"
    // yields an expand-archive request with the host paths of a.zip and out.
    std::vector<std::u16string> words = cmdline::splitCrt(std::u16string(u"x ") + std::u16string(parameters));
    words.erase(words.begin());
    std::u16string script, zip, dest;
    bool ok = true;
    std::size_t i = 0;
    auto lower = [](const std::u16string& w) { return asciiLower(toUtf8(w)); };
    for (; i < words.size(); ++i) {
        std::string w = lower(words[i]);
        if (w == "-noprofile" || w == "-noninteractive" || w == "-nologo") continue;
        // The policy value is skipped without being checked.
        if (w == "-executionpolicy" && i + 1 < words.size()) {
            ++i;
            continue;
        }
        if (w == "-file" && i + 1 < words.size()) {
            script = words[++i];
            ++i;
            break;
        }
        ok = false;
        break;
    }
    // After -File, only -LiteralPath and -DestinationPath pairs are allowed; any other word turns
    // the request into an error.
    for (; ok && i < words.size(); ++i) {
        std::string w = lower(words[i]);
        if (w == "-literalpath" && i + 1 < words.size()) zip = words[++i];
        else if (w == "-destinationpath" && i + 1 < words.size()) dest = words[++i];
        else ok = false;
    }
    if (ok && !script.empty()) {
        std::optional<std::string> body = readFile(nativePath(script));
        // The script is accepted only if its text mentions Expand-Archive and both parameter
        // names.
        ok = body && body->find("Expand-Archive") != std::string::npos &&
             body->find("$LiteralPath") != std::string::npos && body->find("$DestinationPath") != std::string::npos;
    } else {
        ok = false;
    }
    if (!ok || zip.empty() || dest.empty()) return {u"powershell-error"};
    return {u"expand-archive", nativePath(zip).u16string(), nativePath(dest).u16string()};
}

bool isCableSetup(std::u16string_view file, std::u16string_view directory) {
    fs::path p = nativePath(file);
    if (p.is_relative() && !directory.empty()) p = nativePath(directory) / p;
    std::ifstream in(p, std::ios::binary);
    std::string head(kCableSetupMarker.size(), '\0');
    // A file shorter than the marker, or one that cannot be opened, is not a cable setup.
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    return head == kCableSetupMarker;
}

bool parseInt(std::string_view text, long long& v) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size();
}

// Calls `take` for every "key=number" line of a settings file of the host.
void readNumberSettings(const fs::path& file, const std::function<void(std::string_view, long long)>& take) {
    std::optional<std::string> text = readFile(file);
    if (!text) return;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        // Lines without '=' or with a value that is not a plain integer are skipped. Keys are not
        // trimmed, and "5\r" fails to parse, so such a line is also skipped.
        start = end + 1;
        const std::size_t eq = line.find('=');
        long long v = 0;
        if (eq != std::string_view::npos && parseInt(line.substr(eq + 1), v)) take(line.substr(0, eq), v);
    }
}

bool writeServiceKey(const char16_t* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    DWORD type = 1, start = 3;
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
    RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegCloseKey(key);
    return true;
}

bool cableEndpointsPresent() {
    sv::audio::DeviceState s = sv::audio::snapshot();
    for (const auto& ep : s.endpoints)
        if (!ep.cablePeer.empty()) return true;
    return false;
}

void addCableEndpoints(bool asDefault) {
    if (cableEndpointsPresent()) return;
    auto [render, capture] = sv::audio::addCablePair();
    if (!asDefault) return;
    // As default, the capture device becomes the default in each of roles 0 to 2, but the render
    // device only in role 2.
    for (int role = 0; role < 3; ++role) sv::audio::setDefault(sv::audio::Flow::Capture, role, capture);
    sv::audio::setDefault(sv::audio::Flow::Render, 2, render);
}

}  // namespace

fs::path cableDriverFile() { return systemRoot() / "System32" / "drivers" / "vbaudio_cable64_win7.sys"; }

void setCableSetupScript(const CableSetupScript& s) {
    std::string text = "delayMs=" + std::to_string(s.delayMs) + "\nfail=" + (s.fail ? "1" : "0") +
                       "\nreboot=" + (s.rebootNeeded ? "1" : "0") + "\ndefault=" + (s.cableAsDefault ? "1" : "0") +
                       "\n";
    // The exit line is written only when an exit code is set, so reading it back keeps it unset
    // otherwise.
    if (s.exitCode) text += "exit=" + std::to_string(*s.exitCode) + "\n";
    writeFileAtomic(scriptPath(), text);
}

CableSetupScript cableSetupScript() {
    CableSetupScript s;
    readNumberSettings(scriptPath(), [&s](std::string_view key, long long v) {
        // A missing file leaves the defaults, unknown keys are ignored, and a repeated key keeps
        // its last value.
        if (key == "delayMs") s.delayMs = static_cast<int>(v);
        else if (key == "fail") s.fail = v != 0;
        else if (key == "reboot") s.rebootNeeded = v != 0;
        else if (key == "default") s.cableAsDefault = v != 0;
        else if (key == "exit") s.exitCode = static_cast<DWORD>(v);
    });
    return s;
}

void setExpandArchiveLimits(const ExpandArchiveLimits& limits) {
    writeFileAtomic(expandLimitsPath(), "maxBytes=" + std::to_string(limits.maxBytes) +
                                            "\nmaxEntries=" + std::to_string(limits.maxEntries) + "\n");
}

ExpandArchiveLimits expandArchiveLimits() {
    ExpandArchiveLimits limits;
    readNumberSettings(expandLimitsPath(), [&limits](std::string_view key, long long v) {
        // Negative values are ignored. maxEntries is capped at UINT32_MAX rather than wrapping.
        if (v < 0) return;
        if (key == "maxBytes") limits.maxBytes = static_cast<std::uint64_t>(v);
        else if (key == "maxEntries") limits.maxEntries = static_cast<std::uint32_t>(std::min<long long>(v, UINT32_MAX));
    });
    return limits;
}

DWORD runCableSetup() {
    CableSetupScript s = cableSetupScript();
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // A failing run returns the set exit code if it is nonzero, else 1; nothing is installed.
    if (s.fail) return s.exitCode && *s.exitCode != 0 ? *s.exitCode : 1;
    fs::path driver = cableDriverFile();
    std::error_code ec;
    fs::create_directories(driver.parent_path(), ec);
    writeFileAtomic(driver, "simulated virtual cable driver\n");
    writeServiceKey(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioVACMME");
    writeServiceKey(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioCable");
    DWORD code = 0;
    // With a reboot needed, the endpoints wait for finishPendingCableSetup and the marker records
    // whether they should become defaults.
    if (s.rebootNeeded) {
        writeFileAtomic(pathIn("shell/cable_restart_pending"), s.cableAsDefault ? "default=1\n" : "default=0\n");
        code = ERROR_SUCCESS_REBOOT_REQUIRED;
    } else {
        addCableEndpoints(s.cableAsDefault);
    }
    // A set exit code replaces the computed one, even 0 over a reboot-required result.
    return s.exitCode ? *s.exitCode : code;
}

bool finishPendingCableSetup() {
    fs::path marker = pathIn("shell/cable_restart_pending");
    std::optional<std::string> pending = readFile(marker);
    if (!pending) return false;
    std::error_code ec;
    // The marker is removed before the driver check, so a pending setup is attempted only once.
    fs::remove(marker, ec);
    if (!fs::exists(cableDriverFile(), ec)) return false;
    addCableEndpoints(pending->find("default=1") != std::string::npos);
    return true;
}

bool isSystemProgram(std::u16string_view windowsPath) {
    return isPowershell(windowsPath) || samePath(windowsPath, systemRoot() / "System32" / "control.exe");
}

HANDLE startKnownProgram(std::u16string_view file, std::u16string_view parameters, std::u16string_view directory,
                         DWORD* error) {
    *error = 0;
    // PowerShell is tested first; a file that is neither returns null with error 0, meaning no
    // process was started.
    if (isPowershell(file)) return startRunner(powershellArgs(parameters), directory, error);
    if (isCableSetup(file, directory)) return startRunner({u"cable-setup"}, directory, error);
    return nullptr;
}

}  // namespace sv::host
