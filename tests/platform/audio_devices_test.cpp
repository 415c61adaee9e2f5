// The shared endpoint store: a fresh PC, persistence across processes, change
// reports, defaults that follow removals, and the WAV reader/writer.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/hostroot.h"
#include "platform/wav.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;

class AudioDevices : public svtest::HostRootTest {};

TEST_F(AudioDevices, FreshRootIsOneSpeakerAndOneMicrophone) {
    DeviceState s = snapshot();
    ASSERT_EQ(s.endpoints.size(), 2u);
    const Endpoint& spk = s.endpoints[0];
    const Endpoint& mic = s.endpoints[1];
    EXPECT_EQ(spk.flow, Flow::Render);
    EXPECT_EQ(mic.flow, Flow::Capture);
    EXPECT_EQ(spk.id().substr(0, 17), u"{0.0.0.00000000}.");
    EXPECT_EQ(mic.id().substr(0, 17), u"{0.0.1.00000000}.");
    EXPECT_EQ(spk.id().size(), 17u + 38u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(s.defaults[0][r], spk.guid);
        EXPECT_EQ(s.defaults[1][r], mic.guid);
    }
    EXPECT_TRUE(std::filesystem::exists(root() / "audio" / "devices.json"));
    auto parsed = parseEndpointId(spk.id());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->guid, spk.guid);
    EXPECT_FALSE(parseEndpointId(u"{0.0.0.00000000}.{B3F8FA53-0004-438E-9003-51A46E139BFC}"))
        << "ids compare exactly; ours are lower-case";
    EXPECT_FALSE(parseEndpointId(u"speakers"));
}

SV_CHILD(audio_set_default) {
    auto ids = addCablePair();
    return setDefault(Flow::Render, std::stoi(args.at(0)), ids.first) ? 0 : 1;
}

TEST_F(AudioDevices, ChangesByAnotherProcessAreSeenAndReported) {
    std::mutex m;
    std::vector<DeviceChange> seen;
    std::atomic<bool> onHostThread{true};
    int token = addListener([&](const DeviceChange& c) {
        if (!onWatcherThread()) onHostThread = false;
        std::lock_guard lock(m);
        seen.push_back(c);
    });
    ASSERT_EQ(svtest::runChild("audio_set_default", {"1"}), 0);
    DeviceState s = snapshot();
    ASSERT_EQ(s.endpoints.size(), 4u);
    EXPECT_EQ(s.defaults[0][1], "{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}");
    EXPECT_NE(s.defaults[0][0], s.defaults[0][1]);
    EXPECT_TRUE(svtest::waitFor([&] {
        std::lock_guard lock(m);
        int added = 0, defaults = 0;
        for (auto& c : seen) {
            added += c.kind == DeviceChange::Kind::Added;
            defaults += c.kind == DeviceChange::Kind::DefaultChanged && c.role == 1 && c.flow == Flow::Render &&
                        c.id == u"{0.0.0.00000000}.{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}";
        }
        return added == 2 && defaults == 1;
    }));
    removeListener(token);
    EXPECT_TRUE(onHostThread);
}

// Another process that uses the device state without changing it: reads
// it, writes a volume it already has, and runs a watcher of its own that
// ends with the process.
SV_CHILD(audio_quiet_visitor) {
    DeviceState s = snapshot();
    if (!setVolume(s.endpoints.at(0).id(), s.endpoints.at(0).volume)) return 1;
    int token = addListener([](const DeviceChange&) {});
    if (!svtest::waitFor([] { return watcherActivity().sleeping; }, 20000)) return 2;
    removeListener(token);
    return 0;
}

// The watcher sleeps until the state changes: nothing but a change made by
// some process of the root (a child of the test or the control tool) wakes
// it, and each change reaches the listener.
TEST_F(AudioDevices, TheWatcherSleepsUntilAProcessOfTheRootChangesTheState) {
    std::mutex m;
    std::vector<float> volumes;
    int token = addListener([&](const DeviceChange& c) {
        std::lock_guard lock(m);
        if (c.kind == DeviceChange::Kind::VolumeChanged) volumes.push_back(c.volume);
    });
    const auto heard = [&](float v) {
        return svtest::waitFor(
            [&] {
                std::lock_guard lock(m);
                return !volumes.empty() && std::fabs(volumes.back() - v) < 1e-6f;
            },
            20000);
    };
    ASSERT_TRUE(svtest::waitFor([] { return watcherActivity().sleeping; }));
    const std::uint64_t asleep = watcherActivity().wakeups;
    ASSERT_EQ(svtest::runChild("audio_quiet_visitor"), 0);
    // Long enough for a watcher that polls to wake many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(watcherActivity().wakeups, asleep) << "woken without a change";
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(volumes.empty());
    }

    const std::string speakers = snapshot().endpoints.at(0).guid;
    const std::filesystem::path tool = svtest::binDir() / "sonvari-host";
    struct Change {
        const char* by;
        std::function<int()> make;
        float volume;
    };
    const Change changes[] = {
        {"a child of the test", [] { return svtest::runChild("audio_set_volume", {"0.25"}); }, 0.25f},
        {"the control tool",
         [&] { return svtest::runProgram(tool, {"endpoint", "volume", speakers, "0.5"}, nullptr); }, 0.5f},
    };
    for (const auto& c : changes) {
        ASSERT_TRUE(svtest::waitFor([] { return watcherActivity().sleeping; })) << c.by;
        ASSERT_EQ(c.make(), 0) << c.by;
        EXPECT_TRUE(heard(c.volume)) << c.by;
    }
    removeListener(token);
}

// A process's end stops its watcher: asleep without a deadline, it must wake
// at once, or the process would never end.
SV_CHILD(audio_watch_and_end) {
    addListener([](const DeviceChange&) {});
    return svtest::waitFor([] { return watcherActivity().sleeping; }, 20000) ? 0 : 2;
}

TEST_F(AudioDevices, AProcessEndsWhileItsWatcherSleeps) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(svtest::runChild("audio_watch_and_end"), 0) << i;
}

// Each test points the process at another root: the watcher leaves the old
// root's state and reports the changes of the new one, even when another
// process makes that state first.
TEST_F(AudioDevices, TheWatcherFollowsTheProcessToAnotherRoot) {
    std::atomic<int> volumeChanges{0};
    int token = addListener([&](const DeviceChange& c) {
        if (c.kind == DeviceChange::Kind::VolumeChanged) ++volumeChanges;
    });
    ASSERT_TRUE(svtest::waitFor([] { return watcherActivity().sleeping; }));
    const std::uint64_t before = watcherActivity().wakeups;
    svtest::TempDir other;
    sv::host::setRoot(other.path());
    ASSERT_EQ(svtest::runChild("audio_quiet_visitor"), 0);
    // Once it sleeps on the new root's counter it has taken that state in.
    ASSERT_TRUE(svtest::waitFor([&] {
        WatcherActivity a = watcherActivity();
        return a.wakeups > before && a.sleeping && !a.polling;
    }));
    ASSERT_EQ(svtest::runChild("audio_set_volume", {"0.75"}), 0);
    EXPECT_TRUE(svtest::waitFor([&] { return volumeChanges.load() == 1; }, 20000));
    EXPECT_NEAR(snapshot().endpoints.at(0).volume, 0.75f, 1e-6f);
    removeListener(token);
    sv::host::setRoot(root());
    EXPECT_EQ(volumeChanges.load(), 1);
}

SV_CHILD(audio_set_volume) {
    return setVolume(snapshot().endpoints.at(0).id(), std::stof(args.at(0))) ? 0 : 1;
}

// Readers keep the parsed state; a write by another process must still be
// seen at once, even when the file's time stamp does not move (coarse file
// system clocks) and the new text is as long as the old.
TEST_F(AudioDevices, EveryWriteOfAnotherProcessIsSeenEvenWithinOneTimeStamp) {
    auto file = root() / "audio" / "devices.json";
    ASSERT_NEAR(snapshot().endpoints.at(0).volume, 1.0f, 1e-6f);
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    for (const char* v : {"0.25", "0.75", "0.25", "0.50", "0.75"}) {
        ASSERT_EQ(svtest::runChild("audio_set_volume", {v}), 0) << v;
        timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        EXPECT_NEAR(snapshot().endpoints.at(0).volume, std::stof(v), 1e-6f) << v;
        EXPECT_NEAR(snapshot().endpoints.at(0).volume, std::stof(v), 1e-6f) << v << ", read again";
    }
}

TEST_F(AudioDevices, RemovingOrDisablingTheDefaultMovesTheDefaultAlong) {
    auto cable = addCablePair();
    DeviceState s = snapshot();
    std::u16string speakers = s.endpoints[0].id();
    ASSERT_TRUE(setEndpointState(speakers, kStateUnplugged));
    s = snapshot();
    EXPECT_EQ(s.defaults[0][0], "{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}");
    ASSERT_TRUE(removeEndpoint(cable.first));
    s = snapshot();
    EXPECT_EQ(s.defaults[0][0], "") << "no active render endpoint is left";
    EXPECT_FALSE(setDefault(Flow::Render, 0, speakers)) << "an unplugged endpoint cannot become the default";
    ASSERT_TRUE(setEndpointState(speakers, kStateActive));
    EXPECT_EQ(snapshot().defaults[0][2], s.endpoints[0].guid);
    EXPECT_FALSE(setEndpointState(speakers, 3)) << "not a device state";
}

TEST_F(AudioDevices, MalformedStateFileKeepsTheLastGoodState) {
    DeviceState s = snapshot();
    ASSERT_TRUE(sv::host::writeFileAtomic(root() / "audio" / "devices.json", "{ \"endpoints\": [ {\"guid\": 5 "));
    DeviceState again = snapshot();
    EXPECT_EQ(again.endpoints.size(), s.endpoints.size());
    auto log = sv::host::readFile(root() / "host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("audio/devices.json: line 1"), std::string::npos) << *log;
}

TEST(Wav, RoundTripsEveryEncodingAndNamesTheProblemOfBadFiles) {
    svtest::TempDir dir;
    sv::wav::Audio a;
    a.rate = 44100;
    a.channels = 2;
    for (int i = 0; i < 441; ++i) {
        float v = 0.5f * std::sin(i * 0.1f);
        a.samples.push_back(v);
        a.samples.push_back(-v);
    }
    for (auto enc : {sv::wav::Encoding::Pcm16, sv::wav::Encoding::Pcm24, sv::wav::Encoding::Float32}) {
        auto file = dir.path() / "t.wav";
        ASSERT_TRUE(sv::wav::write(file, a, enc));
        std::string err;
        auto back = sv::wav::read(file, &err);
        ASSERT_TRUE(back) << err;
        EXPECT_EQ(back->rate, 44100u);
        EXPECT_EQ(back->channels, 2);
        ASSERT_EQ(back->samples.size(), a.samples.size());
        double tol = enc == sv::wav::Encoding::Pcm16 ? 1.0 / 32768 : 1e-6;
        for (std::size_t i = 0; i < a.samples.size(); ++i) ASSERT_NEAR(back->samples[i], a.samples[i], tol) << i;
    }
    struct Bad {
        std::string bytes, problem;
    };
    std::string good = sv::wav::encode(a, sv::wav::Encoding::Pcm16);
    std::string noData = good.substr(0, 36);
    std::string badFmt = good;
    badFmt[20] = 7;  // a compressed tag
    for (const auto& b : {Bad{"hello", "not a RIFF/WAVE file"}, Bad{noData, "no 'data' chunk"},
                          Bad{badFmt, "sample format (tag 7"}}) {
        std::string err;
        EXPECT_FALSE(sv::wav::parse(b.bytes, "bad.wav", &err));
        EXPECT_NE(err.find("bad.wav: " + b.problem), std::string::npos) << err;
    }
}

}  // namespace
