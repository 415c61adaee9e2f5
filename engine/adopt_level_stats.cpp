/*
 * Turns a keep-volume request into a per-application hold. Each measured block goes through
 * update(), which floors the level, recomputes a gated level over the last 30 blocks, drops
 * unsteady or frozen levels, feeds push() to collect candidate levels at moments of movement, and
 * ends in step(). step() runs the Waiting, Adopted and Idle states, derives the hold as the
 * reference minus a stable level, and afterwards keeps refining it with robustLevel() from up to
 * 6000 accepted gated levels. The block counter `tick` timestamps candidates and disturbances;
 * markSkipped() and advanceClock() account for blocks without a measurement.
 */
#include "engine/adopt_level_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/app_volume_hold.h"

namespace Sonvari {

namespace {

// Levels below this, and non-finite ones, are stored as this value and count as silence in the
// gated mean.
constexpr double kFloorDb = -100.0;

// Population standard deviation (divides by n, not n-1) of n ring entries starting at index `from`
// counted from the oldest; n must be at least 1.
double populationStdDev(const LevelRing& ring, std::size_t from, std::size_t n) {
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += ring.at(from + i);
    mean /= static_cast<double>(n);
    double var = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = ring.at(from + i) - mean;
        var += d * d;
    }
    return std::sqrt(var / static_cast<double>(n));
}

}  // namespace

// The low 32 bits hold the state and the high 32 the raw float bits of the change, so state 2 with
// a change of 0.0f packs to 2 and both halves round-trip exactly.
std::uint64_t packAdoptStatus(std::int32_t state, float holdChangeDb) {
    return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(holdChangeDb)) << 32) |
           static_cast<std::uint32_t>(state);
}
std::int32_t adoptStatusState(std::uint64_t word) { return static_cast<std::int32_t>(word & 0xffffffffu); }
float adoptStatusDelta(std::uint64_t word) { return std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32)); }

// The scratch vectors are reserved for 6001 doubles, enough for the 6000-entry refinement ring, so
// the copies in step() and robustLevel() never reallocate.
AdoptLevelStats::AdoptLevelStats(AppVolumeHoldTable& t, float reference) : table(t), referenceLevelDb(reference) {
    work1_.reserve(6001);
    work2_.reserve(6001);
    work3_.reserve(6001);
}

void AdoptLevelStats::arm() {
    state = Waiting;
    stateTicks = 0;
    // One past the current tick because update() increments tick before recording, so only
    // candidates taken from the next update on count towards adoption.
    armTick = tick + 1;
}

void AdoptLevelStats::goIdle() {
    state = Idle;
    stateTicks = 0;
    holdChangeDb = 0.0f;
}

void AdoptLevelStats::clearAdoption() {
    rederiving = false;
    adoptedKey = 0;
    rederiveRing.clear();
    rederiveCounter = 0;
    measuredLevelDb = 1.0f;
}

void AdoptLevelStats::clearPerApplication() {
    gatedWindow.clear();
    levelWindow.clear();
    tickWindow.clear();
    candidateLevels.clear();
    candidateTicks.clear();
}

void AdoptLevelStats::markSkipped() {
    skippedSinceUpdate = true;
    // A skipped block also counts toward the Waiting timeout, so a request that never sees
    // measurable audio gives up after more than 3000 blocks.
    if (state == Waiting && ++stateTicks > 3000) {
        state = Idle;
        stateTicks = 0;
    }
}

void AdoptLevelStats::advanceClock(std::uint64_t steps) {
    // The jump is capped at 36000 blocks; the limits below match step(): Waiting ends after more
    // than 3000 blocks, the Adopted display after 20.
    steps = std::min<std::uint64_t>(steps, 36000);
    tick += steps;
    if (state == Idle) return;
    stateTicks += steps;
    if ((state == Waiting && stateTicks > 3000) || (state == Adopted && stateTicks > 19)) {
        state = Idle;
        stateTicks = 0;
    }
}

void AdoptLevelStats::update(double level, std::uint64_t key, bool stable) {
    ++tick;
    // A skipped block breaks continuity: the gated history starts over and the refinement again
    // waits for more than 30 undisturbed blocks.
    if (skippedSinceUpdate) {
        skippedSinceUpdate = false;
        levelRing.clear();
        lastDisturbance = tick;
    }
    // A different application invalidates the steadiness window and all candidate windows, since
    // those levels belong to other content.
    if (key != currentKey) {
        stabilityWindow.clear();
        clearPerApplication();
        currentKey = key;
        lastDisturbance = tick;
    }

    const double l = (std::isfinite(level) && level >= kFloorDb) ? level : kFloorDb;
    levelRing.push(l);
    // Gated level: the energy mean of the audible values, then again over the
    // values within 20 dB of that first mean.
    double energy = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < levelRing.size(); ++i) {
        const double v = levelRing.at(i);
        if (v > kFloorDb) {
            energy += std::pow(10.0, v / 10.0);
            ++n;
        }
    }
    gatedLevelDb = kFloorDb;
    if (n > 0) {
        // E.g. a ring holding -20 and -60 gives a first mean of about -23.0 dB; -60 is below g0 -
        // 20 = -43, so the second pass uses -20 alone and gives -20 dB.
        const double g0 = 10.0 * std::log10(energy / static_cast<double>(n));
        double e2 = 0.0;
        std::size_t n2 = 0;
        for (std::size_t i = 0; i < levelRing.size(); ++i) {
            const double v = levelRing.at(i);
            if (v > kFloorDb && v > g0 - 20.0) {
                e2 += std::pow(10.0, v / 10.0);
                ++n2;
            }
        }
        if (n2 > 0) gatedLevelDb = 10.0 * std::log10(e2 / static_cast<double>(n2));
    }

    // A level is used only when the compensation had settled, an application is playing, the block
    // and the gated level are both above -70 dB and they differ by at most 10 dB.
    if (stable && key != 0 && l > -70.0 && gatedLevelDb > -70.0 && std::fabs(l - gatedLevelDb) <= 10.0) {
        stabilityWindow.push(l);
        // A level that hardly moves at all (a held tone, a frozen stream) is
        // not programme material; treat it as a disturbance.
        if (stabilityWindow.size() > 9 && populationStdDev(stabilityWindow, 0, stabilityWindow.size()) < 0.5) {
            lastDisturbance = tick;
        } else {
            push(l, gatedLevelDb);
            // The refinement only takes levels of the adopted application, and only after more
            // than 30 blocks without a disturbance.
            if (rederiving && adoptedKey == key && tick - lastDisturbance > 30) rederiveRing.push(gatedLevelDb);
        }
    }
    step();
}

// Varying means a population standard deviation of at least 0.05 dB over the 7 level entries
// starting at `start`.
bool AdoptLevelStats::isVarying(std::size_t start) const { return populationStdDev(levelWindow, start, 7) >= 0.05; }

void AdoptLevelStats::push(double level, double gated) {
    gatedWindow.push(gated);
    levelWindow.push(level);
    tickWindow.push(static_cast<double>(tick));
    // Until 13 accepted blocks have been seen there is no centre; afterwards the rings hold the
    // latest 13, and entry 6 is the centre shared by both 7-entry halves.
    if (levelWindow.size() < 13) return;
    const double centreTick = tickWindow.at(6);
    if (isVarying(0) && isVarying(6)) {
        // The gated level at the centre becomes a candidate only when both halves move and the
        // centre lies more than 30 blocks after the last flat centre; a flat window instead moves
        // that mark forward.
        if (centreTick - lastFlatTick > 30.0) {
            candidateLevels.push(gatedWindow.at(6));
            candidateTicks.push(centreTick);
        }
    } else {
        lastFlatTick = std::max(lastFlatTick, centreTick);
    }
}

// Sorts in place and returns the lower of the two middle values for even sizes (size 4 gives index
// 1); the vector must not be empty.
double AdoptLevelStats::lowerMedianOf(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

std::optional<double> AdoptLevelStats::findStableLevel() {
    std::vector<double>& all = work1_;
    all.clear();
    std::size_t sinceArm = 0;
    // Candidates at or older than 100 blocks are ignored, and at least 10 of the rest must have
    // been taken at or after armTick.
    const double from = static_cast<double>(tick) - 100.0;
    for (std::size_t i = 0; i < candidateTicks.size(); ++i) {
        const double t = candidateTicks.at(i);
        if (t <= from) continue;
        all.push_back(candidateLevels.at(i));
        if (t >= static_cast<double>(armTick)) ++sinceArm;
    }
    if (sinceArm < 10) return std::nullopt;
    std::vector<double>& sub = work2_;
    // Candidates are pushed in tick order, so the ones taken since arming are the last sinceArm
    // entries of `all`.
    sub.assign(all.end() - static_cast<std::ptrdiff_t>(sinceArm), all.end());
    double estimate = lowerMedianOf(sub);
    // Starting from their lower median, up to three rounds re-take the lower median of all recent
    // candidates within 4 dB of the estimate; e.g. estimate -20 with candidates -18, -21 and -30
    // keeps -18 and -21 and moves to -21.
    for (int round = 0; round < 3; ++round) {
        sub.clear();
        for (double v : all)
            if (std::fabs(v - estimate) <= 4.0) sub.push_back(v);
        if (sub.empty()) break;
        estimate = lowerMedianOf(sub);
    }
    return estimate;
}

double AdoptLevelStats::robustLevel(const std::vector<double>& values) {
    if (values.empty()) return kFloorDb;
    std::vector<double>& sorted = work2_;
    sorted.assign(values.begin(), values.end());
    const double m = lowerMedianOf(sorted);

    // A loud stretch counts with its first 600 values only, until 20 quieter
    // values in a row end it.
    std::vector<double>& kept = work3_;
    kept.clear();
    std::size_t loud = 0;
    std::size_t quietRun = 0;
    for (double v : values) {
        // Loud means more than 7 dB above the median of all values; the loud count is reset only
        // by 20 quieter values in a row, so a shorter quiet gap continues the same stretch.
        if (v > m + 7.0) {
            ++loud;
            quietRun = 0;
            if (loud <= 600) kept.push_back(v);
        } else {
            if (++quietRun >= 20) loud = 0;
            kept.push_back(v);
        }
    }
    const double cap = lowerMedianOf(kept) + 8.0;  // sorts `kept`
    // `kept` is sorted at this point, and clamping to one cap keeps it sorted, so the indices
    // below pick quantiles.
    for (double& v : kept) v = std::min(v, cap);
    const std::size_t n = kept.size();
    // E.g. n = 11: p is kept[9]; if the two lowest values lie more than 10 dB below it, i = 2 and
    // the result is kept[2 + floor(0.575 × 8)] = kept[6].
    const double p = kept[static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n - 1)))];
    std::size_t i = 0;
    while (i < n && kept[i] < p - 10.0) ++i;
    return kept[i + static_cast<std::size_t>(std::floor(0.575 * static_cast<double>(n - i - 1)))];
}

void AdoptLevelStats::step() {
    // Refinement ends once the ring is full (6000 blocks); from 1800 blocks on, the counter
    // advances each step and every tenth such step re-derives the hold from the whole ring without
    // forcing a save.
    if (rederiving) {
        if (rederiveRing.full()) {
            rederiving = false;
            // The refined hold is persisted now even when it moved by less
            // than the table's saving threshold.
            if (table.contains(adoptedKey)) table.set(adoptedKey, table.holdFor(adoptedKey), true);
        } else if (rederiveRing.size() >= 1800 && ++rederiveCounter > 9) {
            rederiveCounter = 0;
            std::vector<double>& copy = work1_;
            copy.clear();
            for (std::size_t i = 0; i < rederiveRing.size(); ++i) copy.push_back(rederiveRing.at(i));
            // `copy` is work1_ while robustLevel() uses work2_ and work3_, so the input is not
            // overwritten while it is read.
            const double level = robustLevel(copy);
            measuredLevelDb = static_cast<float>(level);
            // A key released meanwhile is not recreated by the refinement.
            if (table.contains(adoptedKey))
                table.set(adoptedKey,
                          static_cast<float>(std::clamp(static_cast<double>(referenceLevelDb) - level, 0.0, 40.0)),
                          false);
        }
    }

    if (state == Adopted) {
        // The Adopted state only drives the display and returns to Idle after 20 steps.
        if (++stateTicks >= 20) {
            state = Idle;
            stateTicks = 0;
        }
    } else if (state == Waiting) {
        ++stateTicks;
        if (currentKey != 0) {
            if (const std::optional<double> stableLevel = findStableLevel()) {
                const double l = *stableLevel;
                const float previous = table.holdFor(currentKey);
                // E.g. reference -18 dB and stable level -30 dB give a 12 dB hold; a level above
                // the reference gives 0, and one more than 40 dB below it is capped at 40.
                const float next = static_cast<float>(std::clamp(static_cast<double>(referenceLevelDb) - l, 0.0, 40.0));
                // Clearing the candidates means a later request has to collect fresh ones.
                clearPerApplication();
                // set() fails when the table has no free or released slot; the request then ends
                // in Idle without adoption.
                const bool stored = table.set(currentKey, next, true);
                stateTicks = 0;
                if (stored) {
                    measuredLevelDb = static_cast<float>(l);
                    state = Adopted;
                    adoptedKey = currentKey;
                    rederiveRing.clear();
                    // E.g. no previous live hold (read as 0) and a new 12 dB hold give -12.
                    holdChangeDb = previous - next;
                    rederiving = true;
                    rederiveCounter = 0;
                } else {
                    state = Idle;
                }
                // Returning skips the Waiting timeout check for this step.
                return;
            }
        }
        // The same limit as advanceClock(): more than 3000 blocks in Waiting without a stable
        // level.
        if (stateTicks >= 3001) {
            state = Idle;
            stateTicks = 0;
        }
    }
}

}  // namespace Sonvari
