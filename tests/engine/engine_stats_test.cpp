/*
 * Tests the stats ring that carries engine stats records from a producer to a writer, which drains
 * them into CSV rows, and the one-line text made from cable session counters. The ring holds at
 * most 512 pending records. Pushes beyond that fail and are counted as drops until a drain frees
 * room, and prepare sets the write, read and drop counts back to zero. Each drain writes into an
 * in-memory buffer, with a hearing-history writer kept under the test's own host root, and the
 * first CSV column is parsed back to check order and loss.
 */
#include <QBuffer>
#include <QLocale>

#include <charconv>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "engine/engine_stats.h"
#include "history/hearing_history.h"
#include "sv_test.h"

namespace {

EngineStatsRecord recordAt(std::int64_t ms) {
    EngineStatsRecord r;
    r.ms = ms;
    r.lufsM = -100.0f;  // silent: the listening history ignores it
    return r;
}

// The "ms" column of every row the drain wrote.
std::vector<std::int64_t> msColumn(const QByteArray& csv) {
    // Reads the digits before the first comma of each non-empty line. A value that does not parse
    // stays at -1, which breaks the order checks below.
    std::vector<std::int64_t> out;
    for (const QByteArray& line : csv.split('\n')) {
        if (line.isEmpty()) continue;
        std::int64_t v = -1;
        std::from_chars(line.constData(), line.constData() + line.indexOf(','), v);
        out.push_back(v);
    }
    return out;
}

class EngineStatsRingTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        // The history file lives under the test's own root, so a drain never touches a real
        // listening history.
        history = std::make_unique<HearingHistoryWriter>(QString::fromStdString((root() / "hearing_history.csv").string()));
    }

    // Drains the ring into `csv` as the writer thread would.
    bool drain() {
        QBuffer buffer(&csv);
        // Append mode, so each drain adds its rows after the earlier ones instead of overwriting
        // them.
        buffer.open(QIODevice::WriteOnly | QIODevice::Append);
        // Returns true only when the drain wrote something, as the second drain in the first test
        // shows.
        return ring.drainToCsv(&buffer, *history);
    }

    EngineStatsRing ring;
    std::unique_ptr<HearingHistoryWriter> history;
    QByteArray csv;
};

}  // namespace

TEST_F(EngineStatsRingTest, FullRingDropsAndCountsTheRest) {
    ring.prepare(QStringLiteral("unused"), nullptr);
    // Exactly 512 pushes fit while nothing is drained.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(ring.push(recordAt(i)));
    EXPECT_FALSE(ring.push(recordAt(512)));  // the 513th pending record
    EXPECT_FALSE(ring.push(recordAt(513)));
    // Both refused pushes are counted.
    EXPECT_EQ(ring.droppedCount(), 2u);

    ASSERT_TRUE(drain());
    EXPECT_FALSE(drain());  // nothing pending any more
    const auto ms = msColumn(csv);
    ASSERT_EQ(ms.size(), 512u);
    EXPECT_EQ(ms.front(), 0);
    // The drain writes all 512 records, oldest first. The refused records 512 and 513 never
    // appear.
    EXPECT_EQ(ms.back(), 511);

    // Room again once the writer has taken them; prepare starts over.
    EXPECT_TRUE(ring.push(recordAt(600)));
    // prepare zeroes all three counters, even with a record still pending.
    ring.prepare(QStringLiteral("unused"), nullptr);
    EXPECT_EQ(ring.droppedCount(), 0u);
    EXPECT_EQ(ring.writeCount(), 0u);
    EXPECT_EQ(ring.readCount(), 0u);
}

TEST_F(EngineStatsRingTest, RecordsComeOutInOrderAcrossTheWrap) {
    ring.prepare(QStringLiteral("unused"), nullptr);
    std::int64_t next = 0;
    // Rounds of 300, 400, 511 and 5 records, each drained before the next. After 300 + 400 = 700
    // the positions have passed the end of the 512 slots, and the 511-record round fits only
    // because each round starts with the ring empty.
    for (int round : {300, 400, 511, 5}) {
        for (int i = 0; i < round; ++i) ASSERT_TRUE(ring.push(recordAt(next++)));
        ASSERT_TRUE(drain());
    }
    const auto ms = msColumn(csv);
    ASSERT_EQ(ms.size(), static_cast<std::size_t>(next));
    // Every ms value equals its row index across all 1216 records, so nothing was reordered,
    // repeated or lost across a wrap.
    for (std::int64_t i = 0; i < next; ++i) ASSERT_EQ(ms[i], i);
    EXPECT_EQ(ring.droppedCount(), 0u);
}

TEST_F(EngineStatsRingTest, PushNeverAllocates) {
    SV_SKIP_UNDER_TSAN("its runtime brings the allocation functions, so nothing is counted");
    ring.prepare(QStringLiteral("unused"), nullptr);
    const EngineStatsRecord r = recordAt(1);
    // Counts allocations made while it is in scope. push must allocate nothing, whether it stores
    // a record or drops it.
    svtest::AllocationCounter allocations;
    for (int i = 0; i < 600; ++i) ring.push(r);  // fills, then drops
    EXPECT_EQ(allocations.count(), 0u);
    // 600 pushes into 512 free slots with no drain in between: 600 - 512 = 88 drops.
    EXPECT_EQ(ring.droppedCount(), 88u);
}

TEST_F(EngineStatsRingTest, ConcurrentProducerAndWriterLoseNothingTheyDoNotCount) {
    // A producer far faster than the writer: every record is either written,
    // in order, or counted as dropped.
    ring.prepare(QStringLiteral("unused"), nullptr);
    constexpr std::int64_t kRecords = 50000;
    std::thread producer([this] {
        for (std::int64_t i = 0; i < kRecords; ++i) ring.push(recordAt(i));
    });
    // Loops until every record is accounted for as read or dropped, yielding whenever a drain
    // found nothing to write.
    while (ring.readCount() + ring.droppedCount() < static_cast<std::uint64_t>(kRecords)) {
        if (!drain()) std::this_thread::yield();
    }
    producer.join();
    const auto ms = msColumn(csv);
    // Rows written plus drops must equal the 50000 pushed. The strictly increasing ms values show
    // that the written records kept their order, with gaps only where records were dropped.
    EXPECT_EQ(ms.size() + ring.droppedCount(), static_cast<std::uint64_t>(kRecords));
    for (std::size_t i = 1; i < ms.size(); ++i) ASSERT_LT(ms[i - 1], ms[i]);
}

TEST(FormatCableStats, EveryCounterInItsPlace) {
    CableSessionCounters c;
    // Larger than 2^32, so the text must carry the full 64-bit count.
    c.droppedFrames = 5000000000ull;
    c.underruns = 2;
    c.audibleUnderruns = 3;
    c.missingFrames = 4;
    c.captureDiscontinuities = 5;
    c.clockErrors = 6;
    c.renderErrors = 7;
    c.statsDrops = 8;
    c.concealments = 9;
    c.reprimes = 10;
    c.nonFiniteBlocks = 11;
    c.sampleRate = 48000;
    c.fillTargetFrames = 1440;   // 30 ms
    c.ringTargetFrames = 1152;   // 24 ms
    c.fillTargetRaises = 14;
    c.ringTargetRaises = 15;
    c.compPeakDb = 12.34;
    c.probeAnalyses = 4;
    c.probeScanFailures = 18;
    c.probeMirrors = 19;
    // 1002 / 4 analyses = 250.5, shown as 250: the average is cut to a whole number.
    c.probeAnalysisUsTotal = 1002;  // 250 us each, rounded down
    c.probeScans = 3;
    // 3000 / 3 scans = 1000 us per scan.
    c.probeScanUsTotal = 3000;
    // 150000 / 2 = 75000 units of 100 ns, which is 7.5 ms.
    c.leadSum100ns = 150000;        // 2 samples: 7.5 ms
    c.leadCount = 2;
    c.packetsWithoutTimestamp = 23;
    c.tornReads = 24;
    c.staleStates = 25;

    // Several counters appear under other keys: statsDrops as telemetryDrops, the two target
    // raises as starvations and ringEscalations, the probe and lead fields as sess*, tornReads as
    // sessBusy. compPeakDb 12.34 is shown with one decimal.
    const char* expected =
        "dropped=5000000000 underruns=2 audible=3 missingFrames=4 captureDiscontinuities=5 clockErrors=6 "
        "renderErrors=7 telemetryDrops=8 concealments=9 reprimes=10 nan=11 fillTargetMs=30 ringTargetMs=24 "
        "starvations=14 ringEscalations=15 compPeakDb=12.3 sessPolls=4 sessEnumFail=18 sessMirrors=19 "
        "sessPollUs=250 sessEnumUs=1000 sessLeadMs=7.5 sessTsErr=23 sessBusy=24 sessStale=25";
    EXPECT_EQ(formatCableStats(c).toStdString(), expected);

    // The same under a German default locale: numbers keep their ".".
    const QLocale saved;
    // A German locale writes decimals with a comma. The formatted text must ignore the default
    // locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formatCableStats(c).toStdString(), expected);
    // Restores the locale, so later tests format under the one they started with.
    QLocale::setDefault(saved);
}

TEST(FormatCableStats, NothingMeasuredReadsZero) {
    // No rate, no probe analyses or scans, no lead samples: zeros, no division.
    const std::string text = formatCableStats(CableSessionCounters{}).toStdString();
    for (const char* part : {"fillTargetMs=0 ", "ringTargetMs=0 ", "compPeakDb=0.0 ", "sessPollUs=0 ", "sessEnumUs=0 ",
                             "sessLeadMs=0.0 "})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}
