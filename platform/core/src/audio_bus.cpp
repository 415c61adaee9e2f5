// The shared audio bus of one endpoint: a file in the host root mapped by
// every process that uses the endpoint. It holds the streams' rings, the
// sessions, the loopback (tap) ring and the final output. One process at a
// time owns the endpoint's clock (an advisory lock decides, and another
// process takes over when the owner ends); every process runs a pump thread
// that turns clock ticks into its streams' events and session changes into
// session notifications.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <new>

#include "audio_effect.h"
#include "audio_internal.h"
#include "platform/hostroot.h"
#include "platform/time.h"
#include "platform/wav.h"
#include "platform/wstring.h"

namespace sv::audio::engine {
namespace fs = std::filesystem;

namespace {


// The futex is not private, so a wake reaches waiters in every process that maps the bus file.
void futexWake(std::atomic<std::uint32_t>* addr) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}
// The time-out is relative. For example, 10000000 ns becomes {0, 10000000}. The call returns at
// once if the word no longer holds expected, so callers re-check their state afterwards.
void futexWait(std::atomic<std::uint32_t>* addr, std::uint32_t expected, long timeoutNs) {
    timespec ts{timeoutNs / 1000000000L, timeoutNs % 1000000000L};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

// Rounds up to whole pages. With 4096-byte pages, 5000 becomes 8192 and 0 stays 0.
std::size_t pageRound(std::size_t n) {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

struct Layout {
    std::size_t header, ringFloats, slotFloats, total;
};
// At 48000 Hz stereo, each history ring holds 192000 floats, and each stream slot holds 768000
// floats whatever the bus channel count. The total is the header, plus two page-rounded rings,
// plus the page-rounded slots of all kMaxStreams streams, in that order.
Layout layoutFor(std::uint32_t rate, std::uint32_t channels) {
    Layout l{};
    l.header = pageRound(sizeof(BusHeader));
    // Two seconds of tap and output history; each stream may buffer up to two
    // seconds of up to eight channels at the bus rate. The file is sparse, so
    // only what streams really use takes memory.
    l.ringFloats = static_cast<std::size_t>(rate) * 2 * channels;
    // The fixed eight channels per slot match the inCh > 8 rejection in clockTickRender.
    l.slotFloats = static_cast<std::size_t>(rate) * 2 * 8;
    l.total = l.header + pageRound(l.ringFloats * sizeof(float)) * 2 +
              pageRound(l.slotFloats * sizeof(float) * kMaxStreams);
    return l;
}

// Signal 0 only probes. EPERM means the process exists but belongs to someone else. Pid 0 is
// refused because kill would address the process group.
bool pidAlive(std::uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A per-thread override read by currentIdentity. It is not owned here, so the pointed-to identity
// must outlive its use.
thread_local const AppIdentity* t_identity = nullptr;

}  // namespace

// Nanoseconds to 100-ns units.
std::int64_t qpcNow() { return sv::host::nowNs() / 100; }

Mapping::~Mapping() {
    if (base) ::munmap(base, size);
}

// substr(1, 36) strips the braces of a 38-character "{...}" id. Rate and channels are in the name,
// so a format change maps a different file. For example, 48000 Hz stereo ends in "-48000-2".
std::string busFileStem(const Endpoint& e) {
    return "audio/bus/" + e.guid.substr(1, 36) + "-" + std::to_string(e.format.rate) + "-" +
           std::to_string(e.format.channels);
}

std::unique_ptr<Mapping> mapBus(const Endpoint& e) {
    Layout l = layoutFor(e.format.rate, e.format.channels);
    fs::path file = sv::host::pathIn(busFileStem(e) + ".shm");
    // The file lock serialises creating, resizing and initialising the file across processes.
    sv::host::FileLock lock(sv::host::pathIn(busFileStem(e) + ".lock"));
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    ::fstat(fd, &st);
    // Truncating to 0 before growing drops the old contents, so a file of the wrong size comes
    // back all zeros.
    bool fresh = static_cast<std::size_t>(st.st_size) != l.total;
    if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(l.total)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    // The mapping stays valid after the descriptor is closed.
    void* base = ::mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return nullptr;
    auto m = std::make_unique<Mapping>();
    m->base = base;
    m->size = l.total;
    auto* hdr = static_cast<BusHeader*>(base);
    // The header is rebuilt when the file is new or the magic is missing. Placement new constructs
    // its atomics. The magic is stored last with release, so a process that sees it also sees the
    // initialised fields.
    if (fresh || hdr->magic.load() != kMagic) {
        std::memset(base, 0, l.header);
        hdr = new (base) BusHeader();
        hdr->rate = e.format.rate;
        hdr->channels = e.format.channels;
        hdr->render = e.flow == Flow::Render ? 1 : 0;
        hdr->ringFrames = static_cast<std::uint64_t>(e.format.rate) * 2;
        hdr->slotFloats = l.slotFloats;
        hdr->periodHns.store(e.periodHns);
        hdr->driftBits.store(doubleToBits(e.driftPpm));
        hdr->volume.store(e.volume);
        hdr->mute.store(e.mute ? 1 : 0);
        hdr->postMaster.store(e.loopbackPostMaster ? 1 : 0);
        for (auto& s : hdr->sessions) s.volume.store(1.0f);
        hdr->magic.store(kMagic, std::memory_order_release);
    }
    m->hdr = hdr;
    // The regions follow the header in the order layoutFor sizes them: tap ring, output ring, then
    // the stream slots.
    char* p = static_cast<char*>(base) + l.header;
    m->tapRing = reinterpret_cast<float*>(p);
    p += pageRound(l.ringFloats * sizeof(float));
    m->outRing = reinterpret_cast<float*>(p);
    p += pageRound(l.ringFloats * sizeof(float));
    m->slotRings = reinterpret_cast<float*>(p);
    return m;
}

// ---------------------------------------------------------------- process cache
namespace {
// Maps a bus key to a weak handle, so a bus ends with its last user while its entry stays in the
// map.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<BusHandle>> handles;
    bool atexitDone = false;
};
Cache& cache() {
    // Never destroyed, so shutdownAll, registered with atexit, cannot reach a destroyed cache.
    static Cache* c = new Cache;
    return *c;
}
}  // namespace

std::shared_ptr<Bus> openBusImpl(const std::string& guid, bool mustBeActive);

std::shared_ptr<BusHandle> openBus(const std::string& guid, bool mustBeActive) {
    DeviceState s = snapshot();
    const Endpoint* e = s.find(guid);
    if (!e || (mustBeActive && e->state != kStateActive)) return nullptr;
    // The host generation is part of the key, so a new generation never reuses a bus of the old
    // one.
    std::string key = busFileStem(*e) + "@" + std::to_string(sv::host::generation());
    // The cable's capture side is fed by its render side's clock.
    std::shared_ptr<BusHandle> peerHandle;
    // The peer is opened before the cache mutex is taken, because the recursive call locks the
    // same non-recursive mutex.
    if (e->flow == Flow::Capture && !e->cablePeer.empty()) peerHandle = openBus(e->cablePeer, false);
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.atexitDone) {
        c.atexitDone = true;
        std::atexit(&shutdownAll);
    }
    if (auto h = c.handles[key].lock()) {
        // A cached bus is reused unless it is invalid and the caller needs an active endpoint.
        if (!h->bus->invalid() || !mustBeActive) return h;
    }
    auto bus = std::shared_ptr<Bus>(new Bus);
    bus->endpoint = *e;
    bus->map = mapBus(*e);
    if (!bus->map) return nullptr;
    // Records the header's invalidation count as it was at open.
    bus->openedGen = bus->hdr()->invalidGen.load();
    // Controls follow the stored endpoint (another process may have written
    // the file while no bus was open).
    bus->hdr()->volume.store(e->volume);
    bus->hdr()->mute.store(e->mute ? 1 : 0);
    bus->hdr()->periodHns.store(e->periodHns);
    bus->hdr()->driftBits.store(doubleToBits(e->driftPpm));
    bus->hdr()->postMaster.store(e->loopbackPostMaster ? 1 : 0);
    if (peerHandle) bus->peerRender = peerHandle->bus;
    auto h = std::make_shared<BusHandle>(bus);
    c.handles[key] = h;
    if (peerHandle) {
        // keep the render side's threads alive as long as this handle lives
        struct Both {
            std::shared_ptr<BusHandle> a, b;
        };
        auto both = std::make_shared<Both>(Both{h, peerHandle});
        // The aliasing constructor points at this side's handle but owns both, so the render side
        // lives as long as any copy does.
        std::shared_ptr<BusHandle> combined(both, h.get());
        c.handles[key] = combined;
        return combined;
    }
    return h;
}

// Handles are collected under the lock and stopped after it is released, so no thread is joined
// while the cache mutex is held.
void shutdownAll() {
    std::vector<std::shared_ptr<BusHandle>> live;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        for (auto& [k, w] : c.handles)
            if (auto h = w.lock()) live.push_back(h);
        c.handles.clear();
    }
    for (auto& h : live) h->bus->forceStop();
}

// ---------------------------------------------------------------- identity
AppIdentity currentIdentity() {
    // The thread's override wins. Otherwise the image name comes from /proc/self/exe, gets ".exe"
    // when it has no dot ("player" becomes "player.exe"), and is placed in a fixed Windows folder.
    if (t_identity) return *t_identity;
    AppIdentity id;
    id.pid = static_cast<std::uint32_t>(::getpid());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::string name = ec ? std::string("program") : exe.filename().string();
    if (name.find('.') == std::string::npos) name += ".exe";
    id.imagePath = u"C:\\Program Files\\Sonvari\\" + sv::fromUtf8(name);
    return id;
}

void setThreadIdentity(const AppIdentity* id) { t_identity = id; }

// ---------------------------------------------------------------- Bus
Bus::~Bus() {
    // Closing the descriptor also drops its flock, if this bus holds one.
    if (ownerFd_ >= 0) ::close(ownerFd_);
}

std::string Bus::lockPath() const { return busFileStem(endpoint) + ".lock"; }

// Both flags are set and the threads are taken under mutex_. pumpLoop starts a clock only under
// that mutex after re-checking stop_, so no clock thread can appear after this point.
void Bus::forceStop() {
    std::thread pump, clock;
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
        clockStop_.store(true);
        pump = std::move(pump_);
        clock = std::move(clock_);
    }
    // Wakes the pump out of its futex wait so it sees stop_ without waiting out its time-out.
    futexWake(&hdr()->tickFutex);
    if (clock.joinable()) clock.join();
    if (pump.joinable()) {
        // A pump thread that reaches here (for example through a listener's release) cannot join
        // itself, since std::thread::join on the current thread throws, so it is detached.
        if (pump.get_id() == std::this_thread::get_id()) pump.detach();
        else pump.join();
    }
    std::lock_guard lock(mutex_);
    // Unlocking and clearing ownerPid lets a pump in another process take over the clock.
    if (owner_ && ownerFd_ >= 0) {
        ::flock(ownerFd_, LOCK_UN);
        owner_ = false;
        hdr()->ownerPid.store(0);
    }
}

// Tick and session listeners draw tokens from one counter, so no token is used twice in this bus.
int Bus::addTickListener(std::function<void()> fn) {
    std::lock_guard lock(listenMutex_);
    int t = nextToken_++;
    tickListeners_.emplace_back(t, std::move(fn));
    return t;
}

void Bus::removeTickListener(int token) {
    std::lock_guard lock(listenMutex_);
    std::erase_if(tickListeners_, [&](auto& p) { return p.first == token; });
}

int Bus::addSessionListener(std::function<void(const SessionEvent&)> fn) {
    std::lock_guard lock(listenMutex_);
    int t = nextToken_++;
    sessionListeners_.emplace_back(t, std::move(fn));
    return t;
}

void Bus::removeSessionListener(int token) {
    std::unique_lock lock(listenMutex_);
    std::erase_if(sessionListeners_, [&](auto& p) { return p.first == token; });
    // A listener holds its sink by a plain pointer, which the caller releases
    // next: wait for a call in progress on another thread. A listener removing
    // itself from within its call would wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    sessionIdle_.wait(lock, [&] {
        return std::none_of(sessionRunning_.begin(), sessionRunning_.end(),
                            [&](auto& r) { return r.first == token && r.second != self; });
    });
}

// The first client starts the pump. start() relies on mutex_ being held, as here.
void Bus::retain() {
    std::lock_guard lock(mutex_);
    if (clients_++ == 0) start();
}

// The thread holds a shared_ptr to the bus, so the bus outlives its pump.
void Bus::start() {
    stop_.store(false);
    clockStop_.store(false);
    baseSerial_ = hdr()->sessionSerial.load();
    auto self = shared_from_this();
    pump_ = std::thread([self] { self->pumpLoop(); });
}

// A release with no clients is ignored. Only the last release stops the threads.
void Bus::release() {
    {
        std::lock_guard lock(mutex_);
        if (clients_ == 0 || --clients_ > 0) return;
    }
    forceStop();
}

void Bus::pumpLoop() {
    BusHeader* h = hdr();
    // The capture side of a cable never owns a clock: the render side's clockLoop publishes its
    // ticks into this bus.
    bool drivenByPeer = endpoint.flow == Flow::Capture && !endpoint.cablePeer.empty();
    if (!drivenByPeer) {
        fs::path ownerFile = sv::host::pathIn(busFileStem(endpoint) + ".owner");
        ownerFd_ = ::open(ownerFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    std::uint64_t seenTicks = h->ticks.load();
    // Sessions made after the bus was opened are new, even when this thread
    // starts late.
    std::uint64_t seenSerial = baseSerial_;
    // Baselines taken at start, so state that already exists is not reported as a change.
    std::uint64_t volSeq[kMaxSessions], stateSeq[kMaxSessions], nameSeq[kMaxSessions];
    std::uint64_t serialOf[kMaxSessions];
    for (int i = 0; i < kMaxSessions; ++i) {
        volSeq[i] = h->sessions[i].volSeq.load();
        stateSeq[i] = h->sessions[i].stateSeq.load();
        nameSeq[i] = h->sessions[i].nameSeq.load();
        serialOf[i] = h->sessions[i].serial.load();
        // Zeroing the serial of a session newer than the open makes the first pass treat it as new
        // and emit Created.
        if (serialOf[i] > seenSerial) serialOf[i] = 0;
    }
    bool disconnected = false;
    // Each listener is called outside the lock, only while still registered,
    // and marked as running so that its removal waits for the call to end.
    auto emit = [&](SessionEvent::Kind k, int slot) {
        std::vector<std::pair<int, std::function<void(const SessionEvent&)>>> targets;
        {
            std::lock_guard lock(listenMutex_);
            targets = sessionListeners_;
        }
        const std::thread::id self = std::this_thread::get_id();
        for (auto& target : targets) {
            const int token = target.first;
            {
                std::lock_guard lock(listenMutex_);
                if (std::none_of(sessionListeners_.begin(), sessionListeners_.end(),
                                 [&](auto& p) { return p.first == token; }))
                    continue;
                sessionRunning_.emplace_back(token, self);
            }
            target.second(SessionEvent{k, slot});
            {
                std::lock_guard lock(listenMutex_);
                auto it = std::find(sessionRunning_.begin(), sessionRunning_.end(), std::pair{token, self});
                if (it != sessionRunning_.end()) sessionRunning_.erase(it);
            }
            sessionIdle_.notify_all();
        }
    };
    while (!stop_.load()) {
        // The futex word is read before ticks. If a tick lands between the two reads, the word has
        // changed and the wait returns at once, so no wake is lost.
        std::uint32_t f = h->tickFutex.load(std::memory_order_acquire);
        // The 10 ms time-out keeps session polling and clock takeover going when no clock ticks.
        if (h->ticks.load(std::memory_order_acquire) == seenTicks) futexWait(&h->tickFutex, f, 10000000L);
        if (stop_.load()) break;
        std::uint64_t t = h->ticks.load(std::memory_order_acquire);
        // Listeners run once per wake, even when several ticks passed since the last one.
        if (t != seenTicks) {
            seenTicks = t;
            std::vector<std::function<void()>> fns;
            {
                std::lock_guard lock(listenMutex_);
                // Copies are called outside the lock, so a listener may add or remove listeners.
                for (auto& [tok, fn] : tickListeners_) fns.push_back(fn);
            }
            for (auto& fn : fns) fn();
        }
        // Sessions of any process.
        std::uint64_t serial = h->sessionSerial.load(std::memory_order_acquire);
        for (int i = 0; i < kMaxSessions; ++i) {
            SessionSlot& s = h->sessions[i];
            if (!s.used.load(std::memory_order_acquire)) continue;
            std::uint64_t ser = s.serial.load(std::memory_order_acquire);
            // A slot that was created or reused takes new baselines. It emits Created only when
            // newer than anything seen, and nothing else this round.
            if (ser != serialOf[i]) {
                serialOf[i] = ser;
                volSeq[i] = s.volSeq.load();
                stateSeq[i] = s.stateSeq.load();
                nameSeq[i] = s.nameSeq.load();
                if (ser > seenSerial) emit(SessionEvent::Kind::Created, i);
                continue;
            }
            std::uint64_t v = s.volSeq.load(std::memory_order_acquire);
            // An odd volSeq means a writer is mid-update. The change is reported once the count is
            // even again.
            if (v != volSeq[i] && (v & 1) == 0) {
                volSeq[i] = v;
                emit(SessionEvent::Kind::Volume, i);
            }
            std::uint64_t st = s.stateSeq.load(std::memory_order_acquire);
            if (st != stateSeq[i]) {
                stateSeq[i] = st;
                emit(SessionEvent::Kind::State, i);
            }
            std::uint64_t n = s.nameSeq.load(std::memory_order_acquire);
            if (n != nameSeq[i]) {
                nameSeq[i] = n;
                emit(SessionEvent::Kind::Name, i);
            }
        }
        // Raised only after the scan, so every session created up to this serial was compared
        // against the older bound.
        seenSerial = std::max(seenSerial, serial);
        if (!disconnected && invalid()) {
            disconnected = true;
            for (int i = 0; i < kMaxSessions; ++i)
                if (h->sessions[i].used.load()) emit(SessionEvent::Kind::Disconnected, i);
        }
        // Take over the clock when nobody drives it.
        if (!drivenByPeer && !owner_ && ownerFd_ >= 0 && !invalid()) {
            std::lock_guard lock(mutex_);
            if (!stop_.load() && ::flock(ownerFd_, LOCK_EX | LOCK_NB) == 0) {
                owner_ = true;
                h->ownerPid.store(static_cast<std::uint32_t>(::getpid()));
                auto self = shared_from_this();
                clock_ = std::thread([self] { self->clockLoop(); });
            }
        }
    }
}

// Ring positions wrap by frame. With a ring of 96000 frames, start 95999 and 2 frames are written
// at indices 95999 and 0.
void Bus::publishTick(Mapping& m, std::uint32_t frames, std::uint32_t flags, std::int64_t qpcFirst,
                      const float* data) {
    BusHeader* h = m.hdr;
    std::uint32_t ch = h->channels;
    std::uint64_t start = h->frames.load(std::memory_order_relaxed);
    std::uint64_t ring = h->ringFrames;
    // Readers never hand anything back to the clock, which overwrites what
    // they may still be copying: samples go in as atomics, and a reader checks
    // afterwards that its frames were not overwritten.
    for (std::uint32_t i = 0; i < frames; ++i) {
        float* dst = m.tapRing + ((start + i) % ring) * ch;
        const float* src = data + static_cast<std::size_t>(i) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) std::atomic_ref<float>(dst[c]).store(src[c], std::memory_order_relaxed);
    }
    std::uint64_t tick = h->ticks.load(std::memory_order_relaxed);
    // A seqlock per metadata slot. For tick t, seq is 2t+1 while it is written and 2t+2 once
    // complete, so a reader can tell whether it read tick t whole.
    TickMeta& meta = h->meta[tick % kMetaSlots];
    meta.seq.store(2 * tick + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_release);
    meta.startFrame = start;
    meta.frames = frames;
    meta.flags = flags;
    meta.qpc = qpcFirst;
    meta.seq.store(2 * tick + 2, std::memory_order_release);
    // Order: frame count, tick count, futex bump, then wake. A woken reader finds all three
    // already advanced.
    h->frames.store(start + frames, std::memory_order_release);
    h->ticks.store(tick + 1, std::memory_order_release);
    h->tickFutex.fetch_add(1, std::memory_order_release);
    futexWake(&h->tickFutex);
}

namespace {

// Adds one client frame (already scaled) into a bus frame, mapping channels.
inline void mapChannels(const float* in, std::uint32_t inCh, float* out, std::uint32_t outCh, float gain) {
    // Equal counts add channel by channel.
    if (inCh == outCh) {
        for (std::uint32_t c = 0; c < outCh; ++c) out[c] += in[c] * gain;
    } else if (inCh == 1) {
        out[0] += in[0] * gain;
        if (outCh > 1) out[1] += in[0] * gain;
    } else if (outCh == 1) {
        float sum = 0;
        for (std::uint32_t c = 0; c < inCh; ++c) sum += in[c];
        out[0] += sum / static_cast<float>(inCh) * gain;
    } else {
        // Any other pair keeps the first min(inCh, outCh) channels. Six channels into two keep the
        // first two; two into six fill the first two.
        std::uint32_t n = std::min(inCh, outCh);
        for (std::uint32_t c = 0; c < n; ++c) out[c] += in[c] * gain;
    }
}

}  // namespace

// Mixes every stream slot in state 2 into mix, returns whether any stream gave a frame, and
// records each session's peak.
bool Bus::clockTickRender(std::uint32_t frames, std::int64_t qpcEnd, std::vector<float>& mix,
                          std::vector<float>& tmp, Mapping* /*peer*/) {
    BusHeader* h = hdr();
    const std::uint32_t ch = h->channels;
    std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(frames * ch), 0.0f);
    float peaks[kMaxSessions] = {};
    bool sessionPlaying[kMaxSessions] = {};
    bool any = false;
    float frameBuf[8];
    for (int i = 0; i < kMaxStreams; ++i) {
        StreamSlot& s = h->streams[i];
        if (s.state.load(std::memory_order_acquire) != 2) continue;
        std::uint32_t sess = s.session.load(std::memory_order_relaxed);
        if (sess >= static_cast<std::uint32_t>(kMaxSessions)) continue;
        SessionSlot& ss = h->sessions[sess];
        sessionPlaying[sess] = true;
        const std::uint32_t inCh = s.channels.load(std::memory_order_relaxed);
        const std::uint64_t cap = s.capacity.load(std::memory_order_relaxed);
        if (inCh == 0 || inCh > 8 || cap == 0) continue;
        const float* ring = map->slotRing(i);
        const std::uint64_t readStart = s.readPos.load(std::memory_order_acquire);
        double pos = static_cast<double>(readStart) + bitsToDouble(s.fracBits.load(std::memory_order_relaxed));
        // Source frames consumed per bus frame. A 44100 Hz stream on a 48000 Hz bus steps 0.91875,
        // and linear interpolation fills between source frames.
        const double step = bitsToDouble(s.rateBits.load(std::memory_order_relaxed)) / h->rate;
        const std::uint64_t w = s.writePos.load(std::memory_order_acquire);
        const float gain = ss.mute.load(std::memory_order_relaxed)
                               ? 0.0f
                               : ss.volume.load(std::memory_order_relaxed) * s.volume.load(std::memory_order_relaxed);
        float peak = 0;
        std::uint32_t j = 0;
        for (; j < frames; ++j) {
            auto i0 = static_cast<std::uint64_t>(pos);
            double fr = pos - static_cast<double>(i0);
            // Stops at the writer's position. The missing frames are counted as underrun and left
            // silent in the mix.
            if (i0 >= w) break;
            // The last frame written has no successor yet: hold it.
            const float* a = ring + (i0 % cap) * inCh;
            const float* b = fr > 1e-12 && i0 + 1 < w ? ring + ((i0 + 1) % cap) * inCh : a;
            for (std::uint32_t c = 0; c < inCh; ++c) {
                float v = a[c] + (b[c] - a[c]) * static_cast<float>(fr);
                frameBuf[c] = v;
                peak = std::max(peak, std::fabs(v));
            }
            mapChannels(frameBuf, inCh, mix.data() + static_cast<std::size_t>(j) * ch, ch, gain);
            pos += step;
        }
        if (j > 0) any = true;
        if (j < frames) s.underrunFrames.fetch_add(frames - j, std::memory_order_relaxed);
        auto whole = static_cast<std::uint64_t>(pos);
        std::uint64_t expected = readStart;
        // A client Reset in the meantime wins over this tick's consumption.
        if (s.readPos.compare_exchange_strong(expected, whole, std::memory_order_acq_rel))
            s.fracBits.store(doubleToBits(pos - static_cast<double>(whole)), std::memory_order_relaxed);
        // clockSeq is odd while the position and its time are written, so readers can detect a
        // torn pair.
        std::uint64_t cs = s.clockSeq.load(std::memory_order_relaxed);
        s.clockSeq.store(cs + 1, std::memory_order_release);
        s.clockPosBits.store(doubleToBits(pos), std::memory_order_relaxed);
        s.clockQpc.store(qpcEnd, std::memory_order_relaxed);
        s.clockSeq.store(cs + 2, std::memory_order_release);
        peaks[sess] = std::max(peaks[sess], peak);
    }
    // Sessions that played, or still show a peak, are written. A session that stopped therefore
    // drops to 0 once and is left alone afterwards.
    for (int i = 0; i < kMaxSessions; ++i)
        if (sessionPlaying[i] || h->sessions[i].peak.load(std::memory_order_relaxed) != 0.0f)
            h->sessions[i].peak.store(peaks[i], std::memory_order_relaxed);
    (void)tmp;
    return any;
}

// The outer loop redoes set-up whenever effectSeq changes (publishControls bumps it when the
// effect changes). The inner loop produces one tick per period until then or until stop.
void Bus::clockLoop() {
    BusHeader* h = hdr();
    const std::uint32_t rate = h->rate, ch = h->channels;
    const bool render = h->render != 0;
    // At most a tenth of a second per tick: 48000 Hz gives 4801 frames, the size of every work
    // buffer.
    const auto maxFrames = static_cast<std::uint32_t>(rate / 10 + 1);
    std::vector<float> mix(static_cast<std::size_t>(maxFrames) * ch), tmp(mix.size()), out(mix.size());
    while (!clockStop_.load()) {
        // Set-up outside the real-time loop: the current endpoint, the cable's
        // other side, the capture source, the bound effect module.
        DeviceState ds = snapshot();
        const Endpoint* ep = ds.find(endpoint.guid);
        Endpoint cur = ep ? *ep : endpoint;
        std::unique_ptr<Mapping> peer;
        if (render && !cur.cablePeer.empty())
            if (const Endpoint* pe = ds.find(cur.cablePeer)) peer = mapBus(*pe);
        std::vector<float> source;
        if (!render && !cur.sourceWav.empty()) {
            std::string err;
            if (auto wav = sv::wav::read(fs::path(sv::toUtf8(cur.sourceWav)), &err); wav && wav->rate == rate) {
                std::size_t n = wav->frames();
                source.resize(n * ch);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::uint32_t c = 0; c < ch; ++c)
                        source[i * ch + c] = wav->samples[i * wav->channels + std::min<std::uint32_t>(c, wav->channels - 1)];
            } else {
                sv::host::log("audio: capture source of " + cur.guid + " not used: " +
                              (wav ? std::string("its rate differs from the device") : err));
            }
        }
        std::uint64_t srcPos = 0;
        std::uint32_t effectSeq = h->effectSeq.load();
        std::unique_ptr<EffectHost> effect;
        if (render && !cur.effectClsid.empty()) effect = EffectHost::create(cur, maxFrames);

        std::int64_t next = sv::host::nowNs();
        while (!clockStop_.load() && h->effectSeq.load(std::memory_order_relaxed) == effectSeq) {
            std::int64_t periodHns = h->periodHns.load(std::memory_order_relaxed);
            double drift = bitsToDouble(h->driftBits.load(std::memory_order_relaxed));
            // At 48000 Hz with a period of 100000 hns (10 ms), this gives 480 frames, clamped to
            // 1..maxFrames.
            auto frames = static_cast<std::uint32_t>(
                std::clamp<double>(std::round(rate * static_cast<double>(periodHns) / 1e7), 1.0, maxFrames));
            // Positive drift shortens the tick. 480 frames at +100 ppm take about 9999000 ns
            // instead of 10000000.
            double durNs = frames * 1e9 / (rate * (1.0 + drift * 1e-6));
            std::int64_t start = next;
            next = start + static_cast<std::int64_t>(std::llround(durNs));
            // Sleeps in steps of at most 2 ms, so a stop request is seen within that time.
            while (!clockStop_.load()) {
                std::int64_t wait = sv::host::realWaitNs(next);
                if (wait <= 0) break;
                wait = std::min<std::int64_t>(wait, 2000000);
                timespec ts{0, static_cast<long>(wait)};
                ::nanosleep(&ts, nullptr);
            }
            if (clockStop_.load()) break;
            std::int64_t now = sv::host::nowNs();
            // A device that falls behind catches up in a burst, so that it keeps pace
            // with the host clock; after a long stall (a stopped process) it resyncs.
            if (now - next > 2000000000LL && !sv::host::clockIsManual()) next = now;
            const std::int64_t qpcFirst = start / 100, qpcEnd = next / 100;
            if (render) {
                bool any = clockTickRender(frames, qpcEnd, mix, tmp, peer.get());
                if (effect) {
                    effect->process(mix.data(), frames);
                    h->effectCalls.fetch_add(1, std::memory_order_relaxed);
                }
                float vol = h->mute.load(std::memory_order_relaxed) ? 0.0f : h->volume.load(std::memory_order_relaxed);
                // With postMaster set, the tap ring gets the output after master volume; otherwise
                // it gets the mix before it.
                bool post = h->postMaster.load(std::memory_order_relaxed) != 0;
                const std::size_t n = static_cast<std::size_t>(frames) * ch;
                for (std::size_t i = 0; i < n; ++i) out[i] = mix[i] * vol;
                // Final output: history ring for recordings, and the cable's far side.
                // Its readers (recordings) hand nothing back: atomic samples, as in the tap ring.
                std::uint64_t o = h->outFrames.load(std::memory_order_relaxed);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    float* dst = map->outRing + ((o + i) % h->ringFrames) * ch;
                    const float* src = out.data() + static_cast<std::size_t>(i) * ch;
                    for (std::uint32_t c = 0; c < ch; ++c)
                        std::atomic_ref<float>(dst[c]).store(src[c], std::memory_order_relaxed);
                }
                h->outFrames.store(o + frames, std::memory_order_release);
                // The cable's far side always gets the post-volume output, mapped to its own
                // channel count.
                if (peer) {
                    std::uint32_t pch = peer->hdr->channels;
                    std::fill(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(frames * pch), 0.0f);
                    for (std::uint32_t i = 0; i < frames; ++i)
                        mapChannels(out.data() + static_cast<std::size_t>(i) * ch, ch,
                                    tmp.data() + static_cast<std::size_t>(i) * pch, pch, 1.0f);
                    publishTick(*peer, frames, any ? 0 : kTickSilent, qpcFirst, tmp.data());
                }
                publishTick(*map, frames, any ? 0 : kTickSilent, qpcFirst, post ? out.data() : mix.data());
            } else {
                clockTickCapture(frames, source, srcPos, mix);
                publishTick(*map, frames, source.empty() ? kTickSilent : 0, qpcFirst, mix.data());
            }
        }
        if (effect) effect->teardown();
    }
}

// Loops the source. srcPos persists across ticks and restarts at 0 whenever clockLoop redoes
// set-up. With a 1000-frame source and srcPos 999, two frames come from frames 999 and 0.
void Bus::clockTickCapture(std::uint32_t frames, const std::vector<float>& source, std::uint64_t& srcPos,
                           std::vector<float>& mix) {
    const std::uint32_t ch = hdr()->channels;
    if (source.empty()) {
        std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(frames * ch), 0.0f);
        return;
    }
    const std::size_t srcFrames = source.size() / ch;
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::memcpy(mix.data() + static_cast<std::size_t>(i) * ch, source.data() + (srcPos % srcFrames) * ch,
                    ch * sizeof(float));
        ++srcPos;
    }
}

// ---------------------------------------------------------------- sessions
namespace {

// Truncates to cap - 1 units and always terminates, so cap must be at least 1.
void setText(char16_t* field, std::size_t cap, std::u16string_view text) {
    std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(field, text.data(), n * sizeof(char16_t));
    field[n] = 0;
}

std::u16string upperGuid(const GUID& g) { return sv::guidToU16(g); }

// The GUID is stored as four 32-bit atomics, one word at a time. Readers rely on volSeq, not on
// these stores, for a whole value.
void storeContext(SessionSlot& s, const GUID& g) {
    std::uint32_t words[4];
    static_assert(sizeof words == sizeof g);
    std::memcpy(words, &g, sizeof g);
    for (int i = 0; i < 4; ++i) s.volContext[i].store(words[i], std::memory_order_relaxed);
}

}  // namespace

// Stops at the first zero or at cap, so a full field without a terminator still reads safely.
std::u16string sessionText(const char16_t* field, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && field[n]) ++n;
    return std::u16string(field, n);
}

// The bus file lock serialises writers in all processes. The nameSeq bump makes every pump emit a
// Name event.
void sessionSetText(Bus& bus, int slot, char16_t* field, std::size_t cap, std::u16string_view text) {
    sv::host::FileLock lock(sv::host::pathIn(bus.lockPath()));
    setText(field, cap, text);
    bus.hdr()->sessions[slot].nameSeq.fetch_add(1, std::memory_order_acq_rel);
}

int findOrCreateSession(Bus& bus, const AppIdentity& who, const GUID& sessionGuid, bool systemSounds) {
    sv::host::FileLock lock(sv::host::pathIn(bus.lockPath()));
    BusHeader* h = bus.hdr();
    std::u16string epId = bus.endpoint.id();
    std::u16string ident, inst;
    if (systemSounds) {
        ident = epId + u"|#%b{A9EF3FD9-4240-455E-A4D5-F2B3301887B2}";
        inst = ident + u"|1%b#";
    } else {
        ident = epId + u"|" + who.imagePath + u"%b" + upperGuid(sessionGuid);
        inst = ident + u"|1%b" + sv::fromUtf8(std::to_string(who.pid));
    }
    int freeSlot = -1;
    for (int i = 0; i < kMaxSessions; ++i) {
        SessionSlot& s = h->sessions[i];
        if (s.used.load()) {
            // With no references, pidAlive gets 0 and reports false, so a slot matches only while
            // it has references.
            bool hostDead = !pidAlive(static_cast<std::uint32_t>(s.refs.load() ? s.pid.load() : 0)) &&
                            s.refs.load() == 0;
            if (sessionText(s.instance, std::size(s.instance)) == inst && !hostDead) return i;
            continue;
        }
        if (freeSlot < 0) freeSlot = i;
    }
    // Otherwise a used slot with no references and no running streams is taken.
    if (freeSlot < 0) {
        // Reclaim an expired session.
        for (int i = 0; i < kMaxSessions && freeSlot < 0; ++i)
            if (h->sessions[i].refs.load() == 0 && h->sessions[i].runningStreams.load() == 0) freeSlot = i;
    }
    if (freeSlot < 0) return -1;
    SessionSlot& s = h->sessions[freeSlot];
    // used is cleared first, so pumps skip the slot while it is rewritten. The new serial and then
    // used, with release, are published last.
    s.used.store(0);
    s.state.store(0);
    s.pid.store(systemSounds ? 0 : who.pid);
    s.systemSounds.store(systemSounds ? 1 : 0);
    s.volume.store(1.0f);
    s.mute.store(0);
    storeContext(s, GUID_NULL);
    s.peak.store(0);
    s.runningStreams.store(0);
    s.refs.store(0);
    s.sessionGuid = sessionGuid;
    s.grouping = GUID_NULL;
    setText(s.identifier, std::size(s.identifier), ident);
    setText(s.instance, std::size(s.instance), inst);
    setText(s.displayName, std::size(s.displayName), u"");
    setText(s.iconPath, std::size(s.iconPath), u"");
    std::u16string image = who.imagePath;
    if (auto p = image.find_last_of(u'\\'); p != std::u16string::npos) image = image.substr(p + 1);
    setText(s.image, std::size(s.image), systemSounds ? u"" : image);
    // Serials start at 1 and only grow, which pumpLoop uses to tell new sessions from ones it has
    // seen.
    std::uint64_t serial = h->sessionSerial.fetch_add(1) + 1;
    s.serial.store(serial, std::memory_order_release);
    s.stateSeq.fetch_add(1);
    s.used.store(1, std::memory_order_release);
    return freeSlot;
}

void sessionAddRef(Bus& bus, int slot) { bus.hdr()->sessions[slot].refs.fetch_add(1); }

void sessionRelease(Bus& bus, int slot) {
    SessionSlot& s = bus.hdr()->sessions[slot];
    // Dropping the last reference with nothing playing sets state 2, which makes the slot
    // reclaimable.
    if (s.refs.fetch_sub(1) == 1 && s.runningStreams.load() == 0) {
        s.state.store(2);
        s.stateSeq.fetch_add(1);
    }
}

void sessionStreamRunning(Bus& bus, int slot, bool running) {
    SessionSlot& s = bus.hdr()->sessions[slot];
    // State becomes 1 while any stream runs and 0 otherwise. stateSeq is bumped only when the
    // state really changes.
    std::uint32_t before = running ? s.runningStreams.fetch_add(1) : s.runningStreams.fetch_sub(1);
    std::uint32_t after = running ? before + 1 : before - 1;
    std::uint32_t want = after > 0 ? 1 : 0;
    if (s.state.exchange(want) != want) s.stateSeq.fetch_add(1);
    if (!running && after == 0) s.peak.store(0);
}

// A seqlock writer: volSeq stays odd while the three fields change, and the file lock stops two
// writers interleaving. The volume is clamped to 0..1.
void sessionSetVolume(Bus& bus, int slot, float v, bool mute, const GUID* context) {
    SessionSlot& s = bus.hdr()->sessions[slot];
    sv::host::FileLock lock(sv::host::pathIn(bus.lockPath()));
    std::uint64_t seq = s.volSeq.load();
    s.volSeq.store(seq + 1, std::memory_order_release);
    s.volume.store(std::clamp(v, 0.0f, 1.0f));
    s.mute.store(mute ? 1 : 0);
    storeContext(s, context ? *context : GUID_NULL);
    s.volSeq.store(seq + 2, std::memory_order_release);
}

SessionVolume sessionVolume(const SessionSlot& s) {
    SessionVolume out{};
    std::uint32_t words[4];
    // Seqlock read: a writer in any process holds volSeq odd while it changes
    // the three; a few retries, then the last reading.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::uint64_t before = s.volSeq.load(std::memory_order_acquire);
        out.volume = s.volume.load();
        out.mute = s.mute.load() != 0;
        for (int i = 0; i < 4; ++i) words[i] = s.volContext[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && s.volSeq.load(std::memory_order_relaxed) == before) break;
    }
    std::memcpy(&out.context, words, sizeof words);
    return out;
}

// ---------------------------------------------------------------- formats
void toFloat(const ClientFormat& f, const void* src, float* dst, std::size_t frames) {
    // Float clients are copied as is. Integer samples are scaled so full scale is 1.0: 16-bit
    // -32768 gives -1.0.
    std::size_t n = frames * f.channels;
    auto* b = static_cast<const std::uint8_t*>(src);
    if (f.isFloat) {
        std::memcpy(dst, src, n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        switch (f.bits) {
        case 16: {
            std::int16_t v;
            std::memcpy(&v, b + i * 2, 2);
            dst[i] = static_cast<float>(v) / 32768.0f;
            break;
        }
        case 24: {
            // Three little-endian bytes are sign-extended from bit 23: 0xFFFFFF becomes -1, or
            // about -1.2e-7 as a float.
            std::int32_t v = b[i * 3] | (b[i * 3 + 1] << 8) | (b[i * 3 + 2] << 16);
            if (v & 0x800000) v |= ~0xFFFFFF;
            dst[i] = static_cast<float>(v) / 8388608.0f;
            break;
        }
        // Every depth other than 16 and 24 is read as 32-bit.
        default: {
            std::int32_t v;
            std::memcpy(&v, b + i * 4, 4);
            dst[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
            break;
        }
        }
    }
}

void fromFloat(const ClientFormat& f, const float* src, void* dst, std::size_t frames) {
    std::size_t n = frames * f.channels;
    auto* b = static_cast<std::uint8_t*>(dst);
    if (f.isFloat) {
        std::memcpy(dst, src, n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Out-of-range samples are clamped first. 1.0 scales to 32768 and is then clamped to
        // 32767.
        double x = std::clamp(static_cast<double>(src[i]), -1.0, 1.0);
        switch (f.bits) {
        case 16: {
            auto v = static_cast<std::int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L));
            std::memcpy(b + i * 2, &v, 2);
            break;
        }
        case 24: {
            auto v = static_cast<std::int32_t>(std::clamp(std::lround(x * 8388608.0), -8388608L, 8388607L));
            b[i * 3] = static_cast<std::uint8_t>(v & 0xFF);
            b[i * 3 + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
            b[i * 3 + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
            break;
        }
        default: {
            auto v = static_cast<std::int32_t>(std::clamp(std::llround(x * 2147483648.0), -2147483648LL, 2147483647LL));
            std::memcpy(b + i * 4, &v, 4);
            break;
        }
        }
    }
}

}  // namespace sv::audio::engine

// ---------------------------------------------------------------- device hooks
namespace sv::audio::detail {
namespace fs = std::filesystem;

void invalidateEndpointStreams(const std::string& guid) {
    std::error_code ec;
    fs::path dir = sv::host::pathIn("audio/bus/x").parent_path();
    // Expects a braced 38-character id. The prefix matches the files of every rate and channel
    // count of the endpoint.
    if (guid.size() < 38) return;
    std::string prefix = guid.substr(1, 36) + "-";
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".shm") continue;
        int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        void* p = ::mmap(nullptr, sizeof(engine::BusHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) continue;
        auto* h = static_cast<engine::BusHeader*>(p);
        if (h->magic.load() == engine::kMagic) {
            // Only the header is mapped. Bumping invalidGen and the futex wakes each pump, which
            // then reports the bus as disconnected.
            h->invalidGen.fetch_add(1, std::memory_order_acq_rel);
            h->tickFutex.fetch_add(1);
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&h->tickFutex), FUTEX_WAKE, INT32_MAX, nullptr,
                      nullptr, 0);
        }
        ::munmap(p, sizeof(engine::BusHeader));
    }
}

void publishVolume(std::u16string_view, std::optional<float>, std::optional<bool>) {}

// Every bus file of the root takes the controls of its endpoint as stored now.
void publishControls(const DeviceState& st) {
    std::error_code ec;
    fs::path dir = sv::host::pathIn("audio/bus/x").parent_path();
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".shm") continue;
        std::string name = entry.path().filename().string();
        // The file name starts with the endpoint's 36-character id, and the braces are restored
        // for the lookup.
        if (name.size() < 36) continue;
        const Endpoint* e = st.find("{" + name.substr(0, 36) + "}");
        if (!e) continue;
        int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        void* p = ::mmap(nullptr, sizeof(engine::BusHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) continue;
        auto* h = static_cast<engine::BusHeader*>(p);
        if (h->magic.load() == engine::kMagic) {
            h->volume.store(e->volume);
            h->mute.store(e->mute ? 1 : 0);
            h->postMaster.store(e->loopbackPostMaster ? 1 : 0);
            h->periodHns.store(e->periodHns);
            h->driftBits.store(std::bit_cast<std::uint64_t>(e->driftPpm));
            // Only a hash of the effect id is kept. A change bumps effectSeq, which ends
            // clockLoop's inner loop and makes it rebuild the effect.
            if (h->effectClsid != std::hash<std::string>{}(e->effectClsid)) {
                h->effectClsid = std::hash<std::string>{}(e->effectClsid);
                h->effectSeq.fetch_add(1);
            }
        }
        ::munmap(p, sizeof(engine::BusHeader));
    }
}

}  // namespace sv::audio::detail
