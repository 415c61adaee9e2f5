/*
 * Provides the entry point of the host tool. Verbs are added to a name-keyed map through
 * registerVerb. main consumes the leading "--" options, including --root, which sets the host
 * root. It then looks up the first remaining argument as a verb and passes that verb the rest.
 * Usage errors go to stderr and return 2.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/hostroot.h"
#include "verbs.h"

namespace sv::tool {
namespace {
// The function-local static is built on first use, so any registerVerb call finds the map ready
// whichever call comes first.
std::map<std::string, Verb>& verbs() {
    static std::map<std::string, Verb> v;
    return v;
}

// Verbs are listed in name order because std::map is sorted. Each help text is split at '\n' and
// each line is indented under its synopsis.
void printHelp() {
    std::printf(
        "sonvari-host: inspect and drive a simulated Windows host (the host root).\n\n"
        "Usage: sonvari-host [--root DIR] VERB [ARGS...]\n\n"
        "  --root DIR   the host root to use (default: $SONVARI_HOST_ROOT, else\n"
        "               $XDG_STATE_HOME/sonvari-host or ~/.local/state/sonvari-host)\n"
        "  --help       this text\n\nVerbs:\n");
    for (auto& [name, v] : verbs()) {
        std::printf("  %s\n", v.synopsis);
        std::string help = v.help;
        std::size_t start = 0;
        // For "a\nb" this prints two lines. A trailing '\n' adds no empty line, because start then
        // equals the size.
        while (start < help.size()) {
            std::size_t end = help.find('\n', start);
            if (end == std::string::npos) end = help.size();
            std::printf("      %s\n", help.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
}
}  // namespace

// Registering a name a second time replaces the earlier verb.
bool registerVerb(const Verb& verb) {
    verbs()[verb.name] = verb;
    return true;
}

// Returns 2 so callers can return it directly; verbs use 1 for failures that are not usage errors.
int usageError(const std::string& message) {
    std::fprintf(stderr, "sonvari-host: %s (see 'sonvari-host --help')\n", message.c_str());
    return 2;
}

}  // namespace sv::tool

int main(int argc, char** argv) {
    using namespace sv::tool;
    Args args(argv + 1, argv + argc);
    while (!args.empty() && args.front().rfind("--", 0) == 0) {
        if (args.front() == "--help" || args.front() == "-h") {
            printHelp();
            return 0;
        }
        if (args.front() == "--root") {
            if (args.size() < 2) return usageError("--root needs a folder");
            sv::host::setRoot(args[1]);
            // Both the option and its folder are removed before the next argument is read.
            args.erase(args.begin(), args.begin() + 2);
            continue;
        }
        return usageError("unknown option " + args.front());
    }
    // Without a verb the help is still printed, but the exit code is 2, as for any usage error.
    if (args.empty()) {
        printHelp();
        return 2;
    }
    auto it = verbs().find(args.front());
    if (it == verbs().end()) return usageError("unknown verb '" + args.front() + "'");
    // The verb name is dropped, so run sees only its own arguments.
    args.erase(args.begin());
    return it->second.run(args);
}
