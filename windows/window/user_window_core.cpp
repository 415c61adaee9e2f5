/*
 * Small helpers for the window: per-mode value rows, a step that decides from an update counter
 * whether the engine should start or stop, text and colour for gain and loudness readouts,
 * throttles that thin out repeated log lines, and decoders for the adopt status. Most functions
 * hold no state. EngineLogThrottle, RepeatThrottle and EngineErrorLog keep their last values in
 * members, and ApoWatch is changed in place, so each instance must be fed in time order by one
 * caller.
 */
#include "windows/window/user_window_core.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "app/i18n_tables.h"
#include "widgets/readout_text.h"

namespace windowcore {

// Modes 0 and 2 have their own rows; any other value, 1 included, gets the middle row.
ModeRow modeRow(int mode) {
    switch (mode) {
        case 0:
            return {-13.0f, 4.0f, 7.0f};
        case 2:
            return {-18.0f, 0.0f, 13.0f};
        default:
            return {-15.0f, 2.0f, 10.0f};
    }
}

Liveness livenessStep(Sonvari::ApoWatch& watch, std::int32_t counter, bool cableRoute, bool engineExists) {
    // While a cable route is in use, no tick count grows and apoSeen is left as it is.
    if (cableRoute) {
        // With a cable route the engine carries the audio; the counter is only
        // followed so that the route's end does not look like fresh activity.
        watch.lastUpdateCounter = counter;
        watch.ticksWithoutChange = 0;
        return engineExists ? Liveness::None : Liveness::StartForCable;
    }
    // A moving counter marks the APO as seen. This function never clears apoSeen, so once it is
    // set the fallback is never started from here.
    if (counter != watch.lastUpdateCounter) {
        watch.lastUpdateCounter = counter;
        watch.ticksWithoutChange = 0;
        watch.apoSeen = true;
        return engineExists ? Liveness::StopEngine : Liveness::None;
    }
    if (!watch.apoSeen && !engineExists) {
        watch.ticksWithoutChange += 1;
        // The tick count grows only while no APO has been seen and no engine exists. After more
        // than kStaleTicksBeforeFallback unchanged ticks, every further tick returns StartFallback
        // until an engine exists.
        if (watch.ticksWithoutChange > kStaleTicksBeforeFallback) return Liveness::StartFallback;
    }
    return Liveness::None;
}

Readout objectGainReadout(float gainDb) {
    // "Optimal" is this literal in both languages here.
    if (std::fabs(gainDb) < 0.3f) return {QStringLiteral("Optimal"), QStringLiteral("#58a6ff")};
    if (gainDb > 0.0f) return {signedOneDecimal(gainDb) + QStringLiteral(" dB"), QStringLiteral("#58a6ff")};
    return {QStringLiteral("%1 dB").arg(oneDecimal(gainDb)), QStringLiteral("#d29922")};
}

Readout objectLoudnessLine(float lufs, float blockTarget) {
    // For example, with a block target of -14: -17 LUFS gives d = -3 and the first colour, -12
    // gives d = 2 and the second, and -9 gives d = 5 and the third.
    const float d = lufs - blockTarget;
    const QString color = d < -2.0f ? QStringLiteral("#00d4aa")
                          : d < 4.0f ? QStringLiteral("#40e8d0")
                                     : QStringLiteral("#f5a623");
    return {oneDecimal(lufs) + QStringLiteral(" LUFS"), color};
}

Readout engineGainReadout(float gainDb, bool applying, bool cruiseOn) {
    // The optimal text is shown only when cruise is on, the gain is within 0.05 dB of zero and
    // nothing is being applied. Otherwise the colour depends first on applying, then on a gain of
    // 0.5 dB or more.
    if (cruiseOn && std::fabs(gainDb) < 0.05f && !applying)
        return {i18n_main::strings().statusOptimal, QStringLiteral("#3fb950")};
    const QString text = signedOneDecimal(gainDb) + QStringLiteral(" dB");
    const QString color = applying           ? QStringLiteral("#3fb950")
                          : gainDb >= 0.5f ? QStringLiteral("#d29922")
                                           : QStringLiteral("#58a6ff");
    return {text, color};
}

bool engineCalibratingView(bool cruiseOn, std::int64_t sinceOnMs, std::int32_t calibrating) {
    // True whenever calibrating is non-zero, or once cruise has been off for 1500 ms or more.
    return (!cruiseOn && sinceOnMs >= 1500) || calibrating != 0;
}

bool EngineLogThrottle::due(float lufsI, float gainDb, std::int64_t nowMs) {
    // The first call always logs. Later calls log only when LUFS moved by 1 or more, the gain
    // moved by 0.5 dB or more, or 10 s have passed since the last logged line.
    const bool first = !logged_;
    if (!first && std::fabs(lufsI - lastLufs_) < 1.0f && std::fabs(gainDb - lastGain_) < 0.5f &&
        nowMs - lastMs_ < 10000)
        return false;
    logged_ = true;
    lastLufs_ = lufsI;
    lastGain_ = gainDb;
    lastMs_ = nowMs;
    return true;
}

bool RepeatThrottle::due(std::int64_t nowMs, int& heldBack) {
    // The first call passes and reports 0 held back. Calls inside the period are counted and leave
    // heldBack unwritten; the next call that passes reports the count and resets it.
    if (!started_) {
        started_ = true;
        lastMs_ = nowMs;
        heldBack_ = 0;
        heldBack = 0;
        return true;
    }
    if (nowMs - lastMs_ < periodMs_) {
        heldBack_ += 1;
        return false;
    }
    heldBack = heldBack_;
    heldBack_ = 0;
    lastMs_ = nowMs;
    return true;
}

QStringList EngineErrorLog::lines(const QString& text) {
    // Identical consecutive texts are only counted. For A, A, A, B the calls return [A], [], []
    // and then the repeat summary "2x" followed by B.
    if (text == last_) {
        repeats_ += 1;
        return {};
    }
    QStringList out;
    if (repeats_ > 0) out << QStringLiteral("ENGINE_ERROR: (previous repeated %1x)").arg(repeats_);
    repeats_ = 0;
    last_ = text;
    out << QStringLiteral("ENGINE_ERROR: ") + text;
    return out;
}

QString shortestNumber(float value) {
    char buffer[32];
    // Without a format, to_chars writes the shortest text that reads back as the same float, for
    // example "0.1". No terminator is written, so the length comes from result.ptr; 32 bytes hold
    // any float.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

float adoptDeltaDb(std::uint64_t status) {
    // The upper 32 bits are read as the bit pattern of an IEEE float, and the lower half is
    // ignored; memcpy avoids breaking aliasing rules. For example, 0x3F800000 in the top half
    // gives 1.0.
    const auto bits = static_cast<std::uint32_t>(status >> 32);
    float delta = 0.0f;
    static_assert(sizeof delta == sizeof bits);
    std::memcpy(&delta, &bits, sizeof delta);
    return delta;
}

const char* adoptSourceWord(int source) {
    switch (source) {
        case 1:
            return "hotkey";
        case 2:
            return "tray";
        default:
            return "button";
    }
}

const char* adoptPhaseWord(std::uint32_t phase) {
    // Any phase other than 1 or 2 reads as "idle".
    switch (phase) {
        case 1:
            return "pending";
        case 2:
            return "adopted";
        default:
            return "idle";
    }
}

}  // namespace windowcore
