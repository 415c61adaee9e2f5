#pragma once
// Usage telemetry under the user's consent: the three tiers the user allowed,
// the figures gathered in this process, and a report cycle at most once in 23
// hours that posts one report per allowed tier. Nothing is sent before the
// consent question was answered, nothing for a tier that is off, and turning a
// tier off drops what was gathered for it. GUI thread only.
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>

#include "online/json_post.h"
#include "online/telemetry_tier.h"

class QTimeZone;

namespace Sonvari {

class ScheduleClock;
class ScheduleTimer;

class TelemetryManager : public QObject {
    Q_OBJECT
public:
    // The consent text the user answers today; an answer to an older text
    // that allowed anything is asked again.
    static constexpr const char* kConsentVersion = "2.0";
    static constexpr qint64 kReportIntervalMs = 3600000;
    static constexpr qint64 kFirstCheckDelayMs = 30000;
    static constexpr qint64 kMinReportGapSeconds = 82800;  // 23 hours

    // Neither reads the settings nor starts the schedule. A null clock is the
    // system clock.
    explicit TelemetryManager(QObject* parent = nullptr, ScheduleClock* clock = nullptr);

    // Reads the stored answer. An answer to an older consent text with any
    // tier on is dropped (all tiers off, the question due again).
    void loadConsent();
    // Stores a full answer under the current consent text and the current
    // time; a tier that is now off loses the figures gathered for it.
    void setConsent(bool anonymousOn, bool extendedOn, bool aiTrainingOn);
    // One tier changed, the other two as they are (the settings page).
    void setTier(Consent::Tier tier, bool on);
    // The hourly check and one more 30 s from now; again restarts the hour.
    void start();
    // Sends the allowed reports when the last cycle is 23 hours old or more.
    void reportIfDue();

    // The capture guard's result of one pass: the roles it saw on the cable
    // (low 4 bits, OR-ed in) and its action code 0..6, kept when its priority
    // is at least that of the stored one.
    void noteCaptureGuard(unsigned roleMask, int action);

    // The salted hash of the device id: 32 lower-case hexadecimal digits.
    static QString anonymousId();
    static QString anonymousIdOf(const QString& deviceId);

    // The report bodies from the figures as they stand.
    QJsonObject anonymousReport() const;
    QJsonObject extendedReport() const;
    QJsonObject aiTrainingReport() const;

    // Where the reports go: the built-in base of the web service (no override
    // applies in the program); tests point it at their local server.
    QString endpointBase;
    int transferTimeoutMs = kJsonPostTransferTimeoutMs;

    ScheduleTimer* reportTimer = nullptr;

    // The consent.
    bool anonymous = false;
    bool extended = false;
    bool aiTraining = false;
    QString consentVersion = QStringLiteral("1.0");
    QString consentTimestamp;  // UTC, "2025-01-31T12:00:00Z"
    bool dialogShown = false;  // the question was answered

    // Figures of the anonymous tier.
    qint32 launchCount = 0;
    qint32 crashCount = 0;
    qint32 runtimeMins = 0;
    // Figures of the extended tier.
    qint32 sessionCount = 0;
    qint32 sessionMinutesTotal = 0;
    qint32 modeSwitchCount = 0;
    float gainSumDb = 0.0f;
    float lufsSum = 0.0f;
    QString preferredMode = QStringLiteral("normal");
    qint32 captureGuardMask = 0;
    qint32 captureGuardAction = 0;
    // Figures of the AI-training tier.
    QJsonArray sessions;

private:
    void sendAnonymous();
    void sendExtended();
    void sendAiTraining();
    // Posts one report; `reset` runs only when the server took it.
    void postJson(const QString& url, const QJsonObject& body, std::function<void()> reset);
    void resetAnonymous();
    void resetExtended();
    void resetAiTraining();

    ScheduleClock* clock_;
};

// Facts of the machine that the reports carry.
// The two-letter country of the system time zone, "ZZ" when it has none.
QString countryFromTimeZone();
QString countryOfTimeZone(const QTimeZone& zone);
// "Intel", "AMD", "Apple" or "Other" from the processor's vendor text.
QString cpuVendor();
QString cpuVendorOf(const QString& vendorText);
// Whole GiB of physical memory, 8 when the memory query fails.
int ramGb();

}  // namespace Sonvari
