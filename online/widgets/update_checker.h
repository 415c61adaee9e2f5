#pragma once
// The update checker: once an hour it asks the maker's web service (and, when
// that gives no usable answer, the release hosting service) whether a newer
// release of the running major version exists; a found one is announced in a
// tray balloon and offered in a dialog once no guided tour covers the window.
// On consent the installer is downloaded into the user's Downloads folder,
// checked (size, executable header, a signature by the expected signer),
// reported to the web service and started silently through the shell, and
// the program quits through the window's own quit path so the installer can
// replace it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/program_log.h"
#include "online/installer_download.h"

class QJsonDocument;
class QJsonObject;
class QProgressDialog;
class QWidget;
namespace sv::qt {
class Tray;
}
namespace Sonvari {
class ScheduleClock;
class ScheduleTimer;
class WebReply;
}  // namespace Sonvari

// The settings the checker reads besides "lastUpdateCheck".
namespace UpdateSettings {
inline constexpr const char* kLastCheck = "lastUpdateCheck";
// Who must have signed a downloaded installer (the deployment's signer when absent).
inline constexpr const char* kSetupSigner = "update/setupSigner";
}  // namespace UpdateSettings

QString updateSetupSigner();

// The waits and limits of the checker. The product keeps these; tests shorten them.
struct UpdateTiming {
    qint64 firstCheckMs = 3000;
    qint64 intervalMs = 3600000;
    int lookupIdleMs = 15000;       // no byte for this long ends a lookup
    int lookupDeadlineMs = 60000;   // a lookup that trickles on ends here
    qint64 versionMaxBytes = 1 << 20;   // what is read of the version document's answer
    qint64 releaseMaxBytes = 8 << 20;   // of a release lookup's (fifty releases with their notes)
    int dialogDelayMs = 500;
    int trackingWaitMs = 2000;      // the tracking report's answer, before quitting
    InstallerDownloadLimits download;
};

class UpdateChecker : public QObject {
    Q_OBJECT
public:
    // `window` is the parent and the dialogs' parent; `trayIcon` may be null.
    // `clock` null: the system clock.
    UpdateChecker(QWidget* window, sv::qt::Tray* trayIcon, Sonvari::ScheduleClock* clock = nullptr,
                  UpdateTiming timing = UpdateTiming());
    ~UpdateChecker() override;

    // Starts the schedule once: a first check after 3 s, then one every hour.
    void startSchedule();
    // One check; `force` skips the one-hour throttle.
    void check(bool force);
    void fetchVersionInfo();
    void fetchLatestRelease();
    void fetchReleaseList(int major);
    // Offers a release object of the hosting service when it fits.
    void offerRelease(const QJsonObject& release);

    // A newer release was found: balloon, then the dialog step.
    void offerFound(const QString& version, const QString& url, const QString& fileName, const QString& pageUrl);
    // The modal question; "Download now" starts downloadAndInstall.
    void showUpdateDialog(const QString& version);
    void downloadAndInstall();

    const UpdateTiming& timing() const { return timing_; }

    QPointer<sv::qt::Tray> trayIcon;
    QPointer<QWidget> window;
    QPointer<QProgressDialog> progressDialog;
    Sonvari::ScheduleTimer* hourlyTimer = nullptr;
    int installChannel = 0;
    bool lookupInFlight = false;
    // Runs a step once no guided tour covers the window; empty: at once.
    std::function<void(std::function<void()>)> deferHook;
    bool dialogPending = false;
    QString offerVersion;
    QString offerUrl;
    QString offerFileName;
    QString offerPageUrl;
    QString installerPath;
    // How the program quits for the installer (the window's own quit path);
    // empty: the application quits.
    std::function<void()> quitHook;
    LogCallback log = programLogCallback();
    // The running version; the application's unless a test sets it.
    QString runningVersion;

private:
    Sonvari::WebReply* lookup(const QString& url, const QByteArray& userAgent, const QByteArray& accept, bool sameOrigin,
                              qint64 maxBytes);
    void onVersionInfoReply(Sonvari::WebReply* reply, const QString& base);
    // Ends a release lookup: its JSON, or nothing after a network error.
    QJsonDocument endReleaseLookup(Sonvari::WebReply* reply);
    void onLatestReleaseReply(Sonvari::WebReply* reply);
    void onReleaseListReply(Sonvari::WebReply* reply, int major);
    void runDialogStep(const QString& version);
    void onInstallerDownloaded(const InstallerDownloadOutcome& outcome);
    void failDownload(const QString& reason);
    bool startInstaller(QString* why);
    void postTrackingAndQuit();
    void quitForInstaller();
    int runningMajor() const;

    Sonvari::ScheduleClock* clock_;
    UpdateTiming timing_;
    QPointer<InstallerDownload> download_;
    bool quitting_ = false;
};
