// The intro splash: its timeline, the wait for the audio route (6 s at most)
// on a clock the test moves, the start sound, Escape, and its place in the
// tour on the virtual clock.
#include <QDateTime>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "platform/sound.h"
#include "tests/ui/screen_support.h"
#include "tests/ui/tour_support.h"
#include "windows/welcome/intro_splash.h"
#include "windows/tour/tour_voices.h"
#include "windows/tour_audio/wav_duration.h"

namespace {

using Intro = svtest::TourWindowTest;

TEST(IntroTimeline, FullAndCalm) {
    const int d = 3;  // start_d.wav
    const struct {
        const char* what;
        double t;
        double IntroFrame::*field;
        double expected;
    } points[] = {
        {"the disc from 0.1 s", 0.1, &IntroFrame::discReveal, 0.0},
        {"the disc complete at 0.55 s", 0.55, &IntroFrame::discReveal, 1.0},
        {"the name from 0.995 s", 0.995, &IntroFrame::nameReveal, 0.0},
        {"the name complete at 1.495 s", 1.495, &IntroFrame::nameReveal, 1.0},
        {"the logo until 3.0 s", 3.0, &IntroFrame::presence, 1.0},
        {"gone at 3.45 s", 3.45, &IntroFrame::presence, 0.0},
        {"the splash whole at 3.45 s", 3.45, &IntroFrame::opacity, 1.0},
        {"gone at 4.0 s", 4.0, &IntroFrame::opacity, 0.0},
        {"the logo grows from 90 %", 0.1, &IntroFrame::scale, 0.9},
    };
    for (const auto& p : points) EXPECT_NEAR(introFrame(p.t, false, -1.0, d).*(p.field), p.expected, 1e-9) << p.what;
    // The middle bar rises at 0.45 s, the outer ones at 0.72 s.
    EXPECT_EQ(introFrame(0.45, false, -1.0, d).barGrowth[6], 0.0);
    EXPECT_GT(introFrame(0.46, false, -1.0, d).barGrowth[6], 0.0);
    EXPECT_EQ(introFrame(0.72, false, -1.0, d).barGrowth[0], 0.0);
    EXPECT_GT(introFrame(0.73, false, -1.0, d).barGrowth[12], 0.0);
    EXPECT_NEAR(introFrame(1.27, false, -1.0, d).barGrowth[0], 1.0, 1e-9);
    // After Escape at 1.2 s everything is gone 0.28 s later.
    EXPECT_NEAR(introFrame(1.48, false, 1.2, d).opacity, 0.0, 1e-9);
    EXPECT_GT(introFrame(1.3, false, 1.2, d).opacity, 0.0);

    // Calm: the logo complete at 0.35 s, its colour gone at 1.55 s, the end at 1.85 s.
    EXPECT_NEAR(introFrame(0.35, true, -1.0, d).discReveal, 1.0, 1e-9);
    EXPECT_NEAR(introFrame(1.55, true, -1.0, d).ground, 0.0, 1e-9);
    EXPECT_NEAR(introFrame(1.85, true, -1.0, d).opacity, 0.0, 1e-9);
    EXPECT_EQ(introFrame(0.35, true, -1.0, d).barGrowth[0], 1.0) << "no growing bars";

    // Waiting: the backdrop alone for a second, then the complete logo breathing.
    EXPECT_EQ(introWaitingFrame(0.9, false, d).presence, 0.0);
    EXPECT_NEAR(introWaitingFrame(1.4, false, d).presence, 1.0, 1e-9);
    EXPECT_NEAR(introWaitingFrame(2.8, false, d).presence, 0.86, 1e-9);
    EXPECT_EQ(introWaitingFrame(2.8, false, d).discReveal, 1.0);
    EXPECT_EQ(introWaitingFrame(2.8, false, d).nameReveal, 0.0) << "without the name";
    EXPECT_EQ(logoElementRect(QRectF(1024 - 904, 1024 - 904, 1808, 1808), 132.0 / 1808.0), QRectF(-66, -66, 132, 132));
}

class IntroWait : public Intro {
protected:
    void SetUp() override {
        Intro::SetUp();
        window->clock = &clock;
    }
    void TearDown() override {
        if (window) window->cancelIntroSplash();
        Intro::TearDown();
    }
    IntroSplash& splash() { return *window->introSplash; }
    void advance(int ms) {
        clock.advanceMs(ms);
        if (window->introSplash) splash().tick();
    }
    int introPlays() const {
        int n = 0;
        for (const auto& e : sv::host::soundRecord()) n += e.kind == "play" && e.name.find("start_d.wav") != std::string::npos;
        return n;
    }
    sv::ManualClock clock{1000};
    int continued = 0;
};

TEST_F(IntroWait, WaitsSixSecondsAtMostForTheRoute) {
    window->cablePresent = true;  // the route is expected and not ready
    window->runIntroSplash([&] { ++continued; });
    ASSERT_NE(window->introSplash, nullptr);
    EXPECT_EQ(splash().phase, IntroSplash::Waiting);
    advance(900);
    EXPECT_EQ(splash().frameAt().presence, 0.0) << "the backdrop alone";
    advance(5099);
    EXPECT_EQ(splash().phase, IntroSplash::Waiting);
    EXPECT_GT(splash().frameAt().presence, 0.0) << "the breathing logo";
    EXPECT_EQ(introPlays(), 0);
    advance(1);
    EXPECT_EQ(splash().phase, IntroSplash::Running);
    EXPECT_EQ(introPlays(), 1) << "the sound starts when the wait ends";
    EXPECT_DOUBLE_EQ(splash().clockOffset, -0.04) << "the picture waits 40 ms for the sound";
    // The logo stays complete: the name rises and the exit plays on time.
    advance(100);
    EXPECT_EQ(splash().frameAt().discReveal, 1.0);
    advance(3939);
    EXPECT_EQ(continued, 0);
    advance(1);
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(window->introSplash, nullptr);
    EXPECT_FALSE(window->introSkipped);
}

TEST_F(IntroWait, AReadyRouteStartsAtOnce) {
    window->runIntroSplash([&] { ++continued; });
    EXPECT_EQ(splash().phase, IntroSplash::Running);
    EXPECT_LT(splash().settleTime, 0.0) << "no waiting picture";
    EXPECT_EQ(introPlays(), 1);
}

TEST_F(IntroWait, EscapeEndsItSoonWithoutTheSound) {
    window->cablePresent = true;
    window->runIntroSplash([&] { ++continued; });
    advance(500);
    QTest::keyClick(&splash(), Qt::Key_Escape);
    EXPECT_EQ(splash().phase, IntroSplash::Running);
    EXPECT_DOUBLE_EQ(splash().totalDuration(), 0.28);
    QTest::keyClick(&splash(), Qt::Key_Escape);
    EXPECT_DOUBLE_EQ(splash().totalDuration(), 0.28) << "twice is once";
    advance(279);
    EXPECT_EQ(continued, 0);
    advance(1);
    EXPECT_EQ(continued, 1);
    EXPECT_TRUE(window->introSkipped);
    EXPECT_EQ(introPlays(), 0);
}

TEST_F(IntroWait, EscapeWhileRunningAndKeysThatStayInside) {
    window->runIntroSplash([&] { ++continued; });
    advance(1240);  // 1.2 s of picture after the 40 ms lead
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&splash(), &enter);
    EXPECT_TRUE(enter.isAccepted()) << "does not reach the window";
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(&splash(), &other);
    EXPECT_FALSE(other.isAccepted());
    QTest::keyClick(&splash(), Qt::Key_Escape);
    EXPECT_NEAR(splash().totalDuration(), 1.48, 1e-9);
}

TEST_F(IntroWait, ASecondIntroCancelsTheFirst) {
    int second = 0;
    window->runIntroSplash([&] { ++continued; });
    window->runIntroSplash([&] { ++second; });
    advance(4100);
    EXPECT_EQ(continued, 0);
    EXPECT_EQ(second, 1);
}

// The install row comes once its grace has passed, at the tick's 2 s
// refresh. During the intro it waits for the intro's end: the splash takes
// the window's size, and a taller window would move its logo and name.
TEST_F(Intro, NothingMovesWhenTheInstallRowComesDuringIt) {
    QWidget* row = window->installCableButton->parentWidget();
    ASSERT_TRUE(row->isHidden());
    const int height = window->height();
    struct Frame {
        QRect place;  // the splash in the window
        int windowHeight;
        QImage picture;
    };
    // The intro pinned to each moment of its timeline; at 1.0 s the tick's
    // refresh finds the grace over, or (for the reference) still running.
    auto play = [&](bool graceEnds) {
        std::vector<Frame> frames;
        window->setIntroClock(0.0);
        window->runIntroSplash([] {});
        for (int i = 0; i < 40; ++i) {
            const double at = i * 0.1;
            if (i == 10) {
                window->graceUntilMs = graceEnds ? 1 : QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
                window->refreshCableEndpointState();
            }
            window->setIntroClock(at);
            IntroSplash* splash = window->introSplash;
            if (!splash) break;
            frames.push_back({splash->geometry(), window->height(), splash->grab().toImage()});
        }
        window->setIntroClock(4.0);
        EXPECT_EQ(window->introSplash, nullptr);
        return frames;
    };
    const std::vector<Frame> calm = play(false);
    ASSERT_TRUE(row->isHidden());
    const std::vector<Frame> withRow = play(true);
    ASSERT_EQ(withRow.size(), 40u);
    ASSERT_EQ(calm.size(), withRow.size());
    for (std::size_t i = 0; i < withRow.size(); ++i) {
        EXPECT_EQ(withRow[i].windowHeight, height) << "at " << i * 0.1 << " s";
        EXPECT_EQ(withRow[i].place, calm[i].place) << "at " << i * 0.1 << " s";
        EXPECT_EQ(svtest::differingPixels(withRow[i].picture, calm[i].picture), 0) << "at " << i * 0.1 << " s";
    }
    // The row comes as the intro ends, before what follows it.
    EXPECT_FALSE(row->isHidden());
    EXPECT_EQ(window->height(), height + 48);
}

TEST_F(Intro, InTheTourOnTheVirtualClock) {
    screenReader();  // the steps' voices off; the intro's sound still times the first voice
    start(true);
    ASSERT_NE(window->introSplash, nullptr);
    EXPECT_EQ(window->introSplash->phase, IntroSplash::Pinned);
    const double sound = Sonvari::wavDurationMs(introSoundPath().toStdString()) / 1000.0;
    ASSERT_GT(sound, 0.0);
    EXPECT_NEAR(run().voiceNotBefore, sound, 1e-9);
    runTo(3.9);
    EXPECT_NE(window->introSplash, nullptr);
    EXPECT_FALSE(run().stepsRunning);
    runTo(4.0);
    EXPECT_EQ(window->introSplash, nullptr);
    EXPECT_TRUE(run().stepsRunning);
    EXPECT_EQ(shownIds(), std::vector<std::string>{"00_intro"});

    // A pinned time past the end finishes it at once; Escape from the tour skips it.
    window->endTour(1);
    shown.clear();
    start(true);
    window->tourOverlay->skipRequested();
    runTo(t + 0.3);
    EXPECT_FALSE(run().running) << "a skipped intro ends the tour";
    EXPECT_EQ(run().endReason, 1);
}

}  // namespace
