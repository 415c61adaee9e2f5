#include "windows/guard/cable_installer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>


#include "app/deployment.h"
#include "app/i18n_tables.h"
#include "app/worker_threads.h"
#include "outputs/output_choice.h"
#include "online/bounded_download.h"
#include "online/code_signature.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/time.h"
#include "routing/cable_driver.h"
#include "routing/capture_guard_install.h"
#include "routing/default_endpoint.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"

namespace {

QSettings programSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// PowerShell runs this script file with the two paths as its parameters, so
// that no path is ever part of a command's text.
constexpr char kUnpackScript[] =
    "param([Parameter(Mandatory=$true)][string]$LiteralPath, [Parameter(Mandatory=$true)][string]$DestinationPath)\r\n"
    "$ErrorActionPreference = 'Stop'\r\n"
    "Expand-Archive -LiteralPath $LiteralPath -DestinationPath $DestinationPath\r\n";

std::u16string wide(const QString& s) { return s.toStdU16String(); }
std::u16string native(const QString& path) { return wide(QDir::toNativeSeparators(path)); }

QString systemRoot() {
    char16_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(u"SystemRoot", buffer, 1024);
    if (n == 0 || n >= 1024) return QStringLiteral("C:\\Windows");
    return QString::fromUtf16(buffer, static_cast<qsizetype>(n));
}

// Starts a program through the shell and waits for it. Returns the exit code,
// or nullopt with `detail` set when it did not end with one in time.
struct Started {
    bool ok = false;
    DWORD error = 0;
    HANDLE process = nullptr;
};
Started shellStart(const char16_t* verb, const std::u16string& file, const std::u16string& parameters,
                   const std::u16string& directory) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.nShow = SW_HIDE;
    Started s;
    s.ok = ShellExecuteExW(&info) != FALSE;
    s.error = s.ok ? 0 : GetLastError();
    s.process = info.hProcess;
    return s;
}

}  // namespace

QUrl cableDownloadUrl() {
    QSettings settings = programSettings();
    const QString base =
        settings.value(QLatin1String(CableSettings::kDownloadBase), QLatin1String(Sonvari::Deployment::kCableDownloadBase))
            .toString()
            .trimmed();
    QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (url.path() != QLatin1String("") && url.path() != QLatin1String("/")))
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && Sonvari::isLoopbackHost(url.host()))) return {};
    url.setPath(QStringLiteral("/Download_CABLE/VBCABLE_Driver_Pack45.zip"));
    return url;
}

QString cableSetupSigner() {
    QSettings settings = programSettings();
    return settings.value(QLatin1String(CableSettings::kSetupSigner), QLatin1String(Sonvari::Deployment::kCableSetupSigner))
        .toString();
}

bool isPlainFileInside(const QString& path, const QString& folder) {
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile()) return false;
    const QString inside = QFileInfo(folder).canonicalFilePath();
    return !inside.isEmpty() && info.canonicalFilePath().startsWith(inside + QLatin1Char('/'));
}

namespace {

// Waits for a process up to `ms`; WAIT_OBJECT_0 + 1 when the program began
// to end first.
DWORD waitForProcess(HANDLE process, DWORD ms, const Sonvari::WorkerStop* stop) {
    if (!stop || !stop->event()) return WaitForSingleObject(process, ms);
    const HANDLE both[2] = {process, stop->event()};
    return WaitForMultipleObjects(2, both, FALSE, ms);
}

const QString kStoppedDetail = QStringLiteral("stopped: the program is ending");

// The install folders: "sv_vbcable-" and QTemporaryDir's six characters.
const QString kFolderPrefix = QStringLiteral("sv_vbcable-");
constexpr char kSetupMarker[] = "setup.pid";

void writeSetupMarker(const QString& folder, DWORD processId) {
    QSaveFile marker(QDir(folder).filePath(QLatin1String(kSetupMarker)));
    if (marker.open(QIODevice::WriteOnly)) {
        marker.write(QByteArray::number(static_cast<qulonglong>(processId)));
        marker.commit();
    }
}

bool processRunning(DWORD processId) {
    if (processId == 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    // A process that exists but may not be looked at still runs.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// Whether the setup that an earlier install left running still runs from
// `folder`. A marker that cannot be read names no process.
bool setupRunsFrom(const QString& folder) {
    QFile marker(QDir(folder).filePath(QLatin1String(kSetupMarker)));
    if (!marker.open(QIODevice::ReadOnly)) return false;
    bool ok = false;
    const qulonglong id = marker.read(24).trimmed().toULongLong(&ok);
    return ok && id <= 0xFFFFFFFFull && processRunning(static_cast<DWORD>(id));
}

// The install's steps. True when the setup may still be running from the
// folder (so the folder must stay).
bool runInstallSteps(const CableInstallJob& job, const Sonvari::WorkerStop* stop, CableInstallResult& result) {
    std::shared_ptr<QStringList> lines = result.logLines;
    const Sonvari::CaptureGuard::GuardLog log = [lines](const std::u16string& line) {
        lines->append(QString::fromStdU16String(line));
    };
    const Sonvari::CaptureGuard::DefaultSetter setter = [](const std::u16string& id, ERole role) {
        return setDefaultEndpointForRole(id, role);
    };

    // Unpack: PowerShell by its full path, the paths as the script's arguments.
    const std::u16string powershell = wide(systemRoot()) + u"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::u16string parameters =
        u"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File " + sv::cmdline::quoteArgument(native(job.scriptPath)) +
        u" -LiteralPath " + sv::cmdline::quoteArgument(native(job.packPath)) + u" -DestinationPath " +
        sv::cmdline::quoteArgument(native(job.extractDir));
    Started unpack = shellStart(u"open", powershell, parameters, native(QFileInfo(job.packPath).absolutePath()));
    if (!unpack.ok) {
        result.detail = QStringLiteral("unpack failed err=%1").arg(unpack.error);
        return false;
    }
    if (!unpack.process) {
        result.detail = QStringLiteral("unpack failed (no process)");
        return false;
    }
    const DWORD unpacked = waitForProcess(unpack.process, static_cast<DWORD>(job.timing.unpackTimeoutMs), stop);
    if (unpacked != WAIT_OBJECT_0) {
        TerminateProcess(unpack.process, 1);
        CloseHandle(unpack.process);
        result.detail = unpacked == WAIT_OBJECT_0 + 1
                            ? kStoppedDetail
                            : QStringLiteral("unpack timed out after %1 ms").arg(job.timing.unpackTimeoutMs);
        return false;
    }
    DWORD unpackCode = 1;
    GetExitCodeProcess(unpack.process, &unpackCode);
    CloseHandle(unpack.process);
    if (unpackCode != 0) {
        result.detail = QStringLiteral("unpack failed exit=%1").arg(unpackCode);
        return false;
    }

    // Only a plain file that the unpacking made in this install's folder is
    // run: never a link to, or through, anything elsewhere.
    const QString setupPath = job.extractDir + QStringLiteral("/VBCABLE_Setup_x64.exe");
    if (!QFileInfo::exists(setupPath)) {
        result.detail = QStringLiteral("no VBCABLE_Setup_x64.exe after extract");
        return false;
    }
    if (!isPlainFileInside(setupPath, job.extractDir)) {
        result.detail = QStringLiteral("setup not run: not a plain file of the pack");
        return false;
    }

    // Only a setup signed by the expected signer runs.
    QString why;
    if (!signedBy(setupPath, job.expectedSigner, &why)) {
        result.detail = QStringLiteral("setup not run: ") + why;
        return false;
    }
    if (stop && stop->requested()) {
        result.detail = kStoppedDetail;
        return false;
    }

    Sonvari::CaptureGuard::snapshotDefaults(log);
    Started setup = shellStart(u"runas", native(setupPath), u"-i -h", native(job.extractDir));
    if (!setup.ok) {
        result.detail = QStringLiteral("runas failed err=%1").arg(setup.error);
        Sonvari::CaptureGuard::cancelSnapshot(log);
        return false;
    }
    // The shell may start the setup without handing back its process: the
    // setup ran all the same, so its effects are looked at and put right.
    QString exitText = QStringLiteral("unknown");
    bool exitAccepted = true;
    bool stillRunning = false;
    if (setup.process) {
        // The folder stays while the setup may run from it; a later start
        // asks this process whether it still does.
        if (!job.folder.isEmpty()) writeSetupMarker(job.folder, GetProcessId(setup.process));
        const DWORD waited = waitForProcess(setup.process, static_cast<DWORD>(job.timing.setupTimeoutMs), stop);
        DWORD code = STILL_ACTIVE;
        if (!GetExitCodeProcess(setup.process, &code)) code = STILL_ACTIVE;
        CloseHandle(setup.process);
        stillRunning = code == STILL_ACTIVE;
        if (waited == WAIT_OBJECT_0 + 1) {
            // The setup goes on by itself; the snapshot stays pending, for the
            // capture guard of the next start to put the defaults back.
            result.detail = kStoppedDetail;
            return stillRunning;
        }
        exitText = QString::number(code);
        exitAccepted = code == 0 || code == ERROR_SUCCESS_REBOOT_REQUIRED;
    }
    if (job.timing.settleMs > 0) {
        if (stop ? stop->sleepFor(static_cast<DWORD>(job.timing.settleMs))
                 : (Sleep(static_cast<DWORD>(job.timing.settleMs)), false)) {
            result.detail = kStoppedDetail;
            return stillRunning;
        }
    }
    const bool files = cableDriverInstalled();
    result.detail = QStringLiteral("exit=%1 files=%2").arg(exitText, files ? QStringLiteral("yes") : QStringLiteral("no"));
    Sonvari::CaptureGuard::restoreAfterCable(setter, log, job.timing.restoreTimeoutMs,
                                             [stop] { return stop && stop->requested(); });
    // Driver files left by an earlier install do not turn a failed setup into a success.
    result.driverPresent = files && exitAccepted;
    return stillRunning;
}

}  // namespace

CableInstallResult installCableWorker(const CableInstallJob& job, const Sonvari::WorkerStop* stop) {
    CableInstallResult result;
    result.logLines = std::make_shared<QStringList>();
    const bool setupStillRunning = runInstallSteps(job, stop, result);
    // The install's folder (pack, script, unpacked files) goes when the
    // install ends, unless the setup may still be running from it.
    if (!job.folder.isEmpty() && !setupStillRunning) QDir(job.folder).removeRecursively();
    return result;
}

QStringList leftoverCableFolders(const QString& tempDir) {
    QStringList folders;
    const QDir dir(tempDir);
    const QStringList names = dir.entryList(QStringList{kFolderPrefix + QStringLiteral("??????")},
                                            QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot |
                                                QDir::NoSymLinks);
    for (const QString& name : names) folders << dir.filePath(name);
    return folders;
}

QStringList removeLeftoverCableFolders(const QStringList& folders) {
    QStringList removed;
    for (const QString& folder : folders) {
        const QFileInfo info(folder);
        if (info.isSymLink() || !info.isDir() || setupRunsFrom(folder)) continue;
        if (QDir(folder).removeRecursively()) removed << info.fileName();
    }
    return removed;
}

CableEndpointState initialCableState(QSettings& settings, std::int64_t nowEpochMs, bool cablePresent) {
    CableEndpointState s;
    s.cablePresent = cablePresent;
    const std::int64_t stored = settings.value(QLatin1String(CableSettings::kGraceUntil), 0).toLongLong();
    s.installerHandoff = nowEpochMs < stored;
    s.graceUntilMs = std::max(stored, nowEpochMs + 3000);
    if (stored != 0 && stored <= nowEpochMs) settings.remove(QLatin1String(CableSettings::kGraceUntil));
    return s;
}

CableRefreshOutcome refreshCableState(CableEndpointState& s, bool present, std::int64_t now, bool engineInCableMode) {
    CableRefreshOutcome out;
    bool handoffEnded = false;
    if (s.installerHandoff && (present || now >= s.graceUntilMs)) {
        s.installerHandoff = false;
        handoffEnded = true;
    }
    const bool previous = s.cablePresent;
    s.cablePresent = present;
    const bool available = present || s.installerHandoff || engineInCableMode;
    if (present != previous || handoffEnded || available != s.routeAvailable) {
        s.routeAvailable = available;
        out.scopeChanged = true;
        out.logLine = QStringLiteral("CABLE_ENDPOINT_STATE: %1 installerHandoff=%2")
                          .arg(present ? QStringLiteral("present") : QStringLiteral("missing"),
                               s.installerHandoff ? QStringLiteral("yes") : QStringLiteral("no"));
    }
    out.rowVisible = !present && now >= s.graceUntilMs;
    if (present || (s.graceUntilMs > 0 && now >= s.graceUntilMs)) {
        out.removeGraceKey = true;
        s.graceUntilMs = 0;
    }
    return out;
}

CableInstaller::CableInstaller(QObject* owner, Hooks hooks, CableInstallTiming timing)
    : QObject(owner), hooks_(std::move(hooks)), timing_(timing) {}

void CableInstaller::removeLeftovers() {
    // Listed now, before this run can make a folder of its own; removed on a
    // worker, since an unpacked pack can be large.
    const QStringList folders = leftoverCableFolders(QDir::tempPath());
    if (folders.isEmpty()) return;
    auto removed = std::make_shared<QStringList>();
    Sonvari::startWorker([folders, removed](const Sonvari::WorkerStop&) { *removed = removeLeftoverCableFolders(folders); },
                         this, [this, removed] {
                             for (const QString& name : *removed)
                                 log(QStringLiteral("CABLE_INSTALL: removed the folder of an earlier install (%1)").arg(name));
                         });
}

CableInstaller::~CableInstaller() = default;

void CableInstaller::log(const QString& line) const {
    if (hooks_.log) hooks_.log(line);
}

void CableInstaller::tray(const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) const {
    if (hooks_.trayMessage) hooks_.trayMessage(QStringLiteral("Sonvari"), text, icon, ms);
}

CaptureGuardHost* CableInstaller::guard() const { return hooks_.guardHost ? hooks_.guardHost() : nullptr; }

void CableInstaller::maybeShowCableOffer() {
    if (hooks_.startedHidden && hooks_.startedHidden()) return;
    QSettings settings = programSettings();
    if (settings.value(QLatin1String(CableSettings::kOfferShown), false).toBool()) return;
    const bool present = hooks_.cablePresent ? hooks_.cablePresent() : cableEndpointPresent();
    if (present) {
        settings.setValue(QLatin1String(CableSettings::kOfferShown), true);
        return;
    }
    if (hooks_.modalDialogOpen && hooks_.modalDialogOpen()) {
        QTimer::singleShot(timing_.offerRetryMs, this, [this] { maybeShowCableOffer(); });
        return;
    }
    settings.setValue(QLatin1String(CableSettings::kOfferShown), true);
    settings.sync();
    showCableOffer();
}

void CableInstaller::showCableOffer() {
    if (!hooks_.showOfferDialog || !hooks_.showOfferDialog()) return;
    if (hooks_.setInstallButtonEnabled) hooks_.setInstallButtonEnabled(false);
    installCableModule();
}

void CableInstaller::installCableModule() {
    if (installing_) return;
    installing_ = true;
    tray(i18n_main::strings().cableInstalling, QSystemTrayIcon::Information, 4000);
    const QUrl url = cableDownloadUrl();
    if (url.isEmpty()) {
        log(QStringLiteral("CABLE_INSTALL: download address refused (%1)").arg(QLatin1String(CableSettings::kDownloadBase)));
        failBeforeWorker();
        return;
    }
    // A folder of this install's own: never one that already exists, so
    // nothing stale is unpacked over or run. It goes when the install ends.
    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') + kFolderPrefix + QStringLiteral("XXXXXX"));
    if (!folder_->isValid()) {
        failBeforeWorker();
        return;
    }
    Sonvari::WebRequest request;
    request.url = url;
    request.header("User-Agent", "Sonvari/1.0");
    Sonvari::BoundedDownloadLimits limits;
    limits.maxBytes = timing_.maxPackBytes;
    limits.overallTimeoutMs = timing_.overallTimeoutMs;
    limits.inactivityTimeoutMs = timing_.transferTimeoutMs;
    // The pack comes from the configured site only: a redirect elsewhere ends the download.
    limits.redirects = Sonvari::RedirectRule::SameOrigin;
    auto* download = new Sonvari::BoundedDownload(limits, this);
    connect(download, &Sonvari::BoundedDownload::finished, this,
            [this, download](const Sonvari::BoundedDownloadResult& result) {
                download->deleteLater();
                onDownloadFinished(result);
            });
    download->start(request, folder_->filePath(QStringLiteral("VBCABLE_Driver_Pack45.zip")));
}

void CableInstaller::failBeforeWorker() {
    installing_ = false;
    folder_.reset();
    tray(i18n_main::strings().cableInstallIncomplete, QSystemTrayIcon::Warning, 6000);
    // The failure text says "try again later": the install button stays usable.
    if (hooks_.setInstallButtonEnabled) hooks_.setInstallButtonEnabled(true);
}

void CableInstaller::onDownloadFinished(const Sonvari::BoundedDownloadResult& download) {
    if (!download.ok()) {
        log(QStringLiteral("CABLE_INSTALL: download failed (%1)").arg(download.word()));
        failBeforeWorker();
        return;
    }
    CableInstallJob job;
    job.packPath = download.path;
    job.scriptPath = folder_->filePath(QStringLiteral("unpack.ps1"));
    job.extractDir = folder_->filePath(QStringLiteral("pack"));
    job.folder = folder_->path();
    job.expectedSigner = cableSetupSigner();
    job.timing = timing_;
    QSaveFile script(job.scriptPath);
    if (!script.open(QIODevice::WriteOnly) || script.write(kUnpackScript) != qint64(sizeof kUnpackScript - 1) ||
        !script.commit()) {
        failBeforeWorker();
        return;
    }

    // The guard pauses while the worker runs, so that its passes do not
    // interleave with the snapshot and the setup; a worker that cannot start
    // leaves it running.
    CaptureGuardHost* host = guard();
    if (host) {
        host->pausedForInstall = true;
        if (host->debounceTimer) host->debounceTimer->stop();
        if (host->confirmTimer) host->confirmTimer->stop();
    }
    // The worker removes the folder when it ends; a result for an installer
    // that has gone by then is dropped.
    auto result = std::make_shared<CableInstallResult>();
    const bool started = Sonvari::startWorker(
        [job, result](const Sonvari::WorkerStop& stop) { *result = installCableWorker(job, &stop); }, this,
        [this, result] { onCableInstallFinished(*result); });
    if (!started) {
        if (host) host->pausedForInstall = false;
        failBeforeWorker();
        return;
    }
    folder_->setAutoRemove(false);
    folder_.reset();
}

void CableInstaller::onCableInstallFinished(const CableInstallResult& result) {
    installing_ = false;
    if (result.logLines)
        for (const QString& line : *result.logLines) log(line);
    if (CaptureGuardHost* host = guard()) {
        host->pausedForInstall = false;
        QPointer<CaptureGuardHost> guarded(host);
        QTimer::singleShot(timing_.guardCheckDelayMs, host, [guarded] {
            if (guarded) guarded->requestCheck(QStringLiteral("install"));
        });
    }
    const bool present = hooks_.cablePresent ? hooks_.cablePresent() : cableEndpointPresent();
    log(QStringLiteral("CABLE_INSTALL: %1 endpoint=%2").arg(result.detail, present ? QStringLiteral("yes") : QStringLiteral("no")));
    const auto& s = i18n_main::strings();
    if (present)
        tray(s.cableInstalled, QSystemTrayIcon::Information, 8000);
    else if (result.driverPresent)
        tray(s.cableInstalledRestart, QSystemTrayIcon::Warning, 8000);
    else
        tray(s.cableInstallIncomplete, QSystemTrayIcon::Warning, 8000);
    if (hooks_.setInstallButtonEnabled) hooks_.setInstallButtonEnabled(true);
    if (hooks_.refreshCableEndpointState) hooks_.refreshCableEndpointState();
}

bool runCableOfferDialog(QWidget* parent) {
    const auto& s = i18n_main::strings();
    QMessageBox box(parent);
    box.setWindowTitle(s.cableOfferTitle);
    box.setIcon(QMessageBox::NoIcon);
    box.setText(s.cableOfferText);
    QPushButton* install = box.addButton(s.cableOfferInstall, QMessageBox::AcceptRole);
    box.addButton(s.cableOfferLater, QMessageBox::RejectRole);
    box.setDefaultButton(install);
    box.exec();
    return box.clickedButton() == install;
}
