#pragma once
// Shared by the window core tests: a scene that plays on the simulated PC in
// the background of a test, with or without the audio processing object.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "apo/sonvari_apo.h"
#include "platform/com.h"
#include "platform/scene.h"
#include "sv_test.h"

namespace svtest {

inline constexpr const char* kSpeakers = "Desk Speakers";

// A scene that plays in the background of the test until the test ends: a
// loud advert and quiet speech on the default speakers, optionally with the
// audio processing object bound to them.
class BackgroundScene {
public:
    BackgroundScene(const std::filesystem::path& root, bool bound) {
        const std::string effect =
            bound ? std::string(R"(, "effect": ")") + sv::guidToString(CLSID_SonvariAPO) + "\"" : std::string();
        const std::string text = std::string(R"({"name": "window", "duration": 120,
            "endpoints": [{"name": "desk", "flow": "render", "friendlyName": ")") + kSpeakers + R"(",
                           "format": {"rate": 48000, "channels": 2}, "periodMs": 10)" + effect + R"(}],
            "defaults": {"render": "desk"},
            "applications": [
              {"name": "Advert", "image": "advert.exe", "endpoint": "desk", "source": {"type": "tone", "frequency": 800, "level": -6}},
              {"name": "Talk", "image": "talk.exe", "endpoint": "desk", "source": {"type": "tone", "frequency": 300, "level": -30}}]})";
        std::string error;
        scene_ = sv::audio::parseScene(text, root, "window.json", &error);
        EXPECT_TRUE(scene_) << error;
        if (!scene_) return;
        thread_ = std::thread([this] {
            // The host's audio engine calls the bound object on this process's threads.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            sv::audio::SceneOptions options;
            options.cancel = &cancel_;
            sv::audio::runScene(*scene_, options);
            CoUninitialize();
        });
    }
    ~BackgroundScene() {
        cancel_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::optional<sv::audio::Scene> scene_;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace svtest
