// The audio processing object's per-buffer call on 480-frame stereo buffers at
// 48 kHz, models on: time per call and allocations per call.
//
// The audio engine calls it on a real-time thread next to every other effect
// of the machine, so its worst call counts, not its average: the figures are
// the median and 99.9th percentile, also as a share of the 10 ms period that
// one buffer lasts ("..._of_period"), and apart for the calls that run the
// model analysis (every second call). Wall time is what the audio engine
// waits for; on a busy machine it also holds the time other programs took the
// processor, so the thread's own processor time per call ("cpu_...") is
// reported beside it. The measuring thread asks for a real-time priority, as
// the audio engine's has ("realtime" 1 when it got one).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "apo/sonvari_apo.h"

namespace {

constexpr double kPeriodUs = 10000.0;  // 480 frames at 48 kHz

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// Real-time priority for the calling thread while it lives.
class RealtimePriority {
public:
    RealtimePriority() {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        sched_param rt{};
        rt.sched_priority = 50;
        granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    }
    ~RealtimePriority() {
        if (granted_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    bool granted() const { return granted_; }

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool granted_ = false;
};

// Arg 1: models on, as the object runs. Arg 0: the same with the chain's model
// step off, in the same run: the difference between the two is what the models
// add; what the two share above the median is the machine's (other programs,
// interrupts), not the object's.
void ApoProcess480Stereo(benchmark::State& state) {
    constexpr UINT32 kFrames = 480;
    auto* apo = new SonvariAPO();
    sv::ComPtr<IAudioMediaType> format;
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, format.GetAddressOf());
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kFrames, format.Get(), 0};
    APO_CONNECTION_DESCRIPTOR* descriptors[1] = {&d};
    apo->LockForProcess(1, descriptors, 1, descriptors);
    Sonvari::DspEngine* chain = apo->engineForTest();
    if (chain && state.range(0) == 0) chain->aiEnabled = false;

    std::vector<float> source(kFrames * 2 * 100);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = 0.3f * std::sin(static_cast<float>(i / 2) * 0.13f) * (1.0f + 0.5f * std::sin(static_cast<float>(i) * 1e-4f));
    std::vector<float> buffer(kFrames * 2);
    const std::size_t capacity = static_cast<std::size_t>(state.max_iterations);
    std::vector<double> wall, cpu, analysisWall, analysisCpu, plainCpu;
    for (auto* v : {&wall, &cpu, &analysisWall, &analysisCpu, &plainCpu}) v->reserve(capacity);
    std::uint64_t allocations = 0, calls = 0;
    std::size_t block = 0;
    RealtimePriority priority;
    for (auto _ : state) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(block * kFrames * 2), kFrames * 2, buffer.begin());
        block = (block + 1) % 100;
        APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(buffer.data()), kFrames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(buffer.data()), 0, BUFFER_INVALID, 0};
        APO_CONNECTION_PROPERTY* ins[1] = {&in};
        APO_CONNECTION_PROPERTY* outs[1] = {&out};
        svtest::AllocationCounter counter;
        const double c0 = threadCpuMicros();
        const auto t0 = std::chrono::steady_clock::now();
        apo->APOProcess(1, ins, 1, outs);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = threadCpuMicros();
        allocations += counter.count();
        ++calls;
        if (wall.size() < capacity) {
            const double w = std::chrono::duration<double, std::micro>(t1 - t0).count();
            wall.push_back(w);
            cpu.push_back(c1 - c0);
            // The analysis ran in this call when the chain's block counter went back to 0.
            if (chain && chain->aiEnabled && chain->aiBlockCounter == 0) {
                analysisWall.push_back(w);
                analysisCpu.push_back(c1 - c0);
            } else {
                plainCpu.push_back(c1 - c0);
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    const double p999 = percentile(wall, 0.999);
    const double cpuP999 = percentile(cpu, 0.999);
    state.counters["median_us"] = percentile(wall, 0.5);
    state.counters["p999_us"] = p999;
    state.counters["p999_of_period"] = p999 / kPeriodUs;
    state.counters["cpu_median_us"] = percentile(cpu, 0.5);
    state.counters["cpu_p999_us"] = cpuP999;
    state.counters["cpu_p999_of_period"] = cpuP999 / kPeriodUs;
    state.counters["analysis_median_us"] = percentile(analysisWall, 0.5);
    state.counters["analysis_cpu_median_us"] = percentile(analysisCpu, 0.5);
    state.counters["plain_cpu_median_us"] = percentile(plainCpu, 0.5);
    state.counters["allocs_per_call"] = calls ? static_cast<double>(allocations) / static_cast<double>(calls) : 0.0;
    state.counters["realtime"] = priority.granted() ? 1 : 0;
    apo->Release();
}
BENCHMARK(ApoProcess480Stereo)->Arg(1)->Arg(0)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
