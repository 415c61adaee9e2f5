// Scenes: parsing with clear errors, running applications on a schedule
// faster than real time with recordings, the host's WAV playback, and the
// control tool's audio verbs.
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/hostroot.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/scene.h"
#include "platform/wav.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
namespace fs = std::filesystem;

// Fixture for the scene tests; each test runs against the root that root() returns, and scene
// files and recordings are written under it.
class AudioScene : public svtest::HostRootTest {};

// Gives the RMS of the interleaved samples between two times in seconds. The times become sample
// indices as frame times channels, and the end is clamped to the sample count; an empty window
// gives 0. For example, 0.3 s to 0.8 s at 48000 Hz stereo covers samples 28800 to 76800.
double rms(const sv::wav::Audio& a, double from, double to) {
    auto b = static_cast<std::size_t>(from * a.rate) * a.channels;
    auto e = std::min(a.samples.size(), static_cast<std::size_t>(to * a.rate) * a.channels);
    double sum = 0;
    for (std::size_t i = b; i < e; ++i) sum += static_cast<double>(a.samples[i]) * a.samples[i];
    return e > b ? std::sqrt(sum / static_cast<double>(e - b)) : 0;
}

// Each malformed scene must fail to parse, and the error must name the file and the problem.
TEST_F(AudioScene, MalformedScenesAreRejectedNamingTheFileAndTheProblem) {
    struct Case {
        std::string text, problem;
    };
    std::string err;
    // The file starts like a WAV header but has no format chunk, so the reader's error, prefixed
    // with broken.wav, comes through parseScene.
    std::ofstream(root() / "broken.wav") << "RIFF....WAVEjunk";
    for (const auto& c : {
             // Column 21 is the '}' in this text: the '{' is column 1, the quoted key ends at 16,
             // the ':' is 17 and the '[' is 19.
             Case{"{ \"applications\": [ }", "scene.json: line 1 column 21: unexpected character '}'"},
             Case{"[1]", "scene.json: a scene must be a JSON object"},
             Case{R"({"applications": [{"source": {"type": "tone"}, "volume": 2, "stop": 1}]})",
                  "scene.json: application 1: volume must lie between 0 and 1"},
             Case{R"({"applications": [{"source": {"type": "wav", "file": "broken.wav"}, "stop": 1}]})",
                  "broken.wav: no 'fmt ' chunk"},
             Case{R"({"applications": [{"source": {"type": "program", "segments": [{"seconds": 0}]}, "stop": 1}]})",
                  "scene.json: application 1: segment 1: segment seconds must be above 0"},
             Case{R"({"applications": [{"source": {"type": "tone"}}]})",
                  "scene.json: applications without a stop time need a scene \"duration\""},
             Case{R"({"endpoints": [{"flow": "sideways", "name": "x"}]})",
                  "scene.json: endpoint 1: endpoint flow must be \"render\" or \"capture\""},
         }) {
        EXPECT_FALSE(parseScene(c.text, root(), "scene.json", &err)) << c.text;
        EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    }
    // An unknown endpoint name passes parsing; it is resolved only when the scene runs, so the
    // error comes from runScene.
    auto sc = parseScene(R"({"applications": [{"endpoint": "nowhere", "source": {"type": "tone"}, "stop": 1}]})",
                         root(), "scene.json", &err);
    ASSERT_TRUE(sc) << err;
    SceneResult r = runScene(*sc);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("endpoint 'nowhere' is no render endpoint"), std::string::npos) << r.error;
}

// The scene runs in a child: the time scale bends the host clock of the
// whole process, which the other tests of this process must not see.
std::string twoAppsScene() {
    // The player plays alone from 0 to 2 s, both play from 1 to 2 s, and the game plays alone at
    // session volume 0.5 from 2 to 3 s. The last second is silent. The endpoint's volume of 0.5
    // applies to all of it, and the 4 s duration sets the length of the recording.
    std::string text = R"json({
      "name": "two apps",
      "duration": 4,
      "endpoints": [
        {"name": "desk", "flow": "render", "friendlyName": "Desk Speakers (USB Audio)", "formFactor": 1,
         "format": {"rate": 48000, "channels": 2}, "volume": 0.5}
      ],
      "defaults": {"render": "desk"},
      "applications": [
        {"name": "Player", "image": "player.exe", "pid": 4242, "start": 0, "stop": 2,
         "source": {"type": "tone", "frequency": 440, "level": -10.691}},
        {"name": "Game", "image": "game.exe", "pid": 4343, "start": 1, "stop": 3, "volume": 0.5,
         "source": {"type": "program", "segments": [{"kind": "tone", "frequency": 997, "seconds": 10, "level": -10.691}]}}
      ],
      "record": [{"endpoint": "desk", "file": "desk.wav"}]
    })json";
    return text;
}

// The exit code is 2 if the scene does not parse, 1 if the run fails or does not yield exactly one
// recording, and 0 otherwise. The speed of 4 runs the scene's clock at four times real time.
SV_CHILD(audio_scene_two_apps) {
    std::string err;
    auto sc = parseScene(twoAppsScene(), sv::host::root(), "scene.json", &err);
    if (!sc) return 2;
    SceneOptions opt;
    opt.speed = 4;
    SceneResult r = runScene(*sc, opt);
    return r.ok && r.recordings.size() == 1 ? 0 : 1;
}

TEST_F(AudioScene, ApplicationsPlayOnScheduleAndTheOutputIsRecordedFasterThanRealTime) {
    SV_SKIP_UNDER_TSAN("the host clock runs faster than real time, more than code this slowed keeps up with");
    // The child is given a timeout of 60000; any exit code other than 0 fails the test here,
    // before the recording is read.
    ASSERT_EQ(svtest::runChild("audio_scene_two_apps", {}, 60000), 0);
    std::string err;
    auto rec = sv::wav::read(root() / "desk.wav", &err);
    ASSERT_TRUE(rec) << err;
    EXPECT_EQ(rec->rate, 48000u);
    // 4 s at 48000 Hz is 192000 frames; the tolerance of 4800 frames is 0.1 s.
    EXPECT_NEAR(static_cast<double>(rec->frames()), 192000.0, 4800.0);
    // Amplitude 10^(-10/20) = 0.316; master volume 0.5. The windows keep
    // clear of the switching times, which a loaded machine may miss a little.
    const double a = 0.31623 * 0.5;
    // Only the player sounds here, so the RMS is that of a single sine with amplitude a: 0.1581 /
    // 1.414 = 0.1118.
    EXPECT_NEAR(rms(*rec, 0.3, 0.8), a / std::sqrt(2.0), 0.01);
    // The two tones differ in frequency, so their powers add: a²/2 plus (a/2)²/2 gives an RMS of
    // 0.125.
    EXPECT_NEAR(rms(*rec, 1.3, 1.8), std::sqrt(a * a / 2 + a * a / 8), 0.01) << "the game plays at half volume";
    // Only the game sounds here, at half of a: 0.0559.
    EXPECT_NEAR(rms(*rec, 2.3, 2.8), a / 2 / std::sqrt(2.0), 0.01);
    // After 3 s no application plays.
    EXPECT_LT(rms(*rec, 3.4, 3.95), 1e-6);
    // The device state the child changed is visible to this process, so the scene's endpoint and
    // its default setting can be checked after the child has exited.
    DeviceState s = snapshot();
    const Endpoint* desk = nullptr;
    for (const auto& e : s.endpoints)
        if (e.friendlyName == u"Desk Speakers (USB Audio)") desk = &e;
    ASSERT_TRUE(desk);
    // The scene's "defaults" entry made desk the render default, and the first default slot holds
    // its guid.
    EXPECT_EQ(s.defaults[0][0], desk->guid);
}

TEST_F(AudioScene, TheSystemSoundPlayerPlaysIntoTheDefaultEndpointAsTheSystemSoundsSession) {
    svtest::audio::ComScope com;
    sv::wav::Audio a;
    a.rate = 44100;
    a.channels = 1;
    // Half a second of the constant 0.25; in PCM16 this is 8192, which reads back exactly.
    a.samples.assign(44100 / 2, 0.25f);
    ASSERT_TRUE(sv::wav::write(root() / "ding.wav", a, sv::wav::Encoding::Pcm16));
    std::string err;
    // A file that cannot be read is refused up front, with its name in the error.
    EXPECT_FALSE(playSoundFile(root() / "missing.wav", &err));
    EXPECT_NE(err.find("missing.wav: cannot be read"), std::string::npos) << err;
    auto dev = svtest::audio::device(snapshot().endpoints[0].id());
    // The loopback recorder on the first endpoint sees what the player mixes into the default
    // endpoint.
    svtest::audio::Recorder rec(dev.Get(), true);
    ASSERT_TRUE(playSoundFile(root() / "ding.wav", &err)) << err;
    EXPECT_TRUE(soundPlaying());
    EXPECT_TRUE(svtest::waitFor([&] {
        auto s = rec.samples();
        // More than 10000 loopback samples must carry the constant; resampling a constant leaves
        // it unchanged.
        return std::count_if(s.begin(), s.end(), [](float v) { return std::fabs(v - 0.25f) < 1e-4f; }) > 10000;
    }, 20000));
    sv::ComPtr<IAudioSessionManager2> mgr;
    ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf())),
              S_OK);
    sv::ComPtr<IAudioSessionEnumerator> en;
    ASSERT_EQ(mgr->GetSessionEnumerator(en.GetAddressOf()), S_OK);
    int n = 0, system = 0;
    en->GetCount(&n);
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        sv::ComPtr<IAudioSessionControl2> c2;
        en->GetSession(i, c.GetAddressOf());
        c.As(&c2);
        // Counts the sessions that answer S_OK to IsSystemSoundsSession; the player must create
        // exactly one such session.
        system += c2->IsSystemSoundsSession() == S_OK;
    }
    EXPECT_EQ(system, 1);
    // soundPlaying turns false once the half second has played.
    EXPECT_TRUE(svtest::waitFor([] { return !soundPlaying(); }, 20000));
    stopSound();
}

// The control tool in a child process of its own, so that a test can signal it.
SV_CHILD(controlTool) {
    // argv is the tool's path followed by the child's arguments, ending with the nullptr that
    // execv requires.
    const std::string tool = (svtest::binDir() / "sonvari-host").string();
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    // Reached only when execv returns, which it does only if the tool could not be started.
    return 99;
}

// A simulated process counts as running while it can be opened and its exit code is still
// STILL_ACTIVE.
bool simulatedProcessRuns(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

// The run command's demonstration: a scene played again and again until the
// program ends, which stops it with SIGTERM; its applications leave the PC.
TEST_F(AudioScene, ALoopedSceneRepeatsUntilItIsTerminated) {
    // Above the largest pid Linux hands out: a real process of that number
    // would be opened in its stead.
    constexpr DWORD kPlayer = 5000001;
    // The application has no stop time, so it runs for the scene's 0.2 s duration in each round.
    std::ofstream(root() / "loop.json")
        << R"json({"duration": 0.2, "applications": [{"image": "loop.exe", "pid": 5000001, "source": {"type": "tone"}}],
              "record": [{"endpoint": "Speakers (Realtek(R) Audio)", "file": "loop.wav"}]})json";
    svtest::Child tool = svtest::startChild("controlTool", {"scene", "run", (root() / "loop.json").string(), "--loop"});
    // Each round writes its recording anew: a second one shows the loop.
    ASSERT_TRUE(svtest::waitFor([&] { return fs::exists(root() / "loop.wav"); }, 20000));
    std::error_code ec;
    // The first round's write time; a later, different time shows that a further round wrote the
    // file again.
    const auto first = fs::last_write_time(root() / "loop.wav", ec);
    ASSERT_TRUE(svtest::waitFor([&] { return fs::last_write_time(root() / "loop.wav", ec) != first; }, 20000));
    ASSERT_TRUE(svtest::waitFor([] { return simulatedProcessRuns(kPlayer); }, 20000));
    // The loop must end on SIGTERM with exit code 0, and its simulated process must be gone
    // afterwards.
    svtest::killChild(tool, SIGTERM);
    EXPECT_EQ(svtest::waitChild(tool), 0);
    EXPECT_FALSE(simulatedProcessRuns(kPlayer));
}

// The scene the run command plays: a quiet podcast, a loud advert, music in
// between, one after the other. Their loudness is read from the programmes
// (mean power over a repetition), since a recording played faster than real
// time on a busy machine may drop a few periods and shift the parts.
TEST_F(AudioScene, TheDemoSceneIsQuietSpeechThenALoudAdvertThenMusic) {
    // The demo scene is loaded from the source tree, not the test root, so this checks the shipped
    // file.
    const fs::path demo = fs::path(SV_SOURCE_DIR) / "scripts" / "demo-scene.json";
    std::string error;
    auto scene = loadScene(demo, &error);
    ASSERT_TRUE(scene) << error;
    ASSERT_EQ(scene->apps.size(), 3u);
    // The mean level weights each segment's power, 10^(level/10), by its length, and divides by
    // the total time including silences. For example, 1 s at -20 dB plus 1 s of silence gives
    // 10·log10(0.01/2) = -23 dB.
    auto meanDb = [](const SceneApp& app) {
        double energy = 0, seconds = 0;
        for (const SceneSegment& s : app.source.segments) {
            if (s.kind != "silence") energy += std::pow(10.0, s.level / 10) * s.seconds;
            seconds += s.seconds;
        }
        return 10 * std::log10(energy / seconds);
    };
    const SceneApp &speech = scene->apps[0], &advert = scene->apps[1], &music = scene->apps[2];
    // The parts must not overlap: each starts at or after the previous one stops.
    EXPECT_LE(speech.stop, advert.start);
    EXPECT_LE(advert.stop, music.start);
    EXPECT_GT(meanDb(advert) - meanDb(speech), 15);
    EXPECT_GT(meanDb(music) - meanDb(speech), 5);
    EXPECT_GT(meanDb(advert) - meanDb(music), 5);
}

TEST_F(AudioScene, AnApplicationOnTheDefaultDeviceFollowsItWhenItChanges) {
    // The first id of the pair is the cable's render side; it does not become the default until
    // setDefault below.
    const std::u16string cableId = addCablePair().first;
    const std::string text = R"json({"name": "follow", "duration": 60,
        "applications": [
          {"name": "Player", "pid": 7001, "endpoint": "default", "source": {"type": "tone", "frequency": 500, "level": -20}},
          {"name": "Pinned", "pid": 7002, "endpoint": "Speakers (Realtek(R) Audio)",
           "source": {"type": "tone", "frequency": 700, "level": -20}}]})json";
    std::string error;
    auto scene = parseScene(text, root(), "follow.json", &error);
    ASSERT_TRUE(scene) << error;
    // The scene's duration is 60 s, but setting cancel ends runScene early so that the thread can
    // be joined.
    std::atomic<bool> cancel{false};
    std::thread player([&] {
        SceneOptions options;
        options.cancel = &cancel;
        runScene(*scene, options);
    });
    // Lists an endpoint's sessions through the control tool's "sessions" verb and returns what it
    // printed.
    auto sessionsOf = [](const char* endpoint) {
        std::string out;
        svtest::runProgram(svtest::binDir() / "sonvari-host", {"sessions", endpoint}, &out);
        return out;
    };
    const char* cable = "CABLE Input (VB-Audio Virtual Cable)";
    // While the speakers are the default, the follower's session is there and not on the cable.
    EXPECT_TRUE(svtest::waitFor([&] { return sessionsOf("Speakers (Realtek(R) Audio)").find("pid 7001") != std::string::npos; }));
    EXPECT_EQ(sessionsOf(cable).find("pid 7001"), std::string::npos);

    // Only the console role moves to the cable; the default-following application must move its
    // session after it.
    ASSERT_TRUE(setDefault(Flow::Render, eConsole, cableId));
    EXPECT_TRUE(svtest::waitFor([&] { return sessionsOf(cable).find("pid 7001") != std::string::npos; }));
    EXPECT_EQ(sessionsOf(cable).find("pid 7002"), std::string::npos) << "an application on a named device stays";
    cancel = true;
    player.join();
}

// The tool exits with 0 on success, 1 when a scene file fails to parse, and 2 for an unknown
// endpoint name.
TEST_F(AudioScene, ControlToolVerbs) {
    auto tool = svtest::binDir() / "sonvari-host";
    std::string out;
    ASSERT_EQ(svtest::runProgram(tool, {"endpoint", "add", "cable"}, &out), 0) << out;
    ASSERT_EQ(svtest::runProgram(tool, {"default", "set", "CABLE Input (VB-Audio Virtual Cable)", "console"}, &out), 0)
        << out;
    ASSERT_EQ(svtest::runProgram(tool, {"devices"}, &out), 0) << out;
    // Only the console role was moved, so the speakers keep the multimedia and communications
    // roles.
    EXPECT_NE(out.find("CABLE Input (VB-Audio Virtual Cable)  [default: console]"), std::string::npos) << out;
    EXPECT_NE(out.find("Speakers (Realtek(R) Audio)  [default: multimedia,communications]"), std::string::npos) << out;
    ASSERT_EQ(svtest::runProgram(tool, {"endpoint", "state", "Speakers (Realtek(R) Audio)", "unplugged"}, &out), 0);
    // The first endpoint in the snapshot is the speakers, which the state verb just unplugged.
    EXPECT_EQ(snapshot().endpoints[0].state, kStateUnplugged);
    ASSERT_EQ(svtest::runProgram(tool, {"apo", "bind", "{6E0B2C1A-8F3D-4B7E-9A21-5C4D3E2F1A0B}", "CABLE Input (VB-Audio Virtual Cable)"},
                                 &out),
              0)
        << out;
    // The bound effect CLSID must show on the endpoint that the snapshot finds under this id.
    EXPECT_EQ(snapshot().find("{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}")->effectClsid,
              "{6E0B2C1A-8F3D-4B7E-9A21-5C4D3E2F1A0B}");
    std::ofstream(root() / "bad.json") << "{\"duration\": }";
    EXPECT_EQ(svtest::runProgram(tool, {"scene", "run", (root() / "bad.json").string()}, &out), 1);
    // In the file's text the '}' is column 14: the quoted key ends at 11, ':' is 12 and the space
    // is 13.
    EXPECT_NE(out.find("bad.json: line 1 column 14"), std::string::npos) << out;
    std::ofstream(root() / "short.json")
        << R"json({"duration": 0.5, "applications": [{"source": {"type": "noise", "level": -30}, "stop": 0.5}],
              "record": [{"endpoint": "CABLE Input (VB-Audio Virtual Cable)", "file": "out.wav"}]})json";
    // The 0.5 s scene runs at five times real speed and records the cable's output into out.wav.
    ASSERT_EQ(svtest::runProgram(tool, {"scene", "run", (root() / "short.json").string(), "--speed", "5"}, &out), 0)
        << out;
    EXPECT_NE(out.find("recording: " + (root() / "out.wav").string()), std::string::npos) << out;
    ASSERT_EQ(svtest::runProgram(tool, {"sessions", "CABLE Input (VB-Audio Virtual Cable)"}, &out), 0) << out;
    // The scene's application gives no pid, and the cable's session list shows pid 20000 for it
    // after the run.
    EXPECT_NE(out.find("pid 20000"), std::string::npos) << out;
    EXPECT_EQ(svtest::runProgram(tool, {"endpoint", "state", "nothing", "active"}, &out), 2);
}

}  // namespace
