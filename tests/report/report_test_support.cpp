/*
 * Supplies the report tests with a GUI application whose simulated PC lives in a private temporary
 * folder, with samples and quarter-hour history rows derived from a level and a gain, and with a
 * shell runner that returns a command's exit code and merged output.
 */
#include "report_test_support.h"

#include "qt_app.h"
#include "sv_test.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/wait.h>

namespace reporttest {

void ensureGuiApp() {
    // The application reads its folders and screens from the simulated PC:
    // one of this process's own, never the user's.
    static std::unique_ptr<svtest::TempDir> hostRoot;
    // The folder is made only before the application exists and only when no root is set already;
    // the static pointer keeps it alive until the process ends.
    if (!QCoreApplication::instance() && qEnvironmentVariableIsEmpty("SONVARI_HOST_ROOT")) {
        hostRoot = std::make_unique<svtest::TempDir>();
        qputenv("SONVARI_HOST_ROOT", QByteArray::fromStdString(hostRoot->path().string()));
    }
    svtest::ensureQtApp();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
}

std::vector<Sonvari::ReportTick> ticks(double startMs, int count, float lufs, float gain) {
    std::vector<Sonvari::ReportTick> out;
    for (int i = 0; i < count; ++i) out.push_back({startMs + 100.0 * i, lufs, gain});
    return out;
}

void append(std::vector<Sonvari::ReportTick>& to, const std::vector<Sonvari::ReportTick>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

Sonvari::HearingHistoryRow row(double ms, std::int64_t n, float lufs, float gain) {
    Sonvari::HearingHistoryRow r;
    r.ms = ms;
    r.n = n;
    // Energy is n·10^(lufs/10): 6000 samples at -20 LUFS give 60, and eOut adds the gain in dB, so
    // -5 dB gives 6000·10^-2.5 ≈ 19.0.
    r.eIn = static_cast<double>(n) * std::pow(10.0, lufs / 10.0);
    r.eOut = static_cast<double>(n) * std::pow(10.0, (lufs + gain) / 10.0);
    const double cut = -gain;
    r.maxCut = std::max(cut, 0.0);
    // A gain of -5 gives a cut of 5, which counts; gains above -1 dB count no cut samples, and
    // positive gains leave maxCut at 0.
    if (cut >= 1.0) {
        r.cutN = n;
        r.cutSum = cut * static_cast<double>(n);
    }
    if (lufs > -12.0f) {
        r.loudN = n;
        r.loudCutSum = cut * static_cast<double>(n);
        r.loudMaxCut = std::max(cut, 0.0);
        r.loudEp = 1;
    }
    return r;
}

int run(const std::string& command, std::string* output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer{};
    std::string text;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    // A command killed by a signal and a failed popen both return -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace reporttest
