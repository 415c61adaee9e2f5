#pragma once
// Shared by the window, hotkey and system-message parts of the host: process
// identity that survives pid reuse, and the text escaping of their state files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "platform/window.h"

namespace sv::host::detail {

// A process as the host knows it: the pid plus its start time (clock ticks
// since boot), so that a reused pid is not taken for the process that ended.
struct ProcessId {
    DWORD pid = 0;
    std::uint64_t start = 0;
};

// 0 when the process does not exist or has ended (a zombie counts as ended).
std::uint64_t processStartTime(DWORD pid);
bool processAlive(const ProcessId& p);
ProcessId currentProcess();
DWORD currentThreadId();

// Percent-escapes '%', control characters and (with `space`) ' ', so that a
// value fits in one space-separated field of a state file line.
std::string escapeField(std::string_view text, bool space);
std::string unescapeField(std::string_view text);

// A record line of words, where a word with spaces, quotes or control
// characters is written in double quotes with C escapes (\" \\ \n \t \xHH).
std::string quoteWord(std::string_view word);
std::vector<std::string> splitWords(std::string_view line);

// The lines of a state or record file, without empty lines and "#" comments;
// none when the file is missing.
std::vector<std::string> readLines(const std::filesystem::path& file);
// Appends one line to a record file, under a lock beside it.
bool appendLine(const std::filesystem::path& file, std::string_view line);

// Hex text of a number ("0x0001001A"); parses decimal or 0x hex.
std::string hex32(std::uint32_t v);
bool parseNumber(std::string_view text, std::uint64_t* out);

// Makes sure this process's message queue exists (the receiving socket and its
// reader thread); returns false when the socket cannot be made.
bool ensureQueue();
// Sends one message to a process's queue. ERROR_INVALID_WINDOW_HANDLE when the
// process is gone.
DWORD sendToProcess(const ProcessId& to, const MSG& msg);

// Window lookups used by the hotkey table and the system messages.
bool windowOwner(HWND hwnd, ProcessId* owner);
struct LiveWindow {
    HWND hwnd;
    ProcessId owner;
};
std::vector<LiveWindow> liveWindows();  // topmost (newest) first

// Called by DestroyWindow so the window's hotkeys go with it.
void dropWindowHotkeys(HWND hwnd);

}  // namespace sv::host::detail
