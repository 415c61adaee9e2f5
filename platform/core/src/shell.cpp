/*
 * Provides the environment, temp-path and ShellExecute calls, answering Windows variable names
 * from the host's process environment or from known folders. Every ShellExecute request goes
 * through execute, which checks it, may pass a URL or document to the desktop's xdg-open, and
 * appends one JSON line describing it to a record file. appendRecord, shellRecords and
 * clearShellRecords all hold the same shell.lock file lock, so readers never see a half-written
 * line. ShellExecuteExW additionally asks startKnownProgram to run programs it recognises as
 * processes of their own. The elevation-consent file decides whether a "runas" request succeeds.
 */
#include "platform/shell.h"

#include "audio_json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/shell_programs.h"
#include "platform/time.h"
#include "platform/wstring.h"

extern char** environ;

namespace sv::host {
namespace fs = std::filesystem;

namespace {

// --- Environment ---------------------------------------------------------------

std::optional<std::string> processVariable(std::string_view name) {
    // An empty name or one containing '=' can never match an entry. An exact-case match returns at
    // once; otherwise the first entry that matches ignoring ASCII case is used, so "temp" finds
    // "TEMP" unless a literal "temp" exists.
    if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
    std::optional<std::string> caseless;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=');
        // Entries whose key length differs are skipped before any string compare.
        if (eq == std::string_view::npos || eq != name.size()) continue;
        std::string_view key = entry.substr(0, eq);
        if (key == name) return std::string(entry.substr(eq + 1));
        if (!caseless && asciiLower(key) == asciiLower(name)) caseless = std::string(entry.substr(eq + 1));
    }
    return caseless;
}

std::string tempFolderText() {
    // TMP is tried before TEMP; a variable set to an empty value counts as unset.
    for (const char* v : {"TMP", "TEMP"}) {
        std::optional<std::string> value = processVariable(v);
        if (value && !value->empty()) return *value;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    // Trailing slashes are removed but a lone "/" is kept, so "/var/tmp//" becomes "/var/tmp".
    std::string t = tmpdir && *tmpdir ? std::string(tmpdir) : std::string("/tmp");
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
}

// `lowerName` must already be lowercase; names outside this list return nullopt.
std::optional<std::string> windowsVariable(std::string_view lowerName) {
    auto folder = [](const KNOWNFOLDERID& id) { return knownFolder(id)->string(); };
    if (lowerName == "appdata") return folder(FOLDERID_RoamingAppData);
    if (lowerName == "localappdata") return folder(FOLDERID_LocalAppData);
    if (lowerName == "userprofile") return folder(FOLDERID_Profile);
    if (lowerName == "temp" || lowerName == "tmp") return tempFolderText();
    if (lowerName == "systemroot" || lowerName == "windir") return folder(FOLDERID_Windows);
    if (lowerName == "systemdrive") return root().string();
    if (lowerName == "programfiles" || lowerName == "programw6432") return folder(FOLDERID_ProgramFiles);
    if (lowerName == "programdata" || lowerName == "allusersprofile") return folder(FOLDERID_ProgramData);
    return std::nullopt;
}

// Copies `value` out the Windows way: the length without the terminator, or
// the size needed with it when it does not fit.
template <class Char>
DWORD copyOut(const std::basic_string<Char>& value, Char* buffer, DWORD size) {
    // With "abc" and size 3, nothing is copied and 4 is returned; with size 4, the text and its
    // terminator are copied and 3 is returned. A null buffer always gets the needed size.
    if (!buffer || value.size() + 1 > size) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(Char));
    return static_cast<DWORD>(value.size());
}

// --- The record ---------------------------------------------------------------


template <class T>
void appendNumber(std::string& out, T v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Reads one flat JSON object of strings, numbers and booleans, as written
// above. Returns false on anything else.
struct JsonReader {
    // `i` is the read position in `s` and moves forward only; each method leaves it just past what
    // it consumed.
    std::string_view s;
    std::size_t i = 0;

    // Newlines are not whitespace here, because the record file is split into lines before
    // parsing.
    void skip() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    bool string(std::string& out) {
        skip();
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        out.clear();
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                unsigned v = 0;
                auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
                if (ec != std::errc() || p != s.data() + i + 4 || v > 0x7F) return false;
                out += static_cast<char>(v);
                i += 4;
                break;
            }
            default: out += e;
            }
        }
        // Input that ends before the closing quote is rejected.
        if (i >= s.size()) return false;
        ++i;
        return true;
    }
    // A scalar that is not a string: its text.
    bool scalar(std::string& out) {
        skip();
        // Reads up to the next comma, closing brace or space; an empty token fails.
        std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ') ++i;
        out.assign(s.substr(start, i - start));
        return !out.empty();
    }
};

template <class T>
bool parseNumber(const std::string& text, T& v) {
    // The whole text must be a number, so "12x" fails.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size();
}

std::optional<ShellRecord> parseRecord(std::string_view line) {
    JsonReader r{line};
    r.skip();
    if (r.i >= line.size() || line[r.i] != '{') return std::nullopt;
    ++r.i;
    ShellRecord rec;
    for (;;) {
        r.skip();
        // An empty object "{}" gives a record with only default fields.
        if (r.i < line.size() && line[r.i] == '}') break;
        std::string key, value;
        if (!r.string(key)) return std::nullopt;
        r.skip();
        if (r.i >= line.size() || line[r.i] != ':') return std::nullopt;
        ++r.i;
        r.skip();
        bool isString = r.i < line.size() && line[r.i] == '"';
        if (isString ? !r.string(value) : !r.scalar(value)) return std::nullopt;
        bool ok = true;
        // Unknown keys are read and ignored. A numeric field whose text does not parse rejects the
        // whole record, and handedOver is true only for the exact text "true".
        if (key == "pid") ok = parseNumber(value, rec.pid);
        else if (key == "time") ok = parseNumber(value, rec.timeMs);
        else if (key == "api") rec.api = value;
        else if (key == "verb") rec.verb = value;
        else if (key == "file") rec.file = value;
        else if (key == "parameters") rec.parameters = value;
        else if (key == "directory") rec.directory = value;
        else if (key == "show") ok = parseNumber(value, rec.show);
        else if (key == "mask") ok = parseNumber(value, rec.mask);
        else if (key == "outcome") rec.outcome = value;
        else if (key == "error") ok = parseNumber(value, rec.error);
        else if (key == "handedOver") rec.handedOver = value == "true";
        if (!ok) return std::nullopt;
        r.skip();
        if (r.i < line.size() && line[r.i] == ',') {
            ++r.i;
            continue;
        }
        if (r.i < line.size() && line[r.i] == '}') break;
        return std::nullopt;
    }
    // Text after the closing brace is not checked.
    return rec;
}

std::string formatRecord(const ShellRecord& r) {
    // Keys appear in a fixed order matching parseRecord, and the trailing newline keeps one record
    // per line, which shellRecords relies on.
    std::string out = "{\"pid\":";
    appendNumber(out, r.pid);
    out += ",\"time\":";
    appendNumber(out, r.timeMs);
    out += ",\"api\":";
    sv::audio::json::writeString(out, r.api);
    out += ",\"verb\":";
    sv::audio::json::writeString(out, r.verb);
    out += ",\"file\":";
    sv::audio::json::writeString(out, r.file);
    out += ",\"parameters\":";
    sv::audio::json::writeString(out, r.parameters);
    out += ",\"directory\":";
    sv::audio::json::writeString(out, r.directory);
    out += ",\"show\":";
    appendNumber(out, r.show);
    out += ",\"mask\":";
    appendNumber(out, r.mask);
    out += ",\"outcome\":";
    sv::audio::json::writeString(out, r.outcome);
    out += ",\"error\":";
    appendNumber(out, r.error);
    out += ",\"handedOver\":";
    out += r.handedOver ? "true" : "false";
    out += "}\n";
    return out;
}

fs::path shellLockPath() { return pathIn("shell/shell.lock"); }

void appendRecord(const ShellRecord& r) {
    // The lock is held across the append so concurrent writers and shellRecords never interleave
    // with a partial line.
    FileLock lock(shellLockPath());
    std::string line = formatRecord(r);
    FILE* f = std::fopen(shellRecordPath().c_str(), "ab");
    // If the file cannot be opened, the record is logged and dropped; the request's result does
    // not change.
    if (!f) {
        log("shell: cannot append to " + shellRecordPath().string());
        return;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

// --- Requests ---------------------------------------------------------------------

std::string text(LPCWSTR s) { return s ? toUtf8(std::u16string_view(s)) : std::string(); }

// The colon must be at index 2 or later, so "C:\a.txt" (colon at 1) is a path and "mailto:x" is a
// scheme. The first character must be a letter; digits, '+', '-' and '.' are allowed after it.
bool hasScheme(std::string_view file) {
    // "scheme:" with at least two letters, so "C:\..." stays a path.
    std::size_t colon = file.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = file[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                  c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

bool desktopPresent() {
    const char* on = std::getenv("SONVARI_HOST_XDG_OPEN");
    // Handing over needs the variable set to exactly "1" plus a non-empty DISPLAY or
    // WAYLAND_DISPLAY.
    if (!on || std::strcmp(on, "1") != 0) return false;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// Starts xdg-open on its own, reaped by a detached thread. The target is one
// argument, never read by a shell.
bool handToDesktop(const std::string& target) {
    std::string prog = "xdg-open";
    std::string arg = target;
    // argv needs mutable char pointers, hence the local copies.
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH. True means xdg-open was started, not that it opened the target.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // The detached thread only reaps the child, retrying waitpid when a signal interrupts it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// Field order matters: callers build it with brace initialisation in this order.
struct Request {
    const char* api;
    LPCWSTR verb, file, parameters, directory;
    int show;
    ULONG mask;
};

// Decides, records and (maybe) hands over one request; returns the Win32 error
// (0 on success).
DWORD execute(const Request& q) {
    ShellRecord r;
    r.pid = ::getpid();
    // FILETIME counts 100-nanosecond units, so subtracting the Unix epoch and dividing by 10000
    // gives milliseconds since 1970.
    r.timeMs = (nowFileTime() - kFileTimeUnixEpoch) / 10000;
    r.api = q.api;
    r.verb = text(q.verb);
    r.file = text(q.file);
    r.parameters = text(q.parameters);
    r.directory = text(q.directory);
    r.show = q.show;
    r.mask = q.mask;

    DWORD error = 0;
    std::string verb = asciiLower(r.verb);
    // Checks run in this order and the first failure wins: empty file, injected fault code,
    // refused elevation, then a missing path.
    if (r.file.empty()) {
        error = ERROR_FILE_NOT_FOUND;
    } else if (std::int64_t code = faults::take("shell.execute"); code != 0) {
        error = static_cast<DWORD>(code);
    } else if (verb == "runas" && !elevationConsent()) {
        error = ERROR_CANCELLED;
    } else if (!hasScheme(r.file) && r.file.find_first_of("/\\") != std::string::npos &&
               !isSystemProgram(fromUtf8(r.file))) {
        // A path to a program or document must exist; bare names ("control.exe",
        // "powershell.exe") are the system's own programs and always there.
        fs::path p = nativePath(fromUtf8(r.file));
        // Only text with a separator and no scheme is checked; a relative path is resolved against
        // the request's directory when one is given.
        if (p.is_relative() && !r.directory.empty()) p = nativePath(fromUtf8(r.directory)) / p;
        std::error_code ec;
        if (!fs::exists(p, ec)) error = ERROR_FILE_NOT_FOUND;
    }

    if (error == 0) {
        r.outcome = "done";
        bool openVerb = verb.empty() || verb == "open";
        std::string lowerFile = asciiLower(r.file);
        // Only http, https, mailto and file schemes count as URLs; other schemes are recorded as
        // done but never handed over.
        bool url = hasScheme(r.file) && (lowerFile.rfind("http:", 0) == 0 || lowerFile.rfind("https:", 0) == 0 ||
                                         lowerFile.rfind("mailto:", 0) == 0 || lowerFile.rfind("file:", 0) == 0);
        // A document is a path that does not end in ".exe", so "C:\Users\a\report.pdf" qualifies
        // and "C:\tools\app.exe" does not.
        bool document = !hasScheme(r.file) && r.file.find_first_of("/\\") != std::string::npos &&
                        !(lowerFile.size() > 4 && lowerFile.compare(lowerFile.size() - 4, 4, ".exe") == 0);
        // Only the open verb (empty or "open") is handed over; a URL goes as written, a document
        // as its host path.
        if (openVerb && (url || document) && desktopPresent())
            r.handedOver = handToDesktop(url ? r.file : nativePath(fromUtf8(r.file)).string());
    } else {
        r.outcome = error == ERROR_CANCELLED ? "cancelled" : "failed";
        r.error = error;
    }
    // Every request is recorded, whether it succeeded, failed or was cancelled.
    appendRecord(r);
    return error;
}

int smallError(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND) return SE_ERR_FNF;
    if (error == ERROR_PATH_NOT_FOUND) return SE_ERR_PNF;
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) return SE_ERR_OOM;
    // These are the small ShellExecute codes, all 32 or less, so callers comparing against 32 see
    // failure.
    return SE_ERR_ACCESSDENIED;  // elevation refused and everything else
}

HINSTANCE instanceValue(std::intptr_t v) { return reinterpret_cast<HINSTANCE>(v); }

}  // namespace

std::optional<std::u16string> environmentVariable(std::u16string_view name) {
    std::string n = toUtf8(name);
    // The host's own variables win over the Windows names, so a set TEMP hides the mapped temp
    // folder.
    if (std::optional<std::string> v = processVariable(n)) return fromUtf8(*v);
    if (std::optional<std::string> v = windowsVariable(asciiLower(n))) return fromUtf8(*v);
    return std::nullopt;
}

std::u16string expandEnvironmentStrings(std::u16string_view in) {
    std::u16string out;
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != u'%') {
            out += in[i++];
            continue;
        }
        // A '%' with no closing '%' is copied through unchanged along with the rest of the input.
        std::size_t close = in.find(u'%', i + 1);
        if (close == std::u16string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        std::u16string_view name = in.substr(i + 1, close - i - 1);
        std::optional<std::u16string> value;
        if (!name.empty()) value = environmentVariable(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: keep "%name" and let the closing "%" open the next one.
            out.append(in.substr(i, close - i));
            // For "%nope%TMP%", "nope" is unknown, so "%nope" is kept and scanning resumes at the
            // second '%', which then expands TMP.
            i = close;
        }
    }
    return out;
}

void setElevationConsent(bool consent) {
    writeFileAtomic(pathIn("shell/elevation.txt"), consent ? "consent\n" : "refuse\n");
}

bool elevationConsent() {
    std::optional<std::string> s = readFile(root() / "shell" / "elevation.txt");
    // A missing or unreadable file means consent; only content starting with "refuse" denies.
    return !(s && s->rfind("refuse", 0) == 0);
}

fs::path shellRecordPath() { return pathIn("shell/executed.jsonl"); }

std::vector<ShellRecord> shellRecords() {
    std::vector<ShellRecord> out;
    FileLock lock(shellLockPath());
    std::optional<std::string> all = readFile(shellRecordPath());
    if (!all) return out;
    std::size_t start = 0, lineNo = 0;
    while (start < all->size()) {
        std::size_t end = all->find('\n', start);
        if (end == std::string::npos) end = all->size();
        // Line numbers count blank lines too, so logged positions match the file.
        ++lineNo;
        std::string_view line(all->data() + start, end - start);
        if (!line.empty()) {
            // An unreadable line is logged and skipped; the remaining records are still returned.
            if (std::optional<ShellRecord> r = parseRecord(line))
                out.push_back(std::move(*r));
            else
                log(shellRecordPath().string() + ":" + std::to_string(lineNo) + ": unreadable shell record skipped");
        }
        start = end + 1;
    }
    return out;
}

void clearShellRecords() {
    FileLock lock(shellLockPath());
    std::error_code ec;
    // A missing file is not an error; removal failures are ignored.
    fs::remove(shellRecordPath(), ec);
}

}  // namespace sv::host

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string t = sv::fromUtf8(sv::host::tempFolderText());
    // The result always ends in '/', so "/tmp" becomes "/tmp/" and a 6-unit buffer is enough.
    if (t.empty() || t.back() != u'/') t += u'/';
    return sv::host::copyOut(t, buffer, bufferLength);
}

DWORD GetTempPathA(DWORD bufferLength, char* buffer) {
    std::string t = sv::host::tempFolderText();
    if (t.empty() || t.back() != '/') t += '/';
    return sv::host::copyOut(t, buffer, bufferLength);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::optional<std::u16string> v = name ? sv::host::environmentVariable(name) : std::nullopt;
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return sv::host::copyOut(*v, buffer, size);
}

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
    std::optional<std::u16string> v = name ? sv::host::environmentVariable(sv::fromUtf8(name)) : std::nullopt;
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The value is converted to UTF-8, so sizes are counted in bytes rather than UTF-16 units.
    return sv::host::copyOut(sv::toUtf8(*v), buffer, size);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out = sv::host::expandEnvironmentStrings(source);
    // The count includes the terminator and is returned even on success; when it does not fit,
    // nothing is written.
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination && needed <= size) std::memcpy(destination, out.c_str(), needed * sizeof(char16_t));
    return needed;
}

HINSTANCE ShellExecuteW(HWND /*hwnd*/, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCommand) {
    DWORD error = sv::host::execute({"ShellExecuteW", verb, file, parameters, directory, showCommand, 0});
    if (error != 0) {
        SetLastError(error);
        return sv::host::instanceValue(sv::host::smallError(error));
    }
    // Any value above 32 means success to ShellExecute callers.
    return sv::host::instanceValue(42);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before anything else, so every failure path leaves no process handle.
    info->hProcess = nullptr;
    DWORD error = sv::host::execute({"ShellExecuteExW", info->lpVerb, info->lpFile, info->lpParameters,
                                     info->lpDirectory, info->nShow, info->fMask});
    if (error != 0) {
        info->hInstApp = sv::host::instanceValue(sv::host::smallError(error));
        SetLastError(error);
        return FALSE;
    }
    info->hInstApp = sv::host::instanceValue(42);
    // Programs the simulated PC knows run as a process of their own; the
    // caller gets it only when it asked for it.
    if (info->lpFile) {
        DWORD startError = 0;
        // Files that are not known programs return null with no error, and the call still succeeds
        // without a process.
        HANDLE process = sv::host::startKnownProgram(info->lpFile, info->lpParameters ? info->lpParameters : u"",
                                                     info->lpDirectory ? info->lpDirectory : u"", &startError);
        if (startError != 0) {
            info->hInstApp = sv::host::instanceValue(sv::host::smallError(startError));
            SetLastError(startError);
            return FALSE;
        }
        // The process handle reaches the caller only with SEE_MASK_NOCLOSEPROCESS; otherwise it is
        // closed here so it does not leak.
        if (process && (info->fMask & SEE_MASK_NOCLOSEPROCESS))
            info->hProcess = process;
        else if (process)
            CloseHandle(process);
    }
    return TRUE;
}
