// The object inside the host's audio engine: bound to an endpoint, created
// through its registration and called on the endpoint's clock thread, while a
// second process holds the shared block as the desktop program does.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "apo/sonvari_apo.h"
#include "engine/shared_memory.h"
#include "platform/audio_devices.h"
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

// The first frame that is not silence (the number of frames when none is).
std::size_t firstSoundFrame(const sv::wav::Audio& a) {
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i] != 0.0f) return i / a.channels;
    return a.frames();
}

// The id of the endpoint with that name, empty when there is none.
std::u16string endpointNamed(std::u16string_view friendlyName) {
    const sv::audio::DeviceState ds = sv::audio::snapshot();
    for (const auto& e : ds.endpoints)
        if (e.friendlyName == friendlyName) return e.id();
    return {};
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
    // The object takes the settings when it is made: they are in the block first.
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.view()->settings.sequence == 2; }, 10000));

    const sv::wav::Audio dry = runTone(false, 6);
    const std::u16string desk = endpointNamed(u"Desk Speakers");
    ASSERT_FALSE(desk.empty());
    const std::int32_t before = watcher.view()->meter.updateCounter;
    const sv::audio::EndpointPlayed playedBefore = sv::audio::endpointPlayed(desk);
    const sv::wav::Audio wet = runTone(true, 6);
    const sv::audio::EndpointPlayed playedAfter = sv::audio::endpointPlayed(desk);
    ASSERT_GT(wet.frames(), 5u * 48000u);
    // A tone at -8 LUFS is brought down towards the -23 LUFS target.
    const double dryLast = rmsDb(dry, dry.frames() - 48000, dry.frames());
    const double wetLast = rmsDb(wet, wet.frames() - 48000, wet.frames());
    EXPECT_LT(wetLast, dryLast - 6.0) << "dry " << dryLast << " dB, processed " << wetLast << " dB";
    // Every period the endpoint played went through the object; a loaded
    // machine plays more of them than the scene records, before and after it.
    const std::uint64_t frames = playedAfter.frames - playedBefore.frames;
    ASSERT_GE(frames, wet.frames());
    EXPECT_EQ((playedAfter.effectPeriods - playedBefore.effectPeriods) * 480u, frames);
    // The meter area moved once per 4800 frames the object processed.
    const std::int32_t published = watcher.view()->meter.updateCounter - before;
    EXPECT_EQ(published, static_cast<std::int32_t>(frames / 4800u)) << frames << " frames processed";
    EXPECT_LT(watcher.view()->meter.gain, -3.0f);
    svtest::killChild(desktop);
    svtest::waitChild(desktop);
}

TEST_F(ApoInHost, SwitchedOffTheObjectPassesTheSceneThroughBitForBit) {
    auto desktop = svtest::startChild("desktopHoldsBlock", {"-23", "0", "60000"});
    SharedMemory watcher;
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.createOrOpen(false); }, 10000));
    ASSERT_TRUE(svtest::waitFor([&] { return watcher.view()->settings.sequence == 2; }, 10000));
    const sv::wav::Audio dry = runTone(false, 2);
    const sv::wav::Audio wet = runTone(true, 2);
    // The application starts a varying number of periods into each run: the
    // two recordings are compared from their first sound on.
    const std::size_t dryStart = firstSoundFrame(dry), wetStart = firstSoundFrame(wet);
    ASSERT_LT(dryStart, dry.frames());
    ASSERT_LT(wetStart, wet.frames());
    const std::size_t frames = std::min(dry.frames() - dryStart, wet.frames() - wetStart);
    ASSERT_GT(frames, 48000u / 2) << "runs starting at frames " << dryStart << " and " << wetStart;
    ASSERT_EQ(dry.channels, wet.channels);
    const std::size_t ch = dry.channels;
    const float* a = dry.samples.data() + dryStart * ch;
    const float* b = wet.samples.data() + wetStart * ch;
    std::size_t firstDifference = 0;
    while (firstDifference < frames * ch && std::memcmp(a + firstDifference, b + firstDifference, sizeof(float)) == 0)
        ++firstDifference;
    EXPECT_EQ(firstDifference, frames * ch) << "first difference at frame " << firstDifference / ch << " of " << frames
                                            << " (runs starting at frames " << dryStart << " and " << wetStart << ")";
    svtest::killChild(desktop);
    svtest::waitChild(desktop);
}

}  // namespace
