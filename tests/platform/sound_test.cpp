/*
 * Tests the emulation of PlaySoundW: only one sound plays at a time, sounds play asynchronously or
 * synchronously, from files, Windows paths or aliases, with a fallback to a default sound and an
 * audio output that can be plugged in. The fixture writes WAV files into the host root and reads
 * the sound record back as compact "kind name [ms]" strings. Every test then compares these
 * strings with the expected sequence of play, stop and end entries.
 */
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/hostroot.h"
#include "platform/sound.h"
#include "platform/wav.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace fs = std::filesystem;

namespace {

class Sounds : public svtest::HostRootTest {
protected:
    // Any sound still playing is stopped and the output hook is removed before the host root is
    // torn down. So a long or looping sound cannot outlive its test.
    void TearDown() override {
        PlaySoundW(nullptr, nullptr, 0);
        sv::host::setSoundOutput({});
        svtest::HostRootTest::TearDown();
    }
    // At 48000 Hz there are 48 frames per millisecond, times 2 channels. For example, 150 ms gives
    // 14400 samples, all at 0.25.
    fs::path makeWav(const std::string& name, int ms) {
        sv::wav::Audio a;
        a.rate = 48000;
        a.channels = 2;
        a.samples.assign(static_cast<std::size_t>(48 * ms * 2), 0.25f);
        fs::path p = root() / name;
        EXPECT_TRUE(sv::wav::write(p, a));
        return p;
    }
    // Every entry must come from this process. The duration in ms is added only to play entries.
    static std::vector<std::string> record() {
        std::vector<std::string> out;
        for (const auto& e : sv::host::soundRecord()) {
            EXPECT_EQ(e.processId, static_cast<DWORD>(::getpid()));
            out.push_back(e.kind + " " + fs::path(e.name).filename().string() +
                          (e.kind == "play" ? " " + std::to_string(e.ms) : ""));
        }
        return out;
    }
};

// SND_NODEFAULT stops a failed file from falling back to the default sound, so failures show up as
// FALSE.
constexpr DWORD kAsyncFile = SND_ASYNC | SND_FILENAME | SND_NODEFAULT;

TEST_F(Sounds, AsynchronousSoundPlaysToItsEndAndIsRecorded) {
    fs::path voice = makeWav("voice.wav", 150);
    std::u16string path = sv::fromUtf8(voice.string());
    ASSERT_TRUE(PlaySoundW(path.c_str(), nullptr, kAsyncFile));
    // The call returns while the sound is still current, which shows it plays asynchronously.
    EXPECT_EQ(sv::host::currentSound(), voice.string());  // returned while it plays
    ASSERT_TRUE(svtest::waitFor([] { return sv::host::currentSound().empty(); }, 10000));
    // The end entry may be written after the current sound is cleared, so it is waited for
    // separately.
    ASSERT_TRUE(svtest::waitFor([] { return sv::host::soundRecord().size() == 2; }));
    EXPECT_EQ(record(), (std::vector<std::string>{"play voice.wav 150", "end voice.wav"}));
}

TEST_F(Sounds, OneAtATimeReplacedAndStopped) {
    std::u16string longer = sv::fromUtf8(makeWav("long.wav", 60000).string());
    std::u16string next = sv::fromUtf8(makeWav("next.wav", 60000).string());
    ASSERT_TRUE(PlaySoundW(longer.c_str(), nullptr, kAsyncFile));
    // SND_NOSTOP refuses while another sound plays, and the refusal adds no record entry.
    EXPECT_FALSE(PlaySoundW(next.c_str(), nullptr, kAsyncFile | SND_NOSTOP));  // busy
    ASSERT_TRUE(PlaySoundW(next.c_str(), nullptr, kAsyncFile));
    EXPECT_EQ(fs::path(sv::host::currentSound()).filename(), "next.wav");
    ASSERT_TRUE(PlaySoundW(nullptr, nullptr, 0));
    EXPECT_EQ(sv::host::currentSound(), "");
    // SND_PURGE with nothing playing still succeeds and records nothing.
    ASSERT_TRUE(PlaySoundW(nullptr, nullptr, SND_PURGE));  // nothing left to stop
    EXPECT_EQ(record(), (std::vector<std::string>{"play long.wav 60000", "stop long.wav", "play next.wav 60000",
                                                  "stop next.wav"}));
}

TEST_F(Sounds, MissingOrBrokenFilesFailOnlyWithoutTheDefault) {
    std::ofstream(root() / "notes.wav") << "not a wave file";
    for (std::u16string bad : {sv::fromUtf8((root() / "missing.wav").string()),
                               sv::fromUtf8((root() / "notes.wav").string())}) {
        EXPECT_FALSE(PlaySoundW(bad.c_str(), nullptr, kAsyncFile));
        // Without SND_NODEFAULT, a missing or unreadable file plays the default sound instead and
        // succeeds. So the first record entry is alias:SystemDefault.
        EXPECT_TRUE(PlaySoundW(bad.c_str(), nullptr, SND_ASYNC | SND_FILENAME));
    }
    EXPECT_FALSE(PlaySoundW(u"x.wav", nullptr, SND_FILENAME | SND_LOOP));  // a loop must be asynchronous
    EXPECT_TRUE(PlaySoundW(u"SystemAsterisk", nullptr, SND_ALIAS | SND_ASYNC));
    EXPECT_EQ(sv::host::currentSound(), "alias:SystemAsterisk");
    auto r = sv::host::soundRecord();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].name, "alias:SystemDefault");
}

TEST_F(Sounds, WindowsPathsAndSynchronousPlay) {
    fs::create_directories(root() / "Windows" / "Media");
    sv::wav::Audio a;
    a.channels = 1;
    a.samples.assign(4800, 0.1f);  // 100 ms
    ASSERT_TRUE(sv::wav::write(root() / "Windows" / "Media" / "chimes.wav", a));
    auto before = std::chrono::steady_clock::now();
    // SND_SYNC returns only after the 100 ms sound has ended.
    ASSERT_TRUE(PlaySoundW(u"C:\\Windows\\Media\\chimes.wav", nullptr, SND_SYNC | SND_FILENAME | SND_NODEFAULT));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(sv::host::currentSound(), "");
    EXPECT_EQ(record(), (std::vector<std::string>{"play chimes.wav 100", "end chimes.wav"}));
}

// Counts the output's start and stop calls and keeps the last frame count and loop flag. Setting
// refuse makes start report failure.
struct FakeOutput {
    std::atomic<int> starts{0}, stops{0};
    std::size_t frames = 0;
    bool loop = false;
    bool refuse = false;
};

TEST_F(Sounds, OutputOfTheAudioSystemGetsTheSound) {
    FakeOutput fake;
    sv::host::SoundOutput out;
    out.context = &fake;
    out.start = [](void* c, const sv::wav::Audio& audio, const std::string&, bool loop) {
        auto* f = static_cast<FakeOutput*>(c);
        if (f->refuse) return false;
        ++f->starts;
        f->frames = audio.frames();
        f->loop = loop;
        return true;
    };
    out.stop = [](void* c) { ++static_cast<FakeOutput*>(c)->stops; };
    sv::host::setSoundOutput(out);

    std::u16string path = sv::fromUtf8(makeWav("loop.wav", 50).string());
    ASSERT_TRUE(PlaySoundW(path.c_str(), nullptr, kAsyncFile | SND_LOOP));
    EXPECT_EQ(fake.starts, 1);
    // 50 ms at 48000 Hz is 2400 frames. A looping play is recorded with -1 ms.
    EXPECT_EQ(fake.frames, 2400u);
    EXPECT_TRUE(fake.loop);
    // A loop does not end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(fs::path(sv::host::currentSound()).filename(), "loop.wav");
    ASSERT_TRUE(PlaySoundW(nullptr, nullptr, 0));
    EXPECT_EQ(fake.stops, 1);

    fake.refuse = true;
    // When the output refuses, PlaySoundW fails, nothing is current and nothing is recorded.
    EXPECT_FALSE(PlaySoundW(path.c_str(), nullptr, kAsyncFile));
    EXPECT_EQ(sv::host::currentSound(), "");
    EXPECT_EQ(record(), (std::vector<std::string>{"play loop.wav -1", "stop loop.wav"}));
}

}  // namespace
