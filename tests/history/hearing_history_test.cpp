// The quarter-hour exposure buckets and "hearing_history.csv".
#include <cmath>
#include <limits>
#include <string>

#include "history/hearing_history.h"
#include "history_test_support.h"
#include "sv_test.h"

namespace {

constexpr double kQuarter = 900000.0;
constexpr double kT0 = 1961888 * kQuarter;  // a quarter-hour start in December 2025
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(HearingHistoryBucket, OneSampleCountsAsItsLevelAndGainSay) {
    struct Case {
        float level, gain;
        std::int64_t n, cutN;
        double cutSum, maxCut;
        std::int64_t loudN;
        double loudCutSum, loudMaxCut;
    };
    const Case cases[] = {
        {-20.0f, -3.0f, 1, 1, 3.0, 3.0, 0, 0.0, 0.0},       // a cut
        {-20.0f, -0.5f, 1, 0, 0.0, 0.5, 0, 0.0, 0.0},       // below 1 dB: only the largest cut sees it
        {-20.0f, 3.0f, 1, 0, 0.0, 0.0, 0, 0.0, 0.0},        // a boost is no cut
        {-10.0f, 3.0f, 1, 0, 0.0, 0.0, 1, -3.0, 0.0},       // a loud boost lowers the loud cut sum
        {-10.0f, -6.0f, 1, 1, 6.0, 6.0, 1, 6.0, 6.0},       // a loud cut
        {-12.0f, -6.0f, 1, 1, 6.0, 6.0, 0, 0.0, 0.0},       // -12 is not loud yet
        {-60.0f, -3.0f, 0, 0, 0.0, 0.0, 0, 0.0, 0.0},       // too quiet to count
        {kNaN, -3.0f, 0, 0, 0.0, 0.0, 0, 0.0, 0.0},         // not a level
        {kInf, -3.0f, 0, 0, 0.0, 0.0, 0, 0.0, 0.0},
        {-20.0f, kNaN, 0, 0, 0.0, 0.0, 0, 0.0, 0.0},        // not a gain
        {-20.0f, -kInf, 0, 0, 0.0, 0.0, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " gain " << c.gain);
        HearingHistoryBucket b;
        Sonvari::HearingHistoryRow untouched;
        untouched.n = 77;
        EXPECT_FALSE(b.add(kT0 + 5, c.level, c.gain, untouched));
        EXPECT_EQ(untouched.n, 77);
        EXPECT_EQ(b.started, c.n > 0);
        EXPECT_EQ(b.n, c.n);
        EXPECT_EQ(b.cutN, c.cutN);
        EXPECT_DOUBLE_EQ(b.cutSum, c.cutSum);
        EXPECT_DOUBLE_EQ(b.maxCut, c.maxCut);
        EXPECT_EQ(b.loudN, c.loudN);
        EXPECT_DOUBLE_EQ(b.loudCutSum, c.loudCutSum);
        EXPECT_DOUBLE_EQ(b.loudMaxCut, c.loudMaxCut);
        EXPECT_EQ(b.loudEp, c.loudN);  // the first loud sample always opens an episode
        if (c.n > 0) {
            EXPECT_DOUBLE_EQ(b.eIn, std::pow(10.0, c.level / 10.0));
            EXPECT_DOUBLE_EQ(b.eOut, std::pow(10.0, (c.level + c.gain) / 10.0));
        }
    }
}

TEST(HearingHistoryBucket, QuarterHoursAndLoudEpisodes) {
    HearingHistoryBucket b;
    Sonvari::HearingHistoryRow done;
    // Loud samples 1000 ms apart make one episode, 1001 ms apart a new one.
    EXPECT_FALSE(b.add(kT0 + kQuarter - 2501, -5.0f, -2.0f, done));
    EXPECT_FALSE(b.add(kT0 + kQuarter - 1501, -5.0f, -2.0f, done));
    EXPECT_FALSE(b.add(kT0 + kQuarter - 500, -5.0f, -2.0f, done));
    EXPECT_EQ(b.loudEp, 2);
    EXPECT_EQ(b.ms, kT0);

    // The exact quarter-hour start belongs to the new quarter and closes the
    // old one; the episode running across it counts where it began.
    EXPECT_TRUE(b.add(kT0 + kQuarter, -5.0f, -2.0f, done));
    EXPECT_EQ(done.ms, kT0);
    EXPECT_EQ(done.n, 3);
    EXPECT_EQ(done.loudN, 3);
    EXPECT_EQ(done.loudEp, 2);
    EXPECT_EQ(b.ms, kT0 + kQuarter);
    EXPECT_EQ(b.n, 1);
    EXPECT_EQ(b.loudN, 1);
    EXPECT_EQ(b.loudEp, 0);

    // A skipped sample in a later quarter changes nothing, not even the quarter.
    EXPECT_FALSE(b.add(kT0 + 3 * kQuarter, -70.0f, 0.0f, done));
    EXPECT_EQ(b.ms, kT0 + kQuarter);
}

namespace {

class HearingHistoryFile : public svtest::HostRootTest {
protected:
    std::filesystem::path file() const { return root() / "hearing_history.csv"; }

    // One row appended by a fresh writer, as one writer-thread run does.
    void appendOneRow() {
        HearingHistoryWriter w(histtest::qpath(file()));
        Sonvari::HearingHistoryRow row;
        row.ms = kT0;
        row.n = 3;
        row.eIn = 0.5;
        w.appendRow(row);
    }

    const std::string header = std::string(kHearingHistoryHeader) + "\n";
    const std::string row = "1765699200000,3,0.5,0,0,0.00,0.00,0,0.00,0.00,0\n";
};

}  // namespace

TEST_F(HearingHistoryFile, HeaderAndLineEndOnlyWhereNeeded) {
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        std::string after;
    };
    const std::string h = kHearingHistoryHeader;
    const Case cases[] = {
        {"no file", false, "", header + row},
        {"empty file", true, "", header + row},
        {"current header", true, header + row, header + row + row},
        {"header with CR", true, h + "\r\n" + row, h + "\r\n" + row + row},
        {"cut last line", true, header + "1765699200000,3,0.", header + "1765699200000,3,0.\n" + row},
        {"older header", true, "svhist0,ms,n\n1,2\n", "svhist0,ms,n\n1,2\n" + header + row},
        {"no header", true, "garbage\n", "garbage\n" + header + row},
        {"current header then another", true, header + row + "svhist2,ms\n",
         header + row + "svhist2,ms\n" + header + row},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        if (c.exists) histtest::writeAll(file(), c.before);
        appendOneRow();
        EXPECT_EQ(histtest::readAll(file()), c.after);
    }
}

TEST_F(HearingHistoryFile, FlushWritesTheOpenQuarterAndEmptyOnesNothing) {
    // Two writer runs inside one quarter hour leave two lines with its start.
    for (int run = 0; run < 2; ++run) {
        HearingHistoryWriter w(histtest::qpath(file()));
        Sonvari::HearingHistoryRow unused;
        for (int i = 0; i < 1200; ++i) w.bucket.add(kT0 + 120000.0 * run + i * 100.0, -30.0f, 0.0f, unused);
        w.bucket.add(kT0 + 1000.0, -80.0f, 0.0f, unused);  // too quiet: not counted
    }
    // A run whose samples were all too quiet adds nothing.
    {
        HearingHistoryWriter w(histtest::qpath(file()));
        Sonvari::HearingHistoryRow unused;
        w.bucket.add(kT0, -61.0f, 0.0f, unused);
    }
    const auto lines = histtest::lines(histtest::readAll(file()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHearingHistoryHeader);
    EXPECT_EQ(lines[1], lines[2]);
    EXPECT_EQ(lines[1].rfind("1765699200000,1200,", 0), 0u) << lines[1];
}

TEST_F(HearingHistoryFile, UnopenableFileDropsRowsQuietly) {
    std::filesystem::create_directory(file());  // a folder where the file should be
    HearingHistoryWriter w(histtest::qpath(file()));
    Sonvari::HearingHistoryRow row;
    row.n = 1;
    w.appendRow(row);
    EXPECT_TRUE(w.openFailed);
    EXPECT_FALSE(w.open());
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}
