// The built program on the simulated PC, each run in a host root of its own:
// who carries the audio (the audio processing object bound to the speakers,
// or the program's fallback engine), when the fallback starts and ends, and
// what the settings sent to the shared block look like.
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "apo/sonvari_apo.h"
#include "engine/shared_memory.h"
#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/inproc.h"
#include "platform/kernel.h"
#include "platform/scene.h"
#include "platform/time.h"
#include "tests/app/program_runner.h"
#include "tests/ui/window_core_support.h"

namespace {

using svtest::countOf;

namespace fs = std::filesystem;
using svtest::Running;
using svtest::BackgroundScene;
using svtest::kSpeakers;



class WindowProgram : public svtest::Program {
protected:
    std::string log() const { return svtest::slurp(logPath()); }
    bool waitForLog(const std::string& needle, int timeoutMs = 30000) {
        return svtest::waitFor([&] { return log().find(needle) != std::string::npos; }, timeoutMs);
    }
    std::string host(const std::vector<std::string>& args) {
        std::string out;
        svtest::runProgram(svtest::binDir() / "sonvari-host", args, &out);
        return out;
    }
    // The volume that the sessions list shows for an application's image.
    float sessionVolume(const std::string& image) {
        const std::string out = host({"sessions", kSpeakers});
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(image) == std::string::npos) continue;
            const std::size_t at = line.find("volume ");
            if (at != std::string::npos) return std::stof(line.substr(at + 7));
        }
        return -1.0f;
    }
};

const char* const kFallbackLine =
    "No APO meter updates for ~5 s and APO was never active \xE2\x80\x94 starting AudioEngine fallback";

TEST_F(WindowProgram, WithoutTheObjectTheFallbackStartsOnceAndLowersTheLoudApplication) {
    BackgroundScene scene(root(), false);
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    ASSERT_TRUE(waitForLog(kFallbackLine));
    // The engine takes over and regulates the loud application's session.
    EXPECT_TRUE(svtest::waitFor([&] { return log().find("ENGINE: lufsI=") != std::string::npos; }, 30000));
    EXPECT_TRUE(svtest::waitFor(
        [&] {
            const float v = sessionVolume("advert.exe");
            return v >= 0.0f && v < 0.99f;
        },
        40000))
        << host({"sessions", kSpeakers});
    EXPECT_EQ(countOf(log(), kFallbackLine), 1);

    // The object appears: it publishes into the block, and the fallback goes.
    SharedMemory block;
    ASSERT_TRUE(block.createOrOpen(false));
    std::atomic<bool> publishing{true};
    std::thread object([&] {
        while (publishing) {
            InterlockedIncrement(block.updateCounterWord());
            Sleep(50);
        }
    });
    const bool stopped = waitForLog("APO is producing data \xE2\x80\x94 stopping AudioEngine fallback");
    publishing = false;
    object.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(countOf(log(), kFallbackLine), 1);
}

TEST_F(WindowProgram, TheBoundObjectCarriesTheAudioAndTheFallbackNeverStarts) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(sv::com::registerServer(svtest::binDir() / "sonvari-apo.so"), S_OK);
    {
        BackgroundScene scene(root(), true);
        Running p({"--minimized"});
        ASSERT_TRUE(waitForStart(p.pid()));
        // The window reads what the object publishes into the block.
        SharedMemory block;
        ASSERT_TRUE(svtest::waitFor([&] { return block.createOrOpen(false); }, 10000));
        const std::int32_t first = block.view()->meter.updateCounter;
        EXPECT_TRUE(svtest::waitFor([&] { return block.view()->meter.updateCounter != first; }, 15000));
        // The tick logs its copy of the block on the 1st and the 51st copy:
        // past the 51st tick there is still no fallback engine.
        ASSERT_TRUE(svtest::waitFor([&] { return countOf(log(), "SharedMem: magic=") >= 2; }, 30000));
        const std::string text = log();
        EXPECT_EQ(text.find("starting AudioEngine fallback"), std::string::npos) << text;
        EXPECT_EQ(text.find("ENGINE: lufsI="), std::string::npos);
        EXPECT_GT(block.view()->meter.lufs, -70.0f);
        // The object's loudness is what the window's log copy shows.
        EXPECT_NE(text.find("SharedMem: magic=0x5f1c2d3e serviceReady=1"), std::string::npos) << text;
    }
    CoUninitialize();
}

TEST_F(WindowProgram, ACablePresentAtStartStartsTheEngineInCableModeAtOnce) {
    host({"endpoint", "add", "cable"});
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    ASSERT_TRUE(waitForLog("STARTUP_CABLE_PROBE: endpoint=present installerHandoff=no"));
    EXPECT_TRUE(waitForLog("VB-CABLE route available at startup - starting AudioEngine immediately"));
    EXPECT_TRUE(waitForLog("CABLE_MODE: ACTIVE"));
    EXPECT_EQ(log().find(kFallbackLine), std::string::npos);
}

TEST_F(WindowProgram, TheStoredModeReachesTheBlockAtStart) {
    host({"reg", "set", "HKCU\\Software\\Sonvari\\Sonvari", "normMode", "REG_DWORD", "2"});
    Running p({"--minimized"});
    ASSERT_TRUE(waitForStart(p.pid()));
    SharedMemory block;
    ASSERT_TRUE(svtest::waitFor([&] { return block.createOrOpen(false); }, 10000));
    // The object regulates to the user's mode from the start, not to the
    // target a new block is created with.
    ASSERT_TRUE(svtest::waitFor([&] { return block.view()->settings.sequence >= 2; }, 10000));
    EXPECT_EQ(block.view()->settings.target, -18.0f);
    EXPECT_EQ(block.view()->settings.enabled, 1);
    EXPECT_EQ(block.view()->settings.mode, 0);
    EXPECT_EQ(block.view()->settings.sequence % 2, 0);
}

}  // namespace
