/*
 * Checks how model files are parsed from memory and read from disk: the header and its two words,
 * the limits on each tensor record, lookup by name, and little-endian float values. Each file is
 * built byte by byte with ModelWriter. It is then both parsed from its bytes and saved and read
 * back, and the two results must agree on loaded state, kind and tensor count. Table-driven cases
 * pin where acceptance flips, such as the 10000-record and 13,107,200-element limits. They also
 * pin whether records read before a failure stay in the map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "dsp/model_file.h"
#include "model_writer.h"
#include "sv_test.h"

namespace {

using Sonvari::ModelFile;
using Sonvari::parseModelBytes;
using Sonvari::readModelFile;
using svtest::ModelWriter;

// Passes the writer's exact byte count, so a buffer that was cut or padded is parsed just as
// built.
ModelFile parse(const ModelWriter& w) { return parseModelBytes(w.bytes().data(), w.size()); }

// Parsing from memory and reading the same bytes from disk agree.
ModelFile both(const ModelWriter& w, const std::filesystem::path& dir) {
    // Every call saves to the same file name, so cases within one test overwrite it in turn. Only
    // the disk result is returned, so later checks on version or contents exercise the file path.
    const auto path = dir / "m.svmodel";
    w.save(path);
    ModelFile fromFile = readModelFile(path.string());
    ModelFile fromMemory = parse(w);
    EXPECT_EQ(fromFile.loaded, fromMemory.loaded);
    EXPECT_EQ(fromFile.kind, fromMemory.kind);
    EXPECT_EQ(fromFile.tensors.size(), fromMemory.tensors.size());
    return fromFile;
}

// Version 7 lets loaded cases prove the version word was read. Records are named t0, t1, ..., so
// no two names collide and the tensor count equals the number of records parsed.
ModelWriter withRecords(const char magic[4], std::uint32_t a, std::uint32_t b, int records) {
    ModelWriter w(magic);
    w.header(a, b, 7);
    for (int i = 0; i < records; ++i) w.filled("t" + std::to_string(i), {1}, 1.0f);
    return w;
}

TEST(ModelFile, HeaderRules) {
    svtest::TempDir dir;
    struct Case {
        const char* what;
        ModelWriter file;
        bool loaded;
        std::int32_t kind;
        std::size_t tensors;
    };
    // Together these cases show how the two header words are read. When both are small (up to 512
    // here), A is the kind and B the record count. When either is larger (A 600, or B 1000), A
    // alone is the record count and the kind is 99. A count above 10000 fails before any record is
    // read, so no tensors appear. A file that runs out after 599 records keeps those 599.
    Case cases[] = {
        {"15 bytes", ModelWriter("SVAI").u32(1).u32(0).raw("123"), false, 99, 0},
        {"16 bytes, count 0", withRecords("SVAI", 0, 0, 0), true, 0, 0},
        {"SVML magic", withRecords("SVML", 2, 1, 1), true, 2, 1},
        {"wrong magic", withRecords("SVAX", 2, 1, 1), false, 99, 0},
        {"lower-case magic", withRecords("svai", 2, 1, 1), false, 99, 0},
        {"A 600, B 0: 600 records", withRecords("SVAI", 600, 0, 600), true, 99, 600},
        {"A 600 but 599 records", withRecords("SVAI", 600, 0, 599), false, 99, 599},
        {"A 3, B 5: kind 3", withRecords("SVAI", 3, 5, 5), true, 3, 5},
        {"A 3, B 1000: 3 records, kind 99", withRecords("SVAI", 3, 1000, 3), true, 99, 3},
        {"A 512, B 512: kind 512", withRecords("SVAI", 512, 512, 512), true, 512, 512},
        {"A 10000 accepted", withRecords("SVAI", 10000, 0, 10000), true, 99, 10000},
        {"A 10001 rejected", withRecords("SVAI", 10001, 0, 10001), false, 99, 0},
        {"A 20000 rejected", withRecords("SVAI", 20000, 0, 0), false, 99, 0},
        {"A 0xFFFFFFFF rejected", withRecords("SVAI", 0xFFFFFFFFu, 0, 0), false, 99, 0},
        {"trailing bytes ignored", withRecords("SVAI", 1, 1, 1).raw("garbage"), true, 1, 1},
    };
    // The first case must be one byte short of the 16-byte header: four magic bytes and three
    // words.
    ASSERT_EQ(cases[0].file.size(), 15u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ModelFile f = both(c.file, dir.path());
        EXPECT_EQ(f.loaded, c.loaded);
        // Kind and version mean something only for a loaded file. Tensor counts are compared in
        // every case, which is what pins the partial maps left by failures.
        if (c.loaded) {
            EXPECT_EQ(f.kind, c.kind);
            EXPECT_EQ(f.version, 7u);
        }
        EXPECT_EQ(f.tensors.size(), c.tensors);
    }
}

// One record after a valid header (kind 1, one record).
ModelWriter oneRecord() { return ModelWriter().header(1, 1); }

TEST(ModelFile, RecordRules) {
    svtest::TempDir dir;
    const std::string name256(256, 'n');
    struct Case {
        const char* what;
        ModelWriter file;
        bool loaded;
    };
    // Bounds pinned here: names of 1 to 256 bytes, rank 0 to 8, every dimension at least 1, and at
    // most 13,107,200 elements in all (3200 x 4096). Rank 0 is one element, the empty product. The
    // 65536 x 65536 x 2 case multiplies to 2^33, which is 0 in 32 bits, so it passes only if the
    // product is not wrapped. The last cases claim legal or illegal shapes while the file holds
    // too few bytes for them.
    Case cases[] = {
        {"name length 0", oneRecord().u32(0).u32(0).f32(1), false},
        {"name length 256", oneRecord().tensor(name256, {1}, {1}), true},
        {"name length 257", oneRecord().tensor(name256 + "x", {1}, {1}), false},
        {"name length huge", oneRecord().u32(0xFFFFFFF0u).raw("abc"), false},
        {"name cut short", oneRecord().u32(10).raw("abc"), false},
        {"rank 0 holds one value", oneRecord().tensor("s", {}, {2.5f}), true},
        {"rank 0 without its value", oneRecord().u32(1).raw("s").u32(0), false},
        {"rank 8", oneRecord().tensor("r8", {1, 2, 1, 2, 1, 2, 1, 2}, {1}), true},
        {"rank 9", oneRecord().tensor("r9", {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1}), false},
        {"rank huge", oneRecord().u32(1).raw("r").u32(0x80000000u), false},
        {"dimension 0", oneRecord().tensor("d", {3, 0}, {}), false},
        {"negative dimension", oneRecord().tensor("d", {-1}, {}), false},
        {"dimension 13,107,201", oneRecord().u32(1).raw("d").u32(1).u32(13107201).f32(0), false},
        {"[4096, 4096] is too many elements", oneRecord().u32(1).raw("d").u32(2).u32(4096).u32(4096), false},
        {"product overflowing 32 bits",
         oneRecord().u32(1).raw("d").u32(3).u32(65536).u32(65536).u32(2).f32(1), false},
        {"eight maximal dimensions",
         oneRecord().u32(1).raw("d").u32(8).u32(13107200).u32(13107200).u32(13107200).u32(13107200)
             .u32(13107200).u32(13107200).u32(13107200).u32(13107200),
         false},
        {"huge claim, few bytes", oneRecord().u32(1).raw("d").u32(2).u32(3200).u32(4096).f32(1).f32(2), false},
        {"values one byte short", oneRecord().tensor("v", {2, 3}, {1}).cut(1), false},
        {"dimension cut short", oneRecord().u32(1).raw("d").u32(2).u32(3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(both(c.file, dir.path()).loaded, c.loaded);
    }
}

TEST(ModelFile, LargestTensorIsAccepted) {
    // [3200, 4096] is exactly the element limit; the file holds all its bytes.
    svtest::TempDir dir;
    ModelWriter w;
    w.header(1, 1).u32(3).raw("big").u32(2).u32(3200).u32(4096);
    // 3200 x 4096 floats of 4 bytes is 52,428,800 zero bytes, so the element limit is reached with
    // every value present.
    std::string values(static_cast<std::size_t>(3200) * 4096 * 4, '\0');
    w.raw(values);
    const auto path = dir.path() / "big.svmodel";
    w.save(path);
    const ModelFile f = readModelFile(path.string());
    ASSERT_TRUE(f.loaded);
    // Rows and columns come from the two-dimensional shape in order.
    const auto m = f.matrix("big");
    EXPECT_EQ(m.rows, 3200);
    EXPECT_EQ(m.cols, 4096);
    EXPECT_EQ(m.values.size(), 13107200u);
}

TEST(ModelFile, TensorsAndAccessors) {
    ModelWriter w;
    w.header(1, 5)
        .tensor("fc1.weight", {2, 3}, {1, 2, 3, 4, 5, 6})
        .tensor("fc1.bias", {2}, {0.5f, -0.5f})
        .tensor("cube", {2, 1, 2}, {1, 2, 3, 4})
        .tensor("scalar", {}, {7})
        .tensor("fc1.weight", {1, 2}, {9, 8});  // a later record with the same name wins
    // Five records but four distinct names, so the map holds 4 and fc1.weight keeps the later
    // shape {1, 2}.
    const ModelFile f = parse(w);
    ASSERT_TRUE(f.loaded);
    EXPECT_EQ(f.tensors.size(), 4u);
    EXPECT_TRUE(f.contains("fc1.bias"));
    // Lookup uses the exact name, with no prefix match and no case folding.
    EXPECT_FALSE(f.contains("fc1"));
    EXPECT_FALSE(f.contains("FC1.BIAS"));

    const auto m = f.matrix("fc1.weight");
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.cols, 2);
    EXPECT_EQ(m.values, (std::vector<float>{9, 8}));
    EXPECT_EQ(f.tensors.at("fc1.weight").shape, (std::vector<std::int32_t>{1, 2}));

    // Only two-dimensional tensors are matrices; any tensor is a flat vector.
    EXPECT_TRUE(f.matrix("fc1.bias").empty());
    // matrix gives an empty result for rank 1, rank 3 or a missing name. vector flattens any rank
    // in stored order, including the rank 0 scalar.
    EXPECT_TRUE(f.matrix("cube").empty());
    EXPECT_TRUE(f.matrix("missing").empty());
    EXPECT_EQ(f.vector("cube"), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(f.vector("scalar"), (std::vector<float>{7}));
    EXPECT_TRUE(f.vector("missing").empty());
}

TEST(ModelFile, CutLastRecordLeavesFileNotLoaded) {
    ModelWriter w;
    // cut(2) drops the last two bytes of b's fourth value, so the header's count of 2 can never be
    // met.
    w.header(1, 2).tensor("a", {2}, {1, 2}).tensor("b", {4}, {1, 2, 3, 4}).cut(2);
    const ModelFile f = parse(w);
    EXPECT_FALSE(f.loaded);
    // Earlier records may stay in the map; nothing uses a file that is not loaded.
    EXPECT_TRUE(f.contains("a"));
}

TEST(ModelFile, UnreadablePaths) {
    svtest::TempDir dir;
    // A failed read still carries the defaults: kind 99 and version 0.
    const ModelFile missing = readModelFile((dir.path() / "none.svmodel").string());
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.kind, 99);
    EXPECT_EQ(missing.version, 0u);
    EXPECT_FALSE(readModelFile(dir.path().string()).loaded);  // a folder
    EXPECT_FALSE(readModelFile("").loaded);
    // A null pointer with a nonzero size must be refused rather than read.
    EXPECT_FALSE(parseModelBytes(nullptr, 100).loaded);
}

TEST(ModelFile, ValuesAreLittleEndianSingles) {
    ModelWriter w;
    // Each value is written as a raw 32-bit pattern, low byte first. The expected floats are 1,
    // -3.14159265 and infinity, so the patterns must be decoded as little-endian single precision.
    w.header(1, 1).u32(1).raw("v").u32(1).u32(3).u32(0x3F800000u).u32(0xC0490FDBu).u32(0x7F800000u);
    const ModelFile f = parse(w);
    ASSERT_TRUE(f.loaded);
    const auto v = f.vector("v");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[1], -3.14159265f);
    EXPECT_TRUE(std::isinf(v[2]));
}

}  // namespace
