// Session-volume regulation on the host's audio system: foreign sessions of a
// running scene are lowered relative to the user's choice, another user change
// becomes the new base, everything is put back on restore, and volumes left
// lowered by a run that crashed are put back at the next start.
#include <QSettings>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/session_volume_regulator.h"
#include "platform/audioclient.h"
#include "platform/com.h"
#include "platform/faults.h"
#include "platform/hostroot.h"
#include "platform/mmdevice.h"
#include "platform/qt/settings.h"
#include "platform/scene.h"
#include "sv_test.h"

using namespace Sonvari;

namespace {

constexpr std::uint32_t kBrowser = 4242, kGame = 4343;

TEST(SessionVolumeEntry, AnotherChangeBecomesTheNewBase) {
    struct Case {
        const char* what;
        SessionVolumeEntry entry;
        float level;
        bool changed;
        float base;
    };
    const Case cases[] = {
        {"first sight takes the volume as the base", {1.0f, -1.0f, 1.0f}, 0.8f, false, 0.8f},
        {"first sight clamps", {1.0f, -1.0f, 1.0f}, 1.5f, false, 1.0f},
        {"our own setting within 0.005", {0.8f, 0.4f, 0.5f}, 0.404f, false, 0.8f},
        {"user raised it: our factor undone, limited to 1", {0.8f, 0.4f, 0.5f}, 0.6f, true, 1.0f},
        {"user lowered it", {0.8f, 0.4f, 0.5f}, 0.2f, true, 0.4f},
        {"base near 0 uses the last factor", {0.0f, 0.0f, 0.5f}, 0.3f, true, 0.6f},
    };
    for (Case c : cases) {
        EXPECT_EQ(c.entry.observe(c.level), c.changed) << c.what;
        EXPECT_NEAR(c.entry.baseVolume, c.base, 1e-4f) << c.what;
        EXPECT_FALSE(c.entry.observe(c.level)) << c.what << ": the same volume seen again is no new change";
        EXPECT_NEAR(c.entry.baseVolume, c.base, 1e-4f) << c.what;
    }
}

struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

sv::ComPtr<IMMDevice> defaultRender() {
    sv::ComPtr<IMMDeviceEnumerator> e;
    sv::ComPtr<IMMDevice> d;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(e.GetAddressOf()))))
        e->GetDefaultAudioEndpoint(eRender, eConsole, d.GetAddressOf());
    return d;
}

std::u16string idOf(IMMDevice* d) {
    LPWSTR id = nullptr;
    if (FAILED(d->GetId(&id)) || !id) return {};
    std::u16string s(id);
    CoTaskMemFree(id);
    return s;
}

sv::ComPtr<IAudioSessionManager2> managerOf(IMMDevice* d) {
    sv::ComPtr<IAudioSessionManager2> m;
    d->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(m.GetAddressOf()));
    return m;
}

// The simple volume of every session on the endpoint, by process id.
std::map<std::uint32_t, sv::ComPtr<ISimpleAudioVolume>> sessionsOf(IAudioSessionManager2* m) {
    std::map<std::uint32_t, sv::ComPtr<ISimpleAudioVolume>> out;
    sv::ComPtr<IAudioSessionEnumerator> en;
    int n = 0;
    if (FAILED(m->GetSessionEnumerator(en.GetAddressOf())) || FAILED(en->GetCount(&n))) return out;
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        sv::ComPtr<IAudioSessionControl2> c2;
        sv::ComPtr<ISimpleAudioVolume> v;
        DWORD pid = 0;
        if (FAILED(en->GetSession(i, c.GetAddressOf())) || FAILED(c->QueryInterface(c2.GetAddressOf())) ||
            FAILED(c2->GetProcessId(&pid)) || FAILED(c->QueryInterface(v.GetAddressOf())))
            continue;
        out[pid] = v;
    }
    return out;
}

float volumeOf(IAudioSessionManager2* m, std::uint32_t pid) {
    auto s = sessionsOf(m);
    float v = -1.0f;
    if (s.count(pid)) s[pid]->GetMasterVolume(&v);
    return v;
}

QString stored(const char* name) {
    return QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari")).value(QString::fromLatin1(name)).toString();
}

// Two applications play on the default output until the test kills the child.
SV_CHILD(regulator_scene) {
    std::string err;
    auto sc = sv::audio::parseScene(R"json({
      "name": "two players", "duration": 120,
      "applications": [
        {"name": "Browser", "image": "browser.exe", "pid": 4242, "volume": 0.8,
         "source": {"type": "tone", "frequency": 440, "level": -20}},
        {"name": "Game", "image": "game.exe", "pid": 4343, "volume": 0.9,
         "source": {"type": "tone", "frequency": 997, "level": -20}}
      ]})json",
                                    sv::host::root(), "scene.json", &err);
    if (!sc) return 2;
    return sv::audio::runScene(*sc).ok ? 0 : 1;
}

// A run that lowers the sessions and then dies without restoring them.
SV_CHILD(regulator_crash) {
    ComScope com;
    sv::qt::installRegistrySettingsFormat();
    auto dev = defaultRender();
    if (!dev) return 2;
    auto* regulator = new SessionVolumeRegulator(managerOf(dev.Get()).Get(), idOf(dev.Get()));
    regulator->apply(-10.0f);
    std::_Exit(0);
}

class SessionVolumeRegulation : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        sv::qt::installRegistrySettingsFormat();
        com_ = std::make_unique<ComScope>();
        scene_ = svtest::startChild("regulator_scene");
        device_ = defaultRender();
        ASSERT_TRUE(device_);
        manager_ = managerOf(device_.Get());
        ASSERT_TRUE(manager_);
        // The scene sets each application's volume once its stream exists.
        ASSERT_TRUE(svtest::waitFor([&] {
            return std::fabs(volume(kBrowser) - 0.8f) < 1e-6f && std::fabs(volume(kGame) - 0.9f) < 1e-6f;
        }, 20000));
    }
    void TearDown() override {
        svtest::killChild(scene_);
        svtest::waitChild(scene_);
        manager_.Reset();
        device_.Reset();
        com_.reset();
        sv::faults::clearAll();
        svtest::HostRootTest::TearDown();
    }
    float volume(std::uint32_t pid) { return volumeOf(manager_.Get(), pid); }
    void setVolume(std::uint32_t pid, float v) { sessionsOf(manager_.Get())[pid]->SetMasterVolume(v, nullptr); }

    std::unique_ptr<ComScope> com_;
    svtest::Child scene_;
    sv::ComPtr<IMMDevice> device_;
    sv::ComPtr<IAudioSessionManager2> manager_;
};

TEST_F(SessionVolumeRegulation, LowersForeignSessionsFollowsTheUserAndPutsThemBack) {
    // A session of this process, which is never touched.
    sv::ComPtr<ISimpleAudioVolume> own;
    ASSERT_EQ(manager_->GetSimpleAudioVolume(nullptr, 0, own.GetAddressOf()), S_OK);
    ASSERT_EQ(own->SetMasterVolume(0.9f, nullptr), S_OK);
    {
        SessionVolumeRegulator r(manager_.Get(), idOf(device_.Get()));
        r.apply(-6.0f);
        EXPECT_NEAR(volume(kBrowser), 0.8f * 0.5012f, 1e-3f);
        EXPECT_NEAR(volume(kGame), 0.9f * 0.5012f, 1e-3f);
        EXPECT_FALSE(stored(kLoweredSessionVolumesSetting).isEmpty()) << "lowered volumes are on record";

        setVolume(kBrowser, 0.6f);  // the user moves the browser meanwhile
        r.apply(-6.5f);
        EXPECT_NEAR(volume(kBrowser), 1.0f * 0.4732f, 1e-3f) << "0.6 / 0.5 limited to 1.0 is the new base";
        EXPECT_NEAR(volume(kGame), 0.9f * 0.4732f, 1e-3f);

        r.restore();
        EXPECT_NEAR(volume(kBrowser), 1.0f, 1e-4f);
        EXPECT_NEAR(volume(kGame), 0.9f, 1e-4f);
        EXPECT_TRUE(stored(kLoweredSessionVolumesSetting).isEmpty());
        EXPECT_TRUE(r.entries().empty());

        // After a restore only an attenuation that rounds to -0.1 dB acts.
        r.apply(-0.04f);
        EXPECT_NEAR(volume(kGame), 0.9f, 1e-4f);
        EXPECT_EQ(r.lastAppliedDb(), 0.0f);
        r.apply(-0.05f);  // rounds away from zero to -0.1
        EXPECT_NEAR(volume(kGame), 0.9f * 0.99426f, 1e-4f);
        r.apply(-3.0f);
        EXPECT_NEAR(volume(kGame), 0.9f * 0.7079f, 1e-3f);
        setVolume(kGame, 0.6f);  // not seen: -3.04 rounds to the value in force
        r.apply(-3.04f);
        EXPECT_NEAR(volume(kGame), 0.6f, 1e-4f);
        EXPECT_FLOAT_EQ(r.lastAppliedDb(), -3.0f);
        r.apply(-3.06f);  // -3.1: applied, with 0.6 / 0.708 as the new base
        EXPECT_NEAR(r.lastAppliedDb(), -3.1f, 1e-6f);
        r.apply(-9.0f);
        EXPECT_NEAR(volume(kGame), 0.6f / 0.70795f * 0.35481f, 1e-3f);
    }  // destruction restores too
    EXPECT_NEAR(volume(kGame), 0.6f / 0.70795f, 1e-3f);
    EXPECT_NEAR(volume(kBrowser), 1.0f, 1e-4f);
    float ownVolume = 0;
    own->GetMasterVolume(&ownVolume);
    EXPECT_FLOAT_EQ(ownVolume, 0.9f);
}

TEST_F(SessionVolumeRegulation, SessionThatCannotBeSetIsTriedAgainAtTheNextChange) {
    SessionVolumeRegulator r(manager_.Get());
    sv::faults::arm("audio.sessionvolume", static_cast<std::int64_t>(E_FAIL), 1);
    r.apply(-6.0f);
    const float browser = volume(kBrowser), game = volume(kGame);
    EXPECT_TRUE((std::fabs(browser - 0.8f) < 1e-4f) != (std::fabs(game - 0.9f) < 1e-4f))
        << "exactly one session failed: " << browser << " " << game;
    r.apply(-6.2f);
    EXPECT_NEAR(volume(kBrowser), 0.8f * 0.4898f, 1e-3f);
    EXPECT_NEAR(volume(kGame), 0.9f * 0.4898f, 1e-3f);
}

// The record goes first: with every volume set failing, the sessions are on
// record already, with the bases that put them back. A crash between the
// record and the set therefore never leaves a volume lowered off the record.
TEST_F(SessionVolumeRegulation, RecordIsWrittenBeforeAVolumeIsLoweredAndClearedAfterItIsBack) {
    const auto record = [] { return stored(kLoweredSessionVolumesSetting).toStdString(); };
    const auto onRecord = [&](const char* base) { return record().find(base) != std::string::npos; };
    SessionVolumeRegulator r(manager_.Get(), idOf(device_.Get()));

    sv::faults::arm("audio.sessionvolume", static_cast<std::int64_t>(E_FAIL), -1);
    r.apply(-6.0f);
    EXPECT_NEAR(volume(kBrowser), 0.8f, 1e-4f);
    EXPECT_NEAR(volume(kGame), 0.9f, 1e-4f);
    EXPECT_TRUE(onRecord(":8000;") && onRecord(":9000;")) << record();
    EXPECT_EQ(stored(kLoweredSessionEndpointSetting).toStdU16String(), idOf(device_.Get()));

    sv::faults::disarm("audio.sessionvolume");
    const std::string lowered = record();
    for (float db : {-6.2f, -9.0f, -3.0f}) {
        r.apply(db);
        EXPECT_NEAR(volume(kGame), 0.9f * std::pow(10.0f, db / 20.0f), 1e-3f) << db;
        EXPECT_EQ(record(), lowered) << "steps of the attenuation leave the record alone, at " << db;
    }

    // The user moves the game; its new base is on record before the regulator
    // follows it, even though that set never happens.
    setVolume(kGame, 0.45f);
    sv::faults::arm("audio.sessionvolume", static_cast<std::int64_t>(E_FAIL), -1);
    r.apply(-9.0f);
    EXPECT_NEAR(volume(kGame), 0.45f, 1e-4f);
    EXPECT_TRUE(onRecord(":6356;") && onRecord(":8000;")) << "0.45 / 0.708 is the new base: " << record();

    // Back at the base (the sets fail first, then succeed): off the record
    // only once the volumes really are back.
    r.apply(0.0f);
    EXPECT_TRUE(onRecord(":6356;") && onRecord(":8000;")) << record();
    sv::faults::disarm("audio.sessionvolume");
    r.apply(-0.1f);  // a new value, so that the regulator acts again
    EXPECT_TRUE(onRecord(":6356;") && onRecord(":8000;")) << record();
    r.apply(0.0f);
    EXPECT_NEAR(volume(kGame), 0.6356f, 1e-3f);
    EXPECT_NEAR(volume(kBrowser), 0.8f, 1e-4f);
    EXPECT_TRUE(record().empty()) << record();
}

TEST_F(SessionVolumeRegulation, VolumesLeftLoweredByACrashAreRestoredAtTheNextStart) {
    ASSERT_EQ(svtest::runChild("regulator_crash"), 0);
    EXPECT_NEAR(volume(kBrowser), 0.8f * 0.3162f, 1e-3f);
    EXPECT_NEAR(volume(kGame), 0.9f * 0.3162f, 1e-3f);
    EXPECT_EQ(stored(kLoweredSessionEndpointSetting).toStdU16String(), idOf(device_.Get()));

    setVolume(kGame, 0.2f);  // whatever happened meanwhile, the user's choice before the crash counts
    EXPECT_EQ(restoreLoweredSessionVolumes(), 2);
    EXPECT_NEAR(volume(kBrowser), 0.8f, 1e-4f);
    EXPECT_NEAR(volume(kGame), 0.9f, 1e-4f);
    EXPECT_TRUE(stored(kLoweredSessionVolumesSetting).isEmpty());
    EXPECT_EQ(restoreLoweredSessionVolumes(), 0);
}

}  // namespace
