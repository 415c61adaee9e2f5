// The whole tour on the virtual clock: the steps in order for each route, a
// hidden target's step left out, the voices started and timed from their WAV
// headers, the window put back and the settings written at the end, and the
// start-up items that waited for it.
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/language.h"
#include "tests/ui/screen_support.h"
#include "tests/ui/tour_support.h"
#include "windows/tour/tour_demo.h"
#include "windows/tour/tour_voices.h"
#include "widgets/icon_buttons.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "windows/tour_audio/wav_duration.h"

namespace {

using Tour = svtest::TourWindowTest;
using Ids = std::vector<std::string>;

QSettings store() { return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")); }

QString voicePath(const std::string& id) {
    const QByteArray lang = languageCode().toLatin1();
    return tourFolder() + QLatin1Char('/') + QLatin1String(lang) + QLatin1Char('/') +
           QString::fromLatin1(tourVoiceFileName(lang, QByteArray::fromStdString(id)));
}

TEST_F(Tour, WithoutACableRouteAndWithVoices) {
    SV_SKIP_UNDER_TSAN("that build makes no voices: QProcess cannot start espeak-ng there");
    store().remove(QStringLiteral("cableOfferShown"));
    ASSERT_FALSE(window->cableRouteAvailable());
    showInstallRow();
    start(false);
    runToEnd();
    ASSERT_FALSE(run().running);
    EXPECT_EQ(run().endReason, 0);
    const Ids expected{"00_intro", "01_mode",  "02_regulation", "03c_cable", "04b_apps100", "05_graph",
                       "06_close", "07_minimize", "08_mini",    "09_menu",  "10_outro"};
    EXPECT_EQ(shownIds(), expected);

    // Every step speaks its line; it lasts the voice's length from the WAV
    // header plus 40 ms lead-in and 600 ms.
    ASSERT_EQ(sounds.size(), expected.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const svtest::ShownStep& step = shown[i];
        SCOPED_TRACE(step.id);
        const QString file = voicePath(step.id);
        const int voice = Sonvari::wavDurationMs(file.toStdString());
        ASSERT_GT(voice, 0) << file.toStdString();
        EXPECT_EQ(sounds[i].second, QFileInfo(file).fileName().toStdString());
        EXPECT_NEAR(sounds[i].first, step.start + step.bubble + 0.25, 0.034) << "the voice follows the bubble";
        double length = (voice + 640) / 1000.0;
        if (step.id == "05_graph") length = std::max(length + 0.65, 2.15);
        if (step.id == "09_menu") length = std::max(length + 0.87, 2.37);
        if (step.id == "10_outro") length += 0.6;  // the drawer closes first
        EXPECT_NEAR(step.length, length, 1e-6);
    }

    // What the tour showed is not offered again.
    QSettings settings = store();
    EXPECT_EQ(settings.value(QStringLiteral("tour/seenVersion")).toString(), QStringLiteral("2.6.50"));
    EXPECT_FALSE(settings.contains(QStringLiteral("tour/pending")));
    for (const char* key : {"onboardingDone", "volumeTipShown", "newsShown_v260", "cableOfferShown"})
        EXPECT_TRUE(settings.value(QLatin1String(key)).toBool()) << key;
}

TEST_F(Tour, WithACableRouteItWaitsForTheRouteAndShowsTheOutput) {
    screenReader();
    window->cablePresent = true;  // expected, but the engine does not carry it
    ASSERT_FALSE(window->tourRouteReady());
    start(false);
    runTo(5.9);
    EXPECT_FALSE(run().stepsRunning) << "waits for the audio route";
    runTo(6.1);
    EXPECT_TRUE(run().stepsRunning) << "6 s at most";
    runToEnd();
    // No adopt button without an engine: its step gives way to the volume tip.
    const Ids expected{"00_intro", "01_mode",  "02_regulation", "03_output", "04b_apps100", "05_graph",
                       "06_close", "07_minimize", "08_mini",    "09_menu",  "10_outro"};
    EXPECT_EQ(shownIds(), expected);
    EXPECT_EQ(run().steps.size(), 11u);
}

TEST_F(Tour, StepsWithoutVisibleTargetsAreLeftOut) {
    screenReader();
    QWidget* mini = window->findChild<QWidget*>(QStringLiteral("svMini"));
    ASSERT_NE(mini, nullptr);
    mini->hide();
    showInstallRow();
    start(false);
    runToEnd();
    const Ids expected{"00_intro", "01_mode",  "02_regulation", "03c_cable", "04b_apps100",
                       "05_graph", "06_close", "07_minimize",   "09_menu",   "10_outro"};
    EXPECT_EQ(shownIds(), expected);
    EXPECT_EQ(run().steps.size(), 10u);
}

TEST_F(Tour, WithoutVoicesEachStepReadsAndShowsNext) {
    screenReader();
    start(false);
    runTo(0.1);
    next();
    ASSERT_EQ(shown.back().id, "01_mode");
    // 15 words: 400 ms each plus 1200 ms.
    EXPECT_NEAR(shown.back().length, 7.2, 1e-9);
    EXPECT_TRUE(run().view.withNext);
    EXPECT_TRUE(sounds.empty());
    runToEnd();
    EXPECT_TRUE(sounds.empty());
}

TEST_F(Tour, TheGraphStepAndTheDrawerStep) {
    screenReader();
    start(false);
    skipTo("05_graph");
    // 12 words without a voice: the spotlight rests on the switch for 650 ms.
    EXPECT_NEAR(shown.back().length, 6.65, 1e-9);
    EXPECT_NEAR(shown.back().bubble, 0.65, 1e-9);
    runTo(t + 0.6);
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
    EXPECT_TRUE(run().view.text.isEmpty());
    runTo(t + 0.1);
    EXPECT_EQ(window->viewStack->currentIndex(), 1);
    EXPECT_EQ(run().view.anchor, window->viewStack) << "the bubble points at the view";
    // The demo is anchored so that its graph shows the whole minute.
    EXPECT_NEAR(window->tourDemoState()->timeOffset + window->tourDemoState()->clockSeconds(), 30.0, 0.1);

    skipTo("09_menu");
    EXPECT_EQ(window->viewStack->currentIndex(), 1) << "the ring view returns after the settle time";
    runTo(t + 0.4);
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
    runTo(t + 0.3);
    EXPECT_TRUE(window->drawerOpen) << "opened at 650 ms";
    EXPECT_TRUE(run().view.text.isEmpty());
    runTo(t + 0.2);
    EXPECT_FALSE(run().view.text.isEmpty()) << "the bubble at 870 ms";
    EXPECT_EQ(run().view.anchor->objectName(), QStringLiteral("svDrawerHead"));
    // Ending on the drawer step closes the drawer it opened.
    window->endTour(1);
    runTo(t + 0.5);
    EXPECT_FALSE(window->drawerOpen);
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
}

TEST_F(Tour, TheWindowIsPutBackAsItWas) {
    screenReader();
    window->viewStack->setCurrentIndex(1);
    window->openDrawer();
    start(false);
    EXPECT_FALSE(window->drawerOpen) << "the tour starts on a clear window";
    EXPECT_EQ(window->viewStack->currentIndex(), 0);
    runTo(2.0);
    window->endTour(1);
    EXPECT_TRUE(window->drawerOpen);
    EXPECT_EQ(window->viewStack->currentIndex(), 1);
}

// After a first start's tour (intro, demonstration readings on the ring,
// the ring gliding back to the silence's 0 dB) the window shows what a later
// start's window shows in the same state: nothing of the arc or its glow is
// left on the screen. The screen is the window's backing store, which keeps
// whatever the partial repaints left there.
TEST_F(Tour, AfterTheTourTheWindowLooksLikeALaterStart) {
    SV_SKIP_UNDER_TSAN("a whole tour and glide painted frame by frame: pixels, no threads, and over two minutes there");
    screenReader();
    svtest::AnimationClock animations;
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    start(true);
    // Every frame of the tour reaches the screen, and the ring's glides run.
    while (run().running && t < 120.0) {
        t += 0.033;
        frame();
        animations.advanceMs(33);
        svtest::flushPaints(window.get());
    }
    ASSERT_FALSE(run().running);
    // Frames at 60 Hz, each on the screen.
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            t += 0.016;
            window->setTourClock(t);
            animations.advanceMs(16);
            svtest::flushPaints(window.get());
        }
    };
    // The overlay fades out. 400 ms after the end the program turns the
    // demonstration off (on the real clock, which this tour does not run
    // on); without the tick the ring glides back to its reading from before
    // the tour, the silence's 0.
    frames(25);
    window->setTourDemo(false);
    svtest::flushPaints(window.get());
    frames(60);
    ASSERT_FALSE(window->tourOverlay && window->tourOverlay->isVisible());
    ASSERT_EQ(window->ring->animValue(), 0.0f);
    const QImage afterTour = svtest::screenPixels(window.get());
    const QPoint ringAt = window->ring->mapTo(window.get(), QPoint());

    // A later start: the tour seen, the same readings.
    window.reset();
    window = std::make_unique<UserWindow>();
    window->tickTimer->stop();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    animations.advanceMs(1000);
    const QImage later = svtest::screenPixels(window.get());

    // Outside the frame's rounded corners (radius 16) the offscreen screen
    // keeps what the overlay painted there; a desktop clears them.
    const QRect all = afterTour.rect();
    QRegion corners;
    for (const QPoint& corner : {all.topLeft(), all.topRight() - QPoint(15, 0), all.bottomLeft() - QPoint(0, 15),
                                 all.bottomRight() - QPoint(15, 15)})
        corners += QRect(corner, QSize(16, 16));
    QRect where;
    const int n = svtest::differingPixels(afterTour, later, &where, corners);
    EXPECT_EQ(n, 0) << n << " pixels differ in " << where.x() << "," << where.y() << " " << where.width() << "x"
                    << where.height() << " (the ring at " << ringAt.x() << "," << ringAt.y() << ")";
    if (n != 0 && qEnvironmentVariableIsSet("SV_TEST_PICTURES")) {
        afterTour.save(qEnvironmentVariable("SV_TEST_PICTURES") + QStringLiteral("/window-after-tour.png"));
        later.save(qEnvironmentVariable("SV_TEST_PICTURES") + QStringLiteral("/window-later-start.png"));
    }
}

TEST_F(Tour, AnEndBeforeAnyStep) {
    start(true);
    ASSERT_NE(window->introSplash, nullptr);
    window->endTour(1);
    EXPECT_EQ(run().stepIndex + 1, 0);
    EXPECT_TRUE(run().steps.empty());
    EXPECT_EQ(window->introSplash, nullptr) << "the intro goes with the tour";
    EXPECT_TRUE(window->tourHasEnded());
}

TEST_F(Tour, ItemsWaitForTheEndAndRunInOrder) {
    screenReader();
    std::vector<int> ran;
    window->deferUntilTourEnd([&] { ran.push_back(0); });  // no tour: at once
    start(false);
    EXPECT_TRUE(window->tourActive());
    window->deferUntilTourEnd([&] { ran.push_back(1); });
    window->deferUntilTourEnd({});
    window->deferUntilTourEnd([&] { ran.push_back(2); });
    EXPECT_EQ(ran, std::vector<int>{0});
    EXPECT_EQ(run().deferred.size(), 2u) << "an empty item is dropped";
    runTo(3.0);
    window->endTour(1);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(window->tourActive());
    window->deferUntilTourEnd([&] { ran.push_back(3); });
    EXPECT_EQ(ran.back(), 3);
}

TEST_F(Tour, AdoptStepPinsTheButtons) {
    screenReader();
    window->cablePresent = true;
    Sonvari::AdoptState shown;
    shown.buttonsVisible = true;
    window->applyAdoptState(shown, 0.0f);
    start(false);
    runTo(6.1);
    skipTo("04_adopt");
    ASSERT_TRUE(run().stepsRunning);
    EXPECT_TRUE(window->adoptButtonsPinned);
    EXPECT_EQ(run().view.padding, 4.0);
    // Pinned, the reset button shows beside the adopt button, and both are lit.
    EXPECT_EQ(run().view.anchor, window->findChild<QWidget*>(QStringLiteral("svAdoptReset")));
    EXPECT_EQ(run().view.targets.size(), 1);
    window->tourNextStep();
    EXPECT_TRUE(window->adoptButtonsPinned) << "until the settle time has passed";
    runTo(t + 0.4);
    EXPECT_FALSE(window->adoptButtonsPinned);
}

// ---- the demo readings ----

TEST(TourDemoReadings, AreFunctionsOfTheDemoTime) {
    for (double s = 0.0; s < 120.0; s += 0.37) {
        const auto [gain, lufs] = tourDemoRingReading(s);
        EXPECT_GE(gain, -6.0f);
        EXPECT_LE(gain, -3.0f);
        EXPECT_EQ(tourDemoRingReading(s), std::make_pair(gain, lufs));
    }
    for (std::int64_t tick = -700; tick < 1300; tick += 7) {
        const auto [level, gain] = tourDemoSample(tick);
        EXPECT_GE(gain, -14.0f);
        EXPECT_LE(gain, 5.0f);
        (void)level;
    }
    // A loud swell is cut, the quiet dip lifted to the boost's limit.
    EXPECT_LT(tourDemoSample(175).second, -7.0f);
    EXPECT_EQ(tourDemoSample(347).second, 5.0f);
    QList<float> in;
    QList<float> out;
    fillTourDemoHistory(530, in, out);
    ASSERT_EQ(in.size(), 600);
    ASSERT_EQ(out.size(), 600);
    QList<float> again;
    QList<float> againOut;
    fillTourDemoHistory(530, again, againOut);
    EXPECT_EQ(in, again);
    EXPECT_EQ(rgbaStyleColor(QColor(0x3f, 0xb9, 0x50), 0.5), QStringLiteral("rgba(63,185,80,128)"));
    EXPECT_EQ(rgbaStyleColor(QColor(0x3f, 0xb9, 0x50), 2.0), QStringLiteral("rgba(63,185,80,255)"));
}

TEST_F(Tour, DemoFramesDependOnlyOnTheDemoTime) {
    window->setTourDemoClock(0.0);
    window->setTourDemo(true);
    TourDemoState* demo = window->tourDemoState();
    EXPECT_EQ(demo->lastGraphTick, 230) << "at demo time 0 the graph ends at tick 230";
    EXPECT_TRUE(window->levelGraph->frozen);

    const auto frame = [&](double s) {
        window->setTourDemoClock(s);
        return std::make_tuple(window->ring->gainDb, window->ring->animValue(), window->ringValueLabel->text(),
                               window->ringLufsLabel->text(), window->levelGraph->historyOutput);
    };
    const auto a = frame(12.34);
    frame(47.0);
    EXPECT_EQ(frame(12.34), a);
    EXPECT_EQ(frame(0.26) == frame(0.25), false) << "the ring moves on every frame";
    EXPECT_EQ(std::get<2>(frame(0.26)), std::get<2>(frame(0.25))) << "the texts four times a second";
    EXPECT_EQ(std::get<2>(frame(0.24)), std::get<2>(frame(0.0)));
    EXPECT_EQ(window->ringCaptionLabel->text(), i18n_main::strings().classFilm.toUpper());
    frame(-5.0);
    EXPECT_EQ(demo->pinnedClock, -1.0) << "a negative clock means real time";

    window->setTourDemoClock(30.0);
    EXPECT_EQ(demo->lastGraphTick, 530);
    window->setTourDemoClock(30.05);
    EXPECT_EQ(demo->lastGraphTick, 530) << "the same tenth does not rebuild the graph";

    // Off in a window without its tick: everything as it was.
    window->setTourDemo(false);
    EXPECT_FALSE(window->levelGraph->frozen);
    EXPECT_TRUE(window->levelGraph->historyOutput.isEmpty());
    EXPECT_EQ(window->ringValueLabel->text(), QStringLiteral("\u2014"));
    EXPECT_TRUE(window->ringLufsLabel->text().isEmpty());
}

TEST(TourDemoReadings, ReadoutsFadeOverAFewFrames) {
    svtest::ensureQtApp();
    TourDemoState state(nullptr);
    state.fadeFrom = 1.0;
    state.fadeTarget = 0.0;
    state.fadeStart = 1.0;
    EXPECT_DOUBLE_EQ(state.readoutOpacity(1.0), 1.0);
    EXPECT_NEAR(state.readoutOpacity(1.07), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(state.readoutOpacity(1.14), 0.0);
    EXPECT_DOUBLE_EQ(state.readoutOpacity(9.0), 0.0);
}

}  // namespace
