#include "platform/sound.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/hostroot.h"
#include "platform/knownfolders.h"
#include "platform/wstring.h"
#include "window_internal.h"

namespace sv::host {
namespace {
using Clock = std::chrono::steady_clock;

struct Player {
    std::mutex mutex;
    std::condition_variable changed;
    std::string current;
    bool loop = false;
    Clock::time_point endAt;
    std::uint64_t serial = 0;  // one more for every start and stop
    bool worker = false;
    SoundOutput output;
};

// Kept for the life of the process: the worker thread uses it until exit.
Player& player() {
    static Player* p = new Player;
    return *p;
}

void record(const char* kind, const std::string& name, long long ms = -2) {
    std::string line = std::to_string(::getpid()) + " " + kind + " " + detail::quoteWord(name);
    if (ms != -2) line += " " + std::to_string(ms);
    detail::appendLine(pathIn("sound.log"), line);
}

// Ends sounds whose time is up.
void workerLoop() {
    Player& p = player();
    std::unique_lock lock(p.mutex);
    for (;;) {
        if (p.current.empty() || p.loop) {
            p.changed.wait(lock);
            continue;
        }
        std::uint64_t serial = p.serial;
        if (p.changed.wait_until(lock, p.endAt, [&] { return p.serial != serial; })) continue;
        // Recorded before anyone can see the sound gone, so a synchronous
        // caller returns with the end in the record.
        record("end", p.current);
        p.current.clear();
        ++p.serial;
        p.changed.notify_all();
    }
}

// Stops what plays (recorded), returns true when something played.
bool stopCurrent() {
    Player& p = player();
    std::string was;
    SoundOutput out;
    {
        std::lock_guard lock(p.mutex);
        if (p.current.empty()) return false;
        was = std::move(p.current);
        p.current.clear();
        ++p.serial;
        out = p.output;
    }
    p.changed.notify_all();
    if (out.stop) out.stop(out.context);
    record("stop", was);
    return true;
}

bool start(const wav::Audio& audio, const std::string& name, bool loop, bool wait) {
    Player& p = player();
    stopCurrent();
    long long ms = audio.rate ? static_cast<long long>(audio.frames()) * 1000 / audio.rate : 0;
    SoundOutput out;
    {
        std::lock_guard lock(p.mutex);
        out = p.output;
    }
    if (out.start && !out.start(out.context, audio, name, loop)) return false;
    std::uint64_t mine;
    {
        std::lock_guard lock(p.mutex);
        p.current = name;
        p.loop = loop;
        p.endAt = Clock::now() + std::chrono::milliseconds(ms);
        mine = ++p.serial;
        if (!p.worker) {
            std::thread(workerLoop).detach();
            p.worker = true;
        }
    }
    p.changed.notify_all();
    record("play", name, loop ? -1 : ms);
    if (wait) {
        std::unique_lock lock(p.mutex);
        // Until it ends, or another call stops or replaces it.
        p.changed.wait(lock, [&] { return p.serial != mine; });
    }
    return true;
}

// The system's default sound: a short beep of our own making.
wav::Audio defaultSound() {
    wav::Audio a;
    a.rate = 48000;
    a.channels = 1;
    a.samples.assign(48000 / 5, 0.0f);
    return a;
}

}  // namespace

void setSoundOutput(const SoundOutput& output) {
    std::lock_guard lock(player().mutex);
    player().output = output;
}

std::string currentSound() {
    std::lock_guard lock(player().mutex);
    return player().current;
}

std::vector<SoundEvent> soundRecord() {
    std::vector<SoundEvent> out;
    for (const std::string& line : detail::readLines(root() / "sound.log")) {
        auto words = detail::splitWords(line);
        std::uint64_t pid = 0;
        if (words.size() < 3 || !detail::parseNumber(words[0], &pid)) continue;
        SoundEvent e;
        e.processId = static_cast<DWORD>(pid);
        e.kind = words[1];
        e.name = words[2];
        if (words.size() > 3) e.ms = words[3] == "-1" ? -1 : std::stoll(words[3]);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace sv::host

BOOL PlaySoundW(LPCWSTR sound, HMODULE /*module*/, DWORD flags) {
    using namespace sv::host;
    if (!sound || (flags & SND_PURGE)) {
        stopCurrent();
        return TRUE;
    }
    bool loop = (flags & SND_LOOP) != 0;
    bool async = (flags & SND_ASYNC) != 0;
    if (loop && !async) return FALSE;  // a loop needs SND_ASYNC
    if ((flags & SND_NOSTOP) && !currentSound().empty()) return FALSE;
    if ((flags & SND_RESOURCE) == SND_RESOURCE) return FALSE;  // the host's modules carry no sounds

    if (flags & SND_MEMORY) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(sound);
        if (std::memcmp(bytes, "RIFF", 4) != 0) return FALSE;
        std::uint32_t riff = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
                             (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24);
        auto audio = sv::wav::parse(std::string(reinterpret_cast<const char*>(bytes), std::size_t{riff} + 8), "memory");
        if (!audio) return FALSE;
        return start(*audio, "memory", loop, !async) ? TRUE : FALSE;
    }

    std::u16string text(sound);
    if (!(flags & SND_ALIAS)) {
        std::filesystem::path file = nativePath(text);
        std::error_code ec;
        bool exists = std::filesystem::is_regular_file(file, ec);
        if (exists || (flags & SND_FILENAME)) {
            if (exists) {
                if (auto audio = sv::wav::read(file)) return start(*audio, file.string(), loop, !async) ? TRUE : FALSE;
            }
            if (flags & SND_NODEFAULT) return FALSE;
            return start(defaultSound(), "alias:SystemDefault", false, !async) ? TRUE : FALSE;
        }
    }
    // A system sound by name; the host has no sound scheme, so every name plays
    // the default sound under its own name.
    return start(defaultSound(), "alias:" + sv::toUtf8(text), loop, !async) ? TRUE : FALSE;
}
