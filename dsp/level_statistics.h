#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sonvari {

// The value at index floor(min(n * fraction, n - 1)) of the values sorted
// ascending; 0 for an empty list.
float percentileOf(std::vector<float> values, float fraction);

// Estimates the listening level a stream normally has (the lower quartile of
// its last 40 readings) and moves it only after a sustained, consistent
// deviation, at most once every three minutes.
class ReferenceLevelTracker {
public:
    static constexpr std::size_t windowLength = 40;

    // False when the reading was ignored.
    bool update(float readingLufs, int64_t nowMs);
    float lowerQuartile() const;

    std::vector<float> window;
    int64_t lastReadingMs = 0;
    bool established = false;
    float referenceLufs = 0.0f;
    int64_t referenceSetMs = 0;
    int64_t lastSwitchMs = 0;
    int32_t loudStreak = 0;
    int32_t bigCount = 0;
    int32_t bigSign = 0;
    int32_t midCount = 0;
    int32_t midSign = 0;
    int32_t pendingReadings = 0;

private:
    void trySwitch(float quartile, int64_t nowMs);
};

// Pairs of momentary and short-term readings of one meter, from which a
// loudness ceiling for the chain is derived.
class LevelPairHistory {
public:
    static constexpr std::size_t capacity = 600;

    void push(float momentaryLufs, float shortTermLufs);
    // A negative value is a ceiling in LUFS within [-32, -18]; 1.0 means no
    // ceiling; 2.0 means the history is not settled and the last decision stands.
    float ceilingSuggestion(float marginDb);
    float boundCeiling(float ceilingLufs) const;

    bool active = false;
    float lowPercentileLufs = 1.0f;
    float spreadDb = 0.0f;
    float loudShare = 0.0f;
    std::vector<float> shortTermLevels;
    std::vector<float> momentaryLevels;
};

} // namespace Sonvari
