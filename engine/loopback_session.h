#pragma once
// Pieces of the loopback-mode session that decide without touching a device:
// the device description, whether the
// capture comes after the master volume, and the attenuation rules.
#include <QString>

#include <cstdint>
#include <optional>

#include "platform/waveformat.h"

namespace Sonvari {

// Text of the endpoint form factor; "unknown" when the property is absent,
// the decimal number for values beyond the known ones.
QString formFactorName(std::optional<std::uint32_t> formFactor);

// Whether the capture of an endpoint of this form factor is taken after the
// master volume until observations say otherwise.
bool initialPostMaster(const QString& formFactorName);

// One session's judgement of the capture point, from master-volume steps and
// the loudness steps that came with them.
struct LoopbackModeState {
    static constexpr int kMaxPairs = 8;
    struct Pair {
        float volumeStepDb;
        float levelStepDb;
    };

    bool postMaster = true;
    Pair pairs[kMaxPairs] = {};
    int pairCount = 0;
    bool havePrevious = false;
    float previousMasterDb = 0.0f;
    float previousLevel = -100.0f;
    std::int64_t previousTimeMs = 0;
    QString formFactorName = QStringLiteral("unknown");
    QString deviceName = QStringLiteral("unknown");

    // "postMaster=YES samples=2 formFactor='Speakers' device='...'".
    QString description() const;
    // One reading: `level` is the reading with the master-volume correction
    // taken out again. Returns whether postMaster changed.
    bool observe(float level, float masterDb, std::int64_t nowMs);
};

// The session-volume attenuation for a chain gain and a reading: only cuts,
// at most 16 dB, and none below -42 LUFS.
float loopbackAttenuationDb(float chainGainDb, float readingLufs);

// Moves `target` towards the reference-based value by at most 0.25 dB.
float loopbackCruiseTarget(float target, float referenceLufs, float modeOffsetDb);

}  // namespace Sonvari
