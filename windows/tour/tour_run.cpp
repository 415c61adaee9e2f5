// The guided tour's run in the window: the start decision, the start, the
// 33 ms step through the table of steps, the end with the window put back,
// and the start-up items that wait for it.
#include "windows/tour/tour_run.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "engine/audio_engine.h"
#include "platform/sysparams.h"
#include "windows/guard/capture_guard_host.h"
#include "windows/guard/capture_hint_sheet.h"
#include "windows/welcome/intro_splash.h"
#include "windows/tour/tour_demo.h"
#include "windows/tour/tour_overlay.h"
#include "windows/tour/tour_overlay_impl.h"
#include "windows/tour/tour_voices.h"
#include "windows/window/user_window.h"
#include "widgets/drawer_widgets.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/output_device_selector.h"
#include "windows/ui_common.h"

namespace {

using uicommon::appSettings;

using uicommon::bit;

// Asks Windows whether a screen reader is running. A failed query counts as no screen reader, so
// the voices are then kept.
bool screenReaderOn() {
    BOOL on = FALSE;
    return SystemParametersInfoW(SPI_GETSCREENREADER, 0, &on, 0) && on;
}

}  // namespace

// ---- the run object ----

TourRun::TourRun(QObject* parent, const sv::Clock* clock)
    : QObject(parent), clock_(clock ? clock : &sv::platformClock()), originMs_(clock_->nowMs()) {}

TourRun::~TourRun() = default;

// Seconds since the run object was made, on the injected clock, or the pinned value once
// setTourClock has switched to virtual time. Every tour time (startTime, stepStart, stepEnd,
// introStart, voiceStartTime) is in these seconds, while the overlay counts in milliseconds on its
// own clock.
double TourRun::now() const {
    if (virtualClock) return virtualSeconds;
    return static_cast<double>(clock_->nowMs() - originMs_) / 1000.0;
}

// Reacts only to the window the filter is installed on, its parent, and never consumes an event.
// Show calls onShown and Hide calls onHidden. A state change that leaves the window minimized also
// calls onHidden, so minimizing ends a running tour just as hiding does.
bool TourRun::eventFilter(QObject* watched, QEvent* event) {
    if (watched != parent()) return false;
    switch (event->type()) {
    case QEvent::Show:
        if (onShown) onShown();
        break;
    case QEvent::Hide:
        if (onHidden) onHidden();
        break;
    case QEvent::WindowStateChange:
        if (static_cast<QWidget*>(watched)->isMinimized() && onHidden) onHidden();
        break;
    default:
        break;
    }
    return false;
}

// Turns endTour's reason codes into log words. Code 3 has no word here and, like any other unknown
// code, logs as "?".
const char* tourEndReasonWord(int reason) {
    switch (reason) {
    case 0: return "finished";
    case 1: return "skipped";
    case 2: return "window-hidden";
    case 4: return "stopped";
    default: return "?";
    }
}

// ---- naming, deciding, starting ----

TourRun* UserWindow::tourEnsureRun() {
    // Makes the single run object on the first call; later calls return the same one. The 33 ms
    // timer drives tourTick in real time only, because startTour leaves it stopped when the run is
    // on a virtual clock.
    if (tourRun) return tourRun;
    tourRun = new TourRun(this, clock);
    tourRun->tickTimer = new QTimer(tourRun);
    tourRun->tickTimer->setInterval(33);
    connect(tourRun->tickTimer, &QTimer::timeout, this, [this] { tourTick(); });
    tourRun->onShown = [this] { onTourFirstShow(); };
    tourRun->onHidden = [this] {
        // Hiding or minimizing the window ends a running tour as window-hidden, except in UI
        // preview mode.
        if (tourRun->running && !uiPreviewOptions().enabled) endTour(2);
    };
    // The filter has to sit on this window, because TourRun::eventFilter ignores every other
    // object.
    installEventFilter(tourRun);
    return tourRun;
}

// Gives object names to the controls that the step table refers to, so tourViewFor can find them
// with findChild. A name a widget already has is never overwritten. The minimize and close buttons
// are matched only by their glyph, and the card captions only by their text in the current
// language, so changing those texts loses the name; the check at the end then logs the missing
// targets.
void UserWindow::nameTourTargets() {
    auto name = [](QWidget* widget, const char* objectName) {
        if (widget && widget->objectName().isEmpty()) widget->setObjectName(QLatin1String(objectName));
    };
    name(menuButton, "svMenu");
    name(modeLightButton, "svModeLight");
    name(modeNormalButton, "svModeNormal");
    name(modeStrongButton, "svModeStrong");
    name(regAutoButton, "svRegAuto");
    name(regLimitButton, "svRegLimit");
    name(regHintLabel, "svRegHint");
    name(outputCombo, "svOutput");
    name(installCableButton, "svInstallCable");
    name(enableButton, "svEnable");
    name(viewStack, "svView");
    name(ring, "svRing");
    name(levelGraph, "svGraph");
    name(drawerSurface, "svDrawer");
    if (accountAvatar) name(accountAvatar->parentWidget(), "svDrawerHead");
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("\u2500")) name(button, "svMinimize");
        else if (button->text() == QStringLiteral("\u2715")) name(button, "svClose");
    }
    // The card named "mc" also serves as the bubble's default focus area in tourFillView.
    if (QWidget* card = findChild<QWidget*>(QStringLiteral("mc"))) {
        const bool english = isEnglish();
        for (QLabel* label : card->findChildren<QLabel*>()) {
            const QString text = label->text();
            if (text == i18n_main::strings().modeCaption) name(label, "svModeCaption");
            else if (text == (english ? QStringLiteral("REGULATION") : QStringLiteral("REGELUNG"))) name(label, "svRegCaption");
            else if (text == (english ? QStringLiteral("OUTPUT") : QStringLiteral("AUSGABE"))) name(label, "svOutputCaption");
        }
    }
    // Checks every name in both target lists of each table step and only logs the missing ones.
    // Nothing is dropped here; runTourStep leaves out a step whose targets are not visible when it
    // runs.
    for (const TourStepDef& step : kTourSteps) {
        const QStringList names = tourTargetNames(step.targets) + tourTargetNames(step.targetsAfterAction);
        for (const QString& target : names)
            if (!findChild<QWidget*>(target))
                appendLog(QStringLiteral("TOUR: target %1 of step %2 does not exist").arg(target, QLatin1String(step.id)));
    }
}

// Settles whether and when the first tour starts, but starts nothing; finishTourStartDecision acts
// on the flags stored here. A tour is due when one is pending, when the installer passed one of
// its cable flags, or when no seen version is stored; --tour and --tour-no-intro force one. A
// window that started hidden moves the start to its first show. In UI preview mode nothing is
// wanted and nothing is written.
void UserWindow::decideTourStart() {
    TourRun* run = tourEnsureRun();
    const QStringList args = QCoreApplication::arguments();
    const bool noIntro = args.contains(QStringLiteral("--tour-no-intro"));
    const bool cli = noIntro || args.contains(QStringLiteral("--tour"));
    const bool fresh =
        args.contains(QStringLiteral("--installer-cable-handled")) || args.contains(QStringLiteral("--installer-cable-offer"));
    QSettings settings = appSettings();
    const bool pending = settings.value(QStringLiteral("tour/pending"), false).toBool();
    const bool seen = settings.contains(QStringLiteral("tour/seenVersion"));
    bool existing = false;
    for (const char* key : {"onboardingDone", "surveyDone", "volumeTipShown", "newsShown_v260", "telemetry/dialogShown",
                            "ui/lastMode", "normMode", "regulationFull"})
        existing = existing || settings.contains(QLatin1String(key));
    for (const QString& key : settings.childKeys())
        existing = existing || key.startsWith(QStringLiteral("onboardingDone_v"));
    const bool hidden = startedHidden;

    bool wanted = false;
    bool now = false;
    bool onShow = false;
    bool intro = true;
    if (!uiPreviewOptions().enabled) {
        const bool due = pending || fresh || !seen;
        wanted = due || cli;
        // Only a command-line start can drop the intro: --tour keeps it, --tour-no-intro turns it
        // off, and a due start always has it.
        intro = cli ? !noIntro : true;
        now = wanted && !hidden;
        onShow = wanted && hidden;
        // Written at once: a start that never reaches the tour's end repeats it.
        if (due && !pending) settings.setValue(QStringLiteral("tour/pending"), true);
    }
    run->wantNow = now;
    run->withIntro = intro;
    run->startOnShow = onShow;
    // From here on deferUntilTourEnd holds start-up items when a start is immediate. For a hidden
    // start tourArmed stays false until onTourFirstShow sets it.
    tourArmed = now;
    appendLog(QStringLiteral("TOUR: start decision wanted=%1 now=%2 onShow=%3 intro=%4 (fresh-install=%5 pending=%6 "
                             "seen=%7 existing=%8 hidden=%9 cli=%10)")
                  .arg(bit(wanted), bit(now), bit(onShow), bit(intro), bit(fresh), bit(pending), bit(seen), bit(existing),
                       bit(hidden))
                  .arg(bit(cli)));
}

// Moves startOnShow into armedOnShow, so that only a show after this call can start the tour, and
// starts an immediate tour. If no tour is running while items are still held, for example because
// the tour has already ended, the held start-up items run at once.
void UserWindow::finishTourStartDecision() {
    TourRun* run = tourRun;
    if (!run) return;
    run->armedOnShow = run->startOnShow;
    run->startOnShow = false;
    if (run->wantNow) {
        run->wantNow = false;
        startTour(run->withIntro);
    }
    if (!run->running && tourArmed) runDeferredStartupItems();
}

// Runs on every Show event of the window, but armedOnShow is cleared before the start, so at most
// one tour starts this way.
void UserWindow::onTourFirstShow() {
    TourRun* run = tourRun;
    // A window shown by a capture-guard item that waited for the tour.
    if (!run || deferredItemRunning) return;
    if (!run->armedOnShow || run->running) return;
    run->armedOnShow = false;
    tourArmed = true;
    appendLog(QStringLiteral("TOUR: first-start tour on the first show of the window"));
    startTour(run->withIntro);
    // If the tour is already over when startTour returns, nothing else would release the held
    // items, so they run here.
    if (!run->running) runDeferredStartupItems();
}

// True while items are held, while a tour runs, or while a show-armed start waits for a window
// that is still hidden. Once the window is visible, a show-armed start that never happened no
// longer counts.
bool UserWindow::tourActive() const {
    if (tourArmed) return true;
    if (!tourRun) return false;
    if (tourRun->running) return true;
    return (tourRun->startOnShow || tourRun->armedOnShow) && !isVisible();
}

// Without a cable and without an installer handoff there is no audio route to wait for. Otherwise
// the engine must exist and report both active and cable-active.
bool UserWindow::tourRouteReady() const {
    if (uiPreviewOptions().enabled) return true;
    if (!cablePresent && !installerHandoff) return true;
    return engine && engine->active.load(std::memory_order_acquire) &&
           engine->cableActive.load(std::memory_order_acquire);
}

// endTime is set back to -1 by every start and set by endTour, so this is false during a run and
// true from any end until the next start.
bool UserWindow::tourHasEnded() const { return tourRun && tourRun->endTime >= 0.0; }

// Holds an item while the tour is armed and runs it at once otherwise. An empty function is
// dropped. Held items run in the order they arrived, in runDeferredStartupItems.
void UserWindow::deferUntilTourEnd(std::function<void()> item) {
    if (!item) return;
    if (tourArmed && tourRun) {
        tourRun->deferred.push_back(std::move(item));
        return;
    }
    item();
}

// Releases the held items only when no tour runs and items are still armed, so a second call does
// nothing. A due consent dialog comes first, but only for a visible, unminimized window outside
// preview mode.
void UserWindow::runDeferredStartupItems() {
    TourRun* run = tourRun;
    if (!run || run->running || !tourArmed) return;
    if (consentQuestionDue() && isVisible() && !isMinimized() && !uiPreviewOptions().enabled) runConsentDialog();
    // Cleared before the items run, so an item that calls deferUntilTourEnd again runs at once
    // instead of landing in the emptied list.
    tourArmed = false;
    std::vector<std::function<void()>> items = std::move(run->deferred);
    // A moved-from vector is only guaranteed to be valid, so it is cleared to be sure it is empty.
    run->deferred.clear();
    if (!items.empty())
        appendLog(QStringLiteral("TOUR: %1 waiting start-up item(s) run now").arg(static_cast<qulonglong>(items.size())));
    for (std::function<void()>& item : items) item();
}

// Resets all per-run state and bumps generation, so that callbacks from an earlier run (the intro
// callback, the drawer and demo timers) can tell they are stale. A call while a tour runs does
// nothing.
void UserWindow::startTour(bool withIntro) {
    TourRun* run = tourEnsureRun();
    if (run->running) return;
    const double now = run->now();
    run->generation += 1;
    run->running = true;
    run->stepsRunning = false;
    run->waitingForSteps = false;
    run->stepIndex = -1;
    run->steps.clear();
    run->cableStepShown = false;
    run->drawerSyncStart = -1.0;
    run->closeDrawerAfterSync = false;
    run->endTime = -1.0;
    run->introStart = -1.0;
    run->startTime = now;
    tourArmed = true;
    run->armedOnShow = false;

    // Nothing else on the stage: hints and notices wait for the end.
    if (captureGuard) captureGuard->holdForTour();
    // Open hint sheets are only hidden; nothing here shows them again when the tour ends.
    for (QWidget* sheet : findChildren<QWidget*>()) {
        const QString name = sheet->objectName();
        if ((name == QLatin1String("captureHint") || name == QLatin1String("compatHint")) && !sheet->isHidden()) sheet->hide();
    }

    // View, drawer and page are saved first, so that endTour can put them back after they are
    // closed below.
    run->savedViewIndex = viewStack ? viewStack->currentIndex() : 0;
    run->savedDrawerOpen = drawerOpen;
    run->savedPageOpen = pageOpen;
    run->savedPage = currentPage;
    if (outputCombo) outputCombo->hidePopup();
    if (pageOpen) closeMenuPage(false);
    if (drawerOpen) closeDrawer();
    if (viewStack) viewStack->setCurrentIndex(0);

    if (!tourOverlay) {
        tourOverlay = new TourOverlay(this);
        connect(tourOverlay, &TourOverlay::nextRequested, this, [this] { tourNextStep(); });
        connect(tourOverlay, &TourOverlay::skipRequested, this, [this] {
            if (introSplash) introSplash->skip();
            else endTour(1);
        });
    }
    const i18n_tour::Strings& texts = i18n_tour::strings();
    tourOverlay->setButtonTexts(texts.tourNext, texts.tourSkip);
    if (run->virtualClock) tourOverlay->setVirtualTime(run->virtualSeconds);

    run->voiceNotBefore = -1.0;
    run->viewResetTime = -1.0;
    run->adoptUnpinTime = -1.0;
    // An empty step view puts the overlay up before any step exists. With the intro, its
    // animations are settled so that it appears without fading in.
    tourOverlay->showStep(TourStepView{});
    if (withIntro) tourOverlay->settleAnimations();

    run->demoStart = now;
    if (run->virtualClock) setTourDemoClock(0.0);
    setTourDemo(true);
    // In virtual time the timer stays off and ticks do not come from it.
    if (!run->virtualClock) run->tickTimer->start();

    appendLog(QStringLiteral("TOUR: start intro=%1 lang=%2 cable=%3")
                  .arg(bit(withIntro), languageCode(), bit(cableRouteAvailable())));

    // Without the intro, the steps wait for the audio route. The immediate tick may already begin
    // them.
    if (!withIntro) {
        run->waitingForSteps = true;
        tourTick();
        return;
    }
    run->introStart = now;
    if (run->virtualClock) {
        setIntroClock(0.0);
        // On a virtual clock the first voice waits until the intro sound has played; a negative
        // duration counts as zero. Example: an intro sound of 2500 ms that starts at 1.0 s gives
        // voiceNotBefore = 3.5 s.
        run->voiceNotBefore = run->introStart + std::max(wavDurationMs(introSoundPath()), 0) / 1000.0;
    }
    const int generation = run->generation;
    // Runs when the splash is done. It does nothing if this run has ended, a new run has started,
    // or the steps are already on their way. A skipped intro ends the tour as skipped.
    runIntroSplash([this, generation] {
        TourRun* r = tourRun;
        if (!r->running || r->generation != generation || r->stepsRunning || r->waitingForSteps) return;
        if (introSkipped) {
            endTour(1);
            return;
        }
        r->waitingForSteps = true;
        tourTick();
    });
}

// ---- steps ----

TourStepView UserWindow::tourViewFor(const char* targets, int circle) const {
    TourStepView view;
    view.circle = circle;
    for (const QString& name : tourTargetNames(targets)) {
        QWidget* widget = findChild<QWidget*>(name);
        if (!widget || !widget->isVisible()) continue;
        if (!view.anchor) view.anchor = widget;
        else view.targets.append(widget);
    }
    return view;
}

// Needs a valid stepIndex. Steps are numbered among the steps with targets only. Example: with
// steps A (targets), B (none), C (targets) and stepIndex 2, count is 2 and index is 2, while B
// would get index 0. Next appears only when the step has no voice.
void UserWindow::tourFillView(TourStepView& view) const {
    const TourRun* run = tourRun;
    const TourStepDef* step = run->steps[static_cast<std::size_t>(run->stepIndex)];
    view.text = tourStepCaption(QByteArray(step->id), i18n_tour::strings());
    int count = 0;
    int index = 0;
    for (std::size_t i = 0; i < run->steps.size(); ++i) {
        if (std::strlen(run->steps[i]->targets) == 0) continue;
        ++count;
        if (static_cast<int>(i) == run->stepIndex) index = count;
    }
    view.index = std::strlen(step->targets) > 0 ? index : 0;
    view.count = count;
    view.withNext = !run->voicePresent;
    view.last = run->stepIndex + 1 == static_cast<int>(run->steps.size());
    // The bubble keeps to the open drawer, or otherwise to the card named "mc".
    view.focus = drawerOpen && drawerSurface ? static_cast<QWidget*>(drawerSurface) : findChild<QWidget*>(QStringLiteral("mc"));
    if (!view.anchor) {
        // Steps without a target point at the mode row.
        QRectF area;
        // The union of the visible mode buttons in window coordinates. If none is visible, the
        // rect stays null.
        for (QPushButton* button : {modeLightButton, modeNormalButton, modeStrongButton}) {
            if (!button || !button->isVisible()) continue;
            const QRectF r(QPointF(button->mapTo(this, QPoint(0, 0))), QSizeF(button->size()));
            area = area.isNull() ? r : area.united(r);
        }
        view.rect = area;
    }
}

// Once the step's action has run, the targetsAfterAction take over if one of them is visible;
// otherwise the first targets stay. The filled view is stored back, so a later showStep, such as
// the one after a failed voice, keeps it.
void UserWindow::tourShowBubble() {
    TourRun* run = tourRun;
    run->bubbleShown = true;
    TourStepView view = run->view;
    const TourStepDef* step = run->steps[static_cast<std::size_t>(run->stepIndex)];
    if (std::strlen(step->targetsAfterAction) > 0 && run->actionDone) {
        const TourStepView after = tourViewFor(step->targetsAfterAction, step->circleAfterAction);
        if (after.anchor) {
            view.anchor = after.anchor;
            view.circle = after.circle;
            view.targets = after.targets;
        }
    }
    tourFillView(view);
    run->view = view;
    if (tourOverlay) tourOverlay->showStep(view);
}

// Route 1 steps need the cable route and route 2 steps need its absence; all others always run.
// The list holds pointers into kTourSteps, so replacing or erasing an entry later leaves the table
// alone. The steps play even when the route is not ready, which is the case after tourTick's 6 s
// wait.
void UserWindow::tourBeginSteps() {
    TourRun* run = tourRun;
    run->steps.clear();
    const bool cable = cableRouteAvailable();
    for (const TourStepDef& step : kTourSteps) {
        if ((step.route == 1 && !cable) || (step.route == 2 && cable)) continue;
        run->steps.push_back(&step);
    }
    run->stepsRunning = true;
    appendLog(QStringLiteral("TOUR: steps begin, %1 steps, route=%2")
                  .arg(static_cast<qulonglong>(run->steps.size()))
                  .arg(tourRouteReady() ? QStringLiteral("ready") : QStringLiteral("not ready, played anyway")));
    runTourStep(0);
}

// An index outside the list ends the tour as finished; this is how the last step's timer or Next
// ends it. The settle time of 0.32 s matches the 320 ms drawer close below.
void UserWindow::runTourStep(int index) {
    TourRun* run = tourEnsureRun();
    if (index < 0 || index >= static_cast<int>(run->steps.size())) {
        endTour(0);
        return;
    }
    const double now = run->now();
    const double settle = tourOverlay && tourOverlay->impl().reducedMotion ? 0.0 : 0.32;
    const TourStepDef* step = run->steps[static_cast<std::size_t>(index)];
    const QByteArray id(step->id);

    // Leaving the graph view happens at once with reduced motion, otherwise in tourTick after the
    // settle time. A reset that is already scheduled is kept.
    if (step->action != 1 && viewStack && viewStack->currentIndex() == 1) {
        if (settle == 0.0) viewStack->setCurrentIndex(0);
        else if (run->viewResetTime < 0.0) run->viewResetTime = now + settle;
    }

    bool drawerClosing = false;
    // Every step whose action is not opening the drawer closes it. On a virtual clock, the close
    // animation is set up and paused, and tourTick drives it from drawerSyncStart and calls
    // closeDrawer when it ends. In real time closeDrawer runs after 320 ms, but only if the same
    // step of the same run is still showing.
    if (drawerOpen && step->action != 2) {
        drawerClosing = true;
        if (run->virtualClock && drawerSurface && drawerAnimation) {
            const QRect from = drawerSurface->geometry();
            drawerAnimation->stop();
            drawerAnimation->setStartValue(from);
            drawerAnimation->setEndValue(QRect(-from.width(), from.y(), from.width(), from.height()));
            drawerAnimation->start();
            drawerAnimation->pause();
            run->drawerSyncStart = now + 0.32;
            run->closeDrawerAfterSync = true;
        } else {
            const int generation = run->generation;
            QTimer::singleShot(320, this, [this, generation, index] {
                const TourRun* r = tourRun;
                if (r->running && r->generation == generation && r->stepIndex == index && drawerOpen) closeDrawer();
            });
        }
    }

    bool pinnedHere = false;
    // Without a visible adopt button, this slot of the run's list takes the 04b_apps100 step and
    // the same index runs again with it.
    if (id == "04_adopt") {
        bool adoptShown = false;
        for (QWidget* w : findChildren<QWidget*>(QStringLiteral("svAdopt"))) adoptShown = adoptShown || w->isVisible();
        if (!adoptShown) {
            run->steps[static_cast<std::size_t>(index)] = tourStepById("04b_apps100");
            appendLog(QStringLiteral("TOUR: step 04_adopt has no visible adopt button, 04b_apps100 instead"));
            runTourStep(index);
            return;
        }
        run->adoptUnpinTime = -1.0;
        setAdoptButtonsPinned(true);
        pinnedHere = true;
        // The buttons need their geometry before the spotlight measures them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    TourStepView view = tourViewFor(step->targets, step->circle);
    // A step whose targets are all invisible is dropped from this run's list, and the same index
    // then runs the step after it, so a run of drops can end the tour as finished. A step without
    // targets is kept and points at the mode row.
    if (std::strlen(step->targets) > 0 && !view.anchor) {
        if (pinnedHere) setAdoptButtonsPinned(false);
        appendLog(QStringLiteral("TOUR: step %1 left out, target not visible").arg(QLatin1String(step->id)));
        run->steps.erase(run->steps.begin() + index);
        runTourStep(index);
        return;
    }
    if (id == "04_adopt") view.padding = 4.0;

    const QString caption = tourStepCaption(id, i18n_tour::strings());
    const QByteArray language = languageCode().toLatin1();
    run->voicePath = tourFolder() + QLatin1Char('/') + QLatin1String(language) + QLatin1Char('/') +
                     QString::fromLatin1(tourVoiceFileName(language, id));
    // A screen reader speaks the captions itself.
    const int voiceMs = (!uiPreviewOptions().enabled && screenReaderOn()) ? -1 : wavDurationMs(run->voicePath);
    run->voicePresent = voiceMs >= 0;
    run->voiceStarted = false;
    run->wordCount = tourCaptionWordCount(caption);
    const bool cableEngine = engine && engine->cableActive.load(std::memory_order_acquire);
    const TourStepTiming timing =
        tourStepTiming(*step, voiceMs, tourVoiceLeadInMs(cableEngine), run->wordCount, drawerClosing);

    run->stepIndex = index;
    run->stepStart = now;
    run->stepEnd = now + timing.lengthMs / 1000.0;
    run->bubbleDelay = timing.bubbleMs / 1000.0;
    run->bubbleShown = false;
    run->actionDone = false;
    // The voice starts 0.25 s after the bubble. If the intro sound must finish first, the voice
    // start and the step end move by the same wait. Example: step at 2.0 s with the bubble at 500
    // ms puts the voice at 2.75 s; a voiceNotBefore of 3.5 s adds a wait of 0.75 s to both.
    run->voiceStartTime = now + timing.bubbleMs / 1000.0 + 0.25;
    if (run->voicePresent && run->voiceNotBefore > run->voiceStartTime) {
        const double wait = run->voiceNotBefore - run->voiceStartTime;
        run->voiceStartTime += wait;
        run->stepEnd += wait;
    }
    if (id == "03c_cable") run->cableStepShown = true;

    run->view = view;
    // A bubble with no delay is filled now, so the first showStep already carries the text.
    if (timing.bubbleMs == 0) {
        run->bubbleShown = true;
        tourFillView(run->view);
    }
    // With a later bubble the spotlight moves now and the text follows.
    if (tourOverlay) tourOverlay->showStep(run->view);

    // The adopt buttons are unpinned once a later step shows: at once with reduced motion,
    // otherwise 30 ms after the settle time. An unpin that is already scheduled is not moved.
    if (id != "04_adopt" && adoptButtonsPinned && run->adoptUnpinTime < 0.0) {
        if (settle == 0.0) setAdoptButtonsPinned(false);
        else run->adoptUnpinTime = now + settle + 0.03;
    }

    appendLog(QStringLiteral("TOUR: step %1 (%2/%3) voice=%4 length=%5 ms bubble at %6 ms")
                  .arg(QLatin1String(step->id))
                  .arg(index + 1)
                  .arg(static_cast<qulonglong>(run->steps.size()))
                  .arg(run->voicePresent ? QStringLiteral("%1 ms").arg(voiceMs) : QStringLiteral("none"))
                  .arg(std::llround((run->stepEnd - run->stepStart) * 1000.0))
                  .arg(std::llround(run->bubbleDelay * 1000.0)));
}

// Drives the whole run on its clock. The drawer sync comes before the running check, so that a
// drawer closing on the virtual clock still finishes after endTour.
void UserWindow::tourTick() {
    TourRun* run = tourRun;
    if (!run) return;
    const double now = run->now();

    if (run->drawerSyncStart >= 0.0 && drawerAnimation) {
        const int duration = drawerAnimation->duration();
        // The elapsed time is rounded to whole milliseconds and clamped to the animation length.
        // Example: 0.1004 s after the sync start gives 100 ms.
        const int ms = static_cast<int>(std::clamp(std::floor((now - run->drawerSyncStart) * 1000.0 + 0.5), 0.0,
                                                   static_cast<double>(duration)));
        drawerAnimation->setCurrentTime(ms);
        if (ms >= duration) {
            run->drawerSyncStart = -1.0;
            if (run->closeDrawerAfterSync) {
                run->closeDrawerAfterSync = false;
                closeDrawer();
                if (drawerSurface) drawerSurface->hide();
                if (drawerScrim) drawerScrim->hide();
            }
        }
    }
    if (!run->running) return;

    if (run->waitingForSteps) {
        // The voices go through the audio route: wait for it, 6 s at most.
        if (!tourRouteReady() && now - run->startTime < 6.0) return;
        run->waitingForSteps = false;
        tourBeginSteps();
        // tourBeginSteps can end the tour at once when no step can be shown.
        if (!run->running) return;
    }

    if (run->viewResetTime >= 0.0 && now >= run->viewResetTime) {
        run->viewResetTime = -1.0;
        if (viewStack && viewStack->currentIndex() != 0) viewStack->setCurrentIndex(0);
    }
    if (run->adoptUnpinTime >= 0.0 && now >= run->adoptUnpinTime) {
        run->adoptUnpinTime = -1.0;
        setAdoptButtonsPinned(false);
    }

    if (!run->stepsRunning || run->stepIndex < 0 || run->stepIndex >= static_cast<int>(run->steps.size())) return;
    const TourStepDef* step = run->steps[static_cast<std::size_t>(run->stepIndex)];
    const double dt = now - run->stepStart;

    // Each step's action fires once, actionDelayMs after the step starts. Action 1 shows the
    // bubble and the graph view and places the demo on its minute; action 2 opens the drawer.
    if (step->action != 0 && !run->actionDone && dt >= step->actionDelayMs / 1000.0) {
        run->actionDone = true;
        if (step->action == 1) {
            tourShowBubble();
            if (viewStack) viewStack->setCurrentIndex(1);
            // The graph shows the demo's whole minute with all its swings.
            TourDemoState* demo = tourDemoState();
            const double clockNow = demo->clockSeconds();
            demo->timeOffset = 30.0 - clockNow;
            appendLog(QStringLiteral("TOUR demo anchored at %1 s").arg(30.0, 0, 'f', 2));
            if (tourDemoOn) applyTourDemo(clockNow);
        } else if (step->action == 2) {
            openDrawer();
            // On a virtual clock the opening animation is paused and driven frame by frame by the
            // sync block above. closeDrawerAfterSync is false, so nothing closes at its end.
            if (run->virtualClock && drawerAnimation) {
                drawerAnimation->pause();
                run->drawerSyncStart = now;
                run->closeDrawerAfterSync = false;
            }
        }
        // Keeps the overlay above whatever the action brought up.
        if (tourOverlay) tourOverlay->raise();
        appendLog(QStringLiteral("TOUR: action of %1").arg(QLatin1String(step->id)));
    }

    if (!run->bubbleShown && dt >= run->bubbleDelay) tourShowBubble();

    if (run->voicePresent && !run->voiceStarted && now >= run->voiceStartTime) {
        run->voiceStarted = true;
        // If playback fails outside preview mode, the step falls back to reading time, 400 ms per
        // word plus 1200 ms after the bubble, and never ends before now; the Next button is shown.
        // Example: 10 words give 5.2 s.
        if (!playTourSound(run->voicePath) && !uiPreviewOptions().enabled) {
            appendLog(QStringLiteral("TOUR: the voice did not play (%1), reading time and Weiter instead")
                          .arg(QFileInfo(run->voicePath).fileName()));
            run->voicePresent = false;
            const double reading = (run->wordCount * 400 + 1200) / 1000.0;
            run->stepEnd = std::max(now, run->stepStart + run->bubbleDelay + reading);
            run->view.withNext = true;
            if (tourOverlay) tourOverlay->showStep(run->view);
        }
    }

    // Reaching the step's end has the same effect as pressing Next.
    if (now >= run->stepEnd) tourNextStep();
}

// Shared by the Next button and the step timer. It is ignored during the intro and the route wait,
// because stepsRunning is still false then. The current voice stops before the next step begins.
void UserWindow::tourNextStep() {
    TourRun* run = tourRun;
    if (!run || !run->running || !run->stepsRunning) return;
    stopTourSound();
    runTourStep(run->stepIndex + 1);
}

// Runs once per tour, guarded by the running flag. It fades the overlay out, puts back the saved
// view, drawer and page, and stores that the tour was seen. The demo is turned off 400 ms later,
// but only if no new run has started in the meantime.
void UserWindow::endTour(int reason) {
    TourRun* run = tourRun;
    if (!run || !run->running) return;
    run->running = false;
    run->stepsRunning = false;
    run->waitingForSteps = false;
    run->endReason = reason;
    run->endTime = run->now();
    run->tickTimer->stop();
    cancelIntroSplash();
    stopTourSound();
    if (tourOverlay) tourOverlay->fadeOut();

    // The window as it was before the tour.
    run->viewResetTime = -1.0;
    run->adoptUnpinTime = -1.0;
    if (adoptButtonsPinned) setAdoptButtonsPinned(false);
    if (viewStack) viewStack->setCurrentIndex(run->savedViewIndex);
    if (run->savedDrawerOpen) {
        if (!drawerOpen) openDrawer();
    } else if (drawerOpen && !(run->virtualClock && run->closeDrawerAfterSync)) {
        closeDrawer();
    }
    if (run->savedPageOpen) openMenuPage(run->savedPage);
    if (outputCombo) outputCombo->hidePopup();

    const int generation = run->generation;
    if (!run->virtualClock) {
        QTimer::singleShot(400, this, [this, generation] {
            if (!tourRun->running && tourRun->generation == generation) setTourDemo(false);
        });
    }

    if (!uiPreviewOptions().enabled) {
        // What the tour showed is not offered again by the onboarding and the cable offer.
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("tour/seenVersion"), QCoreApplication::applicationVersion());
        settings.remove(QStringLiteral("tour/pending"));
        settings.setValue(QStringLiteral("onboardingDone"), true);
        settings.setValue(QStringLiteral("volumeTipShown"), true);
        settings.setValue(QStringLiteral("newsShown_v260"), true);
        if (run->cableStepShown) settings.setValue(QStringLiteral("cableOfferShown"), true);
    }
    appendLog(QStringLiteral("TOUR: end %1 at step %2 of %3")
                  .arg(QLatin1String(tourEndReasonWord(reason)))
                  .arg(run->stepIndex + 1)
                  .arg(static_cast<qulonglong>(run->steps.size())));

    // Held start-up items are released at once in virtual time, otherwise after the 400 ms fade.
    if (tourArmed) {
        if (run->virtualClock) runDeferredStartupItems();
        else QTimer::singleShot(400, this, [this] { runDeferredStartupItems(); });
    }
}

// Switches the run to virtual time; nothing here switches it back. It pins the seconds and passes
// them on to the overlay, to the intro splash relative to introStart once the intro has begun, and
// to the demo relative to demoStart, never below zero.
void UserWindow::setTourClock(double seconds) {
    TourRun* run = tourEnsureRun();
    run->virtualClock = true;
    run->virtualSeconds = seconds;
    if (tourOverlay) tourOverlay->setVirtualTime(seconds);
    if (run->introStart >= 0.0) setIntroClock(std::max(seconds - run->introStart, 0.0));
    setTourDemoClock(std::max(seconds - run->demoStart, 0.0));
}
