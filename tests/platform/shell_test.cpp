/*
 * Tests the layer that answers Windows shell and environment calls from a per-test host-root
 * directory and the user's XDG folders. Each test runs in a fixture that points HOME into a fresh
 * host root and clears the XDG, temp and desktop-handoff variables through EnvGuard, which
 * restores them after the test. Known-folder and older folder-number lookups, environment queries
 * and expansion, the temp path and path translation are all checked against paths built from
 * root() and home_. Shell-execute calls are checked through a shared record of requests. That
 * record, together with the elevation consent answer, is also read and written by child processes
 * and by the sonvari-host command-line tool.
 */
#include "platform/shell.h"

#include <cstdlib>
#include <fstream>

#include "platform/com.h"
#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // The old value is saved before every change, so a name set twice in one test is saved twice.
    // A null value unsets the variable rather than setting it to an empty string.
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restoring in reverse order matters when a name was set more than once: its earliest saved
    // value is applied last and wins, so the variable ends as it was before the test.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    // The getenv pointer may not survive the setenv that follows, so the value is copied into a
    // string at once. An absent variable is saved as nullopt so that the destructor unsets it.
    void remember(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // One entry per set call, in call order; duplicate names are kept.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// These convert between UTF-8 and the UTF-16 strings that the Windows-style calls take and return.
std::u16string u16(std::string_view s) { return sv::fromUtf8(s); }
std::string n(std::u16string_view s) { return sv::toUtf8(s); }

// Any HRESULT other than S_OK records a test failure but still returns: the text of whatever path
// came back, or an empty string if none did. The buffer is released with CoTaskMemFree, as callers
// of SHGetKnownFolderPath must do.
std::string knownFolderText(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    EXPECT_EQ(hr, S_OK);
    std::string out = path ? n(path) : std::string();
    CoTaskMemFree(path);
    return out;
}

class Shell : public svtest::HostRootTest {
protected:
    // Clearing these variables makes every expected path depend only on home_, root() or the fixed
    // /tmp default, and not on the machine running the tests.
    void SetUp() override {
        HostRootTest::SetUp();
        home_ = root() / "home";
        env_.set("HOME", home_.c_str());
        env_.set("XDG_DATA_HOME", nullptr);
        env_.set("XDG_STATE_HOME", nullptr);
        env_.set("TMP", nullptr);
        env_.set("TEMP", nullptr);
        env_.set("TMPDIR", nullptr);
        // This is the switch that the desktop-handoff test turns on. It is cleared here, so by
        // default no execute request leaves the host.
        env_.set("SONVARI_HOST_XDG_OPEN", nullptr);
    }
    fs::path home_;
    EnvGuard env_;
};

// When neither XDG variable is set, roaming app data falls back to HOME/.local/share and local app
// data to HOME/.local/state.
TEST_F(Shell, UserFoldersAreTheXdgFoldersQtUses) {
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (home_ / ".local/share").string());
    EXPECT_EQ(knownFolderText(FOLDERID_LocalAppData), (home_ / ".local/state").string());
    EXPECT_EQ(knownFolderText(FOLDERID_Profile), home_.string());
    EXPECT_TRUE(fs::is_directory(home_ / ".local/share"));  // every known folder exists on a PC

    // A set XDG variable is used as the folder itself, with nothing appended.
    env_.set("XDG_DATA_HOME", (root() / "data").c_str());
    env_.set("XDG_STATE_HOME", (root() / "state").c_str());
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (root() / "data").string());
    EXPECT_EQ(knownFolderText(FOLDERID_LocalAppData), (root() / "state").string());

    // Qt cleans $HOME: doubled and trailing separators go.
    env_.set("XDG_DATA_HOME", nullptr);
    // HOME becomes root + "//home/", yet the expected value is the same as in the first check. So
    // the doubled and trailing separators must be removed before .local/share is appended.
    env_.set("HOME", (root().string() + "//home/").c_str());
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (home_ / ".local/share").string());
}

// Machine-wide folders are fixed subfolders of the host root and do not depend on HOME. The 64-bit
// Program Files ID maps to the same folder as the plain one.
TEST_F(Shell, MachineFoldersLieInTheHostRoot) {
    EXPECT_EQ(knownFolderText(FOLDERID_Windows), (root() / "Windows").string());
    EXPECT_EQ(knownFolderText(FOLDERID_System), (root() / "Windows/System32").string());
    EXPECT_EQ(knownFolderText(FOLDERID_ProgramFiles), (root() / "Program Files").string());
    EXPECT_EQ(knownFolderText(FOLDERID_ProgramFilesX64), (root() / "Program Files").string());
    EXPECT_EQ(knownFolderText(FOLDERID_ProgramData), (root() / "ProgramData").string());
    EXPECT_TRUE(fs::is_directory(root() / "Windows/System32"));
}

// Downloads comes from a fixed user profile inside the host root, not from HOME.
TEST_F(Shell, DownloadsIsTheSimulatedUsersFolder) {
    EXPECT_EQ(knownFolderText(FOLDERID_Downloads), (root() / "Users/User/Downloads").string());
    EXPECT_TRUE(fs::is_directory(root() / "Users/User/Downloads"));
}

TEST_F(Shell, KnownFolderFailures) {
    // The out-pointer starts non-null, so the later check shows that a failing call sets it to
    // nullptr.
    PWSTR path = reinterpret_cast<PWSTR>(0x1);
    EXPECT_EQ(SHGetKnownFolderPath(GUID_NULL, 0, nullptr, &path), E_INVALIDARG);
    EXPECT_EQ(path, nullptr);
    // A null out-pointer is rejected before any folder is looked up.
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Windows, 0, nullptr, nullptr), E_INVALIDARG);

    // The armed fault makes the next known-folder lookup return E_FAIL and clear the out-pointer.
    sv::faults::arm("shell.knownfolder", E_FAIL);
    path = reinterpret_cast<PWSTR>(0x1);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path), E_FAIL);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (home_ / ".local/share").string());  // one use only

    // A folder that cannot be made (a file stands in its place).
    std::ofstream(root() / "a-file") << "x";
    // The share folder cannot be created under a regular file. The error comes back as a Win32
    // code wrapped by HRESULT_FROM_WIN32, not as E_FAIL.
    env_.set("XDG_DATA_HOME", (root() / "a-file" / "share").c_str());
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

// An override changes both the known-folder lookup and the APPDATA variable derived from it.
// Setting an empty path removes the override, and the XDG default comes back.
TEST_F(Shell, OverridesPointAFolderElsewhere) {
    sv::host::setKnownFolderOverride(FOLDERID_RoamingAppData, root() / "roaming");
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (root() / "roaming").string());
    EXPECT_EQ(n(sv::host::environmentVariable(u"APPDATA").value()), (root() / "roaming").string());
    sv::host::setKnownFolderOverride(FOLDERID_RoamingAppData, {});
    EXPECT_EQ(knownFolderText(FOLDERID_RoamingAppData), (home_ / ".local/share").string());
}

TEST_F(Shell, OlderFolderNumbers) {
    char narrow[MAX_PATH];
    // CSIDL_FLAG_CREATE is ORed into the folder number and must be accepted. The result is the
    // same folder as FOLDERID_RoamingAppData.
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, narrow), S_OK);
    EXPECT_EQ(std::string(narrow), (home_ / ".local/share").string());
    char16_t wide[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, wide), S_OK);
    EXPECT_EQ(n(wide), (root() / "Windows/System32").string());
    // A folder number that this layer does not map is rejected with E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, wide), E_INVALIDARG);

    // A folder path longer than MAX_PATH does not fit.
    env_.set("XDG_DATA_HOME", (root() / std::string(150, 'd') / std::string(150, 'e')).c_str());
    // The two components alone are 150 + 1 + 150 = 301 characters, more than MAX_PATH (260) before
    // the root is added. So the narrow call fails with E_FAIL.
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, narrow), E_FAIL);
}

// Each name is read with GetEnvironmentVariableW, and only len characters of the buffer are used,
// because on success the call returns the length without the terminator. TEMP and TMP were cleared
// in SetUp, so they come from the /tmp default. SystemDrive is the host root itself.
TEST_F(Shell, EnvironmentHasTheWindowsVariables) {
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"APPDATA", (home_ / ".local/share").string()},
        {"LOCALAPPDATA", (home_ / ".local/state").string()},
        {"USERPROFILE", home_.string()},
        {"SystemRoot", (root() / "Windows").string()},
        {"windir", (root() / "Windows").string()},
        {"SYSTEMROOT", (root() / "Windows").string()},  // names ignore case
        {"ProgramFiles", (root() / "Program Files").string()},
        {"ProgramData", (root() / "ProgramData").string()},
        {"SystemDrive", root().string()},
        {"TEMP", "/tmp"},
        {"TMP", "/tmp"},
    };
    for (const Case& c : cases) {
        char16_t buf[1024];
        DWORD len = GetEnvironmentVariableW(u16(c.name).c_str(), buf, 1024);
        EXPECT_EQ(n(std::u16string_view(buf, len)), c.value) << c.name;
    }
    // The process's own variables win, with or without matching case.
    env_.set("SonvariTestVar", "abc");
    char narrow[16];
    EXPECT_EQ(GetEnvironmentVariableA("SONVARITESTVAR", narrow, sizeof narrow), 3u);
    EXPECT_STREQ(narrow, "abc");
    // A real APPDATA in the process environment takes priority over the value derived from the XDG
    // folder.
    env_.set("APPDATA", "/elsewhere");
    EXPECT_EQ(n(sv::host::environmentVariable(u"APPDATA").value()), "/elsewhere");
}

TEST_F(Shell, EnvironmentBufferSizesAsWindows) {
    env_.set("SonvariTestVar", "abcdef");
    char16_t buf[8];
    // The value has 6 characters, so a 6-character buffer is too small. The call then returns 7,
    // the size needed including the terminator. With 7 characters the value fits, and the return
    // is 6, the length without the terminator.
    EXPECT_EQ(GetEnvironmentVariableW(u"SonvariTestVar", buf, 6), 7u);  // needs 7 with the terminator
    EXPECT_EQ(GetEnvironmentVariableW(u"SonvariTestVar", buf, 7), 6u);
    EXPECT_EQ(n(buf), "abcdef");
    // A null buffer of size 0 is the usual way to ask for the size needed.
    EXPECT_EQ(GetEnvironmentVariableW(u"SonvariTestVar", nullptr, 0), 7u);

    // The last error is reset first, so the check shows that the failing call set
    // ERROR_ENVVAR_NOT_FOUND itself.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"SonvariNoSuchVariable", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(Shell, ExpandEnvironmentStrings) {
    env_.set("SonvariTestVar", "V");
    struct Case {
        const char* in;
        std::string out;
    };
    // These cases follow Windows expansion rules. An unknown name is copied with its percent
    // signs, and "%%" and an unmatched "%" stay as they are. In "%NoSuch%SonvariTestVar%", NoSuch
    // is unknown, so "%NoSuch" is copied and its closing percent starts the next name, which
    // expands to V and gives "%NoSuchV". Name matching ignores case, and empty input needs 1
    // character for the terminator.
    const Case cases[] = {
        {"%APPDATA%\\Sonvari\\Sonvari", (home_ / ".local/share").string() + "\\Sonvari\\Sonvari"},
        {"%SystemRoot%\\System32\\drivers", (root() / "Windows").string() + "\\System32\\drivers"},
        {"%ProgramFiles%\\Sonvari", (root() / "Program Files").string() + "\\Sonvari"},
        {"%TEMP%\\x", "/tmp\\x"},
        {"%NoSuchVariable%\\x", "%NoSuchVariable%\\x"},
        {"a%%b", "a%%b"},
        {"%NoSuch%SonvariTestVar%", "%NoSuchV"},
        {"100%", "100%"},
        {"%sonvaritestvar%%SonvariTestVar%", "VV"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char16_t buf[1024];
        DWORD needed = ExpandEnvironmentStringsW(u16(c.in).c_str(), buf, 1024);
        EXPECT_EQ(n(buf), c.out) << c.in;
        // The return value counts the terminator, hence the size() + 1.
        EXPECT_EQ(needed, u16(c.out).size() + 1) << c.in;
    }
    char16_t small[4];
    // "V1234" is 5 characters, so 6 are needed with the terminator. The 4-character buffer is too
    // small, and the call returns the size needed.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%SonvariTestVar%1234", small, 4), 6u);
}

TEST_F(Shell, TemporaryFolder) {
    char16_t buf[MAX_PATH];
    // With no temp variables set, the path is "/tmp/": 5 characters, returned without the
    // terminator.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 5u);
    EXPECT_EQ(n(buf), "/tmp/");
    // TMPDIR is given with a trailing slash, but the result must end in exactly one separator.
    env_.set("TMPDIR", (root() / "t/").c_str());
    DWORD len = GetTempPathW(MAX_PATH, buf);
    EXPECT_EQ(n(buf), (root() / "t").string() + "/");
    EXPECT_EQ(len, u16(n(buf)).size());
    // A successful call returns the length. When the buffer is too small, the call returns the
    // size needed, which is one more because of the terminator.
    EXPECT_EQ(GetTempPathW(3, buf), len + 1);  // too small: the size needed
    // TEMP takes priority over TMPDIR. "/from-temp/" is 11 characters.
    env_.set("TEMP", "/from-temp");
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 11u);
    EXPECT_EQ(n(buf), "/from-temp/");
    env_.set("TMP", "/from-tmp");  // TMP before TEMP, as Windows looks
    char narrow[MAX_PATH];
    // "/from-tmp/" is 10 characters, and the narrow variant counts the same way.
    EXPECT_EQ(GetTempPathA(MAX_PATH, narrow), 10u);
    EXPECT_STREQ(narrow, "/from-tmp/");
}

// A C: prefix, in either letter case and with either separator, maps onto the host root, and "C:\"
// alone maps to the root itself. Backslashes become forward slashes. Paths without a drive letter
// stay absolute or relative as given.
TEST_F(Shell, WindowsPathsInHostForm) {
    EXPECT_EQ(sv::host::nativePath(u"C:\\Windows\\System32\\drivers\\x.sys"),
              root() / "Windows/System32/drivers/x.sys");
    EXPECT_EQ(sv::host::nativePath(u"c:/ProgramData"), root() / "ProgramData");
    EXPECT_EQ(sv::host::nativePath(u"C:\\"), root());
    EXPECT_EQ(sv::host::nativePath(u"/tmp/a\\b"), fs::path("/tmp/a/b"));
    EXPECT_EQ(sv::host::nativePath(u"relative\\x"), fs::path("relative/x"));
}

// As on Windows, a ShellExecuteW result above 32 means success. Each call adds one record in call
// order. The URL's quotes and ampersands are stored unchanged, and a null verb is stored as an
// empty string. handedOver is false because SetUp cleared the handoff switch.
TEST_F(Shell, RequestsAreRecorded) {
    HINSTANCE r = ShellExecuteW(nullptr, u"open", u"https://sonvari.app/help?a=1&b=\"2\"", nullptr, nullptr,
                                SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(r), 32);
    r = ShellExecuteW(nullptr, nullptr, u"control.exe", u"mmsys.cpl,,1", nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(r), 32);
    r = ShellExecuteW(nullptr, u"open", u"windowsdefender://threat/", nullptr, nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(r), 32);

    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].api, "ShellExecuteW");
    EXPECT_EQ(rec[0].verb, "open");
    EXPECT_EQ(rec[0].file, "https://sonvari.app/help?a=1&b=\"2\"");
    EXPECT_EQ(rec[0].outcome, "done");
    EXPECT_EQ(rec[0].show, SW_SHOWNORMAL);
    EXPECT_EQ(rec[0].pid, ::getpid());
    EXPECT_FALSE(rec[0].handedOver);
    EXPECT_EQ(rec[1].verb, "");
    EXPECT_EQ(rec[1].file, "control.exe");
    EXPECT_EQ(rec[1].parameters, "mmsys.cpl,,1");
    EXPECT_EQ(rec[2].file, "windowsdefender://threat/");

    // Clearing empties the shared record, so later reads find nothing.
    sv::host::clearShellRecords();
    EXPECT_TRUE(sv::host::shellRecords().empty());
}

TEST_F(Shell, ElevationFollowsTheUsersAnswer) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"runas";
    info.lpFile = u"setup.exe";
    info.lpParameters = u"-i -h";
    info.lpDirectory = u"/tmp/sv_vbcable";
    info.nShow = SW_HIDE;
    // While consent is given, runas succeeds. No process handle comes back even though
    // SEE_MASK_NOCLOSEPROCESS asked for one.
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_GT(reinterpret_cast<std::intptr_t>(info.hInstApp), 32);
    EXPECT_EQ(info.hProcess, nullptr);

    // Once consent is refused, runas fails with ERROR_CANCELLED, the Win32 code, and with
    // SE_ERR_ACCESSDENIED in hInstApp. The refused request is still recorded, with the outcome
    // "cancelled".
    sv::host::setElevationConsent(false);
    EXPECT_FALSE(sv::host::elevationConsent());
    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(info.hInstApp), SE_ERR_ACCESSDENIED);
    // Opening needs no elevation.
    info.lpVerb = u"open";
    EXPECT_TRUE(ShellExecuteExW(&info));
    // Consent is restored before the checks below, so it is set back to true even if an ASSERT
    // returns early.
    sv::host::setElevationConsent(true);

    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].outcome, "done");
    EXPECT_EQ(rec[0].mask, SEE_MASK_NOCLOSEPROCESS);
    EXPECT_EQ(rec[0].directory, "/tmp/sv_vbcable");
    EXPECT_EQ(rec[1].outcome, "cancelled");
    EXPECT_EQ(rec[1].error, ERROR_CANCELLED);
    EXPECT_EQ(rec[1].verb, "runas");
    EXPECT_EQ(rec[2].outcome, "done");
}

TEST_F(Shell, FailuresAsWindowsReportsThem) {
    SetLastError(0);
    // A missing file under the system drive yields SE_ERR_FNF as the result and
    // ERROR_FILE_NOT_FOUND as the last error.
    HINSTANCE r = ShellExecuteW(nullptr, u"open", u"C:\\no\\such\\file.txt", nullptr, nullptr, SW_SHOW);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(r), SE_ERR_FNF);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // An existing document on the system drive opens.
    fs::create_directories(root() / "docs");
    std::ofstream(root() / "docs" / "a.txt") << "x";
    r = ShellExecuteW(nullptr, u"open", u"C:\\docs\\a.txt", nullptr, nullptr, SW_SHOW);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(r), 32);
    // A relative file name is resolved against lpDirectory, which here is the host root.
    r = ShellExecuteW(nullptr, u"open", u"docs\\a.txt", nullptr, u16(root().string()).c_str(), SW_SHOW);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(r), 32);

    // The armed fault makes the next execute call fail with ERROR_ACCESS_DENIED.
    sv::faults::arm("shell.execute", ERROR_ACCESS_DENIED);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = u"powershell.exe";
    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // 12 is not the structure's size, so the call fails with ERROR_INVALID_PARAMETER. Only four
    // records follow (the missing file, two opens and the faulted call), so this rejected call
    // adds none.
    info.cbSize = 12;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].outcome, "failed");
    EXPECT_EQ(rec[0].error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(rec[3].error, ERROR_ACCESS_DENIED);
}

TEST_F(Shell, RecordSurvivesOddTextAndSkipsDamagedLines) {
    // The parameters contain a quote, a backslash, a newline, a tab, non-ASCII characters and a
    // control character. All must come back unchanged from a record stored one entry per line.
    const std::u16string odd = u"a\"b\\c\nd\te\u00e9\u4e2d\x01";
    ShellExecuteW(nullptr, u"open", u"https://x/", odd.c_str(), nullptr, SW_SHOW);
    {
        // Append mode keeps the first record. A cut-off entry, an empty line and a line that is
        // not JSON are then written between the two real records.
        std::ofstream out(sv::host::shellRecordPath(), std::ios::app);
        out << "{\"pid\":oops\n\n{not json}\n";
    }
    ShellExecuteW(nullptr, u"open", u"https://y/", nullptr, nullptr, SW_SHOW);
    // The reader skips the damaged lines and still returns both records. It reports the first
    // damaged line, the file's second line, in host.log.
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].parameters, n(odd));
    EXPECT_EQ(rec[1].file, "https://y/");
    std::string hostLog = sv::host::readFile(root() / "host.log").value_or("");
    EXPECT_NE(hostLog.find("executed.jsonl:2: unreadable shell record"), std::string::npos);
}

// runChild runs this entry in another process. It returns only the low byte of the last error,
// because a process exit status carries 8 bits.
SV_CHILD(shellOpen) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = u"runas";
    info.lpFile = u"setup.exe";
    return ShellExecuteExW(&info) ? 0 : static_cast<int>(GetLastError() & 0xFF);
}

// The consent answer set here is seen by the child. The child's requests go into the same record
// with its own pid.
TEST_F(Shell, AnotherProcessSeesTheAnswerAndAddsToTheRecord) {
    sv::host::setElevationConsent(false);
    EXPECT_EQ(svtest::runChild("shellOpen"), static_cast<int>(ERROR_CANCELLED & 0xFF));
    sv::host::setElevationConsent(true);
    EXPECT_EQ(svtest::runChild("shellOpen"), 0);
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_NE(rec[0].pid, ::getpid());
    EXPECT_EQ(rec[0].outcome, "cancelled");
    EXPECT_EQ(rec[1].outcome, "done");
}

TEST_F(Shell, HandsUrlsToTheDesktopWhenAskedTo) {
    // A stand-in xdg-open that notes its argument.
    fs::path bin = root() / "bin";
    fs::create_directories(bin);
    fs::path noted = root() / "opened.txt";
    {
        // The script writes its argument to a .tmp file and then renames it. So polling for the
        // file never sees a partly written one.
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << noted.string() << ".tmp' && mv '" << noted.string()
               << ".tmp' '" << noted.string() << "'\n";
    }
    // owner_all makes the script executable. Putting bin first on PATH makes this script the
    // xdg-open that is run.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // If PATH is unset, the standard system folders are used after bin.
    env_.set("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    env_.set("DISPLAY", ":99");

    // Without the switch nothing leaves the host.
    ShellExecuteW(nullptr, u"open", u"https://sonvari.app/", nullptr, nullptr, SW_SHOW);
    env_.set("SONVARI_HOST_XDG_OPEN", "1");
    // Windows links and control panels never do.
    ShellExecuteW(nullptr, u"open", u"windowsdefender://threat/", nullptr, nullptr, SW_SHOW);
    ShellExecuteW(nullptr, u"open", u"control.exe", u"mmsys.cpl,,0", nullptr, SW_SHOW);
    ShellExecuteW(nullptr, u"open", u"https://sonvari.app/privacy", nullptr, nullptr, SW_SHOW);

    // The handoff runs in the background, so the test waits up to 20000 ms for the noted file.
    ASSERT_TRUE(svtest::waitFor([&] { return fs::exists(noted); }, 20000));
    // Only the last URL reaches xdg-open. The first one came before the switch was set, and
    // Windows-scheme links and control.exe are never handed over.
    EXPECT_EQ(sv::host::readFile(noted).value_or(""), "https://sonvari.app/privacy");
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_FALSE(rec[0].handedOver);
    EXPECT_FALSE(rec[1].handedOver);
    EXPECT_FALSE(rec[2].handedOver);
    EXPECT_TRUE(rec[3].handedOver);
}

TEST_F(Shell, ControlToolShowsTheRecordAndSetsTheAnswer) {
    ShellExecuteW(nullptr, nullptr, u"control.exe", u"mmsys.cpl,,1", nullptr, SW_SHOWNORMAL);
    // sonvari-host is the command-line tool built next to the tests. It reads and changes the same
    // record and consent answer for the host root given with --root.
    const fs::path tool = svtest::binDir() / "sonvari-host";
    std::string out;
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "log"}, &out), 0) << out;
    // The text form lists one line per record. show=1 is SW_SHOWNORMAL, and "-> done" is the
    // outcome.
    EXPECT_NE(out.find("ShellExecuteW verb=\"\" file=\"control.exe\" parameters=\"mmsys.cpl,,1\" show=1 -> done"),
              std::string::npos)
        << out;
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "log", "--json"}, &out), 0) << out;
    EXPECT_NE(out.find("\"parameters\":\"mmsys.cpl,,1\""), std::string::npos) << out;

    // "consent refuse" changes the answer that this process reads. "consent" with no argument
    // prints the current answer. Any other value ends with exit code 2.
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "consent", "refuse"}, &out), 0) << out;
    EXPECT_FALSE(sv::host::elevationConsent());
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "consent"}, &out), 0) << out;
    EXPECT_EQ(out, "refuse\n");
    EXPECT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "consent", "maybe"}, &out), 2);

    // "clear" empties the record that this process reads.
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "shell", "clear"}, &out), 0) << out;
    EXPECT_TRUE(sv::host::shellRecords().empty());
}

}  // namespace
