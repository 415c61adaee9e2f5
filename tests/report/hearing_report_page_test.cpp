// The report page as a widget: its tree, the period choice and tabs, the
// pinned clock, the reveal on showing, the newest-load rule and the exports.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "app/worker_threads.h"

#include "app/ui_preview_options.h"
#include "history_test_support.h"
#include "history/report/hearing_report_page.h"
#include "report_test_support.h"
#include "sv_test.h"
#include "widgets/page_chrome.h"

using namespace reporttest;

namespace {

// Each test gets a fresh page and a preview clock pinned to 29 March 2026, 14:00 in the Berlin
// zone; the page's zone is set to the same zone, so its day and week bounds line up with the
// berlinMs values the tests compare against.
struct PageFixture : ::testing::Test {
    void SetUp() override {
        ensureGuiApp();
        previewPinnedTime() = QDateTime(QDate(2026, 3, 29), QTime(14, 0), berlin());
        owned = std::make_unique<HearingReportPage>();
        page = owned.get();
        page->zone = berlin();
    }
    void TearDown() override {
        // The page is destroyed before the pinned clock is cleared, so nothing it does while being
        // torn down runs on an unpinned clock.
        owned.reset();
        previewPinnedTime() = QDateTime();
    }

    // One stored row on 25 March with n=6000, plus 1200 live ticks from 09:00 today; the
    // expectations below count 0.1 s per unit, so the row gives 600 s and the ticks 120 s.
    void giveData() {
        page->historyRows = std::make_shared<const std::vector<Sonvari::HearingHistoryRow>>(
            std::vector<Sonvari::HearingHistoryRow>{row(berlinMs(2026, 3, 25, 10, 0), 6000, -20, -5)});
        page->applyTicks(ticks(berlinMs(2026, 3, 29, 9, 0), 1200, -18, -3));
    }

    std::unique_ptr<HearingReportPage> owned;
    HearingReportPage* page = nullptr;
};

// Before any data the page starts on Today, with an empty range label and a mean of -100 LUFS
// standing for "no figures yet".
TEST_F(PageFixture, WidgetTreeAndInitialView) {
    auto* tabs = page->findChild<PageTabs*>(QStringLiteral("svReportPeriod"));
    ASSERT_EQ(tabs, page->periodTabs);
    EXPECT_EQ(tabs->labels, (QStringList{QStringLiteral("Today"), QStringLiteral("7 days"), QStringLiteral("All")}));
    EXPECT_EQ(tabs->current, 0);
    for (const char* name : {"svReportPng", "svReportSheet"}) {
        auto* button = page->findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->height(), 28);
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("svReportPng"))->text(), QStringLiteral("Save as image"));
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("svReportSheet"))->text(),
              QStringLiteral("Save as spreadsheet"));
    EXPECT_EQ(page->canvas->minimumHeight(), 424);
    EXPECT_EQ(page->canvas->maximumHeight(), 424);
    EXPECT_EQ(page->rangeLabel->styleSheet(), QStringLiteral("color:#8b949e;font-size:11px;background:transparent;"));
    EXPECT_TRUE(page->rangeLabel->text().isEmpty());
    EXPECT_FALSE(page->view.hasData);
    EXPECT_EQ(page->stats.meanInLufs, -100.0);
    EXPECT_EQ(page->period, 0);
}

TEST_F(PageFixture, PeriodsAreClampedAndTheTabsFollow) {
    giveData();
    const struct {
        int asked, period;
    } cases[] = {{-1, 0}, {5, 2}, {1, 1}};
    for (const auto& c : cases) {
        page->setPeriod(c.asked);
        EXPECT_EQ(page->period, c.period);
        EXPECT_EQ(page->periodTabs->current, c.period);
    }
    // Seven days: the range starts at the data (a minute early), not a week back.
    page->setPeriod(1);
    // The label starts at the first day with data, but the period bounds below still reach a full
    // week back from the pinned clock.
    EXPECT_EQ(page->rangeLabel->text(), QStringLiteral("25.03. \u2013 29.03.2026"));
    EXPECT_DOUBLE_EQ(page->periodFromMs, berlinMs(2026, 3, 22, 14, 0));
    // The end of the period is the pinned moment plus 1 ms, so a sample taken exactly at "now"
    // still falls inside.
    EXPECT_DOUBLE_EQ(page->periodToMs, berlinMs(2026, 3, 29, 14, 0) + 1);
    // 600 s from the 25 March row plus 120 s from today's ticks.
    EXPECT_DOUBLE_EQ(page->stats.listeningSeconds, 720.0);
    // Today follows the pinned clock.
    page->setPeriod(0);
    EXPECT_EQ(page->rangeLabel->text(), QStringLiteral("29.03.2026"));
    // Only the ticks fall on the pinned day: 1200 × 0.1 s = 120 s.
    EXPECT_DOUBLE_EQ(page->stats.listeningSeconds, 120.0);
}

TEST_F(PageFixture, AllWithoutDataIsTheMomentNow) {
    page->setPeriod(2);
    // With no data, All shrinks to the single millisecond [now, now + 1).
    EXPECT_DOUBLE_EQ(page->periodFromMs, page->periodToMs - 1);
    EXPECT_DOUBLE_EQ(page->periodFromMs, berlinMs(2026, 3, 29, 14, 0));
    EXPECT_EQ(page->rangeLabel->text(), QStringLiteral("29.03. \u2013 29.03.2026"));
    EXPECT_FALSE(page->view.hasData);
}

TEST_F(PageFixture, PressingAnotherTabChoosesItsPeriod) {
    giveData();
    page->resize(640, 500);
    page->show();
    const QRectF tab = page->periodTabs->tabRects().at(2);
    // The click lands on the centre of the third tab's rectangle, the way a user would choose All.
    QTest::mouseClick(page->periodTabs, Qt::LeftButton, {}, tab.center().toPoint());
    // The tab follows at once, the figures as soon as the worker has them.
    EXPECT_EQ(page->period, 2);
    EXPECT_EQ(page->periodTabs->current, 2);
    // The figures are computed on a worker, so the loop has to keep processing events until the
    // result has been delivered.
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            return page->stats.listeningSeconds == 720.0;
        },
        10000));
    EXPECT_EQ(page->rangeLabel->text(), QStringLiteral("25.03. \u2013 29.03.2026"));
}

TEST_F(PageFixture, TheReportAnimatesInWhenShownNotWhileHidden) {
    giveData();
    page->setPeriod(1);
    // While the page is hidden a new period finishes the reveal at once; only a visible page
    // animates.
    EXPECT_EQ(page->revealProgress(), 1.0);  // hidden: no reveal started
    page->resize(640, 500);
    page->show();
    EXPECT_LT(page->revealProgress(), 1.0);
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            return page->revealProgress() >= 1.0;
        },
        10000));
    // For a look: SV_REPORT_IMAGES names a folder that receives the page.
    const QByteArray where = qgetenv("SV_REPORT_IMAGES");
    if (!where.isEmpty()) {
        QImage shot(page->size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(QColor(0x0d, 0x11, 0x17));
        QPainter painter(&shot);
        page->render(&painter);
        painter.end();
        shot.save(QString::fromLocal8Bit(where) + QStringLiteral("/report-page.png"));
    }
    // A new period on the visible page reveals again.
    page->setPeriod(0);
    EXPECT_LT(page->revealProgress(), 1.0);
}

// The first folder holds n=1000 and the second n=3000; the second load is started before the first
// one can finish.
TEST_F(PageFixture, OnlyTheLaterOfTwoLoadsReachesThePage) {
    svtest::TempDir first, second;
    const std::string header = "svhist1,ms,n,eIn,eOut\n";
    histtest::writeAll(first.path() / "hearing_history.csv",
                       header + std::to_string(static_cast<long long>(berlinMs(2026, 3, 29, 9, 0))) + ",1000,10,5\n");
    histtest::writeAll(second.path() / "hearing_history.csv",
                       header + std::to_string(static_cast<long long>(berlinMs(2026, 3, 29, 10, 0))) + ",3000,30,15\n");
    page->dataFolder = histtest::qpath(first.path());
    page->loadFromAppData();
    page->dataFolder = histtest::qpath(second.path());
    page->loadFromAppData();
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            return !page->historyRows->empty();
        },
        20000));
    // About 200 ms of extra event processing gives a late result from the first load time to
    // arrive and overwrite the data, which the checks below would then catch.
    for (int i = 0; i < 20; ++i) QTest::qWait(10);
    ASSERT_EQ(page->historyRows->size(), 1u);
    EXPECT_EQ((*page->historyRows)[0].n, 3000);
    // 3000 units × 0.1 s = 300 s, so the figures also come from the later load.
    EXPECT_DOUBLE_EQ(page->stats.listeningSeconds, 300.0);
}

// A large history of many days: the files are read and every period's
// figures and the workbook computed on workers, so the page goes on
// answering while they run.
TEST_F(PageFixture, ALargeMultiDayHistoryNeverHoldsThePage) {
    svtest::TempDir dir;
    const double end = berlinMs(2026, 3, 29, 14, 0);
    {
        // Sixty days of quarter hours, and two metrics files of the last hours.
        std::string history = "svhist1,ms,n,eIn,eOut,cutN,cutSum,maxCut,loudN,loudCutSum,loudMaxCut,loudEp\n";
        // The rows start on a 15-minute boundary 60 days back and stop 8 hours before the pinned
        // end, which is where the telemetry samples begin.
        const double firstQuarter = std::floor((end - 60.0 * 86400000.0) / 900000.0) * 900000.0;
        for (double q = firstQuarter; q < end - 8 * 3600000.0; q += 900000.0)
            history += std::to_string(static_cast<long long>(q)) + ",9000,90,45,100,300.00,5.00,10,40.00,6.00,2\n";
        histtest::writeAll(dir.path() / "hearing_history.csv", history);
        double ms = end - 8 * 3600000.0;
        for (const char* name : {"telemetry.csv.1", "telemetry.csv"}) {
            std::string text = "ms,lufsM,gain\n";
            // ms carries over from the first file into the second, so 280000 samples at 100 ms
            // cover 28000 s and stay inside the 8-hour window.
            for (int i = 0; i < 140000; ++i, ms += 100.0)
                text += std::to_string(static_cast<long long>(ms)) + (i % 2 ? ",-20.0,-3.00\n" : ",-10.0,-8.00\n");
            histtest::writeAll(dir.path() / name, text);
        }
    }
    const std::thread::id gui = std::this_thread::get_id();
    auto onGui = std::make_shared<std::atomic<int>>(0);
    auto onWorker = std::make_shared<std::atomic<int>>(0);
    // The hook counts calls by thread; the checks at the end expect three calls on workers and
    // none on the GUI thread.
    page->loader.onWorkerThread = [gui, onGui, onWorker] { ++*(std::this_thread::get_id() == gui ? onGui : onWorker); };
    int turns = 0;
    // A zero-interval timer ticks once for each turn of the event loop, so turns > 0 shows the GUI
    // thread kept running while the workers read the files.
    QTimer turnCounter;
    QObject::connect(&turnCounter, &QTimer::timeout, [&] { ++turns; });
    turnCounter.start(0);
    page->resize(640, 500);
    page->show();
    page->dataFolder = histtest::qpath(dir.path());
    page->loadFromAppData();
    // loadFromAppData returns before any file has been read.
    EXPECT_TRUE(page->historyRows->empty());  // nothing was read on this thread
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            return page->ticks->size() == 280000u;
        },
        60000));
    EXPECT_GT(turns, 0);
    EXPECT_GT(page->historyRows->size(), 5000u);
    EXPECT_TRUE(page->view.hasData);
    EXPECT_GE(page->stats.listeningSeconds, 28000.0);  // today: all the samples, and the rows before them

    // Another period from the tabs, then the workbook.
    QTest::mouseClick(page->periodTabs, Qt::LeftButton, {}, page->periodTabs->tabRects().at(2).center().toPoint());
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            // More than 50 days back can only be reached once All has been computed from the whole
            // history.
            return page->periodFromMs < end - 50.0 * 86400000.0;
        },
        60000));
    const QString target = histtest::qpath(dir.path() / "report.xlsx");
    // Both dialogs are replaced: the save dialog always returns the target path, and any warning
    // fails the test.
    page->dialogs.askPath = [&](QWidget*, const QString&, const QString&, const QString&) { return target; };
    page->dialogs.warn = [](QWidget*, const QString&, const QString&) { ADD_FAILURE() << "not written"; };
    page->exportXlsx();
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            QCoreApplication::processEvents();
            // The export is finished only when the third worker call has happened and no worker is
            // still running.
            return onWorker->load() == 3 && Sonvari::runningWorkers() == 0;
        },
        60000));
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(onGui->load(), 0);
}

TEST_F(PageFixture, PictureAndWorkbookOfTheShownPeriod) {
    giveData();
    page->setPeriod(1);
    const QImage image = page->renderImage();
    // The saved picture has a fixed pixel size that does not depend on the 640×500 the widget was
    // given.
    EXPECT_EQ(image.size(), QSize(1440, 1144));
    svtest::TempDir dir;
    EXPECT_TRUE(page->exportWorkbook(histtest::qpath(dir.path() / "r.xlsx")));
    std::string out;
    // openpyxl reads cell B5 of the active sheet, which should hold the text of the shown period's
    // range.
    EXPECT_EQ(run(std::string(kPython) + " -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
                                         "print(ws['B5'].value)\" '" + (dir.path() / "r.xlsx").string() + "'",
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("2026-03-25 to 2026-03-29"), std::string::npos) << out;
    // Saving into a folder that does not exist makes exportWorkbook return false.
    EXPECT_FALSE(page->exportWorkbook(histtest::qpath(dir.path() / "missing" / "r.xlsx")));
}

}  // namespace
