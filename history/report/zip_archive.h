#pragma once
// An in-memory ZIP archive of stored (uncompressed) entries: one disk, no data
// descriptors, extra fields, comments or ZIP64 records. Enough for a workbook
// package of a dozen small parts.
#include <QByteArray>
#include <QList>

#include <cstdint>

// CRC-32 as ZIP uses it (reflected 0xEDB88320, pre- and post-inverted).
std::uint32_t crc32(const QByteArray& bytes);

struct ZipEntry {
    QByteArray name;  // UTF-8 path inside the archive
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // of the local header
};

struct ZipArchive {
    QByteArray data;          // local headers, names and data so far
    QList<ZipEntry> entries;  // in the order added
    std::uint16_t dosDate = 0;  // stamped on every entry
    std::uint16_t dosTime = 0;

    // Appends one stored entry as given (nothing is checked).
    void addEntry(const QByteArray& name, const QByteArray& bytes);
    // The archive: the entries, the central directory and its end record.
    // Leaves the archive as it is.
    QByteArray finish() const;
};

// MS-DOS date and time fields of a local date and time (years before 1980
// count as 1980).
std::uint16_t dosDateOf(int year, int month, int day);
std::uint16_t dosTimeOf(int hour, int minute, int second);
