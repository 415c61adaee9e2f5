// The programs the simulated PC runs for ShellExecuteExW (platform/shell_programs.h),
// the cable setup's script, and the code-signature record.
#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/shell_programs.h"
#include "platform/wintrust.h"
#include "verbs.h"

namespace {
namespace fs = std::filesystem;

// Expand-Archive: a .zip into a destination folder it creates when missing;
// existing files are not overwritten (no -Force) and no entry may leave the
// folder (absolute paths, ".."). Only files and folders come out, as from
// Windows' Expand-Archive: a link (symbolic or hard) or a special file (a
// device, a pipe) ends the expansion, and so does going past the host's
// limits on the bytes written and the number of entries, whatever the
// archive claims about its sizes.
int expandArchive(const fs::path& zip, const fs::path& dest) {
    // Only the spellings .zip and .ZIP are accepted, so a mixed-case extension such as .Zip is
    // refused.
    if (zip.extension() != ".zip" && zip.extension() != ".ZIP") {
        std::fprintf(stderr, "Expand-Archive: %s is not a .zip file\n", zip.c_str());
        return 1;
    }
    std::error_code ec;
    fs::create_directories(dest, ec);
    // The process moves into the destination because the disk writer extracts entry paths relative
    // to the current directory. This working directory stays in effect after the function returns.
    if (ec || ::chdir(dest.c_str()) != 0) {
        std::fprintf(stderr, "Expand-Archive: cannot use %s\n", dest.c_str());
        return 1;
    }
    const sv::host::ExpandArchiveLimits limits = sv::host::expandArchiveLimits();
    archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    archive* out = archive_write_disk_new();
    // The secure flags make the disk writer refuse entries with "..", absolute paths or paths
    // through symbolic links, and NO_OVERWRITE leaves existing files in place.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    int rc = 0;
    // A failure to open leaves rc at 1, which skips the read loop entirely; both handles are still
    // freed below.
    if (archive_read_open_filename(in, zip.c_str(), 65536) != ARCHIVE_OK) {
        std::fprintf(stderr, "Expand-Archive: %s\n", archive_error_string(in));
        rc = 1;
    }
    // fail prints the entry and sets rc, which stops the header loop. Each caller still breaks out
    // at once so the current entry goes no further.
    auto fail = [&rc](const char* what, const char* name) {
        std::fprintf(stderr, "Expand-Archive: %s: %s\n", name ? name : "(unnamed)", what);
        rc = 1;
    };
    std::uint64_t written = 0;
    std::uint32_t entries = 0;
    archive_entry* entry = nullptr;
    while (rc == 0) {
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            fail(archive_error_string(in), nullptr);
            break;
        }
        const char* name = archive_entry_pathname(entry);
        const auto type = archive_entry_filetype(entry);
        // Links and special files are rejected by their header before anything is written, so one
        // such entry ends the whole expansion rather than being skipped.
        if (archive_entry_symlink(entry) || archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
            fail("not a file or a folder", name);
            break;
        }
        // The count is raised before the comparison, so with maxEntries 2 the third header fails.
        if (++entries > limits.maxEntries) {
            fail("too many entries", name);
            break;
        }
        // The declared size serves only as an early refusal. The subtraction cannot wrap, because
        // the data loop keeps written no greater than maxBytes.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.maxBytes - written) {
            fail("too large", name);
            break;
        }
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            fail(archive_error_string(out), name);
            break;
        }
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
            // The sizes an archive states are not trusted: what is written counts.
            if (size > limits.maxBytes - written) {
                // A fatal status keeps the end-of-entry check from finishing this entry, and since
                // rc is already set, no second message is printed.
                r = ARCHIVE_FATAL;
                fail("too large", name);
                break;
            }
            // written counts every block actually accepted. With maxBytes 100 and 90 written, a
            // further block of 11 is refused above even if the header declared 5.
            written += size;
            if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
                r = ARCHIVE_FATAL;
                break;
            }
        }
        // A fully read entry ends the data loop with ARCHIVE_EOF, and only then is it finished on
        // disk. Any other ending is reported unless fail already ran.
        if (rc == 0 && (r != ARCHIVE_EOF || archive_write_finish_entry(out) != ARCHIVE_OK))
            fail(archive_error_string(in), name);
    }
    // Both handles are freed on every path, including after a failed open or a rejected entry.
    archive_read_free(in);
    archive_write_free(out);
    return rc;
}

int runProgram(const sv::tool::Args& args) {
    if (args.empty()) return sv::tool::usageError("program needs a program name");
    // Exactly two operands are required; any other count falls through to the unknown-program
    // error.
    if (args[0] == "expand-archive" && args.size() == 3) return expandArchive(args[1], args[2]);
    if (args[0] == "powershell-error") {
        std::fprintf(stderr, "powershell: this host runs only an Expand-Archive script given with -File\n");
        return 1;
    }
    // The setup's own result becomes the process exit code, narrowed to int.
    if (args[0] == "cable-setup") return static_cast<int>(sv::host::runCableSetup());
    return sv::tool::usageError("unknown program '" + args[0] + "'");
}

const sv::tool::Verb kProgram{
    "program", "program expand-archive ZIP DIR | program cable-setup",
    "The stand-ins the simulated PC runs for the shell: PowerShell's Expand-Archive\n"
    "(started for a powershell.exe script) and the virtual cable's setup program\n"
    "(started for a file that begins with the setup's marker). Run by the host itself.",
    &runProgram};
SV_TOOL_VERB(kProgram);

// Returns 0 when the whole text is a number and 2 otherwise. Base 0 lets stoll take decimal, 0x
// hex or leading-0 octal, so "010" gives 8. "12abc" stops after two characters, and "" or
// out-of-range text throws and is caught.
int parseNumber(const std::string& text, long long* v) {
    try {
        std::size_t used = 0;
        *v = std::stoll(text, &used, 0);
        return used == text.size() ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

int runCableSetupVerb(const sv::tool::Args& args) {
    // show is also the default with no arguments, and the exit code is printed only when the
    // script holds one.
    if (args.empty() || args[0] == "show") {
        sv::host::CableSetupScript s = sv::host::cableSetupScript();
        std::printf("delay-ms=%d fail=%s reboot=%s default=%s", s.delayMs, s.fail ? "yes" : "no",
                    s.rebootNeeded ? "yes" : "no", s.cableAsDefault ? "yes" : "no");
        if (s.exitCode) std::printf(" exit=%u", *s.exitCode);
        std::printf("\n");
        return 0;
    }
    if (args[0] == "restart") {
        std::printf("%s\n", sv::host::finishPendingCableSetup() ? "cable endpoints added" : "nothing pending");
        return 0;
    }
    if (args[0] == "reset") {
        // reset stores a default-constructed script, dropping every option set earlier.
        sv::host::setCableSetupScript({});
        return 0;
    }
    if (args[0] != "set") return sv::tool::usageError("cable-setup show|set ...|reset|restart");
    // set starts from the current script, so options not named keep their values. Options apply
    // left to right, so "--fail --succeed" leaves fail off.
    sv::host::CableSetupScript s = sv::host::cableSetupScript();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        long long v = 0;
        if (a == "--fail") s.fail = true;
        else if (a == "--succeed") s.fail = false;
        else if (a == "--reboot") s.rebootNeeded = true;
        else if (a == "--no-reboot") s.rebootNeeded = false;
        else if (a == "--no-default") s.cableAsDefault = false;
        else if (a == "--default") s.cableAsDefault = true;
        else if (a == "--delay-ms" && i + 1 < args.size() && parseNumber(args[i + 1], &v) == 0) {
            s.delayMs = static_cast<int>(v);
            ++i;
        } else if (a == "--exit" && i + 1 < args.size() && parseNumber(args[i + 1], &v) == 0) {
            s.exitCode = static_cast<DWORD>(v);
            ++i;
        } else
            return sv::tool::usageError("cable-setup set: unknown option '" + a + "'");
    }
    sv::host::setCableSetupScript(s);
    return 0;
}

const sv::tool::Verb kCableSetup{
    "cable-setup",
    "cable-setup [show] | set [--fail] [--reboot] [--no-default] [--delay-ms N] [--exit N] | reset | restart",
    "How the simulated virtual cable setup behaves when a program runs it:\n"
    "  --fail: installs nothing, exits with --exit (1 by default);\n"
    "  --reboot: installs driver file and service keys, exits 3010, the cable\n"
    "    endpoints appear only at 'cable-setup restart';\n"
    "  --no-default: leaves the default devices alone (real setups take them);\n"
    "  --delay-ms N: waits before it works; --exit N: exits with N.\n"
    "A setup program is any file that begins with \"SONVARI-HOST-PROGRAM cable-setup\".",
    &runCableSetupVerb};
SV_TOOL_VERB(kCableSetup);

int runSign(const sv::tool::Args& args) {
    // One argument shows the recorded signer, two record a signer, and any other count is a usage
    // error.
    if (args.size() == 1) {
        auto signer = sv::host::signerOf(args[0]);
        std::printf("%s\n", signer ? signer->c_str() : "(not signed)");
        return 0;
    }
    if (args.size() != 2) return sv::tool::usageError("sign FILE [SIGNER]");
    if (!sv::host::signFile(args[0], args[1])) {
        std::fprintf(stderr, "sonvari-host: cannot sign %s\n", args[0].c_str());
        return 1;
    }
    return 0;
}

const sv::tool::Verb kSign{
    "sign", "sign FILE [SIGNER]",
    "Records FILE's current content (by SHA-256) as signed by SIGNER, so that\n"
    "WinVerifyTrust accepts it and names that signer; without SIGNER shows the signer.",
    &runSign};
SV_TOOL_VERB(kSign);

}  // namespace
