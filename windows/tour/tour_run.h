#pragma once
// The state of the window's guided tour: one object for the window's life,
// reused by every tour (the first start, the help page, the UI preview); each
// start raises the generation so that delayed work of an earlier run does
// nothing.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/time.h"
#include "windows/tour/tour_steps.h"

class QTimer;

class TourRun : public QObject {
public:
    // `clock` drives the stopwatch (the window's monotonic clock).
    TourRun(QObject* parent, const sv::Clock* clock);
    ~TourRun() override;

    // The tour clock in seconds: the virtual value while it is on, else the
    // stopwatch since the run object was made.
    double now() const;

    // Virtual clock for recorded frames and tests.
    bool virtualClock = false;
    double virtualSeconds = 0.0;

    bool running = false;
    bool stepsRunning = false;
    bool waitingForSteps = false;  // the intro is over, the steps wait for the audio route
    int generation = 0;
    double startTime = 0.0;
    double introStart = -1.0;
    double demoStart = 0.0;

    std::vector<const TourStepDef*> steps;
    int stepIndex = -1;
    double stepStart = 0.0;
    double stepEnd = 0.0;
    bool actionDone = false;
    bool voicePresent = false;
    bool voiceStarted = false;
    QString voicePath;
    double bubbleDelay = 0.0;
    bool bubbleShown = false;
    double voiceStartTime = 0.0;
    int wordCount = 0;
    double voiceNotBefore = -1.0;  // the intro's sound must end first
    TourStepView view;
    double viewResetTime = -1.0;
    double adoptUnpinTime = -1.0;
    bool cableStepShown = false;
    double drawerSyncStart = -1.0;
    bool closeDrawerAfterSync = false;
    double endTime = -1.0;
    int endReason = -1;

    // The window as the tour found it.
    int savedViewIndex = 0;
    bool savedDrawerOpen = false;
    bool savedPageOpen = false;
    int savedPage = 0;

    // The start decision.
    bool wantNow = false;
    bool withIntro = true;
    bool startOnShow = false;
    bool armedOnShow = false;

    // Start-up items that wait for the end of a first-start tour, in order.
    std::vector<std::function<void()>> deferred;

    QTimer* tickTimer = nullptr;  // 33 ms, real clock only
    std::function<void()> onShown;
    std::function<void()> onHidden;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const sv::Clock* clock_;
    std::int64_t originMs_;
};

// The reason word of the end log line.
const char* tourEndReasonWord(int reason);
