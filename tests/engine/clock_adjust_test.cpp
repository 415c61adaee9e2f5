// The clock-adjust thread: its start handshake, its stop, how it applies the
// render thread's trim through a marshalled IAudioClockAdjustment, and its
// one-second back-off after a failed SetSampleRate.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../platform/audio_support.h"
#include "engine/clock_adjust.h"
#include "platform/audio_devices.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {

// A stand-in for the render stream's rate control that records every call.
class FakeAdjust final : public sv::ComObject<IAudioClockAdjustment> {
public:
    // Counts the call before recording the rate, so calls() can briefly run ahead of rates(). Only
    // the first call sleeps for holdFirstMs, which lets a test delay the nominal-rate call past
    // start's wait for confirmation. The rate is recorded even when fail makes it return E_FAIL.
    HRESULT STDMETHODCALLTYPE SetSampleRate(float rate) override {
        const int n = calls_.fetch_add(1) + 1;
        if (n == 1 && holdFirstMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdFirstMs));
        {
            std::lock_guard lock(mutex_);
            rates_.push_back(rate);
        }
        return fail ? E_FAIL : S_OK;
    }
    // Returns a copy taken under the lock, so a test can compare it while the adjust thread may
    // still be appending.
    std::vector<float> rates() {
        std::lock_guard lock(mutex_);
        return rates_;
    }
    int calls() const { return calls_.load(); }
    std::atomic<bool> fail{false};
    int holdFirstMs = 0;

private:
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::vector<float> rates_;
};

// The interface is packed into a stream so that another thread can unmarshal it. If packing fails,
// the expectation fails and nullptr is returned, which start refuses as shown in
// NoStreamOrNoRateStartsNoThread.
IStream* marshal(FakeAdjust* fake) {
    IStream* stream = nullptr;
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IAudioClockAdjustment, fake->unknown(), &stream), S_OK);
    return stream;
}

class ClockAdjust : public svtest::HostRootTest {
protected:
    // Each test holds this scope for its whole run, because marshalling an interface needs COM
    // initialised on the calling thread.
    svtest::audio::ComScope com;
};

TEST_F(ClockAdjust, ATrimOfOnePerMilleAt48000SetsTheStreamTo48048) {
    auto fake = sv::makeCom<FakeAdjust>();
    ClockAdjustState state;
    ASSERT_TRUE(state.start(marshal(fake.Get()), 48000));
    EXPECT_TRUE(state.active.load());
    EXPECT_EQ(fake->rates(), std::vector<float>{48000.0f}) << "the nominal rate first";
    state.requestedTrim.store(0.001f);
    state.generation.fetch_add(1);
    ASSERT_TRUE(svtest::waitFor([&] { return fake->calls() >= 2; }));
    // The trim scales the nominal rate: 48000 × (1 + 0.001) = 48048.
    EXPECT_FLOAT_EQ(fake->rates().back(), 48048.0f);
    ASSERT_TRUE(svtest::waitFor([&] { return state.appliedTrim.load() == 0.001f; }));
    // The same generation is not applied twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Two calls means the nominal rate plus one trim. The generation has not moved since then, so
    // the thread sets nothing more.
    EXPECT_EQ(fake->calls(), 2);
    state.stop();
    EXPECT_FALSE(state.active.load());
    EXPECT_FALSE(state.hasThread());
    // A count of one means only the test's own reference is left.
    EXPECT_EQ(fake->refCount(), 1u) << "the thread released the interface";
    EXPECT_EQ(state.clockErrors.load(), 0u);
}

TEST_F(ClockAdjust, NoStreamOrNoRateStartsNoThread) {
    ClockAdjustState state;
    EXPECT_FALSE(state.start(nullptr, 48000));
    EXPECT_FALSE(state.hasThread());
    // A rate of zero or below is refused before any thread starts and before SetSampleRate is
    // called, yet the marshalled stream is still released.
    for (int rate : {0, -48000}) {
        auto fake = sv::makeCom<FakeAdjust>();
        EXPECT_FALSE(state.start(marshal(fake.Get()), rate)) << rate;
        EXPECT_FALSE(state.hasThread());
        EXPECT_EQ(fake->calls(), 0);
        EXPECT_EQ(fake->refCount(), 1u) << "the stream was released with its reference";
    }
}

TEST_F(ClockAdjust, AFailingDeviceStaysActiveAndIsRetriedAtMostOnceASecond) {
    auto fake = sv::makeCom<FakeAdjust>();
    fake->fail = true;
    ClockAdjustState state;
    ASSERT_TRUE(state.start(marshal(fake.Get()), 48000)) << "holding the interface is enough";
    // The failed nominal rate is counted in clockErrors, but start still reports success because
    // the interface is held.
    EXPECT_EQ(state.clockErrors.load(), 1u) << "the nominal rate failed";
    // A new trim on every 20 ms poll for 1.5 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        // The trim and generation change every 5 ms, more often than the thread polls, so the
        // back-off alone limits the attempts.
        state.requestedTrim.store(state.requestedTrim.load() + 0.0001f);
        state.generation.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.stop();
    // The nominal rate, then at most one attempt per second of the 1.5 s.
    EXPECT_GE(state.clockErrors.load(), 2u);
    EXPECT_LE(state.clockErrors.load(), 3u);
    EXPECT_EQ(state.clockErrors.load(), static_cast<std::uint32_t>(fake->calls()));
    // No call succeeded, so nothing counts as applied.
    EXPECT_EQ(state.appliedTrim.load(), 0.0f);
}

TEST_F(ClockAdjust, AThreadThatDoesNotConfirmWithin500MsLeavesStartFalseAndIsStillJoined) {
    auto fake = sv::makeCom<FakeAdjust>();
    // Holding the first call for 1.5 s keeps the thread from confirming within the 500 ms that
    // start waits. The bounds of 450 and 1400 ms allow for scheduling slack while staying below
    // the hold.
    fake->holdFirstMs = 1500;
    ClockAdjustState state;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(state.start(marshal(fake.Get()), 44100));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::milliseconds(1400));
    EXPECT_TRUE(state.hasThread()) << "the thread goes on";
    EXPECT_TRUE(svtest::waitFor([&] { return state.active.load(); }, 10000)) << "and confirms late";
    state.stop();
    EXPECT_FALSE(state.hasThread());
    EXPECT_FALSE(state.active.load());
    // Only the nominal rate was set, because no trim was ever requested.
    EXPECT_EQ(fake->rates(), std::vector<float>{44100.0f});
}

TEST_F(ClockAdjust, StartingAgainStopsTheOldThreadAndClearsTheTrimState) {
    auto first = sv::makeCom<FakeAdjust>();
    ClockAdjustState state;
    ASSERT_TRUE(state.start(marshal(first.Get()), 48000));
    state.requestedTrim.store(0.0005f);
    state.generation.fetch_add(1);
    ASSERT_TRUE(svtest::waitFor([&] { return state.appliedTrim.load() == 0.0005f; }));
    auto second = sv::makeCom<FakeAdjust>();
    // Restarting the same state joins the first thread, then resets the trim, the generation and
    // nominalRate, here to 96000.
    ASSERT_TRUE(state.start(marshal(second.Get()), 96000));
    EXPECT_EQ(first->refCount(), 1u) << "the old thread was joined and let go of its interface";
    EXPECT_EQ(state.appliedTrim.load(), 0.0f);
    EXPECT_EQ(state.requestedTrim.load(), 0.0f);
    EXPECT_EQ(state.generation.load(), 0u);
    EXPECT_EQ(state.nominalRate, 96000.0f);
    // The destructor stops the thread too.
}

// Uses a simulated speaker stream: marshalClockAdjustment starts a thread only when the client was
// initialised with AUDCLNT_STREAMFLAGS_RATEADJUST.
TEST_F(ClockAdjust, MarshalsFromARealRenderStreamOnlyWhenItAdjustsItsRate) {
    const std::u16string speakers = sv::audio::snapshot().endpoints[0].id();
    for (bool rateAdjust : {true, false}) {
        SCOPED_TRACE(rateAdjust);
        auto client = svtest::audio::client(svtest::audio::device(speakers).Get());
        ASSERT_TRUE(client);
        WAVEFORMATEX* mix = nullptr;
        ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
        const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (rateAdjust ? AUDCLNT_STREAMFLAGS_RATEADJUST : 0);
        // The buffer duration is given in 100-ns units, so 1000000 asks for 100 ms.
        ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 1000000, 0, mix, nullptr), S_OK);
        CoTaskMemFree(mix);
        ClockAdjustState state;
        EXPECT_EQ(marshalClockAdjustment(state, client.Get(), 48000), rateAdjust);
        EXPECT_EQ(state.hasThread(), rateAdjust);
        EXPECT_EQ(state.clockErrors.load(), 0u);
        if (rateAdjust) {
            state.requestedTrim.store(0.001f);
            state.generation.fetch_add(1);
            EXPECT_TRUE(svtest::waitFor([&] { return state.appliedTrim.load() == 0.001f; }));
            EXPECT_EQ(state.clockErrors.load(), 0u) << "the host accepted 48048 Hz";
        }
    }
    // A null client is refused outright.
    EXPECT_FALSE(marshalClockAdjustment(*std::make_unique<ClockAdjustState>(), nullptr, 48000));
}

}  // namespace
