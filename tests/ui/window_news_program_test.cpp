// The built program and the feed: on a simulated PC whose web base is this
// test's server on the loopback interface, the program fetches the feed six
// seconds after its start, shows the news line for its important cards and
// puts the unread badge into the tray's tool tip.
#include <QJsonArray>

#include "app/i18n_tables.h"
#include "http_fixture.h"
#include "platform/registry.h"
#include "platform/tray_record.h"
#include "qt_app.h"
#include "tests/app/program_runner.h"
#include "tests/news/card_builders.h"

namespace {

class NewsProgram : public svtest::Program {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        svtest::Program::SetUp();
        server = std::make_unique<svtest::HttpFixture>(1);
        ::setenv("SONVARI_API_BASE", server->base().toUtf8().constData(), 1);
    }
    void TearDown() override {
        server.reset();
        svtest::Program::TearDown();
    }
    std::string log() const { return svtest::slurp(logPath()); }
    bool waitForLog(const std::string& needle) {
        return svtest::waitForQt([&] { return log().find(needle) != std::string::npos; }, 30000);
    }
    std::unique_ptr<svtest::HttpFixture> server;
};

QJsonObject important(const QString& key, const QString& title) {
    QJsonObject c = newstest::card(key, "update");
    c["content"] = QJsonObject{{"de", newstest::body(title)}, {"en", newstest::body(title)}};
    c["behavior"] = QJsonObject{{"priority", "high"}};
    return c;
}

TEST_F(NewsProgram, TheProgramFetchesTheFeedFromALoopbackBaseAndShowsIt) {
    // A user who has had the first-start tour already.
    ASSERT_EQ(sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\tour", u"seenVersion", u"2.6.50"),
              ERROR_SUCCESS);
    server->setHandler([](const svtest::HttpRequest& r) {
        if (r.path != QLatin1String("/api/messages")) return svtest::HttpResponse::withStatus(404);
        return svtest::HttpResponse::ok(newstest::feed({important("release-2-7", "Version 2.7"),
                                                        important("winter-tips", "Tipps"),
                                                        newstest::card("goal-tv", "goal")}))
            .header("ETag", "\"v1\"");
    });
    svtest::Running program({});
    ASSERT_TRUE(waitForStart(program.pid()));
    // The update check asks the same base; the feed has its own path.
    auto feedRequest = [&]() -> const svtest::HttpRequest* {
        for (const svtest::HttpRequest& r : server->requests())
            if (r.path == QLatin1String("/api/messages")) return &r;
        return nullptr;
    };
    ASSERT_TRUE(svtest::waitForQt([&] { return feedRequest() != nullptr; }, 30000));
    const svtest::HttpRequest request = *feedRequest();
    EXPECT_EQ(request.query.queryItemValue("v"), "2.6.50");
    EXPECT_EQ(request.query.queryItemValue("ch"), "website");
    EXPECT_EQ(request.header("User-Agent"), "Sonvari-Messages/1.0");

    ASSERT_TRUE(waitForLog("NEWS: fetch ok http=200, 3 card(s), 2 new message(s)")) << log();
    EXPECT_TRUE(waitForLog("NEWS: line shown, 2 new message(s), first release-2-7@1")) << log();
    EXPECT_NE(log().find("NEWS: centre ready, 0 cached card(s), 0 new message(s), ch=website aud=everyone base=" +
                         server->base().toStdString()),
              std::string::npos);

    // The tray's tool tip carries the badge (in the program's language).
    bool badge = false;
    for (const sv::host::TrayEvent& e : sv::host::trayRecord()) {
        if (e.kind != "tooltip" || e.values.empty()) continue;
        const QString tip = QString::fromStdString(e.values[0]);
        badge = badge || tip.endsWith(i18n_news::englishStrings().newsBadgeMany.arg(2)) ||
                tip.endsWith(i18n_news::germanStrings().newsBadgeMany.arg(2));
    }
    EXPECT_TRUE(badge);
}

}  // namespace
