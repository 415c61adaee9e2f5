#pragma once
// What the cable-mode session does with every captured packet of the cable's
// loopback stream and with every 0.1 s of captured audio: conversion to two
// float channels, the audibility test, the compensation of the playing
// application's volume around the processing chain, the target, relative
// ceiling and boost rules, and the watch that clears the readings after a
// silence. Everything here runs on the engine thread.
//
// The rules are kept in small value types that the session drives, so that
// they can be fed with packets and blocks without a device.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/level_statistics.h"
#include "dsp/loudness_meter.h"
#include "engine/sample_format.h"
#include "engine/session_probe.h"
#include "platform/waveformat.h"
#include "platform/wintypes.h"

class CableRing;
class EngineStatsRing;
class RingTargetControl;
struct CableRenderContext;
struct IAudioEndpointVolume;

namespace Sonvari {

class AudioEngine;
class DspEngine;

// The cable's shared-mode mix format as both streams use it.
struct CableStreamFormat {
    std::int32_t rate = 48000;
    std::int32_t channels = 2;
    SampleKind sample = SampleKind::Float32;
};

// Nothing when the engine cannot read the format's samples (see
// sampleKindOf). The record must be as long as its cbSize says (a mix format is).
std::optional<CableStreamFormat> cableStreamFormat(const WAVEFORMATEX& format);

// Fills left and right with n frames of the packet (zeros for a packet
// flagged silent) and answers whether the packet is audible: its RMS over both
// channels reaches 0.0005 before the previous packet's pre-gain.
bool readCapturePacket(const BYTE* data, std::uint32_t frames, DWORD flags, const CableStreamFormat& format,
                       float* left, float* right, float previousPreGainDb);

// Largest |sample| of both channels.
float packetPeak(const float* left, const float* right, std::uint32_t frames);

// The pre-gain a packet can take: a positive compensation is lowered so that
// the packet's peak stays at or below full scale.
float limitPreGainByHeadroom(float preGainDb, float peak);

// Multiplies (or, with divide, divides) frame i of both channels by
// 10^((fromDb + i * step) / 20), step = (toDb - fromDb) / (n - 1). Both
// directions compute the same factors, so a divide undoes a multiply exactly
// up to float rounding.
void applyPreGainRamp(float* left, float* right, std::uint32_t frames, float fromDb, float toDb, bool divide);

// True when the chain's gain or any sample of the buffers is NaN or infinite.
bool blockHasNonFinite(const float* left, const float* right, std::uint32_t frames, float chainGainDb);

// The engine values one statistics block works with.
struct CableBlockControls {
    bool enabled = true;
    float targetLufs = -23.0f;
    float modeOffsetDb = 3.0f;
    float modeDeadbandDb = 1.0f;
    float modeTimeScale = 1.0f;
    bool regulationFull = false;
};

// Target, relative ceiling and boost of one cable session. Fixed-target mode
// regulates towards -18 LUFS with a ceiling derived from the recent levels;
// anchor mode follows the reference level of the stream. Both grant the chain
// a boost only after a sustained quiet stretch.
class CableLevelLogic {
public:
    static constexpr float kFixedTargetLufs = -18.0f;
    static constexpr float kNoCeiling = 1.0f;
    static constexpr float kUnsetTuning = -999.0f;

    void reset(bool fixedTarget, bool relativeCeiling, float engineTargetLufs);

    // Step 3 of a block: the target handed to the chain next, mode tuning in
    // fixed-target mode, the tracker, target walk and boost in anchor mode.
    void targetStep(DspEngine& chain, const CableBlockControls& controls, float momentaryLufs, std::int64_t nowMs);
    // Steps 7 and 8 (fixed-target mode only): the relative ceiling, then the boost.
    void ceilingStep(DspEngine& chain, const CableBlockControls& controls, float momentaryLufs, float shortTermLufs);
    void fixedBoostStep(DspEngine& chain, const CableBlockControls& controls, float momentaryLufs, bool silent);
    // After a chain reset for non-finite audio: no ceiling, tuning applied anew.
    void forgetCeilingAndTuning(DspEngine& chain);
    // The silence watch: a tracker whose last reading is more than 20 s old is
    // cleared; when it held an estimate, cruise ends.
    void silenceStep(std::int64_t nowMs);

    // Relative-ceiling state for the statistics: 0 none, 1 set, 2 engaged.
    static std::int32_t ceilingState(const DspEngine& chain);
    // The anchor for the statistics, -100 without an estimate.
    float anchorLufs() const;

    bool fixedTarget = true;
    bool relativeCeiling = true;
    float targetLufs = kFixedTargetLufs;
    float appliedDeadbandDb = kUnsetTuning;
    float appliedTimeScale = kUnsetTuning;
    float suggestedCeiling = kNoCeiling;
    float appliedCeiling = kNoCeiling;
    std::int32_t boostCounter = 0;
    float boostAllowanceDb = 0.0f;
    bool anchorTracking = false;
    ReferenceLevelTracker tracker;
    LevelPairHistory pairs;

    // Values for the engine's atomics, published by the session.
    bool cruiseOn = false;
    float cruiseLufs = -100.0f;
    float referenceLineLufs = kFixedTargetLufs;

private:
    void clearTrackerIfStale(std::int64_t nowMs);
    static void clearChainCeiling(DspEngine& chain);
};

// Counts passes without an audible packet; after more than 100 the readings
// are cleared once.
class CableSilenceWatch {
public:
    static constexpr std::int32_t kSilentPasses = 100;
    // True when this pass crosses into (or stays in) the silent state.
    bool pass(bool lastPacketAudible);
    void reset() { silentPasses = 0; }
    std::int32_t silentPasses = 0;
};

// The loop state of one cable-mode session and its three steps: the packet
// step for every captured packet, the statistics block every 0.1 s of audio
// and the housekeeping after each pass. The session links it to the engine,
// the chain and the render side before the first packet.
class CablePass {
public:
    // What a statistics block asks of the session.
    enum class Verdict { Continue, Stall };

    struct Links {
        AudioEngine* engine = nullptr;
        DspEngine* chain = nullptr;
        SessionProbeState* probe = nullptr;  // null without single-session compensation
        CableRing* ring = nullptr;
        CableRenderContext* render = nullptr;
        RingTargetControl* ringControl = nullptr;
        EngineStatsRing* stats = nullptr;
        IAudioEndpointVolume* realVolume = nullptr;  // master volume for the snapshot
    };
    struct Flags {
        bool fixedTarget = true;
        bool relativeCeiling = true;
        bool scaleInvariant = true;
        bool singleSession = true;
    };

    // Set-up: links, flags and a fresh loop state. The input meter is built
    // for the stream rate and the chain's channel count; the target starts at
    // the engine's, or -18 in fixed-target mode.
    void reset(const Links& links, const CableStreamFormat& format, const Flags& flags);

    // Start of a pass: the target to the chain, `enabled` copied.
    void beginPass();
    // One captured packet as GetBuffer gave it. A stall found by a statistics
    // block inside this packet ends the session (stallMs then holds it).
    Verdict packet(const BYTE* data, std::uint32_t frames, DWORD flags, std::uint64_t qpcPosition);
    // After each pass's packets: adopt clock without audio and the silence watch.
    void housekeeping();

    // The engine values a block reads, copied from the engine's atomics.
    CableBlockControls controls() const;

    // Counters for the end messages.
    std::uint64_t captureDiscontinuities = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t nonFiniteBlocks = 0;
    std::int64_t leadSum = 0;
    std::uint64_t leadCount = 0;
    std::uint64_t staleStates = 0;
    std::uint64_t tornReads = 0;
    std::uint64_t packetsWithoutTimestamp = 0;
    float compensationPeakDb = 0.0f;
    std::int64_t stallMs = 0;

    // Loop state, public for the session's diagnostics and the tests.
    CableStreamFormat format;
    Flags flags;
    CableLevelLogic level;
    CableSilenceWatch silence;
    std::unique_ptr<LoudnessMeter> inputMeter;
    SessionState stateInForce;
    SessionState changes[8];
    int changeCount = 0;
    bool enabled = true;
    float preGainDb = 0.0f;
    float previousPreGainDb = 0.0f;
    float ceilingOffsetDb = 0.0f;
    float lastVolumePartDb = 0.0f;
    std::int32_t settleCounter = 0;
    std::uint32_t framesSinceBlock = 0;
    std::uint64_t lastBlockTick = 0;
    float smoothedLevel = -100.0f;
    float smoothedGain = 0.0f;
    float adoptLevel = -100.0f;
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    bool lastPacketAudible = false;
    std::uint64_t lastChainResetTick = 0;

private:
    void ensureCapacity(std::uint32_t frames);
    void sessionStep(std::uint32_t frames, DWORD flags, std::uint64_t qpcPosition);
    Verdict statisticsBlock();
    void adoptRequests(std::uint64_t key);
    void adoptStatistics(const CableBlockControls& c);
    void publishAdopt();
    void publishSnapshot(float m);
    void pushRecord(float m, float s);
    std::uint64_t currentKey() const;

    Links links_;
    std::vector<float> left_, right_, interleave_;
    std::uint32_t capacity_ = 0;
};

}  // namespace Sonvari
