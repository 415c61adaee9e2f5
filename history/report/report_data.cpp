/*
 * Parses the metrics and quarter-hour history CSV files into ReportTick and HearingHistoryRow
 * vectors, and runs report loading and period computation on worker threads. Text is cut into
 * complete lines, either from a whole string (forEachLine) or block by block from a file
 * (forEachFileLine). Each line goes to a parser that finds its columns by name in a header line
 * and turns each numeric row into a record, skipping rows that are cut short, not finite or fail
 * the usability checks. loadReportFiles reads "telemetry.csv.1" and then "telemetry.csv" into one
 * bounded buffer that keeps the newest items, then sorts by time. ReportLoader stamps each start
 * and prepare with a generation and hands on a result only when no newer call of the same kind
 * followed.
 */
#include "history/report/report_data.h"

#include <QFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "app/worker_threads.h"
#include "history/report/report_stats.h"

using Sonvari::HearingHistoryRow;
using Sonvari::ReportTick;

namespace {

// Calls `line` for every complete, non-empty line (without "\r\n"). The text
// after the last line feed is a line still being written, or cut off, and is
// left out.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& line) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        // A tail without '\n' ends the scan: "a\r\nb" yields only "a". Only a single '\r' before
        // the '\n' is removed.
        if (end == std::string_view::npos) return;
        std::string_view l = text.substr(pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!l.empty()) line(l);
        pos = end + 1;
    }
}

// Stops once `limit` fields are taken, and the rest of the line is dropped: "1,2,3,4" with limit 2
// gives "1" and "2". An empty line gives one empty field.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t limit = SIZE_MAX) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (fields.size() < limit) {
        const std::size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(pos));
            break;
        }
        fields.push_back(line.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return fields;
}

std::size_t countFields(std::string_view line) {
    // The number of commas plus one: "1,2,3" gives 3, and an empty line gives 1.
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

enum class Read { Missing, Ok, NonFinite };

// The number at the start of a field, as far as it reads as one ("12abc"
// gives 12), with "." as decimal point in every locale.
Read readNumber(std::string_view field, double& value) {
    const char* p = field.data();
    const char* end = p + field.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // A leading '+' is skipped, since from_chars does not accept it, but only when a non-sign
    // follows; "+-5" and "++5" stay unread and give Missing.
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
    // chars_format::general reads fixed and scientific forms without using the locale. A text such
    // as "inf" or "nan" is read and then reported as NonFinite below.
    auto [stop, ec] = std::from_chars(p, end, value, std::chars_format::general);
    if (stop == p) return Read::Missing;
    // An out-of-range value such as "1e999" counts as NonFinite, not Missing, so a history row
    // holding one is rejected even in an optional column.
    if (ec == std::errc::result_out_of_range) return Read::NonFinite;
    if (ec != std::errc()) return Read::Missing;
    return std::isfinite(value) ? Read::Ok : Read::NonFinite;
}

bool startsLikeNumber(std::string_view line) {
    // front() needs a non-empty line, and both line readers only pass non-empty lines on. Header
    // text, or a line that begins with a space, fails this check.
    const char c = line.front();
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

// A count of the history file as a 64-bit integer (truncated); false when no
// such integer holds it.
bool toCount(double v, std::int64_t& out) {
    // The negated test also rejects NaN, and the bound stays below the int64 limit. The cast
    // truncates toward zero: 3.9 gives 3, and -2.5 gives -2.
    if (!(std::fabs(v) < 9.0e18)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// Keeps the last `cap` items pushed (the newest, as the files grow by
// appending), in their order.
template <typename T>
class NewestKept {
public:
    // A cap of 0 is treated as 1, so the modulo in push_back never divides by zero.
    NewestKept(std::vector<T>& out, std::size_t cap) : out_(out), cap_(cap == 0 ? 1 : cap) {}
    void push_back(const T& item) {
        if (out_.size() < cap_) {
            out_.push_back(item);
            return;
        }
        // Once full, the oldest item is overwritten, and next_ moves to the new oldest. With cap
        // 3, pushing a..e leaves [d,e,c] and next_ = 2.
        out_[next_] = item;
        next_ = (next_ + 1) % cap_;
    }
    // Puts the kept items back in the order they came.
    void finish() {
        // In the example above, [d,e,c] rotated at 2 gives [c,d,e]. When the buffer never wrapped,
        // next_ is 0 and nothing moves.
        std::rotate(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(next_), out_.end());
        next_ = 0;
    }

private:
    std::vector<T>& out_;
    std::size_t cap_;
    std::size_t next_ = 0;
};

// Reads a file in blocks and hands on its complete lines (without "\r\n"),
// skipping a line longer than `maxLine` whole. Like forEachLine, the text
// after the last line feed is left out. False when the file does not open.
template <typename Fn>
bool forEachFileLine(const QString& path, std::size_t maxLine, const std::function<bool()>& stop, Fn&& line) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    std::string pending;
    bool skipping = false;  // inside a line that is too long
    std::vector<char> block(64 * 1024);
    for (;;) {
        // The stop hook is checked only between blocks; a stop leaves the rest unread, and the
        // function still returns true.
        if (stop && stop()) break;
        const qint64 n = file.read(block.data(), static_cast<qint64>(block.size()));
        // At end of file, or on a read error, the loop ends and an unterminated line in `pending`
        // is dropped.
        if (n <= 0) break;
        std::string_view chunk(block.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!skipping) {
                // The length is counted with its '\r', before that is removed. With maxLine 10, a
                // 12-byte line is dropped whole, and skipping lasts until its '\n'.
                if (pending.size() + piece.size() > maxLine) {
                    skipping = true;
                    pending.clear();
                } else {
                    pending.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            if (!skipping) {
                std::string_view l(pending);
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                if (!l.empty()) line(l);
            }
            pending.clear();
            skipping = false;
            chunk.remove_prefix(end + 1);
        }
    }
    return true;
}

// The metrics parser, one line at a time.
template <typename Sink>
class TelemetryLines {
public:
    explicit TelemetryLines(Sink& out) : out_(out) {}
    void operator()(std::string_view line) {
        // The first line given is taken as the header, whatever it holds. When a name appears
        // twice, its last column wins.
        if (!haveHeader_) {
            haveHeader_ = true;
            const auto names = splitFields(line);
            headerFields_ = names.size();
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "ms") msAt_ = static_cast<int>(i);
                else if (names[i] == "lufsM") lufsAt_ = static_cast<int>(i);
                else if (names[i] == "gain") gainAt_ = static_cast<int>(i);
            }
            usable_ = msAt_ >= 0 && lufsAt_ >= 0 && gainAt_ >= 0;
            return;
        }
        if (!usable_ || !startsLikeNumber(line)) return;
        // A row with fewer fields than the header was cut short; extra fields are accepted.
        if (countFields(line) < headerFields_) return;  // cut short
        // Only the fields up to the furthest needed column are split off.
        const std::size_t needed = static_cast<std::size_t>(std::max({msAt_, lufsAt_, gainAt_})) + 1;
        const auto fields = splitFields(line, needed);
        if (fields.size() < needed) return;
        double ms = 0, lufs = 0, gain = 0;
        if (readNumber(fields[msAt_], ms) != Read::Ok || readNumber(fields[lufsAt_], lufs) != Read::Ok ||
            readNumber(fields[gainAt_], gain) != Read::Ok)
            return;
        ReportTick tick{ms, static_cast<float>(lufs), static_cast<float>(gain)};
        // Loudness must be above -60 LUFS before reportTickUsable is asked.
        if (!(tick.lufsM > -60.0f) || !reportTickUsable(tick)) return;
        out_.push_back(tick);
    }

private:
    Sink& out_;
    bool haveHeader_ = false;
    int msAt_ = -1, lufsAt_ = -1, gainAt_ = -1;
    std::size_t headerFields_ = 0;
    bool usable_ = false;
};

// The history parser, one line at a time. A line may lack the optional
// columns of its header: they read as 0.
template <typename Sink>
class HistoryLines {
public:
    explicit HistoryLines(Sink& out) : out_(out) { std::fill(std::begin(column_), std::end(column_), -1); }
    void operator()(std::string_view line) {
        // Any "svhist" line restarts the column map, so each header governs the rows after it. Its
        // first field is the tag and data rows carry none: "svhist,ms,n,eIn,eOut" puts ms at
        // column 0 and n at column 1.
        if (line.size() >= 6 && line.substr(0, 6) == "svhist") {
            std::fill(std::begin(column_), std::end(column_), -1);
            const auto names = splitFields(line);
            for (std::size_t k = 1; k < names.size(); ++k)
                for (int f = 0; f < FieldCount; ++f)
                    if (names[k] == kNames[f]) column_[f] = static_cast<int>(k - 1);
            usable_ = column_[Ms] >= 0 && column_[N] >= 0 && column_[EIn] >= 0 && column_[EOut] >= 0;
            return;
        }
        // Rows before any usable header are ignored.
        if (!usable_ || !startsLikeNumber(line)) return;
        // At most 24 fields are split, so a column at index 24 or beyond counts as absent.
        const auto fields = splitFields(line, kMaxFieldsRead);
        double values[FieldCount] = {};
        for (int f = 0; f < FieldCount; ++f) {
            // This relies on the enum order: Ms, N, EIn and EOut come first and are the required
            // columns.
            const bool required = f <= EOut;
            const int at = column_[f];
            if (at < 0 || static_cast<std::size_t>(at) >= fields.size()) {
                if (required) return;
                continue;
            }
            const Read read = readNumber(fields[at], values[f]);
            // A non-finite value rejects the whole row, even in an optional column; an unreadable
            // optional value counts as 0.
            if (read == Read::NonFinite) return;
            if (read == Read::Missing) {
                if (required) return;
                values[f] = 0.0;
            }
        }
        HearingHistoryRow row;
        row.ms = values[Ms];
        row.eIn = values[EIn];
        row.eOut = values[EOut];
        row.cutSum = values[CutSum];
        row.maxCut = values[MaxCut];
        row.loudCutSum = values[LoudCutSum];
        row.loudMaxCut = values[LoudMaxCut];
        if (!toCount(values[N], row.n) || !toCount(values[CutN], row.cutN) || !toCount(values[LoudN], row.loudN) ||
            !toCount(values[LoudEp], row.loudEp))
            return;
        // Time, count and both energies must be positive; any other row is dropped.
        if (!(row.ms > 0.0 && row.n > 0 && row.eIn > 0.0 && row.eOut > 0.0)) return;
        if (!historyRowUsable(row)) return;
        out_.push_back(row);
    }

private:
    enum Field { Ms, N, EIn, EOut, CutN, CutSum, MaxCut, LoudN, LoudCutSum, LoudMaxCut, LoudEp, FieldCount };
    static constexpr std::string_view kNames[FieldCount] = {"ms",    "n",     "eIn",        "eOut",       "cutN",  "cutSum",
                                                            "maxCut", "loudN", "loudCutSum", "loudMaxCut", "loudEp"};
    static constexpr std::size_t kMaxFieldsRead = 24;
    Sink& out_;
    int column_[FieldCount];
    bool usable_ = false;
};

}  // namespace

// Appends to `ticks` without sorting or a cap.
void parseTelemetryCsv(const std::string& content, std::vector<ReportTick>& ticks) {
    TelemetryLines<std::vector<ReportTick>> lines(ticks);
    forEachLine(content, lines);
}

void parseHearingHistoryCsv(const std::string& content, std::vector<HearingHistoryRow>& rows) {
    HistoryLines<std::vector<HearingHistoryRow>> lines(rows);
    forEachLine(content, lines);
}

void loadReportFiles(const QString& folder, const std::shared_ptr<std::vector<ReportTick>>& ticks,
                     const std::shared_ptr<std::vector<HearingHistoryRow>>& rows, const ReportLoadLimits& limits,
                     const std::function<bool()>& stopRequested) {
    // One buffer serves both files, so the cap applies to their total; reading the previous
    // generation first lets the newest rows win.
    NewestKept<ReportTick> keptTicks(*ticks, limits.maxTicks);
    for (const char* name : {"/telemetry.csv.1", "/telemetry.csv"}) {
        // Each file has its own header.
        TelemetryLines<NewestKept<ReportTick>> lines(keptTicks);
        // The result is ignored: a missing file adds nothing.
        forEachFileLine(folder + QLatin1String(name), limits.maxLineBytes, stopRequested, lines);
    }
    keptTicks.finish();
    // A stable sort keeps rows with equal ms in file order.
    std::stable_sort(ticks->begin(), ticks->end(), [](const ReportTick& a, const ReportTick& b) { return a.ms < b.ms; });
    NewestKept<HearingHistoryRow> keptRows(*rows, limits.maxRows);
    HistoryLines<NewestKept<HearingHistoryRow>> lines(keptRows);
    // A history file that does not open leaves `rows` empty, and the finishing and sorting are
    // skipped.
    if (forEachFileLine(folder + QStringLiteral("/hearing_history.csv"), limits.maxLineBytes, stopRequested, lines)) {
        keptRows.finish();
        std::stable_sort(rows->begin(), rows->end(),
                         [](const HearingHistoryRow& a, const HearingHistoryRow& b) { return a.ms < b.ms; });
    }
}

namespace {

PreparedReport prepareFor(const ReportRequest& request, const std::vector<HearingHistoryRow>& rows,
                          const std::vector<ReportTick>& ticks) {
    return prepareReport(request.period, request.now, request.zone, rows, ticks,
                         request.texts ? *request.texts : i18n_main::strings());
}

// The table is chosen once per process; a worker is handed the one in use.
ReportRequest withTexts(const ReportRequest& request) {
    ReportRequest r = request;
    if (!r.texts) r.texts = &i18n_main::strings();
    return r;
}

}  // namespace

void ReportLoader::start(QObject* context, const QString& folder, const ReportRequest& request, Loaded done) {
    // If start is called again before this load ends, loadGeneration moves on and this result is
    // dropped. For example, load 1 finishing after load 2 began sees 2 and returns.
    const int generation = ++loadGeneration;
    auto ticks = std::make_shared<std::vector<ReportTick>>();
    auto rows = std::make_shared<std::vector<HearingHistoryRow>>();
    auto report = std::make_shared<PreparedReport>();
    // Copies are captured, so the worker reads no loader member while it runs.
    const ReportLoadLimits bounds = limits;
    const std::function<void()> observe = onWorkerThread;
    const ReportRequest asked = withTexts(request);
    Sonvari::startWorker(
        [folder, ticks, rows, report, bounds, observe, asked](const Sonvari::WorkerStop& stop) {
            if (observe) observe();
            loadReportFiles(folder, ticks, rows, bounds, [&stop] { return stop.requested(); });
            // When stopped, the report stays default-constructed; a stopped load is normally
            // already stale.
            if (!stop.requested()) *report = prepareFor(asked, *rows, *ticks);
        },
        context,
        [this, generation, ticks, rows, report, done = std::move(done)] {
            if (loadGeneration != generation) return;
            done(ticks, rows, std::move(*report));
        });
}

void ReportLoader::prepare(QObject* context, SharedTicks ticks, SharedRows rows, const ReportRequest& request,
                           std::function<void(PreparedReport report)> done) {
    // A counter of its own, so a period computation never discards a file load, or the other way
    // round. It ignores the stop request.
    const int generation = ++periodGeneration;
    auto report = std::make_shared<PreparedReport>();
    const std::function<void()> observe = onWorkerThread;
    const ReportRequest asked = withTexts(request);
    Sonvari::startWorker(
        [ticks, rows, report, observe, asked](const Sonvari::WorkerStop&) {
            if (observe) observe();
            *report = prepareFor(asked, *rows, *ticks);
        },
        context,
        [this, generation, report, done = std::move(done)] {
            if (periodGeneration != generation) return;
            done(std::move(*report));
        });
}

// No generation check: the done callback of every run is called.
void ReportLoader::run(QObject* context, std::function<void()> job, std::function<void()> done) {
    const std::function<void()> observe = onWorkerThread;
    Sonvari::startWorker(
        [observe, job = std::move(job)](const Sonvari::WorkerStop&) {
            if (observe) observe();
            job();
        },
        context, std::move(done));
}
