#pragma once
// "hearing_history.csv": one line per quarter hour of listening (energy before
// and after regulation, cuts, loud moments), gathered on the statistics writer
// thread from the cable-mode statistics samples. Lines are only ever appended.
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace Sonvari {

// One quarter hour; the fields in file column order.
struct HearingHistoryRow {
    double ms = 0.0;           // start of the quarter hour, a multiple of 900000
    std::int64_t n = 0;        // samples of 0.1 s
    double eIn = 0.0;          // sum of 10^(L/10)
    double eOut = 0.0;         // sum of 10^((L+g)/10)
    std::int64_t cutN = 0;     // samples cut by at least 1 dB
    double cutSum = 0.0;       // sum of those cuts, dB
    double maxCut = 0.0;       // largest cut, never below 0
    std::int64_t loudN = 0;    // samples above -12 LUFS
    double loudCutSum = 0.0;   // sum of the loud samples' cuts (a boost subtracts)
    double loudMaxCut = 0.0;   // largest cut of a loud sample, never below 0
    std::int64_t loudEp = 0;   // loud episodes that began in this quarter hour
};

}  // namespace Sonvari

// The header line of "hearing_history.csv" (without line end).
extern const char kHearingHistoryHeader[];

// A data line longer than this (with its line end) is dropped rather than cut.
constexpr std::size_t kHearingHistoryRowCapacity = 256;

// One data line without line end, "." decimals whatever the locale. Returns
// the length, or 0 when `size` is too small.
std::size_t formatHearingHistoryRow(const Sonvari::HearingHistoryRow& row, char* out, std::size_t size) noexcept;

// The running quarter hour.
struct HearingHistoryBucket : Sonvari::HearingHistoryRow {
    static constexpr double kQuarterHourMs = 900000.0;

    bool started = false;      // a quarter hour is open
    double lastLoudMs = -1e18; // last loud sample; outlives the quarter hour

    // Counts one sample (time in epoch ms, loudness in LUFS, gain in dB).
    // Samples at -60 LUFS or below, and samples whose loudness or gain is not
    // finite, change nothing. True when the sample opened a new quarter hour
    // while another was open; that one is then copied into `finished`.
    bool add(double ms, float levelLufs, float gainDb, Sonvari::HearingHistoryRow& finished);
};

// Owns "hearing_history.csv" for one run of the statistics writer thread.
class HearingHistoryWriter {
public:
    explicit HearingHistoryWriter(const QString& path);
    // flush(), then releases the file.
    ~HearingHistoryWriter();
    HearingHistoryWriter(const HearingHistoryWriter&) = delete;
    HearingHistoryWriter& operator=(const HearingHistoryWriter&) = delete;

    // Appends one data line (rows without samples are skipped) and flushes at
    // once, opening the file on first use.
    void appendRow(const Sonvari::HearingHistoryRow& row);
    // Ready to append: a line feed after a cut last line and the header when
    // the file's last header differs. False when the file cannot be opened
    // (then every row of this run is dropped).
    bool open();
    // Writes the open quarter hour as it stands and closes the file.
    void flush();

    QString path;
    QFile file;
    bool openFailed = false;
    HearingHistoryBucket bucket;
};
