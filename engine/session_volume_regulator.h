#pragma once
// Loopback mode cannot change the audio it measures, so it regulates by
// lowering the other applications' session volumes on the output device,
// relative to the volume the user (or the application) chose. A change made
// by somebody else is taken as the user's new choice instead of being fought,
// and every session goes back to the user's choice when regulation stops.
//
// Lowered volumes are also written to the settings store while they are
// lowered ("engine/loweredSessionVolumes"), so that a run that ended without
// putting them back (a crash, a killed process) is repaired at the next
// engine start: the engine thread calls restoreLoweredSessionVolumes() once,
// with COM initialised, before its first session. The record is written
// ahead: a session and its base are on record before its volume is first
// lowered (or lowered from a new base), and leave the record only once the
// volume is back at its base, so that no moment exists in which a crash
// leaves a volume lowered that the record does not know.
//
// Engine thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/audio_policy.h"
#include "platform/com.h"

namespace Sonvari {

inline constexpr const char* kLoweredSessionVolumesSetting = "engine/loweredSessionVolumes";
inline constexpr const char* kLoweredSessionEndpointSetting = "engine/loweredSessionEndpoint";

struct SessionVolumeEntry {
    float baseVolume = 1.0f;      // the user's (or the application's) choice
    float lastSetVolume = -1.0f;  // where this regulator left the session; negative: never
    float lastFactor = 1.0f;

    // Whether somebody else moved the volume since this regulator set it;
    // such a change becomes the new base.
    bool observe(float level);
};

// The session's key, or false when it is to be left alone (no version-2
// control, or a session of this process).
bool sessionKey(IAudioSessionControl* session, std::uint32_t ownProcessId, std::uint64_t& key);
// The identifier hash behind sessionKey (FNV-1a style over UTF-16 units).
std::uint64_t sessionIdentifierHash(std::u16string_view id, std::uint64_t seed);

class SessionVolumeRegulator {
public:
    // `sessionManager` may be null: every operation then does nothing. The
    // endpoint id names the device in the crash record.
    explicit SessionVolumeRegulator(IAudioSessionManager2* sessionManager, std::u16string endpointId = {});
    ~SessionVolumeRegulator();  // restores, then releases the manager
    SessionVolumeRegulator(const SessionVolumeRegulator&) = delete;
    SessionVolumeRegulator& operator=(const SessionVolumeRegulator&) = delete;

    // Every foreign session to its base volume x 10^(dB/20) x scale.
    void apply(float attenuationDb, float scale = 1.0f);
    // Every known session back to its base volume; forgets all entries.
    void restore();
    bool hasSessionManager() const { return sessionManager_.Get() != nullptr; }

    const std::unordered_map<std::uint64_t, SessionVolumeEntry>& entries() const { return entries_; }
    float lastAppliedDb() const { return lastAppliedDb_; }

private:
    static bool isLowered(const SessionVolumeEntry& e);
    void writeRecordIfChanged(const std::unordered_map<std::uint64_t, float>& record);

    sv::ComPtr<IAudioSessionManager2> sessionManager_;
    std::u16string endpointId_;
    std::uint32_t ownProcessId_ = 0;
    std::unordered_map<std::uint64_t, SessionVolumeEntry> entries_;
    float lastAppliedDb_ = -999.0f;
    float lastScale_ = -1.0f;
    std::unordered_map<std::uint64_t, float> recorded_;  // key -> base, as the settings store holds it
    std::string persistedText_;                          // the same in stored form
};

// Puts back the session volumes that an earlier run lowered and never
// restored, on the endpoint it recorded, and clears the record. Returns the
// number of sessions set back. Call on the engine thread (COM initialised)
// before the first session starts.
int restoreLoweredSessionVolumes();

}  // namespace Sonvari
