// The three usage reports, their upload and the machine facts they carry.
#include <QCoreApplication>
#include <QLocale>
#include <QSysInfo>
#include <QThread>
#include <QTimeZone>
#include <cstring>

#include "online/telemetry_manager.h"
#include "online/web_request.h"
#include "platform/facts.h"

namespace Sonvari {

// The anonymous tier's body carries no id, only versions, locale, country and the three counters.
QJsonObject TelemetryManager::anonymousReport() const {
    QString locale = QLocale::system().name();
    // Every underscore becomes a hyphen: "de_DE" is sent as "de-DE".
    locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    return QJsonObject{
        {QStringLiteral("appVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("osVersion"), QSysInfo::productVersion()},
        {QStringLiteral("locale"), locale},
        {QStringLiteral("country"), countryFromTimeZone()},
        {QStringLiteral("launchCount"), launchCount},
        {QStringLiteral("crashCount"), crashCount},
        {QStringLiteral("runtimeMins"), runtimeMins},
    };
}

QJsonObject TelemetryManager::extendedReport() const {
    // Averages divide by the session count only when there is one: 95 minutes over 3 sessions give
    // 31 (integer division); with none, minutes and gain report 0 and loudness -20.0.
    const bool any = sessionCount > 0;
    const float count = static_cast<float>(sessionCount);
    return QJsonObject{
        {QStringLiteral("anonymousId"), anonymousId()},
        {QStringLiteral("consentVersion"), consentVersion},
        {QStringLiteral("consentTimestamp"), consentTimestamp},
        {QStringLiteral("appVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("osVersion"), QSysInfo::productVersion()},
        {QStringLiteral("sessionCount"), sessionCount},
        {QStringLiteral("sessionAvgMins"), any ? sessionMinutesTotal / sessionCount : 0},
        {QStringLiteral("preferredMode"), preferredMode.isEmpty() ? QStringLiteral("normal") : preferredMode},
        {QStringLiteral("modeSwitchCount"), modeSwitchCount},
        {QStringLiteral("avgGainDb"), any ? static_cast<double>(gainSumDb / count) : 0.0},
        {QStringLiteral("avgLufs"), any ? static_cast<double>(lufsSum / count) : -20.0},
        {QStringLiteral("cpuVendor"), cpuVendor()},
        {QStringLiteral("cpuCores"), QThread::idealThreadCount()},
        {QStringLiteral("ramGb"), ramGb()},
        {QStringLiteral("captureGuardMask"), captureGuardMask},
        {QStringLiteral("captureGuardAction"), captureGuardAction},
    };
}

// The AI-training body sends the gathered sessions array whole, under the id and the consent the
// user gave.
QJsonObject TelemetryManager::aiTrainingReport() const {
    return QJsonObject{
        {QStringLiteral("anonymousId"), anonymousId()},
        {QStringLiteral("consentVersion"), consentVersion},
        {QStringLiteral("consentTimestamp"), consentTimestamp},
        {QStringLiteral("sessions"), sessions},
    };
}

void TelemetryManager::sendAnonymous() {
    postJson(endpointBase + QStringLiteral("/api/telemetry/anonymous"), anonymousReport(), [this] { resetAnonymous(); });
}

void TelemetryManager::sendExtended() {
    postJson(endpointBase + QStringLiteral("/api/telemetry/extended"), extendedReport(), [this] { resetExtended(); });
}

void TelemetryManager::sendAiTraining() {
    postJson(endpointBase + QStringLiteral("/api/telemetry/ai-training"), aiTrainingReport(),
             [this] { resetAiTraining(); });
}

// The connection's context is the manager, so the handler is dropped if the manager is destroyed
// before the reply ends.
void TelemetryManager::postJson(const QString& url, const QJsonObject& body, std::function<void()> reset) {
    WebReply* reply = Sonvari::postJson(this, url, body, QByteArrayLiteral("Sonvari-Telemetry/1.0"), transferTimeoutMs);
    // The reset clears the tier's figures as they stand when the reply comes,
    // so a minute counted while the post was under way goes with them.
    connect(reply, &WebReply::finished, this, [reply, reset = std::move(reset)] {
        // Read before deleteLater; the deletion is deferred, so the reply stays usable until the
        // handler returns either way.
        const bool taken = !reply->failed();
        reply->deleteLater();
        if (taken) reset();
    });
}

void TelemetryManager::resetAnonymous() {
    launchCount = 0;
    crashCount = 0;
    runtimeMins = 0;
}

// preferredMode is kept across a reset; captureGuardAction returns to 0, whose priority is 0, so
// the next noted action replaces it.
void TelemetryManager::resetExtended() {
    sessionCount = 0;
    sessionMinutesTotal = 0;
    modeSwitchCount = 0;
    gainSumDb = 0.0f;
    lufsSum = 0.0f;
    captureGuardMask = 0;
    captureGuardAction = 0;
}

void TelemetryManager::resetAiTraining() { sessions = QJsonArray(); }

QString countryFromTimeZone() { return countryOfTimeZone(QTimeZone::systemTimeZone()); }

QString countryOfTimeZone(const QTimeZone& zone) {
    // A zone without a territory, such as plain UTC, falls through to "ZZ".
    if (zone.isValid() && zone.territory() != QLocale::AnyTerritory) {
        const QString code = QLocale::territoryToCode(zone.territory());
        // Only a two-byte code is accepted; anything longer or empty gives "ZZ".
        if (code.toUtf8().size() == 2) return code;
    }
    return QStringLiteral("ZZ");
}

QString cpuVendor() {
    int regs[4] = {};
    // Leaf 0 returns the vendor text in EBX, EDX and ECX.
    __cpuid(regs, 0);
    char text[13] = {};
    std::memcpy(text, &regs[1], 4);  // EBX, EDX, ECX
    std::memcpy(text + 4, &regs[3], 4);
    std::memcpy(text + 8, &regs[2], 4);
    // The length is given, so all 12 bytes are read without relying on the terminator.
    return cpuVendorOf(QString::fromLatin1(text, 12));
}

QString cpuVendorOf(const QString& vendorText) {
    // Case-sensitive, first match wins: "GenuineIntel" gives "Intel", "AuthenticAMD" gives "AMD".
    for (const char* name : {"Intel", "AMD", "Apple"})
        if (vendorText.contains(QLatin1String(name), Qt::CaseSensitive)) return QString::fromLatin1(name);
    return QStringLiteral("Other");
}

int ramGb() {
    MEMORYSTATUSEX status{};
    // The structure's size has to be set before the call, or GlobalMemoryStatusEx fails.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 8;
    // Shifting by 30 truncates bytes to whole GiB: 17,058,000,000 bytes give 15.
    return static_cast<int>(status.ullTotalPhys >> 30);
}

}  // namespace Sonvari
