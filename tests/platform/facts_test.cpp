/*
 * Tests the host's emulated machine facts as callers see them through the emulated calls:
 * processor identity through __cpuid, the C: volume serial, the network adapter list, memory
 * status, this process's counters and its module list. Each fact can be replaced by
 * setFactOverride, setAdapterOverride or lines in system/facts.txt under the host root. The
 * control tool reads and writes the same stored overrides from another process. sv::faults::arm
 * makes a named call fail with a chosen error, and stored files that do not parse are reported in
 * host.log.
 */
#include "platform/facts.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/faults.h"
#include "platform/kernel.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

using Facts = svtest::HostRootTest;

// Leaf 0 returns the vendor in EBX, EDX, ECX order, here r[1], r[3], r[2]; the thirteenth zero
// byte ends the string.
std::string vendorOf(const int r[4]) {
    char v[13] = {};
    std::memcpy(v, &r[1], 4);
    std::memcpy(v + 4, &r[3], 4);
    std::memcpy(v + 8, &r[2], 4);
    return v;
}

// The first adapter a caller would take the way the device id does: not the
// loopback type, six address bytes, not all zero.
std::vector<BYTE> firstRealMac() {
    // Two-call pattern: a buffer for one record may get ERROR_BUFFER_OVERFLOW with the needed size
    // written to size, and the second call uses a buffer of that size. Any other failure gives an
    // empty result.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buf(size);
    ULONG rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        buf.resize(size);
        rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size);
    }
    if (rc != ERROR_SUCCESS) return {};
    for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()); a; a = a->Next) {
        if (a->Type == MIB_IF_TYPE_LOOPBACK || a->AddressLength != 6) continue;
        bool zero = true;
        for (UINT i = 0; i < 6; ++i) zero = zero && a->Address[i] == 0;
        if (!zero) return std::vector<BYTE>(a->Address, a->Address + 6);
    }
    return {};
}

TEST_F(Facts, ProcessorIdentificationAndItsOverrides) {
    sv::host::CpuFacts real = sv::host::cpuFacts();
    // The vendor is 12 characters; the brand leaves hold 48 bytes including the terminator, so at
    // most 47.
    EXPECT_EQ(real.vendor.size(), 12u);
    EXPECT_LE(real.brand.size(), 47u);

    sv::host::setFactOverride("cpu.vendor", "AuthenticAMD");
    sv::host::setFactOverride("cpu.brand", "Test CPU 3000 @ 3.00GHz");
    sv::host::setFactOverride("cpu.signature", "0x00A20F12");
    int r[4];
    // The overrides reach the __cpuid intrinsic itself, not only cpuFacts.
    __cpuid(r, 0);
    EXPECT_EQ(vendorOf(r), "AuthenticAMD");
    __cpuid(r, 1);
    EXPECT_EQ(static_cast<std::uint32_t>(r[0]), 0x00A20F12u);
    // Leaf 0x80000000 reports the highest extended leaf, which must reach 0x80000004 for the three
    // brand leaves to exist.
    __cpuid(r, static_cast<int>(0x80000000u));
    EXPECT_GE(static_cast<std::uint32_t>(r[0]), 0x80000004u);
    // Each of the three leaves gives 16 brand bytes; the 49th zero byte ends the string even when
    // all 48 are filled.
    char brand[49] = {};
    for (int i = 0; i < 3; ++i) {
        __cpuid(r, static_cast<int>(0x80000002u) + i);
        std::memcpy(brand + 16 * i, r, 16);
    }
    EXPECT_STREQ(brand, "Test CPU 3000 @ 3.00GHz");
    sv::host::CpuFacts c = sv::host::cpuFacts();
    EXPECT_EQ(c.vendor, "AuthenticAMD");
    EXPECT_EQ(c.brand, "Test CPU 3000 @ 3.00GHz");
    EXPECT_EQ(c.signature, 0x00A20F12u);

    // A brand longer than the 47 characters the leaves hold is cut.
    sv::host::setFactOverride("cpu.brand", std::string(60, 'B'));
    EXPECT_EQ(sv::host::cpuFacts().brand, std::string(47, 'B'));

    // Clearing drops every override, so the real vendor comes back.
    sv::host::clearFactOverrides();
    EXPECT_EQ(sv::host::cpuFacts().vendor, real.vendor);
}

TEST_F(Facts, VolumeSerialIsMadeOncePerRoot) {
    DWORD a = 0, b = 0, maxLen = 0, flags = 0;
    char fs[16];
    // The serial is made on first use for this root and kept, so later calls, A or W, return the
    // same value.
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &a, &maxLen, &flags, fs, sizeof fs));
    EXPECT_NE(a, 0u);
    EXPECT_STREQ(fs, "NTFS");
    EXPECT_EQ(maxLen, 255u);
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &b, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(a, b);
    DWORD w = 0;
    ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, &w, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(w, a);

    // Another root is another PC.
    svtest::TempDir other;
    // Another root acts as another machine with its own serial; this test's root is restored
    // before the override so the override lands on it.
    fs::path mine = root();
    sv::host::setRoot(other.path());
    DWORD c = 0;
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &c, nullptr, nullptr, nullptr, 0));
    sv::host::setRoot(mine);
    EXPECT_NE(c, a);  // 1 in 2^32 to collide

    sv::host::setFactOverride("volume.serial", "0x1A2B3C4D");
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &c, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(c, 0x1A2B3C4Du);
}

TEST_F(Facts, VolumeFailures) {
    DWORD serial = 0;
    SetLastError(0);
    EXPECT_FALSE(GetVolumeInformationA("D:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Two characters cannot hold the file system name, so the call fails.
    char tiny[2];
    EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, tiny, sizeof tiny));
    // The armed fault fails only the next call: the later call with the damaged file succeeds.
    sv::faults::arm("facts.volume", ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // A damaged serial file is reported and replaced by a fresh serial.
    fs::create_directories(root() / "system");
    // The serial is stored in system/volume.txt; a file that does not parse is logged to host.log
    // by name and a fresh nonzero serial takes its place.
    std::ofstream(root() / "system" / "volume.txt") << "garbage";
    EXPECT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_NE(serial, 0u);
    EXPECT_NE(sv::host::readFile(root() / "host.log").value_or("").find("volume.txt"), std::string::npos);
}

// Runs in a child process, writes the serial it sees to the file named by its first argument, and
// exits with 1 if the call fails.
SV_CHILD(volumeSerial) {
    DWORD serial = 0;
    if (!GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return 1;
    std::ofstream(args.at(0)) << serial;
    return 0;
}

TEST_F(Facts, EveryProcessOfTheRootSeesTheSameSerial) {
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    fs::path out = root() / "child-serial.txt";
    // The child reads the serial stored under the same root, so it matches the parent's.
    ASSERT_EQ(svtest::runChild("volumeSerial", {out.string()}), 0);
    EXPECT_EQ(sv::host::readFile(out).value_or(""), std::to_string(serial));
}

TEST_F(Facts, AdapterListWithTheTwoCallPattern) {
    sv::host::AdapterFacts loop{"lo", "Loopback", MIB_IF_TYPE_LOOPBACK, {0, 0, 0, 0, 0, 1}, 1};
    sv::host::AdapterFacts zero{"eth9", "Zero", MIB_IF_TYPE_ETHERNET, {0, 0, 0, 0, 0, 0}, 2};
    sv::host::AdapterFacts shortAddr{"ppp0", "Dial-up", MIB_IF_TYPE_PPP, {1, 2, 3, 4}, 3};
    sv::host::AdapterFacts wifi{"wlan0", "Wireless", IF_TYPE_IEEE80211, {0x3C, 0xA9, 0xF4, 0x01, 0x02, 0x03}, 4};
    sv::host::AdapterFacts eth{"eth0", "Wired", MIB_IF_TYPE_ETHERNET, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 5};
    // Chosen so firstRealMac must skip a loopback, an all-zero address and a four-byte address
    // before reaching wlan0, which comes before eth0.
    sv::host::setAdapterOverride({loop, zero, shortAddr, wifi, eth});

    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<unsigned char> buf(size);
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), ERROR_BUFFER_OVERFLOW);
    // One record per adapter, so five adapters need 5 * sizeof(IP_ADAPTER_INFO).
    EXPECT_EQ(size, 5 * sizeof(IP_ADAPTER_INFO));
    buf.resize(size);
    ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), ERROR_SUCCESS);
    std::vector<std::string> names;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()); a; a = a->Next) names.push_back(a->AdapterName);
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth9", "ppp0", "wlan0", "eth0"}));
    // The records lie one after another in the buffer, so pointer arithmetic reaches the third,
    // the same record the Next chain gives.
    auto* third = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()) + 2;
    EXPECT_EQ(third->AddressLength, 4u);
    EXPECT_EQ(third->Type, MIB_IF_TYPE_PPP);

    EXPECT_EQ(firstRealMac(), (std::vector<BYTE>{0x3C, 0xA9, 0xF4, 0x01, 0x02, 0x03}));

    // An empty override means no adapters, not a return to the real list, so the call reports
    // ERROR_NO_DATA.
    sv::host::setAdapterOverride({});
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), ERROR_NO_DATA);
    EXPECT_TRUE(firstRealMac().empty());
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The fault is separate from the overrides: clearing them leaves it armed for the next call.
    sv::faults::arm("facts.adapters", ERROR_NOT_SUPPORTED);
    sv::host::clearFactOverrides();
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), ERROR_NOT_SUPPORTED);
}

TEST_F(Facts, AdaptersOfThisMachineLookLikeWindowsLists) {
    // Without overrides the list comes from /sys/class/net, without loopback.
    for (const sv::host::AdapterFacts& a : sv::host::adapterFacts()) {
        EXPECT_NE(a.type, MIB_IF_TYPE_LOOPBACK) << a.name;
        // Eight bytes is the most an IP_ADAPTER_INFO address holds.
        EXPECT_LE(a.address.size(), 8u) << a.name;
        EXPECT_FALSE(a.name.empty());
    }
}

TEST_F(Facts, AdapterLinesInTheFactsFile) {
    fs::create_directories(root() / "system");
    // Lines are "key = value" and '#' lines are skipped. An adapter value is the interface type,
    // the address as dash-separated hex pairs and a name that may contain spaces. Lines that fail
    // are logged as facts.txt:N, counted from 1, and skipped, so only the first adapter is kept.
    std::ofstream(root() / "system" / "facts.txt") << "# test PC\n"
                                                   << "adapter = 6 00-15-5D-01-02-03 Ethernet 2\n"
                                                   << "adapter = 6 zz-zz Broken\n"
                                                   << "no equals sign\n"
                                                   << "memory.total = 17179869184\n";
    std::vector<sv::host::AdapterFacts> a = sv::host::adapterFacts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].name, "Ethernet 2");
    EXPECT_EQ(a[0].address, (std::vector<std::uint8_t>{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03}));
    std::string hostLog = sv::host::readFile(root() / "host.log").value_or("");
    EXPECT_NE(hostLog.find("facts.txt:3: unreadable adapter"), std::string::npos);
    EXPECT_NE(hostLog.find("facts.txt:4: no '='"), std::string::npos);
    EXPECT_EQ(sv::host::memoryFacts().totalPhys, 17179869184ull);
}

TEST_F(Facts, MemoryStatus) {
    MEMORYSTATUSEX m{};
    SetLastError(0);
    // A zero dwLength is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GlobalMemoryStatusEx(&m));  // the length must be set
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    m.dwLength = sizeof m;
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    EXPECT_GT(m.ullTotalPhys, 0u);
    EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
    EXPECT_LE(m.dwMemoryLoad, 100u);
    EXPECT_GE(m.ullTotalPageFile, m.ullTotalPhys);
    EXPECT_GT(m.ullTotalVirtual, m.ullAvailVirtual);

    // With 8 GiB total and 2 GiB available the load is (8 - 2) / 8 = 75 percent.
    sv::host::setFactOverride("memory.total", "8589934592");
    sv::host::setFactOverride("memory.available", "2147483648");
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    EXPECT_EQ(m.ullTotalPhys >> 30, 8u);
    EXPECT_EQ(m.dwMemoryLoad, 75u);
}

TEST_F(Facts, ProcessCountersOfThisProcess) {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                                     sizeof pmc));
    EXPECT_EQ(pmc.cb, sizeof pmc);
    EXPECT_GT(pmc.WorkingSetSize, 1u << 20);
    EXPECT_GE(pmc.PeakWorkingSetSize, pmc.WorkingSetSize);
    EXPECT_GT(pmc.PrivateUsage, 0u);

    // Growing the private memory shows.
    std::vector<char> big(64u << 20, 1);
    PROCESS_MEMORY_COUNTERS_EX after{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&after),
                                     sizeof after));
    EXPECT_GE(after.PrivateUsage, pmc.PrivateUsage + (60u << 20));
    EXPECT_GE(after.WorkingSetSize, pmc.WorkingSetSize + (60u << 20));
    EXPECT_EQ(big[12345], 1);

    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    EXPECT_GE(handles, 3u);  // at least the standard streams
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD more = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &more));
    EXPECT_GE(more, handles + 1);
    CloseHandle(event);

    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    // A running process has a zero exit time.
    EXPECT_EQ(exited.dwLowDateTime | exited.dwHighDateTime, 0u);
    EXPECT_NE(created.dwHighDateTime, 0u);
    // Each FILETIME is two 32-bit halves; joining them gives a count of 100-nanosecond units.
    std::uint64_t cpu = (static_cast<std::uint64_t>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
                        (static_cast<std::uint64_t>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
    EXPECT_GT(cpu, 0u);

    // GUI object counts are whatever setGuiObjectCounts last set; the peak keeps 12 after the
    // count drops to 3, and the counts are set back to zero at the end.
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), 0u);
    sv::host::setGuiObjectCounts(12, 7);
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), 12u);
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), 7u);
    sv::host::setGuiObjectCounts(3, 2);
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS_PEAK), 12u);
    sv::host::setGuiObjectCounts(0, 0);
}

TEST_F(Facts, ProcessCounterOverridesAndFailures) {
    sv::host::ProcessCounterOverrides o;
    // 1048575 is one byte short of 1 MiB, so its >> 20 is 0, while 1048576 gives exactly 1.
    o.workingSet = 1048575;
    o.privateBytes = 1048576;
    o.handles = 321;
    o.kernelTime100ns = 20000;
    o.userTime100ns = 15000;
    sv::host::setProcessCounterOverrides(o);
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                                     sizeof pmc));
    EXPECT_EQ(pmc.WorkingSetSize >> 20, 0u);
    EXPECT_EQ(pmc.PrivateUsage >> 20, 1u);
    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    EXPECT_EQ(handles, 321u);
    FILETIME c, e, k, u;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u));
    // Times are in 100-nanosecond units: 20000 + 15000 = 35000, and / 10000 gives 3 whole
    // milliseconds.
    EXPECT_EQ((k.dwLowDateTime + u.dwLowDateTime) / 10000, 3u);
    sv::host::clearProcessCounterOverrides();

    // The short record has no private usage, and is accepted.
    PROCESS_MEMORY_COUNTERS small{};
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &small, sizeof small));
    EXPECT_EQ(small.cb, sizeof small);
    // Eight bytes is smaller than even the short record, so the call fails.
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &small, 8));

    // Each fault is armed just before the one call it is meant to fail.
    sv::faults::arm("facts.processtimes", ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    sv::faults::arm("facts.memoryinfo", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &small, sizeof small));
    sv::faults::arm("facts.handlecount", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), &handles));

    // Only this process can be asked.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    // An event handle is not a process, and only GetCurrentProcess() is accepted.
    EXPECT_FALSE(GetProcessHandleCount(event, &handles));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(Facts, LoadedModules) {
    std::vector<HMODULE> mods(1024);
    DWORD needed = 0;
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), mods.data(), 1024 * sizeof(HMODULE), &needed));
    // needed is in bytes, so dividing by the handle size gives the module count.
    std::size_t count = needed / sizeof(HMODULE);
    ASSERT_GT(count, 2u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 1024); ++i) {
        char16_t name[260];
        DWORD len = K32GetModuleBaseNameW(GetCurrentProcess(), mods[i], name, 260);
        ASSERT_GT(len, 0u);
        // Names are lower-cased so the checks do not depend on case.
        names.push_back(sv::asciiLower(sv::toUtf8(std::u16string_view(name, len))));
    }
    EXPECT_EQ(names.front(), "test_platform");  // the executable first
    EXPECT_NE(std::find(names.begin(), names.end(), "libsv_platform.so"), names.end());

    // Noted system modules are matched without regard to case, so the second name adds nothing;
    // new ones go after the existing modules, keeping the casing first noted.
    sv::host::noteSystemModuleLoaded("MMDevAPI.dll");
    sv::host::noteSystemModuleLoaded("mmdevapi.dll");  // once only
    sv::host::noteSystemModuleLoaded("AudioSes.dll");
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), mods.data(), 1024 * sizeof(HMODULE), &needed));
    ASSERT_EQ(needed / sizeof(HMODULE), count + 2);
    char16_t name[260];
    K32GetModuleBaseNameW(GetCurrentProcess(), mods[count], name, 260);
    EXPECT_EQ(sv::toUtf8(name), "MMDevAPI.dll");

    // Too small a buffer still tells how much is needed; names are cut to fit.
    HMODULE one[1];
    // The call succeeds with a one-handle buffer and still reports the full count in needed.
    ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), one, sizeof one, &needed));
    EXPECT_EQ(needed / sizeof(HMODULE), count + 2);
    // A five-character buffer takes four characters and the terminator, and the returned length
    // counts only the four.
    EXPECT_EQ(K32GetModuleBaseNameW(GetCurrentProcess(), one[0], name, 5), 4u);
    EXPECT_EQ(sv::toUtf8(name), "test");
    // A handle that names no module gives length 0.
    EXPECT_EQ(K32GetModuleBaseNameW(GetCurrentProcess(), reinterpret_cast<HMODULE>(0x10), name, 260), 0u);

    sv::faults::arm("facts.modules", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(K32EnumProcessModules(GetCurrentProcess(), mods.data(), 1024 * sizeof(HMODULE), &needed));
}

TEST_F(Facts, ControlToolShowsAndOverridesFacts) {
    const fs::path tool = svtest::binDir() / "sonvari-host";
    std::string out;
    // The tool runs as another process with --root pointing here, so its override is stored under
    // this root and this process reads it back.
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "facts", "set", "volume.serial", "0x00C0FFEE"}, &out),
              0)
        << out;
    DWORD serial = 0;
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(serial, 0x00C0FFEEu);
    // An adapter override set in this process shows in the tool's listing, with type 6 for
    // MIB_IF_TYPE_ETHERNET and the address as dash-separated hex.
    sv::host::setAdapterOverride({{"eth0", "Wired", MIB_IF_TYPE_ETHERNET, {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22}, 1}});
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "facts"}, &out), 0) << out;
    EXPECT_NE(out.find("volume.serial = 0x00C0FFEE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("adapter = 6 AA-BB-CC-00-11-22 eth0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cpu.vendor = "), std::string::npos) << out;
    ASSERT_EQ(svtest::runProgram(tool, {"--root", root().string(), "facts", "clear"}, &out), 0) << out;
    // "facts clear" removes the stored facts file itself.
    EXPECT_FALSE(fs::exists(sv::host::factsPath()));
    // Setting adapter to x is refused with exit code 2.
    EXPECT_EQ(svtest::runProgram(tool, {"--root", root().string(), "facts", "set", "adapter", "x"}, &out), 2);
}

}  // namespace
