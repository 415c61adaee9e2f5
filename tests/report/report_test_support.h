#pragma once
// Helpers of the report tests: the GUI application (offscreen), samples and
// history rows made from levels, a fixed time zone, and the outside readers
// (python3 with zipfile and openpyxl, unzip, pngcheck).
#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "history/hearing_history.h"
#include "history/metrics_csv.h"

namespace reporttest {

// The process's application object on the offscreen platform, made on first use.
void ensureGuiApp();

inline const QTimeZone& berlin() {
    static const QTimeZone zone("Europe/Berlin");
    return zone;
}

// Epoch ms of a Berlin wall-clock time.
inline double berlinMs(int y, int mo, int d, int h, int mi, int s = 0) {
    return static_cast<double>(QDateTime(QDate(y, mo, d), QTime(h, mi, s), berlin()).toMSecsSinceEpoch());
}

inline Sonvari::ReportTick tick(double ms, float lufs, float gain) { return {ms, lufs, gain}; }

// `count` samples 100 ms apart from `startMs`.
std::vector<Sonvari::ReportTick> ticks(double startMs, int count, float lufs, float gain);
void append(std::vector<Sonvari::ReportTick>& to, const std::vector<Sonvari::ReportTick>& more);

// A quarter-hour row of n samples at one level and gain, as the writer sums it.
Sonvari::HearingHistoryRow row(double ms, std::int64_t n, float lufs, float gain);

// Runs a command line; returns its exit code and fills `output` (stdout and
// stderr).
int run(const std::string& command, std::string* output = nullptr);
// Debian's python3 (the one the packages install modules for).
inline const char* kPython = "/usr/bin/python3";

}  // namespace reporttest
