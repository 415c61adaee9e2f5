// Per-application volume holds: the stored text, the table's saving rules,
// slot re-use under a racing reader, release requests, and the settings store.
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/adopt_level_stats.h"
#include "engine/app_volume_hold.h"
#include "engine/audio_engine.h"
#include "platform/qt/settings.h"
#include "sv_test.h"

using namespace Sonvari;

namespace {

// Parses into a buffer of `capacity` entries, then shrinks the vector to the count that
// parseAppVolumeHold returns, so callers see only the parsed entries. A small capacity caps how
// many entries are kept.
std::vector<AppVolumeHoldEntry> parse(std::string_view text, std::size_t capacity = kHoldSlots) {
    std::vector<AppVolumeHoldEntry> out(capacity);
    out.resize(parseAppVolumeHold(text, out.data(), capacity));
    return out;
}

}  // namespace

// Each case lists the entries expected, in order. In the second case, "00000000000000ab:650" gives
// key 0xab at 650 hundredths, which is 6.5 dB. Key 0 is dropped, "zz" is not hex, "1:4001" lies
// above the 4000 that "5:4000" shows is kept, and "-5" is skipped. Only "3:250", at 2.5 dB,
// survives with the first.
TEST(AppVolumeHold, StoredTextKeepsWellFormedPartsAndSkipsTheRest) {
    struct Case {
        std::string_view text;
        std::vector<std::pair<std::uint64_t, float>> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"00000000000000ab:650;0000000000000000:100;zz:5;1:4001;2:-5;3:250", {{0xab, 6.5f}, {3, 2.5f}}},
        {"ABcd:0;", {{0xabcd, 0.0f}}},                       // either case of hex digits
        {"5:4000", {{5, 40.0f}}},                            // the last part needs no ';'
        {"12345678901234567:100;7:1;", {{7, 0.01f}}},         // key of 17 characters
        {":100;8:;9:1x;a:+5;b:1:2;c: 5;d:5", {{0xd, 0.05f}}}, // no key, no value, bad characters
        {"e:100;;;f:200;", {{0xe, 1.0f}, {0xf, 2.0f}}},
    };
    for (const Case& c : cases) {
        const auto got = parse(c.text);
        // The sizes are asserted first so that the index loop below never reads past either
        // vector.
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, c.expected[i].first) << c.text;
            EXPECT_FLOAT_EQ(got[i].holdDb, c.expected[i].second) << c.text;
        }
    }
    // Four well-formed parts with a capacity of 2 return only the first two.
    EXPECT_EQ(parse("1:1;2:2;3:3;4:4", 2).size(), 2u);
}

// The text writes a 16-digit lowercase hex key, then the hold in hundredths of a dB, then ';'.
// Here 6.5 gives 650, 55 is clamped to 40 and gives 4000, and 1.234 is rounded to 123.
TEST(AppVolumeHold, TextRoundTripClampsAndRoundsTheHolds) {
    AppVolumeHoldTable t;
    ASSERT_TRUE(t.set(0x1234, 6.5f, false));
    ASSERT_TRUE(t.set(0xfedcba9876543210ull, 55.0f, false));  // stored as 40
    ASSERT_TRUE(t.set(0x99, 1.234f, false));
    ASSERT_TRUE(t.set(0x77, 3.0f, false));
    ASSERT_TRUE(t.release(0x77));  // released slots are not written
    const std::string text = formatAppVolumeHold(t);
    EXPECT_EQ(text, "0000000000001234:650;fedcba9876543210:4000;0000000000000099:123;");

    AppVolumeHoldTable back;
    const auto entries = parse(text);
    // Loading the parsed entries and formatting again must give the same text, so parse and format
    // are inverses for what format writes.
    back.loadEntries(entries.data(), entries.size());
    EXPECT_EQ(formatAppVolumeHold(back), text);
    // A loaded table starts at generation 0, the same value a caller keeps as "saved", so nothing
    // is written back until a real change.
    EXPECT_EQ(back.generation.load(), 0u);  // loaded counts as saved
    EXPECT_FLOAT_EQ(back.holdFor(0xfedcba9876543210ull), 40.0f);
    // A table with no live slots formats as an empty string, not as a lone ';'.
    EXPECT_EQ(formatAppVolumeHold(AppVolumeHoldTable{}), "");
}

// set returns false for key 0 and for a NaN hold and leaves the generation alone. The first
// accepted set raises the generation from 0 to 1.
TEST(AppVolumeHold, GenerationRisesOnlyForChangesWorthSaving) {
    AppVolumeHoldTable t;
    EXPECT_FALSE(t.set(0, 3.0f, false));
    EXPECT_FALSE(t.set(1, std::numeric_limits<float>::quiet_NaN(), false));
    ASSERT_TRUE(t.set(1, 6.0f, false));
    const std::uint32_t g = t.generation.load();
    EXPECT_EQ(g, 1u);

    struct Step {
        float hold;
        bool force;
        std::uint32_t generationAfter;
    };
    // Each step's set returns true whether or not the generation moves, so the return value says
    // the hold was stored, not that it needs saving.
    const Step steps[] = {{6.4f, false, g}, {5.7f, false, g},  // within 0.5 dB of the saved 6.0
                          {6.5f, false, g + 1},                // 0.5 dB away: saved again
                          {6.6f, true, g + 2},                 // forced
                          {-3.0f, false, g + 3}};              // clamped to 0, 6.6 dB away
    for (const Step& s : steps) {
        EXPECT_TRUE(t.set(1, s.hold, s.force));
        EXPECT_EQ(t.generation.load(), s.generationAfter) << s.hold;
        // holdFor follows every set, including those that left the generation unchanged. The live
        // hold can therefore differ from the last saved value by less than 0.5 dB.
        EXPECT_FLOAT_EQ(t.holdFor(1), std::clamp(s.hold, 0.0f, 40.0f));
    }
    // A released slot that gets its key back is a change even for a tiny value.
    ASSERT_TRUE(t.release(1));
    const std::uint32_t afterRelease = t.generation.load();
    // After release the key is gone and holdFor reports 0 for it, the same as for a key never set.
    EXPECT_FALSE(t.contains(1));
    EXPECT_EQ(t.holdFor(1), 0.0f);
    ASSERT_TRUE(t.set(1, 0.1f, false));
    EXPECT_EQ(t.generation.load(), afterRelease + 1);
    // count stays 1 because the set reuses the released slot instead of claiming a new one.
    EXPECT_EQ(t.count.load(), 1u);
}

// The table has 64 slots. With all of them used, a 65th key is refused until one is released. Keys
// 1 to 64 fill slots 0 to 63 in order, so key 10 sits in slot 9.
TEST(AppVolumeHold, FullTableReusesAReleasedSlotOnly) {
    AppVolumeHoldTable t;
    for (std::uint64_t k = 1; k <= 64; ++k) ASSERT_TRUE(t.set(k, 1.0f, false));
    EXPECT_FALSE(t.set(65, 2.0f, false));
    EXPECT_EQ(t.liveCount(), 64u);
    ASSERT_TRUE(t.release(10));
    EXPECT_TRUE(t.set(65, 2.0f, false));
    EXPECT_EQ(t.keys[9].load(), 65u);
    // A release and the re-use each moved slot 9's sequence by one, while the first fill left it
    // at 0: 1 + 1 = 2.
    EXPECT_EQ(t.sequences[9].load(), 2u);
    // count keeps counting claimed slots, while liveCount counts only slots that hold a key, so
    // the two stay equal at 64 here.
    EXPECT_EQ(t.count.load(), 64u);
    EXPECT_TRUE(t.contains(65));
    EXPECT_FALSE(t.contains(10));
    EXPECT_EQ(t.liveCount(), 64u);
}

// A reader racing with slot re-use must never pair one key with the other
// key's hold: key A is only ever held at 10 dB, key B only at 20 dB.
TEST(AppVolumeHold, ReaderRacingWithSlotReuseNeverMixesKeyAndHold) {
    // The 63 filler keys and kA fill the table. kA therefore lands in slot 63, the only slot that
    // is ever released and refilled below.
    constexpr std::uint64_t kA = 0xaaaa, kB = 0xbbbb;
    AppVolumeHoldTable t;
    for (std::uint64_t k = 1; k <= 63; ++k) ASSERT_TRUE(t.set(k, 1.0f, false));
    ASSERT_TRUE(t.set(kA, 10.0f, false));
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const float a = t.holdFor(kA), b = t.holdFor(kB);
            // A value other than 0 or the key's own hold would mean holdFor paired a key with the
            // other key's hold.
            if ((a != 0.0f && a != 10.0f) || (b != 0.0f && b != 20.0f)) bad.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // Each iteration releases the key now held and sets the other key into slot 63, so the slot
    // changes key 400000 times.
    for (int i = 0; i < 200000; ++i) {
        const bool toB = i % 2 == 0;
        ASSERT_TRUE(t.release(toB ? kA : kB));
        ASSERT_TRUE(t.set(toB ? kB : kA, toB ? 20.0f : 10.0f, false));
    }
    // The writer may finish before the reader has run much, so this waits, within the bound given,
    // until the reader has made over 1000 reads.
    ASSERT_TRUE(svtest::waitFor([&] { return reads.load() > 1000; }, 20000));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // 200000 releases plus 200000 re-uses give slot 63 a sequence of 400000, matching the count
    // seen in the full-table test.
    EXPECT_EQ(t.sequences[63].load(), 400000u);
}

TEST(AppVolumeHold, ReleaseRequestsAreServedAndTheHeldKeyPublished) {
    AppVolumeHoldTable t;
    AdoptLevelStats stats(t, -18.0f);
    std::atomic<std::uint64_t> resetKey{0}, heldKey{0};
    std::atomic<bool> resetAll{false};
    AdoptResetResult r;

    // Reset-all on an empty table still clears the adoption of the statistics.
    stats.state = AdoptLevelStats::Adopted;
    stats.adoptedKey = 5;
    stats.rederiving = true;
    stats.holdChangeDb = -6.0f;
    stats.measuredLevelDb = -24.0f;
    resetAll = true;
    // resetAll is consumed and the statistics go back to their reset values, 1.0 for the measured
    // level included. The generation stays 0 because no slot was released.
    processAdoptRequests(r, resetKey, resetAll, heldKey, stats, t, 0);
    EXPECT_TRUE(r.resetAll);
    EXPECT_EQ(r.releasedCount, 0u);
    EXPECT_EQ(t.generation.load(), 0u);
    EXPECT_FALSE(resetAll.load());
    EXPECT_EQ(stats.state, AdoptLevelStats::Idle);
    EXPECT_EQ(stats.adoptedKey, 0u);
    EXPECT_FALSE(stats.rederiving);
    EXPECT_EQ(stats.holdChangeDb, 0.0f);
    EXPECT_EQ(stats.measuredLevelDb, 1.0f);

    ASSERT_TRUE(t.set(5, 6.0f, true));
    ASSERT_TRUE(t.set(6, 3.0f, true));
    // With no request pending, the call only publishes the key passed last, 5, into heldKey.
    processAdoptRequests(r, resetKey, resetAll, heldKey, stats, t, 5);
    EXPECT_EQ(heldKey.load(), 5u);
    EXPECT_EQ(r.releasedCount, 0u);

    // One key: released, the adoption of another key keeps refining.
    stats.adoptedKey = 6;
    stats.rederiving = true;
    resetKey = 5;
    // The request releases key 5 and clears resetKey. heldKey drops to 0 because the held key is
    // gone. rederiving survives because the adopted key is 6, not 5.
    processAdoptRequests(r, resetKey, resetAll, heldKey, stats, t, 5);
    EXPECT_EQ(r.releasedKey, 5u);
    EXPECT_EQ(r.releasedCount, 1u);
    EXPECT_EQ(resetKey.load(), 0u);
    EXPECT_EQ(heldKey.load(), 0u);
    EXPECT_TRUE(stats.rederiving);
    EXPECT_FALSE(t.contains(5));

    resetAll = true;
    const std::uint32_t g = t.generation.load();
    // Reset-all releases the one remaining key and raises the generation once for the whole reset.
    processAdoptRequests(r, resetKey, resetAll, heldKey, stats, t, 6);
    EXPECT_EQ(r.releasedCount, 1u);
    EXPECT_EQ(t.generation.load(), g + 1);
    EXPECT_EQ(t.liveCount(), 0u);
    EXPECT_FALSE(stats.rederiving);
}

class AppVolumeHoldStore : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        sv::qt::installRegistrySettingsFormat();
    }
    static QString stored() {
        return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
            .value(QString::fromLatin1(kAppVolumeHoldSetting), QStringLiteral("<none>"))
            .toString();
    }
};

TEST_F(AppVolumeHoldStore, SavedOnlyWhenChangedAndLoadedBackAsSaved) {
    {
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.setValue(QString::fromLatin1(kAppVolumeHoldSetting), QStringLiteral("00000000000000ab:650;zz:1;3:250"));
    }
    AppVolumeHoldTable t;
    loadAppVolumeHold(t);
    std::uint32_t saved = t.generation.load();
    EXPECT_EQ(saved, 0u);
    EXPECT_FLOAT_EQ(t.holdFor(0xab), 6.5f);
    // The generation is still 0, equal to `saved`, so the save is skipped and the stored text
    // keeps even the "zz:1" part that loading ignored.
    EXPECT_FALSE(saveAppVolumeHold(t, saved));  // nothing changed: the malformed part stays as it was
    EXPECT_EQ(stored(), QStringLiteral("00000000000000ab:650;zz:1;3:250"));

    ASSERT_TRUE(t.release(0xab));
    ASSERT_TRUE(t.set(0x1234, 55.0f, false));
    // Writes the table's own text, which drops the malformed part and the released key and clamps
    // 55 to 40. `saved` advances to the current generation, so the next save returns false.
    EXPECT_TRUE(saveAppVolumeHold(t, saved));
    EXPECT_EQ(saved, t.generation.load());
    EXPECT_EQ(stored(), QStringLiteral("0000000000000003:250;0000000000001234:4000;"));
    EXPECT_FALSE(saveAppVolumeHold(t, saved));

    AppVolumeHoldTable back;
    loadAppVolumeHold(back);
    EXPECT_EQ(back.liveCount(), 2u);
    EXPECT_FLOAT_EQ(back.holdFor(0x1234), 40.0f);
    EXPECT_FALSE(back.contains(0xab));
}

TEST_F(AppVolumeHoldStore, EngineLoadsTheHoldsAndItsStopServesAPendingReleaseAndSaves) {
    {
        QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        s.setValue(QString::fromLatin1(kAppVolumeHoldSetting), QStringLiteral("00000000000000ab:650;3:250"));
    }
    // Constructing the engine loads the holds from settings, so both stored keys are live before
    // any thread starts.
    AudioEngine engine(nullptr);
    EXPECT_EQ(engine.holdTable.liveCount(), 2u);
    EXPECT_EQ(engine.savedHoldGeneration, 0u);
    engine.adoptResetKey = 0xab;
    // Even without a thread, stop serves the pending release of 0xab and saves the table, leaving
    // only key 3 stored.
    engine.stop();  // the thread never ran
    EXPECT_EQ(engine.adoptResetKey.load(), 0u);
    EXPECT_EQ(stored(), QStringLiteral("0000000000000003:250;"));
}
