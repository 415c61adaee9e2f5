// A preview run keeps to itself: its settings go into the private hive in
// its folder, never into the user's registry, and it sends no request to the
// web service even where the window would (pages, drawer, rating, news).
#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QImage>
#include <QThread>
#include <future>

#include "http_fixture.h"
#include "platform/registry.h"
#include "preview_support.h"

namespace {

using PreviewIsolation = svtest::PreviewTest;

TEST_F(PreviewIsolation, NoRequestAndNoChangeToTheUsersSettings) {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "test_preview";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    svtest::HttpFixture server;
    server.setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::ok("{\"ok\":true,\"cards\":[]}"); });
    setenv("SONVARI_API_BASE", server.base().toUtf8().constData(), 1);

    std::vector<svtest::PreviewJob> jobs;
    for (const char* state : {"page_settings_privacy", "page_rate", "page_feedback", "signin", "menu_signedin",
                              "page_news", "page_goals", "tour_step_09", "consent_ticked", "report", "news_menu_news_new",
                              "news_page_viewed"})
        jobs.push_back({state, {"--ui-preview-delay=1500"}, {}});
    jobs.push_back({"page_rate", {"--ui-preview-delay=1500"}, {"SONVARI_UI_PREVIEW_RATING=done"}});
    // The server answers on this thread: it keeps serving while the runs go on.
    auto done = std::async(std::launch::async, [&] { return runAll(jobs); });
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const std::vector<svtest::PreviewResult> results = done.get();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    unsetenv("SONVARI_API_BASE");

    for (const svtest::PreviewResult& r : results) EXPECT_EQ(r.code, 0) << r.state << "\n" << r.log;
    EXPECT_EQ(server.requestCount(), 0) << server.requests().front().path.toStdString();

    // The user's registry has no settings of the program; each run's hive has them.
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari", 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key) RegCloseKey(key);
    const std::string hive = svtest::slurpText(results[0].dir / "preview_hkcu.dat");
    EXPECT_NE(hive.find("SonvariPreviewHive"), std::string::npos);
    EXPECT_NE(hive.find("consentVersion"), std::string::npos) << "the privacy state's telemetry answers";
}

TEST_F(PreviewIsolation, ReportPagesPictureTheirOwnHistoryNotTheUsersFiles) {
    const svtest::PreviewJob job{"page_report", {"--ui-preview-delay=1500"}, {}};
    const svtest::PreviewResult before = run(job, "before");
    ASSERT_EQ(before.code, 0) << before.log;

    // An hour of loud listening on the pinned day in the user's metrics file.
    const svtest::fs::path folder = root() / "data" / "Sonvari" / "Sonvari";
    svtest::fs::create_directories(folder);
    std::string text = "ms,lufsM,gain\n";
    double ms = static_cast<double>(QDateTime(QDate(2026, 9, 22), QTime(10, 0)).toMSecsSinceEpoch());
    for (int i = 0; i < 36000; ++i, ms += 100.0) text += std::to_string(static_cast<long long>(ms)) + ",-10.0,-8.00\n";
    std::ofstream(folder / "telemetry.csv", std::ios::binary) << text;

    const svtest::PreviewResult after = run(job, "after");
    ASSERT_EQ(after.code, 0) << after.log;
    const QImage a(QString::fromStdString(before.picture.string()));
    const QImage b(QString::fromStdString(after.picture.string()));
    EXPECT_EQ(a, b) << "the user's file changed the picture";
    // The made-up history is there: the report's ring has its arc.
    auto arc = [](const QColor& c) { return c.blue() > 200 && c.blue() > c.red() + 60; };
    EXPECT_GT(svtest::countPixels(a, QRect(100, 110, 180, 180), arc), 100);
}

}  // namespace
