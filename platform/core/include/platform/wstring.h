#pragma once
// Helpers for Windows' UTF-16 strings. Lower-casing is ASCII only (never the C
// locale), hashes run over UTF-16 code units, so results match Windows.
#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

std::string toUtf8(std::u16string_view s);
std::u16string fromUtf8(std::string_view s);
std::u16string asciiLower(std::u16string_view s);
std::string asciiLower(std::string_view s);
bool equalsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

// 64-bit FNV-1a over the UTF-16 code units, each fed low byte first (the bytes
// of the string as Windows keeps it in memory).
std::uint64_t fnv1a64(std::u16string_view s);
// 32-bit FNV-1a over the same bytes.
std::uint32_t fnv1a32(std::u16string_view s);

// Length of a zero-terminated UTF-16 string.
std::size_t u16len(const char16_t* s);

}  // namespace sv
