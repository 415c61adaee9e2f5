#pragma once
// The virtual cable: the once-only offer, the download of the driver pack, its
// unpacking and the elevated setup on a worker thread, with the defaults
// recorded before and put back after the install, and the window's cable
// state (present, installer hand-off grace, route available).
//
// The window owns one CableInstaller and reaches it through its Hooks, so the
// whole path runs in tests without a window. The download address and the
// setup's expected signer are settings; the pack is downloaded with every
// bound (bounded_download.h) into a folder made for this install alone,
// unpacked there by PowerShell started by full path with the paths as
// arguments, and the setup runs only when it is a plain file of the pack and
// its signature names the expected signer. The folder goes when the install
// ends, or, when a setup still runs from it, at a later start once it has
// ended; the worker is one of the program's workers (app/worker_threads.h),
// so it is stopped and waited for when the program ends.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

class CaptureGuardHost;
class QSettings;
class QTemporaryDir;
namespace Sonvari {
struct BoundedDownloadResult;
class WorkerStop;
}

// Settings of the install ("cable/downloadBase" and "cable/setupSigner" have
// the deployment's values when absent).
namespace CableSettings {
inline constexpr const char* kOfferShown = "cableOfferShown";
inline constexpr const char* kGraceUntil = "cableInstallGraceUntilMs";
inline constexpr const char* kDownloadBase = "cable/downloadBase";
inline constexpr const char* kSetupSigner = "cable/setupSigner";
}  // namespace CableSettings

// The pack's address: the download base setting (scheme and host, https, or
// http on a loopback address only) and the fixed path; empty when the setting
// is not acceptable.
QUrl cableDownloadUrl();
// The signer the setup program must carry.
QString cableSetupSigner();

// What the worker hands back to the GUI thread.
struct CableInstallResult {
    bool driverPresent = false;
    QString detail;
    std::shared_ptr<QStringList> logLines;
};

// The waits and limits of an install. The product keeps these; tests shorten them.
struct CableInstallTiming {
    int transferTimeoutMs = 60000;            // no byte for this long ends the download
    qint64 overallTimeoutMs = 600000;          // the whole download, however it trickles
    qint64 maxPackBytes = 64LL * 1024 * 1024;  // announced or received beyond this ends it
    int unpackTimeoutMs = 30000;
    int setupTimeoutMs = 120000;
    int settleMs = 2000;
    int restoreTimeoutMs = 15000;
    int guardCheckDelayMs = 1000;
    int offerRetryMs = 1500;
};

// What the worker needs; everything by value, nothing of the window.
struct CableInstallJob {
    QString packPath;     // the downloaded archive
    QString scriptPath;   // the unpack script beside it
    QString extractDir;   // where the archive is unpacked (does not exist yet)
    QString folder;       // the install's own folder, removed when the install ends
    QString expectedSigner;
    CableInstallTiming timing;
};

// The worker body: unpack, check the setup's signature, snapshot, setup,
// restore, and remove the install's folder. Runs on its own thread; touches no
// widget. With `stop`, the waits end early when the program is ending (the
// unpacking is ended, a running setup is left to finish by itself).
CableInstallResult installCableWorker(const CableInstallJob& job, const Sonvari::WorkerStop* stop = nullptr);
// Whether `path` is a plain file (no link, no device) inside `folder`, also
// when the folders on the way are followed to their real places.
bool isPlainFileInside(const QString& path, const QString& folder);

// Install folders that earlier runs left in `tempDir` (a setup that outlived
// its wait keeps its folder, and so does a program that ended mid-install):
// the real folders named as this program names them, never links.
QStringList leftoverCableFolders(const QString& tempDir);
// Removes each of `folders` from which no setup runs any more (the setup's
// process, noted in the folder when it started, has ended); returns the names
// of those removed.
QStringList removeLeftoverCableFolders(const QStringList& folders);

// The window's cable state (members of the main window).
struct CableEndpointState {
    bool cablePresent = false;
    bool installerHandoff = false;
    std::int64_t graceUntilMs = 0;  // epoch ms; 0 when no grace runs
    bool routeAvailable = false;
};

// From the settings at start-up: the hand-off runs while the stored grace has
// not passed; the row stays hidden for at least 3 s; a passed value is removed.
CableEndpointState initialCableState(QSettings& settings, std::int64_t nowEpochMs, bool cablePresent);

// One refresh of the cable state with a probe result; says what the window
// must do.
struct CableRefreshOutcome {
    bool scopeChanged = false;  // refresh the regulation scope and log `logLine`
    QString logLine;
    bool rowVisible = false;
    bool removeGraceKey = false;
};
CableRefreshOutcome refreshCableState(CableEndpointState& state, bool present, std::int64_t nowEpochMs,
                                      bool engineInCableMode);

class CableInstaller : public QObject {
public:
    struct Hooks {
        std::function<void(const QString& line)> log;
        // Empty when there is no tray icon.
        std::function<void(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms)>
            trayMessage;
        std::function<CaptureGuardHost*()> guardHost;
        std::function<void(bool enabled)> setInstallButtonEnabled;
        std::function<void()> refreshCableEndpointState;
        std::function<bool()> startedHidden;
        std::function<bool()> modalDialogOpen;
        // The offer dialog; true when the user chose to install.
        std::function<bool()> showOfferDialog;
        // The cable probe (cableEndpointPresent unless a test replaces it).
        std::function<bool()> cablePresent;
    };

    CableInstaller(QObject* owner, Hooks hooks, CableInstallTiming timing = CableInstallTiming());
    ~CableInstaller() override;

    // The once-only offer.
    void maybeShowCableOffer();
    // The offer dialog and, on "Install", the install.
    void showCableOffer();
    // Starts the download (and then the install).
    void installCableModule();
    // At start-up, before any install of this run: removes the folders of
    // earlier installs that no setup runs from any more.
    void removeLeftovers();

    bool installing() const { return installing_; }
    const CableInstallTiming& timing() const { return timing_; }

private:
    void onDownloadFinished(const Sonvari::BoundedDownloadResult& download);
    void failBeforeWorker();
    void onCableInstallFinished(const CableInstallResult& result);
    void log(const QString& line) const;
    void tray(const QString& text, QSystemTrayIcon::MessageIcon icon, int ms) const;
    CaptureGuardHost* guard() const;

    Hooks hooks_;
    CableInstallTiming timing_;
    bool installing_ = false;
    std::unique_ptr<QTemporaryDir> folder_;  // the running install's folder
};

class QWidget;
// The offer as a message box on `parent` (title, text, "Install" as the
// default button, "Later"); true when the user chose "Install".
bool runCableOfferDialog(QWidget* parent);
