// The fallback engine in loopback mode at real time: processor time of the
// engine thread per second of audio while one application plays music-like
// noise on the default output, as a share of one core. Goal: under 1 %.
//
// The thread's time includes the simulated host's own work behind the calls
// the session makes: the 10 ms sleep of every pass, the two master-volume
// reads of every pass (each checks the shared endpoint state), the session
// volume sets and the settings writes of the crash record (registry hive
// files). In the same run a second thread makes the calls every pass makes
// whatever the audio (sleep 10 ms, read the master volume as scalar and in
// dB) on the same endpoint: its time ("host_poll_percent") is the host's floor
// under any loop that polls this way, and the engine thread's time less that
// floor ("beyond_poll_percent") is the session's work plus the host's work for
// the session volumes and the record. A further benchmark shows the
// processing chain alone (models on, as the engine runs it) fed in 10 ms
// packets, as the capture loop feeds it.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "dsp/dsp_engine.h"
#include "engine/audio_engine.h"
#include "platform/audio_policy.h"
#include "platform/audioclient.h"
#include "platform/com.h"
#include "platform/hostroot.h"
#include "platform/mmdevice.h"
#include "platform/qt/settings.h"
#include "platform/scene.h"
#include "platform/time.h"

namespace {

double threadCpuSeconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const char* kScene = R"json({
  "name": "music", "duration": 3600,
  "applications": [
    {"name": "Music", "image": "music.exe", "pid": 4242, "volume": 0.8,
     "source": {"type": "program", "segments": [
        {"kind": "noise", "level": -16, "seconds": 3},
        {"kind": "tone", "frequency": 440, "level": -22, "seconds": 2},
        {"kind": "noise", "level": -28, "seconds": 3}]}}
  ]
})json";

// A thread that polls as a capture pass does: Sleep(10), and when asked the
// two master-volume reads of the default output, until destroyed.
class Poller {
public:
    explicit Poller(bool readVolume) : thread_([this, readVolume] { run(readVolume); }) {
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Poller() {
        stop_ = true;
        thread_.join();
    }
    double cpuSeconds() const { return threadCpuSeconds(handle_); }

private:
    void run(bool readVolume) {
        handle_ = pthread_self();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            sv::ComPtr<IMMDeviceEnumerator> enumerator;
            sv::ComPtr<IMMDevice> device;
            sv::ComPtr<IAudioEndpointVolume> volume;
            if (readVolume &&
                SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator))) &&
                SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.GetAddressOf())))
                device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(volume.GetAddressOf()));
            ready_ = true;
            while (!stop_) {
                float scalar = 1.0f, db = 0.0f;
                if (volume) {
                    volume->GetMasterVolumeLevelScalar(&scalar);
                    volume->GetMasterVolumeLevel(&db);
                }
                benchmark::DoNotOptimize(scalar + db);
                Sleep(10);
            }
        }
        CoUninitialize();
    }

    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    pthread_t handle_{};
    std::thread thread_;
};

void LoopbackEngineThreadCpu(benchmark::State& state) {
    char dirTemplate[] = "/tmp/sv-bench-engine-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) {
        state.SkipWithError("no temporary folder");
        return;
    }
    sv::host::setRoot(dir);
    sv::qt::installRegistrySettingsFormat();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    std::string err;
    auto scene = sv::audio::parseScene(kScene, dir, "scene.json", &err);
    std::atomic<bool> cancel{false};
    sv::audio::SceneOptions options;
    options.speed = 1;
    options.cancel = &cancel;
    std::thread player([&] { sv::audio::runScene(*scene, options); });

    std::atomic<bool> started{false};
    pthread_t engineThread{};
    auto* engine = new Sonvari::AudioEngine;
    QObject::connect(
        engine, &Sonvari::AudioEngine::engineStarted, engine,
        [&] {
            engineThread = pthread_self();
            started = true;
        },
        Qt::DirectConnection);
    engine->start();
    for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!started) {
        state.SkipWithError("the engine did not start a session");
    } else {
        // The host's floor: the calls of every pass, on their own thread; and
        // the sleep alone on another.
        Poller poll(true), sleepOnly(false);
        // Let the first readings and volume moves settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double cpu = 0, pollCpu = 0, sleepCpu = 0, wall = 0;
        for (auto _ : state) {
            const double c0 = threadCpuSeconds(engineThread);
            const double p0 = poll.cpuSeconds();
            const double s0 = sleepOnly.cpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double c1 = threadCpuSeconds(engineThread);
            const double p1 = poll.cpuSeconds();
            const double s1 = sleepOnly.cpuSeconds();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(c1 - c0);
            cpu += c1 - c0;
            pollCpu += p1 - p0;
            sleepCpu += s1 - s0;
            wall += seconds;
        }
        const double percent = wall > 0 ? 100.0 * cpu / wall : 0;
        const double pollPercent = wall > 0 ? 100.0 * pollCpu / wall : 0;
        state.counters["cpu_percent_of_one_core"] = percent;
        state.counters["host_poll_percent"] = pollPercent;
        state.counters["host_sleep_percent"] = wall > 0 ? 100.0 * sleepCpu / wall : 0;
        state.counters["beyond_poll_percent"] = percent - pollPercent;
        std::printf("engine thread: %.3f %% of one core per second of audio (goal < 1 %%); the host's poll floor "
                    "%.3f %% (its sleeps alone %.3f %%), beyond it %.3f %%\n",
                    percent, pollPercent, state.counters["host_sleep_percent"].value, percent - pollPercent);
    }
    delete engine;  // stops the engine and waits for its thread
    cancel = true;
    player.join();
    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(LoopbackEngineThreadCpu)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One second of stereo audio at 48 kHz through the chain with its models
// loaded and on, as the engine runs it, in the 480-frame packets of the
// capture loop; reported as a share of one core.
void LoopbackChainPerSecondOfAudio(benchmark::State& state) {
    Sonvari::DspEngineConfig config;
    Sonvari::DspEngine chain(config);
    chain.ai.loadModels("");
    chain.aiEnabled = true;
    constexpr int kFrames = 480;
    std::vector<float> left(kFrames), right(kFrames);
    std::uint32_t seed = 1;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.3f;
    };
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int packet = 0; packet < 100; ++packet) {
            for (int i = 0; i < kFrames; ++i) {
                left[i] = noise();
                right[i] = noise();
            }
            float* buffers[2] = {left.data(), right.data()};
            chain.process(buffers, kFrames);
            benchmark::DoNotOptimize(chain.gainDb);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double percent = 100.0 * seconds / static_cast<double>(state.iterations());
    state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(LoopbackChainPerSecondOfAudio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
