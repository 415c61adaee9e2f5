/*
 * Keeps per-application holds in a fixed array of kHoldSlots slots, each an atomic key, hold,
 * sequence and last-saved hold, with an atomic count of used slots and a change generation. Slots
 * are appended until full; a released hold is stored as -1 and its slot can later be rewritten for
 * another key under an odd/even sequence, so readSlot() sees key and hold from the same write.
 * Changes large enough to save bump the generation, which saveAppVolumeHold() compares with the
 * caller's copy before writing the text form "key:hundredths;" to QSettings.
 * processAdoptRequests() applies pending reset requests to the stats and the table.
 */
#include "engine/app_volume_hold.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/adopt_level_stats.h"

namespace Sonvari {

namespace {

// Holds are kept within 0..kMaxHoldDb.
float clampHold(float d) { return std::clamp(d, 0.0f, kMaxHoldDb); }

}  // namespace

AppVolumeHoldTable::AppVolumeHoldTable() {
    for (std::size_t i = 0; i < kHoldSlots; ++i) {
        keys[i].store(0, std::memory_order_relaxed);
        holds[i].store(0.0f, std::memory_order_relaxed);
        sequences[i].store(0, std::memory_order_relaxed);
        saved[i].store(0.0f, std::memory_order_relaxed);
    }
}

// Live means a non-zero key and a finite, non-negative hold; a released slot holds -1 and fails
// this.
bool AppVolumeHoldTable::isLive(std::uint64_t key, float holdDb) { return key != 0 && std::isfinite(holdDb) && holdDb >= 0.0f; }

std::size_t AppVolumeHoldTable::used() const {
    // Acquire pairs with the release in an append: the slot's key and hold
    // are visible before the count that covers them.
    return static_cast<std::size_t>(std::min<std::uint64_t>(count.load(std::memory_order_acquire), kHoldSlots));
}

void AppVolumeHoldTable::bumpGeneration() { generation.fetch_add(1, std::memory_order_acq_rel); }

bool AppVolumeHoldTable::readSlot(std::size_t i, std::uint64_t& key, float& holdDb) const {
    // An odd sequence means a rewrite by reuseReleased() is in progress, and a changed one means a
    // rewrite finished during the read; either way the slot counts as unreadable.
    const std::uint32_t before = sequences[i].load(std::memory_order_acquire);
    if (before & 1u) return false;
    key = keys[i].load(std::memory_order_relaxed);
    holdDb = holds[i].load(std::memory_order_relaxed);
    // Keeps the two loads above from moving past the second sequence read.
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequences[i].load(std::memory_order_relaxed) == before;
}

// Takes the first used slot whose hold is negative or not finite; without one it returns false, so
// a full table with no released slot rejects new keys.
bool AppVolumeHoldTable::reuseReleased(std::uint64_t key, float d) {
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        const float h = holds[i].load(std::memory_order_relaxed);
        if (std::isfinite(h) && h >= 0.0f) continue;
        const std::uint32_t s = sequences[i].load(std::memory_order_relaxed);
        sequences[i].store(s + 1, std::memory_order_relaxed);
        // The odd sequence must be visible before the new key and hold.
        std::atomic_thread_fence(std::memory_order_release);
        holds[i].store(d, std::memory_order_relaxed);
        keys[i].store(key, std::memory_order_relaxed);
        sequences[i].store(s + 2, std::memory_order_release);
        saved[i].store(d, std::memory_order_relaxed);
        bumpGeneration();
        return true;
    }
    return false;
}

bool AppVolumeHoldTable::set(std::uint64_t key, float holdDb, bool force) {
    if (key == 0 || !std::isfinite(holdDb)) return false;
    const float d = clampHold(holdDb);
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i].load(std::memory_order_relaxed) != key) continue;
        const bool wasLive = isLive(key, holds[i].load(std::memory_order_relaxed));
        holds[i].store(d, std::memory_order_release);
        // The hold is stored either way; the generation, which drives saving, moves only when the
        // slot was released, when forced, or when the hold differs by 0.5 dB or more from the
        // saved one: saved 10.0 and new 10.3 stays unsaved, 10.5 is saved.
        if (!wasLive || force || std::fabs(d - saved[i].load(std::memory_order_relaxed)) >= 0.5f) {
            saved[i].store(d, std::memory_order_relaxed);
            bumpGeneration();
        }
        return true;
    }
    // A new slot is filled completely before the release store of the count makes it visible
    // through used().
    if (n < kHoldSlots) {
        holds[n].store(d, std::memory_order_relaxed);
        keys[n].store(key, std::memory_order_relaxed);
        saved[n].store(d, std::memory_order_relaxed);
        count.store(n + 1, std::memory_order_release);
        bumpGeneration();
        return true;
    }
    return reuseReleased(key, d);
}

// Same rules as set() without force; zero keys and non-finite holds are skipped, and a key given
// twice ends with its later hold.
void AppVolumeHoldTable::loadEntries(const AppVolumeHoldEntry* entries, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint64_t key = entries[e].key;
        if (key == 0 || !std::isfinite(entries[e].holdDb)) continue;
        const float d = clampHold(entries[e].holdDb);
        const std::size_t used_ = used();
        bool found = false;
        for (std::size_t i = 0; i < used_ && !found; ++i) {
            if (keys[i].load(std::memory_order_relaxed) != key) continue;
            found = true;
            const bool wasLive = isLive(key, holds[i].load(std::memory_order_relaxed));
            holds[i].store(d, std::memory_order_release);
            if (!wasLive || std::fabs(d - saved[i].load(std::memory_order_relaxed)) >= 0.5f) {
                saved[i].store(d, std::memory_order_relaxed);
                bumpGeneration();
            }
        }
        if (found) continue;
        if (used_ < kHoldSlots) {
            holds[used_].store(d, std::memory_order_relaxed);
            keys[used_].store(key, std::memory_order_relaxed);
            saved[used_].store(d, std::memory_order_relaxed);
            count.store(used_ + 1, std::memory_order_release);
            bumpGeneration();
        } else {
            reuseReleased(key, d);
        }
    }
    // A freshly loaded table counts as saved.
    generation.store(0, std::memory_order_release);
}

bool AppVolumeHoldTable::release(std::uint64_t key) {
    if (key == 0) return false;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i].load(std::memory_order_relaxed) != key) continue;
        // Only the first slot with the key is examined; releasing a key already released returns
        // false and leaves the generation alone.
        if (!isLive(key, holds[i].load(std::memory_order_relaxed))) return false;
        holds[i].store(-1.0f, std::memory_order_release);
        saved[i].store(-1.0f, std::memory_order_relaxed);
        bumpGeneration();
        return true;
    }
    return false;
}

std::size_t AppVolumeHoldTable::releaseAll() {
    std::size_t released = 0;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        if (!isLive(keys[i].load(std::memory_order_relaxed), holds[i].load(std::memory_order_relaxed))) continue;
        holds[i].store(-1.0f, std::memory_order_release);
        saved[i].store(-1.0f, std::memory_order_relaxed);
        ++released;
    }
    // One generation bump covers any number of released slots; nothing released leaves it
    // unchanged.
    if (released > 0) bumpGeneration();
    return released;
}

bool AppVolumeHoldTable::contains(std::uint64_t key) const {
    if (key == 0) return false;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = 0;
        float h = 0.0f;
        // The first slot that reads consistently with this key decides; a slot caught mid-rewrite
        // is skipped as if it held another key.
        if (readSlot(i, k, h) && k == key) return isLive(k, h);
    }
    return false;
}

float AppVolumeHoldTable::holdFor(std::uint64_t key) const {
    if (key == 0) return 0.0f;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = 0;
        float h = 0.0f;
        // A released hold reads as 0 dB.
        if (readSlot(i, k, h) && k == key) return isLive(k, h) ? std::min(h, kMaxHoldDb) : 0.0f;
    }
    return 0.0f;
}

unsigned AppVolumeHoldTable::liveCount() const {
    unsigned live = 0;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = 0;
        float h = 0.0f;
        if (readSlot(i, k, h) && isLive(k, h)) ++live;
    }
    return live;
}

std::size_t AppVolumeHoldTable::snapshot(AppVolumeHoldEntry* out, std::size_t capacity) const {
    std::size_t written = 0;
    const std::size_t n = used();
    for (std::size_t i = 0; i < n && written < capacity; ++i) {
        std::uint64_t k = 0;
        float h = 0.0f;
        // Only live entries are copied, in slot order and at most `capacity` of them.
        if (readSlot(i, k, h) && isLive(k, h)) out[written++] = {k, h};
    }
    return written;
}

std::size_t parseAppVolumeHold(std::string_view text, AppVolumeHoldEntry* out, std::size_t capacity) {
    std::size_t written = 0;
    std::size_t pos = 0;
    // Entries are separated by ';', so an empty entry or a trailing ';' is skipped; parsing stops
    // after `capacity` entries.
    while (pos <= text.size() && written < capacity && !text.empty()) {
        std::size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = part.find(':');
        // The key must be 1 to 16 characters and something must follow the colon.
        if (colon == std::string_view::npos || colon < 1 || colon > 16 || colon + 1 >= part.size()) continue;
        const std::string_view keyText = part.substr(0, colon);
        const std::string_view valueText = part.substr(colon + 1);
        // Only hex digits in the key and only digits or '-' in the value; from_chars must then
        // consume each part whole.
        if (keyText.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        if (valueText.find_first_not_of("-0123456789") != std::string_view::npos) continue;
        std::uint64_t key = 0;
        auto k = std::from_chars(keyText.data(), keyText.data() + keyText.size(), key, 16);
        if (k.ec != std::errc() || k.ptr != keyText.data() + keyText.size() || key == 0) continue;
        long long value = 0;
        auto v = std::from_chars(valueText.data(), valueText.data() + valueText.size(), value, 10);
        // Values are hundredths of a dB from 0 to 4000, so "00000000000000ff:1250" gives key 255
        // with 12.5 dB; negative values are rejected.
        if (v.ec != std::errc() || v.ptr != valueText.data() + valueText.size() || value < 0 || value > 4000) continue;
        out[written++] = {key, static_cast<float>(value) / 100.0f};
    }
    return written;
}

std::string formatAppVolumeHold(const AppVolumeHoldTable& table) {
    AppVolumeHoldEntry live[kHoldSlots];
    const std::size_t n = table.snapshot(live, kHoldSlots);
    std::string text;
    // 22 bytes per entry: 16 key digits, the colon, up to four value digits and the semicolon.
    text.reserve(n * 22);
    for (std::size_t i = 0; i < n; ++i) {
        char buf[32];
        // The key as exactly 16 lower-case hexadecimal digits.
        auto r = std::to_chars(buf, buf + sizeof buf, live[i].key, 16);
        // to_chars writes no leading zeros, so the key is left-padded: key 255 becomes fourteen
        // zeros followed by "ff".
        text.append(16 - static_cast<std::size_t>(r.ptr - buf), '0');
        text.append(buf, r.ptr);
        text.push_back(':');
        // Written in hundredths, e.g. 12.5 dB as 1250, the form parseAppVolumeHold() accepts.
        const long value = std::lround(std::clamp(live[i].holdDb, 0.0f, kMaxHoldDb) * 100.0f);
        r = std::to_chars(buf, buf + sizeof buf, value);
        text.append(buf, r.ptr);
        text.push_back(';');
    }
    return text;
}

std::uint32_t loadAppVolumeHold(AppVolumeHoldTable& table) {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // A missing setting reads as empty text, which yields no entries.
    const QByteArray text = settings.value(QString::fromLatin1(kAppVolumeHoldSetting), QString()).toString().toUtf8();
    AppVolumeHoldEntry entries[kHoldSlots];
    const std::size_t n = parseAppVolumeHold(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                             entries, kHoldSlots);
    table.loadEntries(entries, n);
    // Returns the generation after loading, which loadEntries() resets to 0, for the caller to
    // keep as its saved generation.
    return table.generation.load(std::memory_order_acquire);
}

bool saveAppVolumeHold(const AppVolumeHoldTable& table, std::uint32_t& savedGeneration) {
    // The generation is read before formatting, so a change made during formatting leaves
    // savedGeneration behind and the next call writes again.
    const std::uint32_t g = table.generation.load(std::memory_order_acquire);
    if (g == savedGeneration) return false;
    const std::string text = formatAppVolumeHold(table);
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // The text holds only digits, lower-case hex letters, ':' and ';', so the Latin-1 conversion
    // loses nothing.
    settings.setValue(QString::fromLatin1(kAppVolumeHoldSetting), QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    savedGeneration = g;
    return true;
}

void processAdoptRequests(AdoptResetResult& result, std::atomic<std::uint64_t>& adoptResetKey,
                          std::atomic<bool>& adoptResetAll, std::atomic<std::uint64_t>& adoptHeldKey,
                          AdoptLevelStats& stats, AppVolumeHoldTable& table, std::uint64_t currentKey) {
    result = AdoptResetResult{};
    // Any pending request first clears the published held key, so it reads 0 while holds are being
    // released.
    if (adoptResetAll.load(std::memory_order_acquire) || adoptResetKey.load(std::memory_order_acquire) != 0) {
        adoptHeldKey.store(0, std::memory_order_release);
        // exchange() consumes each request so it is handled once; a reset-all also ends the
        // adoption display and any refinement.
        if (adoptResetAll.exchange(false, std::memory_order_acq_rel)) {
            stats.goIdle();
            stats.clearAdoption();
            result.resetAll = true;
            result.releasedCount += table.releaseAll();
        }
        const std::uint64_t key = adoptResetKey.exchange(0, std::memory_order_acq_rel);
        if (key != 0) {
            result.releasedKey = key;
            stats.goIdle();
            // Refinement stops only when the released key is the one being refined.
            if (key == stats.adoptedKey) stats.clearAdoption();
            if (table.release(key)) result.releasedCount += 1;
        }
    }
    // The held key is republished as the current key while it still has a live hold, and as 0
    // otherwise.
    adoptHeldKey.store(table.contains(currentKey) ? currentKey : 0, std::memory_order_release);
}

}  // namespace Sonvari
