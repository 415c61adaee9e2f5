#pragma once
// Internal pieces shared by the audio system's sources.
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_json.h"
#include "platform/audio_devices.h"

namespace sv::audio::detail {

// devices
// The current state, shared and not to be changed (snapshot() copies it).
std::shared_ptr<const DeviceState> sharedState();
void syncRegistry(const DeviceState& s);
void invalidateEndpointStreams(const std::string& guid);
void publishVolume(std::u16string_view id, std::optional<float> volume, std::optional<bool> mute);
void publishControls(const DeviceState& s);
std::optional<DWORD> stateFromWord(std::string_view w);
bool formatFromJson(const json::Value& v, MixFormat& f, std::string& err);
bool endpointFromJson(const json::Value& v, Endpoint& e, std::string& err);
void ensureDeviceWatcher();
std::int64_t epochMsNow();

}  // namespace sv::audio::detail

namespace sv::audio::engine {

// Doubles kept in 64-bit atomic words.
inline double bitsToDouble(std::uint64_t b) { return std::bit_cast<double>(b); }
inline std::uint64_t doubleToBits(double d) { return std::bit_cast<std::uint64_t>(d); }

constexpr std::uint32_t kMagic = 0x53564232;  // "SVB2"
constexpr int kMaxStreams = 24;
constexpr int kMaxSessions = 32;
constexpr int kMetaSlots = 1024;
constexpr std::uint32_t kTickSilent = 1;

struct TickMeta {
    std::atomic<std::uint64_t> seq;  // 2*tick+1 while written, 2*tick+2 when done
    std::uint64_t startFrame;
    std::uint32_t frames;
    std::uint32_t flags;
    std::int64_t qpc;  // counter value (100 ns) of the first frame
};

struct StreamSlot {
    std::atomic<std::uint32_t> state;  // 0 free, 1 stopped, 2 running
    std::atomic<std::uint32_t> pid;
    std::atomic<std::uint32_t> session;
    std::atomic<std::uint32_t> channels;
    std::atomic<std::uint32_t> capacity;  // frames in the slot's ring
    std::atomic<std::uint64_t> writePos;  // client frames released
    std::atomic<std::uint64_t> readPos;   // whole client frames consumed
    std::atomic<std::uint64_t> fracBits;  // fractional read position (double)
    std::atomic<std::uint64_t> rateBits;  // the stream's own sample rate (double)
    std::atomic<float> volume;
    std::atomic<std::uint64_t> underrunFrames;
    std::atomic<std::uint64_t> clockSeq;     // odd while the two below change
    std::atomic<std::uint64_t> clockPosBits;  // stream position (double frames) at...
    std::atomic<std::int64_t> clockQpc;       // ...this counter value
    std::atomic<std::uint64_t> generation;    // raised each time the slot is claimed
};

struct SessionSlot {
    std::atomic<std::uint32_t> used;
    std::atomic<std::uint32_t> state;  // AudioSessionState: 0 inactive, 1 active, 2 expired
    std::atomic<std::uint32_t> pid;
    std::atomic<std::uint32_t> systemSounds;
    std::atomic<float> volume;
    std::atomic<std::uint32_t> mute;
    std::atomic<std::uint64_t> volSeq;
    std::atomic<std::uint32_t> volContext[4];  // the GUID of the last change, read under volSeq
    std::atomic<std::uint64_t> stateSeq;
    std::atomic<float> peak;
    std::atomic<std::uint32_t> runningStreams;
    std::atomic<std::uint32_t> refs;
    std::atomic<std::uint64_t> serial;  // bus session serial when created
    GUID sessionGuid;
    GUID grouping;
    std::atomic<std::uint64_t> nameSeq;
    char16_t identifier[320];
    char16_t instance[340];
    char16_t displayName[128];
    char16_t iconPath[128];
    char16_t image[128];
};

struct BusHeader {
    std::atomic<std::uint32_t> magic;
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t render;
    std::uint64_t ringFrames;
    std::uint64_t slotFloats;
    std::atomic<std::uint32_t> tickFutex;
    std::atomic<std::uint64_t> ticks;
    std::atomic<std::uint64_t> frames;
    std::atomic<std::int64_t> periodHns;
    std::atomic<std::uint64_t> driftBits;
    std::atomic<float> volume;
    std::atomic<std::uint32_t> mute;
    std::atomic<std::uint32_t> postMaster;
    std::atomic<std::uint32_t> invalidGen;
    std::atomic<std::uint32_t> effectSeq;
    std::uint64_t effectClsid;  // hash of the bound module's class id
    std::atomic<std::uint32_t> ownerPid;
    std::atomic<std::uint64_t> sessionSerial;
    std::atomic<std::uint64_t> outFrames;  // final output ring write count (render)
    std::atomic<std::uint64_t> effectCalls;
    TickMeta meta[kMetaSlots];
    StreamSlot streams[kMaxStreams];
    SessionSlot sessions[kMaxSessions];
};

// A mapped bus file (no threads).
struct Mapping {
    void* base = nullptr;
    std::size_t size = 0;
    BusHeader* hdr = nullptr;
    float* tapRing = nullptr;  // written by the clock, read by loopback and capture streams: atomic samples
    float* outRing = nullptr;  // written by the clock, read by recordings: atomic samples
    float* slotRings = nullptr;
    ~Mapping();
    float* slotRing(int i) const { return slotRings + static_cast<std::size_t>(i) * hdr->slotFloats; }
};

std::string busFileStem(const Endpoint& e);
std::unique_ptr<Mapping> mapBus(const Endpoint& e);  // creates and initialises when needed

class EffectHost;  // drives a bound effect module on the clock thread

// A process's view of one endpoint's shared bus: its pump thread (events,
// session notifications, taking over the clock) and, while this process owns
// it, the clock thread.
class Bus : public std::enable_shared_from_this<Bus> {
public:
    ~Bus();
    Endpoint endpoint;  // as it was when opened
    std::unique_ptr<Mapping> map;
    BusHeader* hdr() const { return map->hdr; }
    std::uint32_t openedGen = 0;

    // Local listeners, called on the pump thread.
    int addTickListener(std::function<void()> fn);
    void removeTickListener(int token);
    struct SessionEvent {
        enum class Kind { Created, Volume, State, Disconnected, Name };
        Kind kind;
        int slot;
    };
    int addSessionListener(std::function<void(const SessionEvent&)> fn);
    // Once this returns the listener is not called again, and a call already
    // under way has ended, unless it is the caller itself (a listener that
    // removes itself on the pump thread).
    void removeSessionListener(int token);

    std::string lockPath() const;
    bool invalid() const { return hdr()->invalidGen.load(std::memory_order_acquire) != openedGen; }
    void forceStop();

    // Client counting (BusHandle): the threads stop with the last client.
    void retain();
    void release();
    void start();

    std::shared_ptr<Bus> peerRender;  // the cable render side this capture bus hangs on

private:
    friend std::shared_ptr<Bus> openBusImpl(const std::string& guid, bool mustBeActive);
    void pumpLoop();
    void clockLoop();
    bool clockTickRender(std::uint32_t frames, std::int64_t qpcFirst, std::vector<float>& mix,
                         std::vector<float>& tmp, Mapping* peer);
    void clockTickCapture(std::uint32_t frames, const std::vector<float>& source, std::uint64_t& srcPos,
                          std::vector<float>& mix);
    void publishTick(Mapping& m, std::uint32_t frames, std::uint32_t flags, std::int64_t qpcFirst,
                     const float* data);

    std::mutex mutex_;
    int clients_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> clockStop_{false};
    std::thread pump_;
    std::thread clock_;
    int ownerFd_ = -1;
    bool owner_ = false;
    std::mutex listenMutex_;
    std::vector<std::pair<int, std::function<void()>>> tickListeners_;
    std::vector<std::pair<int, std::function<void(const SessionEvent&)>>> sessionListeners_;
    // Session listeners being called right now, with the thread calling them.
    std::vector<std::pair<int, std::thread::id>> sessionRunning_;
    std::condition_variable sessionIdle_;
    int nextToken_ = 1;
    std::uint64_t baseSerial_ = 0;
};

// What clients hold: keeps the bus's threads alive.
class BusHandle {
public:
    explicit BusHandle(std::shared_ptr<Bus> b) : bus(std::move(b)) { bus->retain(); }
    ~BusHandle() { bus->release(); }
    BusHandle(const BusHandle&) = delete;
    BusHandle& operator=(const BusHandle&) = delete;
    std::shared_ptr<Bus> bus;
};

// nullptr when the endpoint does not exist (or, with mustBeActive, is not active).
std::shared_ptr<BusHandle> openBus(const std::string& guid, bool mustBeActive = true);
// Stops every bus of this process (exit, tests).
void shutdownAll();

// The identity that new sessions are created for: the process itself, or a
// simulated application of a scene on this thread.
struct AppIdentity {
    std::uint32_t pid = 0;
    std::u16string imagePath;  // "C:\\Program Files\\App\\app.exe"
};
AppIdentity currentIdentity();
void setThreadIdentity(const AppIdentity* id);  // nullptr: the process itself

// Sessions (locked on the bus lock file; not real-time).
int findOrCreateSession(Bus& bus, const AppIdentity& who, const GUID& sessionGuid, bool systemSounds);
void sessionAddRef(Bus& bus, int slot);
void sessionRelease(Bus& bus, int slot);
void sessionStreamRunning(Bus& bus, int slot, bool running);
void sessionSetVolume(Bus& bus, int slot, float v, bool mute, const GUID* context);
struct SessionVolume {
    float volume;
    bool mute;
    GUID context;
};
// The volume, mute and event context of one change together, never a mix of two.
SessionVolume sessionVolume(const SessionSlot& s);
std::u16string sessionText(const char16_t* field, std::size_t cap);
void sessionSetText(Bus& bus, int slot, char16_t* field, std::size_t cap, std::u16string_view text);

// Converting between the client format and the bus's float samples.
struct ClientFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::uint16_t bits = 32;
    bool isFloat = true;
    std::uint32_t blockAlign() const { return channels * (bits / 8u); }
};
void toFloat(const ClientFormat& f, const void* src, float* dst, std::size_t frames);
void fromFloat(const ClientFormat& f, const float* src, void* dst, std::size_t frames);

// Counter value (100 ns) on the host timeline.
std::int64_t qpcNow();

}  // namespace sv::audio::engine
