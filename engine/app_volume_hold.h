#pragma once
// Per-application volume holds: the dB offsets that the cable-mode session
// applies to an application the user asked to keep ("Keep this volume").
//
// One writer (the engine thread, or the GUI thread once the engine thread has
// ended) and lock-free readers on the GUI thread. A slot is appended once and
// then changed in place; only when all 64 slots are used is a released slot
// handed to another key, and that re-use is framed by the slot's sequence
// (odd while it happens) so that a reader never pairs a new key with an old
// hold. Every field is an atomic so that the readers' view is well defined.
//
// Application keys are 64-bit hashes over the UTF-16 units of process image
// names (the session probe computes them), so the stored text is the same on
// every platform.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Sonvari {

class AdoptLevelStats;

inline constexpr std::size_t kHoldSlots = 64;
inline constexpr float kMaxHoldDb = 40.0f;
// Settings value that keeps the live holds between runs.
inline constexpr const char* kAppVolumeHoldSetting = "engine/appVolumeHold";

struct AppVolumeHoldEntry {
    std::uint64_t key = 0;
    float holdDb = 0.0f;
};

class AppVolumeHoldTable {
public:
    AppVolumeHoldTable();
    AppVolumeHoldTable(const AppVolumeHoldTable&) = delete;
    AppVolumeHoldTable& operator=(const AppVolumeHoldTable&) = delete;

    // Writer side. False for key 0, a non-finite hold, or a full table
    // without a released slot.
    bool set(std::uint64_t key, float holdDb, bool force);
    // Bulk load before the engine thread starts; leaves `generation` at 0.
    void loadEntries(const AppVolumeHoldEntry* entries, std::size_t count);
    // Releases the live slot of `key` (hold and saved value -1); true when it
    // was live. Raises `generation`.
    bool release(std::uint64_t key);
    // Releases every live slot; returns how many. Raises `generation` once
    // when at least one was live.
    std::size_t releaseAll();

    // Reader side (any thread).
    bool contains(std::uint64_t key) const;
    float holdFor(std::uint64_t key) const;  // 0 when absent or released; at most 40
    unsigned liveCount() const;
    // Stable live slots in slot order; returns how many were written.
    std::size_t snapshot(AppVolumeHoldEntry* out, std::size_t capacity) const;

    static bool isLive(std::uint64_t key, float holdDb);

    std::array<std::atomic<std::uint64_t>, kHoldSlots> keys;
    std::array<std::atomic<float>, kHoldSlots> holds;
    std::array<std::atomic<std::uint32_t>, kHoldSlots> sequences;
    // Only the writer uses these; atomics because the writer may change
    // threads (engine thread, then the stop path on the GUI thread).
    std::array<std::atomic<float>, kHoldSlots> saved;
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint32_t> generation{0};

private:
    // One consistent read of a slot; false while it is being re-used.
    bool readSlot(std::size_t i, std::uint64_t& key, float& holdDb) const;
    std::size_t used() const;
    void bumpGeneration();
    bool reuseReleased(std::uint64_t key, float d);
};

// Parses the stored text ("%016llx:%ld;" per entry, hold in hundredths of a
// dB); malformed parts are skipped. Returns the number of pairs written.
std::size_t parseAppVolumeHold(std::string_view text, AppVolumeHoldEntry* out, std::size_t capacity);
// The stored text of the table's live slots, in slot order.
std::string formatAppVolumeHold(const AppVolumeHoldTable& table);

// Settings store ("engine/appVolumeHold" under Sonvari/Sonvari).
// Fills a fresh table from the store and returns its generation afterwards
// (0: a loaded table counts as saved).
std::uint32_t loadAppVolumeHold(AppVolumeHoldTable& table);
// Writes the table when its generation differs from `savedGeneration`, which
// then takes the generation that was written. Returns whether it wrote.
bool saveAppVolumeHold(const AppVolumeHoldTable& table, std::uint32_t& savedGeneration);

struct AdoptResetResult {
    bool resetAll = false;
    std::uint64_t releasedCount = 0;
    std::uint64_t releasedKey = 0;
};

// Serves the window's release requests and publishes whether the current
// application is held. Engine thread (or the stop path once it has ended).
void processAdoptRequests(AdoptResetResult& result, std::atomic<std::uint64_t>& adoptResetKey,
                          std::atomic<bool>& adoptResetAll, std::atomic<std::uint64_t>& adoptHeldKey,
                          AdoptLevelStats& stats, AppVolumeHoldTable& table, std::uint64_t currentKey);

}  // namespace Sonvari
