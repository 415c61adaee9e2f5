#pragma once
// Two small consumers of the per-application hold:
// - AdoptTracker turns the engine's adopt status into what the window shows
//   (buttons, readouts, tray action) and one event per change for the log.
//   GUI thread only.
// - VolumeCompensation follows, packet by packet, how far the playing
//   application is attenuated by its own volume and its hold, so that the
//   cable-mode pass can measure the content as if it played at full volume.
//   Engine thread only.
#include <cstdint>

namespace Sonvari {

struct AdoptState {
    std::int32_t buttonState = 0;  // 0 idle, 1 waiting, 2 kept
    bool pending = false;          // a request has waited 3000 ms or more
    bool held = false;
    bool buttonsVisible = false;
    bool trayVisible = false;
    bool trayEnabled = false;
    std::int32_t event = 0;  // 0 none, 1 pending, 2 adopted, 3 expired; only on the tick of the change

    bool operator==(const AdoptState&) const = default;
};

class AdoptTracker {
public:
    // engineState: low half of the engine's adopt status; nowMs: steady clock.
    AdoptState update(std::int32_t engineState, bool adoptBusy, bool enabled, bool holdGrace, std::int64_t nowMs);

    bool armed = false;
    bool enabled = false;
    std::int32_t armedAge = 0;
    std::int32_t lastEngineState = 0;
    std::int64_t waitStartMs = -1;
    std::int64_t graceStartMs = -1;
    AdoptState last;
};

// The parts of a session-probe verdict that the compensation reads. Built
// from the probe's SessionState by VolumeCompensation::step.
struct CompensationInput {
    bool valid = false;
    std::int32_t audibleCount = 0;
    std::int32_t sessionCount = 0;  // listed sessions
    bool same = false;              // the listed sessions share one volume
    float volume = 1.0f;
    std::uint64_t signature = 0;
    float holdDb = 0.0f;  // smallest hold of the listed applications
};

// Rules on a probe verdict (with single-session compensation on).
bool compensationUsable(const CompensationInput& s);
float compensationVolumeAttenuationDb(const CompensationInput& s);
float compensationAttenuationDb(const CompensationInput& s);

class VolumeCompensation {
public:
    // `State` is the session probe's SessionState (valid, audibleCount,
    // activeCount, consistent, volume, signature, minHoldDb).
    template <class State>
    float step(const State& st, float seconds) {
        return stepInput(CompensationInput{static_cast<bool>(st.valid), static_cast<std::int32_t>(st.audibleCount),
                                           static_cast<std::int32_t>(st.activeCount), static_cast<bool>(st.consistent),
                                           static_cast<float>(st.volume), static_cast<std::uint64_t>(st.signature),
                                           static_cast<float>(st.minHoldDb)},
                         seconds);
    }
    float stepInput(const CompensationInput& st, float seconds);
    void clear();

    bool singleSession = false;
    float compensationDb = 0.0f;
    float attenuationDb = 0.0f;
    std::uint64_t lastIdentity = 0;
    float volumePartDb = 0.0f;
    std::int32_t lastAudibleCount = 0;
    bool rampNext = false;
    bool ramping = false;
};

}  // namespace Sonvari
