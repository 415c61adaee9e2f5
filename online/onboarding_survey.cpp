/*
 * Stores the survey answer in the settings and posts it to the service once, with the free text
 * capped. The settings are written before the request is built, so the answer stays stored whether
 * or not the post succeeds. The reply deletes itself when it finishes.
 */
#include "online/onboarding_survey.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLocale>
#include <QSettings>

#include "app/language.h"
#include "online/schedule_clock.h"
#include "online/web_api.h"
#include "online/web_request.h"

QString cutWithoutSplittingPairs(const QString& text, int maxUnits) {
    // A zero or negative limit gives an empty string.
    if (maxUnits <= 0) return QString();
    if (text.size() <= maxUnits) return text;
    qsizetype end = maxUnits;
    // For example, with limit 500 and a high surrogate at index 499, keeping it would split its
    // pair, so 499 units are kept.
    if (text.at(end - 1).isHighSurrogate()) --end;
    return text.left(end);
}

void sendOnboardingSurvey(const OnboardingSurveyContext& context, const QString& source, const QString& otherText) {
    // Preview leaves both the settings and the network untouched.
    if (context.preview) return;
    const QString text = cutWithoutSplittingPairs(otherText, kSurveyOtherTextMax);
    {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        settings.setValue(QStringLiteral("surveyDone"), true);
        settings.setValue(QStringLiteral("surveySource"), source);
        if (!text.isEmpty()) settings.setValue(QStringLiteral("surveyOtherText"), text);
    }

    QJsonObject body{
        {QStringLiteral("source"), source},
        {QStringLiteral("appVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("lang"), languageCode()},
        {QStringLiteral("locale"), QLocale::system().name()},
        {QStringLiteral("timestamp"), Sonvari::systemScheduleClock().nowMs() / 1000},
    };
    if (!text.isEmpty()) body.insert(QStringLiteral("otherText"), text);

    // An empty base falls back to the built-in service address.
    const QString base = context.base.isEmpty() ? builtInApiBase() : context.base;
    Sonvari::WebReply* reply = Sonvari::postJson(context.owner, base + QStringLiteral("/api/survey"), body,
                                                 QByteArrayLiteral("Sonvari-Survey/1.0"), context.transferTimeoutMs);
    // The reply is also the context of this connection, so nothing else needs to hold it.
    QObject::connect(reply, &Sonvari::WebReply::finished, reply, &QObject::deleteLater);
}
