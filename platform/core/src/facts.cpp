/*
 * Answers questions about the host from Linux sources: processor, memory, network adapters, volume
 * serial, process counters and loaded modules. These come from /proc, /sys, getifaddrs and the
 * CPUID instruction, and a key = value facts file under the host root can override them. Readers
 * parse the facts file afresh on each call. Writers rewrite it under an in-process mutex and a
 * file lock. The Win32-style functions at the end check their arguments, honour a pending code
 * from sv::faults, and copy these facts into the caller's structures. Process counters combine
 * /proc figures with overrides and peaks kept in atomics or under g_processMutex.
 */
#include "platform/facts.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "platform/wstring.h"

namespace sv::host {
namespace fs = std::filesystem;

namespace {

// --- Small readers -------------------------------------------------------------

std::string trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

template <class T>
bool parseUnsigned(std::string_view text, T& out) {
    // A "0x" or "0X" prefix switches to base 16, so "0x1F" and "31" both give 31. A bare "0x" is
    // read as decimal and fails on the 'x'. The whole text must be consumed, so "12 kB" fails.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && p == text.data() + text.size();
}

// A missing or unreadable file reads as empty, so callers get zero values rather than an error.
std::string readText(const fs::path& p) { return readFile(p).value_or(std::string()); }

// "Key:   123 kB" lines of /proc files; the value in bytes when it has "kB".
std::map<std::string, std::uint64_t> procTable(const char* path) {
    std::map<std::string, std::uint64_t> out;
    std::string all = readText(path);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string_view line(all.data() + start, end - start);
        start = end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The value is trimmed, then split at its first space. "16384 kB" gives 16384 * 1024 =
        // 16777216 bytes, a bare "3" stays 3, and a value that does not start with a number drops
        // the line.
        std::string value = trim(line.substr(colon + 1));
        std::uint64_t v = 0;
        std::size_t space = value.find(' ');
        if (!parseUnsigned(std::string_view(value).substr(0, space), v)) continue;
        if (space != std::string::npos && value.substr(space + 1) == "kB") v *= 1024;
        out[std::string(line.substr(0, colon))] = v;
    }
    return out;
}

// --- The facts file ----------------------------------------------------------------

struct FactsFile {
    // Every key other than adapter lines; a later line replaces an earlier one with the same key.
    std::map<std::string, std::string> values;
    std::vector<AdapterFacts> adapters;
    // Set as soon as any adapter line or "adapters = none" appears, even if every adapter line
    // failed to parse; adapterFacts then stops consulting Linux.
    bool adaptersGiven = false;
};

// Example: "6 AA-BB-CC-DD-EE-FF Office LAN" gives type 6, six address bytes, and "Office LAN" as
// both name and description. A "-" address means no bytes, and a missing name becomes "adapter".
std::optional<AdapterFacts> parseAdapter(const std::string& value) {
    // "<type> <mac> <name...>"
    std::size_t a = value.find(' ');
    if (a == std::string::npos) return std::nullopt;
    std::size_t b = value.find(' ', a + 1);
    AdapterFacts f;
    if (!parseUnsigned(std::string_view(value).substr(0, a), f.type)) return std::nullopt;
    std::string mac = value.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    f.name = b == std::string::npos ? std::string() : trim(value.substr(b + 1));
    if (f.name.empty()) f.name = "adapter";
    f.description = f.name;
    if (mac != "-") {
        // Two hex digits per byte, separated by '-' or ':'.
        for (std::size_t i = 0; i < mac.size(); i += 3) {
            unsigned v = 0;
            // Each step takes two digits and then requires a separator or the end. "AABB"
            // therefore fails at its third character, and "AA-" fails because nothing follows the
            // separator.
            if (i + 2 > mac.size()) return std::nullopt;
            auto [p, ec] = std::from_chars(mac.data() + i, mac.data() + i + 2, v, 16);
            if (ec != std::errc() || p != mac.data() + i + 2) return std::nullopt;
            if (i + 2 < mac.size() && mac[i + 2] != '-' && mac[i + 2] != ':') return std::nullopt;
            f.address.push_back(static_cast<std::uint8_t>(v));
        }
    }
    // An address with too many bytes rejects the whole adapter instead of being truncated.
    if (f.address.size() > MAX_ADAPTER_ADDRESS_LENGTH) return std::nullopt;
    return f;
}

FactsFile readFacts() {
    FactsFile f;
    std::optional<std::string> all = readFile(factsPath());
    if (!all) return f;
    std::size_t start = 0, lineNo = 0;
    while (start < all->size()) {
        std::size_t end = all->find('\n', start);
        if (end == std::string::npos) end = all->size();
        std::string line = trim(std::string_view(all->data() + start, end - start));
        start = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            log(factsPath().string() + ":" + std::to_string(lineNo) + ": no '=' in the line, skipped");
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "adapter") {
            f.adaptersGiven = true;
            if (std::optional<AdapterFacts> a = parseAdapter(value)) {
                // Indexes start at 1 and follow the order of adapter lines in the file, counting
                // only lines that parsed.
                a->index = static_cast<DWORD>(f.adapters.size() + 1);
                f.adapters.push_back(*a);
            } else {
                log(factsPath().string() + ":" + std::to_string(lineNo) + ": unreadable adapter, skipped");
            }
        } else if (key == "adapters" && value == "none") {
            f.adaptersGiven = true;
        } else {
            f.values[key] = value;
        }
    }
    return f;
}

std::mutex g_factsWriteMutex;

// Reads the file as lines, lets change edit them, and writes every line back with a newline. A
// final newline in the old file adds no empty line. The mutex orders threads and the file lock
// orders processes; both are held across the read and the write, so concurrent changes are not
// lost.
void rewriteFacts(const std::function<void(std::vector<std::string>&)>& change) {
    std::lock_guard guard(g_factsWriteMutex);
    FileLock lock(pathIn("system/facts.lock"));
    std::vector<std::string> lines;
    std::string all = readText(factsPath());
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    change(lines);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    writeFileAtomic(factsPath(), out);
}

// Lines without '=' have an empty key, so comments and blank lines never match a non-empty key and
// survive every rewrite.
std::string keyOf(const std::string& line) {
    std::size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
}

// --- Processor ---------------------------------------------------------------------

void rawCpuid(unsigned leaf, unsigned sub, unsigned r[4]) {
#if defined(__x86_64__) || defined(__i386__)
    // EAX and ECX select the leaf and subleaf. The four result registers land in r in the order
    // EAX, EBX, ECX, EDX.
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
#else
    (void)sub;
    // Leaves not handled below stay all zero.
    r[0] = r[1] = r[2] = r[3] = 0;
    // Without the instruction, the facts come from /proc/cpuinfo.
    std::map<std::string, std::string> info;
    std::string all = readText("/proc/cpuinfo");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        start = end + 1;
        if (line.empty()) break;  // the first processor is enough
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) info.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    auto put = [&](const std::string& text, unsigned* regs, int count) {
        char bytes[48] = {};
        // Copies up to count * 4 bytes of text into registers, four bytes each, with zero padding
        // for shorter text.
        std::memcpy(bytes, text.data(), std::min<std::size_t>(text.size(), count * 4));
        for (int i = 0; i < count; ++i) std::memcpy(&regs[i], bytes + i * 4, 4);
    };
    if (leaf == 0) {
        // Reports 1 as the highest basic leaf. The vendor text is padded with spaces to 12 bytes
        // and laid across EBX, EDX and ECX, in that order.
        r[0] = 1;
        std::string v = info.count("vendor_id") ? info["vendor_id"] : std::string("Other");
        v.resize(12, ' ');
        unsigned regs[3];
        put(v, regs, 3);
        r[1] = regs[0];
        r[3] = regs[1];
        r[2] = regs[2];
    } else if (leaf == 0x80000000u) {
        // Advertises the three brand leaves so that callers go on to read them.
        r[0] = 0x80000004u;
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        std::string brand = info.count("model name") ? info["model name"] : std::string();
        brand.resize(48, '\0');
        // Each brand leaf holds 16 of the 48 bytes; for example, leaf 0x80000003 takes bytes 16 to
        // 31.
        put(brand.substr((leaf - 0x80000002u) * 16, 16), r, 4);
    }
#endif
}

// Pads or cuts text to exactly bytes bytes using NUL, then copies it four bytes per register; only
// whole groups of four are copied.
void textToRegs(std::string text, std::size_t bytes, unsigned* regs) {
    text.resize(bytes, '\0');
    for (std::size_t i = 0; i < bytes / 4; ++i) std::memcpy(&regs[i], text.data() + i * 4, 4);
}

void cpuidWithOverrides(unsigned leaf, unsigned sub, unsigned r[4]) {
    rawCpuid(leaf, sub, r);
    // Only the vendor, signature and brand leaves can be overridden. Any other leaf returns the
    // hardware result without reading the facts file.
    if (leaf != 0 && leaf != 1 && leaf != 0x80000000u && (leaf < 0x80000002u || leaf > 0x80000004u)) return;
    FactsFile f = readFacts();
    if (leaf == 0) {
        auto it = f.values.find("cpu.vendor");
        if (it == f.values.end()) return;
        unsigned regs[3];
        // A vendor override is cut or NUL-padded to 12 bytes. The highest basic leaf is raised to
        // at least 1 so that leaf 1 stays reachable.
        textToRegs(it->second, 12, regs);
        r[1] = regs[0];  // EBX, EDX, ECX hold the text in this order
        r[3] = regs[1];
        r[2] = regs[2];
        if (r[0] < 1) r[0] = 1;
    } else if (leaf == 1) {
        auto it = f.values.find("cpu.signature");
        std::uint32_t sig = 0;
        // An unparsable signature leaves the real one in place.
        if (it != f.values.end() && parseUnsigned(it->second, sig)) r[0] = sig;
    } else if (leaf == 0x80000000u) {
        // A brand override raises the highest extended leaf, so the brand leaves are read even
        // where the hardware reports fewer.
        if (f.values.count("cpu.brand") && r[0] < 0x80000004u) r[0] = 0x80000004u;
    } else {
        auto it = f.values.find("cpu.brand");
        if (it == f.values.end()) return;
        // At most 47 characters are kept, so byte 48 stays NUL and cpuFacts always finds a
        // terminator. A 60-character brand, for example, loses its last 13 characters.
        std::string brand = it->second.substr(0, 47);
        brand.resize(48, '\0');
        textToRegs(brand.substr((leaf - 0x80000002u) * 16, 16), 16, r);
    }
}

// --- Adapters from Linux -------------------------------------------------------------

std::vector<AdapterFacts> linuxAdapters() {
    std::vector<AdapterFacts> out;
    std::error_code ec;
    // Each directory under /sys/class/net is one interface. An interface whose type file cannot be
    // read is skipped, and a missing directory leaves the list empty.
    for (const fs::directory_entry& e : fs::directory_iterator("/sys/class/net", ec)) {
        fs::path dir = e.path();
        unsigned arp = 0;
        if (!parseUnsigned(trim(readText(dir / "type")), arp)) continue;
        if (arp == 772) continue;  // loopback: Windows leaves it out of this list
        AdapterFacts a;
        a.name = dir.filename().string();
        a.description = a.name;
        // Type 1 becomes wireless or Ethernet depending on whether a wireless or phy80211 entry
        // exists. Type 512 becomes PPP, and every other type becomes MIB_IF_TYPE_OTHER.
        a.type = arp == 1 ? (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec) ? IF_TYPE_IEEE80211
                                                                                                     : MIB_IF_TYPE_ETHERNET)
                          : arp == 512 ? MIB_IF_TYPE_PPP
                                       : MIB_IF_TYPE_OTHER;
        parseUnsigned(trim(readText(dir / "ifindex")), a.index);
        std::string mac = trim(readText(dir / "address"));
        // Reads two hex digits every three characters until a pair fails to parse or
        // MAX_ADAPTER_ADDRESS_LENGTH bytes are stored. "aa:bb:cc" gives three bytes, and an empty
        // file gives none.
        for (std::size_t i = 0; i + 1 < mac.size() + 1 && a.address.size() < MAX_ADAPTER_ADDRESS_LENGTH; i += 3) {
            unsigned v = 0;
            auto [p, err] = std::from_chars(mac.data() + i, mac.data() + std::min(i + 2, mac.size()), v, 16);
            if (err != std::errc() || p == mac.data() + i) break;
            a.address.push_back(static_cast<std::uint8_t>(v));
        }
        out.push_back(std::move(a));
    }
    // Sorted by kernel interface index, which is also the order in which GetAdaptersInfo links the
    // adapters.
    std::sort(out.begin(), out.end(), [](const AdapterFacts& x, const AdapterFacts& y) { return x.index < y.index; });

    // IPv4 address and mask of each adapter, where it has one.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
            for (AdapterFacts& a : out) {
                if (a.name != i->ifa_name || a.ipAddress != "0.0.0.0") continue;
                char buf[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf))
                    a.ipAddress = buf;
                if (i->ifa_netmask &&
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, buf, sizeof buf))
                    a.ipMask = buf;
            }
        }
        ::freeifaddrs(list);
    }
    return out;
}

// --- Process state ----------------------------------------------------------------

std::mutex g_processMutex;
// Values set by setProcessCounterOverrides; each field that is present replaces the measured value
// in processCounters. Guarded by g_processMutex.
ProcessCounterOverrides g_processOverrides;
// The latest counts from setGuiObjectCounts, followed by the highest counts seen so far;
// GetGuiResources returns these directly.
std::atomic<std::uint32_t> g_gdiObjects{0};
std::atomic<std::uint32_t> g_userObjects{0};
std::atomic<std::uint32_t> g_gdiPeak{0};
std::atomic<std::uint32_t> g_userPeak{0};
// The highest private byte count that processCounters has returned. It is raised but never
// lowered.
std::atomic<std::uint64_t> g_privatePeak{0};
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
std::vector<std::string>& g_systemModules = *new std::vector<std::string>;

// Only the pseudo handle of the current process counts; any other handle fails processCheck.
bool isCurrentProcess(HANDLE process) { return process == GetCurrentProcess(); }

std::uint64_t countFds() {
    std::uint64_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // Skips "." and ".."; every other entry is one open descriptor. With descriptors 0 to 2
        // open, the listing shows four entries, the fourth belonging to the directory stream, so
        // the result is 3.
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        if (n > 0) --n;  // the directory stream's own descriptor
    }
    return n;
}

// Fields of /proc/self/stat after the command name.
std::vector<std::string> statFields() {
    std::string s = readText("/proc/self/stat");
    // The command name sits in parentheses and may itself contain spaces or ')'. The last ')'
    // therefore marks its end, and the fields start two characters later, after the space.
    std::size_t close = s.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::size_t i = close + 2;
    while (i < s.size()) {
        std::size_t sp = s.find(' ', i);
        if (sp == std::string::npos) sp = s.size();
        out.push_back(s.substr(i, sp - i));
        i = sp + 1;
    }
    return out;  // out[0] is field 3 (state)
}

// The base reported for the first module noted by noteSystemModuleLoaded; each later one is
// 0x10000 higher.
constexpr std::uintptr_t kNotedModuleBase = 0x7FFF00000000ull;

}  // namespace

fs::path factsPath() { return root() / "system" / "facts.txt"; }

// Removes every line with this key and appends the new value at the end. An empty value only
// removes.
void setFactOverride(const std::string& key, const std::string& value) {
    rewriteFacts([&](std::vector<std::string>& lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const std::string& l) { return keyOf(l) == key; }),
                    lines.end());
        if (!value.empty()) lines.push_back(key + " = " + value);
    });
}

// Replaces all adapter lines. An empty list writes "adapters = none", so adapterFacts returns no
// adapters instead of the Linux list. MAC bytes are written as uppercase hex joined by '-', the
// form parseAdapter reads back.
void setAdapterOverride(const std::vector<AdapterFacts>& adapters) {
    rewriteFacts([&](std::vector<std::string>& lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return keyOf(l) == "adapter" || keyOf(l) == "adapters"; }),
                    lines.end());
        if (adapters.empty()) lines.push_back("adapters = none");
        for (const AdapterFacts& a : adapters) {
            std::string mac;
            static const char hex[] = "0123456789ABCDEF";
            for (std::size_t i = 0; i < a.address.size(); ++i) {
                if (i) mac += '-';
                mac += hex[a.address[i] >> 4];
                mac += hex[a.address[i] & 15];
            }
            // An adapter without address bytes is written as "-", which parseAdapter reads as no
            // address.
            lines.push_back("adapter = " + std::to_string(a.type) + " " + (mac.empty() ? "-" : mac) + " " + a.name);
        }
    });
}

// Deleting the file drops every override at once. The locks are taken in the same order as in
// rewriteFacts, so a removal and a rewrite never interleave.
void clearFactOverrides() {
    std::lock_guard guard(g_factsWriteMutex);
    FileLock lock(pathIn("system/facts.lock"));
    std::error_code ec;
    fs::remove(factsPath(), ec);
}

// Goes through __cpuid, so facts-file overrides apply here just as they do for any other caller.
CpuFacts cpuFacts() {
    CpuFacts c;
    int r[4];
    __cpuid(r, 0);
    char vendor[13] = {};
    // The vendor bytes come from EBX, EDX and ECX, in that order, into a 13-byte buffer whose last
    // byte stays NUL.
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    c.vendor = vendor;
    __cpuid(r, 1);
    c.signature = static_cast<std::uint32_t>(r[0]);
    __cpuid(r, static_cast<int>(0x80000000u));
    // The brand is read only when the highest extended leaf covers all three brand leaves;
    // otherwise brand keeps its default.
    if (static_cast<unsigned>(r[0]) >= 0x80000004u) {
        char brand[49] = {};
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __cpuid(r, static_cast<int>(0x80000002u + leaf));
            std::memcpy(brand + leaf * 16, r, 16);
        }
        c.brand = brand;
    }
    return c;
}

std::vector<AdapterFacts> adapterFacts() {
    FactsFile f = readFacts();
    // An adapter list in the facts file, even an empty one, replaces the Linux list entirely.
    if (f.adaptersGiven) return f.adapters;
    return linuxAdapters();
}

MemoryFacts memoryFacts() {
    MemoryFacts m;
    std::map<std::string, std::uint64_t> info = procTable("/proc/meminfo");
    m.totalPhys = info["MemTotal"];
    // MemAvailable is preferred, with MemFree as the fallback when it is absent. Missing keys read
    // as 0 through operator[].
    m.availPhys = info.count("MemAvailable") ? info["MemAvailable"] : info["MemFree"];
    m.totalSwap = info["SwapTotal"];
    m.availSwap = info["SwapFree"];
    FactsFile f = readFacts();
    std::uint64_t v = 0;
    if (auto it = f.values.find("memory.total"); it != f.values.end() && parseUnsigned(it->second, v)) m.totalPhys = v;
    if (auto it = f.values.find("memory.available"); it != f.values.end() && parseUnsigned(it->second, v))
        m.availPhys = v;
    // Keeps available memory within the total. Overrides of 8 GiB total and 16 GiB available, for
    // example, give 8 GiB available. GlobalMemoryStatusEx subtracts one from the other and depends
    // on this.
    m.availPhys = std::min(m.availPhys, m.totalPhys);
    return m;
}

// A facts-file override wins. Otherwise a serial stored in system/volume.txt is reused, and a new
// random non-zero serial is made and stored only when that file is missing or unreadable, so the
// value stays the same across runs.
std::uint32_t volumeSerial() {
    FactsFile f = readFacts();
    std::uint32_t serial = 0;
    if (auto it = f.values.find("volume.serial"); it != f.values.end() && parseUnsigned(it->second, serial))
        return serial;
    fs::path p = pathIn("system/volume.txt");
    // The lock spans both the read and any creation, so two processes starting together settle on
    // one serial.
    FileLock lock(pathIn("system/volume.lock"));
    if (std::optional<std::string> text = readFile(p)) {
        if (parseUnsigned(trim(*text), serial)) return serial;
        log(p.string() + ": unreadable volume serial, a new one is made");
    }
    std::random_device rd;
    std::mt19937 gen(rd());
    // Redraws until the value is non-zero, so a made serial is never 0.
    do serial = static_cast<std::uint32_t>(gen());
    while (serial == 0);
    static const char hex[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Written as "0x" followed by eight uppercase digits, such as 0x0000ABCD, which parseUnsigned
    // reads back as hex.
    for (int shift = 28; shift >= 0; shift -= 4) text += hex[(serial >> shift) & 15];
    writeFileAtomic(p, text + "\n");
    return serial;
}

ProcessCounters processCounters() {
    ProcessCounters c;
    std::map<std::string, std::uint64_t> status = procTable("/proc/self/status");
    // procTable has already turned kB into bytes, and missing keys read as 0.
    c.workingSet = status["VmRSS"];
    // The peak is kept at least as large as the current value, even though the two are separate
    // lines of the file.
    c.peakWorkingSet = std::max(status["VmHWM"], c.workingSet);
    // Private bytes are taken as resident anonymous memory plus memory swapped out.
    c.privateBytes = status["RssAnon"] + status["VmSwap"];
    std::vector<std::string> stat = statFields();
    if (stat.size() > 19) {
        std::uint64_t minflt = 0, majflt = 0, start = 0;
        parseUnsigned(stat[7], minflt);  // field 10
        parseUnsigned(stat[9], majflt);  // field 12
        // The sum is cut to 32 bits to fit the counter it fills.
        c.pageFaults = static_cast<std::uint32_t>(minflt + majflt);
        if (parseUnsigned(stat[19], start)) {  // field 22: start time in clock ticks after boot
            std::string procStat = readText("/proc/stat");
            std::size_t at = procStat.find("\nbtime ");
            std::uint64_t boot = 0;
            if (at != std::string::npos) {
                std::size_t end = procStat.find('\n', at + 7);
                parseUnsigned(std::string_view(procStat).substr(at + 7, end - at - 7), boot);
            }
            long hz = ::sysconf(_SC_CLK_TCK);
            // btime is in seconds since the Unix epoch, and the start time is in clock ticks after
            // boot; both become 100-ns units added to kFileTimeUnixEpoch. Example: boot 1000 s and
            // start 250 ticks at 100 Hz give 1000 * 10^7 + 250 * 10^7 / 100 = 10,025,000,000.
            // Multiplying before dividing keeps the fraction of a second.
            if (boot > 0 && hz > 0)
                c.creationFileTime = kFileTimeUnixEpoch + static_cast<std::int64_t>(boot) * 10000000 +
                                     static_cast<std::int64_t>(start) * 10000000 / hz;
        }
    }
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        // Seconds and microseconds become 100-ns units, so 1 s and 5 µs give 10,000,050.
        c.kernelTime100ns = static_cast<std::uint64_t>(ru.ru_stime.tv_sec) * 10000000u + ru.ru_stime.tv_usec * 10u;
        c.userTime100ns = static_cast<std::uint64_t>(ru.ru_utime.tv_sec) * 10000000u + ru.ru_utime.tv_usec * 10u;
    }
    // Emulated kernel handles plus open Linux descriptors.
    c.handles = static_cast<std::uint32_t>(sv::kernel::handleCount() + countFds());
    c.gdiObjects = g_gdiObjects.load();
    c.userObjects = g_userObjects.load();
    {
        std::lock_guard lock(g_processMutex);
        const ProcessCounterOverrides& o = g_processOverrides;
        // An overridden working set also raises the peak, so the peak never reads below the
        // reported current value.
        if (o.workingSet) c.workingSet = *o.workingSet, c.peakWorkingSet = std::max(c.peakWorkingSet, *o.workingSet);
        if (o.privateBytes) c.privateBytes = *o.privateBytes;
        if (o.handles) c.handles = *o.handles;
        if (o.kernelTime100ns) c.kernelTime100ns = *o.kernelTime100ns;
        if (o.userTime100ns) c.userTime100ns = *o.userTime100ns;
    }
    std::uint64_t peak = g_privatePeak.load();
    // Raises the shared peak with compare-and-swap. A failed exchange reloads peak, and the loop
    // ends once the stored peak is at least this value.
    while (c.privateBytes > peak && !g_privatePeak.compare_exchange_weak(peak, c.privateBytes)) {
    }
    // Covers both the case where another thread has raised the peak higher in the meantime and the
    // case where this value just set it.
    c.peakPrivateBytes = std::max(peak, c.privateBytes);
    return c;
}

void setProcessCounterOverrides(const ProcessCounterOverrides& overrides) {
    std::lock_guard lock(g_processMutex);
    // Replaces all overrides at once; fields left empty fall back to measured values.
    g_processOverrides = overrides;
}

void clearProcessCounterOverrides() {
    std::lock_guard lock(g_processMutex);
    g_processOverrides = {};
}

void setGuiObjectCounts(std::uint32_t gdiObjects, std::uint32_t userObjects) {
    // The current counts are stored as given, even when they are lower than before; only the peaks
    // are monotonic.
    g_gdiObjects = gdiObjects;
    g_userObjects = userObjects;
    std::uint32_t p = g_gdiPeak.load();
    while (gdiObjects > p && !g_gdiPeak.compare_exchange_weak(p, gdiObjects)) {
    }
    p = g_userPeak.load();
    while (userObjects > p && !g_userPeak.compare_exchange_weak(p, userObjects)) {
    }
}

std::vector<ModuleFacts> loadedModules() {
    std::vector<ModuleFacts> out;
    std::error_code ec;
    // The executable's resolved path. If resolving fails, the path is empty and no module is moved
    // to the front.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::map<std::string, std::uintptr_t> lowest;
    std::string maps = readText("/proc/self/maps");
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string::npos) end = maps.size();
        std::string_view line(maps.data() + start, end - start);
        start = end + 1;
        // "start-end perms offset dev inode path"
        std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        std::string path(line.substr(slash));
        // A mapping of a replaced file ends with " (deleted)"; stripping it keeps one module per
        // path.
        if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) path.resize(path.size() - 10);
        std::uintptr_t base = 0;
        std::size_t dash = line.find('-');
        if (dash == std::string_view::npos ||
            std::from_chars(line.data(), line.data() + dash, base, 16).ec != std::errc())
            continue;
        auto it = lowest.find(path);
        // A file mapped several times counts once, with its lowest start address as its base.
        if (it == lowest.end() || base < it->second) lowest[path] = base;
    }
    std::vector<ModuleFacts> libs;
    for (const auto& [path, base] : lowest) {
        // The order is the executable first, then libraries by ascending base, then noted system
        // modules. moduleOf relies on the executable coming first when it resolves a null handle.
        if (path == exe.string())
            out.insert(out.begin(), ModuleFacts{base, path});
        else
            libs.push_back(ModuleFacts{base, path});
    }
    std::sort(libs.begin(), libs.end(), [](const ModuleFacts& a, const ModuleFacts& b) { return a.base < b.base; });
    out.insert(out.end(), libs.begin(), libs.end());
    std::lock_guard lock(g_processMutex);
    // Noted modules get made-up bases starting at kNotedModuleBase, in the order they were noted.
    for (std::size_t i = 0; i < g_systemModules.size(); ++i)
        out.push_back(ModuleFacts{kNotedModuleBase + i * 0x10000, g_systemModules[i]});
    return out;
}

void noteSystemModuleLoaded(const std::string& name) {
    std::lock_guard lock(g_processMutex);
    // Names are compared in ASCII lower case, so "KERNEL32.DLL" noted after "kernel32.dll" is
    // ignored and the first spelling is kept.
    for (const std::string& m : g_systemModules)
        if (asciiLower(m) == asciiLower(name)) return;
    g_systemModules.push_back(name);
}

}  // namespace sv::host

// =====================================================================================

namespace {

// Sets ERROR_INVALID_HANDLE for any handle other than the current-process pseudo handle.
bool processCheck(HANDLE process) {
    if (!sv::host::isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Returns true, with the last error already set, when a code is pending for this point, so the
// caller only has to return its failure value.
bool takeFault(const char* point) {
    if (std::int64_t code = sv::faults::take(point); code != 0) {
        SetLastError(static_cast<DWORD>(code));
        return true;
    }
    return false;
}

template <class Char>
bool copyText(const std::basic_string<Char>& s, Char* buffer, DWORD size) {
    // size counts characters including the terminator, so "NTFS" needs 5. A size of 0 succeeds
    // only for an empty string and writes nothing, and a null buffer with a non-zero size fails.
    if (!buffer && size > 0) return false;
    if (size == 0) return s.empty();
    if (s.size() + 1 > size) return false;
    std::memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(Char));
    return true;
}

bool isSystemRoot(std::string_view r) {
    // Only the C: root, in these spellings, is the simulated system volume; any other root fails
    // with ERROR_PATH_NOT_FOUND.
    return r == "C:\\" || r == "c:\\" || r == "C:/" || r == "c:/" || r == "\\\\?\\C:\\";
}

void toFileTimeRecord(std::uint64_t v, FILETIME* ft) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

std::optional<sv::host::ModuleFacts> moduleOf(HMODULE module) {
    std::vector<sv::host::ModuleFacts> all = sv::host::loadedModules();
    if (all.empty()) return std::nullopt;
    // A null handle means the executable, which loadedModules lists first. Any other handle must
    // equal a module base exactly.
    if (!module) return all.front();
    for (const sv::host::ModuleFacts& m : all)
        if (m.base == reinterpret_cast<std::uintptr_t>(module)) return m;
    return std::nullopt;
}

// Copies at most size - 1 characters and a terminator; returns the characters copied.
DWORD copyTruncated(const std::u16string& s, LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    // For example, a 9-character name with size 5 copies 4 characters plus a NUL and returns 4.
    std::size_t n = std::min<std::size_t>(s.size(), size - 1);
    std::memcpy(buffer, s.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    return static_cast<DWORD>(n);
}

}  // namespace

// Subleaf 0, with the call going through the facts-file overrides like every other CPUID request.
void __cpuid(int cpuInfo[4], int function) { __cpuidex(cpuInfo, function, 0); }

void __cpuidex(int cpuInfo[4], int function, int subfunction) {
    unsigned r[4];
    sv::host::cpuidWithOverrides(static_cast<unsigned>(function), static_cast<unsigned>(subfunction), r);
    for (int i = 0; i < 4; ++i) cpuInfo[i] = static_cast<int>(r[i]);
}

BOOL GetVolumeInformationA(const char* rootPath, char* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, char* fileSystemName,
                           DWORD fileSystemNameSize) {
    if (takeFault("facts.volume")) return FALSE;
    // A null root is accepted.
    if (rootPath && !isSystemRoot(rootPath)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The volume name is always empty and the file system is always NTFS. A buffer too small for
    // either fails before any number is written.
    if ((volumeName && !copyText(std::string(), volumeName, volumeNameSize)) ||
        (fileSystemName && !copyText(std::string("NTFS"), fileSystemName, fileSystemNameSize))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (serialNumber) *serialNumber = sv::host::volumeSerial();
    if (maxComponentLength) *maxComponentLength = 255;
    // Case-sensitive search, case-preserved names, Unicode on disk, persistent ACLs.
    if (fileSystemFlags) *fileSystemFlags = 0x0000000Fu;
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
    std::string rootText = rootPath ? sv::toUtf8(rootPath) : std::string();
    char unusedName[1];
    // Scratch buffers are sized so that the narrow call's copies always fit: 1 byte for the empty
    // name and 8 for "NTFS" and its NUL. The narrow call applies the root check and pending codes
    // and fills the numeric outputs. The wide strings are then copied with the caller's sizes,
    // after those numbers are already written.
    char fsName[8];
    if (!GetVolumeInformationA(rootPath ? rootText.c_str() : nullptr, volumeName ? unusedName : nullptr, 1,
                               serialNumber, maxComponentLength, fileSystemFlags, fileSystemName ? fsName : nullptr,
                               sizeof fsName))
        return FALSE;
    if ((volumeName && !copyText(std::u16string(), volumeName, volumeNameSize)) ||
        (fileSystemName && !copyText(std::u16string(u"NTFS"), fileSystemName, fileSystemNameSize))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, ULONG* sizePointer) {
    // Errors come back as the return value, not through the last error.
    if (!sizePointer) return ERROR_INVALID_PARAMETER;
    if (std::int64_t code = sv::faults::take("facts.adapters"); code != 0) return static_cast<ULONG>(code);
    std::vector<sv::host::AdapterFacts> adapters = sv::host::adapterFacts();
    if (adapters.empty()) return ERROR_NO_DATA;
    // The adapters fill a plain array of IP_ADAPTER_INFO. With 3 adapters the caller needs 3 *
    // sizeof(IP_ADAPTER_INFO) bytes, and that size is written back along with
    // ERROR_BUFFER_OVERFLOW.
    ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
    if (!adapterInfo || *sizePointer < needed) {
        *sizePointer = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    // Zeroing first leaves every unset field at 0 and keeps copied strings NUL-terminated wherever
    // the source is shorter than its field.
    std::memset(adapterInfo, 0, needed);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const sv::host::AdapterFacts& a = adapters[i];
        IP_ADAPTER_INFO& out = adapterInfo[i];
        // Next links each entry to the following array element, and the last one to null.
        out.Next = i + 1 < adapters.size() ? &adapterInfo[i + 1] : nullptr;
        out.ComboIndex = a.index;
        std::strncpy(out.AdapterName, a.name.c_str(), MAX_ADAPTER_NAME_LENGTH + 3);
        std::strncpy(out.Description, a.description.c_str(), MAX_ADAPTER_DESCRIPTION_LENGTH + 3);
        out.AddressLength = static_cast<UINT>(std::min<std::size_t>(a.address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        std::memcpy(out.Address, a.address.data(), out.AddressLength);
        out.Index = a.index;
        out.Type = a.type;
        // At most 15 characters, the length of the longest dotted IPv4 text.
        std::strncpy(out.IpAddressList.IpAddress.String, a.ipAddress.c_str(), 15);
        std::strncpy(out.IpAddressList.IpMask.String, a.ipMask.c_str(), 15);
        // Gateway, DHCP and WINS entries are all reported as 0.0.0.0.
        for (IP_ADDR_STRING* s : {&out.GatewayList, &out.DhcpServer, &out.PrimaryWinsServer, &out.SecondaryWinsServer}) {
            std::strcpy(s->IpAddress.String, "0.0.0.0");
            std::strcpy(s->IpMask.String, "0.0.0.0");
        }
    }
    *sizePointer = needed;
    return ERROR_SUCCESS;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* buffer) {
    // The caller must set dwLength to exactly the structure size.
    if (!buffer || buffer->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (takeFault("facts.memorystatus")) return FALSE;
    sv::host::MemoryFacts m = sv::host::memoryFacts();
    buffer->ullTotalPhys = m.totalPhys;
    buffer->ullAvailPhys = m.availPhys;
    // The percentage of physical memory in use: 16 GiB total with 4 GiB available gives 75. A
    // total of 0 reports 0 instead of dividing by zero.
    buffer->dwMemoryLoad =
        m.totalPhys ? static_cast<DWORD>((m.totalPhys - m.availPhys) * 100 / m.totalPhys) : 0;
    // The page file is modelled as physical memory plus swap.
    buffer->ullTotalPageFile = m.totalPhys + m.totalSwap;
    buffer->ullAvailPageFile = m.availPhys + std::min(m.availSwap, m.totalSwap);
    // The user-mode address space of a 64-bit process.
    constexpr ULONGLONG kUserSpace = 0x00007FFFFFFE0000ull;
    std::uint64_t used = sv::host::procTable("/proc/self/status")["VmSize"];
    buffer->ullTotalVirtual = kUserSpace;
    // Available virtual space is the fixed user space minus VmSize, and never goes below 0.
    buffer->ullAvailVirtual = used < kUserSpace ? kUserSpace - used : 0;
    buffer->ullAvailExtendedVirtual = 0;
    return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (!processCheck(process)) return FALSE;
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (takeFault("facts.memoryinfo")) return FALSE;
    sv::host::ProcessCounters c = sv::host::processCounters();
    // cb decides which structure is filled: the extended one, including PrivateUsage, when it
    // fits, otherwise the basic one. The cb field reports which one was filled.
    counters->cb = cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                            : sizeof(PROCESS_MEMORY_COUNTERS);
    counters->PageFaultCount = c.pageFaults;
    counters->PeakWorkingSetSize = c.peakWorkingSet;
    counters->WorkingSetSize = c.workingSet;
    counters->QuotaPeakPagedPoolUsage = 0;
    counters->QuotaPagedPoolUsage = 0;
    counters->QuotaPeakNonPagedPoolUsage = 0;
    counters->QuotaNonPagedPoolUsage = 0;
    counters->PagefileUsage = c.privateBytes;
    counters->PeakPagefileUsage = c.peakPrivateBytes;
    if (cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX))
        reinterpret_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters)->PrivateUsage = c.privateBytes;
    return TRUE;
}

BOOL GetProcessHandleCount(HANDLE process, DWORD* handleCount) {
    if (!processCheck(process)) return FALSE;
    if (!handleCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (takeFault("facts.handlecount")) return FALSE;
    *handleCount = sv::host::processCounters().handles;
    return TRUE;
}

// Returns the current or peak counts kept by setGuiObjectCounts. An unknown flag returns 0 with
// ERROR_INVALID_PARAMETER, so only the last error tells it apart from a real count of 0.
DWORD GetGuiResources(HANDLE process, DWORD flags) {
    if (!processCheck(process)) return 0;
    switch (flags) {
    case GR_GDIOBJECTS: return sv::host::g_gdiObjects.load();
    case GR_USEROBJECTS: return sv::host::g_userObjects.load();
    case GR_GDIOBJECTS_PEAK: return sv::host::g_gdiPeak.load();
    case GR_USEROBJECTS_PEAK: return sv::host::g_userPeak.load();
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
    if (!processCheck(process)) return FALSE;
    if (!creationTime || !exitTime || !kernelTime || !userTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (takeFault("facts.processtimes")) return FALSE;
    sv::host::ProcessCounters c = sv::host::processCounters();
    toFileTimeRecord(static_cast<std::uint64_t>(c.creationFileTime), creationTime);
    // The process is still running, so its exit time is 0.
    toFileTimeRecord(0, exitTime);
    toFileTimeRecord(c.kernelTime100ns, kernelTime);
    toFileTimeRecord(c.userTime100ns, userTime);
    return TRUE;
}

// *needed is always the size for every module, and only as many handles as fit in cb are written.
// A short buffer still returns TRUE, so callers compare *needed with cb and retry. Each handle is
// the module's base address.
BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, DWORD* needed) {
    if (!processCheck(process)) return FALSE;
    if (!needed || (!modules && cb > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (takeFault("facts.modules")) return FALSE;
    std::vector<sv::host::ModuleFacts> all = sv::host::loadedModules();
    *needed = static_cast<DWORD>(all.size() * sizeof(HMODULE));
    std::size_t fit = std::min<std::size_t>(all.size(), cb / sizeof(HMODULE));
    for (std::size_t i = 0; i < fit; ++i) modules[i] = reinterpret_cast<HMODULE>(all[i].base);
    return TRUE;
}

DWORD K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
    if (!processCheck(process)) return 0;
    std::optional<sv::host::ModuleFacts> m = moduleOf(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // With no '/' in the path, npos + 1 wraps to 0 and the whole path becomes the name.
    std::string name = m->path.substr(m->path.find_last_of('/') + 1);
    return copyTruncated(sv::fromUtf8(name), baseName, size);
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    if (!processCheck(process)) return 0;
    std::optional<sv::host::ModuleFacts> m = moduleOf(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Longer paths are cut to size - 1 characters, and the return value is the number of
    // characters copied.
    return copyTruncated(sv::fromUtf8(m->path), fileName, size);
}
