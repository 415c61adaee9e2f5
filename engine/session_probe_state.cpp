// The probe's shared record: the timeline seqlock, the worker's start and
// stop, and the small verdict rules the capture loop applies.
#include <algorithm>
#include <cmath>

#include "engine/session_probe.h"
#include "platform/process.h"
#include "platform/time.h"

namespace {

// Bit layout of TimelineSlot::flags: publish packs valid and consistent into these bits and
// readWindow unpacks them with the same constants, so both sides must change together.
constexpr std::uint32_t kValidFlag = 1u;
constexpr std::uint32_t kConsistentFlag = 2u;

// Pins volumes to 0..1, so a reported 1.3 counts as full volume and a negative value as silence.
float clampedVolume(float v) { return std::clamp(v, 0.0f, 1.0f); }

std::int64_t readFrequency() {
    LARGE_INTEGER f{};
    // A failed query or a non-positive rate falls back to 10,000,000 ticks per second, which keeps
    // the divisions in nowHns and nowMs away from zero; at exactly that rate nowHns returns the
    // raw counter.
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return 10000000;
    return f.QuadPart;
}

}  // namespace

// ---------------------------------------------------------------------------
// Verdict rules

bool SessionState::isAudible(bool enabled) const {
    // Audible needs regulation enabled, a valid scan, at least one listed session, consistent
    // volumes and a volume of at least 0.01 (40 dB down); a session at 0.005 counts as muted away.
    return enabled && valid && activeCount > 0 && consistent && clampedVolume(volume) >= 0.01f;
}

float SessionState::volumeAttenuationDb(bool enabled) const {
    if (!isAudible(enabled)) return 0.0f;
    float v = clampedVolume(volume);
    if (v >= 1.0f) return 0.0f;
    // The volume as dB of attenuation: 0.5 gives -20*log10(0.5) = 6.02 dB, 0.01 gives exactly 40;
    // lower volumes never get here because isAudible rejects them.
    return std::min(40.0f, -20.0f * std::log10(v));
}

float SessionState::totalAttenuationDb(bool enabled) const {
    if (!isAudible(enabled)) return 0.0f;
    // A NaN or infinite hold counts as no hold; otherwise it is pinned to 0..40 dB before the
    // volume part is added, and the sum is capped again: hold 10 dB with volume 0.1 (20 dB) gives
    // 30, hold 30 with the same volume gives 40.
    float hold = std::isfinite(minHoldDb) ? std::clamp(minHoldDb, 0.0f, 40.0f) : 0.0f;
    return std::min(40.0f, hold + volumeAttenuationDb(enabled));
}

// ---------------------------------------------------------------------------
// The record

SessionProbeState::SessionProbeState(std::u16string endpoint, std::uint32_t ownPid)
    : endpointId(std::move(endpoint)), ownProcessId(ownPid), perfFrequency(readFrequency()) {
    // Manual reset and created signalled, so the event stays set while no worker runs; if creation
    // fails wakeEvent stays null and start() starts nothing.
    wakeEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

SessionProbeState::~SessionProbeState() {
    // Stopping first means the worker is joined before its wake event is closed, so it never waits
    // on a closed handle.
    stop();
    if (wakeEvent) CloseHandle(wakeEvent);
    wakeEvent = nullptr;
}

void SessionProbeState::setOwnSessionId(std::u16string_view identifier) {
    std::lock_guard lock(ownSessionMutex);
    ownSessionId.assign(identifier);
}

std::u16string SessionProbeState::ownSession() const {
    std::lock_guard lock(ownSessionMutex);
    return ownSessionId;
}

void SessionProbeState::stop() {
    // The stop flag is stored before the event is set, so a worker woken by the event already sees
    // the request.
    stopRequested.store(true, std::memory_order_release);
    if (wakeEvent) SetEvent(wakeEvent);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) return;  // the worker cannot join itself
    thread.join();
}

std::u16string SessionProbeState::sessionList() const {
    std::lock_guard lock(sessionListMutex);
    return sessionListText;
}

void SessionProbeState::setSessionList(std::u16string text) {
    std::lock_guard lock(sessionListMutex);
    // Swapping with the by-value argument keeps the locked section to a buffer exchange; the old
    // text is freed with the parameter, after the lock is released.
    sessionListText.swap(text);
}

std::int64_t SessionProbeState::nowHns() const {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    const std::int64_t f = perfFrequency;
    if (f == 10000000) return c.QuadPart;
    // Whole seconds and remainder are scaled apart so the counter is never multiplied by 10^7 in
    // one step: at f = 3,000,000 and a counter of 7,500,000 this gives 2*10^7 +
    // 1,500,000*10^7/3,000,000 = 25,000,000 (2.5 s).
    return c.QuadPart / f * 10000000 + c.QuadPart % f * 10000000 / f;
}

std::int64_t SessionProbeState::nowMs() const {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    const std::int64_t f = perfFrequency;
    // Same split as nowHns, scaled to milliseconds: f = 3,000,000 and counter 7,500,000 give 2000
    // + 500 = 2500 ms.
    return c.QuadPart / f * 1000 + c.QuadPart % f * 1000 / f;
}

// ---------------------------------------------------------------------------
// Timeline

void SessionProbeState::publish(std::int64_t time, const SessionState& s) {
    // Unsigned steps: the counter wraps after years of publishing, harmlessly.
    const auto seq = static_cast<std::uint32_t>(publishSequence.load(std::memory_order_relaxed));
    // Makes the sequence odd before any slot is touched; the release fence keeps the slot stores
    // below from becoming visible ahead of it, so a reader that copies half-written slots finds
    // the sequence changed.
    publishSequence.store(static_cast<std::int32_t>(seq + 1u), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    std::int32_t count = timelineCount.load(std::memory_order_relaxed);
    // A full timeline shifts its 31 newer entries down one slot, dropping slot 0, and the new
    // entry goes into slot 31; slots thus stay ordered oldest to newest, which readWindow's search
    // relies on.
    if (count >= kTimelineSize) {
        for (int i = 1; i < kTimelineSize; ++i) {
            TimelineSlot& to = timeline[i - 1];
            const TimelineSlot& from = timeline[i];
            to.time.store(from.time.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.flags.store(from.flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.audibleCount.store(from.audibleCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.activeCount.store(from.activeCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.volume.store(from.volume.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.signature.store(from.signature.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.minHoldDb.store(from.minHoldDb.load(std::memory_order_relaxed), std::memory_order_relaxed);
            to.foregroundKey.store(from.foregroundKey.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        count = kTimelineSize - 1;
    }
    TimelineSlot& e = timeline[count];
    e.time.store(time, std::memory_order_relaxed);
    e.flags.store((s.valid ? kValidFlag : 0u) | (s.consistent ? kConsistentFlag : 0u), std::memory_order_relaxed);
    e.audibleCount.store(s.audibleCount, std::memory_order_relaxed);
    e.activeCount.store(s.activeCount, std::memory_order_relaxed);
    e.volume.store(s.volume, std::memory_order_relaxed);
    e.signature.store(s.signature, std::memory_order_relaxed);
    e.minHoldDb.store(s.minHoldDb, std::memory_order_relaxed);
    e.foregroundKey.store(s.foregroundKey, std::memory_order_relaxed);
    // The count changes inside the odd window, so a reader gets the count and the slots from the
    // same publish.
    timelineCount.store(count + 1, std::memory_order_relaxed);

    // Even again (seq + 2); the release store makes every slot store above visible to a reader
    // that acquires this value.
    publishSequence.store(static_cast<std::int32_t>(seq + 2u), std::memory_order_release);
    // Stored outside the sequence window, so it can be read on its own without the seqlock.
    lastPublishTime.store(time, std::memory_order_release);
}

int SessionProbeState::readWindow(std::int64_t packetStart, std::int64_t packetEnd, SessionState& state,
                                  SessionState* items, int capacity) const {
    std::int64_t times[kTimelineSize];
    SessionState states[kTimelineSize];
    std::int32_t count = 0;
    bool copied = false;
    // Up to kReadAttempts tries; a try that starts on an odd sequence is skipped, and all 32 slots
    // are copied whatever the count so the copy needs only fixed stack arrays.
    for (int attempt = 0; attempt < kReadAttempts && !copied; ++attempt) {
        const std::int32_t seq = publishSequence.load(std::memory_order_acquire);
        if (seq & 1) continue;
        count = timelineCount.load(std::memory_order_relaxed);
        for (int i = 0; i < kTimelineSize; ++i) {
            const TimelineSlot& e = timeline[i];
            times[i] = e.time.load(std::memory_order_relaxed);
            const std::uint32_t flags = e.flags.load(std::memory_order_relaxed);
            SessionState& s = states[i];
            s.valid = (flags & kValidFlag) != 0;
            s.consistent = (flags & kConsistentFlag) != 0;
            s.audibleCount = e.audibleCount.load(std::memory_order_relaxed);
            s.activeCount = e.activeCount.load(std::memory_order_relaxed);
            s.volume = e.volume.load(std::memory_order_relaxed);
            s.signature = e.signature.load(std::memory_order_relaxed);
            s.minHoldDb = e.minHoldDb.load(std::memory_order_relaxed);
            s.foregroundKey = e.foregroundKey.load(std::memory_order_relaxed);
        }
        // The acquire fence keeps the slot loads ahead of the recheck, so any publish that
        // overlapped the copy shows up as a changed sequence and the copy is thrown away.
        std::atomic_thread_fence(std::memory_order_acquire);
        copied = publishSequence.load(std::memory_order_relaxed) == seq;
    }
    if (!copied) return -1;

    count = std::clamp<std::int32_t>(count, 0, kTimelineSize);
    state = SessionState{};
    // An empty timeline leaves state default-constructed (valid false), so isAudible is false for
    // it.
    if (count == 0) return 0;
    if (packetStart == 0) {
        state = states[count - 1];
        return 0;
    }
    // The state in force: the newest entry at least 10 ms before the packet.
    const std::int64_t before = std::max<std::int64_t>(packetStart - 100000, 0);
    int chosen = 0;
    for (int i = 0; i < count; ++i)
        if (times[i] <= before) chosen = i;
    state = states[chosen];
    // Changes up to 20 ms after the packet's end.
    const std::int64_t after = packetEnd + 200000;
    int n = 0;
    // A null items pointer copies no changes but still fills state.
    if (!items) capacity = 0;
    for (int i = chosen + 1; i < count && n < capacity; ++i) {
        if (times[i] > after) break;
        items[n++] = states[i];
    }
    return n;
}

// ---------------------------------------------------------------------------
// Process names and application keys

namespace Sonvari {

std::uint64_t applicationKey(std::u16string_view name) {
    // substr(0, 4) is just shorter for names under four characters, so those never match the "pid
    // " prefix.
    if (name.empty() || name == u"?" || name == u"system" || name.substr(0, 4) == u"pid ") return 0;
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (char16_t c : name) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        h ^= static_cast<std::uint64_t>(c);
        h *= 0x100000001b3ULL;
    }
    // The 64-bit FNV-1a prime over folded characters; a hash that lands on 0 becomes 1 so that 0
    // keeps meaning no application.
    return h == 0 ? 1 : h;
}

std::u16string processImageName(std::uint32_t processId) {
    if (processId == 0) return u"system";
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) {
        std::u16string text = u"pid ";
        // The decimal digits are ASCII, so widening each char gives the same text in UTF-16.
        for (char c : std::to_string(processId)) text.push_back(static_cast<char16_t>(c));
        return text;
    }
    WCHAR path[1024];
    DWORD size = static_cast<DWORD>(std::size(path));
    // On input size is the buffer capacity in characters; on success it holds the path length
    // without the terminator, which sizes the view below.
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!ok) return u"?";
    std::u16string_view full(path, size);
    // Windows paths use backslashes; our own executable's image path on the
    // host may use slashes, which no Windows file name contains either.
    const std::size_t cut = full.find_last_of(u"\\/");
    // Keeps the text after the last separator, or the whole path when there is none.
    return std::u16string(cut == std::u16string_view::npos ? full : full.substr(cut + 1));
}

}  // namespace Sonvari
