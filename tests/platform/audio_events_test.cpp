// Event-driven rendering: the stream's event is set once per device period,
// and a client that refills on every event keeps its padding within the
// buffer for ten seconds at 3, 10 and 20 ms periods (run faster than real
// time with the host's time scale).
#include <algorithm>
#include <cstdlib>

#include "audio_support.h"
#include "platform/audio_devices.h"
#include "platform/kernel.h"
#include "platform/time.h"
#include "sv_test.h"

namespace {
using namespace sv::audio;
using namespace svtest::audio;

class AudioEvents : public svtest::HostRootTest {
protected:
    ComScope com;
    void TearDown() override {
        sv::host::setTimeScale(1.0);
        svtest::HostRootTest::TearDown();
    }
};

// Runs in a child process (this test executable again, for this test only):
// the time scale bends the host clock of the whole process.
TEST_F(AudioEvents, EventDrivenRenderingKeepsPaddingWithinTheBufferForTenSeconds) {
    SV_SKIP_UNDER_TSAN("the host clock runs faster than real time, more than code this slowed keeps up with");
    if (!std::getenv("SV_AUDIO_EVENTS_CHILD")) {
        ::setenv("SV_AUDIO_EVENTS_CHILD", "1", 1);
        std::string out;
        int rc = svtest::runProgram(svtest::selfExe(),
                                    {"--gtest_filter=AudioEvents.EventDrivenRenderingKeepsPaddingWithinTheBufferForTenSeconds"},
                                    &out, 120000);
        ::unsetenv("SV_AUDIO_EVENTS_CHILD");
        EXPECT_EQ(rc, 0) << out;
        return;
    }
    for (int periodMs : {3, 10, 20}) {
        SCOPED_TRACE(periodMs);
        Endpoint e;
        e.flow = Flow::Render;
        e.friendlyName = u"Period test " + sv::fromUtf8(std::to_string(periodMs));
        e.periodHns = periodMs * 10000;
        std::u16string id = u"{0.0.0.00000000}." + sv::fromUtf8(addEndpoint(e));
        auto c = client(device(id).Get());
        WAVEFORMATEX* mix = nullptr;
        ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
        ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix, nullptr), S_OK);
        CoTaskMemFree(mix);
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(ev, nullptr);
        ASSERT_EQ(c->SetEventHandle(ev), S_OK);
        REFERENCE_TIME def = 0, min = 0;
        ASSERT_EQ(c->GetDevicePeriod(&def, &min), S_OK);
        EXPECT_EQ(def, periodMs * 10000);
        UINT32 buffer = 0;
        ASSERT_EQ(c->GetBufferSize(&buffer), S_OK);
        EXPECT_EQ(buffer, static_cast<UINT32>(2 * 48 * periodMs)) << "two periods when no duration is asked for";
        sv::ComPtr<IAudioRenderClient> rc;
        ASSERT_EQ(c->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.GetAddressOf())), S_OK);
        BYTE* data = nullptr;
        ASSERT_EQ(rc->GetBuffer(buffer, &data), S_OK);
        ASSERT_EQ(rc->ReleaseBuffer(buffer, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
        sv::host::setTimeScale(10.0);
        ASSERT_EQ(c->Start(), S_OK);
        std::int64_t end = sv::host::nowNs() + 10'000'000'000LL;
        UINT32 maxPad = 0;
        int events = 0, timeouts = 0;
        HRESULT bad = S_OK;
        while (sv::host::nowNs() < end) {
            if (WaitForSingleObject(ev, 2000) != WAIT_OBJECT_0) {
                ++timeouts;
                continue;
            }
            ++events;
            UINT32 pad = 0;
            if (FAILED(bad = c->GetCurrentPadding(&pad))) break;
            maxPad = std::max(maxPad, pad);
            if (pad > buffer) break;
            UINT32 n = buffer - pad;
            if (n == 0) continue;
            if (FAILED(bad = rc->GetBuffer(n, &data))) break;
            auto* f = reinterpret_cast<float*>(data);
            for (UINT32 i = 0; i < n * 2; ++i) f[i] = 0.1f;
            if (FAILED(bad = rc->ReleaseBuffer(n, 0))) break;
        }
        sv::host::setTimeScale(1.0);
        c->Stop();
        EXPECT_EQ(bad, S_OK);
        EXPECT_LE(maxPad, buffer);
        EXPECT_EQ(timeouts, 0);
        // About one event per period over ten seconds (the machine may merge a few).
        EXPECT_GT(events, 10000 / periodMs / 2);
        CloseHandle(ev);
    }
}

}  // namespace
