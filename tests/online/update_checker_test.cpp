// The update checker against a local server: the version document and the
// release lookups, the hourly schedule on a manual clock, the balloon and the
// question, and the installer's download, checks and start.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressDialog>
#include <QSettings>
#include <QWidget>

#include <memory>

#include "app/i18n_tables.h"
#include "http_fixture.h"
#include "online/schedule_clock.h"
#include "online/widgets/update_checker.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/qt/settings.h"
#include "platform/qt/tray.h"
#include "platform/shell.h"
#include "platform/tray_record.h"
#include "platform/wintypes.h"
#include "qt_app.h"
#include "qt_print.h"
#include "tests/online/update_test_support.h"
#include "widgets/tray_balloons.h"

namespace {

using svtest::HttpRequest;
using svtest::HttpResponse;

QSettings settings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// A window that counts how often the checker brings it up.
class FakeWindow : public QWidget {
    Q_OBJECT
public:
    int broughtToFront = 0;
public slots:
    void bringToFront() {
        ++broughtToFront;
        show();
    }
};

const char* kReleases = "/repos/Marlowin/sonvari-download/releases";

class UpdateCheckerTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        // Installed after the Qt application exists and before anything in the test opens
        // settings, so every settings object made later uses it.
        sv::qt::installRegistrySettingsFormat();
        answers = std::make_unique<svtest::ModalAnswers>();
        // Two ports. Port 0 answers the lookups and the downloads. Port 1 stands for a second
        // host: it is a redirect target in one test and, in another, an address the checker must
        // refuse.
        server = std::make_unique<svtest::HttpFixture>(2);
        ::setenv("SONVARI_API_BASE", server->base(0).toUtf8().constData(), 1);
        ::setenv("SONVARI_RELEASE_API_BASE", server->base(0).toUtf8().constData(), 1);
        // The tray is kept as a raw pointer and is never deleted here. freshWindow replaces it
        // together with the window it is built on.
        window = std::make_unique<FakeWindow>();
        tray = new sv::qt::Tray(window.get());
        tray->show();
        // Time moves only when a test advances this clock, so the schedule's first and hourly
        // checks fall on exact millisecond boundaries.
        clock = std::make_unique<Sonvari::ManualScheduleClock>(QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC));
        // The timings are short so that deadlines and idle limits are reached in well under a
        // second of real time.
        timing.lookupIdleMs = 400;
        timing.lookupDeadlineMs = 3000;
        timing.dialogDelayMs = 10;
        timing.trackingWaitMs = 2000;
        // With these limits, a test installer of a few thousand bytes is accepted. The refused
        // cases sit one byte outside them: 4095 is below 4096, and 65537 is above 65536.
        timing.download.minBytes = 4096;
        timing.download.maxBytes = 65536;
        timing.download.idleMs = 600;
        timing.download.deadlineMs = 8000;
    }
    // The window goes first, and posted deletions are flushed at once. Anything queued for
    // deletion is then gone before the server it may still be reading from is destroyed.
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        server.reset();
        answers.reset();
        svtest::HostRootTest::TearDown();
    }

    // A new window (and tray) for the next checker, as at a new start.
    void freshWindow(bool withTray) {
        window.reset();
        window = std::make_unique<FakeWindow>();
        // With no tray, the next checker is built without one; the cases that pass false never
        // look at a balloon.
        tray = withTray ? new sv::qt::Tray(window.get()) : nullptr;
        quits = 0;
        lines.clear();
    }
    // The checker takes the current window, tray, clock and timing. Any change to timing or to the
    // window therefore has to come before this call.
    UpdateChecker& make() {
        checker = new UpdateChecker(window.get(), tray, clock.get(), timing);
        // Offers are compared against this version. For example, 2.7.0 and 2.6.60 are newer, and
        // 3.0.0 is a different major.
        checker->runningVersion = QStringLiteral("2.6.50");
        // The hook counts quits instead of ending the process, so a test can check whether the
        // program would have quit.
        checker->quitHook = [this] { ++quits; };
        checker->log = [this](const QString& line) { lines << line; };
        return *checker;
    }
    // Serves these paths; everything else is 404.
    void serve(std::map<QString, HttpResponse> routes) {
        // The route key is the path, with "?query" added when the request has one.
        // "/releases?per_page=50" is therefore a separate route from "/releases", and a list
        // request without that query gets 404.
        server->setHandler([routes = std::move(routes)](const HttpRequest& r) {
            QString key = r.path;
            if (!r.rawQuery.isEmpty()) key += QLatin1Char('?') + r.rawQuery;
            auto it = routes.find(key);
            return it != routes.end() ? it->second : HttpResponse::withStatus(404);
        });
    }
    // Passing port 1 gives the same path on the second host, which the checker treats as another
    // host.
    QString downloadUrl(const QString& file, int port = 0) const {
        return server->base(port) + QStringLiteral("/api/download/") + file;
    }
    // Returns the request paths in the order they arrived, without their queries.
    QStringList paths() const {
        QStringList out;
        for (const HttpRequest& r : server->requests()) out << r.path;
        return out;
    }
    // One check to its end: the lookups are over.
    void checkOnce(bool force = true) {
        checker->check(force);
        ASSERT_TRUE(svtest::waitForQt([&] { return !checker->lookupInFlight; }, 10000));
        QCoreApplication::processEvents();
    }
    // This is the Downloads folder under the test's host root, where the checker saves installers.
    // With no file name, it is the folder itself.
    static QString downloads(const QString& file = QString()) {
        const QString folder = QString::fromStdString(
            (sv::host::root() / "Users/User/Downloads").string());
        return file.isEmpty() ? folder : folder + QLatin1Char('/') + file;
    }
    static QStringList downloadedFiles() {
        // Hidden and system files are listed too, so a partial file left behind cannot escape the
        // assertions that the folder is empty.
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // Sets an offer as the checker would and downloads it to its end.
    void downloadOffer(const QString& version, const QString& url) {
        checker->offerVersion = version;
        checker->offerUrl = url;
        checker->offerFileName = QStringLiteral("Sonvari-%1-Setup.exe").arg(version);
        checker->downloadAndInstall();
        ASSERT_TRUE(svtest::waitForQt([&] { return quits > 0 || answers->count(QStringLiteral("svUpdateFailed")) > 0; },
                                      60000));
        QCoreApplication::processEvents();
    }
    // This is a substring match against any captured log line, so a test only needs a distinctive
    // fragment of the reason.
    bool logged(const QString& part) const {
        for (const QString& l : lines)
            if (l.contains(part)) return true;
        return false;
    }

    std::unique_ptr<svtest::HttpFixture> server;
    std::unique_ptr<FakeWindow> window;
    sv::qt::Tray* tray = nullptr;
    std::unique_ptr<Sonvari::ManualScheduleClock> clock;
    // Given to each checker at make(), so a test sets its limits before calling make().
    UpdateTiming timing;
    // Not owned here. make() replaces the pointer and never deletes the previous checker.
    UpdateChecker* checker = nullptr;
    // Made once the application exists, for its timer.
    std::unique_ptr<svtest::ModalAnswers> answers;
    int quits = 0;
    QStringList lines;
};

// Builds a compact version document that carries only the version and the web download address.
QByteArray versionDocument(const QString& latest, const QString& webUrl) {
    QJsonObject o;
    o.insert(QStringLiteral("latest"), latest);
    o.insert(QStringLiteral("web_url"), webUrl);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Builds a release in the release host's JSON shape: a tag with a leading "v", a page address
// built from the tag, and one asset. The checker offers the tag without the "v", so "v2.6.70"
// becomes 2.6.70.
QByteArray releaseObject(const QString& tag, const QString& assetName, const QString& url) {
    return QStringLiteral(R"({"tag_name":"%1","html_url":"https://github.com/Marlowin/sonvari-download/releases/tag/%1",)"
                          R"("assets":[{"name":"%2","browser_download_url":"%3"}]})")
        .arg(tag, assetName, url)
        .toUtf8();
}

// --- Lookups -----------------------------------------------------------------------------------

TEST_F(UpdateCheckerTest, VersionDocumentOfferIsAnnouncedAndAsked) {
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    // Only the version document is served, so any release lookup would get 404 and show up in
    // paths().
    serve({{QStringLiteral("/api/version"), HttpResponse::ok(versionDocument(QStringLiteral("2.7.0"), downloadUrl(file)))}});
    // Answering "Remind me later" ends the question without a download. That lets the test check
    // that the request count stays at one.
    answers->answer(QStringLiteral("svUpdateDialog"), i18n_main::strings().updateRemindLater);
    checkOnce();

    EXPECT_EQ(paths(), QStringList{QStringLiteral("/api/version")}) << "no release lookup after a usable document";
    const HttpRequest& r = server->requests()[0];
    // The version document request identifies itself as 2.0 and asks for plain JSON. The release
    // lookups in the next test use 1.0 and the release API media type.
    EXPECT_EQ(r.header("User-Agent"), "Sonvari-UpdateChecker/2.0");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(checker->offerVersion, QStringLiteral("2.7.0"));
    EXPECT_EQ(checker->offerUrl, downloadUrl(file));
    EXPECT_EQ(checker->offerFileName, file);
    // The page address does not come from the document, which has no page field.
    EXPECT_EQ(checker->offerPageUrl, QStringLiteral("https://sonvari.app/#download"));

    // The balloon, then the question after the short delay.
    const i18n_main::Strings& s = i18n_main::strings();
    std::string balloon;
    // If several balloons were recorded, the last one wins. Its title and text are joined with "|"
    // so a single comparison covers both.
    for (const sv::host::TrayEvent& e : sv::host::trayRecord())
        if (e.kind == "balloon") balloon = e.values.at(0) + "|" + e.values.at(1);
    EXPECT_EQ(balloon, (s.updateAvailableTitle + "|" + s.updateAvailableBalloon.arg("2.7.0")).toStdString());
    EXPECT_EQ(TrayBalloons::of(tray)->lastSource(), TrayBalloons::Source::Update);
    // The question follows the balloon only after dialogDelayMs (10 ms here), so it has to be
    // waited for.
    ASSERT_TRUE(svtest::waitForQt([&] { return answers->count(QStringLiteral("svUpdateDialog")) == 1; }));
    const svtest::ModalAnswers::Seen& box = answers->seen().back();
    EXPECT_EQ(box.title, s.updateTitle);
    EXPECT_EQ(box.text, QStringLiteral("<h3>%1</h3>").arg(s.updateNewVersion.arg("2.7.0")));
    EXPECT_EQ(box.informative, s.updateText.arg("2.6.50"));
    EXPECT_EQ(box.buttons, (QStringList{s.updateDownloadNow, s.updateRemindLater}));
    EXPECT_EQ(box.icon, QMessageBox::Information);
    ASSERT_TRUE(svtest::waitForQt([&] { return !checker->dialogPending; }));
    EXPECT_EQ(server->requestCount(), 1) << "\"Remind me later\" downloads nothing";
    // A completed check stores its time even when the answer is to wait, and even though nothing
    // was downloaded.
    EXPECT_TRUE(settings().value(QStringLiteral("lastUpdateCheck")).toDateTime().isValid());
}

TEST_F(UpdateCheckerTest, ReleaseHostingIsAskedWhenTheDocumentGivesNoUsableAnswer) {
    // For each case: the answers for the version document, the latest release and the release
    // list; the expected paths in order; and the version offered, which is empty for none.
    struct Case {
        const char* name;
        HttpResponse version;
        HttpResponse latest;
        HttpResponse list;
        QStringList paths;
        const char* offered;
    };
    auto ok = [](const QByteArray& body) { return HttpResponse::ok(body); };
    HttpResponse closed;
    // Close mode drops the connection without an answer, so the version document counts as
    // unreachable.
    closed.mode = HttpResponse::Mode::Close;
    const QString r2660 = QStringLiteral("Sonvari-2.6.60-Setup.exe");
    const QString r2670 = QStringLiteral("Sonvari-2.6.70-Setup.exe");
    const QString version = QStringLiteral("/api/version");
    const QString latest = QString::fromLatin1(kReleases) + QStringLiteral("/latest");
    const QString list = QString::fromLatin1(kReleases);
    // Walking the list from the top: v3.0.0 is another major, v2.7.1 is a prerelease and v2.7.0 is
    // a draft. The first usable entry is therefore v2.6.60, in the running 2.x line.
    const QByteArray releaseList =
        QStringLiteral(R"([{"tag_name":"v3.0.0"},{"tag_name":"v2.7.1","prerelease":true},)"
                       R"({"tag_name":"v2.7.0","draft":true,"assets":[{"name":"Sonvari-2.7.0-Setup.exe",)"
                       R"("browser_download_url":"%1"}]},%2])")
            .arg(downloadUrl(QStringLiteral("Sonvari-2.7.0-Setup.exe")),
                 QString::fromUtf8(releaseObject(QStringLiteral("v2.6.60"), r2660, downloadUrl(r2660))))
            .toUtf8();
    // The traced outcomes are as follows. A malformed document leads to the latest release,
    // v2.6.70. A latest release of a newer major leads to the list. A 500 status plus a garbage
    // release body offers nothing. A two-part version counts as unusable. A document naming 3.0.0
    // stops without any release lookup. An asset on port 1 is refused.
    const Case cases[] = {
        {"malformed document, latest release of our major", ok("not json"),
         ok(releaseObject(QStringLiteral("v2.6.70"), r2670, downloadUrl(r2670))), HttpResponse::withStatus(404),
         {version, latest}, "2.6.70"},
        {"document unreachable, latest of a newer major, list", closed,
         ok(releaseObject(QStringLiteral("v3.0.0"), QStringLiteral("Sonvari-3.0.0-Setup.exe"), downloadUrl("x"))),
         ok(releaseList), {version, latest, list}, "2.6.60"},
        {"status 500, latest release with a garbage body", HttpResponse::withStatus(500), ok("[1,2"),
         HttpResponse::withStatus(404), {version, latest}, ""},
        {"two-part version in the document", ok(versionDocument(QStringLiteral("2.7"), downloadUrl("x"))),
         ok(releaseObject(QStringLiteral("v2.6.70"), r2670, downloadUrl(r2670))), HttpResponse::withStatus(404),
         {version, latest}, "2.6.70"},
        {"newer major without our line: nothing and no fallback",
         ok(versionDocument(QStringLiteral("3.0.0"), downloadUrl(QStringLiteral("Sonvari-3.0.0-Setup.exe")))),
         HttpResponse::withStatus(404), HttpResponse::withStatus(404), {version}, ""},
        {"release asset at an address of another host", HttpResponse::withStatus(404),
         ok(releaseObject(QStringLiteral("v2.6.70"), r2670, downloadUrl(r2670, 1))), HttpResponse::withStatus(404),
         {version, latest}, ""},
    };
    for (const Case& c : cases) {
        // Drops the previous case's routes before the new checker is built, so nothing left over
        // from that case is served.
        server->setHandler(nullptr);
        freshWindow(true);
        // Requests pile up across cases, so this case's requests are the ones after this index.
        const int before = server->requestCount();
        make();
        serve({{version, c.version}, {latest, c.latest}, {list + QStringLiteral("?per_page=50"), c.list}});
        checkOnce();
        // Qt sends a GET once more when the connection closed unanswered.
        QStringList got;
        // Consecutive requests for the same path are collapsed, because Qt's retry of a closed
        // connection would otherwise show the version path twice.
        for (int i = before; i < server->requestCount(); ++i) {
            const QString& path = server->requests()[static_cast<std::size_t>(i)].path;
            if (got.isEmpty() || got.back() != path) got << path;
        }
        EXPECT_EQ(got, c.paths) << c.name;
        EXPECT_EQ(checker->offerVersion, QString::fromLatin1(c.offered)) << c.name;
        // Every request except the version document is a release lookup, and each one must carry
        // the release API headers and, for the list, the page size.
        for (int i = before; i < server->requestCount(); ++i) {
            const HttpRequest& r = server->requests()[static_cast<std::size_t>(i)];
            if (r.path == version) continue;
            EXPECT_EQ(r.header("User-Agent"), "Sonvari-UpdateChecker/1.0") << c.name;
            EXPECT_EQ(r.header("Accept"), "application/vnd.github.v3+json") << c.name;
            if (r.path == list) {
                EXPECT_EQ(r.rawQuery, QStringLiteral("per_page=50")) << c.name;
            }
        }
        // The file name is rebuilt from the offered version, and the page is that release's tag
        // page.
        if (*c.offered) {
            EXPECT_EQ(checker->offerFileName, QStringLiteral("Sonvari-%1-Setup.exe").arg(c.offered)) << c.name;
            EXPECT_EQ(checker->offerPageUrl,
                      QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/tag/v%1").arg(c.offered))
                << c.name;
        }
        // Lets any pending question finish before the next case builds another checker, so it
        // cannot mix into that case.
        ASSERT_TRUE(svtest::waitForQt([&] { return !checker->dialogPending; })) << c.name;
    }
}

TEST_F(UpdateCheckerTest, StoreChannelOffersTheStoreInstaller) {
    {
        // Written in its own scope so that the settings object's destructor syncs the value before
        // the checker reads it at make().
        QSettings machine(QSettings::SystemScope, QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        machine.setValue(QStringLiteral("InstallChannel"), QStringLiteral("store"));
    }
    make();
    const QString store = QStringLiteral("Sonvari-2.7.0-Store-Setup.exe");
    QJsonObject doc;
    doc.insert(QStringLiteral("latest"), QStringLiteral("2.7.0"));
    doc.insert(QStringLiteral("web_url"), downloadUrl(QStringLiteral("Sonvari-2.7.0-Setup.exe")));
    // The store installer address sits beside the web one. The check below shows that the store
    // channel takes store_url.
    doc.insert(QStringLiteral("store_url"), downloadUrl(store));
    serve({{QStringLiteral("/api/version"), HttpResponse::ok(QJsonDocument(doc).toJson())}});
    checkOnce();
    // 1 is the value the checker uses for the store channel; the next test sets it directly the
    // same way.
    EXPECT_EQ(checker->installChannel, 1);
    EXPECT_EQ(checker->offerFileName, store);
    EXPECT_EQ(checker->offerUrl, downloadUrl(store));
}

TEST_F(UpdateCheckerTest, FirstCheckAfterThreeSecondsThenHourlyOnTheClock) {
    make();
    // A 204 answer gives nothing to offer, so this test only counts when requests go out.
    serve({{QStringLiteral("/api/version"), HttpResponse::withStatus(204)}});
    // The last check was half an hour ago: the start's check is skipped, the
    // hourly one is not.
    settings().setValue(QStringLiteral("lastUpdateCheck"),
                        QDateTime::fromMSecsSinceEpoch(clock->nowMs() - 1800 * 1000).toLocalTime());
    // Called twice so the test can assert below that a repeated start adds no second timer.
    checker->startSchedule();
    checker->startSchedule();
    // At 3000 ms the start's check is due. The stored check from 1800 s ago is recent, so nothing
    // is sent.
    clock->advanceMs(3000);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_EQ(clock->activeTimers(), 1) << "one hourly timer, however often the schedule is started";

    // The total is now 3000 + 3596999 = 3599999 ms since the start, which is one millisecond short
    // of the hour. The next millisecond reaches exactly 3600000, so the hourly timer counts from
    // startSchedule, not from the last stored check.
    clock->advanceMs(3600 * 1000 - 3001);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 0);
    clock->advanceMs(1);
    ASSERT_TRUE(server->waitForRequests(1));
    ASSERT_TRUE(svtest::waitForQt([&] { return !checker->lookupInFlight; }));
    // The stored time comes from the manual clock, not from wall time, so it matches nowMs() to
    // the millisecond.
    EXPECT_EQ(settings().value(QStringLiteral("lastUpdateCheck")).toDateTime().toMSecsSinceEpoch(), clock->nowMs());

    // Without a recent check the start's check goes out after 3 s.
    freshWindow(false);
    settings().remove(QStringLiteral("lastUpdateCheck"));
    make();
    const int before = server->requestCount();
    checker->startSchedule();
    // With no stored check, the start's check goes out exactly at 3000 ms: nothing at 2999, a
    // request one millisecond later.
    clock->advanceMs(2999);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), before);
    clock->advanceMs(1);
    EXPECT_TRUE(server->waitForRequests(before + 1));
}

TEST_F(UpdateCheckerTest, AHungLookupDoesNotBlockTheNextCheck) {
    // A shorter deadline lets both stalled lookups expire within the wait below. They run one
    // after the other: the version document, then the latest release.
    timing.lookupDeadlineMs = 800;
    make();
    HttpResponse stall;
    stall.mode = HttpResponse::Mode::Stall;
    HttpResponse trickle = HttpResponse::ok(QByteArray(4096, ' '));
    // At one byte every 50 ms, 4096 bytes would take about 205 s. Data keeps arriving well inside
    // the 400 ms idle limit, so only the lookup's deadline can end the reply.
    trickle.mode = HttpResponse::Mode::Trickle;
    trickle.trickleBytes = 1;
    trickle.trickleMs = 50;
    serve({{QStringLiteral("/api/version"), stall}, {QString::fromLatin1(kReleases) + "/latest", stall}});
    checker->check(true);
    ASSERT_TRUE(server->waitForRequests(1));
    // Comes while the first lookup is still stalled; the count below shows it sends nothing.
    checker->check(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(server->requestCount(), 1) << "no second check while one is in flight";
    ASSERT_TRUE(svtest::waitForQt([&] { return !checker->lookupInFlight; }, 8000)) << "both lookups time out";
    EXPECT_EQ(paths(), (QStringList{QStringLiteral("/api/version"), QString::fromLatin1(kReleases) + "/latest"}));

    // A reply that keeps trickling ends at the lookup's deadline.
    serve({{QStringLiteral("/api/version"), trickle}, {QString::fromLatin1(kReleases) + "/latest", trickle}});
    checker->check(true);
    ASSERT_TRUE(svtest::waitForQt([&] { return !checker->lookupInFlight; }, 2 * timing.lookupDeadlineMs + 4000));
    // The stalled round made two requests and the trickling round two more.
    EXPECT_EQ(server->requestCount(), 4);
}

// --- Offer and dialog --------------------------------------------------------------------------

TEST_F(UpdateCheckerTest, TwoOffersMakeOneQuestionAfterTheTourAndAHiddenWindowComesUp) {
    make();
    std::vector<std::function<void()>> waiting;  // the tour's queue
    // Steps are collected instead of being run, which stands in for the guided tour holding the
    // question until it ends.
    checker->deferHook = [&](std::function<void()> step) { waiting.push_back(std::move(step)); };
    answers->answer(QStringLiteral("svUpdateDialog"), i18n_main::strings().updateRemindLater);
    window->hide();
    checker->offerFound(QStringLiteral("2.7.0"), downloadUrl(QStringLiteral("Sonvari-2.7.0-Setup.exe")),
                        QStringLiteral("Sonvari-2.7.0-Setup.exe"), QString());
    checker->offerFound(QStringLiteral("2.7.1"), downloadUrl(QStringLiteral("Sonvari-2.7.1-Setup.exe")),
                        QStringLiteral("Sonvari-2.7.1-Setup.exe"), QString());
    // Two offers in a row produce one queued step. The 100 ms wait afterwards confirms that no
    // second step arrives late.
    ASSERT_TRUE(svtest::waitForQt([&] { return waiting.size() == 1; }));
    svtest::waitForQt([] { return false; }, 100);
    ASSERT_EQ(waiting.size(), 1u) << "one question for two offers";
    EXPECT_TRUE(answers->seen().empty()) << "the question waits for the end of the tour";

    // Running the step asks about 2.7.0, the version it was queued for, even though the second
    // offer has since replaced the stored version.
    waiting[0]();
    ASSERT_EQ(answers->count(QStringLiteral("svUpdateDialog")), 1);
    EXPECT_EQ(answers->seen()[0].text, QStringLiteral("<h3>%1</h3>").arg(i18n_main::strings().updateNewVersion.arg("2.7.0")))
        << "the step asks about the version it was made for";
    // The window was hidden, so the step raises it once, and the question then appears over a
    // visible parent.
    EXPECT_EQ(window->broughtToFront, 1);
    EXPECT_TRUE(answers->seen()[0].parentVisible) << "the question stands over the window";
    EXPECT_FALSE(checker->dialogPending);
    EXPECT_EQ(checker->offerVersion, QStringLiteral("2.7.1")) << "the later offer is the stored one";
}

TEST_F(UpdateCheckerTest, BalloonClickAsksAgainUnlessTheQuestionWaits) {
    make();
    answers->answer(QStringLiteral("svUpdateDialog"), i18n_main::strings().updateRemindLater);
    checker->offerFound(QStringLiteral("2.7.0"), downloadUrl(QStringLiteral("Sonvari-2.7.0-Setup.exe")),
                        QStringLiteral("Sonvari-2.7.0-Setup.exe"), QString());
    // A click while the question is still pending adds no second question; the count stays at one.
    tray->simulateMessageClick();  // the question is already on its way
    ASSERT_TRUE(svtest::waitForQt([&] { return answers->count(QStringLiteral("svUpdateDialog")) == 1 && !checker->dialogPending; }));
    // Once the question is answered, a click on the same balloon asks again.
    tray->simulateMessageClick();
    ASSERT_TRUE(svtest::waitForQt([&] { return answers->count(QStringLiteral("svUpdateDialog")) == 2; }));

    // Another balloon since: its click is its own.
    TrayBalloons::of(tray)->show(TrayBalloons::Source::Notice, QStringLiteral("Sonvari"), QStringLiteral("x"),
                                 QSystemTrayIcon::Information, 2000);
    tray->simulateMessageClick();
    svtest::waitForQt([] { return false; }, 100);
    EXPECT_EQ(answers->count(QStringLiteral("svUpdateDialog")), 2);
}

TEST_F(UpdateCheckerTest, WithoutADownloadAddressOnlyAnHttpsPageOpens) {
    make();
    // No download address is set, so only the page can be used.
    checker->offerVersion = QStringLiteral("2.7.0");
    checker->offerPageUrl = QStringLiteral("http://example.com/update");
    // A page address over plain http is not opened, and nothing is recorded in the shell.
    checker->downloadAndInstall();
    EXPECT_TRUE(sv::host::shellRecords().empty());
    checker->offerPageUrl = QStringLiteral("https://sonvari.app/#download");
    checker->downloadAndInstall();
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, "https://sonvari.app/#download");
    // Opening the page makes no request to the server.
    EXPECT_EQ(server->requestCount(), 0);
}

// --- Download and install ----------------------------------------------------------------------

TEST_F(UpdateCheckerTest, ASignedInstallerIsStartedSilentlyAndTheProgramQuitsAfterTheReport) {
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    // 40000 bytes is inside the 4096 to 65536 limits set up for the tests.
    const QByteArray installer = svtest::installerBytes(40000);
    // Signs the bytes with the name the checker expects; the refused cases later show the message
    // it gives for another name.
    svtest::signContent(installer, "Marlowin");
    // The release file lies on another host, over a redirect.
    HttpResponse moved = HttpResponse::withStatus(302);
    // Port 0 answers the download with a redirect to port 1, so the file is fetched from the
    // second host.
    moved.header("Location", downloadUrl(file, 1).toUtf8());
    HttpResponse slow = HttpResponse::ok(installer, "application/octet-stream");
    slow.mode = HttpResponse::Mode::Trickle;
    // 8192 bytes every 20 ms spreads 40000 bytes over five chunks of about 100 ms. That is long
    // enough for the 5 ms probe to see the progress dialog, and each gap stays inside the 600 ms
    // idle limit.
    slow.trickleBytes = 8192;
    slow.trickleMs = 20;
    bool progressSeen = false;
    server->setHandler([&](const HttpRequest& r) {
        if (r.path == QLatin1String("/api/download/") + file)
            return r.portIndex == 0 ? moved : slow;
        if (r.path == QLatin1String("/api/track-auto-update")) return HttpResponse::ok("{}");
        return HttpResponse::withStatus(404);
    });
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (checker->progressDialog && checker->progressDialog->isVisible()) progressSeen = true;
    });
    probe.start(5);
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));

    EXPECT_EQ(quits, 1);
    EXPECT_EQ(answers->count(QStringLiteral("svUpdateFailed")), 0);
    EXPECT_TRUE(progressSeen);
    // The progress dialog is closed and cleared once the download ends.
    EXPECT_EQ(checker->progressDialog, nullptr);
    EXPECT_EQ(checker->installerPath, downloads(file));
    QFile saved(downloads(file));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), installer);
    EXPECT_EQ(downloadedFiles(), QStringList{file});

    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].api, "ShellExecuteExW");
    EXPECT_EQ(records[0].verb, "open");
    EXPECT_EQ(records[0].file, downloads(file).toStdString());
    // The installer gets silent-install flags and no working directory.
    EXPECT_EQ(records[0].parameters, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    EXPECT_EQ(records[0].directory, "");
    EXPECT_EQ(records[0].outcome, "done");

    // The report went out, and its answer came, before the quit.
    const HttpRequest* report = nullptr;
    for (const HttpRequest& r : server->requests())
        if (r.path == QLatin1String("/api/track-auto-update")) report = &r;
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->method, "POST");
    EXPECT_EQ(report->header("Content-Type"), "application/json");
    EXPECT_EQ(report->header("User-Agent"), "Sonvari-UpdateChecker/1.0");
    // The report names the running version and the installed one. The test waits for quits > 0, so
    // this report had already been answered by then.
    EXPECT_EQ(report->body, R"({"fromVersion":"2.6.50","version":"2.7.0"})");
    const HttpRequest& get = server->requests()[0];
    // The first request is the GET on port 0, before the redirect, and it already carries the 1.0
    // agent.
    EXPECT_EQ(get.header("User-Agent"), "Sonvari-UpdateChecker/1.0");
}

TEST_F(UpdateCheckerTest, StoreInstallerGetsItsFourthArgumentAndASilentReportDoesNotHoldTheQuit) {
    {
        QSettings machine(QSettings::SystemScope, QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        machine.setValue(QStringLiteral("InstallChannel"), QStringLiteral("store"));
    }
    // The report never gets an answer. This short wait bounds how long the quit is held back,
    // which is 300 ms here.
    timing.trackingWaitMs = 300;
    make();
    checker->installChannel = 1;
    const QByteArray installer = svtest::installerBytes(5000);
    svtest::signContent(installer, "Marlowin");
    HttpResponse silent;
    silent.mode = HttpResponse::Mode::Stall;
    serve({{QStringLiteral("/api/download/Sonvari-2.7.0-Setup.exe"), HttpResponse::ok(installer)},
           {QStringLiteral("/api/track-auto-update"), silent}});
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(QStringLiteral("Sonvari-2.7.0-Setup.exe")));
    EXPECT_EQ(quits, 1);
    const auto records = sv::host::shellRecords();
    ASSERT_EQ(records.size(), 1u);
    // Compared with the web installer, the store channel adds one more argument.
    EXPECT_EQ(records[0].parameters, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SVAPPUPDATE=1");
}

TEST_F(UpdateCheckerTest, RefusedDownloadsLeaveNothingBehindAndRunNothing) {
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    const QString path = QStringLiteral("/api/download/") + file;
    // The three contents differ in size, so a signature given to one cannot apply to another.
    const QByteArray good = svtest::installerBytes(8000);
    const QByteArray stranger = svtest::installerBytes(8001);
    svtest::signContent(good, "Marlowin");
    svtest::signContent(stranger, "Someone Else");
    // Copies a response, applies one edit to it and returns the edited copy, so each case can
    // differ from a plain response in one field.
    auto with = [](HttpResponse r, auto change) {
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        HttpResponse response;
        const char* why;
        bool second = false;  // served on the second port
    };
    // Each case pairs a response with the log fragment that names the refusal. For example, 9000
    // announced against 8000 sent logs "incomplete", and a reply with no data inside the 600 ms
    // idle limit logs "stalled".
    const Case cases[] = {
        {"too small", HttpResponse::ok(svtest::installerBytes(4095)), "fewer than 4096"},
        {"too large, announced", HttpResponse::ok(svtest::installerBytes(65537)), "too_large"},
        {"without a length",
         with(HttpResponse::ok(svtest::installerBytes(8000)), [](HttpResponse& r) { r.contentLength = -1; }),
         "length_not_announced"},
        {"not an executable", HttpResponse::ok(svtest::installerBytes(8000, "PK")), "no MZ header"},
        {"short of its announced length", with(HttpResponse::ok(good), [](HttpResponse& r) { r.contentLength = 9000; }),
         "incomplete"},
        {"stalled", with(HttpResponse::ok(good), [](HttpResponse& r) { r.mode = HttpResponse::Mode::Stall; }),
         "stalled"},
        {"an error status", HttpResponse::withStatus(503, "busy"), "http_503"},
        {"unsigned", HttpResponse::ok(svtest::installerBytes(8002)), "installer not run, deleted: signature check failed"},
        {"signed by someone else", HttpResponse::ok(stranger),
         "installer not run, deleted: signed by \"Someone Else\", expected \"Marlowin\""},
        {"redirect to plain http",
         with(HttpResponse::withStatus(301),
              [](HttpResponse& r) { r.header("Location", "http://downloads.example.com/Sonvari-2.7.0-Setup.exe"); }),
         "redirect_refused"},
    };
    for (const Case& c : cases) {
        freshWindow(false);
        make();
        // The failure dialogs pile up across cases, so this case waits for one more than the count
        // before it.
        const int failedBefore = answers->count(QStringLiteral("svUpdateFailed"));
        serve({{path, c.response}});
        checker->offerVersion = QStringLiteral("2.7.0");
        checker->offerUrl = downloadUrl(file);
        checker->offerFileName = file;
        checker->downloadAndInstall();
        ASSERT_TRUE(svtest::waitForQt([&] { return answers->count(QStringLiteral("svUpdateFailed")) > failedBefore; }, 15000))
            << c.name;
        EXPECT_EQ(answers->seen().back().text, i18n_main::strings().updateDownloadFailed) << c.name;
        EXPECT_EQ(answers->seen().back().title, i18n_main::strings().updateTitle) << c.name;
        EXPECT_EQ(answers->seen().back().icon, QMessageBox::Warning) << c.name;
        EXPECT_TRUE(logged(QString::fromLatin1(c.why))) << c.name << ": " << lines.join(" / ").toStdString();
        // Whatever the stage of refusal, before writing or after the signature check, the
        // Downloads folder ends empty.
        EXPECT_TRUE(downloadedFiles().isEmpty()) << c.name << ": " << downloadedFiles().join(", ").toStdString();
        EXPECT_TRUE(sv::host::shellRecords().empty()) << c.name;
        EXPECT_EQ(quits, 0) << c.name;
        EXPECT_EQ(checker->progressDialog, nullptr) << c.name;
    }
}

TEST_F(UpdateCheckerTest, AnOlderFileOfTheSameNameStandsWhenADownloadFails) {
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    // A file of the same name is placed there first, to check that a failed download does not
    // replace or delete it.
    QDir().mkpath(downloads());
    {
        QFile old(downloads(file));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier download");
    }
    serve({{QStringLiteral("/api/download/") + file, HttpResponse::withStatus(500)}});
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));
    // After the 500 status, the earlier file is still the only one, with its content unchanged.
    EXPECT_EQ(downloadedFiles(), QStringList{file});
    QFile old(downloads(file));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "earlier download");
}

TEST_F(UpdateCheckerTest, AddressesOutsideHttpsAreNeverFetched) {
    make();
    // An http address is refused before any request goes out, and the refusal ends in the failure
    // dialog that downloadOffer waits for.
    downloadOffer(QStringLiteral("2.7.0"), QStringLiteral("http://downloads.example.com/Sonvari-2.7.0-Setup.exe"));
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("address_refused")));
    // A file name with a folder in it never reaches the disk either.
    checker->offerVersion = QStringLiteral("2.7.0");
    checker->offerUrl = downloadUrl(QStringLiteral("x"));
    // The file name contains a folder step, so it is refused before any request or write. It makes
    // the second failure dialog.
    checker->offerFileName = QStringLiteral("../Sonvari-2.7.0-Setup.exe");
    checker->downloadAndInstall();
    ASSERT_TRUE(svtest::waitForQt([&] { return answers->count(QStringLiteral("svUpdateFailed")) == 2; }));
    EXPECT_TRUE(logged(QStringLiteral("file name refused")));
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(UpdateCheckerTest, CancellingTheProgressEndsTheDownload) {
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    HttpResponse slow = HttpResponse::ok(svtest::installerBytes(60000));
    slow.mode = HttpResponse::Mode::Trickle;
    slow.trickleBytes = 512;
    // 60000 bytes at 512 bytes every 20 ms take about 2.3 s, which leaves time to cancel partway
    // through.
    slow.trickleMs = 20;
    serve({{QStringLiteral("/api/download/") + file, slow}});
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        // The user's click on the dialog's Cancel button, once some data came.
        if (!checker->progressDialog || checker->progressDialog->value() <= 0) return;
        // Clicks the dialog's button as a user would, but only after some progress so that
        // cancelling happens mid-download. The button is found as the dialog's first push button
        // child.
        if (auto* button = checker->progressDialog->findChild<QPushButton*>()) button->click();
    });
    cancel.start(10);
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));
    EXPECT_EQ(answers->count(QStringLiteral("svUpdateFailed")), 1);
    EXPECT_TRUE(logged(QStringLiteral("failed: cancelled"))) << lines.join(" / ").toStdString();
    // The partial file is removed on cancel.
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateCheckerTest, AnInstallerThatDoesNotStartKeepsTheProgramRunning) {
    timing.trackingWaitMs = 300;
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    const QByteArray installer = svtest::installerBytes(9000);
    svtest::signContent(installer, "Marlowin");
    serve({{QStringLiteral("/api/download/") + file, HttpResponse::ok(installer)},
           {QStringLiteral("/api/track-auto-update"), HttpResponse::ok("{}")}});
    // Makes the shell start fail with access denied, which is Windows error 5 and appears in the
    // log as "err=5".
    sv::faults::arm("shell.execute", ERROR_ACCESS_DENIED);
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));
    EXPECT_EQ(answers->count(QStringLiteral("svUpdateFailed")), 1);
    EXPECT_TRUE(logged(QStringLiteral("installer start failed err=5")));
    // Waits past the report's wait limit so that a late quit would still be counted.
    svtest::waitForQt([] { return false; }, timing.trackingWaitMs + 200);
    EXPECT_EQ(quits, 0) << "no quit without a started installer";
    // The installer passed its checks, so it is kept even though it did not start.
    EXPECT_EQ(downloadedFiles(), QStringList{file}) << "the checked installer stays for the user";
}

TEST_F(UpdateCheckerTest, TheProductsSizeLimitsHoldAtTheirEdges) {
    // Goes back to the product's own limits instead of the small test ones.
    timing.download = InstallerDownloadLimits();
    make();
    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    // Exactly 40 MiB is accepted, which shows the lower limit is inclusive at that size.
    const QByteArray smallest = svtest::installerBytes(40LL * 1024 * 1024);
    svtest::signContent(smallest, "Marlowin");
    serve({{QStringLiteral("/api/download/") + file, HttpResponse::ok(smallest)},
           {QStringLiteral("/api/track-auto-update"), HttpResponse::ok("{}")}});
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));
    EXPECT_EQ(quits, 1) << "40 MiB exactly is an installer";

    freshWindow(false);
    // The previous start is cleared and its file removed, so the empty-folder and no-start checks
    // below see only this attempt.
    sv::host::clearShellRecords();
    make();
    QFile::remove(downloads(file));
    // 80 MiB plus one byte is refused, so 80 MiB is the largest size allowed.
    HttpResponse largest = HttpResponse::ok(svtest::installerBytes(80LL * 1024 * 1024 + 1));
    serve({{QStringLiteral("/api/download/") + file, largest}});
    downloadOffer(QStringLiteral("2.7.0"), downloadUrl(file));
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(answers->count(QStringLiteral("svUpdateFailed")), 1) << "80 MiB and a byte is not";
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_TRUE(sv::host::shellRecords().empty());
}

}  // namespace

#include "update_checker_test.moc"
