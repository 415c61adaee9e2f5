// Usage telemetry: the stored consent and its reset rules, the report cycle
// on a manual clock, the report bodies, and the uploads against a local
// server (nothing for a tier that is off, a tier turned off sends nothing it
// gathered before).
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>
#include <optional>

#include "http_fixture.h"
#include "online/device_id.h"
#include "online/schedule_clock.h"
#include "online/telemetry_manager.h"
#include "online/web_request.h"
#include "platform/facts.h"
#include "program_version_test_base.h"
#include "qt_app.h"
#include "qt_print.h"
#include "sv_test.h"

namespace {

using Sonvari::ManualScheduleClock;
using Sonvari::TelemetryManager;
using Tier = Sonvari::Consent::Tier;

// The telemetry keys live in this settings store under the "telemetry" group, where the tests read
// and write them.
QSettings appSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// A fixed UTC start, so the consent stamps come out as exact strings.
const QDateTime kStart = QDateTime(QDate(2025, 1, 31), QTime(12, 0, 0), Qt::UTC);

class Telemetry : public svtest::ProgramVersionTest {
protected:
    void SetUp() override {
        ProgramVersionTest::SetUp();
        // Time moves only when a test advances the clock.
        clock = std::make_unique<ManualScheduleClock>(kStart);
    }
    void TearDown() override {
        // The manager holds a raw pointer to the clock and talks to the server, so it goes first
        // and never outlives either.
        manager.reset();
        server.reset();
        clock.reset();
        ProgramVersionTest::TearDown();
    }

    // A manager with a local server behind it; every request is answered
    // with `status` unless the test queues something else.
    TelemetryManager& make(int status = 200, int ports = 1) {
        server = std::make_unique<svtest::HttpFixture>(ports);
        // Every request gets a response with the given status unless a test installs another
        // handler.
        server->setHandler([status](const svtest::HttpRequest&) { return svtest::HttpResponse::withStatus(status); });
        manager = std::make_unique<TelemetryManager>(nullptr, clock.get());
        manager->endpointBase = server->base();
        return *manager;
    }
    // The manager as answered by the user, with the stamp of the last cycle
    // `hoursAgo` hours back (none: never reported).
    TelemetryManager& answered(bool anonymous, bool extended, bool ai, std::optional<double> hoursAgo = {}) {
        TelemetryManager& m = make();
        m.setConsent(anonymous, extended, ai);
        // The stamp is stored in local time, hoursAgo back from now; a negative value puts it in
        // the future.
        if (hoursAgo)
            appSettings().setValue("telemetry/lastReport",
                                   clock->nowUtc().toLocalTime().addSecs(static_cast<qint64>(-*hoursAgo * 3600)));
        return m;
    }
    // Lets the replies come in.
    void settle(int requests) {
        ASSERT_TRUE(server->waitForRequests(requests));
        EXPECT_TRUE(repliesDone());
    }
    // A reply is deleted once its handler ran.
    bool repliesDone(int timeoutMs = 5000) {
        return svtest::waitForQt(
            [&] {
                // Finished replies are removed with deleteLater, so deferred deletes are run on
                // each poll; otherwise they would linger as children and the check would never
                // pass.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return manager->findChildren<Sonvari::WebReply*>().isEmpty();
            },
            timeoutMs);
    }
    QStringList paths() const {
        QStringList out;
        for (const svtest::HttpRequest& r : server->requests()) out << r.path;
        return out;
    }
    // A body that is not a JSON object gives an empty object, so a missing key reads as 0 or an
    // empty string.
    static QJsonObject bodyOf(const svtest::HttpRequest& r) { return QJsonDocument::fromJson(r.body).object(); }
    static QDateTime lastReport() { return appSettings().value("telemetry/lastReport").toDateTime(); }

    std::unique_ptr<ManualScheduleClock> clock;
    std::unique_ptr<svtest::HttpFixture> server;
    std::unique_ptr<TelemetryManager> manager;
};

TEST_F(Telemetry, StoredConsentLoadsWithTheResetRuleForOlderTexts) {
    struct Case {
        const char* name;
        const char* version;  // null: not stored
        bool shown, anonymous, extended, ai;
        bool expectShown, expectAnonymous, expectExtended, expectAi;
        bool rewritten;  // the four keys written as false
    };
    // Stored under an older text, an answer with any tier on is reset: all four keys are written
    // false, so the question comes back. An older answer with every tier off keeps its state, and
    // an older text never answered loads as stored. The current text loads exactly as stored.
    const Case cases[] = {
        {"nothing stored", nullptr, false, false, false, false, false, false, false, false, false},
        {"older text, extended on", "1.0", true, false, true, false, false, false, false, false, true},
        {"older text, every tier off", "1.0", true, false, false, false, true, false, false, false, false},
        {"other older text, all on", "1.5", true, true, true, true, false, false, false, false, true},
        {"current text", "2.0", true, true, false, true, true, true, false, true, false},
        {"older text, never answered", "1.0", false, true, false, false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSettings s = appSettings();
        // Removing the group gives each case an empty start, and the sync below lets the manager's
        // own settings object see the values.
        s.remove("telemetry");
        if (c.version) {
            s.setValue("telemetry/consentVersion", c.version);
            s.setValue("telemetry/consentTimestamp", "2024-05-01T08:00:00Z");
            s.setValue("telemetry/dialogShown", c.shown);
            s.setValue("telemetry/anonymous", c.anonymous);
            s.setValue("telemetry/extended", c.extended);
            s.setValue("telemetry/aiTraining", c.ai);
        }
        s.sync();
        TelemetryManager m(nullptr, clock.get());
        m.loadConsent();
        EXPECT_EQ(m.dialogShown, c.expectShown);
        EXPECT_EQ(m.anonymous, c.expectAnonymous);
        EXPECT_EQ(m.extended, c.expectExtended);
        EXPECT_EQ(m.aiTraining, c.expectAi);
        // With nothing stored, the version defaults to "1.0" and the stamp stays empty.
        EXPECT_EQ(m.consentVersion, c.version ? QString(c.version) : QString("1.0"));
        EXPECT_EQ(m.consentTimestamp, c.version ? QString("2024-05-01T08:00:00Z") : QString());
        QSettings after = appSettings();
        for (const char* key : {"telemetry/anonymous", "telemetry/extended", "telemetry/aiTraining",
                                "telemetry/dialogShown"}) {
            if (c.rewritten) {
                // Read with a default of true, so a key that is missing fails the check; only a
                // key written false passes.
                EXPECT_FALSE(after.value(key, true).toBool()) << key;
            }
        }
        // Version and time of the old answer stay as they were.
        EXPECT_EQ(after.value("telemetry/consentVersion").toString(), c.version ? QString(c.version) : QString());
        if (!c.version) {
            EXPECT_TRUE(after.allKeys().isEmpty()) << "nothing is written for a question never asked";
        }
    }
}

TEST_F(Telemetry, AnAnswerIsStoredUnderTheCurrentTextAndATierTurnedOffLosesItsFigures) {
    TelemetryManager& m = make();
    auto fill = [&] {
        m.launchCount = 3;
        m.crashCount = 1;
        m.runtimeMins = 42;
        m.sessionCount = 2;
        m.sessionMinutesTotal = 50;
        m.modeSwitchCount = 4;
        m.gainSumDb = 3.0f;
        m.lufsSum = -40.0f;
        m.preferredMode = QStringLiteral("strong");
        m.captureGuardMask = 5;
        m.captureGuardAction = 3;
        m.sessions = QJsonArray{QJsonObject{{"lufs", -23}}};
    };
    fill();
    // Anonymous off clears the launch, crash and runtime figures at once. The extended figures
    // stay, and the sessions go because the AI tier is off.
    m.setConsent(false, true, false);
    EXPECT_EQ(std::tuple(m.launchCount, m.crashCount, m.runtimeMins), std::tuple(0, 0, 0));
    EXPECT_EQ(std::tuple(m.sessionCount, m.sessionMinutesTotal, m.modeSwitchCount), std::tuple(2, 50, 4));
    EXPECT_TRUE(m.sessions.isEmpty());
    EXPECT_TRUE(m.dialogShown);
    EXPECT_EQ(m.consentVersion, "2.0");
    EXPECT_EQ(m.consentTimestamp, "2025-01-31T12:00:00Z");
    {
        QSettings s = appSettings();
        EXPECT_FALSE(s.value("telemetry/anonymous").toBool());
        EXPECT_TRUE(s.value("telemetry/extended").toBool());
        EXPECT_FALSE(s.value("telemetry/aiTraining").toBool());
        EXPECT_EQ(s.value("telemetry/consentVersion").toString(), "2.0");
        EXPECT_EQ(s.value("telemetry/consentTimestamp").toString(), "2025-01-31T12:00:00Z");
        EXPECT_TRUE(s.value("telemetry/dialogShown").toBool());
    }

    // The settings page turns single tiers: the others stay, the time is renewed.
    fill();
    // The clock moves 90 s, so the renewed stamp reads 12:01:30.
    clock->advanceMs(90000);
    m.setTier(Tier::Extended, false);
    EXPECT_FALSE(m.extended);
    // Turning the extended tier off clears its counts, the capture guard figures and the gain sum
    // together.
    EXPECT_EQ(std::tuple(m.sessionCount, m.sessionMinutesTotal, m.modeSwitchCount, m.captureGuardMask,
                         m.captureGuardAction),
              std::tuple(0, 0, 0, 0, 0));
    EXPECT_EQ(m.gainSumDb, 0.0f);
    EXPECT_EQ(m.preferredMode, "strong") << "the preferred mode is not a gathered figure";
    EXPECT_EQ(m.consentTimestamp, "2025-01-31T12:01:30Z");
    EXPECT_EQ(appSettings().value("telemetry/consentTimestamp").toString(), "2025-01-31T12:01:30Z");

    // On, refilled, then off again: the anonymous figures clear each time the tier goes off, and
    // all three flags end false.
    m.setTier(Tier::Anonymous, true);
    fill();
    m.setTier(Tier::Anonymous, false);
    EXPECT_EQ(std::tuple(m.launchCount, m.runtimeMins), std::tuple(0, 0));
    EXPECT_EQ(std::tuple(m.anonymous, m.extended, m.aiTraining), std::tuple(false, false, false));
}

TEST_F(Telemetry, TheCaptureGuardsResultsFoldByPriority) {
    struct Case {
        std::vector<std::pair<unsigned, int>> calls;
        int mask, action;
    };
    // The mask keeps the OR of the low 4 bits. The action follows a priority where 5 is highest, 1
    // beats 2 and 3, 2 and 6 rank equal, and 0 replaces only 0. In the last case 0x13 & 0xF = 3,
    // 0x20 gives 0 and 0x8 adds 8, so the mask is 0xB, while the unknown actions 7 and −1 leave 2.
    const Case cases[] = {
        {{{1, 3}, {2, 1}, {4, 2}}, 7, 1},            // 1 (priority 4) beats 2 and 3
        {{{0, 3}, {0, 1}, {0, 2}, {0, 5}}, 0, 5},    // 5 beats everything
        {{{0, 5}, {0, 1}, {0, 6}}, 0, 5},
        {{{0, 0}, {0, 0}}, 0, 0},                    // 0 replaces only 0
        {{{0, 4}, {0, 0}}, 0, 4},
        {{{0, 2}, {0, 6}}, 0, 6},                    // equal priority replaces
        {{{0x13, 2}, {0x20, 7}, {0x8, -1}}, 0xB, 2}, // only the low 4 bits; unknown codes keep the action
    };
    for (const Case& c : cases) {
        TelemetryManager m(nullptr, clock.get());
        // A fresh manager per case, so mask and action start at 0.
        for (auto [mask, action] : c.calls) m.noteCaptureGuard(mask, action);
        EXPECT_EQ(m.captureGuardMask, c.mask);
        EXPECT_EQ(m.captureGuardAction, c.action);
    }
}

TEST_F(Telemetry, ACycleIsDueAfter23HoursAndSendsOnlyTheAllowedTiers) {
    struct Case {
        const char* name;
        bool answer;  // false: the question was never answered
        bool anonymous, extended, ai, sessions;
        std::optional<double> hoursAgo;  // the last cycle; none: never
        QStringList sent;
        bool stamped;
    };
    const QString anon = "/api/telemetry/anonymous", ext = "/api/telemetry/extended",
                  ai = "/api/telemetry/ai-training";
    // A cycle is due 23 hours after the last stamp, or at once if there is none. A due cycle is
    // stamped even when it sends nothing, but never while the question is unanswered or the stamp
    // lies in the future. The AI tier posts only when there are sessions.
    const Case cases[] = {
        {"not answered", false, true, true, true, true, {}, {}, false},
        {"never reported", true, true, true, false, false, {}, {anon, ext}, true},
        {"22 hours ago", true, true, true, true, true, 22.0, {}, false},
        {"23 hours ago", true, true, false, false, false, 23.0, {anon}, true},
        {"every tier off", true, false, false, false, false, 30.0, {}, true},
        {"AI training without sessions", true, false, false, true, false, {}, {}, true},
        {"AI training with sessions", true, false, false, true, true, {}, {ai}, true},
        {"stamp in the future (clock turned back)", true, true, true, true, true, -2.0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appSettings().remove("telemetry");
        TelemetryManager& m = make();
        if (c.answer) m.setConsent(c.anonymous, c.extended, c.ai);
        // The flags are set directly so dialogShown stays false, and the cycle must still send
        // nothing.
        if (!c.answer) std::tie(m.anonymous, m.extended, m.aiTraining) = std::tuple(c.anonymous, c.extended, c.ai);
        if (c.sessions) m.sessions = QJsonArray{QJsonObject{{"lufs", -21}}};
        // The stamp is computed in local time, as the manager stores it, so it can be compared
        // exactly below.
        const QDateTime before = clock->nowUtc().toLocalTime().addSecs(
            c.hoursAgo ? static_cast<qint64>(-*c.hoursAgo * 3600) : 0);
        if (c.hoursAgo) appSettings().setValue("telemetry/lastReport", before);

        m.reportIfDue();
        // Waits only when posts are expected; processEvents then gives any unexpected post a
        // chance to show up.
        if (!c.sent.isEmpty()) settle(static_cast<int>(c.sent.size()));
        QCoreApplication::processEvents();
        QStringList got = paths();
        got.sort();
        QStringList want = c.sent;
        want.sort();
        EXPECT_EQ(got, want);
        // The stamp must be now when the cycle was stamped, the untouched old stamp when one was
        // set, and otherwise none at all.
        const QDateTime expected = c.stamped ? clock->nowUtc().toLocalTime() : c.hoursAgo ? before : QDateTime();
        EXPECT_EQ(lastReport(), expected);
    }
}

TEST_F(Telemetry, TheScheduleChecks30SecondsAfterTheStartAndThenHourly) {
    TelemetryManager& m = answered(true, false, false, 22.5);
    m.launchCount = 1;
    m.start();
    // The first check runs 30 s after start. At 22.5 hours plus 30 s the cycle is not due yet.
    clock->advanceMs(30000);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 0) << "22.5 hours: not yet";
    // The hourly check at 3600 s is the first one past 23 hours.
    clock->advanceMs(3600000 - 30000 - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 0);
    clock->advanceMs(1);
    settle(1);
    EXPECT_EQ(paths(), QStringList{"/api/telemetry/anonymous"});
    EXPECT_EQ(lastReport(), clock->nowUtc().toLocalTime());
    // The next hours stay quiet: the cycle is stamped.
    clock->advanceMs(5 * 3600000);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 1);

    // A second start restarts the hour and adds one more early check.
    m.start();
    // start restarts the hourly timer at its full interval and schedules one more early check,
    // which is due first.
    EXPECT_EQ(m.reportTimer->remainingMs(), TelemetryManager::kReportIntervalMs);
    EXPECT_EQ(clock->nextDueInMs(), TelemetryManager::kFirstCheckDelayMs);
}

TEST_F(Telemetry, ReportBodiesCarryTheFiguresAndTheMachinesFacts) {
    // A fixed vendor string and 16 GiB of memory, given as a byte count, make the machine's facts
    // predictable.
    sv::host::setFactOverride("cpu.vendor", "AuthenticAMD");
    sv::host::setFactOverride("memory.total", "17179869184");
    TelemetryManager& m = answered(true, true, true);
    m.launchCount = 2;
    m.crashCount = 1;
    m.runtimeMins = 75;

    const QJsonObject anon = m.anonymousReport();
    // QJsonObject keeps its keys sorted, so the comparison lists them alphabetically.
    EXPECT_EQ(anon.keys(), (QStringList{"appVersion", "country", "crashCount", "launchCount", "locale", "osVersion",
                                        "runtimeMins"}));
    EXPECT_EQ(anon["appVersion"].toString(), "2.6.50");
    EXPECT_EQ(anon["osVersion"].toString(), QSysInfo::productVersion());
    // The system locale name is reported with a hyphen in place of the underscore.
    EXPECT_EQ(anon["locale"].toString(), QLocale::system().name().replace('_', '-'));
    EXPECT_EQ(anon["country"].toString().size(), 2);
    EXPECT_EQ(anon["launchCount"].toInt(), 2);
    EXPECT_EQ(anon["crashCount"].toInt(), 1);
    EXPECT_EQ(anon["runtimeMins"].toInt(), 75);

    // Nothing gathered for the extended tier: the neutral averages.
    QJsonObject ext = m.extendedReport();
    EXPECT_EQ(ext.keys().size(), 16);
    EXPECT_EQ(ext["anonymousId"].toString(), TelemetryManager::anonymousIdOf(QString::fromStdString(computeDeviceId())));
    EXPECT_EQ(ext["consentVersion"].toString(), "2.0");
    EXPECT_EQ(ext["consentTimestamp"].toString(), "2025-01-31T12:00:00Z");
    EXPECT_EQ(ext["sessionCount"].toInt(), 0);
    // With no sessions the averages are not computed from zero counts; fixed neutral values are
    // sent: 0 minutes, 0 dB, −20 LUFS and the "normal" mode.
    EXPECT_EQ(ext["sessionAvgMins"].toInt(), 0);
    EXPECT_EQ(ext["avgGainDb"].toDouble(), 0.0);
    EXPECT_EQ(ext["avgLufs"].toDouble(), -20.0);
    EXPECT_EQ(ext["preferredMode"].toString(), "normal");
    EXPECT_EQ(ext["cpuVendor"].toString(), "AMD");
    EXPECT_EQ(ext["cpuCores"].toInt(), QThread::idealThreadCount());
    // 17179869184 bytes is 16 × 1024³, so 16 GB.
    EXPECT_EQ(ext["ramGb"].toInt(), 16);
    EXPECT_TRUE(ext["captureGuardMask"].isDouble());

    m.sessionCount = 3;
    m.sessionMinutesTotal = 100;
    m.gainSumDb = 1.0f;
    m.lufsSum = -70.0f;
    m.preferredMode.clear();
    m.noteCaptureGuard(0x5, 3);
    ext = m.extendedReport();
    // 100 minutes over 3 sessions is truncated to 33.
    EXPECT_EQ(ext["sessionAvgMins"].toInt(), 33);
    // The averages are computed in single precision and then widened, so the test compares against
    // the float quotient widened the same way.
    EXPECT_EQ(ext["avgGainDb"].toDouble(), static_cast<double>(1.0f / 3.0f)) << "single precision";
    EXPECT_EQ(ext["avgLufs"].toDouble(), static_cast<double>(-70.0f / 3.0f));
    // An empty preferred mode is reported as "normal".
    EXPECT_EQ(ext["preferredMode"].toString(), "normal");
    EXPECT_EQ(ext["captureGuardMask"].toInt(), 5);
    EXPECT_EQ(ext["captureGuardAction"].toInt(), 3);

    m.sessions = QJsonArray{QJsonObject{{"lufs", -22.5}}};
    const QJsonObject ai = m.aiTrainingReport();
    // The AI report carries only the id, the consent stamp and version, and the session list
    // exactly as gathered.
    EXPECT_EQ(ai.keys(), (QStringList{"anonymousId", "consentTimestamp", "consentVersion", "sessions"}));
    EXPECT_EQ(ai["sessions"].toArray(), m.sessions);
    EXPECT_EQ(ai["anonymousId"], ext["anonymousId"]);
}

TEST(TelemetryFacts, VendorCountryAndAnonymousId) {
    svtest::ensureQtApp();
    // Vendor strings map only on an exact, case-sensitive match; anything else, the empty string
    // included, becomes Other.
    const std::pair<const char*, const char*> vendors[] = {
        {"GenuineIntel", "Intel"}, {"AuthenticAMD", "AMD"}, {"AppleM-class", "Apple"},
        {"HygonGenuine", "Other"}, {"genuineintel", "Other"}, {"", "Other"},
    };
    for (auto [text, name] : vendors) EXPECT_EQ(Sonvari::cpuVendorOf(text), name) << text;

    EXPECT_EQ(Sonvari::countryOfTimeZone(QTimeZone("Europe/Berlin")), "DE");
    EXPECT_EQ(Sonvari::countryOfTimeZone(QTimeZone("America/Toronto")), "CA");
    // UTC and an invalid zone have no country and give ZZ.
    EXPECT_EQ(Sonvari::countryOfTimeZone(QTimeZone::utc()), "ZZ");
    EXPECT_EQ(Sonvari::countryOfTimeZone(QTimeZone()), "ZZ");

    // SHA-256 of the device id followed by the program's salt, first 32 digits.
    EXPECT_EQ(TelemetryManager::anonymousIdOf("0123456789ABCDEF"), "3b09a7e278c7677a18449d290487f46a");
    // The id is the same on every call, 32 lowercase hex digits, and never contains the raw device
    // id.
    const QString id = TelemetryManager::anonymousId();
    EXPECT_EQ(id, TelemetryManager::anonymousId());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
    EXPECT_FALSE(id.contains(QString::fromStdString(computeDeviceId()), Qt::CaseInsensitive));
}

TEST_F(Telemetry, AReportIsPostedAsJsonAndATakenReportResetsItsTier) {
    TelemetryManager& m = answered(true, true, false);
    m.launchCount = 2;
    m.runtimeMins = 10;
    m.sessionCount = 1;
    m.noteCaptureGuard(1, 3);
    m.reportIfDue();
    // A minute counted while the posts are under way goes with the reset.
    m.runtimeMins += 1;
    settle(2);
    for (const svtest::HttpRequest& r : server->requests()) {
        EXPECT_EQ(r.method, "POST");
        // Each post is compact JSON with these exact headers.
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Sonvari-Telemetry/1.0");
        EXPECT_FALSE(r.body.contains('\n')) << "compact JSON";
        const QJsonObject body = bodyOf(r);
        if (r.path == "/api/telemetry/anonymous") {
            EXPECT_EQ(body["launchCount"].toInt(), 2);
            EXPECT_EQ(body["runtimeMins"].toInt(), 10);
            EXPECT_FALSE(body.contains("anonymousId")) << "the anonymous tier carries no id";
        } else {
            EXPECT_EQ(r.path, "/api/telemetry/extended");
            EXPECT_EQ(body["sessionCount"].toInt(), 1);
            EXPECT_EQ(body["captureGuardAction"].toInt(), 3);
        }
        EXPECT_FALSE(QString::fromUtf8(r.body).contains(QString::fromStdString(computeDeviceId())))
            << "the device id is never sent";
    }
    // Once both posts are taken, each tier's figures are reset, and the reset clears the extra
    // minute counted meanwhile as well.
    EXPECT_EQ(std::tuple(m.launchCount, m.runtimeMins, m.sessionCount, m.captureGuardAction), std::tuple(0, 0, 0, 0));
}

TEST_F(Telemetry, AFailedPostKeepsTheFiguresForTheNextCycle) {
    TelemetryManager& m = answered(true, false, false);
    // A 500 is no delivery, so the figures stay and add up with the next cycle's.
    server->setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::withStatus(500); });
    m.launchCount = 1;
    m.runtimeMins = 30;
    m.reportIfDue();
    settle(1);
    EXPECT_EQ(std::tuple(m.launchCount, m.runtimeMins), std::tuple(1, 30));

    // A day later the summed figures go out and are reset once taken.
    server->setHandler([](const svtest::HttpRequest&) { return svtest::HttpResponse::withStatus(200); });
    m.launchCount += 1;
    m.runtimeMins += 60;
    // Twenty-three hours on, the next cycle is due. settle(2) counts the failed post as well.
    clock->advanceMs(23LL * 3600000);
    m.reportIfDue();
    settle(2);
    const QJsonObject body = bodyOf(server->requests().back());
    EXPECT_EQ(body["launchCount"].toInt(), 2);
    EXPECT_EQ(body["runtimeMins"].toInt(), 90);
    EXPECT_EQ(std::tuple(m.launchCount, m.runtimeMins), std::tuple(0, 0));
}

// The tiers are switched before the first cycle, so only what was gathered afterwards may go out.
TEST_F(Telemetry, ATierTurnedOffSendsNothingOfWhatItGathered) {
    TelemetryManager& m = answered(true, true, false);
    m.launchCount = 5;
    m.runtimeMins = 300;
    m.sessionCount = 2;
    // Off and on again before the cycle: the anonymous figures are gone.
    m.setTier(Tier::Anonymous, false);
    m.setTier(Tier::Anonymous, true);
    // After off and on, only this one launch counts, and the runtime starts from 0.
    m.launchCount += 1;
    // The extended tier stays off.
    m.setTier(Tier::Extended, false);
    m.sessionCount = 7;
    m.reportIfDue();
    settle(1);
    QCoreApplication::processEvents();
    ASSERT_EQ(paths(), QStringList{"/api/telemetry/anonymous"});
    const QJsonObject body = bodyOf(server->requests()[0]);
    EXPECT_EQ(body["launchCount"].toInt(), 1);
    EXPECT_EQ(body["runtimeMins"].toInt(), 0);
}

TEST_F(Telemetry, RedirectsAreFollowedOnlyWithinTheOriginAndAHungPostEnds) {
    TelemetryManager& m = make(200, 2);
    m.setConsent(true, false, false);
    m.launchCount = 1;
    const QString other = server->base(1);
    // The redirect points to the second port, which the manager treats as another origin.
    server->setHandler([other](const svtest::HttpRequest& r) {
        if (r.portIndex == 0 && r.path == "/api/telemetry/anonymous")
            return svtest::HttpResponse::withStatus(307).header("Location",
                                                                (other + "/api/telemetry/anonymous").toUtf8());
        return svtest::HttpResponse::withStatus(200);
    });
    m.reportIfDue();
    settle(1);
    QCoreApplication::processEvents();
    // The redirect is not followed, so only the first request arrives and the launch stays
    // counted.
    EXPECT_EQ(server->requestCount(), 1) << "another port is another origin";
    EXPECT_EQ(m.launchCount, 1) << "a redirect not followed is no delivery";

    // Within the origin the redirect is followed and the post delivered.
    server->setHandler([](const svtest::HttpRequest& r) {
        if (r.path == "/api/telemetry/anonymous")
            return svtest::HttpResponse::withStatus(307).header("Location", "/api/telemetry/anonymous/v2");
        return svtest::HttpResponse::withStatus(200);
    });
    clock->advanceMs(23LL * 3600000);
    m.reportIfDue();
    // Three requests in all: the earlier one, the redirected post and the post at the new path.
    settle(3);
    EXPECT_EQ(server->requests().back().path, "/api/telemetry/anonymous/v2");
    EXPECT_EQ(server->requests().back().portIndex, 0);
    EXPECT_EQ(bodyOf(server->requests().back())["launchCount"].toInt(), 1);
    EXPECT_EQ(m.launchCount, 0);

    // A server that never answers: the transfer ends, the figures stay.
    m.transferTimeoutMs = 300;
    m.launchCount = 4;
    server->setHandler([](const svtest::HttpRequest&) {
        svtest::HttpResponse r;
        r.mode = svtest::HttpResponse::Mode::Stall;
        return r;
    });
    clock->advanceMs(23LL * 3600000);
    m.reportIfDue();
    // Four requests in all, counting the three before; the stalled post ends without delivery, so
    // the launch count stays at 4.
    ASSERT_TRUE(server->waitForRequests(4));
    EXPECT_TRUE(repliesDone(10000));
    EXPECT_EQ(m.launchCount, 4);
}

}  // namespace
