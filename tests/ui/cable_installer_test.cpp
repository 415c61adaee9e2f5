// The virtual cable's offer, download and install on the simulated PC: the
// download against a local server, the unpacking, the signature check, the
// elevated setup with its outcomes, the defaults recorded before and put back
// after, and a program that goes away while the install runs.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/i18n_tables.h"
#include "app/worker_threads.h"
#include "http_fixture.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/shell_programs.h"
#include "platform/wintrust.h"
#include "platform/wstring.h"
#include "qt_app.h"
#include "sv_test.h"
#include "windows/guard/cable_installer.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"

namespace fs = std::filesystem;

namespace {

// Setup body that begins with the host's cable setup marker; a setup body without that marker, as
// in the foreign-setup test, is started by the shell without a process being handed back.
const std::string kSetup = std::string(sv::host::kCableSetupMarker) + "\nsetup program\n";
// The only path the served handler answers with the pack; any other path gets 404, and the
// download URL built from the configured base ends in exactly this path.
const char* kPackPath = "/Download_CABLE/VBCABLE_Driver_Pack45.zip";

// Each call builds a new QSettings on the same organisation and application names, so the tests
// and the installer read and write one shared store.
QSettings settings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// Writes the entries into a zip inside a temporary folder and returns its bytes; the folder goes
// when `tmp` leaves scope. Returns an empty array if the zip cannot be written. With `withSetup`
// false the pack lacks the setup program, which the unpack test relies on.
QByteArray makePack(const std::string& setupContent, bool withSetup = true) {
    svtest::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> entries{{"readme.txt", "driver pack"},
                                                             {"vbMmeCable64_win7.inf", "[Version]"}};
    if (withSetup) entries.push_back({"VBCABLE_Setup_x64.exe", setupContent});
    fs::path zip = tmp.path() / "pack.zip";
    if (!svtest::writeZip(zip, entries)) return {};
    QFile f(QString::fromStdString(zip.string()));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Only the content and the signer matter: the temporary file disappears when `tmp` leaves scope,
// and the setup later checked is the unpacked copy with the same bytes.
void sign(const std::string& content, const std::string& signer) {
    svtest::TempDir tmp;
    std::ofstream(tmp.path() / "f", std::ios::binary) << content;
    ASSERT_TRUE(sv::host::signFile(tmp.path() / "f", signer));
}

// Row 0 of `defaults` is used for render and row 1 for capture, then indexed by role. Returns the
// endpoint's friendly name, or an empty string when the default's id names no endpoint in the
// snapshot.
std::u16string defaultId(sv::audio::Flow flow, int role) {
    sv::audio::DeviceState s = sv::audio::snapshot();
    const std::string& guid = s.defaults[flow == sv::audio::Flow::Render ? 0 : 1][role];
    const sv::audio::Endpoint* e = s.find(guid);
    return e ? e->friendlyName : u"";
}

// One recorded tray notification; the hook drops the title and the timeout argument and keeps only
// the text and icon.
struct Tray {
    QString text;
    QSystemTrayIcon::MessageIcon icon;
};

// Fixture that drives a CableInstaller through hooks that record everything it reports, against a
// local HTTP server, a capture guard and a temporary folder under the test root.
class CableInstall : public svtest::HostRootTest {
protected:
    void SetUp() override {
        // The base setup comes first so `root()` exists before the temporary folder is made under
        // it.
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
        // The installs' folders go to a temporary folder of this test's own.
        savedTmp = qgetenv("TMPDIR");
        tmp = root() / "tmp";
        fs::create_directories(tmp);
        // Points TMPDIR at the test's folder so `leftInTmp()` sees exactly what the installs leave
        // behind.
        qputenv("TMPDIR", QByteArray::fromStdString(tmp.string()));
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Two ports: port 0 serves the pack, and port 1 exists only as a different origin for the
        // redirect case.
        serverPtr = std::make_unique<svtest::HttpFixture>(2);
        // Every install in this fixture downloads from port 0 unless a case changes this setting.
        settings().setValue(QStringLiteral("cable/downloadBase"), server().base(0));
        owner = std::make_unique<QWidget>();
        CaptureGuardHost::Hooks gh;
        gh.log = [this](const QString& line) { guardLines << line; };
        CaptureGuardTiming gt;
        gt.startMs = 3600 * 1000;  // no start check in these tests
        // The owner widget is the guard's parent, so destroying `owner` also deletes the guard and
        // turns the QPointer to null.
        guard = new CaptureGuardHost(owner.get(), gh, gt);
        guard->startNotifications();
        // Short timeouts keep the failing cases quick; the transfer timeout of 1500 ms is what
        // ends the stalled-body cases.
        timing.transferTimeoutMs = 1500;
        // 1 << 20 is 1,048,576 bytes; the size cases go one byte over it by announcement, or 4096
        // bytes over it without a length.
        timing.maxPackBytes = 1 << 20;
        timing.settleMs = 0;
        timing.restoreTimeoutMs = 8000;
        timing.guardCheckDelayMs = 10;
        // The offer is retried every 20 ms while a modal dialog is open, which the first test
        // relies on after clearing `modalOpen`.
        timing.offerRetryMs = 20;
    }
    void TearDown() override {
        // The installer goes before the owner so it is not left holding a guard that the owner's
        // deletion removes.
        installer.reset();
        owner.reset();
        serverPtr.reset();
        CoUninitialize();
        // A null saved value means TMPDIR was unset before the test, so it is unset again rather
        // than set to empty.
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
        svtest::HostRootTest::TearDown();
    }
    // What installs left in the temporary folder.
    std::vector<std::string> leftInTmp() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
        return names;
    }

    // Builds a fresh installer whose hooks write into the fixture's fields, replacing any earlier
    // one. The tests change `timing` and then reset the installer, so each install is built with
    // that case's values.
    CableInstaller& make() {
        CableInstaller::Hooks h;
        h.log = [this](const QString& line) { lines << line; };
        h.trayMessage = [this](const QString&, const QString& text, QSystemTrayIcon::MessageIcon icon, int) {
            trays.push_back({text, icon});
        };
        // Returns null once `owner` is gone, because the guard is held through a QPointer.
        h.guardHost = [this] { return guard.data(); };
        h.setInstallButtonEnabled = [this](bool on) { buttonStates.push_back(on); };
        h.refreshCableEndpointState = [this] { ++refreshes; };
        h.startedHidden = [this] { return startedHidden; };
        h.modalDialogOpen = [this] { return modalOpen; };
        h.showOfferDialog = [this] {
            ++offersShown;
            return acceptOffer;
        };
        // No parent widget: the fixture's unique_ptr alone decides when the installer goes.
        installer = std::make_unique<CableInstaller>(nullptr, h, timing);
        return *installer;
    }
    // Serves a signed pack whose setup takes `setupDelayMs`.
    void serveSlowInstall(int setupDelayMs) {
        // The pack's setup carries the marker and is signed by the expected signer, so it passes
        // the signature check and gets as far as the elevated setup.
        servePack(makePack(kSetup));
        sign(kSetup, "VB-Audio Software");
        sv::host::CableSetupScript slow;
        slow.delayMs = setupDelayMs;
        sv::host::setCableSetupScript(slow);
    }
    // The handler captures the pack by value and answers every request to the pack path with it,
    // so repeated installs receive the same bytes.
    void servePack(const QByteArray& pack) {
        server().setHandler([pack](const svtest::HttpRequest& r) {
            return r.path == QLatin1String(kPackPath) ? svtest::HttpResponse::ok(pack, "application/zip")
                                                       : svtest::HttpResponse::withStatus(404);
        });
    }
    // Runs one install to its end.
    void install() {
        // Reuses the current installer if one exists; the case loops reset it first so each case
        // gets a new one.
        if (!installer) make();
        installer->installCableModule();
        // Waits up to 60 s for the install to report that it has finished.
        ASSERT_TRUE(svtest::waitForQt([&] { return !installer->installing(); }, 60000));
        // Runs the events still queued after `installing()` turned false, so notifications posted
        // at the end are recorded before the assertions read them.
        QCoreApplication::processEvents();
    }
    // Returns the first log line with the prefix, or an empty string, which the tests use to mean
    // no such line.
    QString lineStarting(const QString& prefix) const {
        for (const QString& l : lines)
            if (l.startsWith(prefix)) return l;
        return {};
    }
    bool hasShellCall(const std::string& verb) const {
        for (const auto& r : sv::host::shellRecords())
            if (r.verb == verb) return true;
        return false;
    }

    // Made once the application object exists: its sockets need the event loop.
    std::unique_ptr<svtest::HttpFixture> serverPtr;
    QByteArray savedTmp;
    fs::path tmp;
    svtest::HttpFixture& server() { return *serverPtr; }
    std::unique_ptr<QWidget> owner;
    QPointer<CaptureGuardHost> guard;
    std::unique_ptr<CableInstaller> installer;
    CableInstallTiming timing;
    QStringList lines, guardLines;
    std::vector<Tray> trays;
    std::vector<bool> buttonStates;
    int refreshes = 0;
    int offersShown = 0;
    bool startedHidden = false;
    bool modalOpen = false;
    bool acceptOffer = true;
};

// An offer held back by an open dialog, then accepted, runs the whole install; the test then
// checks the request, the log order, the restored defaults, the notifications and the shell calls.
TEST_F(CableInstall, OfferedOnceThenDownloadedUnpackedInstalledAndDefaultsPutBack) {
    const std::u16string micBefore = defaultId(sv::audio::Flow::Capture, 0);
    const std::u16string commsBefore = defaultId(sv::audio::Flow::Render, 2);
    servePack(makePack(kSetup));
    sign(kSetup, "VB-Audio Software");
    make();
    bool pausedSeen = false;
    // While a modal dialog is open the offer must not show and must not mark itself as shown.
    modalOpen = true;
    installer->maybeShowCableOffer();
    EXPECT_EQ(offersShown, 0);  // waits for the dialog to close, stores nothing
    EXPECT_FALSE(settings().value(QStringLiteral("cableOfferShown"), false).toBool());
    modalOpen = false;
    // With the dialog closed, the offer retry shows it; accepting starts the install.
    ASSERT_TRUE(svtest::waitForQt([&] { return offersShown == 1; }));
    EXPECT_TRUE(settings().value(QStringLiteral("cableOfferShown")).toBool());
    ASSERT_TRUE(svtest::waitForQt(
        [&] {
            // Sampled on every poll, because the guard is paused only while the install runs and
            // is unpaused by the time it ends.
            pausedSeen = pausedSeen || guard->pausedForInstall;
            return !installer->installing();
        },
        60000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(pausedSeen) << lines.join('\n').toStdString() << trays.size();
    EXPECT_FALSE(guard->pausedForInstall);

    // Exactly one request: the download is not retried or repeated after it succeeds.
    ASSERT_EQ(server().requestCount(), 1);
    EXPECT_EQ(server().requests()[0].path, QLatin1String(kPackPath));
    EXPECT_EQ(server().requests()[0].header("User-Agent"), QByteArray("Sonvari/1.0"));

    EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QStringLiteral("CABLE_INSTALL: exit=0 files=yes endpoint=yes"));
    // The snapshot came before the setup, the install pass after it, and the
    // pass put back what the setup took.
    const int snap = static_cast<int>(lines.indexOf(lineStarting(QStringLiteral("CAPTURE_GUARD snapshot cap/"))));
    int pass = -1;
    // Keeps the last cap line from the install pass, so `pass` is its final position in the log.
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(QStringLiteral("CAPTURE_GUARD cap[c=")) && lines[i].contains(QStringLiteral("ctx=install")))
            pass = i;
    ASSERT_GE(snap, 0) << lines.join('\n').toStdString();
    EXPECT_GT(pass, snap) << lines.join('\n').toStdString();
    EXPECT_EQ(defaultId(sv::audio::Flow::Capture, 0), micBefore);
    // Both capture roles checked are expected to match the role-0 capture device recorded before
    // the install.
    EXPECT_EQ(defaultId(sv::audio::Flow::Capture, 2), micBefore);
    EXPECT_EQ(defaultId(sv::audio::Flow::Render, 2), commsBefore);

    ASSERT_EQ(trays.size(), 2u);
    EXPECT_EQ(trays[0].text, i18n_main::strings().cableInstalling);
    EXPECT_EQ(trays[1].text, i18n_main::strings().cableInstalled);
    EXPECT_EQ(trays[1].icon, QSystemTrayIcon::Information);
    // The button is disabled when the install starts and enabled again when it ends.
    EXPECT_EQ(buttonStates, (std::vector<bool>{false, true}));
    EXPECT_EQ(refreshes, 1);

    // PowerShell by its full path with the paths as arguments of a script
    // file; the setup elevated and silent, from a fresh folder.
    std::vector<sv::host::ShellRecord> rec = sv::host::shellRecords();
    // Two shell calls: the PowerShell script first, then the elevated setup.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_NE(rec[0].file.find("System32\\WindowsPowerShell\\v1.0\\powershell.exe"), std::string::npos);
    // The full PowerShell path contains the test root, since the simulated system folder lives
    // under it.
    EXPECT_NE(rec[0].file.find(root().string()), std::string::npos);
    EXPECT_NE(rec[0].parameters.find(" -File "), std::string::npos);
    // The paths are passed to a script file and never placed in an inline command.
    EXPECT_EQ(rec[0].parameters.find("-Command"), std::string::npos);
    EXPECT_EQ(rec[1].verb, "runas");
    EXPECT_EQ(rec[1].parameters, "-i -h");
    EXPECT_NE(rec[1].file.find("sv_vbcable-"), std::string::npos);
    // Kept to show that the second install below runs from a different folder.
    const std::string firstFolder = rec[1].directory;
    // The install's folder (pack, script, unpacked files) went with it.
    EXPECT_TRUE(leftInTmp().empty());

    // Offered once only; a second install uses a folder of its own.
    installer->maybeShowCableOffer();
    EXPECT_EQ(offersShown, 1);
    install();
    rec = sv::host::shellRecords();
    // Two more shell calls from the second install, making four in total.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_NE(rec[3].directory, firstFolder);
}

// A program started hidden gets no offer and records nothing. Declining records the offer as shown
// with no download. A user who already has the cable is marked as offered without being asked.
TEST_F(CableInstall, OfferRules) {
    make();
    startedHidden = true;
    installer->maybeShowCableOffer();
    EXPECT_EQ(offersShown, 0);
    EXPECT_FALSE(settings().contains(QStringLiteral("cableOfferShown")));
    startedHidden = false;
    // "Later": stored as shown, nothing downloaded.
    acceptOffer = false;
    installer->maybeShowCableOffer();
    EXPECT_EQ(offersShown, 1);
    EXPECT_TRUE(settings().value(QStringLiteral("cableOfferShown")).toBool());
    EXPECT_EQ(server().requestCount(), 0);
    EXPECT_TRUE(buttonStates.empty());
    // A user who has the cable is never asked.
    settings().remove(QStringLiteral("cableOfferShown"));
    // Adds the cable endpoints, so the installer finds the cable already present.
    sv::audio::addCablePair();
    installer->maybeShowCableOffer();
    EXPECT_EQ(offersShown, 1);
    EXPECT_TRUE(settings().value(QStringLiteral("cableOfferShown")).toBool());
}

// Each case makes the download fail in a different way. Every case must end with the incomplete
// warning and the button enabled again, with no shell call, nothing left in the temporary folder
// and at most one request, all on port 0.
TEST_F(CableInstall, FailedDownloadsEndWithTheFailureTextAndRunNothing) {
    // Built once and shared by the cases that need real pack bytes.
    const QByteArray pack = makePack(kSetup);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"404", [&] { server().enqueue(svtest::HttpResponse::withStatus(404)); }},
        {"stall",
         [&] {
             svtest::HttpResponse r = svtest::HttpResponse::ok(pack, "application/zip");
             r.mode = svtest::HttpResponse::Mode::StallBody;
             // The body stops after 100 bytes; the 1500 ms transfer timeout is what ends this
             // case.
             r.stallAfter = 100;
             server().enqueue(r);
         }},
        {"announced too large",
         [&] {
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(100, 'x'), "application/zip");
             // Announces one byte over the cap while the body stalls.
             r.contentLength = timing.maxPackBytes + 1;
             r.mode = svtest::HttpResponse::Mode::StallBody;
             server().enqueue(r);
         }},
        {"too large without length",
         [&] {
             svtest::HttpResponse r =
                 svtest::HttpResponse::ok(QByteArray(static_cast<int>(timing.maxPackBytes) + 4096, 'x'), "application/zip");
             // No Content-Length, so only the bytes received can show the body is over the cap.
             r.contentLength = -1;
             server().enqueue(r);
         }},
        {"a byte now and then past the overall deadline",
         [&] {
             svtest::HttpResponse r = svtest::HttpResponse::ok(QByteArray(100000, 'x'), "application/zip");
             // One byte every 50 ms stays well under the 1500 ms transfer timeout, so only the
             // overall deadline can stop it. 100000 bytes at this pace would take 5000 s; the
             // deadline is set to 600 ms.
             r.mode = svtest::HttpResponse::Mode::Trickle;
             r.trickleBytes = 1;
             r.trickleMs = 50;
             server().enqueue(r);
             // Applies to this case only, since the loop resets the deadline to 60000 before each
             // arrange.
             timing.overallTimeoutMs = 600;
         }},
        {"redirect to another origin",
         [&] {
             // Points the redirect at port 1; the per-request port check below shows it is not
             // followed.
             server().enqueue(svtest::HttpResponse::withStatus(302).header(
                 "Location", (server().base(1) + QLatin1String(kPackPath)).toUtf8()));
         }},
        {"address not allowed",
         [&] { settings().setValue(QStringLiteral("cable/downloadBase"), QStringLiteral("http://example.com")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the defaults a previous case may have changed before this case arranges its
        // own.
        settings().setValue(QStringLiteral("cable/downloadBase"), server().base(0));
        timing.overallTimeoutMs = 60000;
        const int before = server().requestCount();
        trays.clear();
        buttonStates.clear();
        c.arrange();
        // Dropped so that `install()` builds a new installer with this case's timing.
        installer.reset();
        install();
        ASSERT_EQ(trays.size(), 2u);
        EXPECT_EQ(trays[1].text, i18n_main::strings().cableInstallIncomplete);
        EXPECT_EQ(trays[1].icon, QSystemTrayIcon::Warning);
        // Only the re-enable is recorded in these failure cases, unlike the false-then-true of the
        // successful install.
        EXPECT_EQ(buttonStates, std::vector<bool>{true});
        EXPECT_FALSE(guard->pausedForInstall);
        EXPECT_TRUE(sv::host::shellRecords().empty());
        EXPECT_TRUE(leftInTmp().empty());
        // At most one request, so a failure is not retried.
        EXPECT_LE(server().requestCount(), before + 1);
        for (int i = before; i < server().requestCount(); ++i) EXPECT_EQ(server().requests()[i].portIndex, 0);
    }
}

// A stream server announcing one 4 GiB chunk, with a GUI thread busy most of the time, must still
// stop near the cap.
TEST_F(CableInstall, OneHugeChunkEndsTheDownloadAtTheCap) {
    // A server that pushes one chunk announced as 4 GiB as fast as it can:
    // the download stops near the cap instead of taking the chunk in, and
    // nothing is installed.
    svtest::StreamServer stream(4LL << 30, true);
    settings().setValue(QStringLiteral("cable/downloadBase"), stream.base());
    // A busy GUI thread (painting, say) gets to the download only now and then.
    QTimer busy;
    // Fires every 10 ms and sleeps 150 ms, so the event loop rarely gets to the download.
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::msleep(150); });
    busy.start(10);
    install();
    busy.stop();
    ASSERT_EQ(trays.size(), 2u);
    EXPECT_EQ(trays[1].text, i18n_main::strings().cableInstallIncomplete);
    // 1LL << 30 is 1 GiB, well above the 1 MiB cap but far below the 4 GiB announced.
    EXPECT_LT(stream.sentBytes(), 1LL << 30);
    EXPECT_TRUE(sv::host::shellRecords().empty());
}

// A setup that is unsigned, or signed by someone other than the expected signer, is never run. No
// snapshot is taken and no driver file appears. A signer named in the settings replaces the
// expected one.
TEST_F(CableInstall, SetupRunsOnlyWithTheExpectedSignature) {
    // Different bytes from `kSetup`, so signing them for another signer does not touch the
    // signature on `kSetup`.
    const std::string other = kSetup + "other build\n";
    struct Case {
        const char* name;
        std::string setup;
        std::string signer;  // empty: unsigned
        const char* detail;
    };
    const std::vector<Case> cases{
        {"unsigned", kSetup, "", "CABLE_INSTALL: setup not run: signature check failed code=0x800b0100 endpoint=no"},
        {"wrong signer", other, "Someone Else",
         "CABLE_INSTALL: setup not run: signed by \"Someone Else\", expected \"VB-Audio Software\" endpoint=no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        trays.clear();
        servePack(makePack(c.setup));
        // An empty signer leaves the setup unsigned.
        if (!c.signer.empty()) sign(c.setup, c.signer);
        installer.reset();
        install();
        EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QString::fromUtf8(c.detail));
        EXPECT_FALSE(hasShellCall("runas"));
        // The snapshot comes after the signature check, so a rejected setup leaves none.
        EXPECT_TRUE(lineStarting(QStringLiteral("CAPTURE_GUARD snapshot")).isEmpty());
        EXPECT_FALSE(fs::exists(sv::host::cableDriverFile()));
        EXPECT_EQ(trays.back().text, i18n_main::strings().cableInstallIncomplete);
    }
    // The signer named in the settings is the one accepted.
    settings().setValue(QStringLiteral("cable/setupSigner"), QStringLiteral("Someone Else"));
    lines.clear();
    installer.reset();
    install();
    EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QStringLiteral("CABLE_INSTALL: exit=0 files=yes endpoint=yes"));
}

// Each case changes how the elevated setup ends. Refused elevation cancels the snapshot. A setup
// that ran leaves the snapshot pending, because the new cable never becomes active within the
// restore wait.
TEST_F(CableInstall, SetupOutcomes) {
    servePack(makePack(kSetup));
    sign(kSetup, "VB-Audio Software");
    // Short, because in these cases the restore waits for a cable that never appears.
    timing.restoreTimeoutMs = 600;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* detail;
        QString tray;
        bool snapshotCancelled;
    };
    // The i18n table the expected tray texts come from.
    const auto& s = i18n_main::strings();
    const std::vector<Case> cases{
        {"elevation refused", [] { sv::host::setElevationConsent(false); }, "CABLE_INSTALL: runas failed err=1223 endpoint=no",
         s.cableInstallIncomplete, true},
        {"setup fails",
         [] {
             sv::host::CableSetupScript f;
             f.fail = true;
             f.exitCode = 5;
             sv::host::setCableSetupScript(f);
         },
         "CABLE_INSTALL: exit=5 files=no endpoint=no", s.cableInstallIncomplete, false},
        {"setup fails over an earlier install's driver file",
         [] {
             sv::host::CableSetupScript f;
             f.fail = true;
             sv::host::setCableSetupScript(f);
             fs::create_directories(sv::host::cableDriverFile().parent_path());
             std::ofstream(sv::host::cableDriverFile()) << "old";
         },
         "CABLE_INSTALL: exit=1 files=yes endpoint=no", s.cableInstallIncomplete, false},
        {"restart needed",
         [] {
             sv::host::CableSetupScript r;
             r.rebootNeeded = true;
             sv::host::setCableSetupScript(r);
         },
         "CABLE_INSTALL: exit=3010 files=yes endpoint=no", s.cableInstalledRestart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        trays.clear();
        // Resets consent, the setup script and the driver file so no case inherits the previous
        // one's arrangement.
        sv::host::setElevationConsent(true);
        sv::host::setCableSetupScript({});
        std::error_code ec;
        fs::remove(sv::host::cableDriverFile(), ec);
        c.arrange();
        installer.reset();
        install();
        EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QString::fromUtf8(c.detail)) << lines.join('\n').toStdString();
        EXPECT_EQ(trays.back().text, c.tray);
        EXPECT_EQ(lines.contains(QStringLiteral("CAPTURE_GUARD snapshot cancelled (no install)")), c.snapshotCancelled);
        EXPECT_FALSE(guard->pausedForInstall);
        if (!c.snapshotCancelled) {
            EXPECT_EQ(lineStarting(QStringLiteral("CAPTURE_GUARD restore-after-cable:")),
                      QStringLiteral("CAPTURE_GUARD restore-after-cable: new cable not active yet, snapshot stays pending"));
        }
    }
    // Leaves elevation consent granted after the last case changed it.
    sv::host::setElevationConsent(true);
}

// A body that is not a zip, or a zip without the setup program, ends before any elevated call and
// leaves no folder.
TEST_F(CableInstall, UnpackFailures) {
    // Signed once up front; neither case gets as far as checking the signature of the setup.
    sign(kSetup, "VB-Audio Software");
    struct Case {
        const char* name;
        QByteArray body;
        const char* detail;
    };
    const std::vector<Case> cases{
        {"not an archive", QByteArray("this is no zip"), "CABLE_INSTALL: unpack failed exit=1 endpoint=no"},
        {"no setup inside", makePack(kSetup, false), "CABLE_INSTALL: no VBCABLE_Setup_x64.exe after extract endpoint=no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        servePack(c.body);
        installer.reset();
        install();
        EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QString::fromUtf8(c.detail));
        EXPECT_FALSE(hasShellCall("runas"));
        EXPECT_TRUE(leftInTmp().empty());
    }
}

// A setup that outlives the install's wait keeps its folder; a later start
// leaves it while the setup runs and removes it once the setup has ended.
TEST_F(CableInstall, ASetupThatOutlivesItsWaitLeavesItsFolderToALaterStart) {
    // The setup is scripted to take 120000 ms, while the install waits only 200 ms for it.
    serveSlowInstall(120000);
    timing.setupTimeoutMs = 200;
    timing.restoreTimeoutMs = 200;
    install();
    // The setup is still running when the wait ends, so no driver file exists yet.
    EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")),
              QStringLiteral("CABLE_INSTALL: exit=259 files=no endpoint=no"));
    // Exactly one folder is expected: the one the still-running setup was started from.
    const std::vector<std::string> left = leftInTmp();
    ASSERT_EQ(left.size(), 1u);
    const fs::path folder = tmp / left[0];
    // The marker file holds the setup's process id, which the leftovers check reads.
    std::ifstream markerFile(folder / "setup.pid");
    DWORD setupId = 0;
    markerFile >> setupId;
    ASSERT_NE(setupId, 0u);
    // Held open so the test can end the setup later and wait for it to exit.
    HANDLE setup = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, setupId);
    ASSERT_NE(setup, nullptr);

    // A later start while the setup runs: the folder stays.
    installer.reset();
    // Removal runs on a worker, so the test waits until no worker remains before checking the
    // folder.
    make().removeLeftovers();
    ASSERT_TRUE(svtest::waitForQt([] { return Sonvari::runningWorkers() == 0; }, 30000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(fs::exists(folder / "pack"));
    EXPECT_TRUE(lineStarting(QStringLiteral("CABLE_INSTALL: removed")).isEmpty());

    // The setup ends; the next start removes the folder.
    ASSERT_TRUE(TerminateProcess(setup, 1));
    ASSERT_EQ(WaitForSingleObject(setup, 30000), WAIT_OBJECT_0);
    CloseHandle(setup);
    installer.reset();
    make().removeLeftovers();
    ASSERT_TRUE(svtest::waitForQt(
        [&] { return !lineStarting(QStringLiteral("CABLE_INSTALL: removed")).isEmpty(); }, 30000));
    EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL: removed")),
              QStringLiteral("CABLE_INSTALL: removed the folder of an earlier install (%1)").arg(QString::fromStdString(left[0])));
    EXPECT_TRUE(leftInTmp().empty());
}

// Only folders with the program's prefix and a six-character suffix go, and only when their marker
// is missing, unreadable or names a process that has ended. A link or a file with that name is
// left alone, and so is anything it points to.
TEST(CableLeftovers, OnlyFoldersOfThisProgramThatNoSetupRunsFromGo) {
    svtest::TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "precious") << "x";
    // Makes a folder with a setup inside and, when a marker is given, a setup.pid holding it.
    const auto folderWith = [&](const std::string& name, const char* marker) {
        fs::create_directories(tmp / name / "pack");
        std::ofstream(tmp / name / "pack" / "VBCABLE_Setup_x64.exe") << "setup";
        if (marker) std::ofstream(tmp / name / "setup.pid") << marker;
    };
    const std::string self = std::to_string(GetCurrentProcessId());
    struct Case {
        const char* name;
        std::string folder;
        bool goes;
    };
    const std::vector<Case> cases{
        {"a program that ended before the setup", "sv_vbcable-aB3dE9", true},
        {"a setup that has ended", "sv_vbcable-Qw7rTy", true},
        {"a marker that names no process", "sv_vbcable-zz11YY", true},
        {"a setup that still runs", "sv_vbcable-Run123", false},
        {"another name", "sv_vbcable-toolong", false},
        {"a name without the program's prefix", "other-abcdef", false},
    };
    folderWith(cases[0].folder, nullptr);
    // A child that exits at once; reaping it below leaves a process id that names no running
    // process.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    folderWith(cases[1].folder, std::to_string(ended).c_str());
    folderWith(cases[2].folder, "not a number");
    // Its own id names a running process, so this folder must stay.
    folderWith(cases[3].folder, self.c_str());
    folderWith(cases[4].folder, nullptr);
    folderWith(cases[5].folder, nullptr);
    // A link with the program's name leads elsewhere; a file of that name.
    fs::create_directory_symlink(elsewhere, tmp / "sv_vbcable-Link01");
    std::ofstream(tmp / "sv_vbcable-File01") << "x";

    const QStringList found = leftoverCableFolders(QString::fromStdString(tmp.string()));
    const QStringList removed = removeLeftoverCableFolders(found);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(tmp / c.folder), !c.goes);
        EXPECT_EQ(removed.contains(QString::fromStdString(c.folder)), c.goes);
    }
    // Three removed: cases 0, 1 and 2.
    EXPECT_EQ(removed.size(), 3);
    EXPECT_TRUE(fs::exists(elsewhere / "precious"));
    EXPECT_TRUE(fs::is_symlink(tmp / "sv_vbcable-Link01"));
    EXPECT_TRUE(fs::exists(tmp / "sv_vbcable-File01"));
}

// A path counts as runnable only if it is a regular file reached without any link and located
// inside the pack folder.
TEST(CableSetupFile, OnlyAPlainFileInsideTheFolderIsRun) {
    svtest::TempDir dir;
    const fs::path pack = dir.path() / "pack";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(pack / "folder");
    fs::create_directories(outside);
    std::ofstream(pack / "setup.exe") << "x";
    std::ofstream(outside / "signed.exe") << "x";
    // One link points out of the folder, one points within it, and one linked folder leads
    // outside; none of them count.
    fs::create_symlink(outside / "signed.exe", pack / "link-out.exe");
    fs::create_symlink(pack / "setup.exe", pack / "link-in.exe");
    fs::create_directory_symlink(outside, pack / "through");
    // A named pipe with an .exe name, which is not a regular file.
    ASSERT_EQ(::mkfifo((pack / "pipe.exe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        bool runs;
    };
    const Case cases[] = {
        {"plain file", pack / "setup.exe", true},
        {"link out of the folder", pack / "link-out.exe", false},
        {"link within the folder", pack / "link-in.exe", false},
        {"through a linked folder", pack / "through" / "signed.exe", false},
        {"folder", pack / "folder", false},
        {"special file", pack / "pipe.exe", false},
        {"missing", pack / "none.exe", false},
        {"outside", outside / "signed.exe", false},
        {"climbing out", pack / ".." / "outside" / "signed.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlainFileInside(QString::fromStdString(c.path.string()), QString::fromStdString(pack.string())),
                  c.runs);
    }
}

// A setup the shell starts without handing back a process ends with an unknown exit. The restore
// still runs and the snapshot is not cancelled.
TEST_F(CableInstall, SetupStartedWithoutAProcessGoesOnToTheRestore) {
    // A setup the shell starts without handing back a process.
    const std::string foreign = "MZ a setup of another kind\n";
    servePack(makePack(foreign));
    sign(foreign, "VB-Audio Software");
    // Short, since no cable appears and the restore must time out.
    timing.restoreTimeoutMs = 300;
    install();
    EXPECT_EQ(lineStarting(QStringLiteral("CABLE_INSTALL:")), QStringLiteral("CABLE_INSTALL: exit=unknown files=no endpoint=no"));
    EXPECT_FALSE(lineStarting(QStringLiteral("CAPTURE_GUARD restore-after-cable:")).isEmpty());
    EXPECT_FALSE(lines.contains(QStringLiteral("CAPTURE_GUARD snapshot cancelled (no install)")));
}

// Destroying the installer and its window while the setup runs must not crash. The finishing
// worker logs nothing because its installer no longer exists.
TEST_F(CableInstall, WindowGoingAwayMidInstallIsSafe) {
    serveSlowInstall(1500);
    make();
    installer->installCableModule();
    // Waits until the elevated setup has been started, so the worker is in the middle of its wait.
    ASSERT_TRUE(svtest::waitForQt([&] { return hasShellCall("runas"); }, 30000));
    installer.reset();
    // Deletes the guard too, since the owner is its parent.
    owner.reset();
    // The worker finishes against a mailbox nobody reads any more.
    ASSERT_TRUE(svtest::waitForQt([&] { return sv::audio::snapshot().endpoints.size() > 2; }, 30000));
    // Keeps the event loop running for 3.5 s so any late delivery from the worker would land
    // before the check.
    svtest::waitForQt([] { return false; }, 3500);
    EXPECT_TRUE(lineStarting(QStringLiteral("CABLE_INSTALL:")).isEmpty());
}

// Child process body. It starts an install with no hooks and the default timing, deletes the owner
// once the setup runs, then stops the workers. It exits with 3 if the setup never started, 4 if a
// worker is still left, and 0 otherwise.
SV_CHILD(quitMidInstall) {
    svtest::ensureQtApp();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto* owner = new QWidget();
    CableInstaller::Hooks h;
    auto* installer = new CableInstaller(owner, h);
    installer->installCableModule();
    // Quits once the setup runs, while the worker waits for it.
    bool started = svtest::waitForQt(
        [] {
            for (const auto& r : sv::host::shellRecords())
                if (r.verb == "runas") return true;
            return false;
        },
        30000);
    // The installer is a child of `owner`, so this deletes it as well.
    delete owner;
    // As `main` ends: the worker is asked to stop and waited for, and the
    // process exits with nothing of it still running.
    const int left = Sonvari::stopWorkersAtQuit();
    if (!started) return 3;
    return left == 0 && Sonvari::runningWorkers() == 0 ? 0 : 4;
}

// Runs the quit scenario in a child process so that a crash shows up as a signal instead of ending
// the test runner.
TEST_F(CableInstall, ProgramQuittingMidInstallDoesNotCrash) {
    serveSlowInstall(2000);
    // The application object points the offscreen platform at the first
    // test's screen file, long gone: the child makes its own.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Set only while the child starts and then restored for this process.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    svtest::Child child = svtest::startChild("quitMidInstall");
    qputenv("QT_QPA_PLATFORM", platform);
    // The server answers on this thread's event loop while the child runs.
    int status = 0;
    // Polls with WNOHANG inside the Qt wait, so the server keeps answering the child's download
    // meanwhile.
    ASSERT_TRUE(svtest::waitForQt([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, 60000));
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One row of the refresh table: the state before, whether the endpoint is present, the current
// time in ms, whether the engine is in cable mode, the state after, and the expected outcome
// fields.
struct RefreshCase {
    const char* name;
    CableEndpointState before;
    bool present;
    std::int64_t now;
    bool cableMode;
    CableEndpointState after;
    bool scopeChanged;
    const char* line;
    bool rowVisible;
    bool removeKey;
};

// At the 30000 grace, a time of 29999 keeps the hand-off running and 30000 ends it. The endpoint
// appearing ends it at any time. Ending a hand-off asks for the stored grace key to be removed.
TEST(CableEndpointState, RefreshTable) {
    const std::vector<RefreshCase> cases{
        {"hand-off ends with the endpoint", {false, true, 30000, true}, true, 1000, false, {true, false, 0, true}, true,
         "CABLE_ENDPOINT_STATE: present installerHandoff=no", false, true},
        {"hand-off ends with the grace", {false, true, 30000, true}, false, 30000, false, {false, false, 0, false}, true,
         "CABLE_ENDPOINT_STATE: missing installerHandoff=no", true, true},
        {"hand-off still running", {false, true, 30000, true}, false, 29999, false, {false, true, 30000, true}, false, "",
         false, false},
        {"cable removed", {true, false, 0, true}, false, 5000, false, {false, false, 0, false}, true,
         "CABLE_ENDPOINT_STATE: missing installerHandoff=no", true, false},
        {"engine in cable mode keeps the route", {false, false, 0, false}, false, 5000, true, {false, false, 0, true},
         true, "CABLE_ENDPOINT_STATE: missing installerHandoff=no", true, false},
        {"nothing changes", {true, false, 0, true}, true, 5000, false, {true, false, 0, true}, false, "", false, true},
    };
    for (const RefreshCase& c : cases) {
        SCOPED_TRACE(c.name);
        CableEndpointState s = c.before;
        CableRefreshOutcome out = refreshCableState(s, c.present, c.now, c.cableMode);
        EXPECT_EQ(s.cablePresent, c.after.cablePresent);
        EXPECT_EQ(s.installerHandoff, c.after.installerHandoff);
        EXPECT_EQ(s.graceUntilMs, c.after.graceUntilMs);
        EXPECT_EQ(s.routeAvailable, c.after.routeAvailable);
        EXPECT_EQ(out.scopeChanged, c.scopeChanged);
        EXPECT_EQ(out.logLine, QString::fromUtf8(c.line));
        EXPECT_EQ(out.rowVisible, c.rowVisible);
        EXPECT_EQ(out.removeGraceKey, c.removeKey);
    }
}

class CableStartState : public svtest::HostRootTest {};

// A stored grace later than the start time continues the hand-off and keeps the key. One already
// past clears the hand-off, drops the key, and sets a new grace.
TEST_F(CableStartState, FromTheSettings) {
    QSettings s = settings();
    // Stored as a 64-bit integer, the type the start state reads.
    s.setValue(QStringLiteral("cableInstallGraceUntilMs"), qint64(40000));
    CableEndpointState st = initialCableState(s, 10000, false);
    EXPECT_TRUE(st.installerHandoff);
    EXPECT_EQ(st.graceUntilMs, 40000);
    EXPECT_TRUE(s.contains(QStringLiteral("cableInstallGraceUntilMs")));
    st = initialCableState(s, 50000, false);
    EXPECT_FALSE(st.installerHandoff);
    // 53000 is 3000 past the start time of 50000.
    EXPECT_EQ(st.graceUntilMs, 53000);
    EXPECT_FALSE(s.contains(QStringLiteral("cableInstallGraceUntilMs")));
}

// An unset base gives the built-in default. Https bases, and http only on loopback, are accepted
// with any port and with or without a trailing slash. Other schemes, credentials, an extra path or
// a query give an empty URL.
TEST_F(CableStartState, DownloadAddressRules) {
    struct Case {
        const char* base;
        const char* url;
    };
    const std::vector<Case> cases{
        {nullptr, "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack45.zip"},
        {"https://mirror.example/", "https://mirror.example/Download_CABLE/VBCABLE_Driver_Pack45.zip"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/Download_CABLE/VBCABLE_Driver_Pack45.zip"},
        {"http://localhost:1", "http://localhost:1/Download_CABLE/VBCABLE_Driver_Pack45.zip"},
        {"http://example.com", ""},
        {"ftp://127.0.0.1", ""},
        {"https://user:pw@example.com", ""},
        {"https://example.com/other/path", ""},
        {"https://example.com/?q=1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base ? c.base : "(unset)");
        // A null base means the setting is removed, so the built-in default applies.
        if (c.base)
            settings().setValue(QStringLiteral("cable/downloadBase"), QString::fromUtf8(c.base));
        else
            settings().remove(QStringLiteral("cable/downloadBase"));
        EXPECT_EQ(cableDownloadUrl().toString(), QString::fromUtf8(c.url));
    }
}

}  // namespace
