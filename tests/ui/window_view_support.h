#pragma once
// The main window in a test: a fresh host root, the window built as the
// program builds it, its tick stopped so that only the test moves it.
#include <QCoreApplication>
#include <QSettings>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/qt/settings.h"
#include "platform/tray_record.h"
#include "sv_test.h"
#include "tests/ui/widgets_support.h"
#include "windows/window/user_window.h"

namespace svtest {

// The view the window shows at its next start; an absent value starts the
// window, as a stored "window" does.
inline QString lastModeSetting() {
    return appSettings().value(QStringLiteral("ui/lastMode"), QStringLiteral("window")).toString();
}

// The user of these tests has answered the cable offer already: its modal
// dialog 2.5 s after the start would hold up every test that runs that long.
// They have seen the first-start tour too, which would cover the window.
inline void declineCableOffer() {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    settings.setValue(QStringLiteral("cableOfferShown"), true);
    settings.setValue(QStringLiteral("tour/seenVersion"), QStringLiteral("2.6.50"));
}

// ... and has been through the onboarding and answered the consent question
// (no to every tier), whose modal dialogs would wait for a click.
inline void answerFirstStartQuestions() {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    for (const char* key : {"onboardingDone", "surveyDone", "volumeTipShown", "newsShown_v260", "telemetry/dialogShown"})
        settings.setValue(QLatin1String(key), true);
    settings.setValue(QStringLiteral("telemetry/consentVersion"), QStringLiteral("2.0"));
}

class WindowViewTest : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ensureQtApp();
        declineCableOffer();
        answerFirstStartQuestions();
        window = std::make_unique<UserWindow>();
        if (window->tickTimer) window->tickTimer->stop();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        window.reset();
        HostRootTest::TearDown();
    }

    // The tray record's events of one kind, each as its values joined by "|".
    static std::vector<std::string> trayEvents(const std::string& kind) {
        QCoreApplication::processEvents();  // menu changes are recorded from the event loop
        std::vector<std::string> out;
        for (const sv::host::TrayEvent& e : sv::host::trayRecord()) {
            if (e.kind != kind) continue;
            std::string line;
            for (const std::string& v : e.values) line += (line.empty() ? "" : "|") + v;
            out.push_back(line);
        }
        return out;
    }
    static std::string lastTrayEvent(const std::string& kind) {
        const auto events = trayEvents(kind);
        return events.empty() ? std::string() : events.back();
    }

    std::unique_ptr<UserWindow> window;
};

// The window with COM on the GUI thread, as the program's start-up gives it.
class WindowWithComTest : public WindowViewTest {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        WindowViewTest::SetUp();
    }
    void TearDown() override {
        WindowViewTest::TearDown();
        CoUninitialize();
    }
};

// The window made by the test when it is ready for it, in the program's
// settings store and with COM on the GUI thread; the test runs the ticks.
class WindowOnDemandTest : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ensureQtApp();
        sv::qt::installRegistrySettingsFormat();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        declineCableOffer();
        answerFirstStartQuestions();
    }
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        CoUninitialize();
        HostRootTest::TearDown();
    }
    // The window with its timer stopped.
    UserWindow& open() {
        window = std::make_unique<UserWindow>();
        window->tickTimer->stop();
        return *window;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) window->runTick();
    }
    // The console render default's endpoint GUID.
    static std::string defaultRender() {
        return sv::audio::snapshot().defaults[static_cast<int>(sv::audio::Flow::Render)][0];
    }

    std::unique_ptr<UserWindow> window;
};

}  // namespace svtest
