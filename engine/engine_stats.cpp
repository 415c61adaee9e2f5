/*
 * Formats engine telemetry as CSV rows and as a key=value summary, and keeps a ring of stats
 * records filled by push. formatEngineStatsRow writes every EngineStatsRecord field in header
 * order through RowWriter, which fills a fixed caller buffer and yields 0 if anything does not
 * fit. write_ counts records pushed and read_ counts slots released by the writer, so their
 * difference is the number pending. prepare stops and clears only when no writer is attached, and
 * writerShouldRun keeps a writer going after a stop until it has drained what was pushed.
 */
#include "engine/engine_stats.h"

#include <charconv>
#include <cstring>

// The column order must match the call order in formatEngineStatsRow; both hold 37 fields.
const char kEngineStatsCsvHeader[] =
    "ms,lufsM,lufsS,target,anchor,gain,limGr,boostAllow,ringMs,underruns,dropped,trimPpm,floor,wlra,softCeil,"
    "burst,relSt,underAud,reprime,padMin,fillTgt,ringTgt,starv,ringEsc,sessN,compDb,inS,level,norm,pre,lvlFill,"
    "lvlSteps,limHr,inM,lvlAnchor,adopt,hold";

namespace {

// Appends comma-separated numbers into a caller's buffer. std::to_chars never
// looks at the locale, and with a precision it rounds exactly as printf's
// "%.Nf" does, so the rows keep their historical text.
class RowWriter {
public:
    RowWriter(char* out, std::size_t size) : pos_(out), end_(out + size), begin_(out) {}

    template <typename Int>
    void integer(Int value) {
        comma();
        if (!ok_) return;
        // When the value does not fit, to_chars reports value_too_large and the row is marked
        // failed.
        auto [ptr, ec] = std::to_chars(pos_, end_, value);
        advance(ptr, ec);
    }
    // A float widened to double, fixed-point with `decimals` digits.
    void fixed(float value, int decimals) {
        comma();
        if (!ok_) return;
        auto [ptr, ec] = std::to_chars(pos_, end_, static_cast<double>(value), std::chars_format::fixed, decimals);
        advance(ptr, ec);
    }
    // A row that ran out of room gives 0 rather than a truncated length; no terminator is written,
    // so callers use the count.
    std::size_t finish() const { return ok_ ? static_cast<std::size_t>(pos_ - begin_) : 0; }

private:
    // The first field gets no comma, and once ok_ is false every later field is skipped. With size
    // 3 and ms = 12, "12" takes two bytes and the comma the third; lufsM then finds no room, so
    // finish returns 0.
    void comma() {
        if (!ok_ || first_) {
            first_ = false;
            return;
        }
        if (pos_ == end_) {
            ok_ = false;
            return;
        }
        *pos_++ = ',';
    }
    void advance(char* ptr, std::errc ec) {
        if (ec != std::errc()) {
            ok_ = false;
            return;
        }
        pos_ = ptr;
    }

    char* pos_;
    char* end_;
    char* begin_;
    bool first_ = true;
    bool ok_ = true;
};

}  // namespace

std::size_t formatEngineStatsRow(const EngineStatsRecord& r, char* out, std::size_t size) noexcept {
    RowWriter w(out, size);
    w.integer(r.ms);
    w.fixed(r.lufsM, 1);
    w.fixed(r.lufsS, 1);
    w.fixed(r.target, 1);
    w.fixed(r.anchor, 1);
    w.fixed(r.gain, 2);
    w.fixed(r.limGr, 2);
    w.fixed(r.boostAllow, 2);
    w.fixed(r.ringMs, 1);
    w.integer(r.underruns);
    w.integer(r.dropped);
    w.fixed(r.trimPpm, 0);
    w.fixed(r.floor, 1);
    w.fixed(r.wlra, 1);
    w.fixed(r.softCeil, 1);
    w.fixed(r.burst, 3);
    w.integer(r.relSt);
    w.integer(r.underAud);
    w.integer(r.reprime);
    w.fixed(r.padMin, 1);
    w.fixed(r.fillTgt, 0);
    w.fixed(r.ringTgt, 0);
    w.integer(r.starv);
    w.integer(r.ringEsc);
    w.integer(r.sessN);
    w.fixed(r.compDb, 2);
    w.fixed(r.inS, 1);
    w.fixed(r.level, 1);
    w.fixed(r.norm, 2);
    w.fixed(r.pre, 2);
    w.fixed(r.lvlFill, 1);
    w.integer(r.lvlSteps);
    w.fixed(r.limHr, 2);
    w.fixed(r.inM, 1);
    w.fixed(r.lvlAnchor, 1);
    w.integer(r.adopt);
    w.fixed(r.hold, 2);
    return w.finish();
}

EngineStatsRing::~EngineStatsRing() {
    stopRequested_.store(true, std::memory_order_release);
    if (!writer_.joinable()) return;
    if (writer_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself; it ends on its own once it sees the flag.
        writer_.detach();
        return;
    }
    writer_.join();
}

void EngineStatsRing::prepare(const QString& csvPath, const std::atomic<bool>* engineRunning) {
    // A writer of an earlier session still attached would read slots being
    // cleared under it: it ends (writing what it holds) before anything changes.
    stop();
    // Called from the writer thread itself, stop cannot join it, so nothing is reset.
    if (writer_.joinable()) return;
    csvPath_ = csvPath;
    slots_.fill(EngineStatsRecord{});
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_release);
    engineRunning_ = engineRunning;
    stopRequested_.store(false, std::memory_order_release);
}

bool EngineStatsRing::push(const EngineStatsRecord& record) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    // Acquire: the writer has finished reading every slot it released.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // The counters only grow, so w - r is the fill level even as they pass kSlots; at kSlots every
    // slot is unread and the record is counted in dropped_ instead of overwriting.
    if (w - r >= kSlots) {
        dropped_.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }
    // The slot index wraps through kSlotMask while w keeps counting.
    slots_[w & kSlotMask] = record;
    // Release: the slot's content is visible before the writer sees it pending.
    write_.store(w + 1, std::memory_order_release);
    return true;
}

void EngineStatsRing::stop() {
    stopRequested_.store(true, std::memory_order_release);
    // From the writer thread itself only the flag is set.
    if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return;
    writer_.join();
}

bool EngineStatsRing::writerShouldRun() const noexcept {
    const bool stopAsked = stopRequested_.load(std::memory_order_acquire);
    // A null engine flag counts as running. Once a stop is asked or the engine flag drops, the
    // writer keeps going only while records remain between read_ and write_.
    const bool engineOn = engineRunning_ == nullptr || engineRunning_->load(std::memory_order_acquire);
    if (!stopAsked && engineOn) return true;
    return read_.load(std::memory_order_relaxed) < write_.load(std::memory_order_acquire);
}

QString formatCableStats(const CableSessionCounters& c) {
    auto num = [](auto v) { return QString::number(v); };
    // Frames become milliseconds at the session rate: 4800 frames at 48000 Hz print as 100; a rate
    // of 0 or less prints 0.
    auto ms = [&c](std::int64_t frames) {
        if (c.sampleRate <= 0) return QStringLiteral("0");
        return QString::number(static_cast<double>(frames) * 1000.0 / static_cast<double>(c.sampleRate), 'f', 0);
    };
    // Integer averages, 0 when there were no calls.
    auto perCall = [](std::uint64_t total, std::uint64_t calls) { return calls ? total / calls : 0; };
    // The sum is in 100 ns units, so dividing by count times 10000 gives mean ms: 300000 over 3
    // leads gives 10.0.
    const double leadMs = c.leadCount ? static_cast<double>(c.leadSum100ns) / (static_cast<double>(c.leadCount) * 10000.0)
                                      : 0.0;
    QString s;
    s.reserve(420);
    s += QStringLiteral("dropped=") + num(c.droppedFrames);
    s += QStringLiteral(" underruns=") + num(c.underruns);
    s += QStringLiteral(" audible=") + num(c.audibleUnderruns);
    s += QStringLiteral(" missingFrames=") + num(c.missingFrames);
    s += QStringLiteral(" captureDiscontinuities=") + num(c.captureDiscontinuities);
    s += QStringLiteral(" clockErrors=") + num(c.clockErrors);
    s += QStringLiteral(" renderErrors=") + num(c.renderErrors);
    // Several keys differ from the field names (statsDrops prints as telemetryDrops,
    // fillTargetRaises as starvations); log readers see the keys.
    s += QStringLiteral(" telemetryDrops=") + num(c.statsDrops);
    s += QStringLiteral(" concealments=") + num(c.concealments);
    s += QStringLiteral(" reprimes=") + num(c.reprimes);
    s += QStringLiteral(" nan=") + num(c.nonFiniteBlocks);
    s += QStringLiteral(" fillTargetMs=") + ms(c.fillTargetFrames);
    s += QStringLiteral(" ringTargetMs=") + ms(c.ringTargetFrames);
    s += QStringLiteral(" starvations=") + num(c.fillTargetRaises);
    s += QStringLiteral(" ringEscalations=") + num(c.ringTargetRaises);
    s += QStringLiteral(" compPeakDb=") + QString::number(c.compPeakDb, 'f', 1);
    s += QStringLiteral(" sessPolls=") + num(c.probeAnalyses);
    s += QStringLiteral(" sessEnumFail=") + num(c.probeScanFailures);
    s += QStringLiteral(" sessMirrors=") + num(c.probeMirrors);
    s += QStringLiteral(" sessPollUs=") + num(perCall(c.probeAnalysisUsTotal, c.probeAnalyses));
    s += QStringLiteral(" sessEnumUs=") + num(perCall(c.probeScanUsTotal, c.probeScans));
    s += QStringLiteral(" sessLeadMs=") + QString::number(leadMs, 'f', 1);
    s += QStringLiteral(" sessTsErr=") + num(c.packetsWithoutTimestamp);
    s += QStringLiteral(" sessBusy=") + num(c.tornReads);
    s += QStringLiteral(" sessStale=") + num(c.staleStates);
    return s;
}
