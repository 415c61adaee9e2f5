/*
 * Builds a ZIP archive in memory from stored entries. addEntry writes each local header, name and
 * content into `data` at once, and records the entry's CRC, size and header offset. finish copies
 * `data` and appends one central directory record per entry plus the end record, so it can be
 * called again. Set dosDate and dosTime before the first addEntry: local headers take the values
 * current when they are written, while finish reads whatever is current then.
 */
#include "history/report/zip_archive.h"

#include <algorithm>
#include <array>

namespace {

// Lookup table for the byte-wise CRC-32. Entry i is i run through eight shift-and-xor steps with
// the reflected polynomial.
const std::array<std::uint32_t, 256>& crcTable() {
    // A function-local static is built once, also when two threads come first.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0xEDB88320u : 0u);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Little-endian, as every ZIP field is. Bits above the low 16 are dropped.
void put16(QByteArray& out, std::uint32_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
}

void put32(QByteArray& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

constexpr std::uint32_t kVersion = 20;
constexpr std::uint32_t kUtf8Names = 0x0800;

}  // namespace

std::uint32_t crc32(const QByteArray& bytes) {
    const auto& table = crcTable();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(ch)) & 0xFFu];
    return crc ^ 0xFFFFFFFFu;
}

void ZipArchive::addEntry(const QByteArray& name, const QByteArray& bytes) {
    ZipEntry entry;
    entry.name = name;
    entry.crc = crc32(bytes);
    entry.size = static_cast<std::uint32_t>(bytes.size());
    // Read before anything is appended, so the offset points at this entry's own local header,
    // which the central directory record must name.
    entry.offset = static_cast<std::uint32_t>(data.size());
    entries.append(entry);

    data.append("PK\x03\x04", 4);
    put16(data, kVersion);
    // Bit 11 of the general purpose flags marks the names as UTF-8.
    put16(data, kUtf8Names);
    put16(data, 0);  // stored
    put16(data, dosTime);
    put16(data, dosDate);
    put32(data, entry.crc);
    // Compressed and uncompressed sizes are equal because the entry is stored.
    put32(data, entry.size);
    put32(data, entry.size);
    put16(data, static_cast<std::uint32_t>(name.size()));
    put16(data, 0);
    data.append(name);
    data.append(bytes);
}

QByteArray ZipArchive::finish() const {
    QByteArray out = data;
    // The directory begins right after the last entry's data. The end record stores this offset
    // and the directory's size.
    const auto directoryStart = static_cast<std::uint32_t>(out.size());
    for (const ZipEntry& entry : entries) {
        out.append("PK\x01\x02", 4);
        put16(out, kVersion);  // made by: MS-DOS host
        put16(out, kVersion);
        put16(out, kUtf8Names);
        put16(out, 0);
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, entry.crc);
        put32(out, entry.size);
        put32(out, entry.size);
        put16(out, static_cast<std::uint32_t>(entry.name.size()));
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, entry.offset);
        out.append(entry.name);
    }
    const auto directorySize = static_cast<std::uint32_t>(out.size()) - directoryStart;
    out.append("PK\x05\x06", 4);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, directorySize);
    put32(out, directoryStart);
    put16(out, 0);
    return out;
}

std::uint16_t dosDateOf(int year, int month, int day) {
    // The year field is 7 bits counted from 1980, so it is clamped to 0..127.
    const int y = std::clamp(year - 1980, 0, 127);
    return static_cast<std::uint16_t>((y << 9) | ((month & 0xF) << 5) | (day & 0x1F));
}

std::uint16_t dosTimeOf(int hour, int minute, int second) {
    // DOS time keeps seconds in steps of two, so 13:45:31 packs as (13<<11)|(45<<5)|15 = 28079.
    return static_cast<std::uint16_t>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) | ((second / 2) & 0x1F));
}
