// An effect module bound to an endpoint is created through its registration
// and driven for every period, as the Windows audio engine drives an audio
// processing object.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/hostroot.h"
#include "platform/inproc.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
using namespace svtest::audio;

struct ApoStats {
    long long created, initialized, locked, calls, frames, unlocked, destroyed, channels, rate;
};

ApoStats stats(const std::filesystem::path& module) {
    ApoStats s{};
    void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return s;
    auto fn = reinterpret_cast<void (*)(long long*)>(dlsym(h, "svTestApoStats"));
    if (fn) fn(reinterpret_cast<long long*>(&s));
    dlclose(h);
    return s;
}

class AudioEffect : public svtest::HostRootTest {
protected:
    ComScope com;
};

// Runs in a child process, so that the module is never loaded into the
// process that runs the other tests.
#define CHECK(cond, code)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return code;                                                      \
        }                                                                     \
    } while (0)

SV_CHILD(audio_effect_bound) {
    ComScope com;
    auto module = svtest::binDir() / "libsv_test_apo.so";
    CHECK(sv::com::registerServer(module) == S_OK, 10);
    std::u16string speakers = snapshot().endpoints[0].id();
    CHECK(bindEffect(speakers, "{6e0b2c1a-8f3d-4b7e-9a21-5c4d3e2f1a0b}"), 11);
    CHECK(snapshot().endpoints[0].effectClsid == "{6E0B2C1A-8F3D-4B7E-9A21-5C4D3E2F1A0B}", 12);
    auto dev = device(speakers);
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.4f; });
    CHECK(p.hr == S_OK, 13);
    Recorder rec(dev.Get(), true);
    CHECK(rec.hr == S_OK, 14);
    CHECK(svtest::waitFor([&] { return stats(module).calls > 20; }, 20000), 15);
    ApoStats s = stats(module);
    CHECK(s.created >= 1 && s.initialized >= 1 && s.locked >= 1, 16);
    CHECK(s.channels == 2 && s.rate == 48000, 17);
    // One call per 10 ms period of 480 frames.
    CHECK(s.frames == s.calls * 480, 18);
    // Every period passes through it: as many calls as loopback packets.
    std::size_t p0 = rec.packets().size();
    long long c0 = stats(module).calls;
    CHECK(svtest::waitFor([&] { return rec.packets().size() > p0 + 200; }, 30000), 19);
    long long c1 = stats(module).calls;
    std::size_t p1 = rec.packets().size();
    // The recorder drains from its own thread and may lag a few packets behind.
    double dc = static_cast<double>(c1 - c0), dp = static_cast<double>(p1 - p0);
    CHECK(std::abs(dc - dp) <= 3.0 + 0.05 * dp, 20);
    // The loopback hears the processed mix (the module halves it).
    auto smp = rec.samples();
    std::size_t halved = 0;
    for (float v : smp) halved += std::fabs(v - 0.2f) < 1e-6f;
    CHECK(halved > smp.size() / 2, 21);
    // Unbinding unlocks and releases it.
    CHECK(bindEffect(speakers, ""), 22);
    CHECK(svtest::waitFor([&] {
        ApoStats t = stats(module);
        return t.unlocked >= 1 && t.destroyed >= 1;
    }),
          23);
    return 0;
}

TEST_F(AudioEffect, TheBoundModuleIsCreatedThroughItsRegistrationAndSeesEveryPeriod) {
    EXPECT_EQ(svtest::runChild("audio_effect_bound", {}, 60000), 0);
}

TEST_F(AudioEffect, AnUnregisteredModuleLeavesTheEndpointPlayingAndIsLogged) {
    std::u16string speakers = snapshot().endpoints[0].id();
    ASSERT_TRUE(bindEffect(speakers, "{00000000-1111-2222-3333-444444444444}"));
    EXPECT_FALSE(bindEffect(speakers, "not a guid"));
    auto dev = device(speakers);
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.4f; });
    Recorder rec(dev.Get(), true);
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            auto s = rec.samples();
            return std::count_if(s.begin(), s.end(), [](float v) { return std::fabs(v - 0.4f) < 1e-6f; }) > 4800;
        },
        20000));
    auto log = sv::host::readFile(root() / "host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("{00000000-1111-2222-3333-444444444444} on {0.0.0.00000000}."), std::string::npos) << *log;
}

}  // namespace
