/*
 * Turns 0.1 s loudness and gain samples into quarter-hour CSV lines. HearingHistoryBucket::add
 * sums each sample into the open quarter hour and hands back the finished row once a sample falls
 * in another one. formatHearingHistoryRow writes a row, locale-free, into a fixed buffer.
 * HearingHistoryWriter appends rows, adding the header when the file's last one differs, and its
 * flush() writes the open bucket and closes the file.
 */
#include "history/hearing_history.h"

#include <QByteArray>

#include <charconv>
#include <cmath>

const char kHearingHistoryHeader[] = "svhist1,ms,n,eIn,eOut,cutN,cutSum,maxCut,loudN,loudCutSum,loudMaxCut,loudEp";

namespace {

// Comma-separated numbers into a caller's buffer; std::to_chars ignores the
// locale and follows printf's "%.Nf" / "%.Ng" rounding and forms.
class LineWriter {
public:
    LineWriter(char* out, std::size_t size) : pos_(out), end_(out + size), begin_(out) {}

    void integer(std::int64_t value) {
        if (!separate()) return;
        auto [ptr, ec] = std::to_chars(pos_, end_, value);
        advance(ptr, ec);
    }
    void fixed(double value, int decimals) {
        if (!separate()) return;
        auto [ptr, ec] = std::to_chars(pos_, end_, value, std::chars_format::fixed, decimals);
        advance(ptr, ec);
    }
    void general(double value, int digits) {
        if (!separate()) return;
        auto [ptr, ec] = std::to_chars(pos_, end_, value, std::chars_format::general, digits);
        advance(ptr, ec);
    }
    std::size_t finish() const { return ok_ ? static_cast<std::size_t>(pos_ - begin_) : 0; }

private:
    // Puts a comma before every field but the first; once space runs out or a conversion fails,
    // every later call does nothing and finish() returns 0.
    bool separate() {
        if (!ok_) return false;
        if (first_) {
            first_ = false;
            return true;
        }
        if (pos_ == end_) return ok_ = false;
        *pos_++ = ',';
        return true;
    }
    void advance(char* ptr, std::errc ec) {
        if (ec != std::errc()) ok_ = false;
        else pos_ = ptr;
    }

    char* pos_;
    char* end_;
    char* begin_;
    bool first_ = true;
    bool ok_ = true;
};

// The quarter hour's start as the file's integer; truncation, as the column
// has always been written, and 0 for a time no 64-bit integer can hold.
std::int64_t msColumn(double ms) {
    // 9.2e18 is just under the int64 maximum of about 9.22e18, so the cast below stays defined.
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(ms);
}

}  // namespace

std::size_t formatHearingHistoryRow(const Sonvari::HearingHistoryRow& row, char* out, std::size_t size) noexcept {
    LineWriter w(out, size);
    w.integer(msColumn(row.ms));
    w.integer(row.n);
    w.general(row.eIn, 7);
    w.general(row.eOut, 7);
    w.integer(row.cutN);
    w.fixed(row.cutSum, 2);
    w.fixed(row.maxCut, 2);
    w.integer(row.loudN);
    w.fixed(row.loudCutSum, 2);
    w.fixed(row.loudMaxCut, 2);
    w.integer(row.loudEp);
    return w.finish();
}

bool HearingHistoryBucket::add(double sampleMs, float levelLufs, float gainDb, Sonvari::HearingHistoryRow& finished) {
    // A non-finite gain would turn the quarter hour's sums into inf or NaN for
    // good, so it is skipped like a non-finite level.
    if (!std::isfinite(levelLufs) || !std::isfinite(gainDb) || !std::isfinite(sampleMs)) return false;
    if (!(levelLufs > -60.0f)) return false;

    // Rounds down to the quarter hour: 1000950000 / 900000 = 1112.17, floor 1112, start
    // 1000800000.
    const double start = std::floor(sampleMs / kQuarterHourMs) * kQuarterHourMs;
    bool closed = false;
    if (!started || start != ms) {
        if (started) {
            // Copies only the row part; started and lastLoudMs belong to the bucket, and the reset
            // below leaves them untouched too.
            finished = static_cast<const Sonvari::HearingHistoryRow&>(*this);
            closed = true;
        }
        static_cast<Sonvari::HearingHistoryRow&>(*this) = Sonvari::HearingHistoryRow{};
        ms = start;
        started = true;
    }

    const double level = levelLufs;
    const double gain = gainDb;
    // A sample at -20 LUFS adds 0.01 to eIn; with a gain of -6 dB it adds 10^-2.6, about 0.0025,
    // to eOut.
    eIn += std::pow(10.0, level / 10.0);
    eOut += std::pow(10.0, (gain + level) / 10.0);
    ++n;
    // A boost makes cut negative, so it never lifts maxCut above its 0 start, but loudCutSum still
    // adds it.
    const double cut = -gain;
    if (cut > maxCut) maxCut = cut;
    if (cut >= 1.0) {
        ++cutN;
        cutSum += cut;
    }
    if (level > -12.0) {
        // lastLoudMs starts at -1e18, so the first loud sample opens an episode; gaps of 1000 ms
        // or less continue one, across quarter hours too.
        if (sampleMs - lastLoudMs > 1000.0) ++loudEp;
        ++loudN;
        loudCutSum += cut;
        lastLoudMs = sampleMs;
        if (cut > loudMaxCut) loudMaxCut = cut;
    }
    return closed;
}

HearingHistoryWriter::HearingHistoryWriter(const QString& historyPath) : path(historyPath) {}

HearingHistoryWriter::~HearingHistoryWriter() { flush(); }

bool HearingHistoryWriter::open() {
    if (file.isOpen()) return true;
    // A failed open is remembered, so the rest of this writer's life skips the file.
    if (openFailed) return false;

    bool empty = true;
    bool needsLineFeed = false;
    QByteArray lastHeader;
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            const QByteArray all = existing.readAll();
            if (!all.isEmpty()) {
                empty = false;
                needsLineFeed = !all.endsWith('\n');
                // The last occurrence of "svhist" marks the newest header; its line, trimmed of
                // spaces and any carriage return, is compared with the current header.
                const qsizetype at = all.lastIndexOf("svhist");
                if (at >= 0) {
                    const qsizetype end = all.indexOf('\n', at);
                    lastHeader = all.mid(at, end < 0 ? -1 : end - at).trimmed();
                }
            }
        }
    }

    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        openFailed = true;
        return false;
    }
    if (needsLineFeed) file.write("\n", 1);
    if (!empty && lastHeader == QByteArray(kHearingHistoryHeader)) return true;
    file.write(kHearingHistoryHeader);
    file.write("\n", 1);
    return true;
}

void HearingHistoryWriter::appendRow(const Sonvari::HearingHistoryRow& row) {
    if (row.n <= 0) return;
    if (!open()) return;
    char line[kHearingHistoryRowCapacity];
    // One byte less than the buffer keeps room for the line feed; a length of 0 means the row did
    // not fit and is dropped.
    const std::size_t length = formatHearingHistoryRow(row, line, sizeof line - 1);
    if (length == 0) return;
    line[length] = '\n';
    // One write per row, flushed at once, so a reader never sees half a row
    // for long and a crash loses at most the quarter hour in progress.
    file.write(line, static_cast<qint64>(length + 1));
    file.flush();
}

void HearingHistoryWriter::flush() {
    if (bucket.started) {
        // Cleared first so a second flush() writes nothing more; the bucket is passed as its row
        // part.
        bucket.started = false;
        appendRow(bucket);
    }
    if (file.isOpen()) {
        file.flush();
        file.close();
    }
}
