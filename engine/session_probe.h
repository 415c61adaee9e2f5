#pragma once
// Which foreign applications are really audible on one render endpoint.
//
// A worker thread watches the endpoint's audio sessions (their state, volume,
// mute and peak level) and publishes a verdict every 10 ms into a timeline of
// the 32 newest entries. The cable-mode capture loop reads that timeline for
// every packet without ever waiting for the worker (a sequence-counted copy);
// the session list text for diagnostics is the only thing behind a mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/kernel.h"

namespace Sonvari {
class AppVolumeHoldTable;
}

// One verdict of the probe about the foreign applications playing on the
// output. The operations take whether regulation is enabled at all.
struct SessionState {
    bool valid = false;             // a session manager was available
    std::int32_t audibleCount = 0;  // listed sessions heard within the last 1500 ms
    std::int32_t activeCount = 0;   // listed sessions
    bool consistent = false;        // all listed volumes within 0.5 dB of the first
    float volume = 1.0f;            // the first listed session's volume
    std::uint64_t signature = 0;    // hash of the listed sessions' instance ids; 0 for none
    float minHoldDb = 0.0f;         // smallest hold among the listed applications
    std::uint64_t foregroundKey = 0;  // application in front

    // One playing application (or several at one volume) that is not muted away.
    bool isAudible(bool enabled) const;
    // The attenuation its session volume applies, 0..40 dB.
    float volumeAttenuationDb(bool enabled) const;
    // Hold plus volume attenuation, 0..40 dB.
    float totalAttenuationDb(bool enabled) const;
};

// The probe's record: built by the cable-mode session for its endpoint, run
// by the probe thread. Timeline, counters and flags are shared with the
// session thread; everything else belongs to whoever holds the record.
struct SessionProbeState {
    static constexpr int kTimelineSize = 32;
    static constexpr int kReadAttempts = 16;

    SessionProbeState(std::u16string endpointId, std::uint32_t ownProcessId);
    ~SessionProbeState();
    SessionProbeState(const SessionProbeState&) = delete;
    SessionProbeState& operator=(const SessionProbeState&) = delete;

    // The instance identifier of the program's own stream on this endpoint;
    // its session is never counted as foreign.
    void setOwnSessionId(std::u16string_view identifier);
    std::u16string ownSession() const;

    // Starts the probe thread (stopping an earlier one first). Without a wake
    // event nothing starts; a thread that cannot be created leaves it stopped.
    void start();
    // Asks the thread to end, wakes it and joins it. Never call it from the
    // probe thread itself.
    void stop();
    bool running() const { return thread.joinable(); }

    // Copies the timeline for one capture packet [packetStart, packetEnd]
    // (performance-counter positions in 100-ns units; packetStart 0 when the
    // packet has no usable time stamp). `state` becomes the state in force
    // 10 ms before the packet, `items` the later states up to 20 ms after its
    // end (at most `capacity`). Returns how many items were copied, or -1
    // when the writer kept the timeline busy for every attempt (the caller
    // keeps its previous state). Never blocks, never allocates.
    int readWindow(std::int64_t packetStart, std::int64_t packetEnd, SessionState& state, SessionState* items,
                   int capacity) const;

    // Appends one entry (drops the oldest of a full timeline). Probe thread only.
    void publish(std::int64_t time, const SessionState& state);

    // The last session list text, copied under its mutex.
    std::u16string sessionList() const;
    void setSessionList(std::u16string text);

    // Performance-counter reading in 100-ns units and in milliseconds.
    std::int64_t nowHns() const;
    std::int64_t nowMs() const;

    const std::u16string endpointId;
    const std::uint32_t ownProcessId;
    const std::int64_t perfFrequency;
    HANDLE wakeEvent = nullptr;  // manual reset; signalled while stopped
    std::thread thread;
    std::atomic<bool> stopRequested{true};

    // The timeline: a seqlock with one writer (the probe) and one reader.
    // Every field is a relaxed atomic so a torn copy is merely discarded.
    struct TimelineSlot {
        std::atomic<std::int64_t> time{0};
        std::atomic<std::uint32_t> flags{0};  // bit 0 valid, bit 1 consistent
        std::atomic<std::int32_t> audibleCount{0};
        std::atomic<std::int32_t> activeCount{0};
        std::atomic<float> volume{1.0f};
        std::atomic<std::uint64_t> signature{0};
        std::atomic<float> minHoldDb{0.0f};
        std::atomic<std::uint64_t> foregroundKey{0};
    };
    std::atomic<std::int32_t> publishSequence{0};  // odd while an entry is written
    TimelineSlot timeline[kTimelineSize];
    std::atomic<std::int32_t> timelineCount{0};
    std::atomic<std::int64_t> lastPublishTime{0};

    // Copy of the last verdict, used by the next analysis (probe thread).
    std::int32_t lastActiveCount = 0;
    bool lastConsistent = false;
    float lastVolume = 1.0f;
    float lastMinHoldDb = 0.0f;

    const Sonvari::AppVolumeHoldTable* holdTable = nullptr;  // set before the start
    std::atomic<std::uint64_t> foregroundKey{0};

    // Statistics for the session's counter summary.
    std::atomic<std::int32_t> scanFailures{0};
    std::atomic<std::int32_t> analyses{0};
    std::atomic<std::int32_t> scans{0};
    std::atomic<std::int32_t> mirrorEvents{0};
    std::atomic<std::int32_t> volumeChangeEvents{0};
    std::atomic<std::int64_t> analysisTimeUs{0};
    std::atomic<std::int64_t> scanTimeUs{0};

    std::atomic<bool> sessionsChanged{false};  // a session was created

    mutable std::mutex sessionListMutex;
    std::u16string sessionListText;

private:
    mutable std::mutex ownSessionMutex;
    std::u16string ownSessionId;
};

namespace Sonvari {

// The application key of a process image name: 0 for no real application
// ("", "?", "system", "pid ..."), else a 64-bit hash of the name with ASCII
// capitals folded; never 0 for a real name.
std::uint64_t applicationKey(std::u16string_view processName);

// The image file name of a process: "system" for process 0, "pid N" when the
// process cannot be opened, "?" when its image cannot be read.
std::u16string processImageName(std::uint32_t processId);

// The thread body that fills a SessionProbeState (see session_probe.cpp).
class SessionAudibilityProbe {
public:
    explicit SessionAudibilityProbe(SessionProbeState& state);
    ~SessionAudibilityProbe();
    SessionAudibilityProbe(const SessionAudibilityProbe&) = delete;
    SessionAudibilityProbe& operator=(const SessionAudibilityProbe&) = delete;

    void run();

    class CreatedSink;
    class SessionSink;

private:
    void loop();
    struct Impl;
    Impl* impl_;
};

}  // namespace Sonvari
