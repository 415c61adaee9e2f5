// Whether and when the first-start tour runs: the start decision for each
// kind of start (each in a child process with the program's arguments and a
// fresh program log), the tour from the help page's link, and the built
// program on a fresh simulated PC, first and second start.
#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/qt/fonts.h"
#include "platform/qt/screens.h"
#include "platform/qt/settings.h"
#include "platform/registry.h"
#include "tests/app/program_runner.h"
#include "tests/ui/child_log_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/pages/help_page.h"
#include "windows/tour/tour_run.h"
#include "windows/window/user_window.h"

namespace {

namespace fs = std::filesystem;

// The window as the program makes it, in a process of its own.
// args: data folder, result file, then the program's arguments.
class ChildProgram {
public:
    // The environment variables are set before the QApplication exists so that Qt picks the
    // offscreen platform and the data folder for this child. args.at(0) is the data folder and
    // args.at(1) is the result file; everything after them is passed on as the program's own
    // arguments.
    explicit ChildProgram(const std::vector<std::string>& args) {
        ::setenv("XDG_DATA_HOME", args.at(0).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // argv[0] is the program name, and the program's arguments start at index 2. For example,
        // {data, result, "--tour"} gives argc 2 and argv {"sonvari", "--tour", nullptr}.
        words_.push_back("sonvari");
        words_.insert(words_.end(), args.begin() + 2, args.end());
        // argv_ points into the strings held by words_, so words_ must not change after this loop.
        // The trailing nullptr follows the argv convention and is not counted in argc_.
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(words_.size());
        // Host screens and fonts are chosen before the QApplication is constructed.
        sv::qt::useHostScreens();
        sv::qt::useHostFonts();
        app_ = std::make_unique<QApplication>(argc_, argv_.data());
        // The organization and application names decide where QSettings reads and writes. The
        // version matches the seenVersion that the parent test writes and expects.
        QCoreApplication::setOrganizationName(QStringLiteral("Sonvari"));
        QCoreApplication::setApplicationName(QStringLiteral("Sonvari"));
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        sv::qt::installRegistrySettingsFormat();
        // COM is initialised for the child's thread here, and the destructor balances it with
        // CoUninitialize.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        result_.open(args.at(1));
    }
    ~ChildProgram() { CoUninitialize(); }
    // Each report is one key=0 or key=1 line. The parent compares the whole file as text, so the
    // order of put calls is part of the expected string.
    void put(const std::string& key, bool value) { result_ << key << '=' << (value ? 1 : 0) << '\n'; }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QApplication> app_;
    std::ofstream result_;
};

// The window lives in an inner scope so that it is destroyed before the ChildProgram and its
// QApplication.
SV_CHILD(tour_decision) {
    ChildProgram program(args);
    {
        UserWindow w;
        w.tickTimer->stop();
        const TourRun* run = w.tourRun;
        program.put("running", run->running);
        program.put("splash", w.introSplash != nullptr);
        program.put("armedOnShow", run->armedOnShow);
        program.put("active", w.tourActive());
        // Only a start that armed the tour for the first show reports runningAfterShow, which is
        // why the hidden case's expected text has one more line.
        if (run->armedOnShow) {
            w.show();
            program.put("runningAfterShow", run->running);
        }
        // Ending the tour before the window is destroyed closes the run the decision may have
        // started.
        w.endTour(1);
    }
    return 0;
}

// This child clicks the help page's tour button and then drives the tour with a virtual clock,
// leaving its trace in the log for the parent to read.
SV_CHILD(tour_help_link) {
    ChildProgram program(args);
    {
        UserWindow w;
        w.tickTimer->stop();
        w.openMenuPage(UserWindow::PageHelp);
        w.helpPage->findChild<QPushButton*>(QStringLiteral("helpTourStart"))->click();
        program.put("running", w.tourRun->running);
        // From here the test moves the tour on the virtual clock: past the
        // intro and through the first steps.
        for (double t = w.tourRun->now(); t < 15.0; t += 0.033) {
            // Each frame first moves the tour clock and then ticks, in steps of 33 ms, starting at
            // the run's current time and stopping at 15 s.
            w.setTourClock(t);
            w.tourTick();
        }
        w.endTour(1);
    }
    return 0;
}

// The whole file is read as binary; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TourStart : public svtest::ChildLogTest {
protected:
    // Runs a child with the program's arguments; returns what it reported.
    std::string runChild(const char* name, const std::vector<std::string>& programArgs) {
        // Each run gets its own data folder and result file, so log() reads only the latest
        // child's fresh log. For example, the third run uses data-3 and result-3.
        ++runs_;
        data_ = root() / ("data-" + std::to_string(runs_));
        const fs::path result = root() / ("result-" + std::to_string(runs_));
        std::vector<std::string> args{data_.string(), result.string()};
        args.insert(args.end(), programArgs.begin(), programArgs.end());
        // The child must exit with code 0 within 60 s; its report is read either way.
        EXPECT_EQ(svtest::runChild(name, args, 60000), 0);
        return readFile(result);
    }
    // The log sits in the data folder under the organization and application names.
    std::string log() const { return readFile(data_ / "Sonvari/Sonvari/sonvari.log"); }
    static QSettings store() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

private:
    int runs_ = 0;
    fs::path data_;
};

TEST_F(TourStart, TheDecisionForEachKindOfStart) {
    const struct Case {
        const char* what;
        const char* seenVersion;  // null: never seen
        bool pending;
        std::vector<std::string> args;
        const char* decision;
        const char* reported;
    } cases[] = {
        {"first start", nullptr, false, {},
         "wanted=1 now=1 onShow=0 intro=1 (fresh-install=0 pending=0 seen=0 existing=0 hidden=0 cli=0)",
         "running=1\nsplash=1\narmedOnShow=0\nactive=1\n"},
        {"later start", "2.6.50", false, {},
         "wanted=0 now=0 onShow=0 intro=1 (fresh-install=0 pending=0 seen=1 existing=1 hidden=0 cli=0)",
         "running=0\nsplash=0\narmedOnShow=0\nactive=0\n"},
        {"an older version seen: only its presence counts", "2.5.0", false, {},
         "wanted=0 now=0 onShow=0 intro=1 (fresh-install=0 pending=0 seen=1 existing=1 hidden=0 cli=0)",
         "running=0\nsplash=0\narmedOnShow=0\nactive=0\n"},
        {"a tour that did not reach its end", "2.6.50", true, {},
         "wanted=1 now=1 onShow=0 intro=1 (fresh-install=0 pending=1 seen=1 existing=1 hidden=0 cli=0)",
         "running=1\nsplash=1\narmedOnShow=0\nactive=1\n"},
        {"--tour", "2.6.50", false, {"--tour"},
         "wanted=1 now=1 onShow=0 intro=1 (fresh-install=0 pending=0 seen=1 existing=1 hidden=0 cli=1)",
         "running=1\nsplash=1\narmedOnShow=0\nactive=1\n"},
        {"--tour-no-intro", "2.6.50", false, {"--tour-no-intro"},
         "wanted=1 now=1 onShow=0 intro=0 (fresh-install=0 pending=0 seen=1 existing=1 hidden=0 cli=1)",
         "running=1\nsplash=0\narmedOnShow=0\nactive=1\n"},
        {"after an installation", "2.6.50", false, {"--installer-cable-offer"},
         "wanted=1 now=1 onShow=0 intro=1 (fresh-install=1 pending=0 seen=1 existing=1 hidden=0 cli=0)",
         "running=1\nsplash=1\narmedOnShow=0\nactive=1\n"},
        {"started hidden: at the first show", nullptr, false, {"--minimized"},
         "wanted=1 now=0 onShow=1 intro=1 (fresh-install=0 pending=0 seen=0 existing=0 hidden=1 cli=0)",
         "running=0\nsplash=0\narmedOnShow=1\nactive=1\nrunningAfterShow=1\n"},
    };
    // Every case starts from cleared settings with cableOfferShown set. A case with a seen version
    // also writes normMode, and in each of those cases the expected decision line reads seen=1
    // existing=1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The braces end the QSettings object before the child starts, so the child reads the
            // settings that were just written.
            QSettings settings = store();
            settings.clear();
            settings.setValue(QStringLiteral("cableOfferShown"), true);
            if (c.seenVersion) {
                settings.setValue(QStringLiteral("tour/seenVersion"), QLatin1String(c.seenVersion));
                settings.setValue(QStringLiteral("normMode"), 1);
            }
            if (c.pending) settings.setValue(QStringLiteral("tour/pending"), true);
        }
        EXPECT_EQ(runChild("tour_decision", c.args), c.reported);
        const std::string text = log();
        EXPECT_NE(text.find(std::string("TOUR: start decision ") + c.decision), std::string::npos) << text;
        // Only the --minimized case expects the log line about starting on the first show of the
        // window.
        const bool startedHidden = c.args == std::vector<std::string>{"--minimized"};
        EXPECT_EQ(text.find("TOUR: first-start tour on the first show of the window") != std::string::npos, startedHidden);
    }
}

TEST_F(TourStart, TheDecisionWritesPendingOnlyWhenTheTourIsDue) {
    const struct {
        const char* what;
        bool seen;
        std::vector<std::string> args;
        bool pending;
    } cases[] = {
        {"first start", false, {"--minimized"}, true},
        {"--tour-no-intro on an existing installation", true, {"--minimized", "--tour-no-intro"}, false},
        {"after an installation", true, {"--minimized", "--installer-cable-handled"}, true},
    };
    // The parent reads tour/pending after the hidden child has exited, defaulting to false. So
    // this checks only what the decision itself wrote.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            QSettings settings = store();
            settings.clear();
            if (c.seen) settings.setValue(QStringLiteral("tour/seenVersion"), QStringLiteral("2.6.50"));
        }
        // Started hidden and never shown: the decision is all that runs.
        runChild("tour_decision_hidden", c.args);
        EXPECT_EQ(store().value(QStringLiteral("tour/pending"), false).toBool(), c.pending);
    }
}

SV_CHILD(tour_decision_hidden) {
    ChildProgram program(args);
    // No inner scope is needed because the window, declared after the program, is destroyed first.
    UserWindow w;
    w.tickTimer->stop();
    program.put("armedOnShow", w.tourRun->armedOnShow);
    return 0;
}

TEST_F(TourStart, FromTheHelpPageLink) {
    store().setValue(QStringLiteral("tour/seenVersion"), QStringLiteral("2.6.50"));
    store().setValue(QStringLiteral("cableOfferShown"), true);
    // Neither the onboarding nor the consent question waits for a click.
    svtest::answerFirstStartQuestions();
    // The child reports only whether the tour is running after the click; the log lines below
    // trace the rest of the run.
    EXPECT_EQ(runChild("tour_help_link", {}), "running=1\n");
    const std::string text = log();
    for (const char* line : {"| HELP: tour started from help", "| TOUR: start intro=1 lang=", "| TOUR_INTRO: start motion=",
                             "| TOUR_INTRO: done", "| TOUR: steps begin, ", "| TOUR: step 00_intro (1/",
                             "| TOUR: step 01_mode (2/", "| TOUR: end skipped at step "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The help page's line must come before the tour's start line, which proves the click came
    // first.
    EXPECT_LT(text.find("HELP: tour started from help"), text.find("TOUR: start intro=1"));
}

// The built program on a fresh simulated PC. The host's time runs eight
// times as fast, so the tour's minute passes in a few seconds.
class TourProgram : public svtest::Program {
protected:
    // The time scale is set after the base class's set-up and removed before its tear-down, so it
    // applies only to the programs these tests start.
    void SetUp() override {
        svtest::Program::SetUp();
        ::setenv("SONVARI_HOST_TIME_SCALE", "8", 1);
    }
    void TearDown() override {
        ::unsetenv("SONVARI_HOST_TIME_SCALE");
        svtest::Program::TearDown();
    }
    std::string log() const { return svtest::slurp(logPath()); }
    // The search resumes one character past each match, so overlapping matches are counted. For
    // example, "aa" occurs twice in "aaa".
    static int countOf(const std::string& text, const std::string& needle) {
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST_F(TourProgram, TheFirstStartRunsIntroAndTourTheSecondDoesNot) {
    {
        svtest::Running first({});
        ASSERT_TRUE(waitForStart(first.pid()));
        // The first start has up to 90 s to log a tour that finished, rather than one that was
        // skipped.
        const bool ended =
            svtest::waitFor([&] { return log().find("TOUR: end finished at step") != std::string::npos; }, 90000);
        ASSERT_TRUE(ended) << log();
    }
    const std::string text = log();
    for (const char* line :
         {"TOUR: start decision wanted=1 now=1 onShow=0 intro=1 (fresh-install=0 pending=0 seen=0 existing=0 hidden=0 "
          "cli=0)",
          "TOUR: start intro=1 lang=", "TOUR_INTRO: start motion=full virtual=no ground=B sound=start_d.wav",
          "TOUR_INTRO: sound started after ", "TOUR_INTRO: done", "TOUR: steps begin, ", "TOUR: step 00_intro (1/",
          "TOUR: step 10_outro ("})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Groups of settings are subkeys.
    const char16_t* tourKey = u"Software\\Sonvari\\Sonvari\\tour";
    // Both starts use the same settings in the registry. After the first start, seenVersion is
    // written and pending is gone, so the second start must not run the tour.
    EXPECT_TRUE(sv::reg::readString(HKEY_CURRENT_USER, tourKey, u"seenVersion") == std::u16string(u"2.6.50"));
    EXPECT_FALSE(sv::reg::readValue(HKEY_CURRENT_USER, tourKey, u"pending").has_value());

    {
        svtest::Running second({});
        ASSERT_TRUE(waitForStart(second.pid()));
        // The decision is made in the window's constructor; the tick's first
        // copy of the shared block comes after it.
        const bool decided = svtest::waitFor(
            [&] {
                const std::string now = log();
                const std::size_t at = now.find("TOUR: start decision wanted=0");
                return at != std::string::npos && now.find("SharedMem: magic=", at) != std::string::npos;
            },
            30000);
        ASSERT_TRUE(decided) << log();
    }
    // The log holds both starts, so a count of one means the second start ran neither the tour nor
    // its intro.
    EXPECT_EQ(countOf(log(), "TOUR: start intro="), 1);
    EXPECT_EQ(countOf(log(), "TOUR_INTRO: start"), 1);
}

}  // namespace
