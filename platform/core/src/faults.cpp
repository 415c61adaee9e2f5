/*
 * Keeps a table of named points that tests or a root file can arm, so that take() returns a chosen
 * code for a set number of calls or until disarmed. arm, disarm and clearAll serialize on one
 * mutex and only ever append slots. take reads without locking through atomics, so any thread may
 * probe a point. loadFromRoot parses faults.txt and arms each line it can read.
 */
#include "platform/faults.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/hostroot.h"

namespace sv::faults {
namespace {
// A fixed table, so that take() neither locks nor allocates. Names are written
// before `used` is released and never change afterwards.
constexpr int kSlots = 128;
// Names longer than 63 characters are never stored, and find rejects them before comparing.
constexpr std::size_t kNameMax = 63;
struct Slot {
    char name[kNameMax + 1] = {};
    std::atomic<bool> used{false};
    std::atomic<std::int64_t> code{0};
    std::atomic<int> remaining{0};  // <0: until disarmed
};
Slot g_slots[kSlots];
std::atomic<int> g_count{0};
std::mutex g_armMutex;

Slot* find(std::string_view point) noexcept {
    // Every slot below the acquired count has its name fully written, because arm releases the
    // count only after setting used.
    int n = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        Slot& s = g_slots[i];
        if (s.used.load(std::memory_order_acquire) && point.size() <= kNameMax &&
            std::strlen(s.name) == point.size() && std::memcmp(s.name, point.data(), point.size()) == 0)
            return &s;
    }
    return nullptr;
}
}  // namespace

void arm(std::string_view point, std::int64_t code, int count) {
    // A count of zero would arm nothing, so it is ignored.
    if (point.empty() || point.size() > kNameMax || count == 0) return;
    std::lock_guard lock(g_armMutex);
    Slot* s = find(point);
    if (!s) {
        int n = g_count.load(std::memory_order_relaxed);
        // Once all 128 slots are taken, new point names are dropped without notice.
        if (n >= kSlots) return;
        s = &g_slots[n];
        std::memcpy(s->name, point.data(), point.size());
        s->name[point.size()] = 0;
        s->used.store(true, std::memory_order_release);
        g_count.store(n + 1, std::memory_order_release);
    }
    // Re-arming an existing point only overwrites its code and count, and it keeps its slot.
    s->code.store(code, std::memory_order_relaxed);
    // code is stored before remaining is released, so a take that sees the new count also sees the
    // new code.
    s->remaining.store(count, std::memory_order_release);
}

void disarm(std::string_view point) {
    std::lock_guard lock(g_armMutex);
    if (Slot* s = find(point)) s->remaining.store(0, std::memory_order_release);
}

void clearAll() {
    std::lock_guard lock(g_armMutex);
    int n = g_count.load(std::memory_order_relaxed);
    // Slots are never freed, so cleared names stay findable.
    for (int i = 0; i < n; ++i) g_slots[i].remaining.store(0, std::memory_order_release);
}

std::int64_t take(std::string_view point) noexcept {
    if (g_count.load(std::memory_order_acquire) == 0) return 0;
    Slot* s = find(point);
    if (!s) return 0;
    int r = s->remaining.load(std::memory_order_acquire);
    // With remaining 2, two calls return the code and later calls return 0. A failed
    // compare_exchange reloads r and retries. A negative count returns the code without
    // decrementing.
    while (r != 0) {
        if (r < 0) return s->code.load(std::memory_order_relaxed);
        if (s->remaining.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel))
            return s->code.load(std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace sv::faults

namespace sv::host::faultsdetail {
// "faults.txt" in the root: lines "point code count", code in decimal or 0x hex.
void loadFromRoot(const std::filesystem::path& root) {
    auto text = readFile(root / "faults.txt");
    if (!text) return;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string point, codeText;
        // If the third field is missing, count stays 1 and the point fires once.
        int count = 1;
        if (!(ls >> point >> codeText)) continue;
        ls >> count;
        try {
            // Base 0 lets stoull accept decimal, 0x hex or leading-zero octal. Unreadable text
            // throws and lands in the catch.
            std::int64_t code = static_cast<std::int64_t>(std::stoull(codeText, nullptr, 0));
            // Hex codes are cut to 32 bits and sign-extended, so 0xFFFFFFFF becomes -1 rather than
            // 4294967295.
            if (codeText.rfind("0x", 0) == 0 || codeText.rfind("0X", 0) == 0)
                code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
            sv::faults::arm(point, code, count);
        } catch (...) {
            // This also catches out_of_range when the value exceeds 64 bits, so one bad line never
            // stops the rest.
            sv::host::log("faults.txt: cannot read line '" + line + "'");
        }
    }
}
}  // namespace sv::host::faultsdetail
