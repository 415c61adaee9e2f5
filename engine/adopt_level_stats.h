#pragma once
// Turns "Keep this volume" into a hold: after the request it waits for a
// stable level of the playing application, derives the hold from it, and then
// keeps refining that hold from a long history of the same application.
//
// Engine thread only (the stop path touches it after the thread has ended).
// All storage is sized at construction; the per-tick work never allocates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Sonvari {

class AppVolumeHoldTable;

// A fixed-capacity ring of doubles, oldest entry first by index.
class LevelRing {
public:
    explicit LevelRing(std::size_t capacity) : data_(capacity, 0.0) {}
    void push(double v) {
        data_[head_] = v;
        head_ = (head_ + 1) % data_.size();
        if (count_ < data_.size()) ++count_;
    }
    void clear() { head_ = count_ = 0; }
    std::size_t size() const { return count_; }
    std::size_t capacity() const { return data_.size(); }
    bool full() const { return count_ == data_.size(); }
    // i = 0 is the oldest entry.
    double at(std::size_t i) const { return data_[(head_ + data_.size() - count_ + i) % data_.size()]; }

private:
    std::vector<double> data_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The engine's 64-bit adopt status word: state in the low half, the hold
// change (float bits) in the high half, so one atomic load gives both.
std::uint64_t packAdoptStatus(std::int32_t state, float holdChangeDb);
std::int32_t adoptStatusState(std::uint64_t word);
float adoptStatusDelta(std::uint64_t word);

class AdoptLevelStats {
public:
    enum State : std::int32_t { Idle = 0, Waiting = 1, Adopted = 2 };

    AdoptLevelStats(AppVolumeHoldTable& table, float referenceLevelDb);
    AdoptLevelStats(const AdoptLevelStats&) = delete;
    AdoptLevelStats& operator=(const AdoptLevelStats&) = delete;

    // One 0.1 s block of the cable-mode session: level before the
    // application's volume, the playing application's key (0 none), and
    // whether the compensation had settled. Ends with step().
    void update(double levelDb, std::uint64_t key, bool stable);
    // A block that could not be measured (bypass, no scale invariance).
    void markSkipped();
    // Blocks without audio: the clock moves on by `steps` (at most 36000).
    void advanceClock(std::uint64_t steps);

    void push(double levelDb, double gatedDb);
    bool isVarying(std::size_t start) const;
    std::optional<double> findStableLevel();
    double robustLevel(const std::vector<double>& values);
    void step();

    // The user asked to keep the current volume: wait from the next update.
    void arm();
    // Idle with no adoption display (tick count and hold change 0).
    void goIdle();
    // Ends the refinement and forgets the adopted key and measured level.
    void clearAdoption();

    std::int32_t adoptState() const { return state; }
    std::uint64_t statusWord() const { return packAdoptStatus(state, holdChangeDb); }
    // Seconds of accepted levels in the refinement history.
    float refineSeconds() const { return static_cast<float>(rederiveRing.size()) * 0.1f; }

    AppVolumeHoldTable& table;
    const float referenceLevelDb;

    // Per-update level history and its steadiness window.
    LevelRing levelRing{30};
    double gatedLevelDb = -100.0;
    LevelRing stabilityWindow{50};
    bool skippedSinceUpdate = false;
    std::uint64_t lastDisturbance = 0;

    LevelRing gatedWindow{13};
    LevelRing levelWindow{13};
    LevelRing tickWindow{13};
    LevelRing candidateLevels{100};
    LevelRing candidateTicks{100};
    LevelRing rederiveRing{6000};

    std::uint64_t tick = 0;
    std::uint64_t armTick = 0;
    double lastFlatTick = -1.0e18;
    std::uint64_t currentKey = 0;
    std::uint64_t adoptedKey = 0;
    bool rederiving = false;
    std::uint64_t rederiveCounter = 0;
    std::int32_t state = Idle;
    std::uint64_t stateTicks = 0;
    float holdChangeDb = 0.0f;
    float measuredLevelDb = 1.0f;

private:
    void clearPerApplication();
    double lowerMedianOf(std::vector<double>& v);

    std::vector<double> work1_, work2_, work3_;
};

}  // namespace Sonvari
