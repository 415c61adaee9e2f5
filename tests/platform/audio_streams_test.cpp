// Shared-mode streams on the simulated audio engine: mixing after session
// volumes, loopback, the virtual cable, buffer rules, removal, meters, drift
// and rate adjustment.
#include <cmath>
#include <map>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/faults.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
using namespace svtest::audio;

// Holds COM open for each test; speakers() returns the id of the first endpoint in the snapshot.
class AudioStreams : public svtest::HostRootTest {
protected:
    ComScope com;
    std::u16string speakers() { return snapshot().endpoints[0].id(); }
};

// Frames whose every channel equals want (within float rounding).
std::size_t framesEqualTo(const std::vector<float>& s, int channels, float want) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= s.size(); i += static_cast<std::size_t>(channels)) {
        bool all = true;
        for (int c = 0; c < channels; ++c) all = all && std::fabs(s[i + static_cast<std::size_t>(c)] - want) < 1e-6f;
        n += all ? 1 : 0;
    }
    return n;
}

TEST_F(AudioStreams, LoopbackIsTheSumOfTheStreamsTimesTheirSessionVolumes) {
    auto dev = device(speakers());
    GUID sa = sv::newGuid(), sb = sv::newGuid();
    // Player a is a constant 0.25 in every channel; player b is 0.5 on the left and -0.5 on the
    // right. Each has its own session guid, so each session volume applies to one stream.
    Player a(dev.Get(), [](std::uint64_t, int) { return 0.25f; }, &sa);
    Player b(dev.Get(), [](std::uint64_t, int c) { return c == 0 ? 0.5f : -0.5f; }, &sb);
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(b.hr, S_OK);
    ASSERT_EQ(a.volume()->SetMasterVolume(0.4f, nullptr), S_OK);
    ASSERT_EQ(b.volume()->SetMasterVolume(0.3f, nullptr), S_OK);
    // Post-master tap: the endpoint volume applies too.
    sv::ComPtr<IAudioEndpointVolume> ev;
    ASSERT_EQ(dev->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(ev.GetAddressOf())),
              S_OK);
    ASSERT_EQ(ev->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
    Recorder rec(dev.Get(), true);
    ASSERT_EQ(rec.hr, S_OK);
    // Waits for more than half a second of stereo frames at 48000 Hz.
    ASSERT_TRUE(svtest::waitFor([&] { return rec.frames() > 48000 / 2; }, 20000));
    auto s = rec.samples();
    // left: (0.25*0.4 + 0.5*0.3) * 0.5, right: (0.25*0.4 - 0.5*0.3) * 0.5
    std::size_t good = 0;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        good += std::fabs(s[i] - 0.125f) < 1e-6f && std::fabs(s[i + 1] + 0.025f) < 1e-6f;
    // More than half of the recorded frames must match the mix exactly.
    EXPECT_GT(good, s.size() / 2 / 2) << "most frames carry the exact mix";
    EXPECT_EQ(rec.lastError.load(), S_OK);

    // Tapping before the master volume leaves it out.
    modify([&](DeviceState& st) {
        // With the tap before the master volume, the endpoint's 0.5 no longer applies: left (0.1 +
        // 0.15) = 0.25, right (0.1 - 0.15) = -0.05.
        st.endpoints[0].loopbackPostMaster = false;
        return true;
    });
    std::size_t before = s.size();
    // before counts samples, so before / 2 is frames; this waits for 24000 more frames, half a
    // second, after the change.
    ASSERT_TRUE(svtest::waitFor([&] { return rec.frames() > before / 2 + 24000; }, 20000));
    s = rec.samples();
    good = 0;
    // Only the samples recorded after the change are examined.
    for (std::size_t i = before; i + 1 < s.size(); i += 2)
        good += std::fabs(s[i] - 0.25f) < 1e-6f && std::fabs(s[i + 1] + 0.05f) < 1e-6f;
    EXPECT_GT(good, (s.size() - before) / 2 / 2);
}

TEST_F(AudioStreams, TheVirtualCableCarriesRenderedAudioToItsCaptureSide) {
    auto ids = addCablePair();
    auto in = device(ids.first), out = device(ids.second);
    // A ramp from 0 to 0.495 in steps of 0.005 that wraps every 100 frames; both channels carry
    // the same value.
    Player p(in.Get(), [](std::uint64_t i, int) { return (i % 100) / 200.0f; });
    ASSERT_EQ(p.hr, S_OK);
    Recorder rec(out.Get(), false);
    ASSERT_EQ(rec.hr, S_OK);
    ASSERT_TRUE(svtest::waitFor([&] { return rec.frames() > 24000; }, 20000));
    auto s = rec.samples();
    // The ramp arrives intact: consecutive frames step by 1/200 except at wrap.
    std::size_t steps = 0;
    // Compares each left sample with the previous frame's left sample; the wraps are 1 in 100
    // frames, so the 80% threshold leaves room for them.
    for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
        float d = s[i] - s[i - 2];
        steps += std::fabs(d - 0.005f) < 1e-6f;
    }
    EXPECT_GT(steps, s.size() / 2 * 8 / 10);
    // A loopback stream on the capture side is refused, as on Windows.
    auto c = client(out.Get());
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
    // 200000 in 100 ns units is a 20 ms buffer.
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000, 0, mix, nullptr),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    CoTaskMemFree(mix);
}

TEST_F(AudioStreams, BufferRulesFollowWindows) {
    auto c = client(device(speakers()).Get());
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
    UINT32 n = 0;
    EXPECT_EQ(c->GetBufferSize(&n), AUDCLNT_E_NOT_INITIALIZED);
    auto pcm = sv::wave::simple(WAVE_FORMAT_PCM, 44100, 1, 16);
    // Without the autoconvert flag, a shared stream must use the mix format, so 44.1 kHz mono
    // 16-bit is refused.
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, &pcm, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 200000, 0, mix, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, mix, nullptr), S_OK);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, mix, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
    CoTaskMemFree(mix);
    ASSERT_EQ(c->GetBufferSize(&n), S_OK);
    // 20 ms at the 48000 Hz mix rate is 960 frames.
    EXPECT_EQ(n, 960u);
    sv::ComPtr<IAudioRenderClient> rc;
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.GetAddressOf())), S_OK);
    sv::ComPtr<IAudioCaptureClient> cc;
    EXPECT_EQ(c->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.GetAddressOf())),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    sv::ComPtr<IAudioClockAdjustment> adj;
    EXPECT_EQ(c->GetService(IID_IAudioClockAdjustment, reinterpret_cast<void**>(adj.GetAddressOf())), E_NOINTERFACE);
    BYTE* data = nullptr;
    // 961 frames is one more than the whole buffer.
    EXPECT_EQ(rc->GetBuffer(961, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(rc->GetBuffer(500, &data), S_OK);
    // A second GetBuffer before ReleaseBuffer is out of order.
    EXPECT_EQ(rc->GetBuffer(10, &data), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(c->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
    // A release may not exceed the 500 frames obtained.
    EXPECT_EQ(rc->ReleaseBuffer(501, 0), AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(rc->ReleaseBuffer(500, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    // A ReleaseBuffer with no GetBuffer pending is out of order, even for 0 frames.
    EXPECT_EQ(rc->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);
    UINT32 pad = 0;
    ASSERT_EQ(c->GetCurrentPadding(&pad), S_OK);
    EXPECT_EQ(pad, 500u) << "nothing plays before Start";
    // 500 of the 960 frames are queued, so at most 460 are free.
    EXPECT_EQ(rc->GetBuffer(461, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    // Stop on a stream that was never started returns S_FALSE, not an error.
    EXPECT_EQ(c->Stop(), S_FALSE);
    // The stream was initialised without the event-callback flag, so it takes no event handle.
    EXPECT_EQ(c->SetEventHandle(reinterpret_cast<HANDLE>(8)), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
    ASSERT_EQ(c->Start(), S_OK);
    EXPECT_EQ(c->Start(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(c->Reset(), AUDCLNT_E_NOT_STOPPED);
    // Once started, the queued 500 frames play out and the padding falls to 0.
    EXPECT_TRUE(svtest::waitFor([&] { return SUCCEEDED(c->GetCurrentPadding(&pad)) && pad == 0; }));
    ASSERT_EQ(c->Stop(), S_OK);
    ASSERT_EQ(c->Reset(), S_OK);

    // An event-driven stream must have its event before Start.
    auto e = client(device(speakers()).Get());
    ASSERT_EQ(e->GetMixFormat(&mix), S_OK);
    // A buffer duration of 0 is accepted here for an event-driven stream.
    ASSERT_EQ(e->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    EXPECT_EQ(e->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
}

TEST_F(AudioStreams, AutoConvertAcceptsOtherPcmFormatsAndResamples) {
    auto dev = device(speakers());
    auto c = client(dev.Get());
    // 24 kHz mono 16-bit differs from the mix format in rate, channels and sample type, so it is
    // accepted only with the autoconvert flag.
    auto pcm = sv::wave::simple(WAVE_FORMAT_PCM, 24000, 1, 16);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, 1000000, 0,
                            &pcm, nullptr),
              S_OK);
    sv::ComPtr<IAudioRenderClient> rc;
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.GetAddressOf())), S_OK);
    UINT32 n = 0;
    c->GetBufferSize(&n);
    BYTE* data = nullptr;
    ASSERT_EQ(rc->GetBuffer(n, &data), S_OK);
    auto* s = reinterpret_cast<std::int16_t*>(data);
    // 8192 / 32768 is 0.25.
    for (UINT32 i = 0; i < n; ++i) s[i] = 8192;  // 0.25
    ASSERT_EQ(rc->ReleaseBuffer(n, 0), S_OK);
    // The recorder starts before Start so that it captures the stream from its first frames.
    Recorder rec(dev.Get(), true);
    ASSERT_EQ(c->Start(), S_OK);
    // The mono stream must arrive as 0.25 in both channels of the stereo mix.
    ASSERT_TRUE(svtest::waitFor([&] { return framesEqualTo(rec.samples(), 2, 0.25f) > 2000; }, 20000));
    // 24 kHz consumed at the 48 kHz device: half as many client frames as device frames.
    UINT32 pad = 0;
    EXPECT_TRUE(svtest::waitFor([&] { return SUCCEEDED(c->GetCurrentPadding(&pad)) && pad == 0; }, 20000));
}

TEST_F(AudioStreams, RemovingTheDeviceInvalidatesItsClients) {
    auto ids = addCablePair();
    auto dev = device(ids.first);
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.1f; });
    ASSERT_EQ(p.hr, S_OK);
    sv::ComPtr<IAudioSessionManager2> mgr;
    ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf())),
              S_OK);
    // Removing the endpoint must reach the running player, existing clients and the session
    // manager.
    ASSERT_TRUE(removeEndpoint(ids.first));
    EXPECT_TRUE(svtest::waitFor([&] { return p.lastError.load() == AUDCLNT_E_DEVICE_INVALIDATED; }));
    UINT32 pad = 0;
    EXPECT_EQ(p.audioClient()->GetCurrentPadding(&pad), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(p.audioClient()->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
    sv::ComPtr<IAudioClient> again;
    EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(again.GetAddressOf())),
              E_NOTFOUND);
    sv::ComPtr<IAudioSessionEnumerator> sessions;
    EXPECT_EQ(mgr->GetSessionEnumerator(sessions.GetAddressOf()), AUDCLNT_E_DEVICE_INVALIDATED);
    DWORD state = 0;
    EXPECT_EQ(dev->GetState(&state), S_OK);
    // The device object still answers GetState and reports itself not present.
    EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
}

TEST_F(AudioStreams, UnpluggingAlsoInvalidatesAndAnActivationFaultIsReported) {
    auto dev = device(speakers());
    Player p(dev.Get(), [](std::uint64_t, int) { return 0.1f; });
    ASSERT_EQ(p.hr, S_OK);
    // Unplugging invalidates running streams as removal does, and activation fails with the
    // invalidated error while unplugged.
    ASSERT_TRUE(setEndpointState(speakers(), kStateUnplugged));
    EXPECT_TRUE(svtest::waitFor([&] { return p.lastError.load() == AUDCLNT_E_DEVICE_INVALIDATED; }));
    sv::ComPtr<IAudioClient> c;
    EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(c.GetAddressOf())),
              AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_TRUE(setEndpointState(speakers(), kStateActive));
    // The fault is armed for one activation only, so the first call fails and the second succeeds.
    sv::faults::arm("audio.activate", AUDCLNT_E_ENDPOINT_CREATE_FAILED, 1);
    EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(c.GetAddressOf())),
              AUDCLNT_E_ENDPOINT_CREATE_FAILED);
    EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(c.GetAddressOf())), S_OK);
}

TEST_F(AudioStreams, SessionPeakMeterReadsBeforeTheSessionVolume) {
    auto dev = device(speakers());
    GUID sg = sv::newGuid();
    // The signal alternates between +0.8 and -0.8, so every window of samples peaks at exactly
    // 0.8.
    Player p(dev.Get(), [](std::uint64_t i, int) { return (i % 2) ? 0.8f : -0.8f; }, &sg);
    ASSERT_EQ(p.hr, S_OK);
    ASSERT_EQ(p.volume()->SetMasterVolume(0.1f, nullptr), S_OK);
    sv::ComPtr<IAudioSessionManager2> mgr;
    ASSERT_EQ(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf())),
              S_OK);
    sv::ComPtr<IAudioSessionEnumerator> en;
    ASSERT_EQ(mgr->GetSessionEnumerator(en.GetAddressOf()), S_OK);
    int count = 0;
    en->GetCount(&count);
    sv::ComPtr<IAudioMeterInformation> meter;
    for (int i = 0; i < count; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        en->GetSession(i, c.GetAddressOf());
        sv::ComPtr<IAudioSessionControl2> c2;
        ASSERT_EQ(c.As(&c2), S_OK);
        AudioSessionState st;
        c2->GetState(&st);
        DWORD pid = 0;
        c2->GetProcessId(&pid);
        // Every session comes from a player in this process, so each reports this process's pid.
        EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
        // The meter comes from an active session; the player's session is active while it plays.
        if (st == AudioSessionStateActive) {
            ASSERT_EQ(c.As(&meter), S_OK);
        }
    }
    ASSERT_TRUE(meter);
    float peak = 0;
    // The session meter ignores the session volume of 0.1 and reads 0.8.
    EXPECT_TRUE(svtest::waitFor([&] { return SUCCEEDED(meter->GetPeakValue(&peak)) && std::fabs(peak - 0.8f) < 1e-6f; }))
        << peak;
    sv::ComPtr<IAudioMeterInformation> endpointMeter;
    ASSERT_EQ(dev->Activate(IID_IAudioMeterInformation, CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(endpointMeter.GetAddressOf())),
              S_OK);
    // The endpoint meter reads after the session volume: 0.8 × 0.1 = 0.08.
    EXPECT_TRUE(svtest::waitFor(
        [&] { return SUCCEEDED(endpointMeter->GetPeakValue(&peak)) && std::fabs(peak - 0.08f) < 1e-5f; }))
        << "the endpoint meter reads after the session volume: " << peak;
}

// Positions of a stream against the performance counter: frames per second
// of counter time over the packets or clock readings collected.
double slope(const std::vector<std::pair<double, double>>& pts) {
    // Only the first and last points are used. The second value is counter time in 100 ns units,
    // hence the division by 1e7; for example, positions 0 and 48000 at times 0 and 1e7 give 48000
    // frames per second.
    const auto& a = pts.front();
    const auto& b = pts.back();
    return (b.first - a.first) / ((b.second - a.second) / 1e7);
}

TEST_F(AudioStreams, DriftMakesEndpointsDivergeAndRateAdjustmentCancelsIt) {
    // Two cable-free endpoints: the speakers at 0 ppm and a second output whose
    // clock runs 300 ppm fast.
    Endpoint fast;
    fast.flow = Flow::Render;
    fast.friendlyName = u"Headphones (USB Audio)";
    fast.formFactor = 3;
    // This endpoint's clock runs 300 ppm fast.
    fast.driftPpm = 300;
    // The full endpoint id is the id returned by addEndpoint behind a fixed prefix.
    std::u16string fastId = u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(fast));
    auto slow = device(speakers()), quick = device(fastId);
    Recorder a(slow.Get(), true), b(quick.Get(), true);
    // The fast device consumes a rate-adjusted stream at nominal / (1 + 300 ppm).
    auto c = client(quick.Get());
    WAVEFORMATEX* mix = nullptr;
    c->GetMixFormat(&mix);
    // A 2 s buffer (20000000 × 100 ns), with the rate-adjust flag that makes IAudioClockAdjustment
    // available.
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_RATEADJUST, 20000000, 0, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    sv::ComPtr<IAudioClockAdjustment> adj;
    ASSERT_EQ(c->GetService(IID_IAudioClockAdjustment, reinterpret_cast<void**>(adj.GetAddressOf())), S_OK);
    // 60000 Hz is rejected by SetSampleRate.
    EXPECT_EQ(adj->SetSampleRate(60000.0f), E_INVALIDARG);
    // 48000 / 1.0003 is about 47985.6 Hz; on the fast clock this comes out at the nominal rate.
    ASSERT_EQ(adj->SetSampleRate(static_cast<float>(48000.0 / 1.0003)), S_OK);
    sv::ComPtr<IAudioClock> clock;
    ASSERT_EQ(c->GetService(IID_IAudioClock, reinterpret_cast<void**>(clock.GetAddressOf())), S_OK);
    sv::ComPtr<IAudioRenderClient> rc;
    c->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.GetAddressOf()));
    UINT32 n = 0;
    c->GetBufferSize(&n);
    BYTE* data = nullptr;
    ASSERT_EQ(rc->GetBuffer(n, &data), S_OK);
    // The whole buffer is filled with silence so that the stream has data to consume from Start.
    ASSERT_EQ(rc->ReleaseBuffer(n, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    std::vector<std::pair<double, double>> adjusted;
    UINT64 freq = 0;
    clock->GetFrequency(&freq);
    ASSERT_TRUE(svtest::waitFor(
        [&] {
            UINT64 pos = 0, qpc = 0;
            if (SUCCEEDED(clock->GetPosition(&pos, &qpc)) && pos > 0) {
                // Readings with the same counter time as the last one are skipped; the position is
                // converted from clock units, freq per second, into frames at 48000.
                if (adjusted.empty() || adjusted.back().second != static_cast<double>(qpc))
                    adjusted.emplace_back(static_cast<double>(pos) * 48000.0 / static_cast<double>(freq),
                                          static_cast<double>(qpc));
            }
            // Waits for more than one second of frames on each recorder and more than 40 distinct
            // clock readings.
            return a.frames() > 48000 && b.frames() > 48000 && adjusted.size() > 40;
        },
        30000));
    auto rate = [](Recorder& r) {
        std::vector<std::pair<double, double>> pts;
        for (auto& p : r.packets()) pts.emplace_back(static_cast<double>(p.position), static_cast<double>(p.qpc));
        return slope(pts);
    };
    double ra = rate(a), rb = rate(b);
    // 0.05 frames per second is about 1 ppm of 48000.
    EXPECT_NEAR(ra, 48000.0, 0.05);
    // The fast endpoint's rate over the speakers' rate, minus 1, must come to 300 ppm within 5
    // ppm.
    EXPECT_NEAR(rb / ra - 1.0, 300e-6, 5e-6) << "the fast clock runs 300 ppm ahead";
    // Measured against the speakers' rate, the adjusted stream's position must advance at the
    // nominal rate within 5 ppm.
    EXPECT_NEAR(slope(adjusted) / ra - 1.0, 0.0, 5e-6)
        << "the adjusted stream keeps pace with the nominal clock " << adjusted.front().first << " "
        << adjusted.front().second << " " << adjusted.back().first << " " << adjusted.back().second;
}

}  // namespace
