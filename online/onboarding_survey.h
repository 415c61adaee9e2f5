#pragma once
// The onboarding's source survey ("where did you hear of us"): the answer is
// remembered in the settings and posted once, without any identifier, to the
// web service. Fire and forget: the user never sees the outcome, and a failed
// post is not repeated (the survey is not asked again either).
#include <QString>

#include "online/json_post.h"

class QObject;

// The free text of an "other" answer is cut to this many UTF-16 units before
// it is stored and sent.
inline constexpr int kSurveyOtherTextMax = 500;

struct OnboardingSurveyContext {
    // Parent of the request (the main window).
    QObject* owner = nullptr;
    // The onboarding runs in preview ("--preview-onboarding"): nothing is
    // stored, nothing is sent.
    bool preview = false;
    // Empty: the built-in base of the web service; tests name their server.
    QString base;
    int transferTimeoutMs = Sonvari::kJsonPostTransferTimeoutMs;
};

// `otherText` comes trimmed. Stores "surveyDone", "surveySource" and (when
// the text is not empty) "surveyOtherText", then posts to "/api/survey".
void sendOnboardingSurvey(const OnboardingSurveyContext& context, const QString& source, const QString& otherText);

// The first `maxUnits` UTF-16 units of `text`, one fewer when the cut would
// split a surrogate pair.
QString cutWithoutSplittingPairs(const QString& text, int maxUnits);
