// The tour overlay on the real window: keys and mouse, the focus it takes and
// gives back, reduced motion, high contrast, what a screen reader is told.
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <algorithm>
#include <vector>

#include "tests/ui/tour_support.h"

namespace {

namespace tl = Sonvari::TourLayout;
using Overlay = svtest::TourWindowTest;

// Sends only a press, no release; autoRepeat marks the repeats that a held key produces.
void sendKey(QWidget* to, int key, bool autoRepeat = false) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(to, &press);
}

TEST_F(Overlay, KeysMoveOnSkipAndReachNothingBelow) {
    screenReader();
    start(false);
    ASSERT_EQ(run().stepIndex, 0);
    ASSERT_TRUE(overlay().isVisible());

    sendKey(&overlay(), Qt::Key_Return);
    EXPECT_EQ(run().stepIndex, 1);
    sendKey(&overlay(), Qt::Key_Return, true);
    EXPECT_EQ(run().stepIndex, 1) << "a held key moves one step only";
    // Each of these keys advances one step, taking the tour from step 1 to 4.
    for (int key : {Qt::Key_Space, Qt::Key_Right, Qt::Key_Enter}) sendKey(&overlay(), key);
    EXPECT_EQ(run().stepIndex, 4);
    runTo(0.5);

    // A key sent to a control under the overlay goes to the tour instead.
    const bool enabled = window->enableButton->isChecked();
    // Sent straight to the enable button, Space still advances the tour to step 5 and leaves the
    // button unchanged.
    sendKey(window->enableButton, Qt::Key_Space);
    EXPECT_EQ(run().stepIndex, 5);
    EXPECT_EQ(window->enableButton->isChecked(), enabled);
    // An accepted ShortcutOverride keeps Escape from the window's shortcuts. Key A moves nothing.
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window->enableButton, &shortcut);
    EXPECT_TRUE(shortcut.isAccepted()) << "no shortcut of the window reacts";
    sendKey(&overlay(), Qt::Key_A);
    EXPECT_EQ(run().stepIndex, 5);

    // Escape ends the tour even as a repeat, with reason 1, the same reason Skip gives further
    // down.
    sendKey(&overlay(), Qt::Key_Escape, true);
    EXPECT_FALSE(run().running) << "a held Escape skips";
    EXPECT_EQ(run().endReason, 1);
    EXPECT_TRUE(overlay().fadingOut());
    sendKey(&overlay(), Qt::Key_Return);
    EXPECT_EQ(run().stepIndex, 5) << "no input while fading out";
}

TEST_F(Overlay, MouseOnTheBubbleButtonsAndOutsideThem) {
    screenReader();
    start(false);
    // Painting fills in the Next and Skip rects, so the overlay is settled and painted before they
    // are read.
    overlay().settleAnimations();
    paintOverlay();
    TourOverlay::Impl& d = overlay().impl();
    ASSERT_FALSE(d.nextRect.isNull());
    ASSERT_FALSE(d.skipRect.isNull());

    // Pressed on Next, released outside: nothing.
    QTest::mousePress(&overlay(), Qt::LeftButton, {}, d.nextRect.center().toPoint());
    QTest::mouseRelease(&overlay(), Qt::LeftButton, {}, QPoint(5, 300));
    EXPECT_EQ(run().stepIndex, 0);
    QTest::mouseClick(&overlay(), Qt::LeftButton, {}, d.nextRect.center().toPoint());
    EXPECT_EQ(run().stepIndex, 1);

    // The buttons are not clickable while the new bubble still fades in.
    paintOverlay();
    EXPECT_TRUE(d.nextRect.isNull());
    overlay().settleAnimations();
    paintOverlay();
    ASSERT_FALSE(d.nextRect.isNull());

    // A click elsewhere on the overlay changes nothing below it.
    const int mode = window->normMode;
    // The Strong button's centre in window coordinates; clicking there hits the overlay, not the
    // button.
    const QPoint strong = window->modeStrongButton->mapTo(window.get(), window->modeStrongButton->rect().center());
    QTest::mouseClick(&overlay(), Qt::LeftButton, {}, strong);
    EXPECT_EQ(window->normMode, mode);
    EXPECT_EQ(run().stepIndex, 1);

    // The title strip outside the bubble still drags the window.
    const QPoint before = window->pos();
    // Dragging from (200,20) to (230,30) outside the bubble moves the window by the same (30,10).
    QTest::mousePress(&overlay(), Qt::LeftButton, {}, QPoint(200, 20));
    QTest::mouseMove(&overlay(), QPoint(230, 30));
    QTest::mouseRelease(&overlay(), Qt::LeftButton, {}, QPoint(230, 30));
    EXPECT_EQ(window->pos(), before + QPoint(30, 10));

    QTest::mouseClick(&overlay(), Qt::LeftButton, {}, d.skipRect.center().toPoint());
    EXPECT_FALSE(run().running);
    EXPECT_EQ(run().endReason, 1);
}

TEST_F(Overlay, TakesTheFocusAndGivesItBack) {
    screenReader();
    // The window is made active so that the enable button holds focus before the tour starts.
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    window->enableButton->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), window->enableButton);
    start(false);
    EXPECT_EQ(QApplication::focusWidget(), &overlay());
    QTest::keyClick(&overlay(), Qt::Key_Tab);
    QTest::keyClick(&overlay(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), &overlay()) << "Tab stays in the overlay";

    // 0.2 s after endTour the overlay is still fading. After the following 0.3 s it is hidden, and
    // focus is back on the enable button.
    runTo(0.5);
    window->endTour(1);
    runTo(t + 0.2);
    EXPECT_TRUE(overlay().isVisible()) << "still fading";
    runTo(t + 0.3);
    EXPECT_FALSE(overlay().isVisible());
    EXPECT_EQ(QApplication::focusWidget(), window->enableButton);
}

TEST_F(Overlay, FadesOutOrGoesAtOnce) {
    screenReader();
    start(false);
    // Ended right after start, before any time has passed, the overlay hides without a fade.
    window->endTour(1);
    EXPECT_FALSE(overlay().isVisible()) << "not faded in at all: gone at once";
    start(false);
    runTo(t + 0.5);
    window->endTour(1);
    EXPECT_TRUE(overlay().fadingOut());
    // 0.36 s lies inside the 370 ms of delay and fade, and the extra 0.02 s carries past it.
    runTo(t + 0.36);
    EXPECT_TRUE(overlay().isVisible());
    runTo(t + 0.02);
    EXPECT_FALSE(overlay().isVisible()) << "120 ms delay and 250 ms fade";
}

TEST_F(Overlay, ReducedMotion) {
    screenReader();
    // Turning off client-area animation is what makes the overlay report reduced motion.
    hostSettings([](sv::host::SystemParameters& p) { p.clientAreaAnimation = false; });
    start(false);
    TourOverlay::Impl& d = overlay().impl();
    ASSERT_TRUE(d.reducedMotion);
    runTo(0.5);
    window->tourNextStep();  // 01_mode: the spotlight jumps there at once
    const double now = d.now();
    const tl::Hole target = d.holeRect();
    window->tourNextStep();
    // With reduced motion the shown hole already equals the new target, and the spotlight is at
    // full strength at the time taken before the step.
    EXPECT_EQ(d.shownHole(d.now(), d.holeRect()), d.holeRect());
    EXPECT_NE(target, d.holeRect());
    EXPECT_EQ(d.spotlightStrength(now, d.holeRect()), 1.0);
    // The ring rests at one level: the same picture half a pulse later.
    overlay().settleAnimations();
    // The pictures at t + 0.2 and t + 1.6 must be identical, so the ring does not pulse.
    window->setTourClock(t + 0.2);
    const QImage a = paintOverlay();
    window->setTourClock(t + 1.6);
    EXPECT_EQ(paintOverlay(), a);
    t += 1.6;
    frame();
    // The bubble fades in over 120 ms without sliding.
    EXPECT_DOUBLE_EQ(d.fadeInMs(), 120.0);

    // From the graph step on, the ring view returns at once with the next step.
    skipTo("05_graph");
    runTo(t + 1.0);
    // The graph step shows viewStack index 1, and the next step switches straight back to index 0.
    ASSERT_EQ(window->viewStack->currentIndex(), 1);
    window->tourNextStep();
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
}

TEST_F(Overlay, HighContrastAndNormalLook) {
    screenReader();
    struct Look {
        bool high;
        int dimAlpha;
        QColor ring;
    };
    // Normal look: dim alpha 180 with the accent ring; high contrast: alpha 205 with the highlight
    // ring.
    const Look looks[] = {{false, 180, QColor(0x58, 0xa6, 0xff)}, {true, 205, QColor(0x1A, 0xEB, 0xFF)}};
    for (const Look& look : looks) {
        SCOPED_TRACE(look.high ? "high contrast" : "normal");
        hostSettings([&](sv::host::SystemParameters& p) { p.highContrast = look.high; });
        // Each look gets a new window after the host setting changes, with its tick stopped, and
        // that window is reset at the end of the pass.
        window = std::make_unique<UserWindow>();
        window->tickTimer->stop();
        shown.clear();
        start(false);
        window->tourNextStep();  // 01_mode: a spotlight and a bubble
        overlay().settleAnimations();
        runTo(t + 0.1);
        TourOverlay::Impl& d = overlay().impl();
        EXPECT_EQ(d.highContrast, look.high);
        const QImage image = paintOverlay();
        const tl::Hole hole = d.lastShownHole;
        ASSERT_FALSE(hole.empty());
        // The dimmed window, away from hole and bubble.
        EXPECT_EQ(qAlpha(image.pixel(8, 20)), look.dimAlpha);
        // The ring on the hole's left edge, in the accent (high contrast: the
        // system's highlight colour).
        const QRect ringArea(static_cast<int>(hole.x) - 3, static_cast<int>(hole.centre().y()) - 1, 4, 3);
        // The area runs from 3 px left of the hole's left edge to 1 px inside it, over three rows
        // around its vertical centre.
        EXPECT_TRUE(svtest::anyNear(image, ringArea, look.ring, 40));
        // The bubble's border: white in high contrast.
        const QRectF bubble = d.paintedBubble;
        ASSERT_FALSE(bubble.isNull());
        // A 3 by 8 px strip across the bubble's left border at mid height. Only in high contrast
        // does its brightest grey exceed 110.
        const QRect edge(static_cast<int>(bubble.left()) - 1, static_cast<int>(bubble.center().y()) - 4, 3, 8);
        int brightest = 0;
        for (int y = edge.top(); y <= edge.bottom(); ++y)
            for (int x = edge.left(); x <= edge.right(); ++x) brightest = std::max(brightest, qGray(image.pixel(x, y)));
        EXPECT_EQ(brightest > 110, look.high) << brightest;
        window->endTour(1);
        window.reset();
    }
}

TEST_F(Overlay, TheFocusedOverlayCarriesTheCaption) {
    screenReader();
    start(false);
    window->tourNextStep();
    const i18n_tour::Strings& texts = i18n_tour::strings();
    EXPECT_EQ(overlay().accessibleName(), texts.tourStepMode);
    // After one step the name is the mode caption and the description is the counter.
    EXPECT_EQ(overlay().accessibleDescription(), QStringLiteral("1 / 9"));
}

// The update handler is a plain function pointer with no context, so it reaches its list through
// this global, which is set only while a test listens.
std::vector<std::pair<QAccessible::Event, QString>>* announced = nullptr;

void listen(QAccessibleEvent* event) {
    // Keeps only the tour overlay's events that carry an interface, as type and accessible name.
    if (!announced || !event->accessibleInterface()) return;
    if (!qobject_cast<TourOverlay*>(event->object())) return;
    announced->emplace_back(event->type(), event->accessibleInterface()->text(QAccessible::Name));
}

TEST_F(Overlay, ScreenReadersAreToldEachCaption) {
    screenReader();
    QAccessible::setActive(true);
    if (!QAccessible::isActive()) GTEST_SKIP() << "this Qt platform has no accessibility backend to activate";
    std::vector<std::pair<QAccessible::Event, QString>> events;
    announced = &events;
    // The old handler is restored and accessibility switched off before the checks run.
    const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(&listen);
    start(false);
    window->tourNextStep();
    QAccessible::installUpdateHandler(before);
    QAccessible::setActive(false);
    announced = nullptr;

    const i18n_tour::Strings& texts = i18n_tour::strings();
    std::vector<QString> alerts;
    for (const auto& [type, name] : events)
        if (type == QAccessible::Alert) alerts.push_back(name);
    // One Alert for the intro caption at start and one for the mode caption after the next step,
    // in that order.
    EXPECT_EQ(alerts, (std::vector<QString>{texts.tourStepIntro, texts.tourStepMode}));
}

TEST_F(Overlay, VirtualClockGivesTheSamePictureForTheSameTime) {
    screenReader();
    start(false);
    runTo(0.5);
    window->tourNextStep();
    // The overlay is painted mid-move, then the clock runs 0.4 s on and is set back to `at`. The
    // picture must match, so it depends only on the tour clock.
    runTo(t + 0.15);  // mid-move
    const double at = t;
    const QImage first = paintOverlay();
    runTo(t + 0.4);
    window->setTourClock(at);
    EXPECT_EQ(paintOverlay(), first);
}

}  // namespace
