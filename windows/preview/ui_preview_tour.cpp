// The UI preview's tour states: a probe of the tour overlay on chosen
// targets with logged geometry and simulated input, stills of any tour step
// or intro moment on the tour's virtual clock, a check that every target
// exists, a real-time tour started from the help page, and the proof that the
// demo readings behave over two minutes.
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "app/program_log.h"
#include "app/ui_preview_options.h"
#include "windows/tour/tour_demo.h"
#include "windows/tour/tour_overlay.h"
#include "windows/tour/tour_overlay_impl.h"
#include "windows/tour/tour_run.h"
#include "windows/preview/ui_preview.h"
#include "windows/window/user_window.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "windows/ui_common.h"

namespace {

using uicommon::bit;

// The steps a probe can name, in the order that gives their index.
constexpr const char* kProbeStepIds[] = {"00_intro",  "01_mode",     "02_regulation", "03_output",
                                         "04_adopt",  "05_graph",    "06_close",      "07_minimize",
                                         "08_mini",   "09_menu",     "10_outro"};

// Only a key press is sent, with no release, and sendEvent delivers it synchronously, so the
// overlay's handlers have run by the time it returns.
void sendKey(QWidget* to, int key, bool autoRepeat = false) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QCoreApplication::sendEvent(to, &press);
}

// The local and scene positions are both at, and the global position is mapped from the target
// widget.
void sendMouse(QWidget* to, QEvent::Type type, const QPointF& at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, at, to->mapToGlobal(at), button, buttons, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(to, &event);
}

void clickOverlayAt(QWidget* overlay, const QRectF& rect) {
    // An empty rect means the overlay reported no such button, so no click is sent; otherwise a
    // press and a release go to its centre.
    if (rect.isEmpty()) return;
    sendMouse(overlay, QEvent::MouseButtonPress, rect.center(), Qt::LeftButton, Qt::LeftButton);
    sendMouse(overlay, QEvent::MouseButtonRelease, rect.center(), Qt::LeftButton, Qt::NoButton);
}

// The overlay paints once, so that it reports its hole, bubble and buttons.
void paintOnce(TourOverlay* overlay, const QSize& size) {
    // The image is thrown away; rendering into it only makes the overlay compute the rects that
    // the probe reads afterwards.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    overlay->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

// The readouts the demo proof compares: gain text, loudness text, arc value.
QStringList tourDemoSnapshot(const UserWindow* window) {
    // The arc value is printed with nine significant digits so that the proof's string comparison
    // catches even tiny differences.
    return {window->ringValueLabel->text(), window->ringLufsLabel->text(),
            QString::number(static_cast<double>(window->ring->animValue()), 'g', 9)};
}

}  // namespace

// ---- the tour probe ----

TourStepView UserWindow::resolveTourProbeTarget(const QString& name, bool withNext) {
    // The probe name picks a step id, an anchor, any extra targets and a circle flag; an unknown
    // name, and outro, keep step 00_intro with no anchor.
    const QString target = name.trimmed();
    QWidget* modeParent = modeLightButton ? modeLightButton->parentWidget() : nullptr;
    // Only direct QLabel children of modeLightButton's parent are searched, case-insensitively,
    // and the result is null if there is no such parent or no match.
    auto labelByText = [modeParent](const QString& text) -> QWidget* {
        if (!modeParent) return nullptr;
        for (QLabel* label : modeParent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->text().compare(text, Qt::CaseInsensitive) == 0) return label;
        return nullptr;
    };
    // Every descendant push button is searched for an exact text match, and the first one found
    // wins.
    auto buttonByText = [this](const char* utf8) -> QWidget* {
        const QString text = QString::fromUtf8(utf8);
        for (QPushButton* button : findChildren<QPushButton*>())
            if (button->text() == text) return button;
        return nullptr;
    };
    auto named = [this](const char* objectName) { return findChild<QWidget*>(QLatin1String(objectName)); };
    const bool english = isEnglish();

    const char* step = "00_intro";
    QWidget* anchor = nullptr;
    QList<QWidget*> targets;
    int circle = 0;
    if (target == QLatin1String("mode")) {
        step = "01_mode";
        anchor = labelByText(i18n_main::strings().modeCaption);
        targets = {named("svModeLight"), named("svModeNormal"), named("svModeStrong")};
    } else if (target == QLatin1String("card")) {
        step = "01_mode";
        anchor = named("mc");
    } else if (target == QLatin1String("regulation")) {
        step = "02_regulation";
        anchor = labelByText(english ? QStringLiteral("REGULATION") : QStringLiteral("REGELUNG"));
        targets = {named("svRegAuto"), named("svRegLimit")};
    } else if (target == QLatin1String("output")) {
        step = "03_output";
        anchor = named("svOutput");
    } else if (target == QLatin1String("outputcap")) {
        step = "03_output";
        anchor = labelByText(english ? QStringLiteral("OUTPUT") : QStringLiteral("AUSGABE"));
        targets = {named("svOutput")};
    } else if (target == QLatin1String("adopt") || target == QLatin1String("adoptpair")) {
        step = "04_adopt";
        // Some names change the window as they resolve: adopt and adoptpair pin the adopt buttons,
        // and drawer opens the drawer before its widget is looked up.
        setAdoptButtonsPinned(true);
        anchor = named("svAdopt");
        if (target == QLatin1String("adopt")) circle = 1;
        else targets = {named("svAdoptReset")};
    } else if (target == QLatin1String("view")) {
        step = "05_graph";
        anchor = named("svView");
    } else if (target == QLatin1String("active")) {
        step = "05_graph";
        anchor = named("svEnable");
    } else if (target == QLatin1String("close")) {
        step = "06_close";
        anchor = buttonByText("\u2715");
        circle = 1;
    } else if (target == QLatin1String("minimize")) {
        step = "07_minimize";
        anchor = buttonByText("\u2500");
        circle = 1;
    } else if (target == QLatin1String("mini")) {
        step = "08_mini";
        anchor = named("svMini");
        circle = 1;
    } else if (target == QLatin1String("menu")) {
        step = "09_menu";
        anchor = named("svMenu");
        circle = 1;
    } else if (target == QLatin1String("drawer")) {
        step = "09_menu";
        openDrawer();
        anchor = named("svDrawer");
    } else if (target == QLatin1String("outro")) {
        step = "10_outro";
    }
    // Names that were not found are dropped from targets, but a missing anchor stays null in the
    // view.
    targets.removeAll(nullptr);

    TourStepView view;
    view.anchor = anchor;
    view.targets = targets;
    view.circle = circle;
    // The count matches the eleven probe ids, and the index is the id's position plus one; every
    // step assigned above is in the list, so 03_output gives index 4.
    view.count = 11;
    view.withNext = withNext;
    view.last = false;
    view.text = tourStepCaption(QByteArray(step), i18n_tour::strings());
    for (std::size_t i = 0; i < std::size(kProbeStepIds); ++i)
        if (std::strcmp(kProbeStepIds[i], step) == 0) view.index = static_cast<int>(i) + 1;
    return view;
}

// The probe is driven entirely by SV_TOUR_PROBE* environment variables, and the window shows fixed
// readout values so that the backdrop is the same on every run.
void UserWindow::startTourProbe() {
    setPreviewReadout(this, -4.6f, -19.2f, i18n_main::strings().classFilm);
    auto* overlay = new TourOverlay(this);
    overlay->setVirtualTime(0.0);
    // These logging connections stay in place in both modes; the input test below adds counters on
    // top of them.
    connect(overlay, &TourOverlay::nextRequested, this, [] { appendLog(QStringLiteral("TOUR_PROBE nextRequested")); });
    connect(overlay, &TourOverlay::skipRequested, this, [] { appendLog(QStringLiteral("TOUR_PROBE skipRequested")); });

    // A comma-separated list of target names with empty entries dropped; an empty or unset
    // variable probes mode alone.
    QStringList targets =
        QString::fromLocal8Bit(qgetenv("SV_TOUR_PROBE")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (targets.isEmpty()) targets = {QStringLiteral("mode")};
    const bool withNext = qEnvironmentVariableIntValue("SV_TOUR_PROBE_NEXT") == 1;
    bool timed = false;
    // timed is true only when SV_TOUR_PROBE_T parses as a number, and the value is read in
    // milliseconds.
    const double pinnedMs = qEnvironmentVariable("SV_TOUR_PROBE_T").toDouble(&timed);
    const QString hover = qEnvironmentVariable("SV_TOUR_PROBE_HOVER");
    const bool realtime = qEnvironmentVariableIntValue("SV_TOUR_PROBE_REALTIME") == 1;
    const bool hideAfter = qEnvironmentVariableIntValue("SV_TOUR_PROBE_HIDE") == 1;
    const bool input = qEnvironmentVariableIntValue("SV_TOUR_PROBE_INPUT") == 1;

    if (realtime) {
        // Real-time mode gives the overlay -1.0 instead of a fixed virtual time and shows each
        // target 400 ms after the previous one, so three targets appear at 150, 550 and 950 ms.
        overlay->setVirtualTime(-1.0);
        for (int i = 0; i < targets.size(); ++i) {
            const QString name = targets[i];
            QTimer::singleShot(150 + 400 * i, this, [this, overlay, name, withNext] {
                overlay->showStep(resolveTourProbeTarget(name, withNext));
            });
        }
        // The sample time falls 450 ms after the last step, so three targets give 1400 ms; with
        // SV_TOUR_PROBE_HIDE the fade starts then and the sample moves to 1800 ms.
        const int end = 600 + 400 * std::max(static_cast<int>(targets.size()) - 1, 0);
        if (hideAfter) QTimer::singleShot(end, this, [overlay] { overlay->fadeOut(); });
        QTimer::singleShot(hideAfter ? end + 400 : end, this, [this, overlay, targets] {
            paintOnce(overlay, size());
            const TourOverlay::Impl& d = overlay->impl();
            appendLog(QStringLiteral("TOUR_PROBE realtime steps=%1 visible=%2 hole=%3 bubble=%4")
                          .arg(targets.join(QLatin1Char('+')), bit(overlay->isVisible()),
                               formatRect(d.lastShownHole.rect()), formatRect(d.paintedBubble)));
        });
        return;
    }

    QTimer::singleShot(150, this, [=, this] {
        for (int i = 0; i < targets.size(); ++i) {
            // In virtual mode the steps are placed 5 s apart, at 0, 5, 10 and so on, and u is the
            // last step's time.
            overlay->setVirtualTime(5.0 * i);
            overlay->showStep(resolveTourProbeTarget(targets[i], withNext));
        }
        const double u = 5.0 * std::max(static_cast<int>(targets.size()) - 1, 0);
        // A pinned time counts from the last step, so T=250 with three targets gives 10.25 s;
        // otherwise the time goes 5 s past the last step and the animations are settled.
        if (timed) {
            overlay->setVirtualTime(pinnedMs / 1000.0 + u);
        } else {
            overlay->setVirtualTime(u + 5.0);
            overlay->settleAnimations();
        }
        paintOnce(overlay, size());
        TourOverlay::Impl& d = overlay->impl();
        // hover=next or hover=skip moves the mouse to that button's centre so its hover look can
        // be captured; any other value, or an empty rect, sends no move.
        const QRectF hovered = hover == QLatin1String("next")   ? d.nextRect
                               : hover == QLatin1String("skip") ? d.skipRect
                                                                : QRectF();
        if (!hovered.isEmpty()) sendMouse(overlay, QEvent::MouseMove, hovered.center(), Qt::NoButton, Qt::NoButton);
        appendLog(QStringLiteral("TOUR_PROBE steps=%1 t=%2 hole=%3 bubble=%4 next=%5 skip=%6 reduced=%7")
                      .arg(targets.join(QLatin1Char('+')),
                           timed ? QString::number(pinnedMs, 'g', 6) : QStringLiteral("settled"),
                           formatRect(d.lastShownHole.rect()), formatRect(d.paintedBubble), formatRect(d.nextRect),
                           formatRect(d.skipRect), bit(d.reducedMotion)));
        if (!input) return;

        // The counters are shared pointers because the lambdas that update them outlive this
        // scope.
        auto nextCount = std::make_shared<int>(0);
        auto skipCount = std::make_shared<int>(0);
        connect(overlay, &TourOverlay::nextRequested, this, [nextCount] { ++*nextCount; });
        connect(overlay, &TourOverlay::skipRequested, this, [skipCount] { ++*skipCount; });
        // Right, Return, Space, an auto-repeated Right and Escape go to the overlay, and the
        // counters show which of them it turns into next or skip requests.
        sendKey(overlay, Qt::Key_Right);
        sendKey(overlay, Qt::Key_Return);
        sendKey(overlay, Qt::Key_Space);
        sendKey(overlay, Qt::Key_Right, true);
        sendKey(overlay, Qt::Key_Escape);
        bool shortcutAccepted = false;
        // The keys also go to enableButton, and the ShortcutOverride starts out ignored, so
        // shortcutAccepted is true only if something handling it accepts it.
        if (enableButton) {
            sendKey(enableButton, Qt::Key_Escape);
            sendKey(enableButton, Qt::Key_A);
            QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
            shortcut.ignore();
            QCoreApplication::sendEvent(enableButton, &shortcut);
            shortcutAccepted = shortcut.isAccepted();
        }
        // Next and then skip are clicked at their centres, and a button with an empty rect gets no
        // click.
        clickOverlayAt(overlay, d.nextRect);
        clickOverlayAt(overlay, d.skipRect);
        // dragging is cleared first so that titleStrip shows whether this one press at (190, 20)
        // set the window's drag flag.
        dragging = false;
        sendMouse(overlay, QEvent::MouseButtonPress, QPointF(190, 20), Qt::LeftButton, Qt::LeftButton);
        const bool titleStrip = dragging;
        sendMouse(overlay, QEvent::MouseButtonRelease, QPointF(190, 20), Qt::LeftButton, Qt::NoButton);
        appendLog(QStringLiteral("TOUR_PROBE input next=%1 skip=%2 shortcutOverride=%3 titleStripToWindow=%4 "
                                 "withNextButton=%5")
                      .arg(*nextCount)
                      .arg(*skipCount)
                      .arg(bit(shortcutAccepted), bit(titleStrip), bit(!d.nextRect.isEmpty())));
        // After the fade and settle, a Return to the overlay should add no next request, so
        // extraNext counts only the requests made after the hide.
        const int nextBefore = *nextCount;
        overlay->fadeOut();
        overlay->settleAnimations();
        sendKey(overlay, Qt::Key_Return);
        if (enableButton) sendKey(enableButton, Qt::Key_Escape);
        appendLog(QStringLiteral("TOUR_PROBE afterHide visible=%1 hasFocus=%2 extraNext=%3 skip=%4")
                      .arg(bit(overlay->isVisible()), bit(overlay->hasFocus()))
                      .arg(*nextCount - nextBefore)
                      .arg(*skipCount));
    });
}

// ---- tour stills, the target check and the real-time tour ----

void UserWindow::startTourPreview(const QString& state) {
    // These three states need the window to have no cable route, so the cable state is cleared and
    // refreshed, and 21 adopt updates stamped 1002000, 1002100 and on up to 1004000 are fed
    // through applyAdoptState.
    if (state == QLatin1String("tour_step_03c") || state == QLatin1String("tour_step_04b") ||
        state == QLatin1String("tour_video_nocable")) {
        // Those steps show only without a cable route.
        cablePresent = false;
        installerHandoff = false;
        graceUntilMs = 0;
        refreshCableEndpointState();
        refreshRegulationScope();
        for (int i = 0; i < 21; ++i)
            applyAdoptState(adoptTracker.update(0, false, regulationEnabled, false, 1002000 + 100 * i), 0.0f);
    }

    // tour_check starts no tour; it looks up every name in each step's targets and
    // targetsAfterAction, flags each missing one separately and logs the totals.
    if (state == QLatin1String("tour_check")) {
        int names = 0;
        int missing = 0;
        for (const TourStepDef& step : kTourSteps) {
            for (const QString& name : tourTargetNames(step.targets) + tourTargetNames(step.targetsAfterAction)) {
                ++names;
                if (findChild<QWidget*>(name)) continue;
                ++missing;
                flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED tour target missing: %1 (step %2)")
                                       .arg(name, QLatin1String(step.id)));
            }
        }
        appendLog(QStringLiteral("UI_PREVIEW tour_check names=%1 missing=%2").arg(names).arg(missing));
        return;
    }

    // A missing help link marks the preview failed but does not stop the nine-second check from
    // running.
    if (state == QLatin1String("tour_realtime")) {
        openMenuPage(PageHelp);
        QTimer::singleShot(400, this, [this] {
            auto* link = findChild<QPushButton*>(QStringLiteral("helpTourStart"));
            appendLog(QStringLiteral("UI_PREVIEW tour_realtime help link %1")
                          .arg(link ? QStringLiteral("found") : QStringLiteral("MISSING")));
            if (link) link->click();
            else previewFailed = true;
            appendLog(QStringLiteral("UI_PREVIEW tour_realtime after click running=%1 intro=%2 page=%3")
                          .arg(bit(tourRun && tourRun->running), bit(introSplash != nullptr), bit(pageOpen)));
        });
        QTimer::singleShot(9000, this, [this] {
            TourRun* run = tourRun;
            QString step = QStringLiteral("-");
            // The step id is read only while steps are running and the index is in range;
            // otherwise step stays "-", which counts as a failure.
            if (run && run->stepsRunning && run->stepIndex >= 0 && run->stepIndex < static_cast<int>(run->steps.size()))
                step = QLatin1String(run->steps[static_cast<std::size_t>(run->stepIndex)]->id);
            const bool running = run && run->running;
            appendLog(QStringLiteral("UI_PREVIEW tour_realtime at 9 s running=%1 step=%2 view=%3 drawer=%4")
                          .arg(bit(running), step)
                          .arg(viewStack ? viewStack->currentIndex() : -1)
                          .arg(bit(drawerOpen)));
            if (!running || step == QLatin1String("-")) previewFailed = true;
            endTour(4);
            const bool stillRunning = tourRun && tourRun->running;
            const bool onHelp = pageOpen && currentPage == PageHelp;
            appendLog(QStringLiteral("UI_PREVIEW tour_realtime stopped running=%1 page=%2 pageIsHelp=%3 demo=%4 flow=%5")
                          .arg(bit(stillRunning), bit(pageOpen), bit(onHelp), bit(tourDemoOn), bit(tourArmed)));
            // Stopping a tour started from the help page must bring the user back to it.
            if (stillRunning || !onHelp) previewFailed = true;
        });
        return;
    }

    // All remaining states run on the virtual clock from zero, and the tour_video states stop here
    // after the cable setup above.
    TourRun* run = tourEnsureRun();
    run->virtualClock = true;
    setTourClock(0.0);
    if (state.startsWith(QLatin1String("tour_video"))) return;

    if (state.startsWith(QLatin1String("tour_intro_"))) {
        // mid(11) removes "tour_intro_", and the rest is milliseconds, where text that is not a
        // number gives 0; tour_intro_500 ticks frames k = 0 to 14 at 30 per second and then ticks
        // once more at exactly 0.5 s.
        const double t = state.mid(11).toInt() / 1000.0;
        startTour(true);
        for (int k = 0; k / 30.0 < t; ++k) {
            setTourClock(k / 30.0);
            tourTick();
        }
        setTourClock(t);
        tourTick();
        appendLog(QStringLiteral("UI_PREVIEW tour intro at %1 s").arg(t, 0, 'f', 3));
        return;
    }

    if (state.startsWith(QLatin1String("tour_step_"))) {
        // mid(10) removes "tour_step_", and the added '_' makes a whole-id-part match, so
        // tour_step_05 matches ids starting "05_" but not "05b_".
        const QByteArray prefix = state.mid(10).toLatin1() + '_';
        startTour(false);
        bool reached = false;
        double clockNow = 0.0;
        // The search is capped at 7200 ticks, which is 240 s at 30 per second, and ends early if
        // the tour stops running.
        for (int k = 0; k < 7200 && run->running; ++k) {
            if (run->stepsRunning && run->stepIndex >= 0 && run->stepIndex < static_cast<int>(run->steps.size())) {
                const TourStepDef* step = run->steps[static_cast<std::size_t>(run->stepIndex)];
                if (QByteArray(step->id).startsWith(prefix)) {
                    // A step with an action waits out its delay, plus 220 ms for action 2; for
                    // example a delay of 800 ms with action 2 is reached at stepStart + 0.6 + 1.02
                    // s.
                    const double actionTime =
                        step->action == 0 ? 0.0 : (step->actionDelayMs + (step->action == 2 ? 220 : 0)) / 1000.0;
                    if (clockNow >= run->stepStart + 0.6 + actionTime) {
                        reached = true;
                        break;
                    }
                }
            }
            // The clock advances after the check, so each check sees the time of the previous
            // tick, starting at zero.
            clockNow = (k + 1) / 30.0;
            setTourClock(clockNow);
            tourTick();
        }
        // The overlay's animations are settled so the still shows their end states rather than a
        // frame in mid-motion.
        if (tourOverlay) tourOverlay->settleAnimations();
        if (reached) {
            appendLog(QStringLiteral("UI_PREVIEW tour step %1 at %2 s (%3/%4)")
                          .arg(QLatin1String(run->steps[static_cast<std::size_t>(run->stepIndex)]->id))
                          .arg(clockNow, 0, 'f', 3)
                          .arg(run->stepIndex + 1)
                          .arg(static_cast<qulonglong>(run->steps.size())));
        } else {
            flagPreviewFailure(QStringLiteral("UI_PREVIEW FAILED tour step not reached: ") + state);
        }
    }
}

// ---- the demo proof ----

void UserWindow::runTourDemoProof(const QString& outPath, int scale) {
    bool numeric = false;
    const double given = qEnvironmentVariable("SONVARI_TOUR_DEMO_T").toDouble(&numeric);
    // A time outside 0 to 3600 s, or a value that is not a number, falls back to 12 s.
    const double proofT = numeric && given >= 0.0 && given <= 3600.0 ? given : 12.0;
    if (!ring || !levelGraph || !viewStack || !ringValueLabel || !ringLufsLabel || !ringCaptionLabel) {
        flagPreviewFailure(QStringLiteral("UI_PREVIEW tour_demo FAILED no ring/graph"));
        return;
    }
    // The graph stack is on view 0 during the proof, and the gain text from before the demo is
    // kept to check that turning the demo off restores it.
    viewStack->setCurrentIndex(0);
    const QString gainBefore = ringValueLabel->text();
    setTourDemoClock(0.0);
    setTourDemo(true);

    // One sample is pushed while the demo is on; live holds only if liveInput grew by exactly one
    // and the graph stayed frozen.
    const qsizetype liveBefore = levelGraph->liveInput.size();
    levelGraph->pushSample(-21.0f, -18.5f);
    const qsizetype liveAfter = levelGraph->liveInput.size();
    const bool live = liveAfter == liveBefore + 1 && levelGraph->frozen;

    const i18n_main::Strings& texts = i18n_main::strings();
    const QString film = texts.classFilm.toUpper();
    int bad = 0;
    int changes = 0;
    int changesMax = 0;
    double arcStepMax = 0.0;
    float gainMin = std::numeric_limits<float>::max(), gainMax = std::numeric_limits<float>::lowest();
    double lufsMin = std::numeric_limits<double>::max(), lufsMax = std::numeric_limits<double>::lowest();
    QString previousText;
    float previousArc = 0.0f;
    // 3601 frames at 30 per second cover 0 to 120 s inclusive, and changes is reset every 30
    // frames so changesMax is the most gain-text changes within any one of those seconds.
    constexpr int kFrames = 3601;
    for (int i = 0; i < kFrames; ++i) {
        setTourDemoClock(i / 30.0);
        const QString text = ringValueLabel->text();
        if (i % 30 == 0) changes = 0;
        if (i > 0 && text != previousText) changesMax = std::max(changesMax, ++changes);
        const float arc = ring->animValue();
        // The per-frame change in the arc is scaled by 135 and reported in degrees.
        if (i > 0) arcStepMax = std::max(arcStepMax, std::abs(static_cast<double>(arc - previousArc)) * 135.0);
        previousText = text;
        previousArc = arc;
        gainMin = std::min(gainMin, ring->gainDb);
        gainMax = std::max(gainMax, ring->gainDb);
        // Only the first space-separated word of the loudness text is parsed; text that is not a
        // number gives 0.0, which falls outside the -20 to -18 range and counts as bad.
        const double lufs = ringLufsLabel->text().section(QLatin1Char(' '), 0, 0).toDouble();
        lufsMin = std::min(lufsMin, lufs);
        lufsMax = std::max(lufsMax, lufs);
        // A frame is bad if it shows the silence text, lacks the " dB" ending or the uppercase
        // film caption, has its gain outside -6 to -3 dB or its loudness outside -20 to -18, or
        // has the graph unfrozen.
        if (text == texts.statusSilence || !text.endsWith(QLatin1String(" dB")) || ringCaptionLabel->text() != film ||
            ring->gainDb < -6.0f || ring->gainDb > -3.0f || lufs < -20.0 || lufs > -18.0 || !levelGraph->frozen)
            ++bad;
    }

    TourDemoState* demo = tourDemoState();
    // Jumping to 47.3 s and back must reproduce the same readouts and series, which shows that the
    // demo state depends only on the clock.
    setTourDemoClock(proofT);
    const QStringList snapshot = tourDemoSnapshot(this);
    const QList<float> input = demo->input;
    const QList<float> output = demo->output;
    setTourDemoClock(47.3);
    setTourDemoClock(proofT);
    const bool same = tourDemoSnapshot(this) == snapshot && demo->input == input && demo->output == output;

    // Turning the demo off must restore the earlier gain text, unfreeze the graph and leave
    // liveInput alone, and turning it back on must bring back the same snapshot.
    setTourDemo(false);
    const bool offRestored =
        ringValueLabel->text() == gainBefore && !levelGraph->frozen && levelGraph->liveInput.size() == liveAfter;
    setTourDemo(true);
    const bool resumed = tourDemoSnapshot(this) == snapshot && levelGraph->frozen;

    // An empty series is reported as 0 to 0.
    auto range = [](const QList<float>& series) {
        if (series.isEmpty()) return std::pair<double, double>(0.0, 0.0);
        const auto [lo, hi] = std::minmax_element(series.begin(), series.end());
        return std::pair<double, double>(*lo, *hi);
    };
    const auto [redMin, redMax] = range(demo->input);
    const auto [greenMin, greenMax] = range(demo->output);
    appendLog(QStringLiteral("UI_PREVIEW tour_demo t=%1 ring='%2' lufs='%3' content='%4' arc=%5 graphIdx=%6 series=%7 "
                             "red=%8..%9 green=%10..%11")
                  .arg(proofT, 0, 'f', 1)
                  .arg(snapshot[0], snapshot[1], ringCaptionLabel->text())
                  .arg(static_cast<double>(ring->animValue()), 0, 'f', 4)
                  .arg(demo->lastGraphTick)
                  .arg(demo->input.size())
                  .arg(redMin, 0, 'f', 1)
                  .arg(redMax, 0, 'f', 1)
                  .arg(greenMin, 0, 'f', 1)
                  .arg(greenMax, 0, 'f', 1));
    appendLog(QStringLiteral("UI_PREVIEW tour_demo proof live=%1 (%2->%3) sweep frames=%4 bad=%5 gain=%6..%7 "
                             "lufs=%8..%9 arcStepMax=%10deg textChangesMax=%11/s same=%12 off-restored=%13 ('%14') "
                             "resumed=%15")
                  .arg(bit(live))
                  .arg(liveBefore)
                  .arg(liveAfter)
                  .arg(kFrames)
                  .arg(bad)
                  .arg(static_cast<double>(gainMin), 0, 'f', 2)
                  .arg(static_cast<double>(gainMax), 0, 'f', 2)
                  .arg(lufsMin, 0, 'f', 1)
                  .arg(lufsMax, 0, 'f', 1)
                  .arg(arcStepMax, 0, 'f', 2)
                  .arg(changesMax)
                  .arg(bit(same), bit(offRestored), gainBefore, bit(resumed)));
    // Beyond the flags and the bad-frame count, more than four text changes in a one-second window
    // or an arc step over 1.0 degree fails the proof.
    if (!live || !same || !offRestored || !resumed || bad > 0 || changesMax > 4 || arcStepMax > 1.0)
        flagPreviewFailure(QStringLiteral("UI_PREVIEW tour_demo FAILED proof"));

    // out.png and out.PNG both become out_graph.png, and a path without the extension just gets
    // _graph.png appended.
    QString graphPath = outPath;
    if (graphPath.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) graphPath.chop(4);
    graphPath += QStringLiteral("_graph.png");
    // The delay is the preview delay minus 250 ms but never below 150 ms, so a delay of 1000 gives
    // 750 and 300 gives 150.
    const int delay = std::max(uiPreviewOptions().delayMs - 250, 150);
    QTimer::singleShot(delay, this, [this, graphPath, scale, proofT] {
        // The timer switches to the graph view, resets the clock to proofT so the picture shows
        // the proof's moment, and returns to view 0 after saving.
        viewStack->setCurrentIndex(1);
        setTourDemoClock(proofT);
        const QPixmap picture = renderWidgetImage(this, scale);
        const bool saved = !picture.isNull() && picture.save(graphPath, "PNG");
        appendLog(QStringLiteral("UI_PREVIEW tour_demo graph %1 %2 px=%3x%4")
                      .arg(saved ? QStringLiteral("saved") : QStringLiteral("FAILED"), graphPath)
                      .arg(picture.width())
                      .arg(picture.height()));
        if (!saved) previewFailed = true;
        viewStack->setCurrentIndex(0);
    });
}
