#pragma once
// Scenes: a JSON file that sets up the simulated PC's endpoints and defaults,
// plays simulated applications into them on a schedule and records the final
// output of chosen render endpoints to WAV files. The format is described in
// platform/README.md. A time scale lets long scenes run faster than real time.
//
// Also the host's own playback of a WAV file (the system sound player plays
// through it into the default render endpoint).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_devices.h"

namespace sv::audio {

struct SceneSegment {
    double seconds = 1;
    double level = -23;  // LUFS for tones, dBFS RMS for noise; -inf (or <= -150) for silence
    std::string kind = "tone";  // "tone", "noise" or "silence"
    double frequency = 1000;
};

struct SceneSource {
    std::string type = "tone";  // "wav", "tone", "noise", "program"
    std::filesystem::path file;  // wav
    bool loop = true;            // wav
    double frequency = 1000;     // tone
    double level = -23;          // tone (LUFS), noise (dBFS RMS)
    std::vector<SceneSegment> segments;  // program (repeats)
};

struct SceneApp {
    std::string name;
    std::u16string image = u"app.exe";
    std::uint32_t pid = 0;
    std::string endpoint;  // reference; empty = default console render endpoint
    SceneSource source;
    double start = 0;
    double stop = -1;  // -1: until the scene ends
    float volume = 1.0f;
};

struct SceneRecording {
    std::string endpoint;
    std::filesystem::path file;
};

struct Scene {
    std::string name;
    double duration = -1;  // -1: until the last application stops
    double timeScale = 1;
    bool replaceEndpoints = false;
    bool cable = false;
    std::vector<std::pair<std::string, Endpoint>> endpoints;  // scene-local name -> endpoint
    // [flow][role] -> endpoint reference (empty: leave as it is)
    std::string defaults[2][3];
    std::vector<SceneApp> apps;
    std::vector<SceneRecording> recordings;
};

// Parses a scene; relative paths are taken from `baseDir`. nullopt with
// *error ("scene.json: line 3 column 5: ...", "scene.json: application 2: ...")
// naming the file and the problem.
std::optional<Scene> parseScene(std::string_view text, const std::filesystem::path& baseDir,
                                const std::string& fileName, std::string* error);
std::optional<Scene> loadScene(const std::filesystem::path& file, std::string* error);

struct SceneOptions {
    double speed = 0;  // > 0 overrides the scene's time scale
    std::function<void(const std::string&)> log;
    const std::atomic<bool>* cancel = nullptr;
};

struct SceneResult {
    bool ok = false;
    std::string error;
    std::vector<std::filesystem::path> recordings;
    double seconds = 0;  // scene time that ran
};

// Runs the scene in this process and returns when it has ended (or was
// cancelled) and its recordings are written.
SceneResult runScene(const Scene& scene, const SceneOptions& options = {});

// What the clock of a render endpoint has played since the endpoint's shared
// bus was made, over every process that drove it: frames of final output, and
// the periods of them that went through a bound effect module. Zeros for an
// endpoint that no process has opened yet, or an unknown one. How long a scene
// took says little about how much a loaded machine played; these say exactly.
struct EndpointPlayed {
    std::uint64_t frames = 0;
    std::uint64_t effectPeriods = 0;
};
EndpointPlayed endpointPlayed(std::u16string_view endpointId);

// Plays a WAV file into the default console render endpoint as the system
// sounds session, asynchronously; one sound at a time (a new one replaces the
// playing one). False with *error when the file cannot be used.
bool playSoundFile(const std::filesystem::path& file, std::string* error = nullptr);
void stopSound();
bool soundPlaying();

}  // namespace sv::audio
