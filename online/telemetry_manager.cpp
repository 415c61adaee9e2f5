// The consent and the report schedule of the usage telemetry.
#include "online/telemetry_manager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSettings>

#include "app/deployment.h"
#include "online/device_id.h"
#include "online/schedule_clock.h"
#include "online/web_api.h"

namespace Sonvari {

namespace {

QSettings appSettings() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

const QString kAnonymousKey = QStringLiteral("telemetry/anonymous");
const QString kExtendedKey = QStringLiteral("telemetry/extended");
const QString kAiTrainingKey = QStringLiteral("telemetry/aiTraining");
const QString kVersionKey = QStringLiteral("telemetry/consentVersion");
const QString kTimestampKey = QStringLiteral("telemetry/consentTimestamp");
const QString kDialogShownKey = QStringLiteral("telemetry/dialogShown");
const QString kLastReportKey = QStringLiteral("telemetry/lastReport");

// Priority of the capture guard's action codes 0..6 (none, silent after an
// install, silent automatic, hint, acknowledged, failed, by the user): a
// failed correction outranks everything, doing nothing outranks nothing.
constexpr int kGuardActionPriority[7] = {0, 4, 3, 2, 1, 5, 3};

}  // namespace

TelemetryManager::TelemetryManager(QObject* parent, ScheduleClock* clock)
    : QObject(parent), endpointBase(builtInApiBase()), clock_(clock ? clock : &systemScheduleClock()) {
    reportTimer = new ScheduleTimer(clock_, this);
    connect(reportTimer, &ScheduleTimer::timeout, this, &TelemetryManager::reportIfDue);
}

void TelemetryManager::loadConsent() {
    QSettings settings = appSettings();
    anonymous = settings.value(kAnonymousKey, false).toBool();
    extended = settings.value(kExtendedKey, false).toBool();
    aiTraining = settings.value(kAiTrainingKey, false).toBool();
    consentVersion = settings.value(kVersionKey, QStringLiteral("1.0")).toString();
    consentTimestamp = settings.value(kTimestampKey, QString()).toString();
    dialogShown = settings.value(kDialogShownKey, false).toBool();

    // Consent given to an older text does not cover what is sent today: ask
    // again. A refusal of everything stays a refusal.
    if (dialogShown && consentVersion != QLatin1String(kConsentVersion) && (anonymous || extended || aiTraining)) {
        anonymous = extended = aiTraining = dialogShown = false;
        for (const QString& key : {kAnonymousKey, kExtendedKey, kAiTrainingKey, kDialogShownKey})
            settings.setValue(key, false);
    }
}

void TelemetryManager::setConsent(bool anonymousOn, bool extendedOn, bool aiTrainingOn) {
    anonymous = anonymousOn;
    extended = extendedOn;
    aiTraining = aiTrainingOn;
    consentVersion = QLatin1String(kConsentVersion);
    consentTimestamp = clock_->nowUtc().toString(Qt::ISODate);
    dialogShown = true;

    if (!anonymous) resetAnonymous();
    if (!extended) resetExtended();
    if (!aiTraining) resetAiTraining();

    QSettings settings = appSettings();
    settings.setValue(kAnonymousKey, anonymous);
    settings.setValue(kExtendedKey, extended);
    settings.setValue(kAiTrainingKey, aiTraining);
    settings.setValue(kVersionKey, consentVersion);
    settings.setValue(kTimestampKey, consentTimestamp);
    settings.setValue(kDialogShownKey, true);
}

void TelemetryManager::setTier(Consent::Tier tier, bool on) {
    setConsent(tier == Consent::Tier::Anonymous ? on : anonymous, tier == Consent::Tier::Extended ? on : extended,
               tier == Consent::Tier::AiTraining ? on : aiTraining);
}

void TelemetryManager::start() {
    reportTimer->start(kReportIntervalMs);
    auto* firstCheck = new ScheduleTimer(clock_, this);
    firstCheck->setSingleShot(true);
    connect(firstCheck, &ScheduleTimer::timeout, this, [this, firstCheck] {
        firstCheck->deleteLater();
        reportIfDue();
    });
    firstCheck->start(kFirstCheckDelayMs);
}

void TelemetryManager::reportIfDue() {
    if (!dialogShown) return;
    QSettings settings = appSettings();
    const QDateTime now = clock_->nowUtc().toLocalTime();
    const QDateTime last = settings.value(kLastReportKey).toDateTime();
    // A stamp in the future (the clock was turned back) holds the reports
    // until 23 hours after it.
    if (last.isValid() && last.secsTo(now) < kMinReportGapSeconds) return;

    if (anonymous) sendAnonymous();
    if (extended) sendExtended();
    if (aiTraining && !sessions.isEmpty()) sendAiTraining();
    // Stamped before any reply: a failed cycle is repeated a day later, not
    // every hour.
    settings.setValue(kLastReportKey, now);
}

void TelemetryManager::noteCaptureGuard(unsigned roleMask, int action) {
    captureGuardMask |= static_cast<qint32>(roleMask & 0xFu);
    if (action < 0 || action > 6) return;
    const int stored = captureGuardAction >= 0 && captureGuardAction <= 6 ? kGuardActionPriority[captureGuardAction] : 0;
    if (kGuardActionPriority[action] >= stored) captureGuardAction = action;
}

QString TelemetryManager::anonymousId() { return anonymousIdOf(QString::fromStdString(computeDeviceId())); }

QString TelemetryManager::anonymousIdOf(const QString& deviceId) {
    static const QByteArray salt = QByteArray(Deployment::kTelemetryIdSalt);
    const QByteArray digest = QCryptographicHash::hash(deviceId.toUtf8() + salt, QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32));
}

}  // namespace Sonvari
