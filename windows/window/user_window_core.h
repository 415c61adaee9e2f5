#pragma once
// The main window's decisions that need no widget: the mode table, the rule
// that watches the audio processing object's update counter, the readout
// texts and colours of the tick, and the throttles of its log lines. The
// window applies them; tests drive them as tables.
#include <QString>
#include <QStringList>
#include <cstdint>

#include "engine/shared_memory_link.h"

namespace windowcore {

// One row of the mode table (mode index 0 Light, 1 Normal, 2 Strong; any
// other index takes the Normal row).
struct ModeRow {
    float targetLufs;
    float cruiseOffsetDb;
    float maxBoostDb;  // logged only
};
ModeRow modeRow(int mode);

// What one tick's look at the object's update counter asks for.
enum class Liveness {
    None,
    StartForCable,  // a cable route is there and no engine runs
    StopEngine,     // the object produces data while the fallback runs
    StartFallback,  // the 51st unchanged tick and the object was never seen
};
// Updates `watch` for counter value `counter`. `cableRoute` is a present cable
// endpoint or a running installer hand-off.
Liveness livenessStep(Sonvari::ApoWatch& watch, std::int32_t counter, bool cableRoute, bool engineExists);
constexpr int kStaleTicksBeforeFallback = 50;

// A readout: text and the colour of its style.
struct Readout {
    QString text;
    QString color;
};

// The object branch: gain readout and loudness line (serviceReady set).
Readout objectGainReadout(float gainDb);
Readout objectLoudnessLine(float lufs, float blockTarget);

// The engine branch's gain readout while measuring (not calibrating, not
// silent): "Optimal" when cruising on target, else the gain.
Readout engineGainReadout(float gainDb, bool applying, bool cruiseOn);
// The engine branch shows "Calibrating..." for this reading.
bool engineCalibratingView(bool cruiseOn, std::int64_t sinceOnMs, std::int32_t calibrating);

// Loudness at or below this counts as silence in both branches.
constexpr float kSilenceLufs = -80.0f;

// The ENGINE log line's rule: the first call, a 1 LUFS or 0.5 dB move, or
// 10 s since the last line.
class EngineLogThrottle {
public:
    bool due(float lufsI, float gainDb, std::int64_t nowMs);

private:
    float lastLufs_ = -1000.0f;
    float lastGain_ = -1000.0f;
    std::int64_t lastMs_ = 0;
    bool logged_ = false;
};

// A line that repeats every tick: the first is written, then at most one
// every `periodMs` carrying how many were held back.
class RepeatThrottle {
public:
    explicit RepeatThrottle(std::int64_t periodMs) : periodMs_(periodMs) {}
    // True when a line is to be written now; `heldBack` is then the number of
    // occurrences since the last written line (0 for the first).
    bool due(std::int64_t nowMs, int& heldBack);
    void reset() { started_ = false, heldBack_ = 0; }

private:
    std::int64_t periodMs_;
    std::int64_t lastMs_ = 0;
    bool started_ = false;
    int heldBack_ = 0;
};

// The engine's diagnostic messages: the same text again is counted, not
// logged; another text first logs the count of the repeats. Returns the lines
// to write (zero, one or two).
class EngineErrorLog {
public:
    QStringList lines(const QString& text);

private:
    QString last_;
    int repeats_ = 0;
};

// The tick's SharedMem line is written for the 1st, 51st, 101st ... copy.
inline bool sharedMemCopyLogged(int count) { return count % 50 == 1; }

// A number in its shortest round-trip form, locale-independent ("-13", "4",
// "-18.3").
QString shortestNumber(float value);

// The engine's 64-bit adopt status: the phase in the low half, the float
// delta in dB of a kept volume in the high half.
inline std::uint32_t adoptPhase(std::uint64_t status) { return static_cast<std::uint32_t>(status & 0xffffffffu); }
float adoptDeltaDb(std::uint64_t status);

// The adopt request source word of the log.
const char* adoptSourceWord(int source);
// The adopt phase word of the engine status line.
const char* adoptPhaseWord(std::uint32_t phase);

}  // namespace windowcore
