#pragma once
// Windows command lines: one string per process, split into arguments by the
// receiving program. Two splitters exist on Windows and they differ:
// CommandLineToArgvW (the shell's) and the C runtime's (argv of main). Both
// treat 2n backslashes before a quote as n backslashes and a quote that opens
// or closes quoting, 2n+1 backslashes before a quote as n backslashes and a
// literal quote, and backslashes elsewhere as themselves. They differ in the
// first argument (the program: the shell's ends at the closing quote, the C
// runtime's goes on to the next blank) and in a doubled quote inside quotes
// (the shell's gives a quote and ends quoting, the C runtime's gives a quote
// and stays quoted).
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

// Splits like the shell. The result is one LocalAlloc block (the pointer array
// followed by the strings); free it with LocalFree. An empty command line gives
// the path of the current executable as the only argument. nullptr with
// ERROR_INVALID_PARAMETER when numArgs is null.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs) noexcept;

namespace sv::cmdline {

// The shell's rules (CommandLineToArgvW), without the empty-line special case.
std::vector<std::u16string> splitShell(std::u16string_view line);
// The C runtime's rules (how a program's main receives argv).
std::vector<std::u16string> splitCrt(std::u16string_view line);

// Quotes one argument (not the first) so that both splitters give it back
// unchanged; plain words stay as they are.
std::u16string quoteArgument(std::u16string_view arg);
// Quotes a program path for the first position: in quotes when it holds a
// blank or tab (a path holds no quotes).
std::u16string quoteProgram(std::u16string_view path);
// A whole command line: the program, then the quoted arguments, blank-separated.
std::u16string join(std::u16string_view program, const std::vector<std::u16string>& args);

}  // namespace sv::cmdline
