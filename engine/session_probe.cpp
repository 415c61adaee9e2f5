// The probe thread: scans the endpoint's sessions at most every 100 ms (at
// once when a session appears), reads the peaks of the playing foreign
// sessions, and every 10 ms publishes which of them are audible, at what
// volume, which application is in front, and which only mirror our own
// output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/app_volume_hold.h"
#include "engine/session_probe.h"
#include "platform/audio_policy.h"
#include "platform/com.h"
#include "platform/mmdevice.h"
#include "platform/time.h"

namespace Sonvari {

namespace {

// Marks a timestamp that was never set; every use tests for it before subtracting, because `now -
// kNever` would overflow.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
// Session volumes below this count as silent.
constexpr float kSilentVolume = 0.01f;
// Peaks above this count as sound; it is also the bar for our own output in the identical test.
constexpr float kAudiblePeak = 0.002f;
constexpr std::uint64_t kHashBasis = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kHashPrime = 0x100000001b3ULL;

// Folds only ASCII A-Z to lower case, then mixes each code unit in with xor and multiply, so
// instance ids that differ only in ASCII case hash the same.
std::uint64_t hashUnits(std::uint64_t h, std::u16string_view text) {
    for (char16_t c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        h ^= static_cast<std::uint64_t>(c);
        h *= kHashPrime;
    }
    return h;
}

// Widens each byte to the code unit of the same value; the callers pass only to_chars output and
// decimal digits.
void appendAscii(std::u16string& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Fixed-point text independent of the user's locale.
void appendFixed(std::u16string& out, double value, int decimals) {
    char buf[64];
    // to_chars ignores the locale, so 0.5 with 2 decimals is always "0.50"; if the buffer is too
    // small, "nan" is appended instead.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    appendAscii(out, r.ec == std::errc() ? std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)) : "nan");
}

}  // namespace

// ---------------------------------------------------------------------------
// COM receivers

class SessionAudibilityProbe::CreatedSink final : public sv::ComObject<IAudioSessionNotification> {
public:
    explicit CreatedSink(std::atomic<bool>* changed) : changed_(changed) {}
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override {
        // Only raises the shared flag; the loop exchanges it back to false and rescans on its next
        // pass.
        changed_->exchange(true, std::memory_order_acq_rel);
        return S_OK;
    }

private:
    std::atomic<bool>* changed_;
};

// Holds the latest state, volume and mute of one session as atomics, written by callbacks and read
// by the probe thread; `changes` counts state and volume events so that a scan can tell whether an
// event overlapped its own read.
class SessionAudibilityProbe::SessionSink final : public sv::ComObject<IAudioSessionEvents> {
public:
    SessionSink(AudioSessionState state, float vol, bool mute, std::atomic<std::int32_t>* volumeEvents)
        : volumeEvents_(volumeEvents) {
        this->state.store(static_cast<std::int32_t>(state));
        volume.store(vol);
        muted.store(mute);
    }
    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float newVolume, BOOL newMute, LPCGUID) override {
        volume.store(newVolume, std::memory_order_release);
        muted.store(newMute != FALSE, std::memory_order_release);
        // volumeEvents_ points to one counter that the sinks of all sessions share.
        volumeEvents_->fetch_add(1, std::memory_order_acq_rel);
        changes.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState newState) override {
        state.store(static_cast<std::int32_t>(newState), std::memory_order_release);
        changes.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override {
        // Nothing resets this flag, so from now on plays() reports false for this record.
        disconnected.store(true, std::memory_order_release);
        return S_OK;
    }

    std::atomic<float> volume{1.0f};
    std::atomic<bool> muted{false};
    std::atomic<std::int32_t> state{AudioSessionStateInactive};
    std::atomic<bool> disconnected{false};
    std::atomic<std::int32_t> changes{0};

private:
    std::atomic<std::int32_t>* volumeEvents_;
};

// ---------------------------------------------------------------------------
// The thread's own state

namespace {

// Per-session bookkeeping kept across scans and analyses; times are in the milliseconds of
// st.nowMs, and kNever means a time that has not happened yet.
struct SessionRecord {
    std::u16string instanceId;
    std::u16string processName;
    std::uint64_t appKey = 0;
    sv::ComPtr<IAudioSessionControl2> control;
    sv::ComPtr<IAudioMeterInformation> meter;
    sv::ComPtr<SessionAudibilityProbe::SessionSink> sink;
    bool own = false;
    bool sinkRegistered = false;
    bool active = false;
    bool seen = false;
    std::int64_t lastActiveMs = kNever;
    std::int64_t audibleSinceMs = kNever;
    std::int64_t lastAudibleMs = kNever;
    std::int64_t lastPeakPollMs = kNever;
    float peak = 0.0f;
    float energy = 0.0f;
    std::int64_t lastEnergyMs = kNever;
    bool listed = false;
    bool audible = false;
    bool polledNow = false;
    float ownPeak = -1.0f;
    std::int64_t quarantineUntilMs = kNever;
    bool expired = false;
    std::int64_t lastNotExpiredMs = kNever;
    bool identical = false;
    bool similar = false;
    std::int32_t matchCount = 0;
    std::int32_t noMatchCount = 0;
    bool mirror = false;

    // Plays right now: as its events tell, or as the last scan saw it.
    bool plays() const {
        // With a sink, the event-fed state decides; without one, the active flag from the last
        // scan does.
        if (sink)
            return sink->state.load(std::memory_order_acquire) == AudioSessionStateActive &&
                   !sink->disconnected.load(std::memory_order_acquire);
        return active;
    }
    // A record without a sink reads as full volume and not muted.
    float volume() const { return sink ? sink->volume.load(std::memory_order_acquire) : 1.0f; }
    bool muted() const { return sink && sink->muted.load(std::memory_order_acquire); }

    void releaseInterfaces() {
        // Unregistering goes through `control`, so it has to happen before control.Reset.
        if (sink && sinkRegistered && control) control->UnregisterAudioSessionNotification(sink.Get());
        sinkRegistered = false;
        sink.Reset();
        meter.Reset();
        control.Reset();
    }
};

}  // namespace

struct SessionAudibilityProbe::Impl {
    explicit Impl(SessionProbeState& s) : st(s) {}

    SessionProbeState& st;
    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    sv::ComPtr<IMMDevice> device;
    sv::ComPtr<IAudioSessionManager2> manager;
    sv::ComPtr<CreatedSink> created;
    bool createdRegistered = false;
    bool scannedOnce = false;
    std::int64_t lastScanMs = kNever;
    HANDLE timer = nullptr;
    std::vector<SessionRecord> records;

    float holdOf(std::uint64_t key) const {
        // Key 0 means no application and gets no hold; other holds are clamped to [0, 40], and
        // non-finite or negative values become 0.
        if (!st.holdTable || key == 0) return 0.0f;
        float h = st.holdTable->holdFor(key);
        return std::isfinite(h) && h >= 0.0f ? std::min(h, 40.0f) : 0.0f;
    }

    // Waits `ms` on the timer, ending early when woken for a stop.
    void pause(DWORD ms, DWORD atMostMs) {
        if (timer) {
            LARGE_INTEGER due{};
            // A negative due time is relative, in 100 ns units: 10 ms becomes -100000.
            due.QuadPart = -static_cast<std::int64_t>(ms) * 10000;
            if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                HANDLE both[2] = {st.wakeEvent, timer};
                // Returns on a wake, on the timer, or after atMostMs at the latest; the result is
                // ignored because the loop checks stopRequested itself.
                WaitForMultipleObjects(2, both, FALSE, atMostMs);
                return;
            }
        }
        // Without a usable timer, waiting on wakeEvent with a timeout gives the same pause.
        WaitForSingleObject(st.wakeEvent, ms);
    }

    // Creates the enumerator once and reuses it, but finds the endpoint again by id on each call;
    // success clears the scan clock so the next pass scans at once.
    bool openManager() {
        if (!enumerator &&
            FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                    reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf()))))
            return false;
        if (!enumerator) return false;
        sv::ComPtr<IMMDevice> dev;
        if (FAILED(enumerator->GetDevice(st.endpointId.c_str(), dev.GetAddressOf())) || !dev) return false;
        sv::ComPtr<IAudioSessionManager2> mgr;
        if (FAILED(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(mgr.GetAddressOf()))) ||
            !mgr)
            return false;
        device = dev;
        manager = mgr;
        created = sv::makeCom<CreatedSink>(&st.sessionsChanged);
        // If registration fails, new sessions are found only by the 100 ms scans.
        createdRegistered = created && SUCCEEDED(manager->RegisterSessionNotification(created.Get()));
        lastScanMs = kNever;
        scannedOnce = false;
        return true;
    }

    void dropManager() {
        // The sink is unregistered while the manager is still held.
        if (manager && created && createdRegistered) manager->UnregisterSessionNotification(created.Get());
        createdRegistered = false;
        created.Reset();
        manager.Reset();
        device.Reset();
    }

    void releaseRecords() {
        for (SessionRecord& r : records) r.releaseInterfaces();
        records.clear();
    }

    SessionRecord* find(std::u16string_view instanceId) {
        for (SessionRecord& r : records)
            if (r.instanceId == instanceId) return &r;
        return nullptr;
    }

    bool scan(std::int64_t now);
    SessionState analyse(std::int64_t now);
    float ownPeakNow();
    void describe();
};

// Scan: one record per session of the endpoint, kept while the session lasts.
bool SessionAudibilityProbe::Impl::scan(std::int64_t now) {
    // A manager activated afresh sees sessions that an old one may miss.
    sv::ComPtr<IAudioSessionManager2> mgr;
    // Every scan after the first activates a fresh manager; if Activate fails, `mgr` stays null
    // and the stored manager is used.
    if (scannedOnce && device)
        device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(mgr.GetAddressOf()));
    if (!mgr) mgr = manager;
    scannedOnce = true;
    sv::ComPtr<IAudioSessionEnumerator> list;
    if (FAILED(mgr->GetSessionEnumerator(list.GetAddressOf())) || !list) return false;
    int count = 0;
    if (FAILED(list->GetCount(&count))) return false;

    // Records not met again in this enumeration keep seen false and are removed at the end.
    for (SessionRecord& r : records) r.seen = false;
    const std::u16string ownSessionId = st.ownSession();
    for (int i = 0; i < count; ++i) {
        sv::ComPtr<IAudioSessionControl> c;
        if (FAILED(list->GetSession(i, c.GetAddressOf())) || !c) continue;
        sv::ComPtr<IAudioSessionControl2> c2;
        if (FAILED(c.As(&c2)) || !c2) continue;
        DWORD pid = 0;
        const bool pidRead = SUCCEEDED(c2->GetProcessId(&pid));
        const bool systemSounds = c2->IsSystemSoundsSession() == S_OK;
        std::u16string instanceId;
        LPWSTR text = nullptr;
        if (SUCCEEDED(c2->GetSessionInstanceIdentifier(&text)) && text) instanceId = text;
        CoTaskMemFree(text);
        // A session without an instance id is keyed as "#" plus its index, for example "#3", so
        // its identity follows its position in the list.
        if (instanceId.empty()) {
            instanceId = u"#";
            appendAscii(instanceId, std::to_string(i));
        }
        // A session is ours when its process id matches ours, or when its instance id equals the
        // one st.ownSession() gives.
        const bool own = (pidRead && pid == st.ownProcessId) || (!ownSessionId.empty() && ownSessionId == instanceId);

        AudioSessionState state = AudioSessionStateInactive;
        if (SessionRecord* r = find(instanceId)) {
            // If the state cannot be read, the record stays unseen and is removed at the end of
            // this scan.
            if (FAILED(c2->GetState(&state))) continue;
            if (r->sink) {
                const std::int32_t before = r->sink->changes.load(std::memory_order_acquire);
                float vol = 1.0f;
                BOOL mute = FALSE;
                bool volumeRead = false;
                // Volume is polled only for active sessions, or when the sink gets no events
                // because it is unregistered.
                if (state == AudioSessionStateActive || !r->sinkRegistered) {
                    sv::ComPtr<ISimpleAudioVolume> sav;
                    volumeRead = SUCCEEDED(c2.As(&sav)) && sav && SUCCEEDED(sav->GetMasterVolume(&vol)) &&
                                 SUCCEEDED(sav->GetMute(&mute));
                }
                // An event that arrived meanwhile is newer than what was read.
                if (r->sink->changes.load(std::memory_order_acquire) == before) {
                    r->sink->state.store(static_cast<std::int32_t>(state), std::memory_order_release);
                    if (volumeRead) {
                        r->sink->volume.store(vol, std::memory_order_release);
                        r->sink->muted.store(mute != FALSE, std::memory_order_release);
                    }
                }
            }
            r->seen = true;
            // lastNotExpiredMs starts the 30 s expiry clock that the removal test below uses.
            r->active = state == AudioSessionStateActive;
            r->expired = state == AudioSessionStateExpired;
            if (!r->expired) r->lastNotExpiredMs = now;
            if (r->active) r->lastActiveMs = now;
            continue;
        }
        // New foreign sessions are skipped when they are the system-sounds session or their
        // process id cannot be read; our own sessions are always recorded, because ownPeakNow
        // needs their meters.
        if (!own && (systemSounds || !pidRead)) continue;
        if (FAILED(c2->GetState(&state))) continue;
        SessionRecord r;
        r.instanceId = std::move(instanceId);
        // The name "?" can only go to one of our own sessions, since foreign ones without a
        // process id were skipped above.
        r.processName = pidRead ? processImageName(pid) : std::u16string(u"?");
        r.appKey = applicationKey(r.processName);
        r.control = c2;
        r.own = own;
        r.seen = true;
        r.active = state == AudioSessionStateActive;
        r.expired = state == AudioSessionStateExpired;
        if (!r.expired) r.lastNotExpiredMs = now;
        if (r.active) r.lastActiveMs = now;
        // The meter may stay null; analysis skips records that have none.
        c2.As(&r.meter);
        float vol = 1.0f;
        BOOL mute = FALSE;
        sv::ComPtr<ISimpleAudioVolume> sav;
        if (SUCCEEDED(c2.As(&sav)) && sav) {
            if (FAILED(sav->GetMasterVolume(&vol))) vol = 1.0f;
            if (FAILED(sav->GetMute(&mute))) mute = FALSE;
        }
        // The sink starts with the values read now, so volume() and muted() are right before any
        // event arrives.
        r.sink = sv::makeCom<SessionSink>(state, vol, mute != FALSE, &st.volumeChangeEvents);
        if (r.sink) r.sinkRegistered = SUCCEEDED(c2->RegisterAudioSessionNotification(r.sink.Get()));
        records.push_back(std::move(r));
    }

    // Sessions that are gone, and those expired for more than 30 s.
    auto gone = [now](const SessionRecord& r) {
        // A session that expired when lastNotExpiredMs was 1000 is removed at the first scan with
        // now above 31000.
        return !r.seen || (r.expired && (r.lastNotExpiredMs == kNever || now - r.lastNotExpiredMs > 30000));
    };
    // Interfaces are released before erasing, because remove_if moves the kept elements over the
    // removed ones.
    for (SessionRecord& r : records)
        if (gone(r)) r.releaseInterfaces();
    records.erase(std::remove_if(records.begin(), records.end(), gone), records.end());
    return true;
}

// Polls the meter of every one of our own sessions that has one and returns the highest peak; -1
// when none could be read.
float SessionAudibilityProbe::Impl::ownPeakNow() {
    float best = -1.0f;
    for (SessionRecord& r : records) {
        if (!r.own || !r.meter) continue;
        float p = 0.0f;
        if (SUCCEEDED(r.meter->GetPeakValue(&p))) {
            r.peak = p;
            best = std::max(best, p);
        }
    }
    return best;
}

SessionState SessionAudibilityProbe::Impl::analyse(std::int64_t now) {
    // Whether the previous analysis was regulating: at least one listed session, consistent
    // volumes, and either a lowered volume or a positive hold.
    const bool regulating =
        st.lastActiveCount >= 1 && st.lastConsistent && (st.lastVolume < 0.99f || st.lastMinHoldDb > 0.0f);

    // Peaks of the foreign sessions that play.
    bool ownPeakRead = false;
    float ownPeak = -1.0f;
    for (SessionRecord& r : records) {
        r.audible = false;
        r.polledNow = false;
        if (r.own || !r.plays() || !r.meter) continue;
        std::int64_t interval = 100;
        // Mirrors are polled every 100 ms; other sessions every 10 ms while regulating and not yet
        // listed, or during a quarantine, and every 100 ms otherwise.
        if (!r.mirror) interval = (regulating && !r.listed) || now < r.quarantineUntilMs ? 10 : 100;
        if (r.lastPeakPollMs == kNever || now - r.lastPeakPollMs >= interval) {
            float p = 0.0f;
            if (SUCCEEDED(r.meter->GetPeakValue(&p))) r.peak = p;
            r.lastPeakPollMs = now;
            r.polledNow = true;
        }
        const float vol = r.volume();
        const bool muted = r.muted();
        // Audibility uses the last polled peak, even in passes that did not poll this session.
        r.audible = !muted && vol >= kSilentVolume && r.peak > kAudiblePeak;
        if (r.polledNow) {
            // Energy is volume times peak and decays by a factor of 0.8 per 100 ms: an energy of
            // 0.5, 200 ms later and with nothing louder, becomes 0.5 x 0.64 = 0.32.
            const float e = muted || vol < kSilentVolume ? 0.0f : std::clamp(vol, 0.0f, 1.0f) * r.peak;
            const float decayed =
                r.lastEnergyMs == kNever
                    ? 0.0f
                    : r.energy * static_cast<float>(std::pow(0.8, static_cast<double>(now - r.lastEnergyMs) / 100.0));
            r.energy = std::max(decayed, e);
            r.lastEnergyMs = now;
        }
        if (r.audible && r.polledNow) {
            if (!ownPeakRead) {
                // Our own peak is read at most once per analysis, and only when an audible session
                // was polled.
                ownPeak = ownPeakNow();
                ownPeakRead = true;
            }
            r.ownPeak = ownPeak;
            // Identical means the peaks match within 1e-6 while our own output is audible. Similar
            // means that, at a lowered volume, volume times peak is within 25% of ours: ownPeak
            // 0.4, volume 0.5 and peak 0.7 give 0.35, and 0.05 <= 0.1.
            r.identical = ownPeak > kAudiblePeak && std::fabs(r.peak - ownPeak) <= 1e-6f;
            r.similar = vol < 0.99f && ownPeak > 0.0f && std::fabs(vol * r.peak - ownPeak) <= 0.25f * ownPeak;
            // An identical match opens 500 ms of 10 ms polling, to confirm or clear the match
            // quickly.
            if (r.identical && !r.mirror) r.quarantineUntilMs = now + 500;
        }
    }

    // Mirrors: a session whose peak equals our own output while another one
    // plays the same content at its volume only repeats what we play.
    int audibleRecords = 0, similarRecords = 0;
    for (const SessionRecord& r : records)
        if (r.audible) {
            ++audibleRecords;
            if (r.similar) ++similarRecords;
        }
    if (audibleRecords > 0) {
        for (SessionRecord& r : records) {
            if (!r.audible || !r.polledNow) continue;
            if (r.identical) {
                r.noMatchCount = 0;
                // A session becomes a mirror on its third identical poll in a row while at least
                // one other audible session is similar; mirrorEvents counts each change to mirror
                // once.
                if (similarRecords - (r.similar ? 1 : 0) > 0 && ++r.matchCount == 3 && !r.mirror) {
                    r.mirror = true;
                    st.mirrorEvents.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                r.matchCount = 0;
                // A mirror is cleared only after ten polls in a row without a match while it is
                // the only audible session; while others are audible the count starts over.
                if (audibleRecords == 1) {
                    if (++r.noMatchCount == 10) r.mirror = false;
                } else {
                    r.noMatchCount = 0;
                }
            }
        }
    }

    // The listed sessions: heard lately, kept a while after the sound stops.
    SessionState out;
    out.valid = true;
    bool first = true;
    float reference = 1.0f;
    float minHold = 0.0f;
    std::vector<const SessionRecord*> listed;
    for (SessionRecord& r : records) {
        if (!r.own && r.plays() && r.meter && r.audible) {
            // A new audible stretch begins when more than 1500 ms have passed since the session
            // was last audible.
            if (r.lastAudibleMs == kNever || now - r.lastAudibleMs > 1500) r.audibleSinceMs = now;
            r.lastAudibleMs = now;
        }
        r.listed = false;
        if (!r.mirror && r.lastAudibleMs != kNever) {
            const std::int64_t stretch = r.lastAudibleMs - r.audibleSinceMs;
            // Stretches shorter than 300 ms stay listed for 1 s after the sound stops, longer ones
            // for 10 s: audible from 0 to 500 ms means listed until 10500 ms.
            r.listed = now - r.lastAudibleMs <= (stretch < 300 ? 1000 : 10000);
        }
        if (!r.listed) {
            // Unlisted sessions lose their energy, so they start from zero when heard again.
            r.energy = 0.0f;
            r.lastEnergyMs = kNever;
            continue;
        }
        listed.push_back(&r);
        ++out.activeCount;
        if (now - r.lastAudibleMs <= 1500) ++out.audibleCount;
        const float hold = holdOf(r.appKey);
        const float vol = r.volume();
        if (first) {
            minHold = hold;
            reference = vol;
            out.consistent = true;
            first = false;
        } else {
            minHold = std::min(minHold, hold);
            // Any listed volume more than 0.5 dB from the first makes the set inconsistent: 1.0
            // against 0.9 is about 0.92 dB. The 1e-4 floor keeps log10 away from zero.
            if (std::fabs(20.0f * std::log10(std::max(1e-4f, reference) / std::max(1e-4f, vol))) > 0.5f)
                out.consistent = false;
        }
    }
    // The published volume is that of the first listed session in record order, which the sort
    // below does not change.
    out.volume = listed.empty() ? 1.0f : std::clamp(reference, 0.0f, 1.0f);
    out.minHoldDb = minHold;
    if (!listed.empty()) {
        // Sorting by instance id makes the signature independent of record order; "/" separates
        // the ids, and 1 replaces a hash of 0.
        std::sort(listed.begin(), listed.end(),
                  [](const SessionRecord* a, const SessionRecord* b) { return a->instanceId < b->instanceId; });
        std::uint64_t h = kHashBasis;
        for (const SessionRecord* r : listed) h = hashUnits(hashUnits(h, r->instanceId), u"/");
        out.signature = h == 0 ? 1 : h;

        // The application in front keeps its place until another one is
        // more than twice as loud.
        const SessionRecord* candidate = nullptr;
        const std::uint64_t current = st.foregroundKey.load(std::memory_order_relaxed);
        float currentEnergy = -1.0f;
        for (const SessionRecord* r : listed) {
            // `candidate` is the listed session with a nonzero app key and the most energy;
            // currentEnergy is the highest energy among listed sessions of the current front
            // application.
            if (r->appKey != 0 && (!candidate || r->energy > candidate->energy)) candidate = r;
            if (current != 0 && r->appKey == current) currentEnergy = std::max(currentEnergy, r->energy);
        }
        // With current 0.3 and candidate 0.5, 0.3 >= 0.25 keeps the current one; if the current
        // application is not listed, currentEnergy stays -1 and the front switches, to 0 when no
        // listed session has a key.
        const bool keep = currentEnergy >= 0.0f && candidate && currentEnergy >= 0.5f * candidate->energy;
        if (!keep) st.foregroundKey.store(candidate ? candidate->appKey : 0, std::memory_order_relaxed);
    }
    // With no listed sessions, the previous front application is carried over unchanged.
    out.foregroundKey = st.foregroundKey.load(std::memory_order_relaxed);

    // These values feed the `regulating` test of the next analysis.
    st.lastActiveCount = out.activeCount;
    st.lastConsistent = out.consistent;
    st.lastVolume = out.volume;
    st.lastMinHoldDb = out.minHoldDb;
    return out;
}

// The session list text for diagnostics.
void SessionAudibilityProbe::Impl::describe() {
    // Builds one entry per foreign session that plays, separated by " | ", with volume, peak and
    // markers for audible, mirror, hold and front; a fixed text replaces an empty list.
    std::u16string text;
    const std::uint64_t front = st.foregroundKey.load(std::memory_order_relaxed);
    for (const SessionRecord& r : records) {
        if (r.own || !r.plays()) continue;
        if (!text.empty()) text += u" | ";
        text += r.processName;
        text += u" v=";
        appendFixed(text, r.volume(), 2);
        text += u" peak=";
        appendFixed(text, r.peak, 3);
        if (r.audible) text += u" laut";
        if (r.mirror) text += u" SPIEGEL";
        if (const float hold = holdOf(r.appKey); hold > 0.0f) {
            text += u" hold=";
            appendFixed(text, hold, 1);
        }
        if (r.appKey != 0 && r.appKey == front) text += u" vorn";
    }
    if (text.empty()) text = u"(keine aktive fremde Sitzung)";
    st.setSessionList(std::move(text));
}

// ---------------------------------------------------------------------------
// The thread body

SessionAudibilityProbe::SessionAudibilityProbe(SessionProbeState& state) : impl_(new Impl(state)) {}

SessionAudibilityProbe::~SessionAudibilityProbe() { delete impl_; }

void SessionAudibilityProbe::run() {
    Impl& p = *impl_;
    // A multithreaded apartment; CoUninitialize is called only if this call succeeded.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    p.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // Falls back to an ordinary timer where a high-resolution one cannot be made.
    if (!p.timer) p.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);

    try {
        loop();
    } catch (...) {
        // Out of memory: the probe ends; the session sees its verdicts grow
        // stale and regulates as if nobody played.
    }

    // Records unregister their sinks before the manager and the enumerator are released.
    p.releaseRecords();
    if (p.timer) CloseHandle(p.timer);
    p.timer = nullptr;
    p.dropManager();
    p.enumerator.Reset();
    if (SUCCEEDED(com)) CoUninitialize();
}

void SessionAudibilityProbe::loop() {
    Impl& p = *impl_;
    SessionProbeState& st = p.st;
    while (!st.stopRequested.load(std::memory_order_acquire)) {
        // If no manager can be opened, an empty state stamped now is published and the next try
        // comes 2 s later.
        if (!p.manager && !p.openManager()) {
            p.dropManager();
            st.publish(st.nowHns(), SessionState{});
            p.pause(2000, 2050);
            continue;
        }
        const std::int64_t now = st.nowMs();
        const bool created = st.sessionsChanged.exchange(false, std::memory_order_acq_rel);
        // Scans when none has happened yet, after 100 ms, or when a new session was reported.
        if (p.lastScanMs == kNever || now - p.lastScanMs >= 100 || created) {
            const std::int64_t t0 = st.nowHns();
            const bool ok = p.scan(now);
            st.scans.fetch_add(1, std::memory_order_relaxed);
            // Durations in 100 ns units divided by 10 give microseconds.
            st.scanTimeUs.fetch_add((st.nowHns() - t0) / 10, std::memory_order_relaxed);
            p.lastScanMs = now;
            if (!ok) {
                st.scanFailures.fetch_add(1, std::memory_order_relaxed);
                // A failed scan drops all records and the manager, so the next pass opens
                // everything again.
                p.releaseRecords();
                p.dropManager();
                p.pause(100, 150);
                continue;
            }
        }
        // The verdict is stamped with the time taken before the analysis began.
        const std::int64_t time = st.nowHns();
        const SessionState verdict = p.analyse(now);
        p.describe();
        st.analyses.fetch_add(1, std::memory_order_relaxed);
        st.analysisTimeUs.fetch_add((st.nowHns() - time) / 10, std::memory_order_relaxed);
        st.publish(time, verdict);
        // About 10 ms between analyses, at most 60 ms if the timer is late.
        p.pause(10, 60);
    }
}

}  // namespace Sonvari

// ---------------------------------------------------------------------------
// Start of the worker (its stop is with the record)

void SessionProbeState::start() {
    // Any worker already running is stopped first; without a wake event, no worker is started.
    stop();
    if (!wakeEvent) return;
    ResetEvent(wakeEvent);
    stopRequested.store(false, std::memory_order_release);
    try {
        // If the thread cannot be created, the stop flag is set and the event signalled, so the
        // state reads as stopped.
        thread = std::thread([this] {
            try {
                Sonvari::SessionAudibilityProbe probe(*this);
                probe.run();
            } catch (...) {
                // Not even the probe's own state could be made: no verdicts.
            }
        });
    } catch (...) {
        stopRequested.store(true, std::memory_order_release);
        SetEvent(wakeEvent);
    }
}
