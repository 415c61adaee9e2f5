// The object inside the host's audio engine: bound to an endpoint, created
// through its registration and called on the endpoint's clock thread, while a
// second process holds the shared block as the desktop program does.
#include <cmath>
#include <cstring>
#include <fstream>

#include "apo/sonvari_apo.h"
#include "engine/shared_memory.h"
#include "platform/com.h"
#include "platform/inproc.h"
#include "platform/scene.h"
#include "platform/time.h"
#include "platform/wav.h"
#include "sv_test.h"

namespace {

// The desktop program's part: creates the block, sends target and on/off the
// way the window does, then holds the block for a while.
SV_CHILD(desktopHoldsBlock) {
    SharedMemory shm;
    if (!shm.createOrOpen(true)) return 3;
    shm.view()->serviceReady = 1;
    WaitForSingleObject(shm.settingsMutex(), 2000);
    shm.view()->settings.target = std::stof(args.at(0));
    shm.view()->settings.enabled = std::stoi(args.at(1));
    shm.view()->settings.sequence += 1;
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&shm.view()->settings.sequence));
    ReleaseMutex(shm.settingsMutex());
    Sleep(static_cast<DWORD>(std::stoi(args.at(2))));
    return 0;
}

double rmsDb(const sv::wav::Audio& a, std::size_t fromFrame, std::size_t toFrame) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = fromFrame * a.channels; i < toFrame * a.channels && i < a.samples.size(); ++i, ++n)
        sum += static_cast<double>(a.samples[i]) * a.samples[i];
    return n ? 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30) : -300.0;
}

class ApoInHost : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        std::filesystem::create_directories(root() / "tmp");
        ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(sv::com::registerServer(svtest::binDir() / "sonvari-apo.so"), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        ::unsetenv("TMPDIR");
        HostRootTest::TearDown();
    }

    // Plays a loud tone through an endpoint (with the object bound or not) and
    // returns the endpoint's recorded output.
    sv::wav::Audio runTone(bool bound, double seconds) {
        const std::string clsid = bound ? sv::guidToString(CLSID_SonvariAPO) : "";
        const std::string text = std::string(R"({"name": "e2e", "duration": )") + std::to_string(seconds) +
                                 R"(, "endpoints": [{"name": "desk", "flow": "render", "friendlyName": "Desk Speakers",
               "format": {"rate": 48000, "channels": 2}, "periodMs": 10)" +
                                 (bound ? R"(, "effect": ")" + clsid + "\"" : std::string()) + R"(}],
             "defaults": {"render": "desk"},
             "applications": [{"name": "Film", "image": "film.exe", "endpoint": "desk",
                               "source": {"type": "tone", "frequency": 997, "level": -8}}],
             "record": [{"endpoint": "desk", "file": "out.wav"}]})";
        std::string error;
        auto scene = sv::audio::parseScene(text, root(), "e2e.json", &error);
        EXPECT_TRUE(scene) << error;
        if (!scene) return {};
        auto result = sv::audio::runScene(*scene);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.recordings.size(), 1u);
        auto audio = result.recordings.empty() ? std::nullopt : sv::wav::read(result.recordings[0], &error);
        EXPECT_TRUE(audio) << error;
        return audio ? *audio : sv::wav::Audio{};
    }
};

TEST_F(ApoInHost, SceneAudioIsNormalisedAndMetersArePublished) {
    auto desktop = svtest::startChild("desktopHoldsBlock", {"-23", "1", "60000"});
    SharedMemory watcher;
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.createOrOpen(false); }, 10000));
    const std::int32_t before = watcher.view()->meter.updateCounter;

    const sv::wav::Audio dry = runTone(false, 6);
    const sv::wav::Audio wet = runTone(true, 6);
    ASSERT_GT(wet.frames(), 5u * 48000u);
    // A tone at -8 LUFS is brought down towards the -23 LUFS target.
    const double dryLast = rmsDb(dry, dry.frames() - 48000, dry.frames());
    const double wetLast = rmsDb(wet, wet.frames() - 48000, wet.frames());
    EXPECT_LT(wetLast, dryLast - 6.0) << "dry " << dryLast << " dB, processed " << wetLast << " dB";
    // The meter area moved about once per 4800 frames.
    const std::int32_t published = watcher.view()->meter.updateCounter - before;
    EXPECT_GE(published, 50);
    EXPECT_LE(published, 70);
    EXPECT_LT(watcher.view()->meter.gain, -3.0f);
    svtest::killChild(desktop);
    svtest::waitChild(desktop);
}

TEST_F(ApoInHost, SwitchedOffTheObjectPassesTheSceneThroughBitForBit) {
    SV_SKIP_UNDER_TSAN("slowed down, the scene's application starts a varying number of periods late, so two runs do not line up");
    auto desktop = svtest::startChild("desktopHoldsBlock", {"-23", "0", "60000"});
    SharedMemory watcher;
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.createOrOpen(false); }, 10000));
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.view()->settings.sequence == 2; }, 10000));
    const sv::wav::Audio dry = runTone(false, 2);
    const sv::wav::Audio wet = runTone(true, 2);
    ASSERT_EQ(dry.samples.size(), wet.samples.size());
    EXPECT_EQ(std::memcmp(dry.samples.data(), wet.samples.data(), dry.samples.size() * sizeof(float)), 0);
    svtest::killChild(desktop);
    svtest::waitChild(desktop);
}

}  // namespace
