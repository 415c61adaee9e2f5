#pragma once
// PlaySoundW of the simulated host: one sound at a time per process, played
// asynchronously or not, replaced by the next one and stopped by a call with
// no sound. Every start, stop and natural end is written to "sound.log" in the
// host root. Where the sound is heard is the audio system's business: it hands
// the host a SoundOutput (the default render endpoint, as a system-sound
// session); without one the sound is timed and recorded only.
#include <string>
#include <vector>

#include "platform/wav.h"
#include "platform/wintypes.h"

constexpr DWORD SND_SYNC = 0x00000000;
constexpr DWORD SND_ASYNC = 0x00000001;
constexpr DWORD SND_NODEFAULT = 0x00000002;
constexpr DWORD SND_MEMORY = 0x00000004;
constexpr DWORD SND_LOOP = 0x00000008;
constexpr DWORD SND_NOSTOP = 0x00000010;
constexpr DWORD SND_PURGE = 0x00000040;
constexpr DWORD SND_APPLICATION = 0x00000080;
constexpr DWORD SND_NOWAIT = 0x00002000;
constexpr DWORD SND_ALIAS = 0x00010000;
constexpr DWORD SND_FILENAME = 0x00020000;
constexpr DWORD SND_RESOURCE = 0x00040004;
constexpr DWORD SND_SYSTEM = 0x00200000;

// sound: a WAV file (SND_FILENAME; Windows or host path form), a WAV image in
// memory (SND_MEMORY), a system sound name (SND_ALIAS), or, with none of these,
// an alias if it is no file. Null stops what plays. A file that is missing or
// no WAV plays the default sound, or fails with SND_NODEFAULT.
BOOL PlaySoundW(LPCWSTR sound, HMODULE module, DWORD flags);

namespace sv::host {

// Where sounds are heard. start gets the decoded sound, its name (the file
// path, "memory" or "alias:<name>") and whether it loops; false means it
// could not play. stop ends what start began (not called after a natural end).
struct SoundOutput {
    void* context = nullptr;
    bool (*start)(void* context, const wav::Audio& audio, const std::string& name, bool loop) = nullptr;
    void (*stop)(void* context) = nullptr;
};
// Replaces the output for the rest of the process; a default-constructed one
// means "record only".
void setSoundOutput(const SoundOutput& output);

// The sound this process plays now ("" when silent).
std::string currentSound();

struct SoundEvent {
    DWORD processId = 0;
    std::string kind;  // play, stop, end
    std::string name;
    long long ms = -1;  // length, for play (-1 while looping)
};
std::vector<SoundEvent> soundRecord();

}  // namespace sv::host
