/*
 * Derives a stable machine id from four facts: the processor signature from CPUID leaf 1, the
 * brand string from the extended leaves, the serial of volume C: and the address of the first
 * usable network adapter. readDeviceIdInputs gathers them and leaves zero or empty for any it
 * cannot read. deviceIdFromInputs folds them byte by byte, in that fixed order, into the 64-bit
 * hash and formats it as hexadecimal. computeDeviceId and deviceIdForAccount chain the two.
 */
#include "online/device_id.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/facts.h"

namespace {

// Identifies this program: "Sonvari!" in ASCII. Changing it changes every id.
constexpr std::uint64_t kHashStart = 0x536F6E7661726921ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr UINT kLoopbackType = 24;
constexpr ULONG kBufferOverflow = 111;

void feed(std::uint64_t& h, std::uint8_t byte) { h = (h ^ byte) * kFnvPrime; }

void feed32(std::uint64_t& h, std::uint32_t v) {
    // Low byte first: 0x12345678 feeds 0x78, 0x56, 0x34, 0x12.
    for (int i = 0; i < 4; ++i) feed(h, static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendRegister(std::string& out, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    // Bytes go out in register order EAX, EBX, ECX, EDX, low byte first, which is how the
    // processor lays out its brand text; three leaves give 48 bytes.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool usableAdapter(const IP_ADAPTER_INFO& a) {
    // Only loopback adapters, addresses that are not 6 bytes long and all-zero addresses are
    // refused.
    if (a.Type == kLoopbackType || a.AddressLength != 6) return false;
    for (UINT i = 0; i < 6; ++i)
        if (a.Address[i] != 0) return true;
    return false;
}

}  // namespace

DeviceIdInputs readDeviceIdInputs() {
    DeviceIdInputs in;
    int regs[4] = {};
    __cpuid(regs, 1);
    in.cpuSignature = static_cast<std::uint32_t>(regs[0]);

    std::string brand;
    for (int leaf = 0; leaf < 3; ++leaf) {
        __cpuid(regs, static_cast<int>(0x80000002u + static_cast<unsigned>(leaf)));
        for (int r = 0; r < 4; ++r) appendRegister(brand, regs[r]);
    }
    // The brand is padded with NULs and ends at the first one; if there is none, find gives npos
    // and all 48 bytes stay.
    in.cpuBrand = brand.substr(0, brand.find('\0'));

    DWORD serial = 0;
    if (GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) in.volumeSerial = serial;

    // The first call gets room for one entry. On buffer overflow the call writes the needed size
    // into `size`, and the single retry uses it.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    auto* buffer = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
    // Returning early keeps the CPU and volume facts already read; the address stays six zeros.
    if (!buffer) return in;
    ULONG rc = GetAdaptersInfo(buffer, &size);
    if (rc == kBufferOverflow) {
        std::free(buffer);
        buffer = static_cast<IP_ADAPTER_INFO*>(std::malloc(size));
        if (!buffer) return in;
        rc = GetAdaptersInfo(buffer, &size);
    }
    if (rc == 0) {
        // The list is walked in the order the system gives, and the first usable adapter wins.
        for (const IP_ADAPTER_INFO* a = buffer; a; a = a->Next) {
            if (!usableAdapter(*a)) continue;
            std::memcpy(in.macAddress.data(), a->Address, 6);
            in.macFound = true;
            break;
        }
    }
    std::free(buffer);
    return in;
}

std::string deviceIdFromInputs(const DeviceIdInputs& inputs) {
    std::uint64_t h = kHashStart;
    feed32(h, inputs.cpuSignature);
    // No length is hashed, so the brand's bytes run straight on into the volume serial.
    for (char c : inputs.cpuBrand) feed(h, static_cast<std::uint8_t>(c));
    feed32(h, inputs.volumeSerial);
    // All six bytes are fed even when no adapter was found, so that case hashes six zeros.
    for (std::uint8_t b : inputs.macAddress) feed(h, b);
    char text[17];
    // Sixteen zero-padded upper-case digits plus the terminator fill the 17 chars.
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h));
    return text;
}

std::string computeDeviceId() { return deviceIdFromInputs(readDeviceIdInputs()); }

QString deviceIdForAccount() { return QString::fromStdString(computeDeviceId()); }
