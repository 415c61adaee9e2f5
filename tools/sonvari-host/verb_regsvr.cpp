// regsvr32 for the simulated host: registers or unregisters an in-process
// server by calling its DllRegisterServer or DllUnregisterServer, as an
// installer does with the audio processing object.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/com.h"
#include "platform/inproc.h"
#include "verbs.h"

namespace {

using sv::tool::Args;
using sv::tool::usageError;

// regsvr32's exit codes.
constexpr int kFailLoad = 3;
constexpr int kFailEntry = 4;
constexpr int kFailRegistration = 5;

// Shared by regsvr and unregsvr: takes exactly one non-empty module argument, runs the matching
// server call inside a COM apartment, and turns its HRESULT into regsvr32's exit codes, with 0 for
// success.
int runServerCall(const Args& args, bool registering) {
    const char* verb = registering ? "regsvr" : "unregsvr";
    if (args.size() != 1 || args[0].empty()) return usageError(std::string(verb) + " MODULE");
    // The registration records the module's own full path, whatever form it was named in.
    std::error_code ec;
    // The error_code overload keeps absolute from throwing on a path it cannot resolve.
    const std::filesystem::path module = std::filesystem::absolute(args[0], ec);
    const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
    // COM is initialised only around the call and released before any message is printed.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HRESULT hr = registering ? sv::com::registerServer(module) : sv::com::unregisterServer(module);
    CoUninitialize();
    // The checks go from the most specific failure to the most general. For example,
    // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) gives exit code 4, and any other failing HRESULT
    // gives 5.
    if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) {
        std::fprintf(stderr, "sonvari-host: the module \"%s\" failed to load (0x%08X)\n", args[0].c_str(),
                     static_cast<unsigned>(hr));
        return kFailLoad;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
        std::fprintf(stderr, "sonvari-host: the module \"%s\" has no entry point %s\n", args[0].c_str(), entry);
        return kFailEntry;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "sonvari-host: %s in %s failed with 0x%08X\n", entry, args[0].c_str(),
                     static_cast<unsigned>(hr));
        return kFailRegistration;
    }
    // Both failure and success messages name the module as it was typed, not its absolute path.
    std::printf("%s in %s succeeded.\n", entry, args[0].c_str());
    return 0;
}

int runRegsvr(const Args& args) { return runServerCall(args, true); }
int runUnregsvr(const Args& args) { return runServerCall(args, false); }

const sv::tool::Verb kRegsvr{"regsvr", "regsvr MODULE",
                             "Registers an in-process server (a shared library) as regsvr32 does: loads it and calls\n"
                             "its DllRegisterServer. Exit codes as regsvr32's: 3 the module does not load, 4 no\n"
                             "such entry point, 5 the registration failed.",
                             &runRegsvr};
SV_TOOL_VERB(kRegsvr);
const sv::tool::Verb kUnregsvr{"unregsvr", "unregsvr MODULE",
                               "Unregisters an in-process server: calls its DllUnregisterServer (regsvr32 /u).",
                               &runUnregsvr};
SV_TOOL_VERB(kUnregsvr);

}  // namespace
