#pragma once
// Verb registry of the control tool. A verb file defines
//   static const sv::tool::Verb kVerb{"reg", "reg query|set|delete|export ...", "help text", &run};
// and registers it with SV_TOOL_VERB(kVerb).
#include <string>
#include <vector>

namespace sv::tool {

using Args = std::vector<std::string>;
struct Verb {
    const char* name;      // first word on the command line
    const char* synopsis;  // one line: the verb and its arguments
    const char* help;      // what it does (may span lines)
    int (*run)(const Args& args);  // args after the verb; returns the exit code
};

bool registerVerb(const Verb& verb);
// Prints "sonvari-host: <message>" to stderr and returns 2 (usage errors).
int usageError(const std::string& message);

}  // namespace sv::tool

#define SV_TOOL_VERB_CAT2(a, b) a##b
#define SV_TOOL_VERB_CAT(a, b) SV_TOOL_VERB_CAT2(a, b)
#define SV_TOOL_VERB(v) \
    [[maybe_unused]] static const bool SV_TOOL_VERB_CAT(svVerbReg_, __LINE__) = ::sv::tool::registerVerb(v)
