/*
 * Prints the machine facts the host reports to its programs and edits overrides of them for the
 * whole root. Without arguments, printFacts reads the processor, volume serial, adapters and
 * memory from the host and prints them as key = value lines. The set, unset and clear subcommands
 * hand a key and value to the override store. Adapter keys are refused, with a usage message
 * naming the facts file where adapter lines are edited instead.
 */
#include <cstdio>
#include <string>

#include "platform/facts.h"
#include "platform/hostroot.h"
#include "verbs.h"

namespace {

// Renders each byte as two uppercase hex digits joined by '-', so {0x00,0x1A,0xFF} gives
// "00-1A-FF". An adapter with no address prints "-" so its line keeps the same number of fields.
std::string macText(const std::vector<std::uint8_t>& address) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i) out += '-';
        out += hex[address[i] >> 4];
        out += hex[address[i] & 15];
    }
    return out.empty() ? "-" : out;
}

int printFacts() {
    sv::host::CpuFacts cpu = sv::host::cpuFacts();
    std::printf("cpu.vendor = %s\n", cpu.vendor.c_str());
    std::printf("cpu.brand = %s\n", cpu.brand.c_str());
    std::printf("cpu.signature = 0x%08X\n", cpu.signature);
    std::printf("volume.serial = 0x%08X\n", sv::host::volumeSerial());
    std::vector<sv::host::AdapterFacts> adapters = sv::host::adapterFacts();
    // This line appears only when there are no adapters, so the output always holds some adapter
    // entry.
    if (adapters.empty()) std::printf("adapters = none\n");
    for (const sv::host::AdapterFacts& a : adapters)
        std::printf("adapter = %u %s %s\n", a.type, macText(a.address).c_str(), a.name.c_str());
    sv::host::MemoryFacts m = sv::host::memoryFacts();
    std::printf("memory.total = %llu\n", static_cast<unsigned long long>(m.totalPhys));
    std::printf("memory.available = %llu\n", static_cast<unsigned long long>(m.availPhys));
    return 0;
}

int runFacts(const sv::tool::Args& args) {
    if (args.empty()) return printFacts();
    if (args[0] == "set") {
        if (args.size() != 3) return sv::tool::usageError("facts set KEY VALUE");
        // Both spellings are turned away before reaching setFactOverride.
        if (args[1] == "adapter" || args[1] == "adapters")
            return sv::tool::usageError("adapters are set in " + sv::host::factsPath().string());
        sv::host::setFactOverride(args[1], args[2]);
        return 0;
    }
    if (args[0] == "unset") {
        if (args.size() != 2) return sv::tool::usageError("facts unset KEY");
        // Unset goes through the same setter as set, with an empty value, rather than through a
        // separate removal call.
        sv::host::setFactOverride(args[1], "");
        return 0;
    }
    if (args[0] == "clear") {
        if (args.size() != 1) return sv::tool::usageError("facts clear takes no arguments");
        sv::host::clearFactOverrides();
        return 0;
    }
    return sv::tool::usageError("unknown facts command '" + args[0] + "'");
}

const sv::tool::Verb kFacts{
    "facts", "facts [set KEY VALUE | unset KEY | clear]",
    "Without arguments: the machine facts the programs see (processor, system\n"
    "volume serial, network adapters, memory), in the form of the facts file.\n"
    "set/unset: overrides one fact for every process of the root (keys cpu.vendor,\n"
    "  cpu.brand, cpu.signature, volume.serial, memory.total, memory.available;\n"
    "  adapter lines are edited in <root>/system/facts.txt).\n"
    "clear: removes every override.",
    &runFacts};
SV_TOOL_VERB(kFacts);

}  // namespace
