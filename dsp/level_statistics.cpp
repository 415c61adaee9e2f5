/*
 * Derives listening-level statistics from streams of loudness readings. percentileOf picks one
 * order statistic from a copy. ReferenceLevelTracker fixes a reference from the lower quartile of
 * its recent readings and then moves it only through trySwitch, after long runs of deviation in
 * one direction. LevelPairHistory keeps momentary and short-term readings as parallel lists of
 * equal length and trims them when the level shifts. ceilingSuggestion turns their spread and loud
 * share into a ceiling, with hysteresis held in active.
 */
#include "dsp/level_statistics.h"

#include <algorithm>
#include <cmath>

namespace Sonvari {

namespace {

float medianOf(std::vector<float>::const_iterator first, std::vector<float>::const_iterator last)
{
    return percentileOf(std::vector<float>(first, last), 0.5f);
}

} // namespace

float percentileOf(std::vector<float> values, float fraction)
{
    const size_t n = values.size();
    if (n == 0)
        return 0.0f;
    // For n = 40 and fraction 0.25 the index is 10. A fraction of 1 or more is capped at n - 1,
    // the largest value.
    const double position = std::floor(std::min(static_cast<double>(n) * fraction, static_cast<double>(n - 1)));
    // A negative or NaN fraction has no meaningful index; take the smallest value.
    const size_t index = position >= 0.0 ? static_cast<size_t>(position) : 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

float ReferenceLevelTracker::lowerQuartile() const
{
    if (window.empty())
        return 0.0f;
    std::vector<float> sorted(window);
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 4];
}

void ReferenceLevelTracker::trySwitch(float quartile, int64_t nowMs)
{
    // Nothing changes unless the quartile lies in [-40, -5] and 180000 ms (three minutes) have
    // passed since the last switch. The callers clear their run counters either way, so a refused
    // switch needs a full new run. Establishing the reference does not set lastSwitchMs.
    if (quartile >= -40.0f && quartile <= -5.0f && nowMs - lastSwitchMs >= 180000) {
        referenceLufs = quartile;
        referenceSetMs = nowMs;
        lastSwitchMs = nowMs;
    }
}

bool ReferenceLevelTracker::update(float readingLufs, int64_t nowMs)
{
    // NaN fails this comparison too and is ignored with the quiet readings.
    if (!(readingLufs >= -50.0f))
        return false;

    lastReadingMs = nowMs;
    window.push_back(readingLufs);
    if (window.size() > windowLength)
        window.erase(window.begin());
    loudStreak = readingLufs >= -45.0f ? loudStreak + 1 : 0;

    if (!established) {
        ++pendingReadings;
        if (window.size() < 15)
            return true;
        const float q = lowerQuartile();
        // A quick start needs five consecutive readings at -45 or above and a quartile inside
        // [-40, -5]; a steady -20 stream is set at its 15th reading. Failing that, after 100
        // accepted readings the quartile is clamped into that range and used anyway.
        if (loudStreak >= 5 && q >= -40.0f && q <= -5.0f) {
            referenceLufs = q;
        } else if (pendingReadings >= 100) {
            referenceLufs = std::clamp(q, -40.0f, -5.0f);
        } else {
            return true;
        }
        established = true;
        referenceSetMs = nowMs;
        bigCount = 0;
        bigSign = 0;
        return true;
    }

    const float q = lowerQuartile();
    const float diff = q - referenceLufs;
    const float a = std::fabs(diff);
    const int32_t sign = diff > 0.0f ? 1 : -1;

    // Deviations of 8 dB or more need 80 consecutive readings on the same side. One reading on the
    // other side restarts the count at 1, and a smaller deviation clears it.
    if (a >= 8.0f) {
        if (sign == bigSign) {
            if (++bigCount >= 80) {
                trySwitch(q, nowMs);
                bigCount = 0;
                bigSign = 0;
            }
        } else {
            bigSign = sign;
            bigCount = 1;
        }
    } else {
        bigCount = 0;
        bigSign = 0;
    }

    // The 3 to 8 dB band needs 300 same-side readings in a row. The bands exclude each other, so a
    // reading in one clears the other's run.
    if (a >= 3.0f && a < 8.0f) {
        if (sign == midSign) {
            if (++midCount >= 300) {
                trySwitch(q, nowMs);
                bigCount = 0;
                bigSign = 0;
                midCount = 0;
                midSign = 0;
            }
        } else {
            midSign = sign;
            midCount = 1;
        }
    } else {
        midCount = 0;
        midSign = 0;
    }
    return true;
}

void LevelPairHistory::push(float momentaryLufs, float shortTermLufs)
{
    // Written so that NaN readings are ignored as well.
    if (!(momentaryLufs > -50.0f) || !(shortTermLufs > -42.0f))
        return;
    shortTermLevels.push_back(shortTermLufs);
    momentaryLevels.push_back(momentaryLufs);
    if (shortTermLevels.size() > capacity) {
        shortTermLevels.erase(shortTermLevels.begin());
        momentaryLevels.erase(momentaryLevels.begin());
    }
    if (shortTermLevels.size() >= 200) {
        const float recent = medianOf(shortTermLevels.end() - 100, shortTermLevels.end());
        const float all = percentileOf(shortTermLevels, 0.5f);
        // When the median of the last 100 short-term readings lies more than 5 dB from the median
        // of all of them, everything older is dropped from both lists. The statistics then follow
        // the new level.
        if (std::fabs(recent - all) > 5.0f) {
            shortTermLevels.erase(shortTermLevels.begin(), shortTermLevels.end() - 100);
            momentaryLevels.erase(momentaryLevels.begin(), momentaryLevels.end() - 100);
        }
    }
}

float LevelPairHistory::ceilingSuggestion(float marginDb)
{
    const size_t n = shortTermLevels.size();
    if (n < 150) {
        active = false;
        lowPercentileLufs = 1.0f;
        spreadDb = 0.0f;
        loudShare = 0.0f;
        return 1.0f;
    }
    const float p20 = percentileOf(shortTermLevels, 0.2f);
    const float p95 = percentileOf(shortTermLevels, 0.95f);
    lowPercentileLufs = p20;
    spreadDb = p95 - p20;
    size_t loud = 0;
    for (float m : momentaryLevels) {
        if (m > p20 + 6.0f)
            ++loud;
    }
    loudShare = momentaryLevels.empty() ? 0.0f
                                        : static_cast<float>(loud) / static_cast<float>(momentaryLevels.size());

    const auto half = shortTermLevels.begin() + static_cast<std::ptrdiff_t>(n / 2);
    // Half medians more than 3 dB apart mean the history is still moving. active is kept and 2.0
    // returned.
    if (std::fabs(medianOf(shortTermLevels.begin(), half) - medianOf(half, shortTermLevels.end())) > 3.0f)
        return 2.0f;

    if (loudShare >= 0.4f) {
        active = false;
        return 1.0f;
    }
    // A ceiling starts at a spread of 6 dB or a loud share of 3%, and it stops only when both fall
    // below 5 dB and 1.5%.
    if (active) {
        if (spreadDb < 5.0f && loudShare < 0.015f) {
            active = false;
            return 1.0f;
        }
    } else {
        if (spreadDb >= 6.0f || loudShare >= 0.03f)
            active = true;
        else
            return 1.0f;
    }

    float base;
    // Material this quiet gets a fixed base, and only with a loud share between 3% and 15%.
    // Otherwise the base is p20 plus the margin: p20 -28 and margin 6 give -22.
    if (p20 < -36.0f) {
        if (!(loudShare >= 0.03f && loudShare <= 0.15f))
            return 1.0f;
        base = marginDb - 36.0f;
    } else {
        base = p20 + marginDb;
    }
    return boundCeiling(std::clamp(base, -32.0f, -18.0f));
}

float LevelPairHistory::boundCeiling(float ceilingLufs) const
{
    if (shortTermLevels.empty())
        return ceilingLufs;
    // The ceiling never sits more than 8 dB under the latest short-term reading. A ceiling of -22
    // with a last reading of -10 gives max(-22, -18) = -18.
    return std::clamp(std::max(ceilingLufs, shortTermLevels.back() - 8.0f), -32.0f, -18.0f);
}

} // namespace Sonvari
