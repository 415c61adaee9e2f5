#pragma once
// Facts about the simulated PC and the running process: processor
// identification, the system volume's serial number, network adapters,
// memory status, process counters and loaded modules.
//
// Each fact comes from Linux (the cpuid instruction or /proc/cpuinfo,
// /sys/class/net, /proc/meminfo, /proc/self) unless the host overrides it:
// machine facts through "<root>/system/facts.txt" (seen by every process of the
// root), process facts through the in-process setters below (tests). The
// volume serial is made once per root and kept in "<root>/system/volume.txt".
//
// facts.txt holds "key = value" lines ('#' starts a comment):
//   cpu.vendor = GenuineIntel            12 characters
//   cpu.brand = Intel(R) Core(TM) ...    at most 47 characters
//   cpu.signature = 0x000906EA           CPUID leaf 1, EAX
//   volume.serial = 0x1A2B3C4D
//   adapter = <type> <mac> <name>        one line per adapter, in listing order;
//                                        type 6 ethernet, 24 loopback, 71 wireless;
//                                        mac as 00-11-22-33-44-55 (any length up to 8 bytes)
//   adapters = none                      an empty adapter list
//   memory.total = 17179869184           bytes of physical memory
//   memory.available = 8589934592
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

// Kernel handle types, declared as the kernel facility declares them, so that
// this header stands alone.
using HANDLE = void*;
using LPVOID = void*;
using SIZE_T = std::size_t;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// --- Processor identification ------------------------------------------------
// The cpuid intrinsic: EAX, EBX, ECX, EDX of a leaf. Leaves 0, 1 and
// 0x80000000..0x80000004 honour the host's overrides.
void __cpuid(int cpuInfo[4], int function);
void __cpuidex(int cpuInfo[4], int function, int subfunction);

// --- Volumes --------------------------------------------------------------------
// Only the system volume ("C:\") exists; other roots fail with
// ERROR_PATH_NOT_FOUND. Output buffers may be null.
BOOL GetVolumeInformationA(const char* rootPath, char* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, char* fileSystemName,
                           DWORD fileSystemNameSize);
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);

// --- Network adapters (IP Helper) --------------------------------------------------
constexpr UINT MAX_ADAPTER_NAME_LENGTH = 256;
constexpr UINT MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr UINT MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_PPP = 23;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
constexpr UINT IF_TYPE_IEEE80211 = 71;

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    std::int64_t LeaseObtained;
    std::int64_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;
static_assert(sizeof(IP_ADAPTER_INFO) == 704, "IP_ADAPTER_INFO keeps Windows' 64-bit size");

// ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with *sizePointer set to the bytes
// needed; ERROR_NO_DATA when there is no adapter; ERROR_INVALID_PARAMETER for a
// null size pointer. The list is linked inside the caller's buffer.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, ULONG* sizePointer);

// --- Memory ---------------------------------------------------------------------
struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};
// Fails with ERROR_INVALID_PARAMETER unless dwLength is sizeof(MEMORYSTATUSEX).
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* buffer);

// --- Process counters -----------------------------------------------------------
// Of the current process only, named by its pseudo handle (GetCurrentProcess);
// other handles fail with ERROR_INVALID_HANDLE.
struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
struct PROCESS_MEMORY_COUNTERS_EX {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivateUsage;
};

constexpr DWORD GR_GDIOBJECTS = 0;
constexpr DWORD GR_USEROBJECTS = 1;
constexpr DWORD GR_GDIOBJECTS_PEAK = 2;
constexpr DWORD GR_USEROBJECTS_PEAK = 4;

// cb is the size of the record passed (either form). Fault point
// "facts.memoryinfo".
BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
inline BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    return K32GetProcessMemoryInfo(process, counters, cb);
}
// Fault point "facts.handlecount".
BOOL GetProcessHandleCount(HANDLE process, DWORD* handleCount);
// 0 on failure (with the last error), as Windows.
DWORD GetGuiResources(HANDLE process, DWORD flags);
// Creation time (wall clock) and kernel and user processor time in 100-ns
// units; the exit time of a running process is zero. Fault point
// "facts.processtimes".
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

// --- Loaded modules ----------------------------------------------------------------
// Module handles are the base addresses of the shared objects mapped into the
// process (the executable first), plus the system modules the host's
// facilities note as loaded. Fault point "facts.modules".
BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, DWORD* needed);
DWORD K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size);
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);
inline BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, DWORD* needed) {
    return K32EnumProcessModules(process, modules, cb, needed);
}
inline DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
    return K32GetModuleBaseNameW(process, module, baseName, size);
}

namespace sv::host {

// --- Machine facts as the host sees them (overrides applied) ----------------------
struct CpuFacts {
    std::string vendor;           // 12 characters from leaf 0
    std::string brand;            // leaves 0x80000002..4, up to the first zero
    std::uint32_t signature = 0;  // leaf 1, EAX
};
CpuFacts cpuFacts();

struct AdapterFacts {
    std::string name;
    std::string description;
    UINT type = MIB_IF_TYPE_ETHERNET;
    std::vector<std::uint8_t> address;  // at most 8 bytes
    DWORD index = 0;
    std::string ipAddress = "0.0.0.0";
    std::string ipMask = "0.0.0.0";
};
std::vector<AdapterFacts> adapterFacts();

struct MemoryFacts {
    std::uint64_t totalPhys = 0;
    std::uint64_t availPhys = 0;
    std::uint64_t totalSwap = 0;
    std::uint64_t availSwap = 0;
};
MemoryFacts memoryFacts();

// The system volume's serial number: from facts.txt, else from
// "<root>/system/volume.txt", made once per root.
std::uint32_t volumeSerial();

// The host's facts file and the override switches that write it.
std::filesystem::path factsPath();
// Sets (or, with an empty value, removes) one "key = value" line; "adapter"
// lines are replaced as a group by setAdapterOverride.
void setFactOverride(const std::string& key, const std::string& value);
void setAdapterOverride(const std::vector<AdapterFacts>& adapters);  // empty list: no adapter at all
void clearFactOverrides();

// --- Process facts ----------------------------------------------------------------
struct ProcessCounters {
    std::uint64_t workingSet = 0;
    std::uint64_t peakWorkingSet = 0;
    std::uint64_t privateBytes = 0;
    std::uint64_t peakPrivateBytes = 0;
    std::uint32_t pageFaults = 0;
    std::uint32_t handles = 0;
    std::uint32_t gdiObjects = 0;
    std::uint32_t userObjects = 0;
    std::uint64_t kernelTime100ns = 0;
    std::uint64_t userTime100ns = 0;
    std::int64_t creationFileTime = 0;
};
// The current process's counters (overrides applied).
ProcessCounters processCounters();

// In-process overrides for tests; each stays until cleared.
struct ProcessCounterOverrides {
    std::optional<std::uint64_t> workingSet;
    std::optional<std::uint64_t> privateBytes;
    std::optional<std::uint32_t> handles;
    std::optional<std::uint64_t> kernelTime100ns;
    std::optional<std::uint64_t> userTime100ns;
};
void setProcessCounterOverrides(const ProcessCounterOverrides& overrides);
void clearProcessCounterOverrides();
// GDI and USER object counts: the windowing facilities record what they hold
// (default 0).
void setGuiObjectCounts(std::uint32_t gdiObjects, std::uint32_t userObjects);

struct ModuleFacts {
    std::uintptr_t base = 0;
    std::string path;  // full path; a noted system module has only its name
};
// The executable first, then the shared objects in address order, then the
// noted system modules.
std::vector<ModuleFacts> loadedModules();
// A facility that stands in for a Windows system module (the audio system for
// "mmdevapi.dll" and "audioses.dll", say) notes it as loaded in this process.
void noteSystemModuleLoaded(const std::string& name);

}  // namespace sv::host
