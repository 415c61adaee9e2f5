// The programs the simulated PC runs for the shell (archive expansion, the
// cable setup) and the code-signature record behind WinVerifyTrust.
#include "platform/shell_programs.h"

#include <fstream>

#include "platform/audio_devices.h"
#include "platform/cmdline.h"
#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/wintrust.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

// Content starting with the host's cable-setup marker is what the setup tests launch and the
// signature test signs; other.exe, written without it, gets no process.
const std::string kSetup = std::string(sv::host::kCableSetupMarker) + "\nsimulated setup\n";
// The script takes the archive and destination as named parameters, so the paths reach
// Expand-Archive as values and never as command text.
constexpr char kScript[] =
    "param([string]$LiteralPath, [string]$DestinationPath)\n"
    "$ErrorActionPreference = 'Stop'\n"
    "Expand-Archive -LiteralPath $LiteralPath -DestinationPath $DestinationPath\n";

// Goes through the path's narrow string, read as UTF-8, to get the UTF-16 form the W calls take.
std::u16string u(const fs::path& p) { return sv::fromUtf8(p.string()); }

class ShellPrograms : public svtest::HostRootTest {
protected:
    // Full path under the known Windows folder; a later test shows the bare name reaches the same
    // program.
    std::u16string powershell() const {
        return u(*sv::host::knownFolder(FOLDERID_Windows) / "System32" / "WindowsPowerShell" / "v1.0" /
                 "powershell.exe");
    }
    // Starts a program through the shell; returns its process (nullptr when
    // the shell gave none) and the call's result.
    HANDLE run(const char16_t* verb, const std::u16string& file, const std::u16string& params,
               const std::u16string& dir, BOOL* ok = nullptr) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // Without this flag hProcess stays null even when a program starts, as the last part of
        // the failure test shows.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = verb;
        info.lpFile = file.c_str();
        info.lpParameters = params.c_str();
        // An empty folder is passed as null rather than as an empty string.
        info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
        info.nShow = SW_HIDE;
        BOOL r = ShellExecuteExW(&info);
        if (ok) *ok = r;
        // Null when elevation was refused or the program is only recorded.
        return info.hProcess;
    }
    // Expects the process to end within the wait, reads its exit code and closes the handle, so
    // the handle must not be used afterwards; code stays 0 if the read fails.
    static DWORD finish(HANDLE process, DWORD waitMs = 20000) {
        EXPECT_EQ(WaitForSingleObject(process, waitMs), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(process, &code));
        CloseHandle(process);
        return code;
    }
    // Every path goes through quoteArgument, so spaces, quote marks and $( ) in a folder name stay
    // part of one argument; the -File form is the only one this PowerShell runs.
    std::u16string expandParams(const fs::path& script, const fs::path& zip, const fs::path& dest) {
        return sv::cmdline::quoteArgument(u"-NoProfile") + u" -NonInteractive -ExecutionPolicy Bypass -File " +
               sv::cmdline::quoteArgument(u(script)) + u" -LiteralPath " + sv::cmdline::quoteArgument(u(zip)) +
               u" -DestinationPath " + sv::cmdline::quoteArgument(u(dest));
    }
    // The folder is created first because ofstream makes no folders; the same folder later holds
    // the archives.
    fs::path writeScript(const fs::path& dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "expand.ps1") << kScript;
        return dir / "expand.ps1";
    }
    // A nonempty cablePeer on any endpoint in the current audio snapshot is taken as the sign that
    // the cable is installed.
    bool cableEndpoints() {
        for (const auto& ep : sv::audio::snapshot().endpoints)
            if (!ep.cablePeer.empty()) return true;
        return false;
    }
    // Opens the key read-only and closes it at once; true only when the open succeeds.
    bool serviceKey(const char16_t* path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
};

TEST_F(ShellPrograms, PowershellExpandsAnArchiveGivenAsArguments) {
    // Quotes of every kind and a would-be subexpression in the folder name stay text.
    fs::path work = root() / "tmp" / "O'Brien \u2018x\u2019 $(calc)";
    fs::path script = writeScript(work);
    fs::path zip = work / "pack.zip";
    // One nested entry and one top-level entry, so both folder creation and a plain file are
    // checked.
    ASSERT_TRUE(svtest::writeZip(zip, {{"VBCABLE_Setup_x64.exe", kSetup}, {"docs/readme.txt", "hello"}}));
    HANDLE p = run(u"open", powershell(), expandParams(script, zip, work / "pack"), {});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(finish(p), 0u);
    std::ifstream in(work / "pack" / "docs" / "readme.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "hello");
    EXPECT_TRUE(fs::exists(work / "pack" / "VBCABLE_Setup_x64.exe"));
    // The bare name is the same program; an existing file is not overwritten.
    p = run(u"open", u"powershell.exe", expandParams(script, zip, work / "pack"), {});
    ASSERT_NE(p, nullptr);
    // Exit code 1 comes from readme.txt and the setup already being in pack from the first run.
    EXPECT_EQ(finish(p), 1u);
}

TEST_F(ShellPrograms, PowershellFailsOnBadArchivesAndUnknownCommands) {
    fs::path work = root() / "tmp" / "w";
    fs::path script = writeScript(work);
    // An entry that would climb out of the destination.
    ASSERT_TRUE(svtest::writeZip(work / "evil.zip", {{"../../escaped.txt", "x"}}));
    HANDLE p = run(u"open", powershell(), expandParams(script, work / "evil.zip", work / "out"), {});
    ASSERT_NE(p, nullptr);
    // The whole archive is refused with exit code 1.
    EXPECT_EQ(finish(p), 1u);
    EXPECT_FALSE(fs::exists(root() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(work / "escaped.txt"));
    // Not an archive.
    std::ofstream(work / "junk.zip") << "not a zip";
    p = run(u"open", powershell(), expandParams(script, work / "junk.zip", work / "out2"), {});
    EXPECT_EQ(finish(p), 1u);
    // A script given as command text is not what this PowerShell runs.
    p = run(u"open", powershell(), u"-NoProfile -Command \"Expand-Archive -LiteralPath 'a.zip'\"", {});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(finish(p), 1u);
    // Without SEE_MASK_NOCLOSEPROCESS the caller gets no process.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = u"powershell.exe";
    info.lpParameters = u"-Command x";
    // The call itself still succeeds; only the process handle is withheld.
    EXPECT_TRUE(ShellExecuteExW(&info));
    EXPECT_EQ(info.hProcess, nullptr);
}

// Windows' Expand-Archive makes files and folders only: an archive with a
// link (which could point a setup's name at a signed program elsewhere) or a
// special file is refused as a whole.
TEST_F(ShellPrograms, PowershellUnpacksOnlyFilesAndFolders) {
    fs::path work = root() / "tmp" / "kinds";
    fs::path script = writeScript(work);
    const fs::path signedElsewhere = root() / "elsewhere.exe";
    std::ofstream(signedElsewhere) << kSetup;
    struct Case {
        const char* name;
        // Unix mode bits of the entry, whose type bits pick the kind: 0120000 link, 0020000
        // character device, 0060000 block device, 040000 folder, 0100000 file.
        unsigned mode;
        std::string content;
    };
    const Case cases[] = {
        {"symbolic link out of the folder", 0120777, signedElsewhere.string()},
        {"symbolic link inside the folder", 0120777, "readme.txt"},
        {"character device", 0020666, ""},
        {"block device", 0060666, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = work / ("pack" + std::to_string(n) + ".zip");
        const fs::path dest = work / ("out" + std::to_string(n++));
        ASSERT_TRUE(svtest::writeZipEntries(zip, std::vector<svtest::ZipEntry>{{"readme.txt", "hello", 0},
                                                                        {"VBCABLE_Setup_x64.exe", c.content, c.mode}}));
        HANDLE p = run(u"open", powershell(), expandParams(script, zip, dest), {});
        ASSERT_NE(p, nullptr);
        // Any special entry makes the whole expansion fail with 1.
        EXPECT_EQ(finish(p), 1u);
        std::error_code ec;
        // symlink_status looks at a link itself instead of following it, and ec keeps a missing
        // path from throwing, so only a created entry of any kind fails the check.
        const fs::file_status st = fs::symlink_status(dest / "VBCABLE_Setup_x64.exe", ec);
        EXPECT_FALSE(fs::exists(st)) << "type " << static_cast<int>(st.type());
    }
    // Files and folders with ordinary modes still unpack.
    const fs::path zip = work / "plain.zip";
    ASSERT_TRUE(svtest::writeZipEntries(zip, std::vector<svtest::ZipEntry>{{"docs/", "", 040755},
                                                                    {"docs/readme.txt", "hello", 0100644},
                                                                    {"VBCABLE_Setup_x64.exe", kSetup, 0100755}}));
    HANDLE p = run(u"open", powershell(), expandParams(script, zip, work / "plain"), {});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(finish(p), 0u);
    EXPECT_TRUE(fs::is_regular_file(work / "plain" / "docs" / "readme.txt"));
    EXPECT_TRUE(fs::is_regular_file(work / "plain" / "VBCABLE_Setup_x64.exe"));
}

// The expansion stops with a failure once it would write more than the host's
// limits allow (512 MiB and 10,000 entries unless a test sets others).
TEST_F(ShellPrograms, PowershellStopsAtTheSizeAndEntryLimits) {
    const sv::host::ExpandArchiveLimits standard = sv::host::expandArchiveLimits();
    EXPECT_EQ(standard.maxBytes, 512ULL << 20);
    EXPECT_EQ(standard.maxEntries, 10000u);

    // Here 10000 bytes and 3 entries, as the cases below show: two 5000-byte entries plus an empty
    // one sit exactly at both limits.
    sv::host::setExpandArchiveLimits({10000, 3});
    fs::path work = root() / "tmp" / "limits";
    fs::path script = writeScript(work);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        DWORD code;
    };
    const std::string half(5000, 'a');
    // A fourth entry, or 5000 + 5001 = 10001 bytes, goes one past a limit; the 1 MiB of zeros
    // counts by its 1048576 unpacked bytes, not by its size in the archive.
    const Case cases[] = {
        {"at both limits", {{"a", half}, {"b", half}, {"c", ""}}, 0},
        {"one entry too many", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 1},
        {"one byte too many", {{"a", half}, {"b", half + "!"}}, 1},
        {"one large entry that packs small", {{"zeros", std::string(1 << 20, '\0')}}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = work / ("pack" + std::to_string(n) + ".zip");
        const fs::path dest = work / ("out" + std::to_string(n++));
        ASSERT_TRUE(svtest::writeZip(zip, c.entries));
        HANDLE p = run(u"open", powershell(), expandParams(script, zip, dest), {});
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(finish(p), c.code);
        std::uintmax_t total = 0;
        std::error_code ec;
        // ec keeps a destination that was never created from throwing; the loop then sees nothing
        // and total stays 0.
        for (const auto& e : fs::recursive_directory_iterator(dest, ec))
            if (e.is_regular_file()) total += e.file_size();
        // Even failing cases leave at most 10000 bytes on disk, so expansion stops before a write
        // would pass the limit.
        EXPECT_LE(total, 10000u);
    }
}

TEST_F(ShellPrograms, CableSetupInstallsTheDriverAndTakesTheDefaults) {
    fs::path dir = root() / "tmp" / "pack";
    fs::create_directories(dir);
    std::ofstream(dir / "VBCABLE_Setup_x64.exe") << kSetup;
    // The cable must be absent before the setup runs, or the checks below would prove nothing.
    ASSERT_FALSE(cableEndpoints());
    // The runas verb elevates; "-i -h" are the arguments the setup is given, with its own folder
    // as working folder.
    HANDLE p = run(u"runas", u(dir / "VBCABLE_Setup_x64.exe"), u"-i -h", u(dir));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(finish(p), 0u);
    EXPECT_TRUE(fs::exists(sv::host::cableDriverFile()));
    EXPECT_EQ(sv::host::cableDriverFile().parent_path().filename(), "drivers");
    EXPECT_TRUE(serviceKey(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioVACMME"));
    EXPECT_TRUE(serviceKey(u"SYSTEM\\CurrentControlSet\\Services\\VBAudioCable"));
    ASSERT_TRUE(cableEndpoints());
    sv::audio::DeviceState s = sv::audio::snapshot();
    // Indices follow the Windows data-flow and role orders: [1][0] is the capture console default,
    // [0][2] the playback communications default.
    const sv::audio::Endpoint* cap = s.find(s.defaults[1][0]);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->friendlyName.find(u"CABLE Output"), 0u);
    const sv::audio::Endpoint* comms = s.find(s.defaults[0][2]);
    ASSERT_NE(comms, nullptr);
    EXPECT_EQ(comms->friendlyName.find(u"CABLE Input"), 0u);
    // The playback console default is left alone: only the capture and communications defaults
    // move to the cable.
    EXPECT_EQ(s.find(s.defaults[0][0])->friendlyName.find(u"CABLE"), std::u16string::npos);
}

TEST_F(ShellPrograms, CableSetupVariants) {
    fs::path dir = root() / "tmp" / "pack";
    fs::create_directories(dir);
    std::u16string setup = u(dir / "VBCABLE_Setup_x64.exe");
    std::ofstream(dir / "VBCABLE_Setup_x64.exe") << kSetup;

    // Failure: nothing installed, the scripted code.
    sv::host::CableSetupScript failing;
    failing.fail = true;
    failing.exitCode = 5;
    sv::host::setCableSetupScript(failing);
    // finish returns the scripted code 5, and neither the driver file nor any cable endpoint
    // appears.
    EXPECT_EQ(finish(run(u"runas", setup, u"-i -h", u(dir))), 5u);
    EXPECT_FALSE(fs::exists(sv::host::cableDriverFile()));
    EXPECT_FALSE(cableEndpoints());

    // Refused elevation: no process at all.
    sv::host::setElevationConsent(false);
    BOOL ok = TRUE;
    EXPECT_EQ(run(u"runas", setup, u"-i -h", u(dir), &ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    sv::host::setElevationConsent(true);

    // A slow setup is still running when the wait ends.
    sv::host::CableSetupScript slow;
    // 60000 ms is far beyond the 50 ms wait below, so the process is still running when it is
    // checked.
    slow.delayMs = 60000;
    sv::host::setCableSetupScript(slow);
    HANDLE p = run(u"runas", setup, u"-i -h", u(dir));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitForSingleObject(p, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // finish then returns the code given to TerminateProcess.
    EXPECT_TRUE(TerminateProcess(p, 1));
    EXPECT_EQ(finish(p), 1u);

    // Reboot needed: driver and keys now, the endpoints after the restart,
    // without taking the defaults.
    sv::host::CableSetupScript reboot;
    reboot.rebootNeeded = true;
    reboot.cableAsDefault = false;
    sv::host::setCableSetupScript(reboot);
    // Saved so the capture default can be shown unchanged after the pending setup finishes.
    std::u16string before = sv::fromUtf8(sv::audio::snapshot().defaults[1][0]);
    EXPECT_EQ(finish(run(u"runas", setup, u"-i -h", u(dir))), ERROR_SUCCESS_REBOOT_REQUIRED);
    EXPECT_TRUE(fs::exists(sv::host::cableDriverFile()));
    EXPECT_FALSE(cableEndpoints());
    // Completes the pending install once, adding the endpoints; a second call finds nothing
    // pending and returns false.
    EXPECT_TRUE(sv::host::finishPendingCableSetup());
    EXPECT_TRUE(cableEndpoints());
    EXPECT_EQ(sv::fromUtf8(sv::audio::snapshot().defaults[1][0]), before);
    EXPECT_FALSE(sv::host::finishPendingCableSetup());
}

TEST_F(ShellPrograms, OtherProgramsAreRecordedOnly) {
    fs::path dir = root() / "tmp";
    fs::create_directories(dir);
    std::ofstream(dir / "other.exe") << "MZ something else";
    BOOL ok = FALSE;
    // A program that is not the cable setup gets no process, yet the call reports success.
    EXPECT_EQ(run(u"runas", u(dir / "other.exe"), u"", u(dir), &ok), nullptr);
    EXPECT_TRUE(ok);
    // control.exe by its full path under %SystemRoot% is there.
    std::u16string control = u(*sv::host::knownFolder(FOLDERID_Windows) / "System32" / "control.exe");
    EXPECT_EQ(run(u"open", control, u"mmsys.cpl,,1", {}, &ok), nullptr);
    EXPECT_TRUE(ok);
    // Both calls are recorded in call order, so the control.exe call is rec[1], with its
    // parameters as UTF-8.
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1].outcome, "done");
    EXPECT_EQ(rec[1].parameters, "mmsys.cpl,,1");
}

TEST_F(ShellPrograms, WinVerifyTrustAnswersFromTheSignatureRecord) {
    fs::path file = root() / "tmp" / "setup.exe";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << kSetup;
    // Verifies the file, reads the first signer's first certificate name only when verification
    // returned 0, and always closes the verification state, even after a failure.
    auto check = [&](std::string* signer) {
        std::u16string path = u(file);
        WINTRUST_FILE_INFO fi{sizeof fi, path.c_str(), nullptr, nullptr};
        WINTRUST_DATA wd{};
        wd.cbStruct = sizeof wd;
        wd.dwUIChoice = WTD_UI_NONE;
        wd.dwUnionChoice = WTD_CHOICE_FILE;
        wd.pFile = &fi;
        wd.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        LONG r = WinVerifyTrust(nullptr, &action, &wd);
        if (r == 0 && signer) {
            CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(wd.hWVTStateData);
            CRYPT_PROVIDER_SGNR* sgnr = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
            CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(sgnr, 0);
            EXPECT_NE(cert, nullptr);
            char16_t name[128];
            // The name buffer holds 128 characters; with no certificate the signer is left empty.
            if (cert) CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
            *signer = cert ? sv::toUtf8(name) : std::string();
        }
        wd.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action, &wd);
        return r;
    };
    EXPECT_EQ(check(nullptr), TRUST_E_NOSIGNATURE);
    std::string out;
    // Signs through the host program's sign command with the given signer name; its output is
    // shown if it fails.
    ASSERT_EQ(svtest::runProgram(svtest::binDir() / "sonvari-host", {"sign", file.string(), "VB-Audio Software"},
                                 &out),
              0)
        << out;
    std::string signer;
    EXPECT_EQ(check(&signer), 0);
    EXPECT_EQ(signer, "VB-Audio Software");
    // The same content elsewhere is signed too (the record is by content).
    fs::copy_file(file, file.parent_path() / "copy.exe");
    // The copy has the same bytes, so it has the same signer.
    EXPECT_EQ(sv::host::signerOf(file.parent_path() / "copy.exe"), "VB-Audio Software");
    // Changed after signing.
    std::ofstream(file, std::ios::app) << "patched";
    // Appending bytes gives TRUST_E_BAD_DIGEST rather than TRUST_E_NOSIGNATURE.
    EXPECT_EQ(check(nullptr), TRUST_E_BAD_DIGEST);
    fs::remove(file);
    EXPECT_EQ(check(nullptr), CRYPT_E_FILE_ERROR);
    // Writing the original content back makes the file check as signed again, because the record
    // is by content.
    std::ofstream(file) << kSetup;
    // The armed fault answers the next verification only; the call after it returns 0 again.
    sv::faults::arm("wintrust.verify", TRUST_E_SUBJECT_NOT_TRUSTED);
    EXPECT_EQ(check(nullptr), TRUST_E_SUBJECT_NOT_TRUSTED);
    EXPECT_EQ(check(nullptr), 0);
}

TEST(Sha256, KnownDigests) {
    svtest::TempDir tmp;
    std::ofstream(tmp.path() / "abc") << "abc";
    // Each expected hex string is the SHA-256 of the content just written: three letters, a
    // million repeated letters spanning many blocks, and an empty file.
    EXPECT_EQ(sv::host::fileSha256(tmp.path() / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::ofstream(tmp.path() / "long") << std::string(1000000, 'a');
    EXPECT_EQ(sv::host::fileSha256(tmp.path() / "long"),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // A temporary ofstream with nothing written leaves a zero-length file.
    std::ofstream(tmp.path() / "empty");
    EXPECT_EQ(sv::host::fileSha256(tmp.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
