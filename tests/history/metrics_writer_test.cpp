// The statistics writer thread: "telemetry.csv" and "hearing_history.csv" as
// one run leaves them, read back; rotation, set-aside and damaged files.
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_stats.h"
#include "history/hearing_history.h"
#include "history/metrics_csv.h"
#include "history_test_support.h"
#include "platform/knownfolders.h"
#include "platform/time.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStartMs = 1765699200000;  // a quarter-hour start
constexpr std::int64_t kQuarterMs = 900000;
const std::string kHeader = kEngineStatsCsvHeader;

// 30 blocks of cut audio, then 20 blocks of loud boosted audio in the next
// quarter hour.
std::vector<EngineStatsRecord> sessionRecords() {
    std::vector<EngineStatsRecord> out;
    for (int i = 0; i < 50; ++i) {
        EngineStatsRecord r;
        const bool second = i >= 30;
        r.ms = second ? kStartMs + kQuarterMs + (i - 30) * 100 : kStartMs + i * 100;
        r.lufsM = second ? -10.0f : -20.04f;
        r.lufsS = -21.25f;
        r.gain = second ? 1.5f : -3.004f;
        r.target = -18.0f;
        r.padMin = -1.0f;
        r.burst = 0.125f;
        r.dropped = 7;
        r.sessN = -1;
        out.push_back(r);
    }
    return out;
}

class MetricsWriter : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        folder = root() / "AppData" / "Sonvari";
        csv = folder / "telemetry.csv";
        fs::create_directories(folder);
    }

    // One writer-thread run over `records` (pushed before it starts, so the
    // stop must write all of them).
    void run(const std::vector<EngineStatsRecord>& records) {
        EngineStatsRing ring;
        ring.prepare(histtest::qpath(csv), nullptr);
        for (const EngineStatsRecord& r : records) ASSERT_TRUE(ring.push(r));
        ASSERT_TRUE(ring.start());
        ring.stop();
        EXPECT_EQ(ring.readCount(), records.size());
    }

    std::vector<std::string> csvLines(const fs::path& p) const { return histtest::lines(histtest::readAll(p)); }

    // "yyyyMMdd-HHmmss" of the frozen host clock, as the writer names files.
    static std::string stamp() {
        SYSTEMTIME t{};
        GetLocalTime(&t);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                      t.wSecond);
        return buf;
    }

    fs::path folder;
    fs::path csv;
};

}  // namespace

TEST_F(MetricsWriter, RunWritesRowsAndQuarterHoursThatReadBack) {
    for (bool german : {false, true}) {
        SCOPED_TRACE(german ? "German locale" : "C locale");
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::unique_ptr<histtest::GermanLocale> locale;
        if (german) {
            locale = std::make_unique<histtest::GermanLocale>();
            EXPECT_TRUE(locale->active());
        }
        run(sessionRecords());

        // The metrics file: header, one CR LF line per record, values as written.
        const std::string text = histtest::readAll(csv);
        const auto lines = histtest::lines(text);
        ASSERT_EQ(lines.size(), 51u);
        EXPECT_EQ(lines[0], kHeader);
        EXPECT_EQ(text.substr(kHeader.size(), 2), "\r\n");
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        const auto records = sessionRecords();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto f = histtest::fields(lines[i + 1]);
            ASSERT_EQ(f.size(), 37u) << lines[i + 1];
            EXPECT_EQ(histtest::number(f[0]), static_cast<double>(records[i].ms));
            EXPECT_EQ(histtest::number(f[1]), i < 30 ? -20.0 : -10.0);  // lufsM
            EXPECT_EQ(histtest::number(f[2]), -21.2);                   // lufsS, %.1f of -21.25 rounds to even
            EXPECT_EQ(histtest::number(f[5]), i < 30 ? -3.0 : 1.5);     // gain
            EXPECT_EQ(f[15], "0.125");
            EXPECT_EQ(f[19], "-1.0");
        }

        // The history: the closed quarter hour and the one open at the stop.
        const auto hist = csvLines(folder / "hearing_history.csv");
        ASSERT_EQ(hist.size(), 3u);
        EXPECT_EQ(hist[0], kHearingHistoryHeader);
        const auto q1 = histtest::fields(hist[1]);
        const auto q2 = histtest::fields(hist[2]);
        ASSERT_EQ(q1.size(), 11u);
        ASSERT_EQ(q2.size(), 11u);
        EXPECT_EQ(histtest::number(q1[0]), static_cast<double>(kStartMs));
        EXPECT_EQ(histtest::number(q1[1]), 30);
        // Energies carry seven significant digits.
        EXPECT_NEAR(histtest::number(q1[2]), 30 * std::pow(10.0, -2.0), 1e-7);  // eIn
        EXPECT_NEAR(histtest::number(q1[3]), 30 * std::pow(10.0, -2.3), 1e-7);  // eOut
        EXPECT_EQ(histtest::number(q1[4]), 30);    // cutN
        EXPECT_EQ(histtest::number(q1[5]), 90.0);  // cutSum
        EXPECT_EQ(histtest::number(q1[6]), 3.0);   // maxCut
        EXPECT_EQ(histtest::number(q2[0]), static_cast<double>(kStartMs + kQuarterMs));
        EXPECT_EQ(histtest::number(q2[1]), 20);
        EXPECT_EQ(histtest::number(q2[4]), 0);      // a boost is no cut
        EXPECT_EQ(histtest::number(q2[7]), 20);     // loudN
        EXPECT_EQ(histtest::number(q2[8]), -30.0);  // loudCutSum
        EXPECT_EQ(histtest::number(q2[10]), 1);     // one loud episode
    }
}

TEST_F(MetricsWriter, ListeningHistoryGetsRoundedLevelAndGain) {
    // -23.04 LUFS and -5.005 dB reach the history as -23.0 and -5.01 (halves
    // away from zero in single precision).
    EngineStatsRecord r;
    r.ms = kStartMs;
    r.lufsM = -23.04f;
    r.gain = -5.005f;
    run({r});
    const auto f = histtest::fields(csvLines(folder / "hearing_history.csv").at(1));
    EXPECT_EQ(f[5], "5.01");  // cutSum
    EXPECT_NEAR(histtest::number(f[2]), std::pow(10.0, -2.3), 1e-9);
    EXPECT_NEAR(histtest::number(f[3]), std::pow(10.0, (-23.0 - 5.01) / 10.0), 1e-9);
}

TEST_F(MetricsWriter, FullRingIsWrittenWholeOnStop) {
    std::vector<EngineStatsRecord> records(512);
    for (std::size_t i = 0; i < records.size(); ++i) records[i].ms = kStartMs + static_cast<std::int64_t>(i) * 100;
    EngineStatsRing ring;
    ring.prepare(histtest::qpath(csv), nullptr);
    for (const auto& r : records) ASSERT_TRUE(ring.push(r));
    EXPECT_FALSE(ring.push(records.front()));  // the 513th
    ASSERT_TRUE(ring.start());
    ring.stop();
    EXPECT_EQ(csvLines(csv).size(), 513u);
    EXPECT_EQ(ring.droppedCount(), 1u);
}

TEST_F(MetricsWriter, NextSessionOnTheSameRingEndsTheLastWriterFirst) {
    const fs::path other = root() / "Other" / "telemetry.csv";
    EngineStatsRing ring;
    ring.prepare(histtest::qpath(csv), nullptr);
    ASSERT_TRUE(ring.start());
    EXPECT_FALSE(ring.start());  // one writer per ring
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.push(sessionRecords()[i]));
    ring.prepare(histtest::qpath(other), nullptr);  // no stop in between
    EXPECT_EQ(csvLines(csv).size(), 6u);
    ASSERT_TRUE(ring.start());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.push(sessionRecords()[i]));
    ring.stop();
    EXPECT_EQ(csvLines(other).size(), 4u);
}

TEST_F(MetricsWriter, EndsByItselfWhenTheEngineStops) {
    std::atomic<bool> running{false};
    EngineStatsRing ring;
    ring.prepare(histtest::qpath(csv), &running);
    EngineStatsRecord r;
    r.ms = kStartMs;
    r.lufsM = -20.0f;
    ASSERT_TRUE(ring.push(r));
    ASSERT_TRUE(ring.start());
    // The history row appears only when the thread ends.
    EXPECT_TRUE(svtest::waitFor([&] { return fs::exists(folder / "hearing_history.csv"); }, 20000));
    EXPECT_EQ(csvLines(csv).size(), 2u);
}

TEST_F(MetricsWriter, ExistingFileIsContinuedOrSetAside) {
    sv::host::TestClock clock;  // the set-aside name carries the local time
    const std::string row = "1765699200000,-20.0\r\n";
    struct Case {
        const char* name;
        std::string before;
        bool setAside;
        std::string keptStart;  // what the current file starts with afterwards
    };
    const Case cases[] = {
        {"current header", kHeader + "\r\n" + row, false, kHeader + "\r\n" + row},
        {"hold column anywhere", "ms,a,hold,b\r\n" + row, false, "ms,a,hold,b\r\n" + row},
        {"older header", "ms,lufsM,gain\r\n" + row, true, kHeader + "\r\n"},
        {"empty file", "", true, kHeader + "\r\n"},
        {"cut last line", kHeader + "\r\n1765699200000,-2", false, kHeader + "\r\n1765699200000,-2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        histtest::writeAll(csv, c.before);
        run(sessionRecords());

        const fs::path aside = folder / ("telemetry.csv." + stamp() + ".old");
        EXPECT_EQ(fs::exists(aside), c.setAside);
        if (c.setAside) {
            EXPECT_EQ(histtest::readAll(aside), c.before);
        }
        const std::string now = histtest::readAll(csv);
        EXPECT_EQ(now.rfind(c.keptStart, 0), 0u) << now.substr(0, 200);
        const auto lines = histtest::lines(now.substr(c.keptStart.size()));
        ASSERT_EQ(lines.size(), 50u);
        for (const auto& line : lines) EXPECT_EQ(histtest::fields(line).size(), 37u) << line;
    }
}

// The file never grows past 20 MiB: one above it is set aside as
// "telemetry.csv.1" when the writer starts, and while the writer runs a row
// that would take the file past the limit sets it aside first.
TEST_F(MetricsWriter, RotationKeepsTheFileWithinTwentyMebibytes) {
    const std::int64_t limit = 20971520;
    const std::vector<EngineStatsRecord> records = sessionRecords();
    char row[kEngineStatsRowCapacity];
    const std::int64_t firstRow = static_cast<std::int64_t>(formatEngineStatsRow(records[0], row, sizeof row)) + 2;
    // A file of `size` bytes: header, then one filler line up to the size.
    auto fill = [&](std::int64_t size) {
        const std::string head = kHeader + "\r\n";
        histtest::writeAll(csv, head + std::string(static_cast<std::size_t>(size) - head.size() - 2, 'x') + "\r\n");
    };
    struct Case {
        const char* name;
        std::int64_t size;
        std::size_t rowsInPlace;  // rows written to the old file before it is set aside
    };
    const Case cases[] = {
        {"one byte above: set aside at the start", limit + 1, 0},
        {"at the limit: kept at the start, set aside by the first row", limit, 0},
        {"room for one row: it fills the file, the next starts a new one", limit - firstRow, 1},
        {"room for several rows", limit - 5 * 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        histtest::writeAll(folder / "telemetry.csv.1", "older generation\n");
        fill(c.size);
        run(records);

        ASSERT_TRUE(fs::exists(folder / "telemetry.csv.1"));
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(folder / "telemetry.csv.1")), std::max(limit, c.size));
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(csv)), limit);
        const auto setAside = csvLines(folder / "telemetry.csv.1");
        const auto current = csvLines(csv);
        ASSERT_FALSE(current.empty());
        EXPECT_EQ(current.front(), kHeader);
        EXPECT_EQ(setAside.front(), kHeader);
        // Every row is in one of the two files, in order, none lost or cut.
        const std::size_t before = setAside.size() - 2;  // header and filler
        EXPECT_EQ(before + current.size() - 1, records.size());
        if (c.rowsInPlace > 0) {
            EXPECT_EQ(before, c.rowsInPlace);
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(folder / "telemetry.csv.1")), limit);
        }
        for (std::size_t i = 1; i < current.size(); ++i) EXPECT_EQ(histtest::fields(current[i]).size(), 37u);
    }
    // A file cut in the middle of a row gets its line end with the next row,
    // and only when that row still fits.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fill(limit - firstRow - 1);
    std::string text = histtest::readAll(csv);
    text.resize(text.size() - 2);  // the filler line loses its line end
    histtest::writeAll(csv, text);
    run({records[0]});
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(csv)), limit - 1);
    EXPECT_EQ(histtest::readAll(csv).substr(text.size(), 2), "\r\n");
}

TEST_F(MetricsWriter, RotationThatCannotRenameKeepsTheOldData) {
    sv::host::TestClock clock;
    // A folder in the way of "telemetry.csv.1" that cannot be removed.
    fs::create_directories(folder / "telemetry.csv.1");
    histtest::writeAll(folder / "telemetry.csv.1" / "keep", "x");
    histtest::writeAll(csv, kHeader + "\r\nold row\r\n");
    fs::resize_file(csv, 20971521);
    run(sessionRecords());

    const fs::path aside = folder / ("telemetry.csv." + stamp() + ".1");
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), 20971521u);
    EXPECT_EQ(histtest::readAll(aside).substr(0, kHeader.size() + 9), kHeader + "\r\nold row");
    EXPECT_TRUE(fs::exists(folder / "telemetry.csv.1" / "keep"));
    EXPECT_EQ(csvLines(csv).size(), 51u);
}

// A name in the way of "telemetry.csv.1" that never goes: every rotation,
// at a start or while the writer runs, sets the old generation aside under a
// fresh name, and of those only the newest two stay.
TEST_F(MetricsWriter, SetAsideGenerationsAreBoundedWhenTheUsualNameIsBlocked) {
    sv::host::TestClock clock;
    const auto stampedGenerations = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.rfind("telemetry.csv.", 0) == 0 && name.size() > 16 && name.substr(name.size() - 2) == ".1" &&
                name != "telemetry.csv.1")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto block = [this] {
        fs::remove_all(folder);
        fs::create_directories(folder / "telemetry.csv.1");
        histtest::writeAll(folder / "telemetry.csv.1" / "keep", "x");
        // Files that only look alike are not the writer's to remove.
        fs::create_directories(folder / "telemetry.csv.20000101-000000.1");
        histtest::writeAll(folder / "telemetry.csv.backup", "mine");
    };

    // At every start.
    block();
    std::vector<std::string> made;
    for (int start = 0; start < 6; ++start) {
        clock.advanceMs(1000);
        histtest::writeAll(csv, kHeader + "\r\nstart " + std::to_string(start) + "\r\n");
        fs::resize_file(csv, 20971521);
        run(sessionRecords());
        made.push_back("telemetry.csv." + stamp() + ".1");
    }
    EXPECT_EQ(stampedGenerations(), (std::vector<std::string>{made[4], made[5]}));
    EXPECT_EQ(histtest::readAll(folder / made[5]).substr(kHeader.size() + 2, 7), "start 5");
    EXPECT_EQ(histtest::readAll(folder / made[4]).substr(kHeader.size() + 2, 7), "start 4");
    EXPECT_TRUE(fs::exists(folder / "telemetry.csv.1" / "keep"));
    EXPECT_TRUE(fs::is_directory(folder / "telemetry.csv.20000101-000000.1"));
    EXPECT_EQ(histtest::readAll(folder / "telemetry.csv.backup"), "mine");
    EXPECT_EQ(csvLines(csv).size(), 51u);

    // While the writer runs: a small limit makes each row a generation, several
    // within one second among them (fresh names "-2", "-3").
    block();
    char row[kEngineStatsRowCapacity];
    const std::vector<EngineStatsRecord> records = sessionRecords();
    const std::int64_t rowBytes = static_cast<std::int64_t>(formatEngineStatsRow(records[0], row, sizeof row)) + 2;
    // Room for one row: each further row sets the file aside first.
    MetricsFile file(histtest::qpath(csv), static_cast<std::int64_t>(kHeader.size()) + 2 + rowBytes);
    ASSERT_TRUE(file.openForAppend());
    for (int i = 0; i < 12; ++i) {
        if (i % 3 == 0) clock.advanceMs(1000);
        const std::size_t length = formatEngineStatsRow(records[static_cast<std::size_t>(i)], row, sizeof row - 2);
        row[length] = '\r';
        row[length + 1] = '\n';
        file.write(row, static_cast<qint64>(length + 2));
    }
    file.close();
    const std::string last = stamp();
    // The last second's three generations: ".1", "-2.1", "-3.1"; the newest two stay.
    EXPECT_EQ(stampedGenerations(), (std::vector<std::string>{"telemetry.csv." + last + "-2.1",
                                                              "telemetry.csv." + last + "-3.1"}));
    EXPECT_EQ(csvLines(csv).size(), 2u);
    EXPECT_TRUE(fs::exists(folder / "telemetry.csv.1" / "keep"));
    EXPECT_EQ(histtest::readAll(folder / "telemetry.csv.backup"), "mine");
}

TEST_F(MetricsWriter, SetAsideThatCannotMoveTheFileWritesAFreshOne) {
    sv::host::TestClock clock;
    // Every name the old file could move to is taken by a folder.
    const std::string base = "telemetry.csv." + stamp();
    fs::create_directories(folder / (base + ".old"));
    for (int k = 2; k <= 9; ++k) fs::create_directories(folder / (base + "-" + std::to_string(k) + ".old"));
    const std::string before = "ms,lufsM,gain\r\n1,2,3\r\n";
    histtest::writeAll(csv, before);
    run(sessionRecords());

    EXPECT_EQ(histtest::readAll(csv), before);  // untouched, nothing deleted
    const auto fresh = csvLines(folder / (base + ".csv"));
    ASSERT_EQ(fresh.size(), 51u);
    EXPECT_EQ(fresh.front(), kHeader);
    EXPECT_EQ(histtest::fields(fresh.back()).size(), 37u);
}

TEST_F(MetricsWriter, MetricsPathIsInTheProgramsRoamingAppDataFolder) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string savedValue = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", (root() / "Roaming").c_str(), 1);
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    const auto roaming = sv::host::knownFolder(FOLDERID_RoamingAppData);
    ASSERT_TRUE(roaming.has_value());
    EXPECT_EQ(fs::path(metricsCsvPath().toStdString()), *roaming / "Sonvari" / "Sonvari" / "telemetry.csv");
    if (saved) ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}
