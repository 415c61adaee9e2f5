/*
 * Converts GUIDs to and from their 38-character braced text form, orders and hashes them, and
 * makes random ones. Parsing first checks the length, the braces and the four dash positions, then
 * reads hex fields at fixed offsets. The UTF-16 variants go through UTF-8. newGuid fills a GUID
 * from two 64-bit draws of a per-thread generator and forces the version-4 and variant bits.
 */
#include "platform/guid.h"

#include <cstdio>
#include <random>
#include <tuple>

#include "platform/wstring.h"

// Compares field by field, then Data4 byte by byte, so equal GUIDs compare false both ways and the
// order can key sorted containers.
bool operator<(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
}

namespace sv {
namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Builds the value most significant digit first and fails at the first non-hex character; the
// caller keeps pos + digits inside s. For example, "1A" gives 0x1A, which is 26.
bool parseHex(std::string_view s, std::size_t pos, std::size_t digits, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int v = hexValue(s[pos + i]);
        if (v < 0) return false;
        out = (out << 4) | static_cast<std::uint64_t>(v);
    }
    return true;
}
}  // namespace

std::string guidToString(const GUID& g) {
    // Holds 38 characters plus the terminator that snprintf writes.
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(buf, 38);
}

std::u16string guidToU16(const GUID& g) { return fromUtf8(guidToString(g)); }

std::optional<GUID> guidFromString(std::string_view s) {
    if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
        s[19] != '-' || s[24] != '-')
        return std::nullopt;
    GUID g;
    std::uint64_t v = 0;
    if (!parseHex(s, 1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!parseHex(s, 10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!parseHex(s, 15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    // These are the offsets of the eight byte pairs. The dash at 24 falls between the second and
    // third pair.
    static constexpr std::size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!parseHex(s, pos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

std::optional<GUID> guidFromU16(std::u16string_view s) {
    // A code unit above 0x7F cannot belong to GUID text, so it is refused before any conversion.
    for (char16_t c : s)
        if (c > 0x7F) return std::nullopt;
    return guidFromString(toUtf8(s));
}

GUID newGuid() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    GUID g;
    std::uint64_t a = rng(), b = rng();
    g.Data1 = static_cast<std::uint32_t>(a);
    g.Data2 = static_cast<std::uint16_t>(a >> 32);
    // The top nibble of Data3 becomes 4, the version-4 marker. Its low 12 bits come from bits 48
    // to 59 of a.
    g.Data3 = static_cast<std::uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    // The top two bits of Data4[0] become 10, the variant marker. For example, 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace sv

std::size_t std::hash<GUID>::operator()(const GUID& g) const noexcept {
    // This is 64-bit FNV-1a over the GUID's raw bytes, with its offset basis and prime.
    std::size_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const unsigned char*>(&g);
    for (std::size_t i = 0; i < sizeof(GUID); ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
