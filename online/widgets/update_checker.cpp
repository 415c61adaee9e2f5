/*
 * Finds, offers, downloads and starts program updates. A schedule calls check, which asks the
 * program's own API for version info first. If that gives nothing usable, it asks the release host
 * for the latest release, and for the release list when the latest is a newer major.
 * lookupInFlight is shared by the whole chain and keeps checks from overlapping. A found offer is
 * stored in the offer fields, shown as a tray balloon and asked about in a dialog. Accepting it
 * downloads the installer with a progress dialog and checks its signature. The checker then sends
 * a tracking report, starts the installer silently and quits.
 */
#include "online/widgets/update_checker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include "app/deployment.h"
#include "app/i18n_tables.h"
#include "online/code_signature.h"
#include "online/schedule_clock.h"
#include "online/update_check.h"
#include "online/web_api.h"
#include "online/web_request.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "platform/knownfolders.h"
#include "platform/qt/shell.h"
#include "platform/qt/tray.h"
#include "platform/shell.h"
#include "widgets/tray_balloons.h"

using namespace Sonvari::Update;

namespace {

// The tracking report's answer is not used: a few fields at most are read.
constexpr qint64 kTrackingMaxReplyBytes = 64 * 1024;

// Every call opens the same settings store, named by organisation and application, so values
// written in one call are read in the next.
QSettings programSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

// The user's Downloads folder of the simulated PC, created when missing;
// empty when the shell does not name one.
QString downloadsFolder() {
    PWSTR path = nullptr;
    // KF_FLAG_CREATE makes the shell create the folder when it is missing. A failed call, or a
    // null path, gives an empty string.
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &path)) || !path) return {};
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(QString::fromUtf16(path)));
    // The shell allocates the returned path, and CoTaskMemFree releases it once it has been copied
    // into the QString.
    CoTaskMemFree(path);
    return folder;
}

// A file name the program built itself: one plain name, no folder in it.
bool plainFileName(const QString& name) {
    // An empty name, or one starting with a dot, is refused before the characters are looked at.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return false;
    for (const QChar c : name)
        if (!(c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u'_') || c.unicode() > 0x7f) return false;
    return true;
}

}  // namespace

QString updateSetupSigner() {
    // A value stored in the settings takes the place of the signer built into the deployment.
    return programSettings()
        .value(QLatin1String(UpdateSettings::kSetupSigner), QLatin1String(Sonvari::Deployment::kInstallerSigner))
        .toString();
}

UpdateChecker::UpdateChecker(QWidget* window_, sv::qt::Tray* trayIcon_, Sonvari::ScheduleClock* clock,
                             UpdateTiming timing)
    : QObject(window_),
      trayIcon(trayIcon_),
      window(window_),
      runningVersion(QCoreApplication::applicationVersion()),
      clock_(clock ? clock : &Sonvari::systemScheduleClock()),
      timing_(timing) {}

UpdateChecker::~UpdateChecker() = default;

int UpdateChecker::runningMajor() const { return versionParts(runningVersion).value(0); }

// --- Schedule and lookups -----------------------------------------------------------------------

void UpdateChecker::startSchedule() {
    // A second call finds hourlyTimer already set and starts no second schedule.
    if (hourlyTimer) return;
    auto* first = new Sonvari::ScheduleTimer(clock_, this);
    first->setSingleShot(true);
    // The first check is not forced, so it honours the one-hour gap since the last stored check.
    // Its timer deletes itself once it has fired.
    connect(first, &Sonvari::ScheduleTimer::timeout, this, [this, first] {
        first->deleteLater();
        check(false);
    });
    first->start(timing_.firstCheckMs);
    hourlyTimer = new Sonvari::ScheduleTimer(clock_, this);
    hourlyTimer->setInterval(timing_.intervalMs);
    // Repeating checks pass force, so they skip the one-hour test.
    connect(hourlyTimer, &Sonvari::ScheduleTimer::timeout, this, [this] { check(true); });
    hourlyTimer->start();
}

void UpdateChecker::check(bool force) {
    // Only one lookup chain runs at a time; a check during one is dropped, not queued.
    if (lookupInFlight) return;
    // The install channel is read afresh on each check and is used later by the offer choice and
    // the installer arguments.
    installChannel = readInstallChannel();
    QSettings settings = programSettings();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_->nowMs()).toLocalTime();
    if (!force) {
        const QDateTime last = settings.value(QLatin1String(UpdateSettings::kLastCheck)).toDateTime();
        // qAbs also skips a check when the stored time lies less than an hour in the future, as
        // after a clock moved back.
        if (last.isValid() && qAbs(last.secsTo(now)) < 3600) return;
    }
    // The time is stored before the lookup, so a lookup that fails still counts as the last check.
    settings.setValue(QLatin1String(UpdateSettings::kLastCheck), now);
    lookupInFlight = true;
    fetchVersionInfo();
}

Sonvari::WebReply* UpdateChecker::lookup(const QString& url, const QByteArray& userAgent, const QByteArray& accept,
                                         bool sameOrigin, qint64 maxBytes) {
    Sonvari::WebRequest request;
    request.url = QUrl(url);
    request.header("User-Agent", userAgent).header("Accept", accept);
    request.idleMs = timing_.lookupIdleMs;
    // A lookup that keeps trickling would hold `lookupInFlight` and with it
    // every later check: it ends at its deadline all the same.
    request.deadlineMs = timing_.lookupDeadlineMs;
    request.maxBytes = maxBytes;
    // The program's own API may redirect only within its origin; the release host may redirect
    // anywhere that is not less safe.
    request.redirects = sameOrigin ? Sonvari::RedirectRule::SameOrigin : Sonvari::RedirectRule::NoLessSafe;
    request.maxRedirects = 10;
    return Sonvari::sendWebRequest(request, this);
}

void UpdateChecker::fetchVersionInfo() {
    const QString base = QString::fromStdString(apiBaseFromEnvironment());
    Sonvari::WebReply* reply = lookup(base + QStringLiteral("/api/version"), "Sonvari-UpdateChecker/2.0",
                                      "application/json", true, timing_.versionMaxBytes);
    // base is captured so the reply is judged against the same address the request went to.
    connect(reply, &Sonvari::WebReply::finished, this, [this, reply, base] { onVersionInfoReply(reply, base); });
}

void UpdateChecker::fetchLatestRelease() {
    lookupInFlight = true;
    const QString url = releaseApiBaseFromEnvironment() + QStringLiteral("/repos/") +
                        QLatin1String(Sonvari::Deployment::kReleaseRepository) + QStringLiteral("/releases/latest");
    Sonvari::WebReply* reply =
        lookup(url, "Sonvari-UpdateChecker/1.0", "application/vnd.github.v3+json", false, timing_.releaseMaxBytes);
    connect(reply, &Sonvari::WebReply::finished, this, [this, reply] { onLatestReleaseReply(reply); });
}

void UpdateChecker::fetchReleaseList(int major) {
    lookupInFlight = true;
    const QString url = releaseApiBaseFromEnvironment() + QStringLiteral("/repos/") +
                        QLatin1String(Sonvari::Deployment::kReleaseRepository) +
                        QStringLiteral("/releases?per_page=50");
    Sonvari::WebReply* reply =
        lookup(url, "Sonvari-UpdateChecker/1.0", "application/vnd.github.v3+json", false, timing_.releaseMaxBytes);
    connect(reply, &Sonvari::WebReply::finished, this, [this, reply, major] { onReleaseListReply(reply, major); });
}

void UpdateChecker::onVersionInfoReply(Sonvari::WebReply* reply, const QString& base) {
    reply->deleteLater();
    // A failed reply, a status other than 200 or an unreadable body all give a null document and
    // so fall back to the release host.
    const QJsonDocument document = !reply->failed() && reply->httpStatus() == 200
                                       ? QJsonDocument::fromJson(reply->readAll())
                                       : QJsonDocument();
    if (!document.isObject()) {
        fetchLatestRelease();
        return;
    }
    const UpdateOffer offer =
        selectUpdateOffer(readVersionInfo(document.object()), installChannel, runningMajor(), base, runningVersion);
    // Kind 2 also hands over to the release host, and lookupInFlight stays set through the
    // hand-over.
    if (offer.kind == 2) {
        fetchLatestRelease();
        return;
    }
    // The chain ends here; only kind 0 makes an offer, and any other kind ends without one.
    lookupInFlight = false;
    if (offer.kind == 0)
        offerFound(offer.version, offer.url, offer.fileName, builtInApiBase() + QStringLiteral("/#download"));
}

// Every release reply passes through here, so lookupInFlight is cleared on each outcome. A failure
// gives a null document, and the callers' isObject and isArray tests then end quietly.
QJsonDocument UpdateChecker::endReleaseLookup(Sonvari::WebReply* reply) {
    lookupInFlight = false;
    reply->deleteLater();
    return !reply->failed() ? QJsonDocument::fromJson(reply->readAll()) : QJsonDocument();
}

void UpdateChecker::onLatestReleaseReply(Sonvari::WebReply* reply) {
    const QJsonDocument document = endReleaseLookup(reply);
    if (!document.isObject()) return;
    const QJsonObject release = document.object();
    // When the latest tag has a newer major, for example 4 while 3.x runs, the list is searched
    // for the newest stable release within major 3.
    if (majorOfTag(release.value(QLatin1String("tag_name")).toString()) > runningMajor())
        fetchReleaseList(runningMajor());
    else
        offerRelease(release);
}

void UpdateChecker::onReleaseListReply(Sonvari::WebReply* reply, int major) {
    const QJsonDocument document = endReleaseLookup(reply);
    if (!document.isArray()) return;
    const QJsonArray list = document.array();
    const int index = newestStableRelease(readReleaseEntries(list), runningVersion, major);
    // An index of -1 means no suitable release, and nothing is offered.
    if (index >= 0) offerRelease(list.at(index).toObject());
}

void UpdateChecker::offerRelease(const QJsonObject& release) {
    const ReleaseOffer offer =
        releaseOffer(release, installChannel, QString::fromStdString(apiBaseFromEnvironment()), runningVersion);
    if (offer.offered) offerFound(offer.version, offer.url, offer.fileName, offer.page);
}

// --- Offer and dialog ---------------------------------------------------------------------------

void UpdateChecker::offerFound(const QString& version, const QString& url, const QString& fileName,
                               const QString& pageUrl) {
    // The offer fields are read later by the balloon click, the dialog and the download, so a
    // newer offer replaces what they act on.
    offerVersion = version;
    offerUrl = url;
    offerFileName = fileName;
    offerPageUrl = pageUrl;
    const i18n_main::Strings& s = i18n_main::strings();
    if (trayIcon && trayIcon->isVisible()) {
        // The balloon says "click here to download": a click brings the
        // question up again unless it is already waiting or a download runs.
        TrayBalloons::of(trayIcon)->show(TrayBalloons::Source::Update, s.updateAvailableTitle,
                                         s.updateAvailableBalloon.arg(version), QSystemTrayIcon::Information, 10000,
                                         this, [this] {
                                             if (dialogPending || download_) return;
                                             dialogPending = true;
                                             runDialogStep(QString());
                                         });
    }
    // The dialog comes after dialogDelayMs for the captured version. dialogPending keeps it from
    // stacking on a balloon click's dialog.
    QTimer::singleShot(timing_.dialogDelayMs, this, [this, version] {
        // An hourly offer while the download of an earlier one runs asks nothing.
        if (dialogPending || download_) return;
        dialogPending = true;
        runDialogStep(version);
    });
}

void UpdateChecker::runDialogStep(const QString& version) {
    // The step may run later through deferHook, so it holds a QPointer and does nothing if the
    // checker is gone by then.
    QPointer<UpdateChecker> self(this);
    std::function<void()> step = [self, version] {
        if (!self) return;
        if (self->window && self->window->isHidden()) QMetaObject::invokeMethod(self->window, "bringToFront");
        // A step from a balloon click asks about the offer of that moment.
        self->showUpdateDialog(version.isEmpty() ? self->offerVersion : version);
        // The modal dialog runs its own event loop, during which the checker can be deleted, so
        // self is tested again.
        if (self) self->dialogPending = false;
    };
    if (deferHook)
        deferHook(std::move(step));
    else
        step();
}

void UpdateChecker::showUpdateDialog(const QString& version) {
    const i18n_main::Strings& s = i18n_main::strings();
    QMessageBox box(window);
    box.setObjectName(QStringLiteral("svUpdateDialog"));
    box.setWindowTitle(s.updateTitle);
    box.setIcon(QMessageBox::Information);
    // Rich text is used, which is why both version strings are HTML-escaped before they go in.
    box.setTextFormat(Qt::RichText);
    // The version passed the three-number rule; nothing else outside goes in.
    box.setText(QStringLiteral("<h3>%1</h3>").arg(s.updateNewVersion.arg(version.toHtmlEscaped())));
    box.setInformativeText(s.updateText.arg(runningVersion.toHtmlEscaped()));
    QPushButton* download = box.addButton(s.updateDownloadNow, QMessageBox::AcceptRole);
    box.addButton(s.updateRemindLater, QMessageBox::RejectRole);
    box.setDefaultButton(download);
    box.exec();
    // Only the Download button starts the download; Remind later or closing the box leaves the
    // offer as it is.
    if (box.clickedButton() == download) downloadAndInstall();
}

// --- Download and install -----------------------------------------------------------------------

void UpdateChecker::downloadAndInstall() {
    // Only one download runs at a time.
    if (download_) return;
    if (offerUrl.isEmpty()) {
        const QUrl page(offerPageUrl, QUrl::StrictMode);
        // Without a download address, only an https page with a host is opened in the browser.
        if (page.isValid() && page.scheme() == QLatin1String("https") && !page.host().isEmpty())
            sv::qt::openUrl(page);
        else
            log(QStringLiteral("UPDATE: no download address and no https page to open"));
        return;
    }
    const QString folder = downloadsFolder();
    if (folder.isEmpty() || !plainFileName(offerFileName)) {
        failDownload(folder.isEmpty() ? QStringLiteral("no Downloads folder") : QStringLiteral("file name refused"));
        return;
    }
    // The installer path is kept for the signature check, the removal and the installer start.
    installerPath = folder + QLatin1Char('/') + offerFileName;

    const i18n_main::Strings& s = i18n_main::strings();
    progressDialog = new QProgressDialog(window);
    progressDialog->setObjectName(QStringLiteral("svUpdateProgress"));
    progressDialog->setWindowTitle(s.updateTitle);
    progressDialog->setLabelText(s.updateDownloading.arg(offerVersion));
    progressDialog->setRange(0, 100);
    progressDialog->setValue(0);
    progressDialog->setMinimumWidth(400);
    // The dialog closes when the download has ended, not when the bar is full.
    progressDialog->setAutoReset(false);
    progressDialog->setAutoClose(false);
    progressDialog->setModal(true);
    progressDialog->show();

    download_ = startInstallerDownload(QUrl(offerUrl, QUrl::StrictMode), installerPath, timing_.download,
                                       "Sonvari-UpdateChecker/1.0", this);
    connect(download_, &InstallerDownload::progress, this, [this](qint64 received, qint64 total) {
        // The bar shows whole percent: 512 of 2048 bytes gives 25. An unknown or zero total leaves
        // it unchanged.
        if (progressDialog && total > 0) progressDialog->setValue(static_cast<int>(received * 100 / total));
    });
    // Cancelling the progress dialog cancels the download, whose finished signal then closes the
    // dialog below.
    connect(progressDialog, &QProgressDialog::canceled, download_, &InstallerDownload::cancel);
    connect(download_, &InstallerDownload::finished, this, &UpdateChecker::onInstallerDownloaded);
}

void UpdateChecker::onInstallerDownloaded(const InstallerDownloadOutcome& outcome) {
    if (progressDialog) {
        // Closing a progress dialog reports a cancel; this one has ended already.
        // Only our own connections go: Qt's style keeps its own on the dialog
        // and must hear of its deletion.
        if (download_) disconnect(progressDialog, nullptr, download_, nullptr);
        disconnect(progressDialog, nullptr, this, nullptr);
        progressDialog->close();
        progressDialog->deleteLater();
        progressDialog = nullptr;
    }
    if (download_) download_->deleteLater();
    download_ = nullptr;
    // Both a cancel and a failure end in failDownload, which logs the reason and shows the warning
    // box.
    if (!outcome.ok) {
        failDownload(outcome.cancelled ? QStringLiteral("cancelled") : outcome.detail);
        return;
    }
    // Downloaded code runs only with the maker's signature.
    QString why;
    if (!signedBy(installerPath, updateSetupSigner(), &why)) {
        // An installer with a refused signature is removed from the Downloads folder.
        QFile::remove(installerPath);
        failDownload(QStringLiteral("installer not run, deleted: %1").arg(why));
        return;
    }
    postTrackingAndQuit();
}

void UpdateChecker::failDownload(const QString& reason) {
    log(QStringLiteral("UPDATE: download of v%1 failed: %2").arg(offerVersion, reason));
    const i18n_main::Strings& s = i18n_main::strings();
    // The warning box is modal and blocks until the user confirms it.
    QMessageBox box(QMessageBox::Warning, s.updateTitle, s.updateDownloadFailed, QMessageBox::Ok, window);
    box.setObjectName(QStringLiteral("svUpdateFailed"));
    box.exec();
}

bool UpdateChecker::startInstaller(QString* why) {
    QString parameters = QStringLiteral("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
    // Channel 1 adds a further installer switch on top of the silent-install switches.
    if (installChannel == 1) parameters += QStringLiteral(" /SVAPPUPDATE=1");
    const std::u16string file = QDir::toNativeSeparators(installerPath).toStdU16String();
    const std::u16string args = parameters.toStdU16String();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOASYNC makes the call finish its work before returning, as the program quits soon
    // after. SEE_MASK_FLAG_NO_UI keeps the shell from showing error dialogs.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = file.c_str();
    info.lpParameters = args.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return true;
    *why = QStringLiteral("installer start failed err=%1").arg(GetLastError());
    return false;
}

void UpdateChecker::postTrackingAndQuit() {
    Sonvari::WebRequest request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(apiBaseFromEnvironment()) + QStringLiteral("/api/track-auto-update"));
    request.header("Content-Type", "application/json").header("User-Agent", "Sonvari-UpdateChecker/1.0");
    request.idleMs = timing_.trackingWaitMs;
    request.deadlineMs = timing_.trackingWaitMs;
    request.maxBytes = kTrackingMaxReplyBytes;
    request.redirects = Sonvari::RedirectRule::NoLessSafe;
    QJsonObject body;
    body.insert(QStringLiteral("version"), offerVersion);
    body.insert(QStringLiteral("fromVersion"), runningVersion);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The report is sent before the installer starts, and its reply deletes itself when finished.
    Sonvari::WebReply* tracking = Sonvari::sendWebRequest(request, this);
    connect(tracking, &Sonvari::WebReply::finished, tracking, &QObject::deleteLater);

    QString why;
    if (!startInstaller(&why)) {
        // The checked installer stays in the Downloads folder for the user.
        failDownload(why);
        return;
    }
    log(QStringLiteral("UPDATE: installer v%1 started").arg(offerVersion));
    // The report of the update goes out before the program does: its answer,
    // or at most the wait, then the quit.
    connect(tracking, &Sonvari::WebReply::finished, this, &UpdateChecker::quitForInstaller);
    QTimer::singleShot(timing_.trackingWaitMs, this, &UpdateChecker::quitForInstaller);
}

void UpdateChecker::quitForInstaller() {
    // quitting_ makes the second of the two triggers do nothing.
    if (quitting_) return;
    quitting_ = true;
    // quitHook, when set, takes the place of the application quit.
    if (quitHook)
        quitHook();
    else
        QCoreApplication::quit();
}
