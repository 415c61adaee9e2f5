/*
 * Keeps the current user's Run-key entry for this program in line with the running executable. At
 * start, configureAutostartAsync builds the command line on the calling thread, runs
 * configureAutostartJob on a worker that fills a shared AutostartResult, and has
 * autostartResultSlot log it once the worker is done. setAutostart writes or deletes the value for
 * the settings switch. The job and setAutostart both set the "autoConfigDone" flag in QSettings
 * after a successful step. Once that flag exists, the job only refreshes a value that is already
 * there.
 */
#include "app/autostart.h"

#include <QCoreApplication>
#include <QObject>
#include <QSettings>
#include <vector>

#include "app/program_log.h"
#include "app/worker_threads.h"
#include "platform/registry.h"

namespace {

constexpr const char16_t* kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char16_t* kValueName = u"Sonvari";
// Only the key's presence counts: the job tests contains(), not the stored value.
const QString kDoneKey = QStringLiteral("autoConfigDone");

QString yesNo(bool b) { return b ? QStringLiteral("yes") : QStringLiteral("no"); }

LSTATUS openRunKey(HKEY* key) {
    return RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, key, nullptr);
}

LSTATUS writeCommandLine(HKEY key, const QString& commandLine) {
    const std::u16string text = commandLine.toStdU16String();
    // Size in bytes including the terminating zero, as REG_SZ needs: 40 characters give (40 + 1) *
    // 2 = 82 bytes.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    return RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
}

void markDone() {
    QSettings settings;
    settings.setValue(kDoneKey, true);
    settings.sync();
}

}  // namespace

QString autostartCommandLine() {
    QString path = QCoreApplication::applicationFilePath();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QLatin1Char('"') + path + QStringLiteral("\" --minimized");
}

void configureAutostartJob(const QString& commandLine, const std::shared_ptr<AutostartResult>& result) {
    QSettings settings;
    result->first = !settings.contains(kDoneKey);

    HKEY key = nullptr;
    LSTATUS status = openRunKey(&key);
    result->status = status;
    if (status != ERROR_SUCCESS) return;

    DWORD type = REG_NONE;
    DWORD size = 0;
    result->present = RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    std::u16string stored;
    // Values of any other type leave stored empty, so they count as different and are replaced
    // with REG_SZ.
    if (result->present && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One zeroed character more than the data holds, so text stored
        // without its terminating zero still ends.
        std::vector<char16_t> buffer(size / 2 + 1, u'\0');
        DWORD bytes = size;
        if (RegQueryValueExW(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) ==
            ERROR_SUCCESS)
            stored = buffer.data();
    }

    // On the first run the value is written unless it is already equal. On later runs only an
    // existing value that points elsewhere is rewritten, and an absent value stays absent.
    if (result->first || result->present) {
        if (stored != commandLine.toStdU16String()) {
            status = writeCommandLine(key, commandLine);
            result->status = status;
            result->updated = status == ERROR_SUCCESS;
        }
        // A failed first run leaves the flag unset, so the next start tries again. An equal value
        // skips the write and keeps the ERROR_SUCCESS from opening the key.
        if (result->first && status == ERROR_SUCCESS) {
            settings.setValue(kDoneKey, true);
            settings.sync();
        }
    }
    RegCloseKey(key);
}

void autostartResultSlot(const AutostartResult& result) {
    appendLog(QStringLiteral("AUTOSTART_CONFIG: first=%1 present=%2 updated=%3 status=%4")
                  .arg(yesNo(result.first), yesNo(result.present), yesNo(result.updated))
                  .arg(result.status));
}

void configureAutostartAsync(QObject* context) {
    const QString commandLine = autostartCommandLine();
    auto result = std::make_shared<AutostartResult>();
    Sonvari::startWorker([commandLine, result](const Sonvari::WorkerStop&) { configureAutostartJob(commandLine, result); },
                         context, [result] { autostartResultSlot(*result); });
}

bool setAutostart(bool on) {
    HKEY key = nullptr;
    LSTATUS status = openRunKey(&key);
    if (status != ERROR_SUCCESS) {
        appendLog(QStringLiteral("AUTOSTART_SET: on=%1 open failed status=%2").arg(yesNo(on)).arg(status));
        return false;
    }
    if (on) {
        status = writeCommandLine(key, autostartCommandLine());
    } else {
        status = RegDeleteValueW(key, kValueName);
        // An already absent value counts as switched off.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    // Either direction marks the choice as made, so the start-up job never turns autostart back on
    // afterwards.
    if (status == ERROR_SUCCESS) markDone();
    appendLog(QStringLiteral("AUTOSTART_SET: on=%1 status=%2").arg(yesNo(on)).arg(status));
    return status == ERROR_SUCCESS;
}

bool isAutostartRegistered() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const bool present = RegQueryValueExW(key, kValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return present;
}
