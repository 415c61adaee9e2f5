#pragma once
// A message centre on a manual clock and a switchable network, talking to a
// local HTTP server, with its own host root and data folder.
#include <QDir>
#include <QSettings>
#include <memory>

#include "card_builders.h"
#include "http_fixture.h"
#include "news/message_center.h"
#include "online/reachability.h"
#include "online/schedule_clock.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"

namespace newstest {

class CentreTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
        ::setenv("XDG_DATA_HOME", (root() / "appdata").c_str(), 1);
        clock = std::make_unique<Sonvari::ManualScheduleClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
        network = std::make_unique<Sonvari::ManualNetworkReachability>(true);
        server = std::make_unique<svtest::HttpFixture>(2);
    }
    void TearDown() override {
        centres.clear();
        server.reset();
        network.reset();
        clock.reset();
        ::unsetenv("XDG_DATA_HOME");
        HostRootTest::TearDown();
    }

    QString cacheFile() const { return QString::fromStdString((root() / "cache" / "messages_cache.json").string()); }

    // apiBase: the construction override (empty: the settings rule).
    MessageCenter& make(const QString& apiBase, const QString& cachePath) {
        auto c = std::make_unique<MessageCenter>(nullptr, cachePath, QStringLiteral("Sonvari"), QStringLiteral("Sonvari"),
                                                 QString(), apiBase, MessageCenterSeams{clock.get(), network.get()});
        c->log = [this](const QString& line) { logs << line; };
        c->setRequestContext({QStringLiteral("2.6.50"), QStringLiteral("de"), QStringLiteral("website"),
                              QStringList{QStringLiteral("everyone")}});
        centres.push_back(std::move(c));
        return *centres.back();
    }
    MessageCenter& make() { return make(server->base(), cacheFile()); }

    // Waits until the centre has handled its request.
    static bool settle(MessageCenter& c) { return svtest::waitForQt([&] { return !c.isFetching(); }); }

    // Fetches now and waits for the answer.
    bool fetchNow(MessageCenter& c) {
        c.fetch();
        return settle(c);
    }

    static std::unique_ptr<QSettings> settings() {
        return std::make_unique<QSettings>(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    }
    QString lastLog() const { return logs.isEmpty() ? QString() : logs.last(); }
    bool logged(const QString& line) const { return logs.contains(line); }

    std::unique_ptr<Sonvari::ManualScheduleClock> clock;
    std::unique_ptr<Sonvari::ManualNetworkReachability> network;
    std::unique_ptr<svtest::HttpFixture> server;
    std::vector<std::unique_ptr<MessageCenter>> centres;
    QStringList logs;
};

// The cards' keys in their order.
inline QStringList keys(const QList<SvCard::Card>& cards) {
    QStringList out;
    for (const auto& c : cards) out << c.key;
    return out;
}

}  // namespace newstest
