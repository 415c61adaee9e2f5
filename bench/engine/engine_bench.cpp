// The fallback engine in loopback mode at real time: processor time of the
// engine thread per second of audio while one application plays music-like
// noise on the default output. Goal: under 1 % of one core.
//
// The thread's time includes the simulated host's own work behind the calls
// the session makes (endpoint state, volume queries), so a second benchmark
// shows the session's own share: the processing chain fed in 10 ms packets, as the
// capture loop feeds it.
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
#include "platform/com.h"
#include "platform/hostroot.h"
#include "platform/qt/settings.h"
#include "platform/scene.h"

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
        // Let the first readings and volume moves settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double cpu = 0, wall = 0;
        for (auto _ : state) {
            const double c0 = threadCpuSeconds(engineThread);
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double c1 = threadCpuSeconds(engineThread);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(c1 - c0);
            cpu += c1 - c0;
            wall += seconds;
        }
        const double percent = wall > 0 ? 100.0 * cpu / wall : 0;
        state.counters["cpu_percent_of_one_core"] = percent;
        std::printf("engine thread: %.3f %% of one core per second of audio (goal < 1 %%)\n", percent);
    }
    delete engine;  // stops the engine and waits for its thread
    cancel = true;
    player.join();
    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(LoopbackEngineThreadCpu)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One second of stereo audio at 48 kHz through the chain (models on), in the
// 480-frame packets of the capture loop; reported as a share of one core.
void LoopbackChainPerSecondOfAudio(benchmark::State& state) {
    Sonvari::DspEngineConfig config;
    Sonvari::DspEngine chain(config);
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
