#include "history/report/report_data.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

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
        if (end == std::string_view::npos) return;
        std::string_view l = text.substr(pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!l.empty()) line(l);
        pos = end + 1;
    }
}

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
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
}

enum class Read { Missing, Ok, NonFinite };

// The number at the start of a field, as far as it reads as one ("12abc"
// gives 12), with "." as decimal point in every locale.
Read readNumber(std::string_view field, double& value) {
    const char* p = field.data();
    const char* end = p + field.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
    auto [stop, ec] = std::from_chars(p, end, value, std::chars_format::general);
    if (stop == p) return Read::Missing;
    if (ec == std::errc::result_out_of_range) return Read::NonFinite;
    if (ec != std::errc()) return Read::Missing;
    return std::isfinite(value) ? Read::Ok : Read::NonFinite;
}

bool startsLikeNumber(std::string_view line) {
    const char c = line.front();
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

// A count of the history file as a 64-bit integer (truncated); false when no
// such integer holds it.
bool toCount(double v, std::int64_t& out) {
    if (!(std::fabs(v) < 9.0e18)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

std::string readWhole(const QString& path, bool& ok) {
    QFile file(path);
    ok = file.open(QIODevice::ReadOnly);
    if (!ok) return {};
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

void parseTelemetryCsv(const std::string& content, std::vector<ReportTick>& ticks) {
    bool haveHeader = false;
    int msAt = -1, lufsAt = -1, gainAt = -1;
    std::size_t headerFields = 0;
    bool usable = false;
    forEachLine(content, [&](std::string_view line) {
        if (!haveHeader) {
            haveHeader = true;
            const auto names = splitFields(line);
            headerFields = names.size();
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "ms") msAt = static_cast<int>(i);
                else if (names[i] == "lufsM") lufsAt = static_cast<int>(i);
                else if (names[i] == "gain") gainAt = static_cast<int>(i);
            }
            usable = msAt >= 0 && lufsAt >= 0 && gainAt >= 0;
            return;
        }
        if (!usable || !startsLikeNumber(line)) return;
        if (countFields(line) < headerFields) return;  // cut short
        const std::size_t needed = static_cast<std::size_t>(std::max({msAt, lufsAt, gainAt})) + 1;
        const auto fields = splitFields(line, needed);
        if (fields.size() < needed) return;
        double ms = 0, lufs = 0, gain = 0;
        if (readNumber(fields[msAt], ms) != Read::Ok || readNumber(fields[lufsAt], lufs) != Read::Ok ||
            readNumber(fields[gainAt], gain) != Read::Ok)
            return;
        ReportTick tick{ms, static_cast<float>(lufs), static_cast<float>(gain)};
        if (!(tick.lufsM > -60.0f) || !reportTickUsable(tick)) return;
        ticks.push_back(tick);
    });
}

void parseHearingHistoryCsv(const std::string& content, std::vector<HearingHistoryRow>& rows) {
    enum Field { Ms, N, EIn, EOut, CutN, CutSum, MaxCut, LoudN, LoudCutSum, LoudMaxCut, LoudEp, FieldCount };
    static constexpr std::string_view kNames[FieldCount] = {"ms",   "n",      "eIn",   "eOut",       "cutN",      "cutSum",
                                                            "maxCut", "loudN", "loudCutSum", "loudMaxCut", "loudEp"};
    constexpr std::size_t kMaxFieldsRead = 24;
    int column[FieldCount];
    std::fill(std::begin(column), std::end(column), -1);
    bool usable = false;
    std::size_t headerFields = 0;

    forEachLine(content, [&](std::string_view line) {
        if (line.size() >= 6 && line.substr(0, 6) == "svhist") {
            std::fill(std::begin(column), std::end(column), -1);
            const auto names = splitFields(line);
            headerFields = names.size() - 1;
            for (std::size_t k = 1; k < names.size(); ++k)
                for (int f = 0; f < FieldCount; ++f)
                    if (names[k] == kNames[f]) column[f] = static_cast<int>(k - 1);
            usable = column[Ms] >= 0 && column[N] >= 0 && column[EIn] >= 0 && column[EOut] >= 0;
            return;
        }
        if (!usable || !startsLikeNumber(line)) return;
        if (countFields(line) < headerFields) return;  // cut short
        const auto fields = splitFields(line, kMaxFieldsRead);
        double values[FieldCount] = {};
        for (int f = 0; f < FieldCount; ++f) {
            const bool required = f <= EOut;
            const int at = column[f];
            if (at < 0 || static_cast<std::size_t>(at) >= fields.size()) {
                if (required) return;
                continue;
            }
            const Read read = readNumber(fields[at], values[f]);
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
        if (!(row.ms > 0.0 && row.n > 0 && row.eIn > 0.0 && row.eOut > 0.0)) return;
        if (!historyRowUsable(row)) return;
        rows.push_back(row);
    });
}

void loadReportFiles(const QString& folder, const std::shared_ptr<std::vector<ReportTick>>& ticks,
                     const std::shared_ptr<std::vector<HearingHistoryRow>>& rows) {
    bool ok = false;
    for (const char* name : {"/telemetry.csv.1", "/telemetry.csv"}) {
        const std::string content = readWhole(folder + QLatin1String(name), ok);
        if (ok) parseTelemetryCsv(content, *ticks);
    }
    std::stable_sort(ticks->begin(), ticks->end(), [](const ReportTick& a, const ReportTick& b) { return a.ms < b.ms; });
    const std::string history = readWhole(folder + QStringLiteral("/hearing_history.csv"), ok);
    if (ok) {
        parseHearingHistoryCsv(history, *rows);
        std::stable_sort(rows->begin(), rows->end(),
                         [](const HearingHistoryRow& a, const HearingHistoryRow& b) { return a.ms < b.ms; });
    }
}

void ReportLoader::start(QObject* context, const QString& folder, Apply apply) {
    const int generation = ++loadGeneration;
    auto ticks = std::make_shared<std::vector<ReportTick>>();
    auto rows = std::make_shared<std::vector<HearingHistoryRow>>();
    QThread* thread = QThread::create(loadReportFiles, folder, ticks, rows);
    QObject::connect(thread, &QThread::finished, context, [this, generation, ticks, rows, apply = std::move(apply)] {
        if (loadGeneration != generation) return;
        apply(std::move(*ticks), std::move(*rows));
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}
