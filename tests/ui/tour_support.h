#pragma once
// The main window with a tour driven by the test on the virtual clock: each
// frame moves the clock by 33 ms and runs the tour's tick, noting the steps
// shown and the sounds started.
#include <QCoreApplication>
#include <QFileInfo>
#include <QPushButton>
#include <string>
#include <utility>
#include <vector>

#include "platform/sound.h"
#include "platform/sysparams.h"
#include "tests/ui/window_view_support.h"
#include "windows/tour/tour_overlay.h"
#include "windows/tour/tour_overlay_impl.h"
#include "windows/tour/tour_run.h"

namespace svtest {

// One step as it began: its id, start and length, bubble delay (s).
struct ShownStep {
    std::string id;
    double start = 0.0;
    double length = 0.0;
    double bubble = 0.0;
};

class TourWindowTest : public WindowViewTest {
protected:
    void SetUp() override {
        previousVersion_ = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
        WindowViewTest::SetUp();
    }
    void TearDown() override {
        WindowViewTest::TearDown();
        PlaySoundW(nullptr, nullptr, 0);
        QCoreApplication::setApplicationVersion(previousVersion_);
    }

    template <typename Change>
    static void hostSettings(Change change) {
        sv::host::SystemParameters p = sv::host::systemParameters();
        change(p);
        ASSERT_TRUE(sv::host::setSystemParameters(p));
    }
    // The screen reader turns the voices off: every bubble has a Next button.
    static void screenReader() {
        hostSettings([](sv::host::SystemParameters& p) { p.screenReader = true; });
    }

    TourRun& run() { return *window->tourRun; }
    TourOverlay& overlay() { return *window->tourOverlay; }

    void start(bool intro) {
        t = 0.0;
        window->setTourClock(0.0);
        window->startTour(intro);
        note();
    }
    // Moves the virtual clock to `to` (s) in 33 ms frames.
    void runTo(double to) {
        while (t + 1e-9 < to) {
            t = std::min(t + 0.033, to);
            frame();
        }
    }
    void frame() {
        window->setTourClock(t);
        window->tourTick();
        note();
    }
    // The next step, as the Next button gives it.
    void next() {
        window->tourNextStep();
        note();
    }
    // Skips to the step with this id.
    void skipTo(const std::string& id) {
        while (run().stepsRunning && run().steps[static_cast<std::size_t>(run().stepIndex)]->id != id) next();
    }
    // The install row, as the tick shows it on a PC without the cable.
    void showInstallRow() { window->installCableButton->parentWidget()->show(); }
    // Runs until the tour has ended (at most `limit` seconds of tour time).
    void runToEnd(double limit = 120.0) {
        while (run().running && t < limit) {
            t += 0.033;
            frame();
        }
    }
    void note() {
        TourRun& r = run();
        if (r.stepsRunning && r.stepIndex >= 0 && r.stepIndex < static_cast<int>(r.steps.size())) {
            const std::string id = r.steps[static_cast<std::size_t>(r.stepIndex)]->id;
            if (shown.empty() || shown.back().id != id || r.stepStart != shown.back().start)
                shown.push_back({id, r.stepStart, r.stepEnd - r.stepStart, r.bubbleDelay});
        }
        const std::string sound = sv::host::currentSound();
        if (!sound.empty() && sound != lastSound_) sounds.emplace_back(t, QFileInfo(QString::fromStdString(sound)).fileName().toStdString());
        lastSound_ = sound;
    }
    std::vector<std::string> shownIds() const {
        std::vector<std::string> ids;
        for (const ShownStep& s : shown) ids.push_back(s.id);
        return ids;
    }
    // Paints the overlay into a transparent picture (this also lays out its
    // clickable buttons, as a paint on screen does).
    QImage paintOverlay() {
        QImage image(overlay().size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        overlay().render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    double t = 0.0;
    std::vector<ShownStep> shown;
    std::vector<std::pair<double, std::string>> sounds;

private:
    QString previousVersion_;
    std::string lastSound_;
};

}  // namespace svtest
