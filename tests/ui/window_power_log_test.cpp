// The log lines of the adopt display and of sleep and wake-up, written by a
// window in a child process whose program log is fresh (the log file of a
// process is opened once, on its first line).
#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/adopt_tracker.h"
#include "platform/com.h"
#include "platform/qt/settings.h"
#include "qt_app.h"
#include "sv_test.h"
#include "windows/window/user_window.h"

namespace {

using svtest::countOf;
using svtest::slurp;



}  // namespace

// args: the data folder that takes the program log.
SV_CHILD(power_log_window) {
    ::setenv("XDG_DATA_HOME", args.at(0).c_str(), 1);
    // The parent's screen set-up names a file in its own host root.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    svtest::ensureQtApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
    sv::qt::installRegistrySettingsFormat();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 0;
    {
        UserWindow w;
        w.tickTimer->stop();
        w.scheduleStep = [](int, QObject*, std::function<void()>) {};
        Sonvari::AdoptState s;
        s.buttonsVisible = true;
        s.event = 1;
        w.applyAdoptState(s, 0.0f);
        s.event = 2;
        s.held = true;
        w.applyAdoptState(s, -3.0f);
        w.applyAdoptState(s, 2.0f);
        w.applyAdoptState(s, 0.0f);
        // Shown again by the window itself: not logged a second time.
        w.reshowAdoptState();
        w.setAdoptButtonsPinned(true);
        s.event = 3;
        s.held = false;
        w.applyAdoptState(s, 0.0f);

        w.onSystemSuspend();
        w.onSystemSuspend();
        w.onSystemResume();
        w.onSystemResume();
        if (w.generation.load() != 1) rc = 2;
    }
    CoUninitialize();
    return rc;
}

namespace {

class WindowPowerLog : public svtest::HostRootTest {};

TEST_F(WindowPowerLog, AdoptEventsAndDuplicatePowerMessagesAreLoggedOnce) {
    const std::filesystem::path data = root() / "data";
    ASSERT_EQ(svtest::runChild("power_log_window", {data.string()}, 60000), 0);
    const std::string log = slurp(data / "Sonvari" / "Sonvari" / "sonvari.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(countOf(log, "ADOPT state=pending"), 1);
    EXPECT_EQ(countOf(log, "ADOPT state=adopted delta=-3.0 dB"), 1);
    EXPECT_EQ(countOf(log, "ADOPT state=adopted delta=+2.0 dB"), 1);
    EXPECT_EQ(countOf(log, "ADOPT state=adopted delta=+0.0 dB"), 1);
    EXPECT_EQ(countOf(log, "ADOPT state=adopted"), 3);
    EXPECT_EQ(countOf(log, "ADOPT state=expired"), 1);
    EXPECT_EQ(countOf(log, "SYSTEM SUSPEND (gen=1) \xE2\x80\x94 laptop closing / going to sleep"), 1);
    EXPECT_EQ(countOf(log, "SYSTEM SUSPEND duplicate ignored (gen=1)"), 1);
    EXPECT_EQ(countOf(log, "SUSPEND cleanup complete (gen=1) \xE2\x80\x94 safe for OS to sleep"), 1);
    EXPECT_EQ(countOf(log, "SYSTEM RESUME (gen=1) \xE2\x80\x94 waking up from sleep"), 1);
    EXPECT_EQ(countOf(log, "SYSTEM RESUME duplicate ignored (gen=1)"), 1);
}

}  // namespace
