// Every web request of the program against a server that answers with one
// endless chunk ("Transfer-Encoding: chunked", one chunk announced as 4 GiB,
// sent as fast as the socket takes it): each request kind, with the
// product's own caps, ends without holding the body, and the process's peak
// resident memory stays low. Each kind runs in a child process of its own,
// so that its peak (VmHWM) is its own.
#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "app/worker_threads.h"
#include "http_fixture.h"
#include "news/message_center.h"
#include "online/account_client.h"
#include "online/bounded_download.h"
#include "online/feedback_upload.h"
#include "online/installer_download.h"
#include "online/onboarding_survey.h"
#include "online/rating_client.h"
#include "online/telemetry_manager.h"
#include "online/web_request.h"
#include "online/widgets/update_checker.h"
#include "qt_app.h"
#include "sv_test.h"
#include "windows/guard/cable_installer.h"

namespace {

// The bound every kind stays under.
constexpr long kMaxPeakKb = 300 * 1024;

// Peak resident memory of this process in kB, 0 when unknown.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct KindRun {
    bool done = false;
    QString word;  // how it ended, where the kind tells
};

// Starts request kind `kind` against `base`; `run` is told when it ended.
bool startKind(const std::string& kind, const QString& base, KindRun& run, QObject* owner) {
    auto ended = [&run](Sonvari::WebReply* reply) {
        run.word = Sonvari::webOutcomeWord(reply->outcome());
        run.done = true;
    };
    if (kind == "feed") {
        auto* center = new MessageCenter(owner, QString(), QStringLiteral("Sonvari"), QStringLiteral("Sonvari"),
                                         QString(), base);
        center->log = [&run](const QString& line) {
            if (line.contains(QLatin1String("fetch failed"))) run.word = line;
        };
        center->fetchFinished = [&run] { run.done = true; };
        center->fetch();
    } else if (kind == "version" || kind == "release") {
        // The version service first; when it gives nothing, the release lookup.
        // For the release kind the version service is a closed port.
        qputenv("SONVARI_API_BASE", kind == "version" ? base.toUtf8() : QByteArray("http://127.0.0.1:1"));
        qputenv("SONVARI_RELEASE_API_BASE", base.toUtf8());
        auto* window = new QWidget;
        QObject::connect(owner, &QObject::destroyed, window, [window] { delete window; });
        auto* checker = new UpdateChecker(window, nullptr);
        checker->log = [](const QString&) {};
        checker->check(true);
        run.word = checker->lookupInFlight ? QStringLiteral("lookup") : QStringLiteral("nothing sent");
        // Done once no lookup is in flight any more.
        auto* timer = new QTimer(owner);
        QObject::connect(timer, &QTimer::timeout, owner, [checker, &run] {
            if (!checker->lookupInFlight) run.done = true;
        });
        timer->start(20);
    } else if (kind == "account") {
        Sonvari::WebReply* reply = Sonvari::Account::postSignIn(base, "{}");
        QObject::connect(reply, &Sonvari::WebReply::finished, owner, [reply, ended] { ended(reply); });
    } else if (kind == "rating") {
        QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).setValue(QStringLiteral("accountApiBase"), base);
        Sonvari::postRatingRequest(owner, QStringLiteral("/api/rating"), "{}",
                                   [&run](int status, const QJsonObject&, bool transportError) {
                                       run.word = QStringLiteral("http=%1 transport=%2")
                                                  .arg(status)
                                                  .arg(transportError ? QLatin1String("true") : QLatin1String("false"));
                                       run.done = true;
                                   });
    } else if (kind == "feedback") {
        Sonvari::WebReply* reply = Sonvari::Feedback::postFeedbackBody(base, "{}", QString());
        QObject::connect(reply, &Sonvari::WebReply::finished, owner, [reply, ended] { ended(reply); });
    } else if (kind == "telemetry") {
        auto* manager = new Sonvari::TelemetryManager(owner);
        manager->endpointBase = base;
        manager->setConsent(true, false, false);
        manager->reportIfDue();
        run.word = manager->findChildren<Sonvari::WebReply*>().isEmpty() ? QStringLiteral("nothing sent")
                                                                          : QStringLiteral("report");
        auto* timer = new QTimer(owner);
        QObject::connect(timer, &QTimer::timeout, owner, [manager, &run] {
            if (manager->findChildren<Sonvari::WebReply*>().isEmpty()) run.done = true;
        });
        timer->start(20);
    } else if (kind == "survey") {
        OnboardingSurveyContext context;
        context.owner = owner;
        context.base = base;
        sendOnboardingSurvey(context, QStringLiteral("friends"), QString());
        run.word = owner->findChildren<Sonvari::WebReply*>().isEmpty() ? QStringLiteral("nothing sent")
                                                                       : QStringLiteral("survey");
        auto* timer = new QTimer(owner);
        QObject::connect(timer, &QTimer::timeout, owner, [owner, &run] {
            if (owner->findChildren<Sonvari::WebReply*>().isEmpty()) run.done = true;
        });
        timer->start(20);
    } else if (kind == "pack") {
        // The cable pack's download with the installer's own limits.
        const CableInstallTiming timing;
        Sonvari::BoundedDownloadLimits limits;
        limits.maxBytes = timing.maxPackBytes;
        limits.overallTimeoutMs = timing.overallTimeoutMs;
        limits.inactivityTimeoutMs = timing.transferTimeoutMs;
        auto* download = new Sonvari::BoundedDownload(limits, owner);
        QObject::connect(download, &Sonvari::BoundedDownload::finished, owner,
                         [&run](const Sonvari::BoundedDownloadResult& r) {
                             run.word = r.word();
                             run.done = true;
                         });
        Sonvari::WebRequest request;
        request.url = QUrl(base + QStringLiteral("/pack.zip"));
        download->start(request, QString::fromUtf8(qgetenv("SONVARI_HOST_ROOT")) + QStringLiteral("/pack.zip"));
    } else if (kind == "installer") {
        InstallerDownload* download =
            startInstallerDownload(QUrl(base + QStringLiteral("/Sonvari-Setup.exe")),
                                   QString::fromUtf8(qgetenv("SONVARI_HOST_ROOT")) + QStringLiteral("/setup.exe"),
                                   InstallerDownloadLimits(), "Sonvari/1.0", owner);
        QObject::connect(download, &InstallerDownload::finished, owner, [&run](const InstallerDownloadOutcome& o) {
            run.word = o.detail;
            run.done = true;
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace

// args: kind, base, file for "<peak kB> <word>".
SV_CHILD(netPeak) {
    if (args.size() < 3) return 2;
    svtest::ensureQtApp();
    auto* owner = new QObject;
    KindRun run;
    if (!startKind(args[0], QString::fromStdString(args[1]), run, owner)) return 2;
    const bool ended = svtest::waitForQt([&] { return run.done; }, 180000);
    delete owner;
    Sonvari::stopWorkersAtQuit();
    std::ofstream out(args[2]);
    out << peakResidentKb() << ' ' << run.word.simplified().toStdString() << '\n';
    return ended ? 0 : 3;
}

namespace {

class NetMemory : public svtest::HostRootTest {};

TEST_F(NetMemory, EveryRequestKindStaysSmallAgainstOneEndlessChunk) {
    SV_SKIP_UNDER_TSAN("the sanitizer's own memory hides the bound, and servers streaming at full speed starve the other suites");
    struct Case {
        const char* kind;
        const char* word;  // part of how it ended
    };
    const Case cases[] = {
        {"feed", "feed_too_large"},
        {"version", "lookup"},
        {"release", "lookup"},
        {"account", "too_large"},
        {"rating", "transport=false"},
        {"feedback", "too_large"},
        {"telemetry", "report"},
        {"survey", "survey"},
        {"pack", "length_not_announced"},
        {"installer", "length_not_announced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        svtest::StreamServer stream(4LL << 30, true);
        const std::string out = (root() / (std::string(c.kind) + ".peak")).string();
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        svtest::Child child = svtest::startChild("netPeak", {c.kind, stream.base().toStdString(), out});
        qputenv("QT_QPA_PLATFORM", platform);
        EXPECT_EQ(svtest::waitChild(child, 240000), 0);
        std::ifstream in(out);
        long peakKb = 0;
        std::string word;
        in >> peakKb;
        std::getline(in, word);
        std::printf("[ peak     ] %-10s %6ld MB, %lld MB sent, %s\n", c.kind, peakKb / 1024,
                    static_cast<long long>(stream.sentBytes() >> 20), word.c_str());
        EXPECT_GT(peakKb, 0);
        EXPECT_LT(peakKb, kMaxPeakKb);
        EXPECT_NE(word.find(c.word), std::string::npos) << word;
        // Nothing was read past the cap: the server got out what the cap and
        // the sockets' buffers took, not the chunk.
        EXPECT_LT(stream.sentBytes(), 256LL << 20);
    }
}

}  // namespace
