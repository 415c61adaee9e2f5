#pragma once
// The onboarding: a short modal dialog over the main window for a user who
// does not get the first-start tour. Its pages (source survey, welcome, mode,
// regulation scope, the volume tip, what is new in this version) each show
// only while the setting that records them is missing; a page is recorded
// when its button is pressed, so an unfinished page comes back at the next
// start. With "--preview-onboarding" every page shows and nothing is stored.
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

// Which pages are due.
struct OnboardingPlan {
    bool survey = false;
    bool basics = false;  // welcome, mode and regulation
    bool volumeTip = false;
    bool whatsNew = false;
    // The older per-version key that marked the basics done and was carried
    // over into "onboardingDone" (empty when none was).
    QString migratedFrom;

    int pageCount() const { return (survey ? 1 : 0) + (basics ? 3 : 0) + (volumeTip ? 1 : 0) + (whatsNew ? 1 : 0); }
};

// "--preview-onboarding" is one of the process's arguments.
bool onboardingPreviewRequested();

// Reads the onboarding keys of the settings store. An older per-version key
// ("onboardingDone_v..." set to true) is migrated into "onboardingDone" also
// in preview.
OnboardingPlan planOnboarding(bool preview);

// What the pages change outside the dialog.
struct OnboardingHooks {
    // The survey's answer (stores and sends it unless in preview).
    std::function<void(const QString& source, const QString& otherText)> sendSurvey;
    std::function<void(int mode)> setMode;                // 0 Light, 1 Normal, 2 Strong
    std::function<void(bool full)> setRegulationFull;     // boost and cut, or cut only
};

// The dialog with the plan's pages, not yet shown; it deletes itself when it
// closes. In preview the pages store nothing and call no hook but the survey
// (which stores and sends nothing in preview).
QDialog* buildOnboardingDialog(QWidget* parent, const OnboardingPlan& plan, bool preview, OnboardingHooks hooks);

// Centred on the window's frame, then pushed inside the work area of the
// screen under that centre (the primary screen when there is none): left,
// top, right and bottom edges in this order.
QRect onboardingDialogGeometry(const QRect& windowFrame, const QSize& size);
