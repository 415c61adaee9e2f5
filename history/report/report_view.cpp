/*
 * Prepares one report period for display: it picks the start, computes the statistics over [start,
 * now + 1 ms), and fits the chart axis to the data actually present. periodStart chooses the
 * start. prepareReport then passes the same rows and ticks to computeReportStats for the whole
 * period and to buildReportSeries for the axis range. It also fills every string the view shows.
 * Without listening time the figures show an em dash and the caption switches to the no-data text.
 */
#include "history/report/report_view.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

using Sonvari::HearingHistoryRow;
using Sonvari::ReportTick;

namespace {

const QString kEmDash = QStringLiteral("\u2014");

double periodStart(int period, const QDateTime& now, double end, const std::vector<HearingHistoryRow>& rows,
                   const std::vector<ReportTick>& ticks) {
    // Today starts at local midnight in now's zone.
    if (period == 0) return static_cast<double>(now.date().startOfDay(now.timeZone()).toMSecsSinceEpoch());
    if (period == 1) {
        const double weekAgo = static_cast<double>(now.addDays(-7).toMSecsSinceEpoch());
        // Seven days back, floored to a quarter-hour start so that a row at the boundary counts
        // whole.
        return std::floor(weekAgo / kQuarterHourMs) * kQuarterHourMs;
    }
    // All data: from the oldest usable item (rows and ticks are sorted).
    bool found = false;
    double first = 0.0;
    auto consider = [&](double ms) {
        if (!found || ms < first) first = ms;
        found = true;
    };
    // Only the first usable row and the first usable tick are checked, which relies on sorted
    // input.
    auto row = std::find_if(rows.begin(), rows.end(), historyRowUsable);
    if (row != rows.end()) consider(row->ms);
    auto tick = std::find_if(ticks.begin(), ticks.end(), reportTickUsable);
    if (tick != ticks.end()) consider(tick->ms);
    // The start never passes end − 1, so without data the period is 1 ms wide.
    return found ? std::min(first, end - 1.0) : end - 1.0;
}

}  // namespace

PreparedReport prepareReport(int period, const QDateTime& nowAnyZone, const QTimeZone& zone,
                             const std::vector<HearingHistoryRow>& rows, const std::vector<ReportTick>& ticks,
                             const i18n_main::Strings& texts) {
    PreparedReport out;
    out.period = std::clamp(period, 0, 2);
    const QDateTime now = nowAnyZone.toTimeZone(zone);
    // The 1 ms is added so a sample stamped exactly at now falls inside the half-open period.
    const double end = static_cast<double>(now.toMSecsSinceEpoch()) + 1.0;
    const double from = periodStart(out.period, now, end, rows, ticks);

    // The axis spans the data found in the period, with a minute of margin;
    // without data it is the whole period.
    TimeSpan extent;
    for (const ReportTick& tick : ticks)
        if (reportTickUsable(tick) && from <= tick.ms && tick.ms < end) extent.widen(tick.ms, tick.ms);
    for (const HearingHistoryRow& row : rows)
        if (historyRowUsable(row) && from <= row.ms && row.ms < end)
            extent.widen(row.ms, std::min(row.ms + kQuarterHourMs, end));
    const double lo = extent.found ? extent.lo - 60000.0 : from;
    const double hi = extent.found ? extent.hi + 60000.0 : end;

    out.fromMs = from;
    out.toMs = end;
    out.stats = computeReportStats(rows, ticks, from, end);

    ReportView& v = out.view;
    const bool data = out.stats.listeningSeconds > 0.0;
    v.stats = out.stats;
    v.hasData = data;
    v.axisFromMs = lo;
    v.axisToMs = hi;
    v.timeFormat = out.period == 0 ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM.");
    if (out.period == 0) {
        v.rangeText = now.toString(QStringLiteral("dd.MM.yyyy"));
    } else {
        // The start date comes from lo, which includes the one-minute margin, not from `from`.
        const QDate loDate = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(lo), zone).date();
        v.rangeText = QStringLiteral("%1 \u2013 %2")
                          .arg(loDate.toString(QStringLiteral("dd.MM.")), now.toString(QStringLiteral("dd.MM.yyyy")));
    }
    v.lessEnergyPercent = data ? out.stats.lessEnergyPercent : 0.0;
    v.percentText = data ? QString::number(v.lessEnergyPercent, 'f', 0) : kEmDash;
    v.percentUnit = data ? QStringLiteral("%") : QString();
    v.gaugeCaption = data ? texts.reportLessEnergy : texts.reportNoData;
    v.tileValues[0] = data ? formatDuration(out.stats.listeningSeconds) : kEmDash;
    v.tileValues[1] = data ? QLocale().toString(out.stats.loudEpisodes) : kEmDash;
    // Written with the minus sign U+2212, not a hyphen.
    v.tileValues[2] = data ? QStringLiteral("\u2212%1 dB").arg(out.stats.maxCutDb, 0, 'f', 1) : kEmDash;
    v.tileCaptions = {texts.reportListeningTime, texts.reportLoudMoments, texts.reportDeepestCut};
    // About 720 bins across the axis, each at least 1 s. A two-hour span gives 7,200,000 / 720 =
    // 10,000 ms, and seven days give about 14-minute bins.
    v.series = buildReportSeries(rows, ticks, lo, hi, std::max((hi - lo) / 720.0, 1000.0));
    v.basisNote = texts.reportBasisShort;
    return out;
}
