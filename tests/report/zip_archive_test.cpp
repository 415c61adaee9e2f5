// The stored-entry ZIP writer: its layout rules, and archives that unzip and
// python's zipfile accept with correct CRC-32s.
#include <gtest/gtest.h>

#include <cstring>

#include "history_test_support.h"
#include "history/report/zip_archive.h"
#include "report_test_support.h"
#include "sv_test.h"

namespace {

// Reads four bytes at the given offset as a little-endian value, the byte order of every ZIP
// field; le16 does the same for two bytes.
std::uint32_t le32(const QByteArray& b, qsizetype at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::uint32_t le16(const QByteArray& b, qsizetype at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(ZipArchive, Crc32) {
    // These are the standard CRC-32 check values: the empty input gives 0 and "123456789" gives
    // CBF43926.
    EXPECT_EQ(crc32(QByteArray()), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(ZipArchive, EmptyArchiveIsTheEndRecordAlone) {
    // With no entries, finish writes only the 22-byte end-of-central-directory record, whose entry
    // counts at 8 and 10, directory size at 12 and directory offset at 16 are all zero.
    const QByteArray z = ZipArchive().finish();
    ASSERT_EQ(z.size(), 22);
    EXPECT_EQ(z.left(4), QByteArray("PK\x05\x06", 4));
    EXPECT_EQ(le16(z, 8), 0u);
    EXPECT_EQ(le16(z, 10), 0u);
    EXPECT_EQ(le32(z, 12), 0u);
    EXPECT_EQ(le32(z, 16), 0u);
}

TEST(ZipArchive, OffsetsDirectoryAndStamps) {
    ZipArchive zip;
    zip.dosDate = dosDateOf(2026, 12, 14);
    zip.dosTime = dosTimeOf(13, 37, 59);
    zip.addEntry("a.txt", "hello");
    zip.addEntry("empty", QByteArray());
    // Adding a name a second time keeps both entries; nothing is merged.
    zip.addEntry("a.txt", "again");
    ASSERT_EQ(zip.entries.size(), 3);
    EXPECT_EQ(zip.entries[0].offset, 0u);
    // A local header is 30 bytes, then the name, then the stored data: 30 + 5 + 5 = 40 for the
    // first entry, and 40 + 30 + 5 + 0 = 75 for the next.
    EXPECT_EQ(zip.entries[1].offset, 30u + 5 + 5);
    EXPECT_EQ(zip.entries[2].offset, zip.entries[1].offset + 30 + 5 + 0);
    // Empty data has CRC 0 and size 0.
    EXPECT_EQ(zip.entries[1].crc, 0u);
    EXPECT_EQ(zip.entries[1].size, 0u);
    // The empty entry's header is followed by its name and then the next header.
    EXPECT_EQ(zip.data.mid(zip.entries[1].offset + 30, 5), QByteArray("empty"));
    EXPECT_EQ(zip.data.mid(zip.entries[2].offset, 4), QByteArray("PK\x03\x04", 4));

    const QByteArray z = zip.finish();
    EXPECT_EQ(z, zip.finish());  // finish leaves the archive as it was
    const qsizetype end = z.size() - 22;
    // Each central record is 46 bytes plus its name: 3 * 46 + 15 = 153.
    EXPECT_EQ(le32(z, end + 12), 46u * 3 + 5 + 5 + 5);
    // The directory starts right after the local data, so its offset equals the data size.
    EXPECT_EQ(le32(z, end + 16), static_cast<std::uint32_t>(zip.data.size()));
    EXPECT_EQ(le16(z, end + 10), 3u);
    // Every header, local and central, carries the same stamp.
    for (const ZipEntry& e : zip.entries) {
        // In a local header the time sits at 10 and the date at 12; in a central record they sit
        // at 12 and 14.
        EXPECT_EQ(le16(z, e.offset + 10), zip.dosTime);
        EXPECT_EQ(le16(z, e.offset + 12), zip.dosDate);
    }
    qsizetype central = zip.data.size();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(z.mid(central, 4), QByteArray("PK\x01\x02", 4));
        EXPECT_EQ(le16(z, central + 12), zip.dosTime);
        EXPECT_EQ(le16(z, central + 14), zip.dosDate);
        central += 46 + zip.entries[i].name.size();
    }
    // DOS dates count years from 1980, so earlier years come out as 1980.
    EXPECT_EQ(dosDateOf(1975, 6, 1), dosDateOf(1980, 6, 1));
}

TEST(ZipArchive, ReadersAcceptTheArchive) {
    ZipArchive zip;
    zip.dosDate = dosDateOf(2026, 12, 14);
    zip.dosTime = dosTimeOf(13, 37, 58);
    QByteArray binary;
    // 70000 bytes exceed 16 bits, and the pattern can be recomputed in Python for the spot check.
    for (int i = 0; i < 70000; ++i) binary.append(static_cast<char>((i * 7919) & 0xFF));
    zip.addEntry("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    zip.addEntry("dir/sub/binary.bin", binary);
    zip.addEntry("dir/empty.txt", QByteArray());
    svtest::TempDir dir;
    const auto path = dir.path() / "test.zip";
    const QByteArray bytes = zip.finish();
    histtest::writeAll(path, std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));

    std::string out;
    // unzip -t reads every entry and checks its CRC.
    EXPECT_EQ(reporttest::run("unzip -t '" + path.string() + "'", &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

    // The script checks the names in write order, the stored method and the stamp; 58 is used
    // because DOS time keeps seconds in 2-second steps, so only an even second reads back exactly.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "names = [i.filename for i in z.infolist()]\n"
        "assert names == ['[Content_Types].xml', 'dir/sub/binary.bin', 'dir/empty.txt'], names\n"
        "data = z.read('dir/sub/binary.bin')\n"
        "assert len(data) == 70000 and all(data[i] == (i * 7919) & 0xFF for i in range(0, 70000, 997))\n"
        "for i in z.infolist():\n"
        "    assert i.compress_type == zipfile.ZIP_STORED\n"
        "    assert i.date_time == (2026, 12, 14, 13, 37, 58), i.date_time\n"
        "print('ok')\n";
    histtest::writeAll(dir.path() / "check.py", script);
    EXPECT_EQ(reporttest::run(std::string(reporttest::kPython) + " '" + (dir.path() / "check.py").string() + "' '" +
                                  path.string() + "'",
                              &out),
              0)
        << out;
}

}  // namespace
