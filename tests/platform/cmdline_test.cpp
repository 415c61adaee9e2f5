// Windows command-line splitting and quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/wstring.h"

namespace {
using Args = std::vector<std::u16string>;

// Brackets each argument so empty ones and split points show in failure messages: {"a b", ""}
// prints as [a b][].
std::string show(const Args& a) {
    std::string out;
    for (const auto& s : a) out += "[" + sv::toUtf8(s) + "]";
    return out;
}

// One line with both expected results, because the shell splitter and the C runtime's argv split
// some lines differently.
struct SplitCase {
    const char16_t* line;
    Args shell;  // CommandLineToArgvW
    Args crt;    // argv of a C program
};

// Windows' documented examples and the corners where the two splitters part.
const SplitCase kCases[] = {
    // Documented argument rules (shared by both).
    {uR"(p "a b c" d e)", {u"p", u"a b c", u"d", u"e"}, {u"p", u"a b c", u"d", u"e"}},
    {uR"(p "ab\"c" "\\" d)", {u"p", uR"(ab"c)", uR"(\)", u"d"}, {u"p", uR"(ab"c)", uR"(\)", u"d"}},
    {uR"(p a\\\b d"e f"g h)", {u"p", uR"(a\\\b)", u"de fg", u"h"}, {u"p", uR"(a\\\b)", u"de fg", u"h"}},
    {uR"(p a\\\"b c d)", {u"p", uR"(a\"b)", u"c", u"d"}, {u"p", uR"(a\"b)", u"c", u"d"}},
    {uR"(p a\\\\"b c" d e)", {u"p", uR"(a\\b c)", u"d", u"e"}, {u"p", uR"(a\\b c)", u"d", u"e"}},
    {uR"(p "C:\dir\\")", {u"p", uR"(C:\dir\)"}, {u"p", uR"(C:\dir\)"}},
    {uR"(p \\server\share\)", {u"p", uR"(\\server\share\)"}, {u"p", uR"(\\server\share\)"}},
    // Empty arguments, blanks and tabs.
    {uR"(p "")", {u"p", u""}, {u"p", u""}},
    {uR"(p "" "")", {u"p", u"", u""}, {u"p", u"", u""}},
    {u"p\ta \t b   ", {u"p", u"a", u"b"}, {u"p", u"a", u"b"}},
    {u"p", {u"p"}, {u"p"}},
    {u"   x", {u"", u"x"}, {u"", u"x"}},
    // A doubled quote inside quotes: the shell ends quoting, the C runtime stays quoted.
    {uR"(p a"b"" c d)", {u"p", uR"(ab")", u"c", u"d"}, {u"p", uR"(ab" c d)"}},
    {uR"(p """a b""")", {u"p", uR"("a)", uR"(b")"}, {u"p", uR"("a b")"}},
    {uR"(p "a""b")", {u"p", uR"(a"b)"}, {u"p", uR"(a"b)"}},
    // The program: the shell stops at its closing quote, the C runtime at a blank;
    // neither treats backslashes in it specially.
    {uR"("C:\Program Files\Sonvari\Sonvari.exe" --route-guard --watch 42)",
     {uR"(C:\Program Files\Sonvari\Sonvari.exe)", u"--route-guard", u"--watch", u"42"},
     {uR"(C:\Program Files\Sonvari\Sonvari.exe)", u"--route-guard", u"--watch", u"42"}},
    {uR"("a b"c d)", {u"a b", u"c", u"d"}, {u"a bc", u"d"}},
    {uR"(C:\a\"b c)", {uR"(C:\a\"b)", u"c"}, {uR"(C:\a\b c)"}},
    {uR"("unterminated program)", {u"unterminated program"}, {u"unterminated program"}},
};

TEST(CommandLine, SplitsAsTheShellAndTheCRuntimeDo) {
    for (const SplitCase& c : kCases) {
        std::string line = sv::toUtf8(c.line);
        EXPECT_EQ(show(sv::cmdline::splitShell(c.line)), show(c.shell)) << "shell: " << line;
        EXPECT_EQ(show(sv::cmdline::splitCrt(c.line)), show(c.crt)) << "crt: " << line;
    }
}

TEST(CommandLine, QuotedArgumentsComeBackUnchanged) {
    const Args tricky = {u"plain",     u"",          u"two words",  uR"(quote"inside)", uR"(ends\)",
                         uR"(ends\\)", uR"(\"mixed)", u"tab\there", uR"(C:\Program Files\x\)", u"\"",
                         u"\\",        u"a\\\\\"b",  u"--ready", u"Local\\SonvariRouteGuardReady_4312_1"};
    const std::u16string program = uR"(C:\Program Files\Sonvari\Sonvari.exe)";
    // join must produce a line both splitters read back as the program followed by every argument
    // unchanged, so its quoting has to lie where the two agree.
    std::u16string line = sv::cmdline::join(program, tricky);
    Args expected{program};
    expected.insert(expected.end(), tricky.begin(), tricky.end());
    EXPECT_EQ(show(sv::cmdline::splitShell(line)), show(expected)) << sv::toUtf8(line);
    EXPECT_EQ(show(sv::cmdline::splitCrt(line)), show(expected)) << sv::toUtf8(line);

    // Quotes are added only when needed: blanks, quotes or an empty argument.
    EXPECT_EQ(sv::cmdline::quoteArgument(u"plain"), u"plain");
    EXPECT_EQ(sv::cmdline::quoteArgument(u""), u"\"\"");
    EXPECT_EQ(sv::cmdline::quoteArgument(uR"(a\b)"), uR"(a\b)");
    // A trailing backslash is doubled inside quotes so it cannot escape the closing quote, while a
    // backslash mid-word stays single.
    EXPECT_EQ(sv::cmdline::quoteArgument(uR"(a b\)"), uR"("a b\\")");
    // Programs are only wrapped in quotes when they contain a blank; nothing inside is escaped.
    EXPECT_EQ(sv::cmdline::quoteProgram(u"/bin/x"), u"/bin/x");
    EXPECT_EQ(sv::cmdline::quoteProgram(u"/my bin/x"), u"\"/my bin/x\"");
}

// CommandLineToArgvW returns one block holding the pointers and strings, ended by a null entry,
// freed by a single LocalFree that returns null on success.
TEST(CommandLine, CommandLineToArgvWGivesOneLocalBlock) {
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(uR"(p --watch "a b" "")", &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::u16string(argv[0]), u"p");
    EXPECT_EQ(std::u16string(argv[2]), u"a b");
    EXPECT_EQ(std::u16string(argv[3]), u"");
    EXPECT_EQ(argv[4], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);

    // An empty line names the running program.
    argv = CommandLineToArgvW(u"", &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 1);
    WCHAR self[4096];
    DWORD len = GetModuleFileNameW(nullptr, self, 4096);
    EXPECT_EQ(std::u16string(argv[0]), std::u16string(self, len));
    LocalFree(argv);

    // Clearing the last error first proves the null count pointer itself set
    // ERROR_INVALID_PARAMETER.
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(u"p", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
