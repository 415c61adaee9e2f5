#pragma once
// The device id: 16 upper-case hexadecimal digits that name this PC to the
// maker's web service. A 64-bit FNV-1a hash over the processor identification,
// the system volume's serial number and the first real network adapter's
// address, so that nothing of these facts is sent in clear.
#include <QString>
#include <array>
#include <cstdint>
#include <string>

struct DeviceIdInputs {
    std::uint32_t cpuSignature = 0;
    std::string cpuBrand;
    std::uint32_t volumeSerial = 0;
    std::array<std::uint8_t, 6> macAddress{};
    bool macFound = false;  // not hashed
};

// Gathers the facts of this machine. Never fails: a missing fact is zero.
DeviceIdInputs readDeviceIdInputs();

// The id of given facts.
std::string deviceIdFromInputs(const DeviceIdInputs& inputs);

// Gathers the facts again and hashes them; any thread.
std::string computeDeviceId();

// The same for the account requests (GUI thread).
QString deviceIdForAccount();
