// The one entry of the desktop program. The same executable serves four kinds
// of process, told apart in this order: a route-guard helper, a UI preview
// run, a second instance, and the program proper.
#include <QApplication>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QDateTime>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "app/crash_dumps.h"
#include "app/preview_hive.h"
#include "app/route_guard.h"
#include "app/single_instance.h"
#include "app/worker_threads.h"
#include "app/ui_preview_options.h"
#include "platform/com.h"
#include "platform/qt/fonts.h"
#include "platform/qt/screens.h"
#include "platform/qt/settings.h"
#include "platform/qt/tray.h"
#include "platform/wstring.h"
#include "sonvari_version.h"
#include "windows/window/user_window.h"

namespace {

constexpr int kMaxWords = 256;

void applyInstallerHandOver() {
    const QStringList arguments = QCoreApplication::arguments();
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    if (arguments.contains(QStringLiteral("--installer-cable-handled"))) {
        settings.setValue(QStringLiteral("cableOfferShown"), true);
        settings.setValue(QStringLiteral("cableInstallGraceUntilMs"),
                          static_cast<qint64>(QDateTime::currentMSecsSinceEpoch() + 30000));
    } else if (arguments.contains(QStringLiteral("--installer-cable-offer"))) {
        settings.remove(QStringLiteral("cableOfferShown"));
        settings.remove(QStringLiteral("cableInstallGraceUntilMs"));
    }
}

void forcePreviewSettings() {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    settings.setValue(QStringLiteral("normMode"), 1);
    settings.setValue(QStringLiteral("regulationFull"), true);
    settings.setValue(QStringLiteral("ui/lastMode"), QStringLiteral("window"));
}

}  // namespace

int main(int argc, char** argv) {
    int helperExit = 0;
    if (runRouteGuardIfRequested(helperExit)) return helperExit;

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    const int count = argv ? std::clamp(argc, 0, kMaxWords) : 0;
    const QByteArray previewVariable = qgetenv("SONVARI_UI_PREVIEW");
    UiPreviewOptions& preview = uiPreviewOptions();
    const int previewResult = parseUiPreviewOptions(count, argv, previewVariable.constData(), preview);
    if (previewResult == 2) return 2;
    if (previewResult == 1) {
        std::string hive = preview.dir + "/preview_hkcu.dat";
        std::replace(hive.begin(), hive.end(), '/', '\\');
        std::string error;
        if (!loadPrivatePreviewHive(sv::fromUtf8(hive), error)) return 3;
    }
    // Settings of this process live in the host's registry (after the hive, so
    // that a preview run's settings follow the override).
    sv::qt::installRegistrySettingsFormat();

    for (int i = 1; i < count; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--demo-mini") == 0) {
            qputenv("QT_SCALE_FACTOR", "0.7");
            break;
        }
    }

    if (!preview.enabled) {
        char16_t crashFolder[260];
        const bool haveFolder = crashFolderPath(crashFolder, 260);
        if (haveFolder) pruneCrashDumps(crashFolder);
        installCrashFilter(haveFolder ? crashFolder : nullptr);
    }

    sv::qt::useHostScreens();
    sv::qt::useHostFonts();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonvari"));
    QApplication::setApplicationVersion(QStringLiteral(SONVARI_VERSION_TEXT));
    QApplication::setOrganizationName(QStringLiteral("Sonvari"));
    QApplication::setQuitOnLastWindowClosed(false);
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    applyInstallerHandOver();

    if (preview.enabled) {
        forcePreviewSettings();
    } else if (activateRunningInstance()) {
        return 0;
    }

    QApplication::setStyle(QStringLiteral("Fusion"));

    if (!sv::qt::Tray::isSystemTrayAvailable()) {
        QMessageBox::critical(nullptr, QStringLiteral("Sonvari"),
                              QStringLiteral("System-Tray ist auf diesem System nicht verfügbar."));
        return 1;
    }

    auto window = std::make_unique<UserWindow>(nullptr);
    const int code = QApplication::exec();

    closeInstanceMutex();
    // No worker thread outlives the program: each is asked to stop and waited
    // for (a bounded wait; one that hangs is left running, as a hung engine
    // thread is, with the host's state kept alive until the process exits).
    Sonvari::stopWorkersAtQuit();
    // The window's destructor stops the fallback engine, which puts the
    // Windows default devices back through COM: COM ends after the window.
    window.reset();
    CoUninitialize();
    return code;
}
