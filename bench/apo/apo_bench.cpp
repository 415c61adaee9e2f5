// The audio processing object's per-buffer call on 480-frame stereo buffers at
// 48 kHz: median and 99.9th-percentile time per call, and allocations per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "alloc_counter.h"
#include "apo/sonvari_apo.h"

namespace {

void ApoProcess480Stereo(benchmark::State& state) {
    constexpr UINT32 kFrames = 480;
    auto* apo = new SonvariAPO();
    sv::ComPtr<IAudioMediaType> format;
    UNCOMPRESSEDAUDIOFORMAT f{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3};
    CreateAudioMediaTypeFromUncompressedAudioFormat(&f, format.GetAddressOf());
    APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kFrames, format.Get(), 0};
    APO_CONNECTION_DESCRIPTOR* descriptors[1] = {&d};
    apo->LockForProcess(1, descriptors, 1, descriptors);

    std::vector<float> source(kFrames * 2 * 100);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = 0.3f * std::sin(static_cast<float>(i / 2) * 0.13f) * (1.0f + 0.5f * std::sin(static_cast<float>(i) * 1e-4f));
    std::vector<float> buffer(kFrames * 2);
    std::vector<double> micros;
    micros.reserve(1 << 20);
    std::uint64_t allocations = 0, calls = 0;
    std::size_t block = 0;
    for (auto _ : state) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(block * kFrames * 2), kFrames * 2, buffer.begin());
        block = (block + 1) % 100;
        APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(buffer.data()), kFrames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(buffer.data()), 0, BUFFER_INVALID, 0};
        APO_CONNECTION_PROPERTY* ins[1] = {&in};
        APO_CONNECTION_PROPERTY* outs[1] = {&out};
        svtest::AllocationCounter counter;
        const auto t0 = std::chrono::steady_clock::now();
        apo->APOProcess(1, ins, 1, outs);
        const auto t1 = std::chrono::steady_clock::now();
        allocations += counter.count();
        ++calls;
        if (micros.size() < micros.capacity()) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(buffer.data());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p999_us"] = micros[std::min(micros.size() - 1, micros.size() * 999 / 1000)];
    }
    state.counters["allocs_per_call"] = calls ? static_cast<double>(allocations) / static_cast<double>(calls) : 0.0;
    apo->Release();
}
BENCHMARK(ApoProcess480Stereo)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
