/*
 * Implements the root verb, which prints the folder that sv::host::root returns and rejects any
 * argument with a usage error.
 */
#include <cstdio>

#include "platform/hostroot.h"
#include "verbs.h"

namespace {
int runRoot(const sv::tool::Args& args) {
    if (!args.empty()) return sv::tool::usageError("root takes no arguments");
    std::printf("%s\n", sv::host::root().c_str());
    return 0;
}
const sv::tool::Verb kRoot{"root", "root", "Prints the host root folder in use (created when missing).", &runRoot};
SV_TOOL_VERB(kRoot);
}  // namespace
