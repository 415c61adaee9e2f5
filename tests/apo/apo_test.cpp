/*
 * Drives the in-process audio object the way the audio engine does, with a hand-made float
 * connection and direct APOProcess calls. Program plays the desktop side of the shared block, and
 * the object reads settings from it and publishes meters into it. The tests cover COM registration
 * and the factory's refusals, the meter cadence, bit-exact bypass, rejection of bad settings,
 * format negotiation, processing without allocation, and reconnection to a late block. They also
 * cover surviving an abandoned settings mutex, the model folder lookup, and the log's size cap.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "apo/model_directory.h"
#include "apo/sonvari_apo.h"
#include "engine/shared_memory.h"
#include "platform/com.h"
#include "platform/hostroot.h"
#include "platform/inproc.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace {

std::filesystem::path modulePath() { return svtest::binDir() / "sonvari-apo.so"; }

// An object of the module, driven the way the audio engine drives it.
struct Harness {
    sv::ComPtr<IAudioProcessingObject> apo;
    sv::ComPtr<IAudioProcessingObjectRT> rt;
    sv::ComPtr<IAudioProcessingObjectConfiguration> config;
    sv::ComPtr<IAudioMediaType> format;
    std::uint32_t channels = 2;

    // mask and maxFrames go into the format and the connection descriptor, so the tests can try
    // other layouts and period sizes.
    explicit Harness(std::uint32_t ch = 2, DWORD mask = 0x3, std::uint32_t maxFrames = 480) : channels(ch) {
        auto* raw = new SonvariAPO();
        // apo takes its own reference through QueryInterface, and the construction reference is
        // dropped, so the smart pointers own the object.
        raw->QueryInterface(IID_PPV_ARGS(apo.GetAddressOf()));
        raw->Release();
        apo.As(&rt);
        apo.As(&config);
        EXPECT_EQ(apo->Initialize(0, nullptr), S_OK);
        UNCOMPRESSEDAUDIOFORMAT f{};
        f.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        f.dwSamplesPerFrame = ch;
        f.dwBytesPerSampleContainer = 4;
        f.dwValidBitsPerSample = 32;
        f.fFramesPerSecond = 48000.0f;
        f.dwChannelMask = mask;
        EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&f, format.GetAddressOf()), S_OK);
        // One descriptor serves as both input and output, matching the in-place flag the object
        // registers.
        APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, format.Get(), 0};
        APO_CONNECTION_DESCRIPTOR* in[1] = {&d};
        APO_CONNECTION_DESCRIPTOR* out[1] = {&d};
        EXPECT_EQ(config->LockForProcess(1, in, 1, out), S_OK);
    }
    SonvariAPO* object() const { return static_cast<SonvariAPO*>(apo.Get()); }

    // Runs one buffer through the object in place; returns the output frames.
    std::uint32_t process(std::vector<float>& buffer, APO_BUFFER_FLAGS flags = BUFFER_VALID) {
        // The frame count is the buffer length divided by channels. The output points at the same
        // memory, so processing is in place.
        APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(buffer.data()),
                                   static_cast<UINT32>(buffer.size() / channels), flags, 0};
        // The output starts as BUFFER_INVALID, so the check below shows that the object itself
        // marked it valid.
        APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(buffer.data()), 0, BUFFER_INVALID, 0};
        APO_CONNECTION_PROPERTY* ins[1] = {&in};
        APO_CONNECTION_PROPERTY* outs[1] = {&out};
        rt->APOProcess(1, ins, 1, outs);
        EXPECT_EQ(out.u32BufferFlags, BUFFER_VALID);
        return out.u32ValidFrameCount;
    }
};

// phase carries across calls, so consecutive buffers continue one unbroken 997 Hz sine; a
// 480-frame buffer advances it by 480.
std::vector<float> tone(std::uint32_t frames, std::uint32_t channels, float amplitude, std::uint32_t& phase) {
    std::vector<float> v(frames * channels);
    for (std::uint32_t i = 0; i < frames; ++i, ++phase)
        for (std::uint32_t c = 0; c < channels; ++c)
            v[i * channels + c] = amplitude * std::sin(2.0f * 3.14159265f * 997.0f * static_cast<float>(phase) / 48000.0f);
    return v;
}

// The program's side of the link: creates the block and sends settings the way
// the main window does (two sequence steps, both under the mutex).
struct Program {
    SharedMemory shm;
    bool created = shm.createOrOpen(true);
    void send(float target, int enabled, float maxBoost = 12.0f) {
        auto* v = shm.view();
        WaitForSingleObject(shm.settingsMutex(), 2000);
        v->settings.target = target;
        v->settings.enabled = enabled;
        v->settings.maxBoostDb = maxBoost;
        v->settings.mode = 0;
        v->settings.sequence += 1;
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&v->settings.sequence));
        ReleaseMutex(shm.settingsMutex());
        // The event is set after the mutex is released, so the object wakes to settings that are
        // already complete.
        SetEvent(shm.settingsEvent());
    }
    // The meter area's counter, which rises once each time the object publishes.
    std::int32_t counter() const { return shm.view()->meter.updateCounter; }
};

class Apo : public svtest::HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        // The object's log goes to the temporary folder: one per test.
        std::filesystem::create_directories(root() / "tmp");
        ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        CoUninitialize();
        ::unsetenv("TMPDIR");
        HostRootTest::TearDown();
    }
    static std::string logText() {
        auto text = sv::host::readFile(apoLogPath());
        return text ? *text : std::string();
    }
};

TEST_F(Apo, ExportsAndFactoryFollowComRules) {
    ASSERT_EQ(sv::com::registerServer(modulePath()), S_OK);
    // A second registration must succeed and leave the same values behind.
    ASSERT_EQ(sv::com::registerServer(modulePath()), S_OK);  // twice leaves the same values
    auto server = sv::com::inprocServer(CLSID_SonvariAPO);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->threadingModel, u"Both");
    EXPECT_NE(sv::toUtf8(server->path).find("sonvari-apo"), std::string::npos);

    sv::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_SonvariAPO, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.GetAddressOf())),
              S_OK);
    sv::ComPtr<IUnknown> none;
    // Asking the factory for an interface the object lacks fails with E_NOINTERFACE and leaves the
    // out pointer null.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(none.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(none.Get(), nullptr);
    // A non-null outer unknown asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), IID_IUnknown,
                                      reinterpret_cast<void**>(none.GetAddressOf())),
              CLASS_E_NOAGGREGATION);

    sv::ComPtr<IAudioProcessingObject> apo;
    ASSERT_EQ(CoCreateInstance(CLSID_SonvariAPO, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                               reinterpret_cast<void**>(apo.GetAddressOf())),
              S_OK);
    UINT32 channels = 0;
    EXPECT_EQ(apo->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(apo->GetInputChannelCount(nullptr), E_POINTER);
    HNSTIME latency = 0;
    EXPECT_EQ(apo->GetLatency(&latency), S_OK);
    // Latency is in 100-nanosecond units.
    EXPECT_EQ(latency, 106667);
    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&props), S_OK);
    EXPECT_EQ(props->clsid, CLSID_SonvariAPO);
    EXPECT_EQ(props->Flags, APO_FLAG_INPLACE);
    EXPECT_EQ(std::u16string(props->szFriendlyName), u"Sonvari Loudness Normalizer v2.0");
    EXPECT_EQ(props->u32MaxInstances, 1u);
    CoTaskMemFree(props);

    // The real-time interface shares the object's count.
    IAudioProcessingObjectRT* rt = nullptr;
    ASSERT_EQ(apo->QueryInterface(IID_PPV_ARGS(&rt)), S_OK);
    // apo and rt each hold one reference, so AddRef through rt returning 3 shows both interfaces
    // share one count.
    EXPECT_EQ(rt->AddRef(), 3u);
    EXPECT_EQ(rt->Release(), 2u);
    EXPECT_EQ(rt->Release(), 1u);
    IUnknown* other = nullptr;
    EXPECT_EQ(apo->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    // All references are released before the module is unregistered.
    apo.Reset();
    factory.Reset();

    EXPECT_EQ(sv::com::unregisterServer(modulePath()), S_OK);
    EXPECT_FALSE(sv::com::inprocServer(CLSID_SonvariAPO));
    // Unregistering again, with nothing left to remove, still returns S_OK.
    EXPECT_EQ(sv::com::unregisterServer(modulePath()), S_OK);  // nothing left to delete is fine
}

TEST_F(Apo, ForeignClassIdIsRefusedEvenForTheFactory) {
    ASSERT_EQ(sv::com::registerServer(modulePath()), S_OK);
    // Ask the module for a class it does not serve, through its own export.
    const CLSID foreign = sv::guidLiteral("{00000000-1111-2222-3333-444444444444}");
    sv::ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(foreign, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(factory.GetAddressOf()));
    // The module's own export must refuse a class id it does not serve, even when only the factory
    // is asked for.
    EXPECT_TRUE(FAILED(hr));
}

TEST_F(Apo, PublishesEvery4800FramesWhileProcessing) {
    Program program;
    ASSERT_TRUE(program.created);
    struct Case {
        std::uint32_t frames;
        int publishEvery;
    };
    // At 480 frames, 10 calls make 4800 frames. At 441 frames, 10 calls give 4410 and 11 give
    // 4851, so the first publish comes on call 11.
    for (Case c : {Case{480, 10}, Case{441, 11}}) {
        Harness h(2, 0x3, c.frames);
        std::uint32_t phase = 0;
        const std::int32_t start = program.counter();
        for (int call = 1; call <= 3 * c.publishEvery; ++call) {
            auto buf = tone(c.frames, 2, 0.1f, phase);
            EXPECT_EQ(h.process(buf), c.frames);
            EXPECT_EQ(program.counter() - start, call / c.publishEvery) << c.frames << " frames, call " << call;
        }
        auto* m = &program.shm.view()->meter;
        // No settings were sent in this test, so the published target and master volume are the
        // object's values without settings.
        EXPECT_GT(m->lufs, -100.0f);
        EXPECT_EQ(m->masterVolume, 1.0f);
        EXPECT_EQ(m->target, -23.0f);
    }
}

TEST_F(Apo, SwitchedOffPassesAudioThroughBitForBitAndPublishesEveryCall) {
    Program program;
    program.send(-23.0f, 0);
    Harness h;
    // Processing waits until the object has picked up the switched-off settings, otherwise it
    // would still process.
    ASSERT_TRUE(svtest::waitFor([&] { return h.object()->settingsGenerationForTest() > 0; }));
    std::uint32_t phase = 0;
    const std::int32_t start = program.counter();
    for (int call = 1; call <= 5; ++call) {
        auto buf = tone(480, 2, 0.9f, phase);
        const auto before = buf;
        h.process(buf);
        EXPECT_EQ(std::memcmp(buf.data(), before.data(), buf.size() * sizeof(float)), 0);
        // Switched off, the object publishes on every call instead of every 4800 frames.
        EXPECT_EQ(program.counter() - start, call);
    }
    EXPECT_EQ(program.shm.view()->meter.lufs, -100.0f);
    EXPECT_EQ(program.shm.view()->meter.settingsTarget, -23.0f);
    // A buffer flagged silent carries no audio, whatever its memory holds.
    auto buf = tone(480, 2, 0.9f, phase);
    // The silent flag must give zeros even though the memory holds a loud tone.
    h.process(buf, BUFFER_SILENT);
    for (float s : buf) ASSERT_EQ(s, 0.0f);
}

TEST_F(Apo, SettingsReachTheChainAndBadValuesAreRefused) {
    Program program;
    Harness h;
    program.send(-16.0f, 1, 20.0f);
    // Waits until the object has taken the sent settings before reading them back from the engine.
    ASSERT_TRUE(svtest::waitFor([&] { return h.object()->settingsGenerationForTest() >= 2; }, 3000));
    std::uint32_t phase = 0;
    auto buf = tone(480, 2, 0.1f, phase);
    h.process(buf);
    EXPECT_EQ(h.object()->engineForTest()->config.targetLufs, -16.0f);
    EXPECT_EQ(h.object()->engineForTest()->config.maxBoostDb, 20.0f);

    const int generation = h.object()->settingsGenerationForTest();
    struct Bad {
        float target, boost;
    };
    // A NaN target, a boost of 60 or -1, a target of 5 or -70, and an infinite target must each be
    // refused without changing the generation.
    for (Bad b : {Bad{NAN, 12.0f}, Bad{-23.0f, 60.0f}, Bad{5.0f, 12.0f}, Bad{-23.0f, -1.0f}, Bad{-70.0f, 12.0f},
                  Bad{INFINITY, 12.0f}}) {
        program.send(b.target, 1, b.boost);
        // The object logs each sequence number it looks at. Waiting for that line means the check
        // below runs after every bad send has been judged.
        svtest::waitFor([&] { return logText().find("sequence=" + std::to_string(program.shm.view()->settings.sequence)) !=
                                     std::string::npos; },
                        3000);
    }
    EXPECT_EQ(h.object()->settingsGenerationForTest(), generation);
    h.process(buf);
    EXPECT_EQ(h.object()->engineForTest()->config.targetLufs, -16.0f);
    EXPECT_NE(logText().find("Settings refused"), std::string::npos);
}

TEST_F(Apo, ChannelsComeFromTheFrameAndFormatsAreNegotiatedToFloat) {
    struct Case {
        std::uint32_t channels;
        DWORD mask;
    };
    // The count comes from the frame's sample count, not the mask: six channels with a two-channel
    // mask, or no mask, still report six.
    for (Case c : {Case{2, 0x3}, Case{6, 0x3F}, Case{2, 0}, Case{6, 0x3}}) {
        Harness h(c.channels, c.mask);
        UINT32 n = 0;
        h.apo->GetInputChannelCount(&n);
        EXPECT_EQ(n, c.channels) << "mask " << c.mask;
    }
    Harness h;
    UNCOMPRESSEDAUDIOFORMAT pcm{KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 44100.0f, 0x3};
    sv::ComPtr<IAudioMediaType> requested, supported;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&pcm, requested.GetAddressOf()), S_OK);
    // A 16-bit PCM request gets S_FALSE and a float proposal that keeps its rate and channel
    // count.
    EXPECT_EQ(h.apo->IsInputFormatSupported(nullptr, requested.Get(), supported.GetAddressOf()), S_FALSE);
    ASSERT_TRUE(supported);
    UNCOMPRESSEDAUDIOFORMAT offered{};
    supported->GetUncompressedAudioFormat(&offered);
    EXPECT_EQ(offered.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(offered.fFramesPerSecond, 44100.0f);
    EXPECT_EQ(offered.dwSamplesPerFrame, 2u);
    supported.Reset();
    EXPECT_EQ(h.apo->IsOutputFormatSupported(nullptr, h.format.Get(), supported.GetAddressOf()), S_OK);
    // A supported format is answered with S_OK and the very same media type object.
    EXPECT_EQ(supported.Get(), h.format.Get());
    EXPECT_EQ(h.apo->IsInputFormatSupported(nullptr, nullptr, supported.GetAddressOf()), E_POINTER);
}

TEST_F(Apo, ProcessingAllocatesNothing) {
    Program program;
    Harness h(2, 0x3, 480);
    std::uint32_t phase = 0;
    std::vector<std::vector<float>> buffers;
    for (int i = 0; i < 200; ++i) buffers.push_back(tone(480, 2, 0.3f, phase));
    std::vector<float> big(2 * 1000, 0.1f);
    // One call before counting keeps any first-call setup out of the count.
    h.process(buffers[0]);
    svtest::AllocationCounter counter;
    for (auto& b : buffers) h.process(b);
    // Larger than announced: processed in pieces, still without allocating.
    h.process(big);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(Apo, LogsWhenTheBlockIsMissingAndConnectsWhenItAppears) {
    Harness h;
    // The object is made before any block exists, so it logs that it runs on defaults.
    EXPECT_NE(logText().find("SharedMemory not available \xE2\x80\x94 using defaults (service may not be running)"),
              std::string::npos);
    Program program;
    program.send(-20.0f, 1);
    // The block appears only after the object exists, so the object's polling thread has to find
    // it.
    EXPECT_TRUE(svtest::waitFor([] { return logText().find("SharedMemory reconnected in polling thread") != std::string::npos; },
                                5000));
    EXPECT_TRUE(svtest::waitFor([&] { return h.object()->settingsGenerationForTest() >= 1; }, 3000));
    // The polling thread raises the generation before it writes the line.
    EXPECT_TRUE(svtest::waitFor(
        [] {
            return logText().find("Settings updated: target=-20.000000 LUFS, enabled=1, mode=Normal (Standard)") !=
                   std::string::npos;
        },
        3000));
}

SV_CHILD(holdSettingsMutexAndDie) {
    SharedMemory shm;
    if (!shm.createOrOpen(false)) return 3;
    if (WaitForSingleObject(shm.settingsMutex(), 2000) != WAIT_OBJECT_0) return 4;
    // std::_Exit runs no destructors, so the mutex is never released and is left abandoned.
    std::_Exit(0);  // ends holding the mutex
}

TEST_F(Apo, AbandonedSettingsMutexDoesNotStopTheObject) {
    Program program;
    Harness h;
    const int generation = h.object()->settingsGenerationForTest();
    // The child must have taken the mutex and ended before the new settings are sent.
    ASSERT_EQ(svtest::runChild("holdSettingsMutexAndDie"), 0);
    program.send(-18.0f, 1);
    // The object must keep reading settings after the mutex it waits on was abandoned.
    EXPECT_TRUE(svtest::waitFor([&] { return h.object()->settingsGenerationForTest() > generation; }, 5000));
    std::uint32_t phase = 0;
    auto buf = tone(480, 2, 0.1f, phase);
    h.process(buf);
    EXPECT_EQ(h.object()->engineForTest()->config.targetLufs, -18.0f);
}

TEST_F(Apo, ModelDirectoryPrefersAFolderWithModels) {
    // No folder holds the marker: the module's own folder is used.
    EXPECT_EQ(findModelDirectory(), moduleDirectory());
    EXPECT_FALSE(holdsModels(""));
    svtest::TempDir models;
    // A folder counts once it holds the gain_predictor.svmodel file, whatever the file contains.
    std::ofstream(models.path() / "gain_predictor.svmodel") << "x";
    ASSERT_EQ(sv::reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallDir",
                                   sv::fromUtf8(models.path().string())),
              ERROR_SUCCESS);
    // An InstallDir string pointing at a folder with models wins over the module's folder.
    EXPECT_EQ(findModelDirectory(), models.path().string());
    // A value of another type is ignored.
    ASSERT_EQ(sv::reg::writeDword(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallDir", 7), ERROR_SUCCESS);
    EXPECT_EQ(findModelDirectory(), moduleDirectory());
}

}  // namespace

namespace {

TEST_F(Apo, LogIsCappedAndLinesKeepTheirForm) {
    const std::string path = apoLogPath();
    // A log of 1 MiB plus 10 bytes is over the cap, so the next line moves it aside.
    std::ofstream(path, std::ios::binary) << std::string(1024 * 1024 + 10, 'x');
    SonvariAPO::apoLog("first line after the cap");
    const auto old = sv::host::readFile(path + ".old");
    ASSERT_TRUE(old);
    // The old log is kept whole under .old, and the new one starts with only the fresh line.
    EXPECT_EQ(old->size(), 1024u * 1024u + 10u);
    const std::string text = logText();
    ASSERT_LT(text.size(), 100u);
    EXPECT_EQ(text.substr(0, 1), "[");
    EXPECT_NE(text.find("] APO: first line after the cap\r\n"), std::string::npos);
    // A message longer than a line is cut, never spilled over.
    SonvariAPO::apoLog(std::string(2000, 'y'));
    const std::string more = logText();
    // A 2000-character message adds at most 512 bytes and still ends with CRLF.
    EXPECT_LE(more.size() - text.size(), 512u);
    EXPECT_EQ(more.substr(more.size() - 2), "\r\n");
}

}  // namespace
