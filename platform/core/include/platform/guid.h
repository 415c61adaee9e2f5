#pragma once
// GUID and PROPERTYKEY with Windows' layout and text form.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
    friend bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }
    friend bool operator<(const GUID& a, const GUID& b) noexcept;
};
static_assert(sizeof(GUID) == 16, "GUID must keep Windows' 16-byte layout");

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr GUID GUID_NULL{};

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid = 0;
    friend bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) noexcept {
        return a.fmtid == b.fmtid && a.pid == b.pid;
    }
};

namespace sv {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, 38 characters, as
// StringFromGUID2 writes it.
std::string guidToString(const GUID& g);
std::u16string guidToU16(const GUID& g);
// Accepts the braced form in either case (CLSIDFromString's rule); nothing else.
std::optional<GUID> guidFromString(std::string_view text);
std::optional<GUID> guidFromU16(std::u16string_view text);
// A new random (version 4) GUID.
GUID newGuid();

}  // namespace sv

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept;
};
