/*
 * Holds two independent pieces. AdoptTracker::update() keeps the engine's last state, the wait and
 * grace start times and the last result, and derives from them the button and tray state plus
 * events that fire once per change. The compensation functions compute the attenuation of a probe
 * verdict, and VolumeCompensation::stepInput() follows it over time, applying falls at once and
 * rises either at once or as an 8 dB per second ramp.
 */
#include "engine/adopt_tracker.h"

#include <algorithm>
#include <cmath>

namespace Sonvari {

AdoptState AdoptTracker::update(std::int32_t s, bool busy, bool switchOn, bool grace, std::int64_t now) {
    // Unknown engine states are read as idle.
    if (s < 0 || s > 2) s = 0;

    if (busy) {
        armed = true;
        armedAge = 0;
    } else if (armed && ++armedAge >= 20) {
        armed = false;
        armedAge = 0;
        lastEngineState = 0;
        waitStartMs = -1;
        graceStartMs = -1;
        last.buttonState = 0;
        last.pending = false;
        last.held = false;
    }
    enabled = switchOn;
    const bool visible = switchOn && armed;

    if (!switchOn) {
        lastEngineState = 0;
        waitStartMs = -1;
        graceStartMs = -1;
        last = AdoptState{};
        last.trayVisible = armed;
        return last;
    }

    // While not busy the engine state is not read: the last result is repeated with visibility
    // refreshed and the event cleared, so an event is reported only once.
    if (!busy) {
        AdoptState r = last;
        r.buttonsVisible = visible;
        r.trayVisible = armed;
        r.trayEnabled = true;
        r.event = 0;
        if (!armed) {
            r.buttonState = 0;
            r.pending = false;
            r.held = false;
        }
        last = r;
        return r;
    }

    AdoptState r;
    // Events fire on entering waiting or kept and on waiting falling back to idle (expired); kept
    // falling back to idle sends none.
    if (s == 1 && lastEngineState != 1)
        r.event = 1;
    else if (s == 2 && lastEngineState != 2)
        r.event = 2;
    else if (s == 0 && lastEngineState == 1)
        r.event = 3;
    if (s != 1)
        waitStartMs = -1;
    else if (waitStartMs == -1)
        waitStartMs = now;

    // A kept volume that the engine drops while the application merely paused
    // stays on display for up to 2 s.
    if (lastEngineState == 2 && s == 0 && grace) {
        graceStartMs = now;
    } else if (graceStartMs != -1 && !(s == 0 && grace && now - graceStartMs < 2000)) {
        graceStartMs = -1;
    }
    lastEngineState = s;

    if (s == 2 || graceStartMs != -1) {
        r.buttonState = 2;
        r.held = true;
    } else if (s == 1) {
        r.buttonState = 1;
        // E.g. waiting since 1000 ms turns pending at 4000 ms.
        r.pending = now - waitStartMs >= 3000;
    }
    r.buttonsVisible = visible;
    r.trayVisible = armed;
    r.trayEnabled = true;
    last = r;
    return r;
}

bool compensationUsable(const CompensationInput& s) {
    // Needs a valid verdict with an audible session, one shared volume and a volume of at least
    // 0.01 after clamping to 0..1.
    return s.valid && s.audibleCount > 0 && s.same && std::clamp(s.volume, 0.0f, 1.0f) >= 0.01f;
}

float compensationVolumeAttenuationDb(const CompensationInput& s) {
    if (!compensationUsable(s)) return 0.0f;
    const float v = std::clamp(s.volume, 0.0f, 1.0f);
    if (v >= 1.0f) return 0.0f;
    // E.g. volume 0.5 gives about 6.02 dB and 0.01 gives 40 dB.
    return std::min(-20.0f * std::log10(v), 40.0f);
}

float compensationAttenuationDb(const CompensationInput& s) {
    if (!compensationUsable(s)) return 0.0f;
    const float hold = std::isfinite(s.holdDb) ? std::clamp(s.holdDb, 0.0f, 40.0f) : 0.0f;
    // The sum is capped too: a 35 dB hold with volume 0.5 gives 40, not about 41.02.
    return std::min(hold + compensationVolumeAttenuationDb(s), 40.0f);
}

void VolumeCompensation::clear() {
    compensationDb = 0.0f;
    attenuationDb = 0.0f;
    lastIdentity = 0;
    volumePartDb = 0.0f;
    lastAudibleCount = 0;
    rampNext = false;
    ramping = false;
}

float VolumeCompensation::stepInput(const CompensationInput& st, float seconds) {
    // An invalid verdict or single-session mode off resets everything and has the next rise eased
    // in.
    if (!singleSession || !st.valid) {
        clear();
        rampNext = true;
        return 0.0f;
    }
    if (st.audibleCount == 0) {
        clear();
        return 0.0f;
    }
    const float a = compensationAttenuationDb(st);
    attenuationDb = a;
    // The part of the capped total that comes from the volume.
    volumePartDb = std::min(a, compensationVolumeAttenuationDb(st));

    const bool changed = st.signature != lastIdentity;
    const bool fewer = changed && st.audibleCount < lastAudibleCount;
    lastIdentity = st.signature;
    lastAudibleCount = st.audibleCount;
    const bool noted = rampNext;
    rampNext = false;

    if (a < compensationDb) {  // falls take effect at once
        compensationDb = a;
        ramping = false;
        return a;
    }
    // Rises are eased in when fewer sessions are audible under a new signature or after an invalid
    // verdict; otherwise a new signature or listed sessions make them jump, and with neither the
    // previous value is kept.
    if (a > compensationDb) {
        if (fewer || noted) {
            ramping = true;
        } else if (ramping && !changed) {
            // A rise already being eased in goes on being eased in for the
            // same sessions.
        } else if (changed || st.sessionCount > 0) {
            compensationDb = a;
            ramping = false;
            return a;
        }
    }
    if (!ramping) return compensationDb;
    // E.g. ramping from 0 towards 12 dB in 0.5 s steps gives 4, 8, then 12, which ends the ramp;
    // negative seconds add nothing.
    compensationDb = std::min(compensationDb + 8.0f * std::max(seconds, 0.0f), a);
    if (compensationDb >= a) ramping = false;
    return compensationDb;
}

}  // namespace Sonvari
