/*
 * Implements the shell verb, which works on the host's shell record. The first argument picks the
 * subcommand: log prints each ShellRecord on one line (or, with --json, the record file
 * unchanged), clear empties the record, and consent reads or sets the answer to elevation prompts.
 * Each subcommand checks its own argument count, and any other word is a usage error.
 */
#include <cstdio>
#include <string>

#include "platform/hostroot.h"
#include "platform/shell.h"
#include "verbs.h"

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

int runShell(const sv::tool::Args& args) {
    if (args.empty()) return sv::tool::usageError("shell needs log, clear or consent");
    const std::string& what = args[0];
    if (what == "log") {
        // --json is accepted only as the single word after log; anything else after log is a usage
        // error.
        bool json = args.size() == 2 && args[1] == "--json";
        if (args.size() > 2 || (args.size() == 2 && !json)) return sv::tool::usageError("shell log [--json]");
        if (json) {
            // When readFile yields nothing, nothing is printed and the exit code is still 0.
            if (auto text = sv::host::readFile(sv::host::shellRecordPath())) std::fputs(text->c_str(), stdout);
            return 0;
        }
        for (const sv::host::ShellRecord& r : sv::host::shellRecords()) {
            std::printf("pid=%lld %s verb=%s file=%s", static_cast<long long>(r.pid), r.api.c_str(),
                        quoted(r.verb).c_str(), quoted(r.file).c_str());
            // Parameters and directory appear only when non-empty, and the error only when it is
            // non-zero, so every line carries at least pid, api, verb, file, show and outcome.
            if (!r.parameters.empty()) std::printf(" parameters=%s", quoted(r.parameters).c_str());
            if (!r.directory.empty()) std::printf(" directory=%s", quoted(r.directory).c_str());
            std::printf(" show=%d -> %s", r.show, r.outcome.c_str());
            if (r.error) std::printf(" error=%u", r.error);
            if (r.handedOver) std::printf(" (handed to xdg-open)");
            std::printf("\n");
        }
        return 0;
    }
    if (what == "clear") {
        if (args.size() != 1) return sv::tool::usageError("shell clear takes no arguments");
        sv::host::clearShellRecords();
        return 0;
    }
    if (what == "consent") {
        // With no answer given, prints the current setting instead of changing it.
        if (args.size() == 1) {
            std::printf("%s\n", sv::host::elevationConsent() ? "consent" : "refuse");
            return 0;
        }
        if (args.size() != 2 || (args[1] != "consent" && args[1] != "refuse"))
            return sv::tool::usageError("shell consent [consent|refuse]");
        sv::host::setElevationConsent(args[1] == "consent");
        return 0;
    }
    return sv::tool::usageError("unknown shell command '" + what + "'");
}

const sv::tool::Verb kShell{
    "shell", "shell log [--json] | shell clear | shell consent [consent|refuse]",
    "log: the programs, documents and links the programs asked the shell to open,\n"
    "  oldest first (--json: the record file as it is, one JSON object a line).\n"
    "clear: forgets the record.\n"
    "consent: shows or sets the user's answer to elevation prompts (\"runas\");\n"
    "  with refuse, elevated starts fail with ERROR_CANCELLED (1223).",
    &runShell};
SV_TOOL_VERB(kShell);

}  // namespace
